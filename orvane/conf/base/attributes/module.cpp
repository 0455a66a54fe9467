// orvane.conf.base.attributes: attribute inheritance from a parent object,
// sub-attribute objects and the dictionaries that create them, and the
// attribute selection helper used by configuration builders.
#include <oc/oc.hpp>

#include <string>
#include <vector>

namespace py = pybind11;

namespace {

// ------------------------------------------------------------ module state

oc::Global g_managedattribute, g_Base, g_KeyedSubAttributes, g_AttributesHelper, g_Sized,
    g_Sequence, g_Mapping, g_Iterable, g_defaultdict, g_copy, g_log, g_marker, g_warnings,
    g_UnsupportedAttributeWarning;

PyObject* g_inheriter = nullptr;  // AttributesInheriter
PyObject* g_ksa = nullptr;        // KeyedSubAttributes
PyObject* g_dsa = nullptr;        // DeviceSubAttributes
PyObject* g_isa = nullptr;        // InterfaceSubAttributes
PyObject* g_obj_getattribute = nullptr;
PyObject* g_obj_setattr = nullptr;
PyObject* g_obj_delattr = nullptr;
PyObject* o_getattribute_inherit = nullptr;
PyObject* o_inheritmanagedattribute = nullptr;

PyObject *s_parent, *s_dunder_get, *s_dunder_set, *s_dunder_delete, *s_getattribute,
    *s_setattr, *s_delattr, *s_getattribute_inherit, *s_inheritmanagedattribute, *s_inherit,
    *s_ma_attr, *s_dunder_dir, *s_testbed, *s_devices, *s_device, *s_device_name,
    *s_interfaces, *s_interface_name, *s_os, *s_data, *s_sanitize_key, *s_sanitize_item,
    *s_assert_key_allowed, *s_assert_item_allowed, *s_sort_key, *s_cls, *s_parent_,
    *s_parent_keys_attribute, *s_allowed_keys, *s_name, *s_missing, *s_pop, *s_obj,
    *s_attributes, *s_create_attributes, *s_value_generator, *s_namespace_generator,
    *s_mapping_items, *s_isinherited, *s_get, *s_keys, *s_debug, *s_isEnabledFor, *s_items,
    *s_Formatter, *s_ValueNotAllowed, *s_format, *s_star;

using oc::Ref;


// Private names and `parent` are never inherited.
bool is_private(PyObject* name) {
  if (!PyUnicode_Check(name)) return false;
  if (PyUnicode_GET_LENGTH(name) > 0 && PyUnicode_READ_CHAR(name, 0) == '_') return true;
  return PyUnicode_Compare(name, s_parent) == 0;
}

bool starts_with_underscore(PyObject* name) {
  return PyUnicode_Check(name) && PyUnicode_GET_LENGTH(name) > 0 &&
         PyUnicode_READ_CHAR(name, 0) == '_';
}

// Debug trace: format and arguments handed to the logger separately.
inline py::handle as_handle(PyObject* p) { return p; }
inline py::handle as_handle(py::handle h) { return h; }
PyObject* o_is_enabled_for = nullptr;  // logging.Logger.isEnabledFor
PyObject* o_logger_debug = nullptr;    // logging.Logger.debug
PyObject* inst_dict(PyObject* self);

// log.isEnabledFor(DEBUG), read from the logger's own cache when it is a
// plain Logger; -1 when it has to be asked.
int debug_cached(PyObject* log) {
  if (_PyType_Lookup(Py_TYPE(log), s_isEnabledFor) != o_is_enabled_for) return -1;
  PyObject* d = inst_dict(log);
  if (!d) return -1;
  PyObject* disabled = PyDict_GetItemWithError(d, OC_STR("disabled"));
  PyObject* cache = PyDict_GetItemWithError(d, OC_STR("_cache"));
  if (PyDict_GetItemWithError(d, s_isEnabledFor) || !disabled || !cache || !PyDict_CheckExact(cache)) {
    PyErr_Clear();
    return -1;
  }
  if (disabled != Py_False) return -1;
  static PyObject* ten = PyLong_FromLong(10);
  PyObject* v = PyDict_GetItemWithError(cache, ten);
  if (!v) {
    PyErr_Clear();
    return -1;
  }
  return v == Py_True ? 1 : v == Py_False ? 0 : -1;
}

// Traces are skipped only for a logger whose debug is Logger.debug (which
// checks the level itself); any other object gets every trace.
bool debug_on() {
  py::handle log = g_log.get();
  if (_PyType_Lookup(Py_TYPE(log.ptr()), s_debug) != o_logger_debug) return true;
  PyObject* d = inst_dict(log.ptr());
  if (d && (PyDict_GetItemWithError(d, s_debug) || PyErr_Occurred())) {
    PyErr_Clear();
    return true;
  }
  int on = debug_cached(log.ptr());
  if (on < 0) on = oc::truth(log.attr("isEnabledFor")(10));
  return on;
}

template <class... A>
void emit(const char* fmt, const A&... args) {
  g_log().attr("debug")(fmt, as_handle(args)...);
}

template <class... A>
void trace(const char* fmt, const A&... args) {
  if (debug_on()) emit(fmt, args...);
}

// The entry of the next class after `after` in type(self).__mro__ that
// holds `name` (borrowed), or nullptr: what zero-argument super() finds.
PyObject* super_entry(PyObject* self, PyObject* after, PyObject* name) {
  PyObject* mro = Py_TYPE(self)->tp_mro;
  if (!mro) return nullptr;
  Py_ssize_t n = PyTuple_GET_SIZE(mro), i = 0;
  for (; i < n && PyTuple_GET_ITEM(mro, i) != after; ++i) {
  }
  for (++i; i < n; ++i) {
    PyObject* d = oc::type_dict(PyTuple_GET_ITEM(mro, i));
    PyObject* v = d ? PyDict_GetItemWithError(d, name) : nullptr;
    if (v || PyErr_Occurred()) return v;
  }
  return nullptr;
}

// super(after, self).<method> bound, new reference.
PyObject* super_method(PyObject* self, PyObject* after, PyObject* name) {
  PyObject* e = super_entry(self, after, name);
  if (!e) {
    if (!PyErr_Occurred()) PyErr_SetObject(PyExc_AttributeError, name);
    return nullptr;
  }
  descrgetfunc f = Py_TYPE(e)->tp_descr_get;
  if (!f) return Py_NewRef(e);
  return f(e, self, (PyObject*)Py_TYPE(self));
}

PyObject* super_getattr(PyObject* self, PyObject* name) {
  PyObject* e = super_entry(self, g_inheriter, s_getattribute);
  if (e == g_obj_getattribute) return PyObject_GenericGetAttr(self, name);
  if (!e && PyErr_Occurred()) return nullptr;
  Ref m(super_method(self, g_inheriter, s_getattribute));
  return m ? PyObject_CallOneArg(m.p, name) : nullptr;
}

int super_setattr(PyObject* self, PyObject* name, PyObject* value) {
  PyObject* hook = value ? s_setattr : s_delattr;
  PyObject* e = super_entry(self, g_inheriter, hook);
  if (e && e == (value ? g_obj_setattr : g_obj_delattr))
    return PyObject_GenericSetAttr(self, name, value);
  if (!e && PyErr_Occurred()) return -1;
  Ref m(super_method(self, g_inheriter, hook));
  if (!m) return -1;
  Ref r(value ? PyObject_CallFunctionObjArgs(m.p, name, value, nullptr)
              : PyObject_CallOneArg(m.p, name));
  return r ? 0 : -1;
}

// The instance dict (borrowed) or nullptr.
PyObject* inst_dict(PyObject* self) {
  PyObject* idict = oc::instance_dict(self);
  return idict;
}

// A method of the instance that a subclass may replace: the C body runs
// unless it is replaced on the class or in the instance dict.
bool own_method(PyObject* self, PyObject* name, PyObject* orig) {
  if (_PyType_Lookup(Py_TYPE(self), name) != orig) return false;
  PyObject* d = inst_dict(self);
  if (d && (PyDict_GetItemWithError(d, name) || PyErr_Occurred())) {
    PyErr_Clear();
    return false;
  }
  return true;
}

// The descriptor parts of a class-level entry.
struct EntryKind {
  PyObject* getter = nullptr;  // nullptr: no __get__
  bool has_set = false, has_delete = false;
  bool is_type = false;
};

// Looks at `__get__`, `__set__`, `__delete__` as the attribute reads
// getattr(entry, ...) would, on the entry's type for ordinary objects.
int entry_kind(PyObject* entry, EntryKind& k) {
  if (PyType_Check(entry)) {
    k.is_type = true;
    PyObject* v = nullptr;
    if (oc::lookup_attr(entry, s_dunder_get, &v) < 0) return -1;
    if (v && v == Py_None) Py_CLEAR(v);
    k.getter = v;  // owned
    for (auto [nm, flag] : {std::pair{s_dunder_set, &k.has_set}, {s_dunder_delete, &k.has_delete}}) {
      PyObject* w = nullptr;
      if (oc::lookup_attr(entry, nm, &w) < 0) {
        PyErr_Clear();
        w = nullptr;
      }
      *flag = w && w != Py_None;
      Py_XDECREF(w);
    }
    return 0;
  }
  PyTypeObject* tp = Py_TYPE(entry);
  PyObject* g = _PyType_Lookup(tp, s_dunder_get);
  if (g && g != Py_None) k.getter = Py_NewRef(g);
  PyObject* s = _PyType_Lookup(tp, s_dunder_set);
  k.has_set = s && s != Py_None;
  PyObject* d = _PyType_Lookup(tp, s_dunder_delete);
  k.has_delete = d && d != Py_None;
  return 0;
}

// getter(self, cls) for a class-level entry with a getter.
PyObject* call_getter(PyObject* entry, const EntryKind& k, PyObject* self) {
  PyObject* cls = (PyObject*)Py_TYPE(self);
  if (!k.is_type && Py_TYPE(entry)->tp_descr_get)
    return Py_TYPE(entry)->tp_descr_get(entry, self, cls);
  return PyObject_CallFunctionObjArgs(k.getter, self, cls, nullptr);
}

PyObject* g_module_dict = nullptr;    // the module's namespace
PyObject* o_pytype_lookup = nullptr;  // the module's own _PyType_Lookup
PyObject* s_pytype_lookup = nullptr;

// Class-level lookup through the module's `_PyType_Lookup` (new ref); a
// None entry is no entry. nullptr without an error: no entry.
PyObject* class_entry(PyObject* self, PyObject* name) {
  PyObject* fn = PyDict_GetItemWithError(g_module_dict, s_pytype_lookup);
  PyObject* e;
  if (fn && fn == o_pytype_lookup) {
    e = Py_XNewRef(_PyType_Lookup(Py_TYPE(self), name));
  } else {
    if (!fn) {
      if (!PyErr_Occurred()) PyErr_SetString(PyExc_NameError, "name '_PyType_Lookup' is not defined");
      return nullptr;
    }
    PyObject* args[2] = {(PyObject*)Py_TYPE(self), name};
    e = PyObject_Vectorcall(fn, args, 2, nullptr);
    if (!e) return nullptr;
  }
  if (e == Py_None) {
    Py_DECREF(e);
    return nullptr;
  }
  return e;
}

PyObject* inheritmanagedattribute(PyObject* self, PyObject* name);

PyObject* call_inheritmanagedattribute(PyObject* self, PyObject* name) {
  if (own_method(self, s_inheritmanagedattribute, o_inheritmanagedattribute))
    return inheritmanagedattribute(self, name);
  Ref m(PyObject_GetAttr(self, s_inheritmanagedattribute));
  return m ? PyObject_CallOneArg(m.p, name) : nullptr;
}

PyObject* no_attribute(PyObject* self, PyObject* name) {
  PyErr_Format(PyExc_AttributeError, "'%.50s' object has no attribute '%U'",
               _PyType_Name(Py_TYPE(self)), name);
  return nullptr;
}

// __getattribute_inherit__: value mode returns the value (new ref); test
// mode returns Py_True / Py_False (new ref).
PyObject* getattribute_inherit(PyObject* self, PyObject* name, bool test) {
  if (!PyUnicode_Check(name)) {
    PyErr_Format(PyExc_TypeError, "attribute name must be string, not '%.200s'",
                 Py_TYPE(name)->tp_name);
    return nullptr;
  }
  if (is_private(name)) return test ? Py_NewRef(Py_False) : super_getattr(self, name);
  Ref entry_ref(class_entry(self, name));
  if (!entry_ref && PyErr_Occurred()) return nullptr;
  PyObject* entry = entry_ref.p;
  EntryKind k;
  Ref getter;
  if (entry) {
    if (entry_kind(entry, k) < 0) return nullptr;
    getter.reset(k.getter);
    if (k.getter && k.has_set) {
      if (test) return Py_NewRef(Py_False);
      return call_getter(entry, k, self);
    }
  }
  PyObject* d = inst_dict(self);
  if (d) {
    PyObject* v = PyDict_GetItemWithError(d, name);
    if (v) return Py_NewRef(test ? Py_False : v);
    if (PyErr_Occurred()) {
      if (!PyErr_ExceptionMatches(PyExc_KeyError)) return nullptr;
      PyErr_Clear();
    }
  }
  if (!entry) {
    Ref ma(call_inheritmanagedattribute(self, name));
    if (!ma) return nullptr;
    if (ma.p != Py_None) {
      if (test) {
        // Whether this object stores its own value under the descriptor's
        // storage name (`attr` when set, else "_" + name).
        Ref attr;
        PyObject* a = nullptr;
        if (oc::lookup_attr(ma.p, s_ma_attr, &a) < 0) return nullptr;
        attr.reset(a);
        Ref storage;
        int truth = a ? PyObject_IsTrue(a) : 0;
        if (truth < 0) return nullptr;
        storage.reset(truth ? Py_NewRef(a) : PyUnicode_FromFormat("_%U", name));
        if (!storage) return nullptr;
        PyObject* dd = inst_dict(self);
        int has = dd ? PyDict_Contains(dd, storage.p) : 0;
        if (has < 0) return nullptr;
        return Py_NewRef(has ? Py_False : Py_True);
      }
      Ref g(PyObject_GetAttr(ma.p, s_dunder_get));
      if (!g) return nullptr;
      return PyObject_CallFunctionObjArgs(g.p, self, (PyObject*)Py_TYPE(self), nullptr);
    }
    // Read the parent's value.
    Ref parent(PyObject_GetAttr(self, s_parent));
    Ref value;
    if (parent) value.reset(PyObject_GetAttr(parent.p, name));
    if (!value) {
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
      PyErr_Clear();
    } else if (!PyMethod_Check(value.p)) {
      return test ? Py_NewRef(Py_True) : value.release();
    }
  } else {
    if (test) return Py_NewRef(Py_False);
    if (getter) return call_getter(entry, k, self);
    return Py_NewRef(entry);
  }
  if (test) return Py_NewRef(Py_False);
  return no_attribute(self, name);
}

PyObject* call_getattribute_inherit(PyObject* self, PyObject* name, bool test) {
  if (own_method(self, s_getattribute_inherit, o_getattribute_inherit))
    return getattribute_inherit(self, name, test);
  Ref m(PyObject_GetAttr(self, s_getattribute_inherit));
  return m ? PyObject_CallFunctionObjArgs(m.p, name, test ? Py_True : Py_False, nullptr)
           : nullptr;
}

PyObject* inheritmanagedattribute(PyObject* self, PyObject* name) {
  if (is_private(name)) return Py_NewRef(Py_None);
  Ref parent(PyObject_GetAttr(self, s_parent));
  if (!parent) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
    PyErr_Clear();
    return Py_NewRef(Py_None);
  }
  if (parent.p == Py_None) return Py_NewRef(Py_None);
  PyObject* found = nullptr;
  if (oc::lookup_attr((PyObject*)Py_TYPE(parent.p), name, &found) < 0) return nullptr;
  Ref cls_attr(found);
  Ref cand;
  int is_ma = 0;
  if (found) {
    PyObject* ma_cls = nullptr;
    OC_TRY
      ma_cls = g_managedattribute.get().ptr();
    OC_CATCH(nullptr)
    is_ma = PyObject_IsInstance(found, ma_cls);
    if (is_ma < 0) return nullptr;
  }
  if (is_ma) {
    PyObject* args[2] = {found, parent.p};
    cand.reset(PyObject_VectorcallMethod(s_inherit, args, 2, nullptr));
  } else if (PyObject_TypeCheck(parent.p, (PyTypeObject*)g_inheriter) &&
             own_method(parent.p, s_inheritmanagedattribute, o_inheritmanagedattribute)) {
    cand.reset(inheritmanagedattribute(parent.p, name));  // the parent's own, in C
  } else {
    PyObject* f = nullptr;
    if (oc::lookup_attr(parent.p, s_inheritmanagedattribute, &f) < 0) return nullptr;
    Ref fn(f);
    int truth = f ? PyObject_IsTrue(f) : 0;
    if (truth < 0) return nullptr;
    if (!truth) return Py_NewRef(Py_None);
    cand.reset(PyObject_CallOneArg(f, name));
  }
  if (!cand) return nullptr;
  if (cand.p == Py_None) return cand.release();
  PyObject* args[2] = {cand.p, self};
  return PyObject_VectorcallMethod(s_inherit, args, 2, nullptr);
}

