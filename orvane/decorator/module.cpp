// orvane.decorator: the managedattribute descriptor and the mixedmethod
// decorator.
//
// managedattribute keeps its settings as ordinary attributes of the
// descriptor (`_managedattribute__get`, ...). Reads and writes on an owning
// instance go through C slots; they take a shortcut over the descriptor's
// dict only while the hooks a subclass or a caller may replace
// (`_default_getter`, `_transform`, ...) are still the class's own.
#include <oc/oc.hpp>
#include <structmember.h>

#include <string>
#include <vector>

namespace py = pybind11;

namespace {

// ------------------------------------------------------------ module state

PyObject* g_module_dict = nullptr;
PyObject* g_ma = nullptr;             // the managedattribute class
PyObject* g_mixed = nullptr;          // the mixedmethod class
PyObject* g_not_specified = nullptr;  // managedattribute.not_specified
PyObject* g_storage_cache = nullptr;  // name -> "_" + name (interned)

// DefaultActions members, in definition order.
enum Action { A_FDEF, A_FINIT, A_FDEF_METHOD, A_FINIT_METHOD, A_DEFAULT, A_INIT, A_COUNT };
PyObject* g_actions[A_COUNT];
PyObject* g_action_kw[A_COUNT];  // their values: the constructor keywords

// Field names.
PyObject *s_get, *s_set, *s_del, *s_def, *s_def_action, *s_name, *s_attr, *s_getter_doc,
    *s_doc, *s_type, *s_gettype;
// Hook names and the class's own objects for them.
PyObject *s_default_getter, *s_default_setter, *s_default_deleter, *s_transform, *s_copy,
    *s_dunder_get, *s_dunder_init, *s_auto_ref, *s_func, *s_isabstract, *s_value;
PyObject *o_default_getter, *o_default_setter, *o_default_deleter, *o_transform, *o_copy,
    *o_dunder_get, *o_dunder_init;

oc::Global g_partial;
oc::Global g_managedattribute;

// ------------------------------------------------------------ small helpers

inline bool is_ns(PyObject* o) { return o == g_not_specified; }

// True when `name` on the descriptor resolves to the class's own `orig`:
// not replaced on the (sub)class, not shadowed in the instance dict.
bool hook_plain(PyObject* self, PyObject* dict, PyObject* name, PyObject* orig) {
  if (_PyType_Lookup(Py_TYPE(self), name) != orig) return false;
  if (dict) {
    PyObject* v = PyDict_GetItemWithError(dict, name);
    if (v || PyErr_Occurred()) {
      PyErr_Clear();
      return false;
    }
  }
  return true;
}

using oc::Ref;

// Fields, in constructor order.
enum Field { F_GET, F_SET, F_DEL, F_DEF, F_ACTION, F_NAME, F_ATTR, F_GETTER_DOC, F_DOC, F_TYPE,
             F_GETTYPE, F_COUNT };
PyObject* g_fields[F_COUNT];
// Hooks a caller may replace, with the class's own objects.
constexpr int H_COUNT = 7;
PyObject* g_hooks[H_COUNT];
PyObject* g_hook_orig[H_COUNT];

// The class's hooks are its own while its version tag is the one they were
// last checked under (any change to the class clears the tag).
unsigned int g_ma_tag = 0;
bool class_plain() {
  auto* tp = (PyTypeObject*)g_ma;
  if (g_ma_tag && oc::type_version(tp) == g_ma_tag) return true;
  for (int i = 0; i < H_COUNT; ++i) {
    if (_PyType_Lookup(tp, g_hooks[i]) != g_hook_orig[i]) return false;
  }
  g_ma_tag = oc::type_version(tp);
  return true;
}

// Per-descriptor snapshot of the fields and the storage name, valid while
// the descriptor's dict keeps the version it had when taken.
struct Entry {
  PyObject* dict = nullptr;
  uint64_t ver = 0;
  PyObject* f[F_COUNT];
  PyObject* storage;
};
Entry g_cache[1024];

PyObject* cached_storage(PyObject* name);

const Entry* lookup_entry(PyObject* dict) {
  Entry& e = g_cache[((uintptr_t)dict >> 5) & 1023];
  uint64_t ver = oc::dict_stamp(dict);
  if (e.dict == dict && e.ver == ver) return &e;
  PyObject* f[F_COUNT];
  for (int i = 0; i < F_COUNT; ++i) {
    f[i] = PyDict_GetItemWithError(dict, g_fields[i]);
    if (!f[i]) {
      PyErr_Clear();
      return nullptr;
    }
  }
  for (int i = 0; i < H_COUNT; ++i) {
    if (PyDict_GetItemWithError(dict, g_hooks[i]) || PyErr_Occurred()) {
      PyErr_Clear();
      return nullptr;
    }
  }
  PyObject* attr = f[F_ATTR];
  PyObject* storage;
  if (PyUnicode_CheckExact(attr) && PyUnicode_GET_LENGTH(attr) > 0) {
    storage = attr;
  } else if (attr == Py_None || PyUnicode_CheckExact(attr)) {
    if (!PyUnicode_CheckExact(f[F_NAME])) return nullptr;
    storage = cached_storage(f[F_NAME]);  // held by the storage cache
    if (!storage) {
      PyErr_Clear();
      return nullptr;
    }
  } else {
    return nullptr;
  }
  if (oc::dict_stamp(dict) != ver) return nullptr;
  e.dict = dict;
  e.ver = ver;
  for (int i = 0; i < F_COUNT; ++i) e.f[i] = f[i];
  e.storage = storage;
  return &e;
}

// Access to the descriptor's fields. A plain managedattribute whose hooks
// are all the class's own reads a snapshot; others go through getattr.
struct Desc {
  PyObject* self;
  PyObject* inst_dict = nullptr;  // held: a getter's code may replace the descriptor's dict
  bool snap = false;              // f / storage hold strong references
  PyObject* f[F_COUNT];
  PyObject* storage = nullptr;
  explicit Desc(PyObject* s) : self(s) {
    inst_dict = Py_XNewRef(oc::instance_dict(s));
    if (inst_dict && Py_TYPE(s) == (PyTypeObject*)g_ma && class_plain()) {
      const Entry* e = lookup_entry(inst_dict);
      if (e) {
        snap = true;
        for (int i = 0; i < F_COUNT; ++i) f[i] = Py_NewRef(e->f[i]);
        storage = Py_NewRef(e->storage);
      }
    }
  }
  ~Desc() {
    Py_XDECREF(inst_dict);
    if (snap) {
      for (int i = 0; i < F_COUNT; ++i) Py_DECREF(f[i]);
      Py_DECREF(storage);
    }
  }
  Desc(const Desc&) = delete;
  Desc& operator=(const Desc&) = delete;
  // New reference, or NULL with an error set.
  PyObject* field(PyObject* name) const {
    if (snap) {
      for (int i = 0; i < F_COUNT; ++i) {
        if (g_fields[i] == name) return Py_NewRef(f[i]);
      }
    }
    return PyObject_GetAttr(self, name);
  }
  bool plain(PyObject* name, PyObject* orig) const {
    return snap || hook_plain(self, inst_dict, name, orig);
  }
};

// Take the error in flight as an exception instance (traceback attached).
PyObject* fetch_exception() {
  PyObject *t, *v, *tb;
  PyErr_Fetch(&t, &v, &tb);
  PyErr_NormalizeException(&t, &v, &tb);
  if (tb && v) PyException_SetTraceback(v, tb);
  Py_XDECREF(t);
  Py_XDECREF(tb);
  return v;
}

// Raise `exc_type(msg)` (no arguments when msg is null) while the current
// error is being handled: the current error becomes its context.
PyObject* set_error_in_context(PyObject* exc_type, PyObject* msg = nullptr) {
  PyObject* v = fetch_exception();
  PyObject* exc = msg ? PyObject_CallOneArg(exc_type, msg) : PyObject_CallNoArgs(exc_type);
  if (!exc) {
    Py_XDECREF(v);
    return nullptr;
  }
  if (v) PyException_SetContext(exc, v);  // steals v
  PyErr_SetObject(exc_type, exc);
  Py_DECREF(exc);
  return nullptr;
}

// An AttributeError without arguments in flight gets the attribute's name.
void name_attribute_error(const Desc& d) {
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return;
  PyObject *t, *v, *tb;
  PyErr_Fetch(&t, &v, &tb);
  PyErr_NormalizeException(&t, &v, &tb);
  if (v && PyExceptionInstance_Check(v)) {
    PyObject* args = ((PyBaseExceptionObject*)v)->args;
    if (!args || PyTuple_GET_SIZE(args) == 0) {
      PyObject* name = d.field(s_name);
      if (name) {
        PyObject* na = PyTuple_Pack(1, name);
        Py_DECREF(name);
        if (na) {
          if (PyObject_SetAttrString(v, "args", na) < 0) PyErr_Clear();
          Py_DECREF(na);
        } else {
          PyErr_Clear();
        }
      } else {
        PyErr_Clear();
      }
    }
  }
  if (tb && v) PyException_SetTraceback(v, tb);
  PyErr_Restore(t, v, tb);
}

// ------------------------------------------------------------ _transform

PyObject* transform(PyObject* value, PyObject* rules) {
  if (rules == Py_None) return Py_NewRef(value);
  int truth = PyObject_IsTrue(rules);
  if (truth < 0) return nullptr;
  if (!truth) {
    PyErr_SetString(PyExc_AttributeError, "can't set attribute");
    return nullptr;
  }
  std::vector<PyObject*> rejected;  // owned texts / exceptions
  struct Drop {
    std::vector<PyObject*>& v;
    ~Drop() {
      for (PyObject* o : v) Py_DECREF(o);
    }
  } drop{rejected};
  auto try_entry = [&](PyObject* entry, PyObject** out) -> int {
    // 1: accepted (*out set); 0: rejected; -1: error
    if (entry == Py_None) {
      if (value == Py_None) {
        *out = Py_NewRef(value);
        return 1;
      }
      PyObject* t = PyUnicode_FromString("Not None");
      if (!t) return -1;
      rejected.push_back(t);
      return 0;
    }
    PyObject* r = PyObject_CallOneArg(entry, value);
    if (r) {
      *out = r;
      return 1;
    }
    if (PyErr_ExceptionMatches(PyExc_ValueError) || PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyObject* v = fetch_exception();
      if (!v) v = Py_NewRef(Py_None);
      rejected.push_back(v);
      return 0;
    }
    return -1;
  };
  PyObject* out = nullptr;
  if (PyTuple_CheckExact(rules)) {
    Py_ssize_t n = PyTuple_GET_SIZE(rules);
    for (Py_ssize_t i = 0; i < n; ++i) {
      int rc = try_entry(PyTuple_GET_ITEM(rules, i), &out);
      if (rc < 0) return nullptr;
      if (rc > 0) return out;
    }
  } else {
    Ref it(PyObject_GetIter(rules));
    if (!it) return nullptr;
    while (true) {
      Ref entry(PyIter_Next(it.p));
      if (!entry) {
        if (PyErr_Occurred()) return nullptr;
        break;
      }
      int rc = try_entry(entry.p, &out);
      if (rc < 0) return nullptr;
      if (rc > 0) return out;
    }
  }
  // Every entry rejected the value: one summary.
  Ref parts(PyList_New(0));
  if (!parts) return nullptr;
  for (PyObject* r : rejected) {
    Ref text(PyObject_Str(r));
    if (!text) return nullptr;
    Py_ssize_t len = PyUnicode_GET_LENGTH(text.p);
    if (len == 0 || PyUnicode_READ_CHAR(text.p, len - 1) != '.') {
      PyObject* t2 = PyUnicode_FromFormat("%U.", text.p);
      if (!t2) return nullptr;
      text.reset(t2);
    }
    if (PyList_Append(parts.p, text.p) < 0) return nullptr;
  }
  Ref sep(PyUnicode_FromString(" "));
  if (!sep) return nullptr;
  Ref joined(PyUnicode_Join(sep.p, parts.p));
  if (!joined) return nullptr;
  Ref vtext(PyObject_Format(value, nullptr));
  if (!vtext) return nullptr;
  Ref msg(PyUnicode_FromFormat("%U: %U", vtext.p, joined.p));
  if (!msg) return nullptr;
  PyErr_SetObject(PyExc_ValueError, msg.p);
  return nullptr;
}

// `_transform` as the descriptor sees it: the C one unless replaced.
PyObject* desc_transform(const Desc& d, PyObject* value, PyObject* rules) {
  if (d.plain(s_transform, o_transform)) return transform(value, rules);
  Ref fn(PyObject_GetAttr(d.self, s_transform));
  if (!fn) return nullptr;
  PyObject* args[2] = {value, rules};
  return PyObject_Vectorcall(fn.p, args, 2, nullptr);
}

// ------------------------------------------------------------ storage name

PyObject* cached_storage(PyObject* name) {
  PyObject* cached = PyDict_GetItemWithError(g_storage_cache, name);
  if (cached || PyErr_Occurred()) return cached;
  PyObject* s = PyUnicode_FromFormat("_%U", name);
  if (!s) return nullptr;
  PyUnicode_InternInPlace(&s);
  int rc = PyDict_SetItem(g_storage_cache, name, s);
  Py_DECREF(s);  // the cache holds it
  return rc < 0 ? nullptr : s;
}

PyObject* storage_name(const Desc& d) {
  if (d.snap) return Py_NewRef(d.storage);
  Ref attr(d.field(s_attr));
  if (!attr) return nullptr;
  if (attr.p != Py_None) {
    int t = PyObject_IsTrue(attr.p);
    if (t < 0) return nullptr;
    if (t) return attr.release();
  }
  Ref name(d.field(s_name));
  if (!name) return nullptr;
  if (PyUnicode_CheckExact(name.p)) return Py_XNewRef(cached_storage(name.p));
  Ref under(PyUnicode_FromString("_"));
  if (!under) return nullptr;
  return PyNumber_Add(under.p, name.p);
}

// ------------------------------------------------------------ default accessors

// The get rules applied to a read value; a rejection reads as missing.
PyObject* get_rules(const Desc& d, PyObject* value) {
  Ref rules(d.field(s_gettype));
  if (!rules) return nullptr;
  PyObject* r = desc_transform(d, value, rules.p);
  if (!r && PyErr_ExceptionMatches(PyExc_ValueError)) {
    return set_error_in_context(PyExc_AttributeError);
  }
  return r;
}

// The default getter once the lookup of `storage` found nothing.
PyObject* default_missing(const Desc& d, PyObject* inst, PyObject* storage) {
  Ref action(d.field(s_def_action));
  if (!action) return nullptr;
  Ref value;
  if (action.p == Py_None) {
    // Callers read descriptors without a default through read_no_default.
    PyErr_SetNone(PyExc_AttributeError);
    return nullptr;
  } else {
    Ref src(d.field(s_def));
    if (!src) return nullptr;
    PyObject* a = action.p;
    if (a == g_actions[A_DEFAULT]) return src.release();
    if (a == g_actions[A_FDEF_METHOD]) return PyObject_CallOneArg(src.p, inst);
    if (a == g_actions[A_FDEF]) return PyObject_CallNoArgs(src.p);
    if (a == g_actions[A_INIT]) {
      value.reset(src.release());
    } else if (a == g_actions[A_FINIT_METHOD]) {
      value.reset(PyObject_CallOneArg(src.p, inst));
    } else if (a == g_actions[A_FINIT]) {
      value.reset(PyObject_CallNoArgs(src.p));
    } else {
      Ref exc(PyObject_CallOneArg(PyExc_ValueError, a));
      if (exc) PyErr_SetObject(PyExc_ValueError, exc.p);
      return nullptr;
    }
    if (!value || PyObject_SetAttr(inst, storage, value.p) < 0) return nullptr;
  }
  return get_rules(d, value.p);
}

// Without a default: one ordinary read, whose AttributeError becomes the
// context of the new one.
PyObject* read_no_default(const Desc& d, PyObject* inst, PyObject* storage) {
  Ref value(PyObject_GetAttr(inst, storage));
  if (!value) {
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) set_error_in_context(PyExc_AttributeError);
    return nullptr;
  }
  return get_rules(d, value.p);
}

