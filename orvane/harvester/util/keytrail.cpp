// KeyTrail: a dictionary that records, in the process-wide KeyTrail.tracer,
// the key paths its readers used.
#include <oc/oc.hpp>

namespace py = pybind11;

namespace {

PyObject* s_key_map;
PyObject* s_dictname;
PyTypeObject* T_KeyTrail;
PyObject* g_tracer;      // KeyTrail.tracer (never replaced)
PyObject* d_keys;        // dict.keys, dict.values, dict.items, dict.pop, dict.get
PyObject* d_values;
PyObject* d_items;
PyObject* d_pop;
oc::Global g_deepcopy;


// An instance attribute, straight from the instance dictionary.
PyObject* inst_attr(PyObject* self, PyObject* name) {
  PyObject* idict = oc::instance_dict(self);
  if (idict) {
    PyObject* v = PyDict_GetItemWithError(idict, name);
    if (v) return v;
    if (PyErr_Occurred()) throw py::error_already_set();
  }
  PyErr_Format(PyExc_AttributeError, "'%.100s' object has no attribute '%U'",
               Py_TYPE(self)->tp_name, name);
  throw py::error_already_set();
}

void set_inst_attr(PyObject* self, PyObject* name, PyObject* v) {
  oc::check(PyObject_GenericSetAttr(self, name, v));
}

// The last trail read: its instance dictionary and key_map (by dict stamp)
// and the record set its name led to (by the record's stamp); stamps change
// on every write, so a hit means nothing was reassigned since.
// `keys` holds keys whose paths it put into that set; the record only grows,
// so while the set is no smaller than after that add they need no new add.
// A null `used` with a key_map: the trail's name had no record entry (a trail
// built by the constructor, say), so only a key with a path does anything.
struct LastRead {
  uint64_t inst_version = 0, tracer_version = 0, map_version = 0;
  PyObject* key_map = nullptr;  // borrowed from the unchanged instance dictionary
  PyObject* used = nullptr;     // borrowed from the unchanged record
  PyObject* name = nullptr;     // strong, while `used` is null: the name read then
  Py_ssize_t floor = 0;         // size of `used` after the last add
  PyObject* keys[8] = {};       // strong
  void forget() {
    for (PyObject*& k : keys) Py_CLEAR(k);
  }
} last;

inline size_t slot_of(PyObject* key) { return (size_t)(((uintptr_t)key * 0x9E3779B97F4A7C15ull) >> 61); }

// key_map[key], or null when the key has no path.
py::object path_of(PyObject* km, PyObject* key) {
  if (PyDict_Check(km)) {
    PyObject* found = PyDict_GetItemWithError(km, key);
    if (!found && PyErr_Occurred()) throw py::error_already_set();
    return oc::borrow(found);
  }
  PyObject* found = PyObject_GetItem(km, key);
  if (!found) {
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
    PyErr_Clear();
  }
  return py::reinterpret_steal<py::object>(found);
}

// Remember a trail whose name has no record entry (the stamps taken before
// the path look-up, which may run Python code).
void remember_no_entry(PyObject* idict, PyObject* km, PyObject* name) {
  last.forget();
  last.key_map = nullptr;
  Py_CLEAR(last.name);
  if (!idict || !PyDict_CheckExact(km)) return;
  last.inst_version = oc::dict_stamp(idict);
  last.tracer_version = oc::dict_stamp(g_tracer);
  last.map_version = oc::dict_stamp(km);
  last.key_map = km;
  last.used = nullptr;
  last.name = Py_NewRef(name);
}

// record() for the trail read last, unchanged since: key_map is an exact
// dict and the record's set an exact set, both held while the look-up and
// the add run.
int record_cached(PyObject* key, size_t slot) {
  PyObject* km = Py_NewRef(last.key_map);
  PyObject* used = Py_NewRef(last.used);
  PyObject* path = PyDict_GetItemWithError(km, key);
  int rc = 0;
  if (path) {
    Py_INCREF(path);
    rc = PySet_Add(used, path);
    // (the add may have run Python code that read another trail)
    if (rc == 0 && last.key_map == km && last.used == used) {
      Py_INCREF(key);
      Py_XSETREF(last.keys[slot], key);
      last.floor = PySet_GET_SIZE(used);
    }
    Py_DECREF(path);
  } else if (PyErr_Occurred()) {
    rc = -1;
  }
  Py_DECREF(used);
  Py_DECREF(km);
  return rc;
}

// Add the path of `key` to the record of this trail's parser. Every lookup
// may run Python code (a key's __eq__, a path's __hash__) that drops
// key_map, the name or the record's set: all are held while they run.
void record(PyObject* self, PyObject* key) {
  PyObject* idict = oc::instance_dict(self);
  py::object km, used;
  bool cached = false;
  size_t slot = slot_of(key);
  if (idict && last.key_map && oc::dict_stamp(idict) == last.inst_version &&
      oc::dict_stamp(g_tracer) == last.tracer_version) {
    if (oc::dict_stamp(last.key_map) != last.map_version) {
      last.forget();
      last.map_version = oc::dict_stamp(last.key_map);
    } else if (last.used && last.keys[slot] == key && PySet_GET_SIZE(last.used) >= last.floor) {
      return;  // (no Python code ran since the check: nothing to hold)
    }
    if (!last.used) {
      // still no entry for the name: as below, without reading it again
      py::object km_keep = oc::borrow(last.key_map), name = oc::borrow(last.name);
      if (!path_of(km_keep.ptr(), key)) return;
      oc::raise_arg(PyExc_KeyError, name);
    }
    if (record_cached(key, slot) < 0) throw py::error_already_set();
    return;
  } else {
    km = oc::borrow(inst_attr(self, s_key_map));
    py::object name = oc::borrow(inst_attr(self, s_dictname));
    used = oc::borrow(PyDict_GetItemWithError(g_tracer, name.ptr()));
    if (!used) {
      if (PyErr_Occurred()) throw py::error_already_set();
      remember_no_entry(idict, km.ptr(), name.ptr());
      // a key without a path records nothing, so it needs no entry
      if (!path_of(km.ptr(), key)) return;
      oc::raise_arg(PyExc_KeyError, name);
    }
    last.forget();
    last.key_map = nullptr;
    Py_CLEAR(last.name);
    if (idict && PyDict_CheckExact(km.ptr()) && PySet_CheckExact(used.ptr())) {
      last.inst_version = oc::dict_stamp(idict);
      last.tracer_version = oc::dict_stamp(g_tracer);
      last.map_version = oc::dict_stamp(km.ptr());
      last.key_map = km.ptr();
      last.used = used.ptr();
      cached = true;
    }
  }
  // a key added after conversion has no path: it reads as in a dict
  py::object path = path_of(km.ptr(), key);
  if (!path) return;
  if (PySet_Check(used.ptr()))
    oc::check(PySet_Add(used.ptr(), path.ptr()));
  else
    oc::call_method(used, OC_STR("add"), {path});
  // (the add may have run Python code that read another trail)
  if (cached && last.key_map == km.ptr() && last.used == used.ptr()) {
    Py_INCREF(key);
    Py_XSETREF(last.keys[slot], key);
    last.floor = PySet_GET_SIZE(used.ptr());
  }
}

inline bool is_trail(PyObject* o) {
  if (Py_TYPE(o) == T_KeyTrail) return true;
  return PyDict_Check(o) && PyType_IsSubtype(Py_TYPE(o), T_KeyTrail);
}

PyObject* lookup(PyObject* self, PyObject* key) {
  PyObject* v = PyDict_GetItemWithError(self, key);
  if (!v) {
    if (!PyErr_Occurred()) oc::raise_arg(PyExc_KeyError, key);
    throw py::error_already_set();
  }
  Py_INCREF(v);
  if (!is_trail(v)) {
    try {
      record(self, key);
    } catch (...) {
      Py_DECREF(v);
      throw;
    }
  }
  return v;
}

PyObject* kt_subscript(PyObject* self, PyObject* key) {
  OC_TRY
    return lookup(self, key);
  OC_CATCH(nullptr)
}

py::object kt_init(py::handle self, oc::Args& a) {
  py::object km = oc::steal(PyDict_New());
  set_inst_attr(self.ptr(), s_key_map, km.ptr());
  set_inst_attr(self.ptr(), s_dictname, Py_None);
  py::dict kw = a.varkw();
  oc::check(PyDict_Type.tp_init(self.ptr(), a.varargs().ptr(), PyDict_GET_SIZE(kw.ptr()) ? kw.ptr() : nullptr));
  return py::none();
}

py::object kt_getitem(py::handle self, oc::Args& a) { return oc::steal(lookup(self.ptr(), a.raw(0))); }

py::object kt_get(py::handle self, oc::Args& a) {
  PyObject* v = PyDict_GetItemWithError(self.ptr(), a.raw(0));
  if (!v) {
    if (PyErr_Occurred()) throw py::error_already_set();
    return py::none();
  }
  py::object keep = oc::borrow(v);
  if (!is_trail(v)) record(self.ptr(), a.raw(0));
  return keep;
}

void record_level(PyObject* self) {
  py::object keys = oc::steal(PyDict_Keys(self));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.ptr()); ++i) {
    oc::poll_signals();
    record(self, PyList_GET_ITEM(keys.ptr(), i));
  }
}