int inheriter_setattr(PyObject* self, PyObject* name, PyObject* value) {
  bool del = value == nullptr;
  if (!PyUnicode_Check(name)) {
    PyErr_Format(PyExc_TypeError, "attribute name must be string, not '%.200s'",
                 Py_TYPE(name)->tp_name);
    return -1;
  }
  if (is_private(name)) return super_setattr(self, name, value);
  Ref entry_ref(class_entry(self, name));
  if (!entry_ref && PyErr_Occurred()) return -1;
  PyObject* entry = entry_ref.p;
  if (entry) {
    EntryKind k;
    if (entry_kind(entry, k) < 0) return -1;
    Py_XDECREF(k.getter);
    if (del ? k.has_delete : k.has_set) {
      if (!k.is_type && Py_TYPE(entry)->tp_descr_set)
        return Py_TYPE(entry)->tp_descr_set(entry, self, value);
      Ref r(del ? PyObject_CallMethodObjArgs(entry, s_dunder_delete, self, nullptr)
                : PyObject_CallMethodObjArgs(entry, s_dunder_set, self, value, nullptr));
      return r ? 0 : -1;
    }
  } else {
    Ref ma(call_inheritmanagedattribute(self, name));
    if (!ma) return -1;
    if (ma.p != Py_None) {
      Ref r(del ? PyObject_CallMethodObjArgs(ma.p, s_dunder_delete, self, nullptr)
                : PyObject_CallMethodObjArgs(ma.p, s_dunder_set, self, value, nullptr));
      return r ? 0 : -1;
    }
  }
  PyObject* d = inst_dict(self);
  if (d) {
    Py_INCREF(d);
    Ref dref(d);
    int rc = del ? PyDict_DelItem(d, name) : PyDict_SetItem(d, name, value);
    if (rc < 0 && PyErr_ExceptionMatches(PyExc_KeyError)) {
      PyObject *t, *v, *tb;
      PyErr_Fetch(&t, &v, &tb);
      PyErr_NormalizeException(&t, &v, &tb);
      Py_XDECREF(t);
      Py_XDECREF(tb);
      PyObject* exc = PyObject_CallOneArg(PyExc_AttributeError, name);
      if (exc && v) PyException_SetContext(exc, v);
      else Py_XDECREF(v);
      if (exc) {
        PyErr_SetObject(PyExc_AttributeError, exc);
        Py_DECREF(exc);
      }
    }
    return rc;
  }
  if (entry) {
    PyErr_Format(PyExc_AttributeError, "'%.50s' object attribute '%U' is read-only",
                 _PyType_Name(Py_TYPE(self)), name);
  } else {
    PyErr_Format(PyExc_AttributeError, "'%.100s' object has no attribute '%U'",
                 _PyType_Name(Py_TYPE(self)), name);
  }
  return -1;
}

// ------------------------------------------------------------ AttributesInheriter

py::object ai_init(py::handle self, oc::Args& a) {
  if (!a[0].is_none()) oc::check(PyObject_SetAttr(self.ptr(), s_parent, a.raw(0)));
  py::object init = oc::steal(super_method(self.ptr(), g_inheriter, OC_STR("__init__")));
  oc::steal(PyObject_Call(init.ptr(), py::tuple().ptr(), a.varkw().ptr()));
  return py::none();
}

// Methods whose failures are common (a missing attribute is an ordinary
// answer) run without C++ exceptions: NULL with the Python error set.
using CBody = PyObject* (*)(PyObject* self, oc::Args& a);

template <CBody F>
struct CTramp {
  static inline const oc::Params* P = nullptr;
  static PyObject* call(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
    oc::Args a;
    if (!a.parse(*P, args, nargs, kwnames)) return nullptr;
    OC_TRY
      return F(self, a);
    OC_CATCH(nullptr)
  }
};

template <CBody F>
oc::Class& def_c(oc::Class& cls, const char* name, const char* params, const char* doc = nullptr) {
  auto* p = new oc::Params(cls.full_qualname() + "." + name, params, {}, "self");
  CTramp<F>::P = p;
  static std::string sig;  // one per body
  sig = p->text_signature();
  return cls.def_raw(name, CTramp<F>::call, sig.c_str(), doc);
}

PyObject* ai_getattribute(PyObject* self, oc::Args& a) {
  PyObject* name = a.raw(0);
  if (PyUnicode_Check(name) && is_private(name)) return super_getattr(self, name);
  return call_getattribute_inherit(self, name, false);
}

PyObject* ai_getattribute_inherit(PyObject* self, oc::Args& a) {
  int test = PyObject_IsTrue(a.raw(1));
  if (test < 0) return nullptr;
  return getattribute_inherit(self, a.raw(0), test);
}

PyObject* ai_isinherited(PyObject* self, oc::Args& a) {
  return call_getattribute_inherit(self, a.raw(0), true);
}

py::object ai_inheritmanagedattribute(py::handle self, oc::Args& a) {
  return oc::steal(inheritmanagedattribute(self.ptr(), a.raw(0)));
}

py::object ai_setattr(py::handle self, oc::Args& a) {
  oc::check(inheriter_setattr(self.ptr(), a.raw(0), a.raw(1)));
  return py::none();
}

py::object ai_delattr(py::handle self, oc::Args& a) {
  oc::check(inheriter_setattr(self.ptr(), a.raw(0), nullptr));
  return py::none();
}

py::object ai_dir(py::handle self, oc::Args&) {
  py::object own_dir = oc::steal(super_method(self.ptr(), g_inheriter, s_dunder_dir))();
  py::set names = oc::steal(PySet_New(own_dir.ptr()));
  PyObject* parent = PyObject_GetAttr(self.ptr(), s_parent);
  if (parent) {
    Ref p(parent);
    Ref listing(PyObject_CallMethodNoArgs(parent, s_dunder_dir));
    Ref it(listing ? PyObject_GetIter(listing.p) : nullptr);
    while (it) {
      Ref n(PyIter_Next(it.p));
      if (!n) break;
      if (!starts_with_underscore(n.p) && PySet_Add(names.ptr(), n.p) < 0) break;
    }
  }
  PyErr_Clear();
  return oc::steal(PySequence_List(names.ptr()));
}

std::string hex_id(py::handle o) {
  char buf[32];
  snprintf(buf, sizeof buf, "%zx", (size_t)o.ptr());
  return buf;
}

py::object ai_repr(py::handle self, oc::Args&) {
  py::object cls = self.attr("__class__");
  py::object parent = oc::getattr(self, s_parent);
  return oc::steal(PyUnicode_FromFormat("<%S object at 0x%s w/ parent %R>",
                                  cls.attr("__name__").ptr(), hex_id(self).c_str(), parent.ptr()));
}

py::object pytype_lookup(py::handle, oc::Args& a) {
  PyObject* mro = nullptr;
  if (oc::lookup_attr(a.raw(0), OC_STR("__mro__"), &mro) < 0) throw py::error_already_set();
  if (!mro) return py::none();
  py::object m = oc::steal(mro);
  for (py::handle c : m) {
    py::object d = c.attr("__dict__");
    int has = oc::check(PySequence_Contains(d.ptr(), a.raw(1)));
    if (has) return oc::steal(PyObject_GetItem(d.ptr(), a.raw(1)));
  }
  return py::none();
}

// ------------------------------------------------------------ lazy iterators

// An iterator that does its work step by step as items are requested; its
// state lives in Python objects so the collector sees them.
struct Gen;
using Step = PyObject* (*)(Gen*);  // item, or NULL (error set, or the end)
struct Gen {
  PyObject_HEAD
  Step step;
  bool running;
  int phase;
  Py_ssize_t pos;
  PyObject* s[12];
};
PyTypeObject* g_gen_type = nullptr;

int gen_traverse(PyObject* o, visitproc visit, void* arg) {
  Gen* g = (Gen*)o;
  for (PyObject* x : g->s) Py_VISIT(x);
  Py_VISIT(Py_TYPE(o));
  return 0;
}
int gen_clear(PyObject* o) {
  Gen* g = (Gen*)o;
  for (PyObject*& x : g->s) Py_CLEAR(x);
  return 0;
}
// Deallocation of a collected heap-type object cleared by CLEAR.
template <int (*CLEAR)(PyObject*)>
void gc_dealloc(PyObject* o) {
  PyTypeObject* tp = Py_TYPE(o);
  PyObject_GC_UnTrack(o);
  CLEAR(o);
  tp->tp_free(o);
  Py_DECREF(tp);
}
PyObject* gen_next(PyObject* o) {
  Gen* g = (Gen*)o;
  if (!g->step) return nullptr;
  if (g->running) {
    PyErr_SetString(PyExc_ValueError, "generator already executing");
    return nullptr;
  }
  PyObject* r = nullptr;
  g->running = true;
  try {
    r = g->step(g);
  } catch (...) {
    oc::translate_current_exception();
    r = nullptr;
  }
  g->running = false;
  if (!r) {
    g->step = nullptr;
    gen_clear(o);
  }
  return r;
}