PyObject* default_get(const Desc& d, PyObject* inst) {
  Ref storage(storage_name(d));
  if (!storage) return nullptr;
  Ref action(d.field(s_def_action));
  if (!action) return nullptr;
  if (action.p == Py_None) return read_no_default(d, inst, storage.p);
  PyObject* found = nullptr;
  int rc = oc::lookup_attr(inst, storage.p, &found);
  if (rc < 0) return nullptr;
  if (rc == 0) return default_missing(d, inst, storage.p);
  Ref value(found);
  return get_rules(d, value.p);
}

int default_set(const Desc& d, PyObject* inst, PyObject* value) {
  Ref rules(d.field(s_type));
  if (!rules) return -1;
  Ref v(desc_transform(d, value, rules.p));
  if (!v) return -1;
  Ref storage(storage_name(d));
  if (!storage || PyObject_SetAttr(inst, storage.p, v.p) < 0) {
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) set_error_in_context(PyExc_AttributeError);
    return -1;
  }
  return 0;
}

int default_del(const Desc& d, PyObject* inst) {
  Ref storage(storage_name(d));
  if (!storage || PyObject_DelAttr(inst, storage.p) < 0) {
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) set_error_in_context(PyExc_AttributeError);
    return -1;
  }
  return 0;
}

// ------------------------------------------------------------ descriptor protocol

