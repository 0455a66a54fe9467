// orvane.conf.base.attributes: AttributesInheriter, the object that reads
// the public attributes it does not hold from its parent (class entries,
// its own dict, a managedattribute inherited from the parent side, then the
// parent's value), and the SubAttributes family built on it.
#include "attributes.hpp"

#include <string>

namespace attributes {

namespace {

PyObject* g_inheriter = nullptr;  // AttributesInheriter
PyObject* g_ksa = nullptr;        // KeyedSubAttributes
PyObject* g_dsa = nullptr;        // DeviceSubAttributes
PyObject* g_isa = nullptr;        // InterfaceSubAttributes
// The functions object itself defines. super_getattr and super_setattr compare the next
// implementation with them to see whether the generic C routines can be called directly.
PyObject* g_obj_getattribute = nullptr;
PyObject* g_obj_setattr = nullptr;
PyObject* g_obj_delattr = nullptr;
// The functions defined by AttributesInheriter itself. own_method is given them to decide whether
// a method is still the original, in which case the C body is called without a Python call.
PyObject* o_getattribute_inherit = nullptr;
PyObject* o_inheritmanagedattribute = nullptr;

// Private names and `parent` are never inherited.
bool is_private(PyObject* name) {
  // Excluding `parent` also stops endless recursion: inheriting a name starts by reading
  // self.parent, which must not itself be looked up on the parent. A name that is no string
  // answers false, so the callers' type checks can report it.
  if (!PyUnicode_Check(name)) return false;
  if (PyUnicode_GET_LENGTH(name) > 0 && PyUnicode_READ_CHAR(name, 0) == '_') return true;
  return PyUnicode_Compare(name, s_parent) == 0;
}

bool starts_with_underscore(PyObject* name) {
  // Differs from is_private in that `parent` passes; ai_dir uses it to filter the names listed by
  // the parent.
  return PyUnicode_Check(name) && PyUnicode_GET_LENGTH(name) > 0 &&
         PyUnicode_READ_CHAR(name, 0) == '_';
}

PyObject* super_getattr(PyObject* self, PyObject* name) {
  // When the next `__getattribute__` after AttributesInheriter is the one of object, the generic
  // routine gives the same result without binding a method. Any other implementation is bound and
  // called, so further base classes keep their say.
  PyObject* e = super_entry(self, g_inheriter, s_getattribute);
  if (e == g_obj_getattribute) return PyObject_GenericGetAttr(self, name);
  if (!e && PyErr_Occurred()) return nullptr;
  Ref m(super_method(self, g_inheriter, s_getattribute));
  return m ? PyObject_CallOneArg(m.p, name) : nullptr;
}

int super_setattr(PyObject* self, PyObject* name, PyObject* value) {
  // A null value means deletion, following the C convention, and it selects `__delattr__` with
  // object's matching function. PyObject_GenericSetAttr accepts null for the same purpose.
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

// The descriptor parts of a class-level entry.
struct EntryKind {
  // This is an owned reference and the struct has no destructor, so whoever calls entry_kind must
  // release it.
  PyObject* getter = nullptr;  // nullptr: no __get__
  bool has_set = false, has_delete = false;
  // True when the entry is itself a class; its descriptor methods are then called on the entry and
  // not through the slots of its type.
  bool is_type = false;
};

// Looks at `__get__`, `__set__`, `__delete__` as the attribute reads
// getattr(entry, ...) would, on the entry's type for ordinary objects.
int entry_kind(PyObject* entry, EntryKind& k) {
  // For a class stored as an entry, the methods are read from that class itself, so a nested class
  // that defines `__get__` counts as a descriptor. A method set to None counts as absent. A
  // failure while reading `__get__` is reported, but one while reading `__set__` or `__delete__`
  // just leaves the flag false.
  if (PyType_Check(entry)) {
    k.is_type = true;
    PyObject* v = nullptr;
    if (oc::lookup_attr(entry, s_dunder_get, &v) < 0) return -1;
    if (v && v == Py_None) Py_CLEAR(v);
    k.getter = v;  // owned
    for (auto [nm, flag] :
         {std::pair{s_dunder_set, &k.has_set}, {s_dunder_delete, &k.has_delete}}) {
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
  // An ordinary entry is judged by its type: a property has all three methods, a plain function
  // only `__get__`. type_lookup is treated as returning a borrowed reference, hence the extra one
  // for the getter.
  PyTypeObject* tp = Py_TYPE(entry);
  PyObject* g = oc::type_lookup(tp, s_dunder_get);
  if (g && g != Py_None) k.getter = Py_NewRef(g);
  PyObject* s = oc::type_lookup(tp, s_dunder_set);
  k.has_set = s && s != Py_None;
  PyObject* d = oc::type_lookup(tp, s_dunder_delete);
  k.has_delete = d && d != Py_None;
  return 0;
}

// getter(self, cls) for a class-level entry with a getter.
PyObject* call_getter(PyObject* entry, const EntryKind& k, PyObject* self) {
  // The C slot is the direct route for ordinary entries. A class entry must go through the getter
  // read from it, because the slots of its metaclass describe something else.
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
  // The function is fetched from the module's namespace on each call, so replacing
  // `_PyType_Lookup` there changes the lookup. While it is still the original, the direct C lookup
  // is used; if it was deleted, the NameError is the one Python code would get.
  PyObject* fn = PyDict_GetItemWithError(g_module_dict, s_pytype_lookup);
  PyObject* e;
  if (fn && fn == o_pytype_lookup) {
    e = Py_XNewRef(oc::type_lookup(Py_TYPE(self), name));
  } else {
    if (!fn) {
      if (!PyErr_Occurred())
        PyErr_SetString(PyExc_NameError, "name '_PyType_Lookup' is not defined");
      return nullptr;
    }
    PyObject* args[2] = {(PyObject*)Py_TYPE(self), name};
    e = PyObject_Vectorcall(fn, args, 2, nullptr);
    if (!e) return nullptr;
  }
  // A class attribute set to None looks the same as a missing one, so its name is still inherited
  // from the parent.
  if (e == Py_None) {
    Py_DECREF(e);
    return nullptr;
  }
  return e;
}

PyObject* inheritmanagedattribute(PyObject* self, PyObject* name);

PyObject* call_inheritmanagedattribute(PyObject* self, PyObject* name) {
  // Uses the C body directly unless a subclass or the object replaces the method; a replacement is
  // fetched and called like any other attribute.
  if (own_method(self, s_inheritmanagedattribute, o_inheritmanagedattribute))
    return inheritmanagedattribute(self, name);
  Ref m(PyObject_GetAttr(self, s_inheritmanagedattribute));
  return m ? PyObject_CallOneArg(m.p, name) : nullptr;
}

PyObject* no_attribute(PyObject* self, PyObject* name) {
  // Returns nullptr so that a caller can set the error and leave in one statement.
  PyErr_Format(PyExc_AttributeError, "'%.50s' object has no attribute '%U'",
               oc::type_name(Py_TYPE(self)), name);
  return nullptr;
}

// Test mode for a managedattribute `ma` inherited from the parent side:
// Py_True unless this object stores its own value under the descriptor's
// storage name (`attr` when set, else "_" + name); new ref, NULL on error.
PyObject* inherits_managed(PyObject* self, PyObject* ma, PyObject* name) {
  Ref attr;
  PyObject* a = nullptr;
  if (oc::lookup_attr(ma, s_ma_attr, &a) < 0) return nullptr;
  attr.reset(a);
  Ref storage;
  // For name "x" and a descriptor without `attr`, the storage name is "_x". If the instance dict
  // holds "_x", the object has its own value and the answer is False. An object without an
  // instance dict cannot hold one and gets True.
  int truth = a ? PyObject_IsTrue(a) : 0;
  if (truth < 0) return nullptr;
  storage.reset(truth ? Py_NewRef(a) : PyUnicode_FromFormat("_%U", name));
  if (!storage) return nullptr;
  PyObject* dd = inst_dict(self);
  int has = dd ? PyDict_Contains(dd, storage.p) : 0;
  if (has < 0) return nullptr;
  return Py_NewRef(has ? Py_False : Py_True);
}

// __getattribute_inherit__: value mode returns the value (new ref); test
// mode returns Py_True / Py_False (new ref).
PyObject* getattribute_inherit(PyObject* self, PyObject* name, bool test) {
  // The order decides which source wins: a class entry with both `__get__` and `__set__`, the
  // instance dict, any other class entry, a managedattribute from the parent side, and last the
  // parent's plain value. A class entry of any kind thus keeps the name from being inherited. Test
  // mode follows the same path and answers False, not an error, for an attribute found nowhere.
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
    // A data descriptor comes before the instance dict, as in normal Python lookup. Test mode
    // returns before the getter, so the getter does not run.
    if (k.getter && k.has_set) {
      if (test) return Py_NewRef(Py_False);
      return call_getter(entry, k, self);
    }
  }
  PyObject* d = inst_dict(self);
  if (d) {
    // A value held by the object itself hides the parent's. The reference from the dict is
    // borrowed and is turned into a new one before returning.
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
    // The descriptor lives on the parent side, but its `__get__` receives self, so the value is
    // worked out for this object and its own storage.
    if (ma.p != Py_None) {
      if (test) return inherits_managed(self, ma.p, name);
      Ref g(PyObject_GetAttr(ma.p, s_dunder_get));
      if (!g) return nullptr;
      return PyObject_CallFunctionObjArgs(g.p, self, (PyObject*)Py_TYPE(self), nullptr);
    }
    // Read the parent's value.
    Ref parent(PyObject_GetAttr(self, s_parent));
    Ref value;
    if (parent) value.reset(PyObject_GetAttr(parent.p, name));
    // An AttributeError means "not found", whether it came from reading `parent` or from the
    // parent's attribute. This includes a parent of None, which has no public attributes, so the
    // final message names this object and not NoneType. Other errors are passed on.
    if (!value) {
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
      PyErr_Clear();
    } else if (!PyMethod_Check(value.p)) {
      return test ? Py_NewRef(Py_True) : value.release();
    }
  } else {
    // A class entry that is no data descriptor is served here, after the instance dict had its
    // chance: with a getter it is bound to self, otherwise it is returned as it stands.
    if (test) return Py_NewRef(Py_False);
    if (getter) return call_getter(entry, k, self);
    return Py_NewRef(entry);
  }
  // A bound method of the parent also ends up here. It would act on the parent and not on this
  // object, so it is reported as a missing attribute.
  if (test) return Py_NewRef(Py_False);
  return no_attribute(self, name);
}

PyObject* call_getattribute_inherit(PyObject* self, PyObject* name, bool test) {
  // Replacing `__getattribute_inherit__` in a subclass affects both plain reads and isinherited,
  // since both come through here; test mode is passed as a real True or False.
  if (own_method(self, s_getattribute_inherit, o_getattribute_inherit))
    return getattribute_inherit(self, name, test);
  Ref m(PyObject_GetAttr(self, s_getattribute_inherit));
  return m ? PyObject_CallFunctionObjArgs(m.p, name, test ? Py_True : Py_False, nullptr)
           : nullptr;
}

// Finds a managedattribute up the parent chain and adapts it on the way back down. If S has parent
// P, P has parent G, and only G's class has the managedattribute, the call for S recurses into P,
// which calls inherit(G) and then inherit(P); S finally calls inherit(S) on that result. None at
// any level means there is nothing to inherit.
PyObject* inheritmanagedattribute(PyObject* self, PyObject* name) {
  if (is_private(name)) return Py_NewRef(Py_None);
  // Each parent adds a C call, so a very long or circular chain must end in a Python error before
  // the C stack runs out.
  oc::RecursionGuard guard(" while inheriting an attribute", std::nothrow);
  if (!guard) return nullptr;
  Ref parent(PyObject_GetAttr(self, s_parent));
  if (!parent) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
    PyErr_Clear();
    return Py_NewRef(Py_None);
  }
  if (parent.p == Py_None) return Py_NewRef(Py_None);
  PyObject* found = nullptr;
  // The lookup is made on the parent's type, so the descriptor itself is found and not the value
  // it would give for the parent.
  if (oc::lookup_attr((PyObject*)Py_TYPE(parent.p), name, &found) < 0) return nullptr;
  Ref cls_attr(found);
  Ref cand;
  int is_ma = 0;
  if (found) {
    // Fetching the class can throw a C++ exception, which must not leave this function; the macros
    // turn it into a null result with the Python error set.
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
    // A parent with its own version of the method, or one that is no AttributesInheriter, is asked
    // through Python. A missing or false method means that it offers nothing.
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
  // The candidate was made for the parent, so it is asked once more to produce the one that serves
  // self.
  PyObject* args[2] = {cand.p, self};
  return PyObject_VectorcallMethod(s_inherit, args, 2, nullptr);
}

// Handles assignment and, with a null value, deletion. The order is a descriptor on the class,
// then a managedattribute from the parent side, then the instance dict. A plain value therefore
// lands on this object and hides the parent's, which stays unchanged.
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
    // Only the flags matter for writing, so the getter reference is dropped at once.
    Py_XDECREF(k.getter);
    // Assignment needs `__set__` and deletion needs `__delete__`; an entry lacking the one
    // required falls through to the instance dict.
    if (del ? k.has_delete : k.has_set) {
      // One C slot serves both operations and reads a null value as deletion. For an entry that is
      // a class, the method is called on the entry with self as an explicit argument.
      if (!k.is_type && Py_TYPE(entry)->tp_descr_set)
        return Py_TYPE(entry)->tp_descr_set(entry, self, value);
      Ref r(del ? PyObject_CallMethodObjArgs(entry, s_dunder_delete, self, nullptr)
                : PyObject_CallMethodObjArgs(entry, s_dunder_set, self, value, nullptr));
      return r ? 0 : -1;
    }
  } else {
    Ref ma(call_inheritmanagedattribute(self, name));
    if (!ma) return -1;
    // The inherited descriptor gets self as its target, so the write applies to this object even
    // though the descriptor was found through the parent.
    if (ma.p != Py_None) {
      Ref r(del ? PyObject_CallMethodObjArgs(ma.p, s_dunder_delete, self, nullptr)
                : PyObject_CallMethodObjArgs(ma.p, s_dunder_set, self, value, nullptr));
      return r ? 0 : -1;
    }
  }
  PyObject* d = inst_dict(self);
  if (d) {
    // Replacing or removing a value can run arbitrary code through its destructor, so the dict is
    // kept alive until the operation is over.
    Py_INCREF(d);
    Ref dref(d);
    int rc = del ? PyDict_DelItem(d, name) : PyDict_SetItem(d, name, value);
    // Deleting a name the dict lacks raises KeyError, but callers of delattr expect
    // AttributeError. The KeyError is normalized and attached as the context of the new error;
    // PyException_SetContext takes over the reference to `v`, so it is released only in the other
    // branch.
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
  // Without an instance dict nothing can be stored, and the message depends on whether the class
  // at least has an entry of that name.
  if (entry) {
    PyErr_Format(PyExc_AttributeError, "'%.50s' object attribute '%U' is read-only",
                 oc::type_name(Py_TYPE(self)), name);
  } else {
    PyErr_Format(PyExc_AttributeError, "'%.100s' object has no attribute '%U'",
                 oc::type_name(Py_TYPE(self)), name);
  }
  return -1;
}

// ------------------------------------------------------------ AttributesInheriter

py::object ai_init(py::handle self, oc::Args& a) {
  // With a parent of None nothing is stored on the object, and the class default of None answers
  // reads. A real parent is set before the next `__init__` runs, so that code can already read
  // inherited settings.
  if (!a[0].is_none()) oc::setattr(self, s_parent, a.raw(0));
  py::object init = oc::steal(super_method(self.ptr(), g_inheriter, OC_STR("__init__")));
  oc::steal(PyObject_Call(init.ptr(), py::tuple().ptr(), a.varkw().ptr()));
  return py::none();
}

// Methods whose failures are common (a missing attribute is an ordinary
// answer) run without C++ exceptions: NULL with the Python error set.
using CBody = PyObject* (*)(PyObject* self, oc::Args& a);

template <CBody F>
struct CTramp {
  // The C entry point receives no user data, so the parameter description sits in a static member
  // of the template, one for each body.
  static inline const oc::Params* P = nullptr;
  static PyObject* call(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
    oc::Args a;
    if (!a.parse(*P, args, nargs, kwnames)) return nullptr;
    // A C++ exception thrown by the body must not cross into the interpreter, and is turned into a
    // null result here.
    OC_TRY
      return F(self, a);
    OC_CATCH(nullptr)
  }
};

template <CBody F>
oc::Class& def_c(oc::Class& cls, const char* name, const char* params, const char* doc = nullptr) {
  // The parameter object is never freed, as the method may be called at any time until exit. Since
  // CTramp has one `P` per body, a body can be bound under just one name and signature.
  auto* p = new oc::Params(cls.full_qualname() + "." + name, params, {}, "self");
  CTramp<F>::P = p;
  static std::string sig;  // one per body
  sig = p->text_signature();
  return cls.def_raw(name, CTramp<F>::call, sig.c_str(), doc);
}

PyObject* ai_getattribute(PyObject* self, oc::Args& a) {
  PyObject* name = a.raw(0);
  // Private names go straight to the base lookup, so an overridden `__getattribute_inherit__` is
  // not asked for them here. Names that are no strings continue to the inheriting read, which
  // raises the TypeError.
  if (PyUnicode_Check(name) && is_private(name)) return super_getattr(self, name);
  return call_getattribute_inherit(self, name, false);
}

PyObject* ai_getattribute_inherit(PyObject* self, oc::Args& a) {
  int test = PyObject_IsTrue(a.raw(1));
  if (test < 0) return nullptr;
  return getattribute_inherit(self, a.raw(0), test);
}

PyObject* ai_isinherited(PyObject* self, oc::Args& a) {
  // Goes through the replaceable method in test mode. Private names and missing attributes give
  // False.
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
  // Own names and the parent's public names are merged in a set, so a name present on both sides
  // is listed once and the order is not defined.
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
  // The parent's listing is optional: if reading the parent or its names fails, the error is
  // dropped and the names gathered so far are returned.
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
  // The parent is printed with its own repr, so a nested object shows the chain of parents above
  // it.
  py::object parent = oc::getattr(self, s_parent);
  return oc::steal(PyUnicode_FromFormat("<%S object at 0x%s w/ parent %R>",
                                  cls.attr("__name__").ptr(), hex_id(self).c_str(), parent.ptr()));
}

py::object pytype_lookup(py::handle, oc::Args& a) {
  PyObject* mro = nullptr;
  if (oc::lookup_attr(a.raw(0), OC_STR("__mro__"), &mro) < 0) throw py::error_already_set();
  if (!mro) return py::none();
  py::object m = oc::steal(mro);
  // Reads the raw entry from each class dict in method resolution order, so a descriptor is
  // returned unbound. A stored None cannot be told from a missing entry, which matches how
  // class_entry treats None.
  for (py::handle c : m) {
    py::object d = c.attr("__dict__");
    int has = oc::check(PySequence_Contains(d.ptr(), a.raw(1)));
    if (has) return oc::steal(PyObject_GetItem(d.ptr(), a.raw(1)));
  }
  return py::none();
}

// ------------------------------------------------------------ sub-attributes

py::object sa_testbed(py::handle self) {
  // Each sub-object asks its parent, so the request climbs until it reaches an object with a
  // testbed of its own.
  py::object parent = oc::getattr(self, s_parent);
  return oc::getattr(parent, s_testbed);
}

py::object ksa_init(py::handle self, oc::Args& a) {
  // The marker means that no key was passed on. A subclass has to store the key itself and call
  // this with the parent alone, as keyed_init does; a key that arrives here was not consumed.
  if (a.raw(1) != g_marker.get().ptr()) {
    std::string cls = oc::type_name(Py_TYPE(self.ptr()));
    oc::raise(PyExc_TypeError, cls + ".__init__ must consume the \"key\" argument!");
  }
  py::object init = oc::steal(super_method(self.ptr(), g_ksa, OC_STR("__init__")));
  py::dict kw;
  kw["parent"] = a[0];
  oc::steal(PyObject_Call(init.ptr(), py::tuple().ptr(), kw.ptr()));
  return py::none();
}

// The class is passed as the address of its global because the global is still null when the
// template is instantiated and is filled once the class is finished. Its value is read at call
// time.
template <PyObject** CLS, const char* STORE>
py::object keyed_init(py::handle self, oc::Args& a) {
  // The key is stored before the base `__init__` runs, so it is available there. The leading
  // underscore of the storage name sends the write past the read-only managedattribute for the
  // public name.
  oc::setattr(self, OC_STR(STORE), a.raw(1));
  py::object init = oc::steal(super_method(self.ptr(), *CLS, OC_STR("__init__")));
  py::dict kw;
  kw["parent"] = a[0];
  oc::steal(PyObject_Call(init.ptr(), py::tuple().ptr(), kw.ptr()));
  return py::none();
}
// Arrays with static storage are needed here because a string literal cannot be a template
// argument.
constexpr char store_device[] = "_device_name", store_interface[] = "_interface_name";

// self.<holder>.<table>[self.<key>], a KeyError turned into AttributeError
// naming `attr` (the KeyError stays its context).
py::object keyed_lookup(py::handle self, const char* attr, PyObject* holder, PyObject* table,
                        PyObject* key) {
  // All three reads are inside the try block, so a KeyError from any of them is converted as well.
  // With AttributeError, hasattr() and getattr() with a default work on these properties; for a
  // missing device the message is like "'DeviceSubAttributes' object has no attribute 'device'".
  try {
    py::object h = oc::getattr(self, holder);
    py::object t = oc::getattr(h, table);
    py::object k = oc::getattr(self, key);
    return oc::steal(PyObject_GetItem(t.ptr(), k.ptr()));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_KeyError)) throw;
    py::object ctx = oc::caught(e);
    py::str cls(oc::type_name(Py_TYPE(self.ptr())));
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
  // The device and the iterator are fetched on the first step and kept, so the device is looked up
  // once for the whole walk, and a failure shows on the first iteration, not when the property is
  // read.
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
    // Interfaces are matched by the identity of their device object, not by its name. The
    // reference is handed over to the caller.
    if (dev.p == g->s[1]) return intf.release();
  }
}

py::object dsa_interfaces(py::handle self) { return make_gen(interfaces_step, {self}); }

py::object key_check(py::handle, oc::Args& a) {
  // Subclasses of str pass too. The error is a KeyError because it concerns a key used on a
  // dictionary of sub-attributes.
  if (!PyUnicode_Check(a.raw(0)))
    oc::raise_arg(PyExc_KeyError, py::str("Only string keys allowed"));
  return py::none();
}

template <const char* WHAT, const char* KEY>
py::object keyed_repr(py::handle self, oc::Args&) {
  py::object key = oc::getattr(self, OC_STR(KEY));
  py::object parent = oc::getattr(self, s_parent);
  return oc::steal(PyUnicode_FromFormat("<%s object at 0x%s for %s %R w/ parent %R>",
                                  oc::type_name(Py_TYPE(self.ptr())), hex_id(self).c_str(), WHAT,
                                  key.ptr(), parent.ptr()));
}
constexpr char what_device[] = "device", key_device[] = "device_name";
constexpr char what_interface[] = "interface", key_interface[] = "interface_name";

py::object isa_interface(py::handle self) {
  // InterfaceSubAttributes defines no `device` here, so that read is expected to be answered from
  // the parent side. The interface is then found by name in that device's table.
  return keyed_lookup(self, "interface", s_device, s_interfaces, s_interface_name);
}

}  // namespace