py::object make_gen(Step step, std::initializer_list<py::handle> state) {
  Gen* g = PyObject_GC_New(Gen, g_gen_type);
  if (!g) throw py::error_already_set();
  g->step = step;
  g->running = false;
  g->phase = 0;
  g->pos = 0;
  int i = 0;
  for (PyObject*& x : g->s) x = nullptr;
  for (py::handle h : state) g->s[i++] = Py_XNewRef(h.ptr());
  PyObject_GC_Track((PyObject*)g);
  return oc::steal((PyObject*)g);
}

void init_gen_type(py::module_& m) {
  static PyType_Slot slots[] = {
      {Py_tp_iter, (void*)PyObject_SelfIter},
      {Py_tp_iternext, (void*)gen_next},
      {Py_tp_traverse, (void*)gen_traverse},
      {Py_tp_clear, (void*)gen_clear},
      {Py_tp_dealloc, (void*)gc_dealloc<gen_clear>},
      {Py_tp_doc, (void*)"A selection walk: its work runs as items are requested."},
      {0, nullptr}};
  static PyType_Spec spec = {"orvane.conf.base.attributes.selection_iterator", sizeof(Gen), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, slots};
  g_gen_type = (PyTypeObject*)oc::check(PyType_FromModuleAndSpec(m.ptr(), &spec, nullptr));
}

// ------------------------------------------------------------ signatures

// Methods whose defaults are module sentinels: inspect cannot read those
// from a text signature, so the method descriptor is wrapped in an object
// carrying its Signature (orvane.decorator's signed-method type).
PyObject* g_signed_method = nullptr;

// Replace cls.<name> (a method descriptor) by a signed method with the
// Signature of `params` (named defaults as in oc::Params).
void attach_signature(py::handle cls, const char* name, const char* params,
                      oc::NamedDefaults named) {
  oc::Params p(name, params, named, "self");
  py::module_ inspect = py::module_::import("inspect");
  py::object P = inspect.attr("Parameter");
  const char* kinds[] = {"POSITIONAL_ONLY", "POSITIONAL_OR_KEYWORD", "VAR_POSITIONAL",
                         "KEYWORD_ONLY", "VAR_KEYWORD"};
  py::list ps;
  ps.append(P("self", P.attr("POSITIONAL_OR_KEYWORD")));
  for (const oc::Param& q : p.ps) {
    py::object kind = P.attr(kinds[q.kind]);
    if (q.dflt) ps.append(P(q.name, kind, py::arg("default") = oc::borrow(q.dflt)));
    else ps.append(P(q.name, kind));
  }
  py::object sig = inspect.attr("Signature")(ps);
  py::object func = oc::getattr(cls, name);
  py::setattr(cls, name, oc::borrow(g_signed_method)(func, sig));
}

// ------------------------------------------------------------ sub-attributes

py::object sa_testbed(py::handle self) {
  py::object parent = oc::getattr(self, s_parent);
  return oc::getattr(parent, s_testbed);
}

py::object ksa_init(py::handle self, oc::Args& a) {
  if (a.raw(1) != g_marker.get().ptr()) {
    std::string cls = _PyType_Name(Py_TYPE(self.ptr()));
    oc::raise(PyExc_TypeError, cls + ".__init__ must consume the \"key\" argument!");
  }
  py::object init = oc::steal(super_method(self.ptr(), g_ksa, OC_STR("__init__")));
  py::dict kw;
  kw["parent"] = a[0];
  oc::steal(PyObject_Call(init.ptr(), py::tuple().ptr(), kw.ptr()));
  return py::none();
}

template <PyObject** CLS, const char* STORE>
py::object keyed_init(py::handle self, oc::Args& a) {
  oc::check(PyObject_SetAttr(self.ptr(), OC_STR(STORE), a.raw(1)));
  py::object init = oc::steal(super_method(self.ptr(), *CLS, OC_STR("__init__")));
  py::dict kw;
  kw["parent"] = a[0];
  oc::steal(PyObject_Call(init.ptr(), py::tuple().ptr(), kw.ptr()));
  return py::none();
}
constexpr char store_device[] = "_device_name", store_interface[] = "_interface_name";

// self.<holder>.<table>[self.<key>], a KeyError turned into AttributeError
// naming `attr` (the KeyError stays its context).
py::object keyed_lookup(py::handle self, const char* attr, PyObject* holder, PyObject* table,
                        PyObject* key) {
  try {
    py::object h = oc::getattr(self, holder);
    py::object t = oc::getattr(h, table);
    py::object k = oc::getattr(self, key);
    return oc::steal(PyObject_GetItem(t.ptr(), k.ptr()));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_KeyError)) throw;
    py::object ctx = oc::caught(e);
    py::str cls(_PyType_Name(Py_TYPE(self.ptr())));
    py::str msg(std::string(py::repr(cls)) + " object has no attribute " +
                std::string(py::repr(py::str(attr))));
    oc::raise_in_context(oc::make_exc(py::handle(PyExc_AttributeError), msg), ctx);
  }
}

py::object dsa_device(py::handle self) {
  return keyed_lookup(self, "device", s_testbed, s_devices, s_device_name);
}

py::object dsa_os(py::handle self) {
  py::object dev = oc::getattr(self, s_device);
  return oc::getattr(dev, s_os);
}

// interfaces: s[0] self, s[1] device, s[2] iterator over parent.interfaces
PyObject* interfaces_step(Gen* g) {
  if (g->phase == 0) {
    g->phase = 1;
    g->s[1] = PyObject_GetAttr(g->s[0], s_device);
    if (!g->s[1]) return nullptr;
    Ref parent(PyObject_GetAttr(g->s[0], s_parent));
    if (!parent) return nullptr;
    Ref intfs(PyObject_GetAttr(parent.p, s_interfaces));
    if (!intfs) return nullptr;
    g->s[2] = PyObject_GetIter(intfs.p);
    if (!g->s[2]) return nullptr;
  }
  while (true) {
    Ref intf(PyIter_Next(g->s[2]));
    if (!intf) return nullptr;
    Ref dev(PyObject_GetAttr(intf.p, s_device));
    if (!dev) return nullptr;
    if (dev.p == g->s[1]) return intf.release();
  }
}

py::object dsa_interfaces(py::handle self) { return make_gen(interfaces_step, {self}); }

py::object key_check(py::handle, oc::Args& a) {
  if (!PyUnicode_Check(a.raw(0))) oc::raise_arg(PyExc_KeyError, py::str("Only string keys allowed"));
  return py::none();
}

template <const char* WHAT, const char* KEY>
py::object keyed_repr(py::handle self, oc::Args&) {
  py::object key = oc::getattr(self, OC_STR(KEY));
  py::object parent = oc::getattr(self, s_parent);
  return oc::steal(PyUnicode_FromFormat("<%s object at 0x%s for %s %R w/ parent %R>",
                                  _PyType_Name(Py_TYPE(self.ptr())), hex_id(self).c_str(), WHAT,
                                  key.ptr(), parent.ptr()));
}
constexpr char what_device[] = "device", key_device[] = "device_name";
constexpr char what_interface[] = "interface", key_interface[] = "interface_name";

py::object isa_interface(py::handle self) {
  return keyed_lookup(self, "interface", s_device, s_interfaces, s_interface_name);
}

// ------------------------------------------------------------ SanitizedDict

PyObject* g_sd_marker = nullptr;

py::object sanitize(py::handle self, py::handle key) {
  return oc::call_method(self, s_sanitize_key, {key});
}

py::object sd_contains(py::handle self, oc::Args& a) {
  py::object key = sanitize(self, a[0]);
  py::object data = oc::getattr(self, s_data);
  return py::bool_(oc::check(PySequence_Contains(data.ptr(), key.ptr())));
}

py::object sd_delitem(py::handle self, oc::Args& a) {
  py::object key = sanitize(self, a[0]);
  py::object data = oc::getattr(self, s_data);
  oc::check(PyObject_DelItem(data.ptr(), key.ptr()));
  return py::none();
}

py::object sd_getitem(py::handle self, oc::Args& a) {
  py::object key = sanitize(self, a[0]);
  py::object data = oc::getattr(self, s_data);
  if (PyDict_CheckExact(data.ptr())) {
    PyObject* v = PyDict_GetItemWithError(data.ptr(), key.ptr());
    if (v) return oc::borrow(v);
    if (PyErr_Occurred()) throw py::error_already_set();
  } else if (oc::check(PySequence_Contains(data.ptr(), key.ptr()))) {
    return oc::steal(PyObject_GetItem(data.ptr(), key.ptr()));
  }
  PyObject* cls = (PyObject*)Py_TYPE(self.ptr());
  PyObject* missing = nullptr;
  if (oc::lookup_attr(cls, s_missing, &missing) < 0) throw py::error_already_set();
  if (missing) {
    py::object m = oc::steal(missing);
    return oc::steal(PyObject_CallFunctionObjArgs(missing, self.ptr(), key.ptr(), nullptr));
  }
  oc::raise_arg(PyExc_KeyError, key);
}

py::object sd_setitem(py::handle self, oc::Args& a) {
  py::object key = sanitize(self, a[0]);
  oc::call_method(self, s_assert_key_allowed, {key});
  py::object item = oc::call_method(self, s_sanitize_item, {a.raw(1)});
  oc::call_method(self, s_assert_item_allowed, {item});
  py::object data = oc::getattr(self, s_data);
  oc::check(PyObject_SetItem(data.ptr(), key.ptr(), item.ptr()));
  return py::none();
}

template <int>
py::object sd_identity(py::handle, oc::Args& a) { return oc::borrow(a.raw(0)); }
template <int>
py::object sd_nothing(py::handle, oc::Args&) { return py::none(); }

py::object sd_pop(py::handle self, oc::Args& a) {
  py::object key = sanitize(self, a[0]);
  py::object data = oc::getattr(self, s_data);
  if (oc::check(PySequence_Contains(data.ptr(), key.ptr())))
    return oc::call_method(data, s_pop, {key});
  if (a.raw(1) != g_sd_marker) return oc::borrow(a.raw(1));
  oc::raise_arg(PyExc_KeyError, key);
}

py::object sd_setdefault(py::handle self, oc::Args& a) {
  if (!oc::check(PySequence_Contains(self.ptr(), a.raw(0))))
    oc::check(PyObject_SetItem(self.ptr(), a.raw(0), a.raw(1)));
  return oc::steal(PyObject_GetItem(self.ptr(), a.raw(0)));
}

// ------------------------------------------------------------ SubAttributesDict

PyObject* g_subattrdict = nullptr;

py::object sad_init(py::handle self, oc::Args& a) {
  oc::check(PyObject_SetAttr(self.ptr(), s_cls, a.raw(0)));
  oc::check(PyObject_SetAttr(self.ptr(), s_parent_, a.raw(1)));
  oc::check(PyObject_SetAttr(self.ptr(), s_parent_keys_attribute, a.raw(2)));
  for (PyObject* hook : {s_sanitize_key, s_assert_key_allowed, s_sort_key}) {
    PyObject* v = nullptr;
    if (oc::lookup_attr(a.raw(0), hook, &v) < 0) throw py::error_already_set();
    if (!v) continue;
    py::object h = oc::steal(v);
    if (oc::truth(v)) oc::check(PyObject_SetAttr(self.ptr(), hook, v));
  }
  py::object init = oc::steal(super_method(self.ptr(), g_subattrdict, OC_STR("__init__")));
  oc::steal(PyObject_Call(init.ptr(), a.varargs().ptr(), a.varkw().ptr()));
  return py::none();
}

// The parent's key attribute, or nullptr when there is none (new ref).
PyObject* parent_keys(py::handle self) {
  py::object attr = oc::getattr(self, s_parent_keys_attribute);
  if (attr.is_none()) return nullptr;
  py::object parent = oc::getattr(self, s_parent_);
  return oc::check(PyObject_GetAttr(parent.ptr(), attr.ptr()));
}

// keys: s[0] iterator, s[1] sanitizer
PyObject* sanitized_step(Gen* g) {
  Ref k(PyIter_Next(g->s[0]));
  if (!k) return nullptr;
  return PyObject_CallOneArg(g->s[1], k.p);
}

py::object sad_iter(py::handle self, oc::Args&) {
  PyObject* keys = parent_keys(self);
  if (!keys) {
    py::object data = oc::getattr(self, s_data);
    return oc::steal(PyObject_GetIter(data.ptr()));
  }
  py::object k = oc::steal(keys);
  py::object it = oc::steal(PyObject_GetIter(keys));
  py::object san = oc::getattr(self, s_sanitize_key);
  return make_gen(sanitized_step, {it, san});
}

py::object sad_len(py::handle self, oc::Args&) {
  PyObject* keys = parent_keys(self);
  py::object k;
  if (!keys) {
    k = oc::getattr(self, s_data);
  } else {
    k = oc::steal(keys);
    if (!oc::check(PyObject_IsInstance(keys, g_Sized.get().ptr()))) k = oc::steal(PySequence_List(keys));
  }
  Py_ssize_t n = PyObject_Length(k.ptr());
  if (n < 0) throw py::error_already_set();
  return py::int_(n);
}

// [ _sanitize_key(k) for k in keys ]
py::list sanitized_list(py::handle self, py::handle keys) {
  py::object san = oc::getattr(self, s_sanitize_key);
  py::list out;
  for (py::handle k : keys) out.append(oc::call(san, {k}));
  return out;
}