PyObject* ma_get(PyObject* self, PyObject* inst) {
  if (!inst || inst == Py_None) return Py_NewRef(self);
  Desc d(self);
  Ref fget(d.field(s_get));
  if (!fget) return nullptr;
  if (fget.p == Py_None) {
    PyErr_SetString(PyExc_AttributeError, "unreadable attribute");
    return nullptr;
  }
  PyObject* r;
  if (is_ns(fget.p)) {
    if (d.plain(s_default_getter, o_default_getter)) {
      r = default_get(d, inst);
    } else {
      Ref fn(PyObject_GetAttr(self, s_default_getter));
      r = fn ? PyObject_CallOneArg(fn.p, inst) : nullptr;
    }
  } else {
    r = PyObject_CallOneArg(fget.p, inst);
  }
  if (!r) name_attribute_error(d);
  return r;
}

int ma_set(PyObject* self, PyObject* inst, PyObject* value) {
  Desc d(self);
  bool del = value == nullptr;
  Ref fn(d.field(del ? s_del : s_set));
  if (!fn) return -1;
  if (fn.p == Py_None) {
    PyErr_SetString(PyExc_AttributeError, del ? "can't delete attribute" : "can't set attribute");
    return -1;
  }
  int rc;
  if (is_ns(fn.p)) {
    PyObject* hook = del ? s_default_deleter : s_default_setter;
    if (d.plain(hook, del ? o_default_deleter : o_default_setter)) {
      rc = del ? default_del(d, inst) : default_set(d, inst, value);
    } else {
      Ref m(PyObject_GetAttr(self, hook));
      Ref r(!m ? nullptr
               : del ? PyObject_CallOneArg(m.p, inst)
                     : PyObject_CallFunctionObjArgs(m.p, inst, value, nullptr));
      rc = r ? 0 : -1;
    }
  } else {
    Ref r(del ? PyObject_CallOneArg(fn.p, inst)
              : PyObject_CallFunctionObjArgs(fn.p, inst, value, nullptr));
    rc = r ? 0 : -1;
  }
  if (rc < 0) name_attribute_error(d);
  return rc;
}

// The snapshot of a plain descriptor, or nullptr.
const Entry* plain_entry(PyObject* self) {
  if (Py_TYPE(self) != (PyTypeObject*)g_ma || !class_plain()) return nullptr;
  PyObject* idict = oc::instance_dict(self);
  return idict ? lookup_entry(idict) : nullptr;
}

// C slots: the interpreter calls these without looking `__get__` up. A
// plain descriptor with the default accessors reads its snapshot directly;
// everything else takes the general path.
PyObject* ma_slot_get(PyObject* self, PyObject* inst, PyObject*) {
  if (!inst || inst == Py_None) return Py_NewRef(self);
  const Entry* e = plain_entry(self);
  if (!e || !is_ns(e->f[F_GET])) return ma_get(self, inst);
  Ref storage(Py_NewRef(e->storage)), rules(Py_NewRef(e->f[F_GETTYPE]));
  if (e->f[F_ACTION] == Py_None) {
    Desc d(self);
    PyObject* r = read_no_default(d, inst, storage.p);
    if (!r) name_attribute_error(d);
    return r;
  }
  Ref value_default(e->f[F_ACTION] == g_actions[A_DEFAULT] ? Py_NewRef(e->f[F_DEF]) : nullptr);
  PyObject* found = nullptr;
  int rc = oc::lookup_attr(inst, storage.p, &found);
  if (rc > 0 && rules.p == Py_None) return found;
  if (rc < 0) return nullptr;
  if (rc == 0 && value_default) return value_default.release();
  Ref value(found);
  Desc d(self);
  PyObject* r = rc ? get_rules(d, value.p) : default_missing(d, inst, storage.p);
  if (!r) name_attribute_error(d);
  return r;
}

int ma_slot_set(PyObject* self, PyObject* inst, PyObject* value) {
  const Entry* e = value ? plain_entry(self) : nullptr;
  if (!e || !is_ns(e->f[F_SET])) return ma_set(self, inst, value);
  Ref storage(Py_NewRef(e->storage)), rules(Py_NewRef(e->f[F_TYPE]));
  Ref v(transform(value, rules.p));
  if (!v || PyObject_SetAttr(inst, storage.p, v.p) < 0) {
    if (v && PyErr_ExceptionMatches(PyExc_AttributeError)) {
      set_error_in_context(PyExc_AttributeError);
    }
    Desc d(self);
    name_attribute_error(d);
    return -1;
  }
  return 0;
}

py::object ma_dunder_get(py::handle self, oc::Args& a) {
  return oc::steal(ma_get(self.ptr(), a.raw(0)));
}
py::object ma_dunder_set(py::handle self, oc::Args& a) {
  if (ma_set(self.ptr(), a.raw(0), a.raw(1)) < 0) throw py::error_already_set();
  return py::none();
}
py::object ma_dunder_delete(py::handle self, oc::Args& a) {
  if (ma_set(self.ptr(), a.raw(0), nullptr) < 0) throw py::error_already_set();
  return py::none();
}

py::object ma_default_getter(py::handle self, oc::Args& a) {
  Desc d(self.ptr());
  return oc::steal(default_get(d, a.raw(0)));
}
py::object ma_default_setter(py::handle self, oc::Args& a) {
  Desc d(self.ptr());
  if (default_set(d, a.raw(0), a.raw(1)) < 0) throw py::error_already_set();
  return py::none();
}
py::object ma_default_deleter(py::handle self, oc::Args& a) {
  Desc d(self.ptr());
  if (default_del(d, a.raw(0)) < 0) throw py::error_already_set();
  return py::none();
}

// ------------------------------------------------------------ constructor

bool is_callable_or_none(PyObject* o) { return o == Py_None || PyCallable_Check(o); }