py::object kt_keys(py::handle self, oc::Args&) {
  record_level(self.ptr());
  return oc::steal(PyObject_CallOneArg(d_keys, self.ptr()));
}

py::object kt_values(py::handle self, oc::Args&) {
  oc::call_method(self, OC_STR("keys"));
  return oc::steal(PyObject_CallOneArg(d_values, self.ptr()));
}

py::object kt_items(py::handle self, oc::Args&) {
  oc::call_method(self, OC_STR("keys"));
  return oc::steal(PyObject_CallOneArg(d_items, self.ptr()));
}

py::object convert(PyObject* d, PyObject* name, PyObject* parent_key);

// The parent path of a level: what its key paths share (None at the root).
py::object parent_of(PyObject* self) {
  PyObject* km = inst_attr(self, s_key_map);
  PyObject *k, *v;
  Py_ssize_t pos = 0;
  if (PyDict_Next(km, &pos, &k, &v) && PyTuple_Check(v) && PyTuple_GET_SIZE(v) > 1) {
    py::object head = oc::steal(PyTuple_GetSlice(v, 0, PyTuple_GET_SIZE(v) - 1));
    return oc::steal(PySequence_List(head.ptr()));
  }
  return py::none();
}

py::object kt_copy(py::handle self, oc::Args&) {
  py::object plain = oc::steal(PyDict_Copy(self.ptr()));
  py::object parent = parent_of(self.ptr());
  py::object name = oc::borrow(inst_attr(self.ptr(), s_dictname));
  return convert(plain.ptr(), name.ptr(), parent.ptr());
}