py::object sad_popitem(py::handle self, oc::Args&) {
  PyObject* keys = parent_keys(self);
  if (!keys) {
    py::object m = oc::steal(super_method(self.ptr(), g_subattrdict, OC_STR("popitem")));
    return oc::call(m, {});
  }
  py::object k = oc::steal(keys);
  py::object san = oc::getattr(self, s_sanitize_key);
  for (py::handle key : k) {
    py::object sk = oc::call(san, {key});
    if (oc::check(PySequence_Contains(self.ptr(), sk.ptr()))) {
      py::object item = oc::call_method(self, s_pop, {sk});
      return py::make_tuple(sk, item);
    }
  }
  PyErr_SetNone(PyExc_KeyError);
  throw py::error_already_set();
}

py::object sad_clear(py::handle self, oc::Args&) {
  py::object m = oc::steal(super_method(self.ptr(), g_subattrdict, OC_STR("clear")));
  oc::call(m, {});
  py::object data = oc::getattr(self, s_data);
  oc::call_method(data, OC_STR("clear"));
  return py::none();
}

py::object sad_sanitize_key(py::handle, oc::Args& a) {
  if (oc::check(PyObject_IsInstance(a.raw(0), g_Base.get().ptr()))) {
    PyObject* name = nullptr;
    if (oc::lookup_attr(a.raw(0), s_name, &name) < 0) throw py::error_already_set();
    if (name) return oc::steal(name);
  }
  return oc::borrow(a.raw(0));
}

py::object sad_assert_key_allowed(py::handle self, oc::Args& a) {
  py::handle key = a[0];
  py::object cls = oc::getattr(self, s_cls);
  PyObject* keys = parent_keys(self);
  if (keys) {
    py::object k = oc::steal(keys);
    py::list allowed = sanitized_list(self, k);
    if (!oc::check(PySequence_Contains(allowed.ptr(), key.ptr()))) {
      py::object msg = py::str("{cls}'s parent only accepts {allowed_keys}, not {key!r}")
                           .attr("format")(py::arg("cls") = cls.attr("__name__"),
                                           py::arg("allowed_keys") = allowed,
                                           py::arg("key") = key);
      oc::raise_arg(PyExc_KeyError, msg);
    }
  }
  PyObject* ak = nullptr;
  if (oc::lookup_attr(cls.ptr(), s_allowed_keys, &ak) < 0) throw py::error_already_set();
  py::object allowed = ak ? oc::steal(ak) : py::object(py::none());
  if (!allowed.is_none() && !oc::check(PySequence_Contains(allowed.ptr(), key.ptr()))) {
    py::object msg = py::str("{cls} only accepts {allowed_keys}, not {key!r}")
                         .attr("format")(py::arg("cls") = cls.attr("__name__"),
                                         py::arg("allowed_keys") = allowed, py::arg("key") = key);
    oc::raise_arg(PyExc_KeyError, msg);
  }
  return py::none();
}

py::object sad_missing(py::handle self, oc::Args& a) {
  py::handle key = a[0];
  oc::call_method(self, s_assert_key_allowed, {key});
  py::object cls = oc::getattr(self, s_cls);
  py::object parent = oc::getattr(self, s_parent_);
  py::dict kw;
  kw["parent"] = parent;
  if (PyType_Check(cls.ptr()) &&
      oc::check(PyObject_IsSubclass(cls.ptr(), g_KeyedSubAttributes.get().ptr())))
    kw["key"] = key;
  py::object item = oc::steal(PyObject_Call(cls.ptr(), py::tuple().ptr(), kw.ptr()));
  oc::check(PyObject_SetItem(self.ptr(), key.ptr(), item.ptr()));
  return oc::steal(PyObject_GetItem(self.ptr(), key.ptr()));
}

// ------------------------------------------------------------ AttributesHelper

PyObject* g_helper_cls = nullptr;  // AttributesHelper

// A new AttributesHelper of this module for `obj` and a raw selection.
py::object new_helper(py::handle obj, py::handle spec) {
  py::dict kw;
  kw["obj"] = obj;
  kw["attributes"] = spec;
  return oc::steal(PyObject_Call(g_AttributesHelper.get().ptr(), py::tuple().ptr(), kw.ptr()));
}

// Default factory of a "*" entry: returns the entry's value.
PyObject* star_default(PyObject* value, PyObject*) { return Py_NewRef(value); }
PyMethodDef star_default_def = {"star_default", star_default, METH_NOARGS,
                                "The value of the \"*\" entry."};

py::object ah_init(py::handle self, oc::Args& a) {
  oc::check(PyObject_SetAttr(self.ptr(), s_obj, a.raw(0)));
  py::object conv = oc::call_method(self, s_create_attributes, {a.raw(1)});
  oc::check(PyObject_SetAttr(self.ptr(), s_attributes, conv.ptr()));
  return py::none();
}

py::object create_attributes(py::handle self, py::handle spec, bool check_obj) {
  if (spec.is_none()) return py::none();
  if (oc::check(PyObject_IsInstance(spec.ptr(), g_AttributesHelper.get().ptr()))) {
    if (check_obj) {
      py::object other = oc::getattr(spec, s_obj);
      if (!other.is_none() && other.ptr() != oc::getattr(self, s_obj).ptr()) {
        std::string cls = _PyType_Name(Py_TYPE(self.ptr()));
        oc::raise(PyExc_ValueError, "Instantiating " + cls + " for a different object!");
      }
    }
    return g_copy().attr("copy")(oc::getattr(spec, s_attributes));
  }
  auto again = [&](py::handle d) {
    return oc::call_method(self, s_create_attributes, {d});
  };
  if (PyUnicode_Check(spec.ptr())) {
    py::list parts = spec.attr("split")("__", 1);
    py::dict d;
    d[parts[0]] = parts.size() > 1 ? py::object(parts[1]) : py::object(py::none());
    return again(d);
  }
  if (oc::check(PyObject_IsInstance(spec.ptr(), g_Sequence.get().ptr()))) {
    if (!oc::truth(spec)) return py::dict();
    py::object keys = oc::steal(PySequence_GetItem(spec.ptr(), 0));
    Py_ssize_t n = PyObject_Length(spec.ptr());
    if (n < 0) throw py::error_already_set();
    py::object sub = py::none();
    if (n > 1) {  // spec[1:]
      py::object from_one = oc::steal(PySlice_New(py::int_(1).ptr(), nullptr, nullptr));
      sub = oc::steal(PyObject_GetItem(spec.ptr(), from_one.ptr()));
    }
    py::dict d;
    if (!PyUnicode_Check(keys.ptr()) &&
        oc::check(PyObject_IsInstance(keys.ptr(), g_Sequence.get().ptr()))) {
      for (py::handle k : keys) d[k] = sub;
    } else {
      d[keys] = sub;
    }
    return again(d);
  }
  if (oc::check(PyObject_IsInstance(spec.ptr(), g_Mapping.get().ptr()))) {
    if (oc::check(PySequence_Contains(spec.ptr(), s_star))) {
      py::object star = oc::steal(PyObject_GetItem(spec.ptr(), s_star));
      py::object factory = oc::steal(PyCFunction_NewEx(&star_default_def, star.ptr(), nullptr));
      py::object d = g_defaultdict()(factory, spec);
      oc::check(PyObject_DelItem(d.ptr(), s_star));
      return d;
    }
    return g_copy().attr("copy")(spec);
  }
  py::dict d;
  d[spec] = py::none();
  return d;
}

py::object ah_create_attributes(py::handle self, oc::Args& a) {
  return create_attributes(self, a[0], true);
}
py::object ah2_create_attributes(py::handle self, oc::Args& a) {
  return create_attributes(self, a[0], false);
}

// value_generator: s[0] self, s[1] name, s[2] force, s[3] default, s[4] inherited
// The value that value_generator yields (new ref), or nullptr (no error)
// when it yields nothing.
// What a formatting call works out once for all its fields (the helper's
// obj and attributes are not changed after construction).
struct FieldContext {
  int debug = -1;          // debug traces on (1), off (0), ask each time (-1)
  int own_selection = -1;  // the helper's value_generator is the class's own
  py::object obj, attributes;  // read once; null: read at each field
};

PyObject* select_value(py::handle self, py::handle name, py::handle force, py::handle dflt,
                       py::handle inh, const FieldContext* ctx = nullptr) {
  bool on = ctx && ctx->debug >= 0 ? ctx->debug : debug_on();
  if (on)
    emit("value_generator(name=%r, force=%r, default=%r,                   inherited=%r)", name,
         force, dflt ? dflt : g_marker.get(), inh);
  if (force.ptr() == Py_False || !oc::truth(force)) {
    py::object allowed = ctx && ctx->attributes ? ctx->attributes : oc::getattr(self, s_attributes);
    if (!allowed.is_none() && !oc::check(PySequence_Contains(allowed.ptr(), name.ptr())))
      return nullptr;
  }
  py::object obj = ctx && ctx->obj ? ctx->obj : oc::getattr(self, s_obj);
  PyObject* v = PyObject_GetAttr(obj.ptr(), name.ptr());
  py::object value;
  if (!v) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    value = py::none();
  } else {
    value = oc::steal(v);
    if (!inh.is_none()) {
      py::object r = oc::call_method(obj, s_isinherited, {name});
      if (r.ptr() != inh.ptr()) return nullptr;
    }
  }
  if (value.is_none()) {
    if (!dflt || dflt.ptr() == g_marker.get().ptr()) return nullptr;
    value = py::reinterpret_borrow<py::object>(dflt);
  }
  if (on) emit("  yield: %r", value);
  return value.release().ptr();
}

PyObject* value_step(Gen* g) {
  if (g->phase++) return nullptr;
  return select_value(g->s[0], g->s[1], g->s[2], g->s[3], g->s[4]);
}

py::object ah_value_generator(py::handle self, oc::Args& a) {
  return make_gen(value_step, {self, a[0], a[1], a[2], a[3]});
}

// The first item of `it`, or nullptr (no error) when it has none.
PyObject* first_of(py::handle gen) {
  py::object it = oc::steal(PyObject_GetIter(gen.ptr()));
  PyObject* r = PyIter_Next(it.ptr());
  if (!r && PyErr_Occurred()) throw py::error_already_set();
  return r;
}

py::object ah_value(py::handle self, oc::Args& a) {
  py::object gen = oc::steal(PyObject_Call(oc::getattr(self, s_value_generator).ptr(), a.varargs().ptr(),
                                     a.varkw().ptr()));
  PyObject* r = first_of(gen);
  return r ? oc::steal(r) : py::none();
}

// Call self.<method>(name, force=..., inherited=...).
py::object call_named(py::handle self, PyObject* method, py::handle name, py::handle force,
                      py::handle inherited) {
  py::dict kw;
  kw["force"] = force;
  kw["inherited"] = inherited;
  return oc::steal(PyObject_Call(oc::getattr(self, method).ptr(), py::make_tuple(name).ptr(), kw.ptr()));
}

// namespace_generator: s[0] self, s[1] name, s[2] force, s[3] inherited, s[4] values
PyObject* namespace_step(Gen* g) {
  py::handle self = g->s[0], name = g->s[1];
  if (g->phase == 0) {
    g->phase = 1;
    trace("namespace_generator(name=%r, force=%r, inherited=%r)", name, g->s[2], g->s[3]);
    py::object gen = call_named(self, s_value_generator, name, g->s[2], g->s[3]);
    g->s[4] = oc::check(PyObject_GetIter(gen.ptr()));
  }
  PyObject* v = PyIter_Next(g->s[4]);
  if (!v) return nullptr;
  py::object value = oc::steal(v);
  py::object allowed = oc::getattr(self, s_attributes);
  py::object sub = allowed.is_none() ? py::object(py::none())
                                     : oc::call_method(allowed, s_get, {name});
  py::object helper = new_helper(value, sub);
  trace("  yield: %r, %r", value, helper);
  return py::make_tuple(value, helper).release().ptr();
}

py::object ah_namespace_generator(py::handle self, oc::Args& a) {
  return make_gen(namespace_step, {self, a[0], a[1], a[2]});
}

py::object ah_namespace(py::handle self, oc::Args& a) {
  trace("namespace(name=%r, force=%r, inherited=%r)", a[0], a[1], a[2]);
  py::object gen = call_named(self, s_namespace_generator, a[0], a[1], a[2]);
  PyObject* r = first_of(gen);
  if (!r) return py::make_tuple(py::none(), py::none());
  py::object pair = oc::steal(r);
  py::object seq = oc::steal(PySequence_Tuple(pair.ptr()));
  if (PyTuple_GET_SIZE(seq.ptr()) != 2) oc::raise(PyExc_ValueError, "expected a pair");
  return py::make_tuple(oc::borrow(PyTuple_GET_ITEM(seq.ptr(), 0)), oc::borrow(PyTuple_GET_ITEM(seq.ptr(), 1)));
}

py::object ah_iswildcard(py::handle self) { return py::bool_(oc::getattr(self, s_attributes).is_none()); }