// One rules argument: None, or a tuple of None / callables.
py::object check_rules(py::handle rules, const char* msg) {
  if (rules.is_none()) return py::none();
  py::object t = PyTuple_CheckExact(rules.ptr())
                     ? py::reinterpret_borrow<py::object>(rules)
                     : py::object(py::make_tuple(rules));
  for (py::handle item : t) {
    if (!is_callable_or_none(item.ptr())) oc::raise(PyExc_TypeError, msg);
  }
  return t;
}

// Run super(managedattribute, self).__init__() unless it is object's.
void init_base(PyObject* self) {
  PyObject* mro = Py_TYPE(self)->tp_mro;
  if (mro && PyTuple_Check(mro)) {
    Py_ssize_t n = PyTuple_GET_SIZE(mro);
    for (Py_ssize_t i = 0; i + 1 < n; ++i) {
      if (PyTuple_GET_ITEM(mro, i) == g_ma) {
        if (PyTuple_GET_ITEM(mro, i + 1) == (PyObject*)&PyBaseObject_Type) return;
        break;
      }
    }
  }
  py::object sup = oc::steal(PyObject_CallFunctionObjArgs((PyObject*)&PySuper_Type, g_ma, self,
                                                          nullptr));
  sup.attr("__init__")();
}

enum {
  P_FGET, P_FSET, P_FDEL, P_FDEF, P_FDEF_METHOD, P_DEFAULT, P_FINIT, P_FINIT_METHOD, P_INIT,
  P_NAME, P_ATTR, P_TYPE, P_GETTYPE, P_READ_ONLY, P_DOC
};

py::object ma_init(py::handle self, oc::Args& a) {
  py::object fget = py::reinterpret_borrow<py::object>(a[P_FGET]);
  py::object fset = py::reinterpret_borrow<py::object>(a[P_FSET]);
  py::object fdel = py::reinterpret_borrow<py::object>(a[P_FDEL]);
  py::object name = py::reinterpret_borrow<py::object>(a[P_NAME]);
  py::object doc = py::reinterpret_borrow<py::object>(a[P_DOC]);
  py::object type = py::reinterpret_borrow<py::object>(a[P_TYPE]);
  bool getter_doc = false;
  // 1. name and documentation from the getter
  if (!is_ns(fget.ptr())) {
    if (name.is_none()) name = fget.attr("__name__");
    if (doc.is_none()) {
      doc = py::getattr(fget, "__doc__", py::none());
      getter_doc = !doc.is_none();
    }
  }
  // 2. read-only mode
  if (oc::truth(a[P_READ_ONLY])) {
    if (!fset.is_none() && !is_ns(fset.ptr()))
      oc::raise(PyExc_TypeError, "read-only attributes cannot have a setter");
    if (!fdel.is_none() && !is_ns(fdel.ptr()))
      oc::raise(PyExc_TypeError, "read-only attributes cannot have a deleter");
    if (!type.is_none()) oc::raise(PyExc_TypeError, "read-only attributes cannot have a type");
    fset = py::none();
    fdel = py::none();
  }
  // 3. accessors
  const std::pair<py::handle, const char*> accessors[] = {
      {fget, "fget argument not callable"},
      {fset, "fset argument not callable"},
      {fdel, "fdel argument not callable"}};
  for (const auto& [fn, msg] : accessors) {
    if (!fn.is_none() && !is_ns(fn.ptr()) && !PyCallable_Check(fn.ptr()))
      oc::raise(PyExc_TypeError, msg);
  }
  // 4. exclusive defaults; 5. default kind
  static const struct {
    int param;
    Action action;
    bool callable;
    const char* msg;
  } kinds[] = {
      {P_FDEF, A_FDEF, true, "fdef argument not callable"},
      {P_FDEF_METHOD, A_FDEF_METHOD, true, "fdef_method argument not callable"},
      {P_DEFAULT, A_DEFAULT, false, nullptr},
      {P_FINIT, A_FINIT, true, "finit argument not callable"},
      {P_FINIT_METHOD, A_FINIT_METHOD, true, "finit_method argument not callable"},
      {P_INIT, A_INIT, false, nullptr},
  };
  int given = 0;
  for (const auto& k : kinds) given += !is_ns(a.raw(k.param));
  if (given > 1)
    oc::raise(PyExc_TypeError,
              "fdef, fdef_method, default, finit, finit_method and init arguments are all "
              "mutually exclusive");
  py::object source = py::none(), action = py::none();
  for (const auto& k : kinds) {
    PyObject* arg = a.raw(k.param);
    if (is_ns(arg)) continue;
    source = py::reinterpret_borrow<py::object>(arg);
    if (k.callable) {
      if (!is_callable_or_none(arg)) oc::raise(PyExc_TypeError, k.msg);
      action = oc::truth(arg) ? oc::borrow(g_actions[k.action]) : source;
    } else {
      action = oc::borrow(g_actions[k.action]);
    }
    break;
  }
  // 6. name; 7. doc
  if (name.is_none()) oc::raise(PyExc_TypeError, "name argument missing");
  if (!PyUnicode_CheckExact(name.ptr())) oc::raise(PyExc_TypeError, "name argument not a str");
  if (!doc.is_none() && !PyUnicode_CheckExact(doc.ptr()))
    oc::raise(PyExc_TypeError, "doc argument not a str");
  // 8., 9. rules
  py::object set_rules = check_rules(type, "type argument not callable");
  py::object get_rules = check_rules(a[P_GETTYPE], "gettype argument not callable");
  // 10. store
  const std::pair<PyObject*, PyObject*> fields[] = {
      {s_get, fget.ptr()},
      {s_set, fset.ptr()},
      {s_del, fdel.ptr()},
      {s_def, source.ptr()},
      {s_def_action, action.ptr()},
      {s_name, name.ptr()},
      {s_attr, a.raw(P_ATTR)},
      {s_getter_doc, getter_doc ? Py_True : Py_False},
      {s_doc, doc.ptr()},
      {s_type, set_rules.ptr()},
      {s_gettype, get_rules.ptr()}};
  for (const auto& [k, v] : fields) oc::check(PyObject_SetAttr(self.ptr(), k, v));
  init_base(self.ptr());
  return py::none();
}

// ------------------------------------------------------------ copies

py::object ma_copy(py::handle self, oc::Args& a) {
  py::dict kwargs = a.varkw();
  py::dict m;
  m["fget"] = oc::getattr(self, s_get);
  m["fset"] = oc::getattr(self, s_set);
  m["fdel"] = oc::getattr(self, s_del);
  for (int i : {A_FDEF, A_FDEF_METHOD, A_DEFAULT, A_FINIT, A_FINIT_METHOD, A_INIT})
    m[g_action_kw[i]] = oc::borrow(g_not_specified);
  m["name"] = oc::getattr(self, s_name);
  m["attr"] = oc::getattr(self, s_attr);
  bool getter_doc = oc::truth(oc::getattr(self, s_getter_doc));
  m["doc"] = getter_doc ? py::object(py::none()) : oc::getattr(self, s_doc);
  m["type"] = oc::getattr(self, s_type);
  m["gettype"] = oc::getattr(self, s_gettype);
  bool named = false;
  for (int i = 0; i < A_COUNT && !named; ++i)
    named = oc::check(PyDict_Contains(kwargs.ptr(), g_action_kw[i]));
  if (!named) {
    py::object action = oc::getattr(self, s_def_action);
    if (oc::truth(action)) {
      m[action.attr("value")] = oc::getattr(self, s_def);
    } else {
      m["fdef"] = py::none();
    }
  }
  oc::check(PyDict_Update(m.ptr(), kwargs.ptr()));
  py::object empty = py::tuple();
  return oc::steal(PyObject_Call((PyObject*)Py_TYPE(self.ptr()), empty.ptr(), m.ptr()));
}

