// orvane.decorator: reads and writes through a managedattribute: the
// per-descriptor field snapshot, the storage name, the default accessors
// (defaults, one-time initialisers, rules on read and write), the
// descriptor protocol and the C slots the interpreter calls directly.
#include "decorator.hpp"

namespace decorator {

// Identity with the class's own object decides the answer, so an equal wrapper counts as replaced.
// A null dict leaves only the type check. A failed dict lookup is cleared and counts as shadowed,
// which sends the caller to ordinary attribute access.
bool hook_plain(PyObject* self, PyObject* dict, PyObject* name, PyObject* orig) {
  if (oc::type_lookup(Py_TYPE(self), name) != orig) return false;
  if (dict) {
    PyObject* v = PyDict_GetItemWithError(dict, name);
    if (v || PyErr_Occurred()) {
      PyErr_Clear();
      return false;
    }
  }
  return true;
}

// The class's hooks are its own while its version tag is the one they were
// last checked under (any change to the class clears the tag).
static unsigned int g_ma_tag = 0;

bool class_plain() {
  auto* tp = (PyTypeObject*)g_ma;
  // A zero tag means no check has succeeded yet, so it must not match a version of zero. The tag
  // is stored only once every hook has matched; while one is replaced, each call goes through the
  // loop again.
  if (g_ma_tag && oc::type_version(tp) == g_ma_tag) return true;
  for (int i = 0; i < H_COUNT; ++i) {
    if (oc::type_lookup(tp, g_hooks[i]) != g_hook_orig[i]) return false;
  }
  g_ma_tag = oc::type_version(tp);
  return true;
}

// Direct-mapped table: one slot per index, and a descriptor that lands on an occupied slot
// overwrites it. Entries own no references; their pointers count only while both the dict address
// and its stamp match.
static Entry g_cache[1024];

// `"_" + name`, interned and kept in the storage cache (borrowed).
static PyObject* cached_storage(PyObject* name) {
  PyObject* cached = PyDict_GetItemWithError(g_storage_cache, name);
  // A null result here carries the lookup's error, whereas a plain miss goes on to build the name:
  // "x" gives "_x".
  if (cached || PyErr_Occurred()) return cached;
  PyObject* s = PyUnicode_FromFormat("_%U", name);
  if (!s) return nullptr;
  PyUnicode_InternInPlace(&s);
  int rc = PyDict_SetItem(g_storage_cache, name, s);
  Py_DECREF(s);  // the cache holds it
  return rc < 0 ? nullptr : s;
}

const Entry* lookup_entry(PyObject* dict) {
  // Dropping five low bits and keeping ten picks the slot: address 0x8040 gives 1026, then 1026 &
  // 1023 = 2. Address 0x40 also gives 2, so the dict comparison below is what tells the two apart.
  Entry& e = g_cache[((uintptr_t)dict >> 5) & 1023];
  uint64_t ver = oc::dict_stamp(dict);
  if (e.dict == dict && e.ver == ver) return &e;
  PyObject* f[F_COUNT];
  for (int i = 0; i < F_COUNT; ++i) {
    f[i] = PyDict_GetItemWithError(dict, g_fields[i]);
    // A field that is not in the instance dict rules out a snapshot. The caller then goes through
    // getattr, which reports the absence in the usual way.
    if (!f[i]) {
      PyErr_Clear();
      return nullptr;
    }
  }
  // Desc::plain answers true from the snapshot alone, so a descriptor that shadows a hook in its
  // own dict must never get one.
  for (int i = 0; i < H_COUNT; ++i) {
    if (PyDict_GetItemWithError(dict, g_hooks[i]) || PyErr_Occurred()) {
      PyErr_Clear();
      return nullptr;
    }
  }
  PyObject* attr = f[F_ATTR];
  PyObject* storage;
  // The same choice as storage_name, limited to exact strings: a non-empty attr is used as it is,
  // None or an empty one falls back to "_" plus the name, and other types get no snapshot.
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
  // If the dict changed during the lookups, the collected pointers may belong to an older state.
  // The slot is filled only when the stamp is still the one read at the start.
  if (oc::dict_stamp(dict) != ver) return nullptr;
  e.dict = dict;
  e.ver = ver;
  for (int i = 0; i < F_COUNT; ++i) e.f[i] = f[i];
  e.storage = storage;
  return &e;
}

PyObject* set_error_in_context(PyObject* exc_type, PyObject* msg) {
  // The pending error is taken out first, because the exception type must not be called with an
  // error set. If that call fails, its own error replaces the old one, which is dropped.
  PyObject* v = oc::fetch_error().release().ptr();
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

void name_attribute_error(const Desc& d) {
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return;
  PyObject *t, *v, *tb;
  PyErr_Fetch(&t, &v, &tb);
  // The value may still be missing or not yet an instance, as after PyErr_SetNone, and args can
  // only be read from an instance.
  PyErr_NormalizeException(&t, &v, &tb);
  if (v && PyExceptionInstance_Check(v)) {
    PyObject* args = ((PyBaseExceptionObject*)v)->args;
    // Only an empty exception is filled in: for a descriptor named "width" its args become
    // ("width",). One that already has a message, such as "can't set attribute", keeps it.
    // Failures while naming are cleared so that the original error survives.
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
  // Normalising does not attach the traceback to the exception object, so it is done by hand
  // before the error is restored.
  if (tb && v) PyException_SetTraceback(v, tb);
  PyErr_Restore(t, v, tb);
}

namespace {

// `_transform` as the descriptor sees it: the C one unless replaced.
PyObject* desc_transform(const Desc& d, PyObject* value, PyObject* rules) {
  if (d.plain(s_transform, o_transform)) return transform(value, rules);
  // Looked up on the descriptor, so a replacement defined as a method arrives bound and takes just
  // the value and the rules.
  Ref fn(PyObject_GetAttr(d.self, s_transform));
  if (!fn) return nullptr;
  PyObject* args[2] = {value, rules};
  return PyObject_Vectorcall(fn.p, args, 2, nullptr);
}

PyObject* storage_name(const Desc& d) {
  if (d.snap) return Py_NewRef(d.storage);
  Ref attr(d.field(s_attr));
  if (!attr) return nullptr;
  if (attr.p != Py_None) {
    // Without a snapshot attr may be of any type, and its truth decides. The test can run Python
    // code and fail, hence the negative case.
    int t = PyObject_IsTrue(attr.p);
    if (t < 0) return nullptr;
    if (t) return attr.release();
  }
  Ref name(d.field(s_name));
  if (!name) return nullptr;
  // The cache returns a borrowed name and callers of this function own their result. A null passes
  // through with its error still set.
  if (PyUnicode_CheckExact(name.p)) return Py_XNewRef(cached_storage(name.p));
  // A name that is not an exact str is joined with Python's own addition, so its type may define
  // the result.
  Ref under(PyUnicode_FromString("_"));
  if (!under) return nullptr;
  return PyNumber_Add(under.p, name.p);
}

// The get rules applied to a read value; a rejection reads as missing.
PyObject* get_rules(const Desc& d, PyObject* value) {
  Ref rules(d.field(s_gettype));
  if (!rules) return nullptr;
  PyObject* r = desc_transform(d, value, rules.p);
  // Only ValueError is turned into AttributeError, which lets hasattr and a three-argument getattr
  // treat the value as absent. Other exceptions from a rule reach the reader unchanged.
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
    // Plain defaults are returned at once: they are neither stored nor passed through the get
    // rules. The init kinds below are written to the instance first. With default=5 each read
    // yields 5 and the instance stays untouched; with init=5 the first read stores 5 and later
    // reads find it.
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
    // A failed initialiser stores nothing, so the next read runs it again. The write goes straight
    // to the storage name and does not apply this descriptor's set rules.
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
  // Without a default, the read uses ordinary attribute access, so that a miss produces a real
  // AttributeError to keep as context. The lookup below reports a miss as zero instead, without an
  // exception.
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
  // The rules run before anything is written, so a rejected value leaves the stored one in place.
  // Their error goes to the caller as raised, unlike in get_rules.
  Ref v(desc_transform(d, value, rules.p));
  if (!v) return -1;
  Ref storage(storage_name(d));
  if (!storage || PyObject_SetAttr(inst, storage.p, v.p) < 0) {
    // The fresh exception has no arguments, which is what allows name_attribute_error to put the
    // public attribute name in it. The original, which mentions the storage name, stays as its
    // context.
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) set_error_in_context(PyExc_AttributeError);
    return -1;
  }
  return 0;
}

int default_del(const Desc& d, PyObject* inst) {
  // Only the stored value is removed and defaults are not consulted, so deleting an attribute that
  // was never stored is an AttributeError even if reading it would succeed.
  Ref storage(storage_name(d));
  if (!storage || PyObject_DelAttr(inst, storage.p) < 0) {
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) set_error_in_context(PyExc_AttributeError);
    return -1;
  }
  return 0;
}

}  // namespace

// ------------------------------------------------------------ descriptor protocol

PyObject* ma_get(PyObject* self, PyObject* inst) {
  // Access through the class has no instance and yields the descriptor itself.
  if (!inst || inst == Py_None) return Py_NewRef(self);
  Desc d(self);
  Ref fget(d.field(s_get));
  if (!fget) return nullptr;
  if (fget.p == Py_None) {
    PyErr_SetString(PyExc_AttributeError, "unreadable attribute");
    return nullptr;
  }
  PyObject* r;
  // not_specified selects the default getter: the C function directly when the hook is the class's
  // own, otherwise whatever the descriptor's attribute resolves to. A callable getter receives
  // just the instance.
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

namespace {

// Serves both writes and deletes; as in the C slot convention, a null value means delete. Accessor
// results are discarded and only failure matters.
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
  // Subclasses are excluded even if they override nothing. The returned entry lies in the shared
  // cache and holds borrowed pointers, so a caller must take its own references before running any
  // Python code.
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
  // The attribute lookup below can run code that changes this descriptor or refills the cache
  // slot, so what is needed afterwards is held here, and the entry is not read again once that
  // lookup starts.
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
  // The shortest path: with no get rules the stored value is handed over together with its
  // reference.
  if (rc > 0 && rules.p == Py_None) return found;
  if (rc < 0) return nullptr;
  if (rc == 0 && value_default) return value_default.release();
  // Null when the lookup found nothing; default_missing then takes over and does not use it.
  Ref value(found);
  Desc d(self);
  PyObject* r = rc ? get_rules(d, value.p) : default_missing(d, inst, storage.p);
  if (!r) name_attribute_error(d);
  return r;
}

int ma_slot_set(PyObject* self, PyObject* inst, PyObject* value) {
  // Deletes skip the snapshot and go through ma_set.
  const Entry* e = value ? plain_entry(self) : nullptr;
  if (!e || !is_ns(e->f[F_SET])) return ma_set(self, inst, value);
  Ref storage(Py_NewRef(e->storage)), rules(Py_NewRef(e->f[F_TYPE]));
  Ref v(transform(value, rules.p));
  if (!v || PyObject_SetAttr(inst, storage.p, v.p) < 0) {
    // Only a failed write is wrapped. When the rules failed, v is null and their error stays,
    // though an AttributeError without arguments still gets the name below.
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
  // An explicit __get__ call takes the general path; the class argument is accepted but not used.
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
  // Called directly, this leaves an empty AttributeError unnamed. The name is added by ma_get when
  // the read came through there.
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

}  // namespace

void def_default_accessors(oc::Class& ma) {
  ma.def<ma_default_getter>("_default_getter", "inst", "Read the stored value or the default.")
      .def<ma_default_setter>("_default_setter", "inst, value",
                              "Store `value` through the set rules.")
      .def<ma_default_deleter>("_default_deleter", "inst", "Delete the stored value.");
}

void def_descriptor(oc::Class& ma) {
  ma.def<ma_dunder_get>("__get__", "inst, cls=None")
      .def<ma_dunder_set>("__set__", "inst, value")
      .def<ma_dunder_delete>("__delete__", "inst");
}

void set_descriptor_slots(py::handle cls) {
  oc::set_slot(cls, Py_tp_descr_get, (void*)ma_slot_get);
  // One slot handles both setting and deleting. Its presence makes instances data descriptors, so
  // they take precedence over an instance dict entry with the same name.
  oc::set_slot(cls, Py_tp_descr_set, (void*)ma_slot_set);
}

}  // namespace decorator