py::object add_inheriter(py::module_& m) {
  // These references are borrowed, which is enough because object and its dict last as long as the
  // interpreter.
  PyObject* odict = oc::type_dict(&PyBaseObject_Type);
  g_obj_getattribute = PyDict_GetItemString(odict, "__getattribute__");
  g_obj_setattr = PyDict_GetItemString(odict, "__setattr__");
  g_obj_delattr = PyDict_GetItemString(odict, "__delattr__");

  oc::def_function<pytype_lookup>(m, "_PyType_Lookup", "cls, name",
                                  "The entry for `name` in the dict of the first class of "
                                  "`cls.__mro__` that has it, or None.");
  // class_entry needs the live namespace to notice a replaced `_PyType_Lookup`, and the original
  // function saved below to recognize that nothing was replaced.
  g_module_dict = PyModule_GetDict(m.ptr());
  s_pytype_lookup = oc::intern("_PyType_Lookup");
  o_pytype_lookup = py::object(m.attr("_PyType_Lookup")).release().ptr();

  // ---- AttributesInheriter
  py::tuple object_base = py::make_tuple(oc::borrow((PyObject*)&PyBaseObject_Type));
  oc::Class ai(m, "AttributesInheriter", object_base,
               "An object that reads the public attributes it does not hold from its parent.");
  // This class default lets `parent` be read before, or without, an assignment by `__init__`.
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
  // The globals can be filled only from the finished class, and must be set before an instance is
  // used, because the attribute hooks pass g_inheriter to super_entry and super_method.
  g_inheriter = ai_cls.ptr();
  Py_INCREF(g_inheriter);
  o_getattribute_inherit = PyDict_GetItem(oc::type_dict(g_inheriter), s_getattribute_inherit);
  o_inheritmanagedattribute =
      PyDict_GetItem(oc::type_dict(g_inheriter), s_inheritmanagedattribute);

  return ai_cls;
}

void add_sub_attributes(py::module_& m, py::handle ai_cls) {
  // AttributesInheriter comes first among the bases, so its attribute hooks and `__init__` run
  // first and reach ConfigurableBase through super_method. ConfigurableBase, `_marker` and
  // managedattribute must already be in the module when this function is called.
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
  // Reads of `device_name` go through this class entry, while keyed_init writes `_device_name`,
  // the name inherits_managed also derives by putting "_" before the attribute name.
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
  // keyed_init starts its search for the next `__init__` from this class, so the global has to be
  // set before the first DeviceSubAttributes object is created.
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
}

}  // namespace attributes