py::object ah_eq(py::handle self, oc::Args& a) {
  if (!oc::check(PyObject_IsInstance(a.raw(0), g_AttributesHelper.get().ptr())))
    return oc::borrow(Py_NotImplemented);
  if (oc::getattr(self, s_obj).ptr() != oc::getattr(a[0], s_obj).ptr()) return py::bool_(false);
  return oc::steal(PyObject_RichCompare(oc::getattr(self, s_attributes).ptr(), oc::getattr(a[0], s_attributes).ptr(),
                                  Py_EQ));
}

py::object ah_repr(py::handle self, oc::Args&) {
  return oc::steal(PyUnicode_FromFormat("%s(obj=%R, attributes=%R)", _PyType_Name(Py_TYPE(self.ptr())),
                                  oc::getattr(self, s_obj).ptr(), oc::getattr(self, s_attributes).ptr()));
}

// The sub-selection of a namespace helper: its attributes, or a default
// dict answering None for everything.
py::object sub_selection(py::handle helper) {
  py::object sub = oc::getattr(helper, s_attributes);
  if (!sub.is_none()) return sub;
  return g_defaultdict()(oc::borrow((PyObject*)Py_TYPE(Py_None)));
}

// sub[key] -> new ref; nullptr without error on KeyError.
PyObject* sub_lookup(py::handle sub, py::handle key) {
  PyObject* r = PyObject_GetItem(sub.ptr(), key.ptr());
  if (!r && PyErr_ExceptionMatches(PyExc_KeyError)) PyErr_Clear();
  if (!r && PyErr_Occurred()) throw py::error_already_set();
  return r;
}

// The value of the first entry k of `sub` with cmp(x, k) true; nullptr
// when none does or anything raises.
PyObject* cmp_match(py::handle cmp, py::handle sub, py::handle x) {
  PyObject* items = PyObject_CallMethodNoArgs(sub.ptr(), s_items);
  PyObject* it = items ? PyObject_GetIter(items) : nullptr;
  Py_XDECREF(items);
  PyObject* found = nullptr;
  while (it && !found) {
    PyObject* kv = PyIter_Next(it);
    if (!kv) break;
    PyObject* k = PySequence_GetItem(kv, 0);
    PyObject* r = k ? PyObject_CallFunctionObjArgs(cmp.ptr(), x.ptr(), k, nullptr) : nullptr;
    int truth = r ? PyObject_IsTrue(r) : -1;
    if (truth > 0) found = PySequence_GetItem(kv, 1);
    Py_XDECREF(r);
    Py_XDECREF(k);
    Py_DECREF(kv);
    if (truth < 0) break;
  }
  Py_XDECREF(it);
  PyErr_Clear();
  return found;
}

// Sort `items` in place unless sort is False; failures keep the order.
// Sort `items` unless sort is False. The sort runs on a copy, so a failure
// (discarded) leaves the order as it was.
void maybe_sort(py::list& items, py::handle sort, py::handle key_when_true) {
  if (sort.ptr() == Py_False) return;
  py::dict kw;
  kw["key"] = sort.ptr() == Py_True ? key_when_true : sort;
  static PyObject* sorted_fn = oc::import_attr("builtins", "sorted").release().ptr();
  PyObject* sorted = PyObject_Call(sorted_fn, py::make_tuple(items).ptr(), kw.ptr());
  if (sorted) {
    items = py::reinterpret_steal<py::list>(sorted);
  } else {
    PyErr_Clear();
  }
}

// Shared walk state: s[0] self, s[1] name, s[2] wanted, s[3] cmp, s[4] force,
// s[5] inherited, s[6] sort, s[7] namespace iterator, s[8] element/key list,
// s[9] sub-selection, s[10] mapping (mapping_items)
enum WalkKind { WALK_SEQUENCE, WALK_MAPPING };

// Prepare the list for the next (value, helper) pair; false at the end.
bool walk_next_pair(Gen* g, WalkKind kind) {
  PyObject* pair = PyIter_Next(g->s[7]);
  if (!pair) {
    if (PyErr_Occurred()) throw py::error_already_set();
    return false;
  }
  py::object p = oc::steal(pair);
  py::object value = oc::steal(PySequence_GetItem(pair, 0));
  py::object helper = oc::steal(PySequence_GetItem(pair, 1));
  py::handle name = g->s[1], wanted = g->s[2];
  py::object sub = sub_selection(helper);
  py::list list;
  if (kind == WALK_SEQUENCE) {
    if (!oc::check(PyObject_IsInstance(value.ptr(), g_Iterable.get().ptr())))
      oc::raise_arg(PyExc_ValueError,
                    py::str("attribute {} is not iterable: {!r}").attr("format")(name, value));
    py::object want = wanted.is_none() ? py::object() : oc::steal(PySet_New(wanted.ptr()));
    for (py::handle e : value) {
      if (!want || oc::check(PySequence_Contains(want.ptr(), e.ptr()))) list.append(e);
    }
    trace("  values = %r", list);
    trace("  allowed_sub_attributes = %r", sub);
    maybe_sort(list, g->s[6], py::none());
  } else {
    if (!oc::check(PyObject_IsInstance(value.ptr(), g_Mapping.get().ptr())))
      oc::raise_arg(PyExc_ValueError,
                    py::str("attribute {} is not a mapping: {!r}").attr("format")(name, value));
    PyObject* sk = nullptr;
    if (oc::lookup_attr(value.ptr(), s_sanitize_key, &sk) < 0) throw py::error_already_set();
    py::object san = sk ? oc::steal(sk) : py::object(py::none());
    bool sanitize = oc::truth(san);
    // An ordered set: the mapping's (or the caller's) order, each key once.
    py::dict keys;
    if (wanted.is_none()) {
      py::object ks = oc::call_method(value, s_keys);
      for (py::handle k : ks) keys[k] = py::none();
    } else {
      for (py::handle k : wanted) {
        py::object key = sanitize ? oc::call(san, {k}) : oc::borrow(k.ptr());
        keys[key] = py::none();
      }
    }
    for (auto kv : keys) list.append(kv.first);
    trace("  keys = %r", list);
    if (sanitize) {
      py::list entries = oc::steal(PySequence_List(oc::getattr(sub, s_items)().ptr()));
      oc::call_method(sub, OC_STR("clear"));
      for (py::handle kv : entries) {
        py::object k = oc::steal(PyObject_CallOneArg(san.ptr(), oc::steal(PySequence_GetItem(kv.ptr(), 0)).ptr()));
        oc::check(PyObject_SetItem(sub.ptr(), k.ptr(), oc::steal(PySequence_GetItem(kv.ptr(), 1)).ptr()));
      }
    }
    trace("  allowed_sub_attributes = %r", sub);
    if (g->s[6] == Py_True) {
      PyObject* sort_key = nullptr;
      if (oc::lookup_attr(value.ptr(), s_sort_key, &sort_key) < 0) {
        PyErr_Clear();
      } else {
        py::object skey = sort_key ? oc::steal(sort_key) : py::object(py::none());
        maybe_sort(list, g->s[6], skey);
      }
    } else {
      maybe_sort(list, g->s[6], py::none());  // sort is the key function (or False)
    }
    Py_XSETREF(g->s[10], value.release().ptr());
  }
  Py_XSETREF(g->s[8], list.release().ptr());
  Py_XSETREF(g->s[9], sub.release().ptr());
  g->pos = 0;
  return true;
}

PyObject* walk_step(Gen* g, WalkKind kind) {
  if (g->phase == 0) {
    g->phase = 1;
    trace(kind == WALK_SEQUENCE
              ? "sequence_values(name=%r, values=%r, force=%r,                   inherited=%r, sort=%r)"
              : "mapping_items(name=%r, keys=%r, force=%r,                   inherited=%r, sort=%r)",
          g->s[1], g->s[2], g->s[4], g->s[5], g->s[6]);
    py::object gen = call_named(g->s[0], s_namespace_generator, g->s[1], g->s[4], g->s[5]);
    g->s[7] = oc::check(PyObject_GetIter(gen.ptr()));
  }
  while (true) {
    if (!g->s[8] || g->pos >= PyList_GET_SIZE(g->s[8])) {
      if (!walk_next_pair(g, kind)) return nullptr;
      continue;
    }
    py::object elem = oc::borrow(PyList_GET_ITEM(g->s[8], g->pos++));
    py::handle sub = g->s[9], cmp = g->s[3];
    py::object item;  // the mapping's value
    if (kind == WALK_MAPPING) {
      PyObject* v = PyObject_GetItem(g->s[10], elem.ptr());
      if (!v) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
        PyErr_Clear();
        continue;
      }
      item = oc::steal(v);
    }
    PyObject* spec = sub_lookup(sub, elem);
    if (!spec) {
      if (cmp.is_none()) continue;
      spec = cmp_match(cmp, sub, kind == WALK_MAPPING ? item : elem);
      if (!spec) continue;
    }
    py::object sp = oc::steal(spec);
    py::object helper = new_helper(kind == WALK_MAPPING ? item : elem, sp);
    if (kind == WALK_SEQUENCE) {
      trace("  yield: %r, %r", elem, helper);
      return py::make_tuple(elem, helper).release().ptr();
    }
    trace("  yield: %r, %r, %r", elem, item, helper);
    return py::make_tuple(elem, item, helper).release().ptr();
  }
}

PyObject* sequence_step(Gen* g) { return walk_step(g, WALK_SEQUENCE); }
PyObject* mapping_step(Gen* g) { return walk_step(g, WALK_MAPPING); }

py::object ah_sequence_values(py::handle self, oc::Args& a) {
  return make_gen(sequence_step, {self, a[0], a[1], a[2], a[3], a[4], a[5]});
}
py::object ah_mapping_items(py::handle self, oc::Args& a) {
  return make_gen(mapping_step, {self, a[0], a[1], a[2], a[3], a[4], a[5]});
}

// mapping_keys / mapping_values: s[0] self, s[1] args, s[2] kwargs, s[3] items
template <int INDEX>
PyObject* mapping_view_step(Gen* g) {
  if (g->phase == 0) {
    g->phase = 1;
    py::object gen = oc::steal(PyObject_Call(oc::getattr(g->s[0], s_mapping_items).ptr(), g->s[1], g->s[2]));
    g->s[3] = oc::check(PyObject_GetIter(gen.ptr()));
  }
  PyObject* t = PyIter_Next(g->s[3]);
  if (!t) return nullptr;
  py::object triple = oc::steal(t);
  return py::make_tuple(oc::steal(PySequence_GetItem(t, INDEX)), oc::steal(PySequence_GetItem(t, 2)))
      .release()
      .ptr();
}

template <int INDEX>
py::object ah_mapping_view(py::handle self, oc::Args& a) {
  return make_gen(mapping_view_step<INDEX>, {self, a.varargs(), a.varkw()});
}

// ------------------------------------------------------------ formatting

py::object fmt_init(py::handle self, oc::Args& a) {
  oc::check(PyObject_SetAttr(self.ptr(), s_attributes, a.raw(0)));
  return py::none();
}

[[noreturn]] void not_allowed(py::handle self, py::handle key) {
  oc::raise_exc(oc::getattr(self, s_ValueNotAllowed)(key));
}

// The value of kwargs[k1] if present, else kwargs[k2] if present, else null.
// kwargs[key] (new ref), or nullptr (no error) when absent.
PyObject* kw_get(py::handle kwargs, PyObject* key) {
  if (PyDict_CheckExact(kwargs.ptr())) {
    PyObject* v = PyDict_GetItemWithError(kwargs.ptr(), key);
    if (!v && PyErr_Occurred()) throw py::error_already_set();
    return Py_XNewRef(v);
  }
  PyObject* v = PyObject_GetItem(kwargs.ptr(), key);
  if (v) return v;
  if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
  PyErr_Clear();
  return nullptr;
}

// The per-field form of a control if given, else its general form, else null.
PyObject* control(py::handle kwargs, py::handle per_field, PyObject* general) {
  PyObject* v = kw_get(kwargs, per_field.ptr());
  if (v || !general) return v;
  return kw_get(kwargs, general);
}

void warn_unsupported(py::handle key, py::handle value, py::handle exc) {
  py::object msg = py::str("{} = {!r}: {}").attr("format")(key, value, exc);
  g_warnings().attr("warn")(msg, g_UnsupportedAttributeWarning());
}

PyObject* o_value_generator = nullptr;  // AttributesHelper.value_generator