py::object call_copy(py::handle self, const char* kw, py::handle value) {
  py::object fn = oc::getattr(self, s_copy);
  py::dict k;
  k[kw] = value;
  return oc::steal(PyObject_Call(fn.ptr(), py::tuple().ptr(), k.ptr()));
}

py::object ma_dunder_copy(py::handle self, oc::Args&) { return oc::getattr(self, s_copy)(); }

template <const char* KW, const char* MSG>
py::object redefine(py::handle self, oc::Args& a) {
  if (!is_callable_or_none(a.raw(0))) oc::raise(PyExc_TypeError, MSG);
  return call_copy(self, KW, a[0]);
}
constexpr char kw_fget[] = "fget", msg_getter[] = "getter argument not callable";
constexpr char kw_fset[] = "fset", msg_setter[] = "setter argument not callable";
constexpr char kw_fdel[] = "fdel", msg_deleter[] = "deleter argument not callable";
constexpr char kw_fdef_method[] = "fdef_method", msg_defaulter[] = "defaulter argument not callable";
constexpr char kw_finit_method[] = "finit_method", msg_initter[] = "initter argument not callable";

bool abstract_flag(PyObject* o) {
  PyObject* v = nullptr;
  oc::check(oc::lookup_attr(o, s_isabstract, &v));
  if (!v) return false;
  Ref r(v);
  return oc::truth(v);
}

py::object ma_isabstractmethod(py::handle self) {
  for (PyObject* f : {s_get, s_set, s_del}) {
    py::object fn = oc::getattr(self, f);
    if (oc::check(PyObject_RichCompareBool(fn.ptr(), Py_None, Py_NE)) &&
        oc::check(PyObject_RichCompareBool(fn.ptr(), g_not_specified, Py_NE)) &&
        abstract_flag(fn.ptr()))
      return py::bool_(true);
  }
  py::object def = oc::getattr(self, s_def);
  if (def.is_none()) return py::bool_(false);
  py::object action = oc::getattr(self, s_def_action);
  for (int i : {A_FDEF, A_FINIT, A_FDEF_METHOD, A_FINIT_METHOD}) {
    if (oc::check(PyObject_RichCompareBool(action.ptr(), g_actions[i], Py_EQ)))
      return py::bool_(abstract_flag(def.ptr()));
  }
  return py::bool_(false);
}

// copy(default=value) of a plain descriptor, built without the keyword
// round trip: every carried field already passed the constructor's checks.
// NULL without an error: take the ordinary path.
PyObject* quick_default_copy(const Desc& d, PyObject* value) {
  if (!d.snap || d.f[F_GET] == Py_None) return nullptr;
  PyObject* vals[F_COUNT];
  for (int i = 0; i < F_COUNT; ++i) vals[i] = d.f[i];
  Ref doc;
  if (d.f[F_GETTER_DOC] == Py_True) {
    // The documentation follows the getter, read again.
    PyObject* v = nullptr;
    if (oc::lookup_attr(d.f[F_GET], s_doc, &v) < 0) return nullptr;
    doc.reset(v ? v : Py_NewRef(Py_None));
    if (doc.p != Py_None && !PyUnicode_CheckExact(doc.p)) return nullptr;
    vals[F_GETTER_DOC] = doc.p == Py_None ? Py_False : Py_True;
    vals[F_DOC] = doc.p;
  }
  bool has = !is_ns(value);
  vals[F_DEF] = has ? value : Py_None;
  vals[F_ACTION] = has ? g_actions[A_DEFAULT] : Py_None;
  PyTypeObject* tp = Py_TYPE(d.self);
  Ref args(PyTuple_New(0));
  if (!args) return nullptr;
  Ref obj(tp->tp_new(tp, args.p, nullptr));
  if (!obj) return nullptr;
  if (PyDict_GET_SIZE(d.inst_dict) == F_COUNT) {
    // The fields alone: copy the dict (same key order) and change the rest.
    Ref nd(PyDict_Copy(d.inst_dict));
    if (!nd) return nullptr;
    for (int i : {F_DEF, F_ACTION, F_GETTER_DOC, F_DOC}) {
      if (PyDict_SetItem(nd.p, g_fields[i], vals[i]) < 0) return nullptr;
    }
    if (oc::set_instance_dict(obj.p, nd.p) < 0) return nullptr;
    return obj.release();
  }
  for (int i = 0; i < F_COUNT; ++i) {
    if (PyObject_SetAttr(obj.p, g_fields[i], vals[i]) < 0) return nullptr;
  }
  return obj.release();
}

PyObject* inherit(PyObject* self, PyObject* inst) {
  Desc d(self);
  Ref fget(d.field(s_get));
  if (!fget) return nullptr;
  if (fget.p == Py_None) return Py_NewRef(self);
  Ref value;
  if (d.plain(s_dunder_get, o_dunder_get)) {
    value.reset(ma_get(self, inst));
  } else {
    Ref fn(PyObject_GetAttr(self, s_dunder_get));
    if (!fn) return nullptr;
    value.reset(PyObject_CallOneArg(fn.p, inst));
  }
  if (!value) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
    PyErr_Clear();
    value.reset(Py_NewRef(g_not_specified));
  }
  PyObject* quick = quick_default_copy(d, value.p);
  if (quick || PyErr_Occurred()) return quick;
  Ref fn(PyObject_GetAttr(self, s_copy));
  if (!fn) return nullptr;
  Ref kw(PyDict_New());
  if (!kw || PyDict_SetItem(kw.p, g_action_kw[A_DEFAULT], value.p) < 0) return nullptr;
  Ref empty(PyTuple_New(0));
  if (!empty) return nullptr;
  return PyObject_Call(fn.p, empty.p, kw.p);
}

py::object ma_inherit(py::handle self, oc::Args& a) {
  return oc::steal(inherit(self.ptr(), a.raw(0)));
}

// ------------------------------------------------------------ rules

// Rule functions are C functions named `f` bound to a state tuple.
template <oc::Body F>
py::object make_rule(py::tuple state) {
  static PyMethodDef* def = nullptr;
  if (!def) {
    py::object proto = oc::function<F>("f", "value", nullptr, nullptr, state, "orvane.decorator");
    def = ((PyCFunctionObject*)proto.ptr())->m_ml;
    return proto;
  }
  py::str mod("orvane.decorator");
  return oc::steal(PyCFunction_NewEx(def, state.ptr(), mod.ptr()));
}

inline PyObject* st(py::handle self, int i) { return PyTuple_GET_ITEM(self.ptr(), i); }

[[noreturn]] void reject(py::handle msg) {
  PyErr_SetObject(PyExc_ValueError, msg.ptr());
  throw py::error_already_set();
}

std::string class_names(py::handle classinfo) {
  auto name_of = [](py::handle c) { return std::string(py::str(c.attr("__name__"))); };
  if (PyTuple_CheckExact(classinfo.ptr())) {
    py::tuple t = py::reinterpret_borrow<py::tuple>(classinfo);
    size_t n = t.size();
    std::string out;
    if (n > 1) {
      for (size_t i = 0; i + 1 < n; ++i) out += (i ? ", " : "") + name_of(t[i]);
      out += " or ";
    }
    if (n > 0) out += name_of(t[n - 1]);
    return out;
  }
  return name_of(classinfo);
}

py::object class_rule_message(py::handle classinfo, const char* prefix, bool subclass) {
  if (!oc::truth(classinfo)) oc::raise_arg(PyExc_ValueError, classinfo);
  if (subclass) {
    oc::check(PyObject_IsSubclass((PyObject*)&PyBaseObject_Type, classinfo.ptr()));
  } else {
    oc::check(PyObject_IsInstance(Py_None, classinfo.ptr()));
  }
  return py::str(prefix + class_names(classinfo) + ".");
}