py::object kt_pop(py::handle self, oc::Args& a) {
  PyObject* key = a.raw(0);
  record(self.ptr(), key);
  PyObject* args[2] = {self.ptr(), key};
  return oc::steal(PyObject_Vectorcall(d_pop, args, 2, nullptr));
}

bool atomic(PyObject* o) {
  return PyUnicode_CheckExact(o) || PyLong_CheckExact(o) || PyFloat_CheckExact(o) ||
         PyBool_Check(o) || o == Py_None || PyBytes_CheckExact(o);
}

// deepcopy(parent_key) + [key]: keys that deepcopy returns as they are skip it.
py::object child_path(PyObject* parent, bool parent_atomic, PyObject* key) {
  py::object p = parent_atomic ? oc::steal(PySequence_List(parent))
                               : oc::steal(PyObject_CallOneArg(g_deepcopy.get().ptr(), parent));
  // a parent_key that is no list fails as its append would
  if (PyList_CheckExact(p.ptr()))
    oc::check(PyList_Append(p.ptr(), key));
  else
    oc::call_method(p, OC_STR("append"), {key});
  return p;
}

py::object convert(PyObject* d, PyObject* name, PyObject* parent_key) {
  oc::RecursionGuard guard(" in KeyTrail.convert");
  py::object parent = parent_key == Py_None ? oc::steal(PyList_New(0)) : oc::borrow(parent_key);
  py::object r = oc::steal(PyObject_CallNoArgs((PyObject*)T_KeyTrail));
  py::object km_ref = oc::borrow(inst_attr(r.ptr(), s_key_map));
  PyObject* km = km_ref.ptr();
  py::object items = is_trail(d) ? oc::steal(PyObject_CallOneArg(d_items, d))
                                 : oc::call_method(d, OC_STR("items"));
  bool parent_atomic = PyList_CheckExact(parent.ptr());
  if (parent_atomic) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(parent.ptr()) && parent_atomic; ++i)
      parent_atomic = atomic(PyList_GET_ITEM(parent.ptr(), i));
  }
  py::object it = oc::steal(PyObject_GetIter(items.ptr()));
  while (PyObject* kv = PyIter_Next(it.ptr())) {
    py::object kvo = oc::steal(kv);
    oc::poll_signals();
    py::object k = oc::steal(PySequence_GetItem(kv, 0));
    py::object v = oc::steal(PySequence_GetItem(kv, 1));
    py::object path = child_path(parent.ptr(), parent_atomic, k.ptr());
    py::object tpath = oc::steal(PySequence_Tuple(path.ptr()));
    oc::check(PyDict_SetItem(km, k.ptr(), tpath.ptr()));
    if (PyDict_Check(v.ptr())) {
      py::object sub = convert(v.ptr(), name, path.ptr());
      oc::check(PyDict_SetItem(r.ptr(), k.ptr(), sub.ptr()));
    } else {
      oc::check(PyDict_SetItem(r.ptr(), k.ptr(), v.ptr()));
    }
  }
  if (PyErr_Occurred()) throw py::error_already_set();
  set_inst_attr(r.ptr(), s_dictname, name);
  return r;
}