// Formatter.get_value: the field's value (new ref), or nullptr with
// *not_allowed set (no error) when the field is not allowed.
PyObject* get_value_c(py::handle helper, py::handle key, py::handle args, py::handle kwargs,
                      bool* not_allowed, FieldContext* ctx = nullptr) {
  if (PyLong_Check(key.ptr())) return oc::check(PyObject_GetItem(args.ptr(), key.ptr()));
  PyObject* explicit_v = PyDict_CheckExact(kwargs.ptr())
                             ? Py_XNewRef(PyDict_GetItemWithError(kwargs.ptr(), key.ptr()))
                             : nullptr;
  if (explicit_v) return explicit_v;
  if (PyErr_Occurred()) throw py::error_already_set();
  if (!PyDict_CheckExact(kwargs.ptr()) &&
      oc::check(PySequence_Contains(kwargs.ptr(), key.ptr())))
    return oc::check(PyObject_GetItem(kwargs.ptr(), key.ptr()));
  py::object skey = PyUnicode_Check(key.ptr()) ? oc::borrow(key.ptr()) : py::object(py::str(key));
  PyObject* ctl[3] = {nullptr, nullptr, nullptr};
  static const char* names[3] = {"force", "default", "inherited"};
  static PyObject* ctl_names[3] = {oc::intern("force"), oc::intern("default"),
                                   oc::intern("inherited")};
  bool any = PyObject_Length(kwargs.ptr()) > 0;
  if (PyErr_Occurred()) throw py::error_already_set();
  static PyObject* prefixes[4] = {oc::intern("force_"), oc::intern("default_"),
                                  oc::intern("inherited_"), oc::intern("transform_")};
  for (int i = 0; i < 3 && any; ++i) {
    py::object per = oc::steal(PyUnicode_Concat(prefixes[i], skey.ptr()));
    ctl[i] = control(kwargs, per, ctl_names[i]);
  }
  py::object held[3];  // owns what control() returned
  for (int i = 0; i < 3; ++i) held[i] = py::reinterpret_steal<py::object>(ctl[i]);
  py::handle force = ctl[0] ? ctl[0] : Py_False;
  py::handle dflt = ctl[1];  // null: no default given
  py::handle inh = ctl[2] ? ctl[2] : Py_None;
  PyObject* first;
  int own_sel = ctx && ctx->own_selection >= 0
                    ? ctx->own_selection
                    : own_method(helper.ptr(), s_value_generator, o_value_generator);
  if (own_sel) {
    first = select_value(helper, key, force, dflt, inh, ctx);
  } else {
    py::dict kw;
    for (int i = 0; i < 3; ++i) {
      if (ctl[i]) kw[names[i]] = ctl[i];
    }
    py::object gen = oc::steal(PyObject_Call(oc::getattr(helper, s_value_generator).ptr(),
                                       py::make_tuple(key).ptr(), kw.ptr()));
    first = first_of(gen);
  }
  if (!first) {
    *not_allowed = true;
    return nullptr;
  }
  py::object value = oc::steal(first);
  PyObject* t = nullptr;
  if (any) {
    py::object per_t = oc::steal(PyUnicode_Concat(prefixes[3], skey.ptr()));
    t = control(kwargs, per_t, OC_STR("transform"));
  }
  py::object transform = t ? oc::steal(t) : py::object(py::none());
  if (transform.is_none()) return value.release().ptr();
  PyObject* r;
  if (oc::check(PyObject_IsInstance(transform.ptr(), g_Mapping.get().ptr()))) {
    r = PyObject_GetItem(transform.ptr(), value.ptr());
    if (!r && !PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
  } else {
    r = PyObject_CallOneArg(transform.ptr(), value.ptr());
    if (!r && !PyErr_ExceptionMatches(PyExc_ValueError) &&
        !PyErr_ExceptionMatches(PyExc_TypeError))
      throw py::error_already_set();
  }
  if (!r) {
    py::error_already_set e;
    py::object exc = oc::caught(e);
    warn_unsupported(key, value, exc);
    *not_allowed = true;
    return nullptr;
  }
  if (r == Py_None) {
    Py_DECREF(r);
    *not_allowed = true;
    return nullptr;
  }
  return r;
}

py::object fmt_get_value(py::handle self, oc::Args& a) {
  bool not_allowed_flag = false;
  PyObject* r = get_value_c(oc::getattr(self, s_attributes), a[0], a[1], a[2], &not_allowed_flag);
  if (!r) not_allowed(self, a[0]);
  return oc::steal(r);
}

// ---- the standard formatter's loop, for a formatter of the plain class

PyObject* g_fmt_cls = nullptr;
PyObject* g_formatter_parser = nullptr;
PyObject* g_field_name_split = nullptr;
constexpr int FMT_HOOKS = 10, FMT_VNA = 9;  // the last hook: ValueNotAllowed
PyObject* g_fmt_hook_names[FMT_HOOKS];
PyObject* g_fmt_hook_orig[FMT_HOOKS];

unsigned int g_fmt_tag = 0;  // the Formatter class's version when last checked plain

bool fmt_class_plain(PyObject* cls) {
  if (cls != g_fmt_cls) return false;
  auto* tp = (PyTypeObject*)cls;
  if (g_fmt_tag && oc::type_version(tp) == g_fmt_tag) return true;
  for (int i = 0; i < FMT_HOOKS; ++i) {
    if (_PyType_Lookup((PyTypeObject*)cls, g_fmt_hook_names[i]) != g_fmt_hook_orig[i])
      return false;
  }
  g_fmt_tag = oc::type_version(tp);
  return true;
}

struct FastFormat {
  py::handle helper, args, kwargs;
  bool not_allowed = false;
  FieldContext ctx;
};

bool all_digits(PyObject* s) {
  Py_ssize_t n = PyUnicode_GET_LENGTH(s);
  if (n == 0) return false;
  int kind = PyUnicode_KIND(s);
  const void* data = PyUnicode_DATA(s);
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (!Py_UNICODE_ISDIGIT(PyUnicode_READ(kind, data, i))) return false;
  }
  return true;
}

// string.Formatter._vformat; nullptr (no error) when a field is not allowed.
PyObject* vformat_fast(FastFormat& f, py::handle tmpl, int depth, long& auto_idx) {
  if (depth < 0) oc::raise(PyExc_ValueError, "Max string recursion exceeded");
  py::object parsed = oc::steal(PyObject_CallOneArg(g_formatter_parser, tmpl.ptr()));
  py::list out;
  for (py::handle part : parsed) {
    PyObject* literal = PyTuple_GET_ITEM(part.ptr(), 0);
    PyObject* field = PyTuple_GET_ITEM(part.ptr(), 1);
    PyObject* spec = PyTuple_GET_ITEM(part.ptr(), 2);
    PyObject* conv = PyTuple_GET_ITEM(part.ptr(), 3);
    if (oc::truth(literal)) out.append(literal);
    if (field == Py_None) continue;
    py::object name = oc::borrow(field);
    if (PyUnicode_GET_LENGTH(field) == 0) {
      if (auto_idx < 0)
        oc::raise(PyExc_ValueError,
                  "cannot switch from manual field specification to automatic field numbering");
      name = oc::steal(PyUnicode_FromFormat("%ld", auto_idx++));
    } else if (all_digits(field)) {
      if (auto_idx > 0)
        oc::raise(PyExc_ValueError,
                  "cannot switch from manual field specification to automatic field numbering");
      auto_idx = -1;
    }
    py::object split = oc::steal(PyObject_CallOneArg(g_field_name_split, name.ptr()));
    py::object first = oc::steal(PySequence_GetItem(split.ptr(), 0));
    py::object rest = oc::steal(PySequence_GetItem(split.ptr(), 1));
    PyObject* v = get_value_c(f.helper, first, f.args, f.kwargs, &f.not_allowed, &f.ctx);
    if (!v) return nullptr;
    py::object obj = oc::steal(v);
    for (py::handle acc : rest) {
      PyObject* is_attr = PyTuple_GET_ITEM(acc.ptr(), 0);
      PyObject* i = PyTuple_GET_ITEM(acc.ptr(), 1);
      obj = oc::steal(oc::truth(is_attr) ? PyObject_GetAttr(obj.ptr(), i)
                                         : PyObject_GetItem(obj.ptr(), i));
    }
    if (conv != Py_None) {
      Py_UCS4 c = PyUnicode_GET_LENGTH(conv) == 1 ? PyUnicode_READ_CHAR(conv, 0) : 0;
      if (c == 's') obj = oc::steal(PyObject_Str(obj.ptr()));
      else if (c == 'r') obj = oc::steal(PyObject_Repr(obj.ptr()));
      else if (c == 'a') obj = oc::steal(PyObject_ASCII(obj.ptr()));
      else oc::raise_arg(PyExc_ValueError,
                         py::str("Unknown conversion specifier {0!s}").attr("format")(oc::borrow(conv)));
    }
    PyObject* sp = vformat_fast(f, spec, depth - 1, auto_idx);
    if (!sp) return nullptr;
    py::object spec_done = oc::steal(sp);
    out.append(oc::steal(PyObject_Format(obj.ptr(), spec_done.ptr())));
  }
  return oc::check(PyUnicode_Join(OC_STR(""), out.ptr()));
}

// ---- keyword-only templates: str.format_map over a field source

// The named fields of a template, resolved as Formatter.get_value does.
struct FieldSource {
  PyObject_HEAD
  PyObject* helper;
  PyObject* args;
  PyObject* kwargs;
  bool not_allowed;
};
PyTypeObject* g_field_source_type = nullptr;

PyObject* field_source_get(PyObject* o, PyObject* key) {
  auto* fs = (FieldSource*)o;
  OC_TRY
    PyObject* r = get_value_c(fs->helper, key, fs->args, fs->kwargs, &fs->not_allowed);
    if (!r) PyErr_SetObject(PyExc_LookupError, key);  // ends format_map; caller checks the flag
    return r;
  OC_CATCH(nullptr)
}
int field_source_traverse(PyObject* o, visitproc visit, void* arg) {
  auto* fs = (FieldSource*)o;
  Py_VISIT(fs->helper);
  Py_VISIT(fs->args);
  Py_VISIT(fs->kwargs);
  Py_VISIT(Py_TYPE(o));
  return 0;
}
int field_source_clear(PyObject* o) {
  auto* fs = (FieldSource*)o;
  Py_CLEAR(fs->helper);
  Py_CLEAR(fs->args);
  Py_CLEAR(fs->kwargs);
  return 0;
}
void init_field_source_type(py::module_& m) {
  static PyType_Slot slots[] = {{Py_mp_subscript, (void*)field_source_get},
                                {Py_tp_traverse, (void*)field_source_traverse},
                                {Py_tp_clear, (void*)field_source_clear},
                                {Py_tp_dealloc, (void*)gc_dealloc<field_source_clear>},
                                {0, nullptr}};
  static PyType_Spec spec = {"orvane.conf.base.attributes.field_source", sizeof(FieldSource), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, slots};
  g_field_source_type = (PyTypeObject*)oc::check(PyType_FromModuleAndSpec(m.ptr(), &spec, nullptr));
}

// True when the template may hold positional or automatically numbered
// fields ("{0}", "{}", "{!r}", ...), or a field nested in the format
// spec of a nested field (str.format stops a level earlier than
// the formatter): those take the formatter loop.
bool maybe_positional(PyObject* tmpl) {
  Py_ssize_t n = PyUnicode_GET_LENGTH(tmpl);
  int kind = PyUnicode_KIND(tmpl);
  const void* data = PyUnicode_DATA(tmpl);
  int depth = 0;
  for (Py_ssize_t i = 0; i < n; ++i) {
    Py_UCS4 here = PyUnicode_READ(kind, data, i);
    if (here == '}' && depth > 0) --depth;
    if (here != '{') continue;
    if (i + 1 >= n) return true;
    Py_UCS4 c = PyUnicode_READ(kind, data, i + 1);
    if (c == '{' && depth == 0) {
      ++i;
      continue;
    }
    if (++depth > 2) return true;
    if (Py_UNICODE_ISDIGIT(c) || c == '}' || c == '!' || c == ':' || c == '[' || c == '.')
      return true;
  }
  return false;
}

// ---- templates whose fields are all plain names ("set {name} {mtu}")

PyObject* g_template_cache = nullptr;  // template -> tuple of pieces, or None

// The pieces of a template made of literal text and "{name}" fields only:
// a tuple alternating literal text and field name (literal first). None
// when the template has anything else (left to the full formatter).
PyObject* parse_simple(PyObject* tmpl) {
  Py_ssize_t n = PyUnicode_GET_LENGTH(tmpl);
  int kind = PyUnicode_KIND(tmpl);
  const void* data = PyUnicode_DATA(tmpl);
  py::list pieces;
  py::list lit;  // substrings of the current literal text
  Py_ssize_t start = 0;
  auto take = [&](Py_ssize_t end) {
    if (end > start) lit.append(oc::steal(PyUnicode_Substring(tmpl, start, end)));
  };
  auto flush = [&] {
    pieces.append(oc::steal(PyUnicode_Join(OC_STR(""), lit.ptr())));
    lit = py::list();
  };
  for (Py_ssize_t i = 0; i < n; ++i) {
    Py_UCS4 c = PyUnicode_READ(kind, data, i);
    if (c != '{' && c != '}') continue;
    bool doubled = i + 1 < n && PyUnicode_READ(kind, data, i + 1) == c;
    if (doubled) {  // "{{" or "}}": one brace of literal text
      take(i + 1);
      start = i + 2;
      ++i;
      continue;
    }
    if (c == '}') return Py_NewRef(Py_None);
    Py_ssize_t j = i + 1;
    for (; j < n; ++j) {
      Py_UCS4 d = PyUnicode_READ(kind, data, j);
      if (d == '}') break;
      if (d == '.' || d == '[' || d == '!' || d == ':' || d == '{') return Py_NewRef(Py_None);
    }
    if (j >= n || j == i + 1 || Py_UNICODE_ISDIGIT(PyUnicode_READ(kind, data, i + 1)))
      return Py_NewRef(Py_None);
    take(i);
    flush();
    PyObject* field = oc::check(PyUnicode_Substring(tmpl, i + 1, j));
    PyUnicode_InternInPlace(&field);  // matches attribute names by identity
    pieces.append(oc::steal(field));
    i = j;
    start = j + 1;
  }
  take(n);
  flush();
  return PySequence_Tuple(pieces.ptr());
}