py::object rule_isinstance(py::handle self, oc::Args& a) {
  if (oc::check(PyObject_IsInstance(a.raw(0), st(self, 0)))) return oc::borrow(a.raw(0));
  reject(st(self, 1));
}
py::object rule_istype_tuple(py::handle self, oc::Args& a) {
  if (oc::check(PySequence_Contains(st(self, 0), (PyObject*)Py_TYPE(a.raw(0)))))
    return oc::borrow(a.raw(0));
  reject(st(self, 1));
}
py::object rule_istype(py::handle self, oc::Args& a) {
  if ((PyObject*)Py_TYPE(a.raw(0)) == st(self, 0)) return oc::borrow(a.raw(0));
  reject(st(self, 1));
}
py::object rule_issubclass(py::handle self, oc::Args& a) {
  int rc = PyObject_IsSubclass(a.raw(0), st(self, 0));
  if (rc > 0) return oc::borrow(a.raw(0));
  if (rc < 0) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
    set_error_in_context(PyExc_ValueError, st(self, 1));
    throw py::error_already_set();
  }
  reject(st(self, 1));
}
py::object rule_is(py::handle self, oc::Args& a) {
  if (a.raw(0) == st(self, 0)) return oc::borrow(st(self, 0));
  reject(st(self, 1));
}
py::object rule_in(py::handle self, oc::Args& a) {
  if (oc::check(PySequence_Contains(st(self, 0), a.raw(0)))) return oc::borrow(a.raw(0));
  reject(st(self, 1));
}

py::object test_isinstance(py::handle, oc::Args& a) {
  py::object msg = class_rule_message(a[0], "Not an instance of ", false);
  return make_rule<rule_isinstance>(py::make_tuple(a[0], msg));
}
py::object test_istype(py::handle, oc::Args& a) {
  py::object msg = class_rule_message(a[0], "Not of type ", false);
  if (PyTuple_CheckExact(a.raw(0))) return make_rule<rule_istype_tuple>(py::make_tuple(a[0], msg));
  return make_rule<rule_istype>(py::make_tuple(a[0], msg));
}
py::object test_issubclass(py::handle, oc::Args& a) {
  py::object msg = class_rule_message(a[0], "Not a subclass of ", true);
  return make_rule<rule_issubclass>(py::make_tuple(a[0], msg));
}
py::object test_is(py::handle, oc::Args& a) {
  py::object msg = oc::steal(PyUnicode_FromFormat("Not %R.", a.raw(0)));
  return make_rule<rule_is>(py::make_tuple(a[0], msg));
}
py::object test_in(py::handle, oc::Args& a) {
  py::object msg = oc::steal(PyUnicode_FromFormat("Not in %R.", a.raw(0)));
  return make_rule<rule_in>(py::make_tuple(a[0], msg));
}

py::object rules_tuple(py::handle transforms) {
  py::object t = PyTuple_CheckExact(transforms.ptr())
                     ? py::reinterpret_borrow<py::object>(transforms)
                     : py::object(py::make_tuple(transforms));
  if (PyTuple_GET_SIZE(t.ptr()) == 0)
    oc::raise(PyExc_ValueError, "Empty tuple of transformations.");
  return t;
}

// Collections: state (transforms, prefix); kind 0 set, 1 list, 2 tuple.
template <int KIND>
py::object rule_collection(py::handle self, oc::Args& a) {
  py::object it = oc::steal(PyObject_GetIter(a.raw(0)));
  py::object fn = g_managedattribute().attr("_transform");
  py::object out = oc::steal(KIND == 0 ? PySet_New(nullptr) : PyList_New(0));
  PyObject* rules = st(self, 0);
  while (true) {
    PyObject* item = PyIter_Next(it.ptr());
    PyObject* conv = nullptr;
    if (item) {
      PyObject* args[2] = {item, rules};
      conv = PyObject_Vectorcall(fn.ptr(), args, 2, nullptr);
      Py_DECREF(item);
    } else if (!PyErr_Occurred()) {
      break;
    }
    if (!conv) {
      if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw py::error_already_set();
      PyObject* v = fetch_exception();
      Ref text(v ? PyObject_Str(v) : PyUnicode_FromString(""));
      if (v) PyErr_SetObject((PyObject*)Py_TYPE(v), v);
      Py_XDECREF(v);
      if (!text) throw py::error_already_set();
      Ref msg(PyUnicode_FromFormat("%U%U).", st(self, 1), text.p));
      if (!msg) throw py::error_already_set();
      set_error_in_context(PyExc_ValueError, msg.p);
      throw py::error_already_set();
    }
    int rc = KIND == 0 ? PySet_Add(out.ptr(), conv) : PyList_Append(out.ptr(), conv);
    Py_DECREF(conv);
    oc::check(rc);
  }
  if (KIND == 2) return oc::steal(PyList_AsTuple(out.ptr()));
  return out;
}

template <int KIND>
py::object test_collection(py::handle, oc::Args& a) {
  static const char* prefixes[] = {"Not cast to set (", "Not cast to list (", "Not cast to tuple ("};
  py::object t = rules_tuple(a[0]);
  return make_rule<rule_collection<KIND>>(py::make_tuple(t, py::str(prefixes[KIND])));
}

PyObject* auto_ref_c(PyObject* value) {
  PyObject* r = PyWeakref_NewRef(value, nullptr);
  if (!r && PyErr_ExceptionMatches(PyExc_TypeError)) {
    PyErr_Clear();
    return Py_NewRef(value);
  }
  return r;
}

py::object auto_ref(py::handle, oc::Args& a) { return oc::steal(auto_ref_c(a.raw(0))); }

py::object auto_unref(py::handle, oc::Args& a) {
  PyObject* v = a.raw(0);
  if (PyWeakref_CheckRef(v)) return oc::steal(PyObject_CallNoArgs(v));
  return oc::borrow(v);
}

py::object rule_auto_ref(py::handle self, oc::Args& a) {
  py::object cls = g_managedattribute();
  py::object r = cls.attr("_transform")(a[0], oc::borrow(st(self, 0)));
  return oc::steal(PyObject_CallOneArg(cls.attr("auto_ref").ptr(), r.ptr()));
}

py::object test_auto_ref(py::handle, oc::Args& a) {
  if (a.raw(0) == Py_None) return g_managedattribute().attr("auto_ref");
  py::object t = rules_tuple(a[0]);
  return make_rule<rule_auto_ref>(py::make_tuple(t));
}

py::object py_transform(py::handle, oc::Args& a) { return oc::steal(transform(a.raw(0), a.raw(1))); }

// ------------------------------------------------------------ mixedmethod

py::object mm_init(py::handle self, oc::Args& a) {
  py::handle func = a[0];
  oc::check(PyObject_SetAttr(self.ptr(), s_func, func.ptr()));
  py::setattr(self, "__doc__", func.attr("__doc__"));
  oc::check(PyObject_SetAttr(self.ptr(), s_isabstract,
                             abstract_flag(func.ptr()) ? Py_True : Py_False));
  return py::none();
}

PyObject* mm_get(PyObject* self, PyObject* inst, PyObject* cls) {
  Ref func(PyObject_GetAttr(self, s_func));
  if (!func) return nullptr;
  PyObject* partial = nullptr;
  OC_TRY
    partial = g_partial.get().ptr();
  OC_CATCH(nullptr)
  PyObject* args[3] = {func.p, inst ? inst : Py_None, cls ? cls : Py_None};
  return PyObject_Vectorcall(partial, args, 3, nullptr);
}

PyObject* mm_slot_get(PyObject* self, PyObject* inst, PyObject* cls) {
  return mm_get(self, inst, cls);
}

py::object mm_dunder_get(py::handle self, oc::Args& a) {
  return oc::steal(mm_get(self.ptr(), a.raw(0), a.raw(1)));
}

// ------------------------------------------------------------ signature