py::object kt_convert(py::handle, oc::Args& a) { return convert(a.raw(0), a.raw(1), a.raw(2)); }

}  // namespace

OC_MODULE(keytrail, m) {
  s_key_map = oc::intern("key_map");
  s_dictname = oc::intern("dictname");
  py::module_ builtins = py::module_::import("builtins");
  py::object dict = builtins.attr("dict");
  PyObject* dd = oc::type_dict(dict.ptr());
  d_keys = Py_NewRef(PyDict_GetItemString(dd, "keys"));
  d_values = Py_NewRef(PyDict_GetItemString(dd, "values"));
  d_items = Py_NewRef(PyDict_GetItemString(dd, "items"));
  d_pop = Py_NewRef(PyDict_GetItemString(dd, "pop"));
  m.attr("deepcopy") = py::module_::import("copy").attr("deepcopy");
  g_deepcopy.bind(m, "deepcopy");

  g_tracer = PyDict_New();
  oc::Class kt(m, "KeyTrail", py::make_tuple(dict),
               "A dictionary that records in KeyTrail.tracer (parser name -> set of key-path\n"
               "tuples) the keys its readers used. Build traced trees with KeyTrail.convert.");
  kt.set("tracer", g_tracer)
      .def<kt_init>("__init__", "*args, **kwargs")
      .def<kt_getitem>("__getitem__", "key")
      .def<kt_get>("get", "key", "The value of `key`, or None; records a leaf's path.")
      .def<kt_keys>("keys", "", "The keys view; records the path of every key of this level.")
      .def<kt_values>("values", "", "The values view; records as keys() does.")
      .def<kt_items>("items", "", "The items view; records as keys() does.")
      .def<kt_copy>("copy", "", "A new KeyTrail tree of the same data; records nothing.")
      .def<kt_pop>("pop", "key", "Remove `key` and return its value; records its path first.")
      .def_static<kt_convert>("convert", "d, name, parent_key=None",
                              "A new KeyTrail tree of dictionary `d` recording under `name`.");
  py::object cls = kt.finish();
  T_KeyTrail = (PyTypeObject*)cls.ptr();
  oc::set_slot(cls, Py_mp_subscript, (void*)kt_subscript);
}