PyObject* simple_pieces(PyObject* tmpl) {
  PyObject* hit = PyDict_GetItemWithError(g_template_cache, tmpl);
  if (hit) return Py_NewRef(hit);
  if (PyErr_Occurred()) throw py::error_already_set();
  PyObject* p = oc::check(parse_simple(tmpl));
  if (PyDict_GET_SIZE(g_template_cache) >= 16384) PyDict_Clear(g_template_cache);
  if (PyDict_SetItem(g_template_cache, tmpl, p) < 0) {
    Py_DECREF(p);
    throw py::error_already_set();
  }
  return p;
}

// A simple template filled; nullptr (no error) when a field is not allowed.
PyObject* format_simple(FastFormat& f, PyObject* pieces) {
  Py_ssize_t n = PyTuple_GET_SIZE(pieces);
  if (n == 1) return Py_NewRef(PyTuple_GET_ITEM(pieces, 0));
  if (n == 3) {  // one field: "text {name} text"
    PyObject* v = get_value_c(f.helper, PyTuple_GET_ITEM(pieces, 1), f.args, f.kwargs,
                              &f.not_allowed, &f.ctx);
    if (!v) return nullptr;
    py::object value = oc::steal(v);
    py::object text = oc::steal(PyObject_Format(v, nullptr));
    PyObject* before = PyTuple_GET_ITEM(pieces, 0);
    PyObject* after = PyTuple_GET_ITEM(pieces, 2);
    if (PyUnicode_GET_LENGTH(before)) text = oc::steal(PyUnicode_Concat(before, text.ptr()));
    if (PyUnicode_GET_LENGTH(after)) text = oc::steal(PyUnicode_Concat(text.ptr(), after));
    if (!PyUnicode_CheckExact(text.ptr()))  // a str subclass from __format__: plain str
      text = oc::steal(PyUnicode_Join(OC_STR(""), py::make_tuple(text).ptr()));
    return text.release().ptr();
  }
  py::list out(n);
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* piece = PyTuple_GET_ITEM(pieces, i);
    if (i % 2 == 0) {
      PyList_SET_ITEM(out.ptr(), i, Py_NewRef(piece));
      continue;
    }
    PyObject* v = get_value_c(f.helper, piece, f.args, f.kwargs, &f.not_allowed, &f.ctx);
    if (!v) return nullptr;
    py::object value = oc::steal(v);
    PyList_SET_ITEM(out.ptr(), i, oc::check(PyObject_Format(v, nullptr)));
  }
  return oc::check(PyUnicode_Join(OC_STR(""), out.ptr()));
}

// One formatter for a formatting call. With the plain Formatter class
// the standard formatter's loop runs here; otherwise through the formatter.
struct FormatCall {
  py::object formatter, vna, fmt;
  py::object args, kwargs;  // the call's tuple and dict
  bool fast = false;
  FastFormat ff;
  py::object source;  // FieldSource, made at the first keyword-only template
  FormatCall(py::handle self, oc::Args& a) : FormatCall(self, a.varargs(), a.varkw()) {}
  FormatCall(py::handle self, py::tuple args_, py::dict kwargs_) {
    py::object cls = oc::getattr(self, s_Formatter);
    args = args_;
    kwargs = kwargs_;
    if (fmt_class_plain(cls.ptr())) {
      fast = true;
      ff.helper = self;
      ff.args = args;
      ff.kwargs = kwargs;
      ff.ctx.debug = debug_on();
      ff.ctx.own_selection = own_method(self.ptr(), s_value_generator, o_value_generator);
      ff.ctx.obj = oc::getattr(self, s_obj);
      ff.ctx.attributes = oc::getattr(self, s_attributes);
      return;
    }
    formatter = cls(self);
    vna = oc::getattr(formatter, s_ValueNotAllowed);
    fmt = oc::getattr(formatter, s_format);
  }
  // nullptr (no error) when a field is not allowed.
  PyObject* operator()(py::handle tmpl) {
    if (fast) {
      try {
        return fast_call(tmpl);
      } catch (py::error_already_set& e) {
        // ValueNotAllowed raised by a field's own code (a transform, an accessor)
        if (e.matches(g_fmt_hook_orig[FMT_VNA])) return nullptr;
        throw;
      }
    }
    py::tuple full(PyTuple_GET_SIZE(args.ptr()) + 1);
    full[0] = tmpl;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(args.ptr()); ++i) full[i + 1] = oc::borrow(PyTuple_GET_ITEM(args.ptr(), i));
    PyObject* r = PyObject_Call(fmt.ptr(), full.ptr(), kwargs.ptr());
    if (!r) {
      if (!PyErr_ExceptionMatches(vna.ptr())) throw py::error_already_set();
      PyErr_Clear();
    }
    return r;
  }
  // The fast path of operator().
  PyObject* fast_call(py::handle tmpl) {
    {
      ff.not_allowed = false;
      if (PyUnicode_CheckExact(tmpl.ptr())) {
        py::object pieces = oc::steal(simple_pieces(tmpl.ptr()));
        if (!pieces.is_none()) return format_simple(ff, pieces.ptr());
      }
      if (PyUnicode_CheckExact(tmpl.ptr()) && !maybe_positional(tmpl.ptr())) {
        if (!source) {
          auto* fs = PyObject_GC_New(FieldSource, g_field_source_type);
          if (!fs) throw py::error_already_set();
          fs->helper = Py_NewRef(ff.helper.ptr());
          fs->args = Py_NewRef(args.ptr());
          fs->kwargs = Py_NewRef(kwargs.ptr());
          PyObject_GC_Track((PyObject*)fs);
          source = oc::steal((PyObject*)fs);
        }
        auto* fs = (FieldSource*)source.ptr();
        fs->not_allowed = false;
        PyObject* r = PyObject_CallMethodOneArg(tmpl.ptr(), OC_STR("format_map"), source.ptr());
        if (!r && fs->not_allowed && PyErr_ExceptionMatches(PyExc_LookupError)) {
          PyErr_Clear();
          return nullptr;
        }
        return oc::check(r);
      }
      long auto_idx = 0;
      return vformat_fast(ff, tmpl, 2, auto_idx);
    }
  }
};

// format(format_string, *args, **kwargs), called for every configuration
// line: parsed by hand so a call without keywords builds no dict.
PyObject* g_no_kwargs = nullptr;  // shared empty dict, never written

PyObject* ah_format(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  OC_TRY
    PyObject* tmpl = nargs > 0 ? args[0] : nullptr;
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    py::dict kwargs = py::reinterpret_borrow<py::dict>(g_no_kwargs);
    if (nkw) {
      kwargs = py::dict();
      for (Py_ssize_t i = 0; i < nkw; ++i) {
        PyObject* k = PyTuple_GET_ITEM(kwnames, i);
        if (PyUnicode_Compare(k, OC_STR("format_string")) == 0) {
          if (tmpl) oc::raise(PyExc_TypeError, "AttributesHelper.format() got multiple values "
                                               "for argument 'format_string'");
          tmpl = args[nargs + i];
          continue;
        }
        oc::check(PyDict_SetItem(kwargs.ptr(), k, args[nargs + i]));
      }
    }
    if (!tmpl)
      oc::raise(PyExc_TypeError, "AttributesHelper.format() missing 1 required positional "
                                 "argument: 'format_string'");
    py::tuple rest = oc::steal(PyTuple_New(nargs > 1 ? nargs - 1 : 0));
    for (Py_ssize_t i = 1; i < nargs; ++i) PyTuple_SET_ITEM(rest.ptr(), i - 1, Py_NewRef(args[i]));
    FormatCall call(self, rest, kwargs);
    PyObject* r = call(tmpl);
    return r ? r : PyUnicode_New(0, 0);
  OC_CATCH(nullptr)
}

py::object ah_format_dict(py::handle self, oc::Args& a) {
  FormatCall call(self, a);
  py::dict out;
  py::object items = oc::getattr(a[0], s_items)();
  for (py::handle kv : items) {
    py::object k = oc::steal(PySequence_GetItem(kv.ptr(), 0));
    py::object v = oc::steal(PySequence_GetItem(kv.ptr(), 1));
    PyObject* fk = call(k);
    if (!fk) return py::dict();
    py::object fko = oc::steal(fk);
    PyObject* fv = call(v);
    if (!fv) return py::dict();
    out[fko] = oc::steal(fv);
  }
  return out;
}

py::object ah_format_list(py::handle self, oc::Args& a) {
  FormatCall call(self, a);
  py::list out;
  for (py::handle t : a[0]) {
    PyObject* f = call(t);
    if (!f) return py::list();
    out.append(oc::steal(f));
  }
  return out;
}

}  // namespace