// A method whose defaults are sentinels: inspect cannot read those from a
// text signature, so the method descriptor is wrapped in an object carrying
// its Signature: _signed_method(method, signature). Calls go straight to
// the descriptor; orvane.conf.base.attributes uses it too.
struct SigMethod {
  PyObject_HEAD
  PyObject* func;  // the method descriptor
  PyObject* sig;   // inspect.Signature
  vectorcallfunc vectorcall;
};
PyTypeObject* g_sigmethod_type = nullptr;

PyObject* sigmethod_vectorcall(PyObject* o, PyObject* const* args, size_t nargsf,
                               PyObject* kwnames) {
  return PyObject_Vectorcall(((SigMethod*)o)->func, args, nargsf, kwnames);
}
PyObject* sigmethod_get(PyObject* o, PyObject* obj, PyObject*) {
  if (!obj || obj == Py_None) return Py_NewRef(o);
  return PyMethod_New(o, obj);
}
PyObject* sigmethod_signature(PyObject* o, void*) { return Py_NewRef(((SigMethod*)o)->sig); }
PyObject* sigmethod_forward(PyObject* o, void* name) {
  return PyObject_GetAttrString(((SigMethod*)o)->func, (const char*)name);
}
int sigmethod_traverse(PyObject* o, visitproc visit, void* arg) {
  Py_VISIT(((SigMethod*)o)->func);
  Py_VISIT(((SigMethod*)o)->sig);
  Py_VISIT(Py_TYPE(o));
  return 0;
}
int sigmethod_clear(PyObject* o) {
  Py_CLEAR(((SigMethod*)o)->func);
  Py_CLEAR(((SigMethod*)o)->sig);
  return 0;
}

void sigmethod_dealloc(PyObject* o) {
  PyTypeObject* tp = Py_TYPE(o);
  PyObject_GC_UnTrack(o);
  sigmethod_clear(o);
  tp->tp_free(o);
  Py_DECREF(tp);
}

PyObject* sigmethod_new(PyTypeObject* tp, PyObject* args, PyObject* kwds) {
  PyObject *func, *sig;
  static const char* kw[] = {"method", "signature", nullptr};
  if (!PyArg_ParseTupleAndKeywords(args, kwds, "OO:_signed_method", (char**)kw, &func, &sig))
    return nullptr;
  auto* w = (SigMethod*)tp->tp_alloc(tp, 0);
  if (!w) return nullptr;
  w->func = Py_NewRef(func);
  w->sig = Py_NewRef(sig);
  w->vectorcall = sigmethod_vectorcall;
  return (PyObject*)w;
}

void init_sigmethod_type(py::module_& m) {
  static PyGetSetDef getset[] = {
      {"__signature__", sigmethod_signature, nullptr, nullptr, nullptr},
      {"__name__", sigmethod_forward, nullptr, nullptr, (void*)"__name__"},
      {"__qualname__", sigmethod_forward, nullptr, nullptr, (void*)"__qualname__"},
      {"__doc__", sigmethod_forward, nullptr, nullptr, (void*)"__doc__"},
      {"__objclass__", sigmethod_forward, nullptr, nullptr, (void*)"__objclass__"},
      {nullptr, nullptr, nullptr, nullptr, nullptr}};
  static PyMemberDef members[] = {
      {"__vectorcalloffset__", T_PYSSIZET, offsetof(SigMethod, vectorcall), READONLY, nullptr},
      {nullptr, 0, 0, 0, nullptr}};
  static PyType_Slot slots[] = {{Py_tp_call, (void*)PyVectorcall_Call},
                                {Py_tp_new, (void*)sigmethod_new},
                                {Py_tp_descr_get, (void*)sigmethod_get},
                                {Py_tp_getset, getset},
                                {Py_tp_members, members},
                                {Py_tp_traverse, (void*)sigmethod_traverse},
                                {Py_tp_clear, (void*)sigmethod_clear},
                                {Py_tp_dealloc, (void*)sigmethod_dealloc},
                                {0, nullptr}};
  static PyType_Spec spec = {"orvane.decorator._signed_method", sizeof(SigMethod), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                                 Py_TPFLAGS_METHOD_DESCRIPTOR,
                             slots};
  g_sigmethod_type = (PyTypeObject*)oc::check(PyType_FromModuleAndSpec(m.ptr(), &spec, nullptr));
  m.attr("_signed_method") = oc::borrow((PyObject*)g_sigmethod_type);
}

py::object build_init_signature() {
  py::module_ inspect = py::module_::import("inspect");
  py::object P = inspect.attr("Parameter");
  py::object kind = P.attr("POSITIONAL_OR_KEYWORD");
  py::list params;
  params.append(P("self", kind));
  const char* ns_params[] = {"fget", "fset", "fdel", "fdef", "fdef_method",
                             "default", "finit", "finit_method", "init"};
  for (const char* n : ns_params)
    params.append(P(n, kind, py::arg("default") = oc::borrow(g_not_specified)));
  for (const char* n : {"name", "attr", "type", "gettype"})
    params.append(P(n, kind, py::arg("default") = py::none()));
  params.append(P("read_only", kind, py::arg("default") = py::bool_(false)));
  params.append(P("doc", kind, py::arg("default") = py::none()));
  return inspect.attr("Signature")(params);
}

// ------------------------------------------------------------ docs

const char* MA_DOC =
    "managedattribute(fget=not_specified, fset=not_specified, fdel=not_specified, ...)\n\n"
    "A data descriptor declaring a documented attribute with an optional\n"
    "default or one-time initialiser, conversion rules applied on assignment\n"
    "(type) and on reading (gettype), and a read-only mode.\n\n"
    "The value lives in the owning instance under `attr` when given, else\n"
    "under the attribute name with a leading underscore. Use it as a\n"
    "decorator on a getter, or assign an instance built with `name=`.";

const char* MM_DOC =
    "Decorator for a method that receives both the instance (None when\n"
    "reached through the class) and the class, then the caller's arguments.";

}  // namespace

PYBIND11_MODULE(decorator, m) {
  g_module_dict = PyModule_GetDict(m.ptr());
  g_storage_cache = PyDict_New();
  s_get = oc::intern("_managedattribute__get");
  s_set = oc::intern("_managedattribute__set");
  s_del = oc::intern("_managedattribute__del");
  s_def = oc::intern("_managedattribute__def");
  s_def_action = oc::intern("_managedattribute__def_action");
  s_name = oc::intern("__name__");
  s_attr = oc::intern("_managedattribute__attr");
  s_getter_doc = oc::intern("_managedattribute__getter_doc");
  s_doc = oc::intern("__doc__");
  s_type = oc::intern("_managedattribute__type");
  s_gettype = oc::intern("_managedattribute__gettype");
  s_default_getter = oc::intern("_default_getter");
  s_default_setter = oc::intern("_default_setter");
  s_default_deleter = oc::intern("_default_deleter");
  s_transform = oc::intern("_transform");
  s_copy = oc::intern("copy");
  s_dunder_get = oc::intern("__get__");
  s_dunder_init = oc::intern("__init__");
  s_auto_ref = oc::intern("auto_ref");
  s_func = oc::intern("func");
  s_isabstract = oc::intern("__isabstractmethod__");
  s_value = oc::intern("value");
  PyObject* fields[F_COUNT] = {s_get,  s_set,        s_del, s_def,  s_def_action, s_name,
                               s_attr, s_getter_doc, s_doc, s_type, s_gettype};
  for (int i = 0; i < F_COUNT; ++i) g_fields[i] = fields[i];

  py::module_ functools = py::module_::import("functools");
  m.attr("partial") = functools.attr("partial");
  g_partial.bind(m, "partial");
  m.attr("__all__") = py::make_tuple("mixedmethod", "managedattribute");

  // ---- managedattribute
  py::object Enum = oc::import_attr("enum", "Enum");
  py::dict ekw;
  ekw["module"] = "orvane.decorator";
  ekw["qualname"] = "managedattribute.Constants";
  py::list cnames;
  cnames.append(py::make_tuple("not_specified", 1));
  py::object constants = oc::steal(PyObject_Call(
      Enum.ptr(), py::make_tuple("Constants", cnames).ptr(), ekw.ptr()));
  constants.attr("__doc__") = "Internal contants.";

  static const char* action_names[A_COUNT][2] = {
      {"function_return_default", "fdef"}, {"function_set_init", "finit"},
      {"method_return_default", "fdef_method"}, {"method_set_init", "finit_method"},
      {"value_return_default", "default"}, {"value_set_init", "init"}};
  py::list anames;
  for (auto& an : action_names) anames.append(py::make_tuple(an[0], an[1]));
  ekw["qualname"] = "managedattribute.DefaultActions";
  py::object actions = oc::steal(PyObject_Call(
      Enum.ptr(), py::make_tuple("DefaultActions", anames).ptr(), ekw.ptr()));
  actions.attr("__doc__") =
      "Possible actions to take when a default attribute value is required.\n\n"
      "Each value is the name of the constructor argument that enables the action.";
  for (int i = 0; i < A_COUNT; ++i) {
    g_actions[i] = py::object(actions.attr(action_names[i][0])).release().ptr();
    g_action_kw[i] = oc::intern(action_names[i][1]);
  }

  oc::Class ma(m, "managedattribute", py::make_tuple(oc::borrow((PyObject*)&PyBaseObject_Type)),
               MA_DOC);
  ma.set("Constants", constants);
  for (auto item : py::reinterpret_borrow<py::dict>(constants.attr("__members__").attr("copy")())) {
    ma.set(std::string(py::str(item.first)).c_str(), item.second);
  }
  g_not_specified = py::object(constants.attr("not_specified")).release().ptr();
  ma.set("DefaultActions", actions);
  ma.def_static<test_is>("test_is", "other", "A rule accepting only the object `other` itself.")
      .def_static<test_isinstance>("test_isinstance", "classinfo",
                                   "A rule accepting instances of `classinfo`.")
      .def_static<test_istype>("test_istype", "classinfo",
                               "A rule accepting values whose exact type is `classinfo` (or one "
                               "of its entries).")
      .def_static<test_issubclass>("test_issubclass", "classinfo",
                                   "A rule accepting subclasses of `classinfo`.")
      .def_static<test_in>("test_in", "container", "A rule accepting values in `container`.")
      .def_static<test_collection<0>>("test_set_of", "transforms",
                                      "A rule converting an iterable into a set, element by "
                                      "element through `transforms`.")
      .def_static<test_collection<1>>("test_list_of", "transforms",
                                      "A rule converting an iterable into a list, element by "
                                      "element through `transforms`.")
      .def_static<test_collection<2>>("test_tuple_of", "transforms",
                                      "A rule converting an iterable into a tuple, element by "
                                      "element through `transforms`.")
      .def_static<test_auto_ref>("test_auto_ref", "transforms",
                                 "A rule applying `transforms`, then `auto_ref`.")
      .def_static<auto_ref>("auto_ref", "value",
                            "A weak reference to `value`, or `value` when it cannot have one.")
      .def_static<auto_unref>("auto_unref", "value",
                              "The referent of a weak reference (None once gone), or `value`.")
      .def_static<py_transform>("_transform", "value, transforms",
                                "Apply the rules `transforms` to `value`.")
      .def<ma_default_getter>("_default_getter", "inst", "Read the stored value or the default.")
      .def<ma_default_setter>("_default_setter", "inst, value",
                              "Store `value` through the set rules.")
      .def<ma_default_deleter>("_default_deleter", "inst", "Delete the stored value.");
  const oc::NamedDefaults ns_default = {
      {"orvane.decorator.managedattribute.not_specified", oc::borrow(g_not_specified)}};
  ma.def<ma_init>("__init__",
                  "fget=orvane.decorator.managedattribute.not_specified, "
                  "fset=orvane.decorator.managedattribute.not_specified, "
                  "fdel=orvane.decorator.managedattribute.not_specified, "
                  "fdef=orvane.decorator.managedattribute.not_specified, "
                  "fdef_method=orvane.decorator.managedattribute.not_specified, "
                  "default=orvane.decorator.managedattribute.not_specified, "
                  "finit=orvane.decorator.managedattribute.not_specified, "
                  "finit_method=orvane.decorator.managedattribute.not_specified, "
                  "init=orvane.decorator.managedattribute.not_specified, "
                  "name=None, attr=None, type=None, gettype=None, read_only=False, doc=None",
                  nullptr, ns_default)
      .def<ma_copy>("copy", "**kwargs", "A new descriptor of the same class, with overrides.")
      .def<ma_dunder_copy>("__copy__", "")
      .def<redefine<kw_fget, msg_getter>>("getter", "fget", "A copy with a new getter.")
      .def<redefine<kw_fset, msg_setter>>("setter", "fset", "A copy with a new setter.")
      .def<redefine<kw_fdel, msg_deleter>>("deleter", "fdel", "A copy with a new deleter.")
      .def<redefine<kw_fdef_method, msg_defaulter>>("defaulter", "fdef",
                                                    "A copy with a new default method.")
      .def<redefine<kw_finit_method, msg_initter>>("initter", "finit",
                                                   "A copy with a new initialiser method.")
      .def<ma_dunder_get>("__get__", "inst, cls=None")
      .def<ma_dunder_set>("__set__", "inst, value")
      .def<ma_dunder_delete>("__delete__", "inst")
      .def_property<ma_isabstractmethod>("__isabstractmethod__",
                                         "True when one of the descriptor's callables is abstract.")
      .def<ma_inherit>("_inherit", "inst",
                       "A copy whose default is the current value of `inst`.");
  py::object ma_cls = ma.finish();
  init_sigmethod_type(m);
  ma_cls.attr("__init__") = oc::borrow((PyObject*)g_sigmethod_type)(ma_cls.attr("__dict__")["__init__"],
                                                                   build_init_signature());
  g_ma = ma_cls.ptr();
  Py_INCREF(g_ma);
  g_managedattribute.bind(m, "managedattribute");
  py::dict ma_dict = ma_cls.attr("__dict__").attr("copy")();
  auto orig = [&](PyObject* name) {
    PyObject* o = PyDict_GetItem(ma_dict.ptr(), name);
    Py_XINCREF(o);
    return o;
  };
  o_default_getter = orig(s_default_getter);
  o_default_setter = orig(s_default_setter);
  o_default_deleter = orig(s_default_deleter);
  o_transform = orig(s_transform);
  o_copy = orig(s_copy);
  o_dunder_get = orig(s_dunder_get);
  o_dunder_init = orig(s_dunder_init);
  PyObject* hooks[H_COUNT][2] = {
      {s_default_getter, o_default_getter}, {s_default_setter, o_default_setter},
      {s_default_deleter, o_default_deleter}, {s_transform, o_transform},
      {s_copy, o_copy}, {s_dunder_get, o_dunder_get}, {s_dunder_init, o_dunder_init}};
  for (int i = 0; i < H_COUNT; ++i) {
    g_hooks[i] = hooks[i][0];
    g_hook_orig[i] = hooks[i][1];
  }
  oc::set_slot(ma_cls, Py_tp_descr_get, (void*)ma_slot_get);
  oc::set_slot(ma_cls, Py_tp_descr_set, (void*)ma_slot_set);

  // ---- mixedmethod
  oc::Class mm(m, "mixedmethod", py::make_tuple(oc::borrow((PyObject*)&PyBaseObject_Type)),
               MM_DOC);
  mm.def<mm_init>("__init__", "func").def<mm_dunder_get>("__get__", "inst, cls");
  py::object mm_cls = mm.finish();
  g_mixed = mm_cls.ptr();
  Py_INCREF(g_mixed);
  oc::set_slot(mm_cls, Py_tp_descr_get, (void*)mm_slot_get);
}