PYBIND11_MODULE(attributes, m) {
  s_parent = oc::intern("parent");
  s_dunder_get = oc::intern("__get__");
  s_dunder_set = oc::intern("__set__");
  s_dunder_delete = oc::intern("__delete__");
  s_getattribute = oc::intern("__getattribute__");
  s_setattr = oc::intern("__setattr__");
  s_delattr = oc::intern("__delattr__");
  s_getattribute_inherit = oc::intern("__getattribute_inherit__");
  s_inheritmanagedattribute = oc::intern("__inheritmanagedattribute__");
  s_inherit = oc::intern("_inherit");
  s_ma_attr = oc::intern("_managedattribute__attr");
  s_dunder_dir = oc::intern("__dir__");
  s_testbed = oc::intern("testbed");
  s_devices = oc::intern("devices");
  s_device = oc::intern("device");
  s_device_name = oc::intern("device_name");
  s_interfaces = oc::intern("interfaces");
  s_interface_name = oc::intern("interface_name");
  s_os = oc::intern("os");
  s_data = oc::intern("data");
  s_sanitize_key = oc::intern("_sanitize_key");
  s_sanitize_item = oc::intern("_sanitize_item");
  s_assert_key_allowed = oc::intern("_assert_key_allowed");
  s_assert_item_allowed = oc::intern("_assert_item_allowed");
  s_sort_key = oc::intern("_sort_key");
  s_cls = oc::intern("_cls");
  s_parent_ = oc::intern("_parent");
  s_parent_keys_attribute = oc::intern("_parent_keys_attribute");
  s_allowed_keys = oc::intern("allowed_keys");
  s_name = oc::intern("name");
  s_missing = oc::intern("__missing__");
  s_pop = oc::intern("pop");
  s_obj = oc::intern("obj");
  s_attributes = oc::intern("attributes");
  s_create_attributes = oc::intern("_create_attributes");
  s_value_generator = oc::intern("value_generator");
  s_namespace_generator = oc::intern("namespace_generator");
  s_mapping_items = oc::intern("mapping_items");
  s_isinherited = oc::intern("isinherited");
  s_get = oc::intern("get");
  s_keys = oc::intern("keys");
  s_debug = oc::intern("debug");
  s_isEnabledFor = oc::intern("isEnabledFor");
  s_items = oc::intern("items");
  s_Formatter = oc::intern("Formatter");
  s_ValueNotAllowed = oc::intern("ValueNotAllowed");
  s_format = oc::intern("format");
  s_star = oc::intern("*");

  PyObject* odict = oc::type_dict(&PyBaseObject_Type);
  g_obj_getattribute = PyDict_GetItemString(odict, "__getattribute__");
  g_obj_setattr = PyDict_GetItemString(odict, "__setattr__");
  g_obj_delattr = PyDict_GetItemString(odict, "__delattr__");

  // Names the module binds.
  py::module_ abc = py::module_::import("collections.abc");
  py::module_ collections = py::module_::import("collections");
  m.attr("copy") = py::module_::import("copy");
  m.attr("inspect") = py::module_::import("inspect");
  m.attr("logging") = py::module_::import("logging");
  m.attr("string") = py::module_::import("string");
  m.attr("UserDict") = collections.attr("UserDict");
  m.attr("defaultdict") = collections.attr("defaultdict");
  for (const char* n : {"Sequence", "Mapping", "Iterable", "Sized"}) m.attr(n) = abc.attr(n);
  m.attr("warnings") = py::module_::import("kestro.log.warnings");
  m.attr("managedattribute") = oc::import_attr("orvane.decorator", "managedattribute");
  py::module_ base = py::module_::import("orvane.conf.base.base");
  m.attr("Base") = base.attr("Base");
  m.attr("ConfigurableBase") = base.attr("ConfigurableBase");
  m.attr("log") = py::module_::import("logging").attr("getLogger")("orvane.conf.base.attributes");
  m.attr("_marker") = oc::steal(PyObject_CallNoArgs((PyObject*)&PyBaseObject_Type));
  g_managedattribute.bind(m, "managedattribute");
  g_Base.bind(m, "Base");
  g_KeyedSubAttributes.bind(m, "KeyedSubAttributes");
  g_AttributesHelper.bind(m, "AttributesHelper");
  g_Sized.bind(m, "Sized");
  g_Sequence.bind(m, "Sequence");
  g_Mapping.bind(m, "Mapping");
  g_Iterable.bind(m, "Iterable");
  g_defaultdict.bind(m, "defaultdict");
  g_copy.bind(m, "copy");
  g_log.bind(m, "log");
  g_marker.bind(m, "_marker");
  g_warnings.bind(m, "warnings");
  g_UnsupportedAttributeWarning.bind(m, "UnsupportedAttributeWarning");

  init_gen_type(m);
  g_signed_method = oc::import_attr("orvane.decorator", "_signed_method").release().ptr();
  init_field_source_type(m);
  g_no_kwargs = PyDict_New();
  g_template_cache = PyDict_New();
  py::tuple object_base = py::make_tuple(oc::borrow((PyObject*)&PyBaseObject_Type));

  // ---- UnsupportedAttributeWarning
  oc::Class warn(m, "UnsupportedAttributeWarning", py::make_tuple(oc::borrow(PyExc_UserWarning)),
                 "Warning about an attribute value that a configuration template cannot use.");
  warn.finish();

  oc::def_function<pytype_lookup>(m, "_PyType_Lookup", "cls, name",
                                  "The entry for `name` in the dict of the first class of "
                                  "`cls.__mro__` that has it, or None.");
  g_module_dict = PyModule_GetDict(m.ptr());
  s_pytype_lookup = oc::intern("_PyType_Lookup");
  o_pytype_lookup = py::object(m.attr("_PyType_Lookup")).release().ptr();

  // ---- AttributesInheriter
  oc::Class ai(m, "AttributesInheriter", object_base,
               "An object that reads the public attributes it does not hold from its parent.");
  ai.set("parent", py::none());
  ai.def<ai_init>("__init__", "parent, **kwargs");
  def_c<ai_getattribute>(ai, "__getattribute__", "name");
  def_c<ai_getattribute_inherit>(ai, "__getattribute_inherit__", "name, test_inherit",
                                 "Read `name`, or tell whether its value comes from the "
                                 "parent (test_inherit true).");
  def_c<ai_isinherited>(ai, "isinherited", "name",
                        "True when reading `name` takes the value from the parent side.");
  ai.def<ai_inheritmanagedattribute>("__inheritmanagedattribute__", "name",
                                       "A managedattribute of the parent side serving this "
                                       "object, or None.")
      .def<ai_setattr>("__setattr__", "name, value")
      .def<ai_delattr>("__delattr__", "name")
      .def<ai_dir>("__dir__", "")
      .def<ai_repr>("__repr__", "");
  py::object ai_cls = ai.finish();
  g_inheriter = ai_cls.ptr();
  Py_INCREF(g_inheriter);
  o_getattribute_inherit = PyDict_GetItem(oc::type_dict(g_inheriter), s_getattribute_inherit);
  o_inheritmanagedattribute =
      PyDict_GetItem(oc::type_dict(g_inheriter), s_inheritmanagedattribute);

  // ---- SubAttributes family
  oc::Class sa(m, "SubAttributes", py::make_tuple(ai_cls, m.attr("ConfigurableBase")),
               "A sub-object of a configuration object: it holds the settings given for it "
               "and reads every other public setting from its parent.");
  sa.def_property<sa_testbed>("testbed", "The testbed of the parent.");
  py::object sa_cls = sa.finish();

  oc::Class ksa(m, "KeyedSubAttributes", py::make_tuple(sa_cls),
                "A sub-attribute object that knows the key under which its dictionary stores it.");
  ksa.def<ksa_init>("__init__", "parent, key=orvane.conf.base.attributes._marker", nullptr,
                    {{"orvane.conf.base.attributes._marker", m.attr("_marker")}});
  py::object ksa_cls = ksa.finish();
  attach_signature(ksa_cls, "__init__", "parent, key=orvane.conf.base.attributes._marker",
                   {{"orvane.conf.base.attributes._marker", m.attr("_marker")}});
  g_ksa = Py_NewRef(ksa_cls.ptr());

  py::object ma = m.attr("managedattribute");
  oc::Class dsa(m, "DeviceSubAttributes", py::make_tuple(ksa_cls),
                "Sub-attributes of one device, keyed by the device name.");
  dsa.set("device_name", ma(py::arg("name") = "device_name", py::arg("read_only") = true,
                            py::arg("doc") = "The device name (read-only key)"));
  dsa.def_property<dsa_device>("device", "The testbed's device of this name.")
      .def_property<dsa_os>("os", "The device's OS.")
      .def_property<dsa_interfaces>("interfaces",
                                    "The parent's interfaces on this device (a generator).")
      .def_classmethod<key_check>("_assert_key_allowed", "key",
                                  "Refuse keys that are not strings.")
      .def<keyed_init<&g_dsa, store_device>>("__init__", "parent, key")
      .def<keyed_repr<what_device, key_device>>("__repr__", "");
  g_dsa = Py_NewRef(dsa.finish().ptr());

  oc::Class isa(m, "InterfaceSubAttributes", py::make_tuple(ksa_cls),
                "Sub-attributes of one interface, keyed by the interface name.");
  isa.set("interface_name", ma(py::arg("name") = "interface_name", py::arg("read_only") = true,
                               py::arg("doc") = "The interface name (read-only key)"));
  isa.def_property<isa_interface>("interface", "The device's interface of this name.")
      .def_classmethod<key_check, 1>("_assert_key_allowed", "key",
                                  "Refuse keys that are not strings.")
      .def<keyed_init<&g_isa, store_interface>>("__init__", "parent, key")
      .def<keyed_repr<what_interface, key_interface>>("__repr__", "");
  g_isa = Py_NewRef(isa.finish().ptr());

  // ---- SanitizedDict
  g_sd_marker = PyObject_CallNoArgs((PyObject*)&PyBaseObject_Type);
  oc::Class sd(m, "SanitizedDict", py::make_tuple(m.attr("UserDict")),
               "A mapping that sanitizes every key before use and checks keys and items "
               "before storing them.");
  sd.def<sd_contains>("__contains__", "key")
      .def<sd_delitem>("__delitem__", "key")
      .def<sd_getitem>("__getitem__", "key")
      .def<sd_setitem>("__setitem__", "key, item")
      .def<sd_identity<0>>("_sanitize_key", "key", "The key in its stored form (unchanged).")
      .def<sd_identity<1>>("_sanitize_item", "item", "The item in its stored form (unchanged).")
      .def<sd_nothing<0>>("_assert_key_allowed", "key", "Raise KeyError to refuse a key.")
      .def<sd_nothing<1>>("_assert_item_allowed", "item", "Raise ValueError to refuse an item.");
  sd.set("_SanitizedDict__marker", oc::borrow(g_sd_marker));
  sd.def<sd_pop>("pop", "key, default=orvane.conf.base.attributes.SanitizedDict._SanitizedDict__marker",
                 "Remove and return the item of `key`, or `default`.",
                 {{"orvane.conf.base.attributes.SanitizedDict._SanitizedDict__marker",
                   oc::borrow(g_sd_marker)}})
      .def<sd_setdefault>("setdefault", "key, default=None",
                          "The item of `key`, storing `default` first when there is none.");
  py::object sd_cls = sd.finish();
  attach_signature(sd_cls, "pop",
                   "key, default=orvane.conf.base.attributes.SanitizedDict._SanitizedDict__marker",
                   {{"orvane.conf.base.attributes.SanitizedDict._SanitizedDict__marker",
                     oc::borrow(g_sd_marker)}});

  oc::Class sad(m, "SubAttributesDict", py::make_tuple(sd_cls),
                "The sub-attribute objects of one item class for one parent, created on first "
                "access of their key.");
  sad.def<sad_init>("__init__", "cls, parent, parent_keys_attribute=None, *args, **kwargs")
      .def<sad_iter>("__iter__", "")
      .def<sad_len>("__len__", "")
      .def<sad_clear>("clear", "", "Remove every item.")
      .def<sad_popitem>("popitem", "", "Remove and return the first (key, item) pair.")
      .def<sad_sanitize_key>("_sanitize_key", "key",
                             "Configuration objects stand for their name.")
      .def<sad_assert_key_allowed>("_assert_key_allowed", "key",
                                   "Refuse keys the parent or the item class does not list.")
      .def<sad_missing>("__missing__", "key", "Create, store and return the item of `key`.");
  py::object sad_cls = sad.finish();
  g_subattrdict = sad_cls.ptr();
  Py_INCREF(g_subattrdict);
  // ---- AttributesHelper
  oc::Class ah(m, "AttributesHelper", object_base,
               "The selection of attributes of a source object (and of the objects nested in "
               "it) that a configuration builder may use.");
  oc::Class fmt(m, "Formatter", py::make_tuple(oc::import_attr("string", "Formatter")),
                "A string formatter filling named fields from the selected attributes.");
  fmt.qualname("AttributesHelper.Formatter");
  oc::Class vna(m, "ValueNotAllowed", py::make_tuple(oc::borrow(PyExc_Exception)),
                "A field is not allowed or has no value.");
  vna.qualname("AttributesHelper.Formatter.ValueNotAllowed");
  vna.finish_nested(fmt);
  fmt.def<fmt_init>("__init__", "attributes")
      .def<fmt_get_value>("get_value", "key, args, kwargs",
                          "The value of one field, from the keywords or the selection.");
  py::object fmt_cls = fmt.finish_nested(ah);
  g_fmt_cls = Py_NewRef(fmt_cls.ptr());
  {
    const char* hooks[FMT_HOOKS] = {"format", "vformat", "_vformat", "parse", "get_field",
                                    "get_value", "convert_field", "format_field",
                                    "check_unused_args", "ValueNotAllowed"};
    for (int i = 0; i < FMT_HOOKS; ++i) {
      g_fmt_hook_names[i] = oc::intern(hooks[i]);
      g_fmt_hook_orig[i] = Py_XNewRef(_PyType_Lookup((PyTypeObject*)fmt_cls.ptr(), g_fmt_hook_names[i]));
    }
    py::module_ str_mod = py::module_::import("_string");
    g_formatter_parser = py::object(str_mod.attr("formatter_parser")).release().ptr();
    g_field_name_split = py::object(str_mod.attr("formatter_field_name_split")).release().ptr();
  }
  ah.def<ah_init>("__init__", "obj, attributes=None")
      .def<ah_create_attributes>("_create_attributes", "attributes",
                                 "The internal form of a selection.")
      .def<ah_value_generator>("value_generator",
                               "name, force=False, default=orvane.conf.base.attributes._marker, "
                               "inherited=None",
                               "Yield the selected value of `name`, at most once.",
                               {{"orvane.conf.base.attributes._marker", m.attr("_marker")}})
      .def<ah_value>("value", "*args, **kwargs", "The selected value, or None.")
      .def<ah_namespace_generator>("namespace_generator", "name, force=False, inherited=None",
                                   "Yield (nested object, helper for it), at most once.")
      .def<ah_namespace>("namespace", "name, force=False, inherited=None",
                         "(nested object, helper for it), or (None, None).")
      .def_property<ah_iswildcard>("iswildcard", "True when nothing is restricted.")
      .def<ah_sequence_values>("sequence_values",
                               "name, values=None, cmp=None, force=False, inherited=None, "
                               "sort=False",
                               "Yield (element, helper) for the selected elements of a "
                               "sequence attribute.")
      .def<ah_mapping_items>("mapping_items",
                             "name, keys=None, cmp=None, force=False, inherited=None, sort=False",
                             "Yield (key, value, helper) for the selected items of a mapping "
                             "attribute.")
      .def<ah_mapping_view<0>>("mapping_keys", "*args, **kwargs",
                               "Yield (key, helper) of mapping_items.")
      .def<ah_mapping_view<1>>("mapping_values", "*args, **kwargs",
                               "Yield (value, helper) of mapping_items.")
      .def_raw("format", ah_format, "($self, format_string, *args, **kwargs)",
               "The template filled, or '' when a field is not allowed.")
      .def<ah_format_dict>("format_dict", "format_string_dict, *args, **kwargs",
                           "Keys and values formatted, or {} when a field is not allowed.")
      .def<ah_format_list>("format_list", "format_string_list, *args, **kwargs",
                           "Each template formatted, or [] when a field is not allowed.")
      .def<ah_eq>("__eq__", "other")
      .set("__hash__", py::none());
  ah.def<ah_repr>("__repr__", "");
  py::object ah_cls = ah.finish();
  attach_signature(ah_cls, "value_generator",
                   "name, force=False, default=orvane.conf.base.attributes._marker, inherited=None",
                   {{"orvane.conf.base.attributes._marker", m.attr("_marker")}});
  g_helper_cls = Py_NewRef(ah_cls.ptr());
  o_value_generator = Py_NewRef(PyDict_GetItem(oc::type_dict(ah_cls.ptr()), s_value_generator));
  o_is_enabled_for = py::object(oc::import_attr("logging", "Logger").attr("__dict__")["isEnabledFor"]).release().ptr();
  o_logger_debug = py::object(oc::import_attr("logging", "Logger").attr("__dict__")["debug"]).release().ptr();

  oc::Class ah2(m, "AttributesHelper2", py::make_tuple(ah_cls),
                "An AttributesHelper that also takes the selection of a helper built for "
                "another object.");
  ah2.def<ah2_create_attributes>("_create_attributes", "attributes",
                                 "The internal form of a selection.");
  ah2.finish();
}
