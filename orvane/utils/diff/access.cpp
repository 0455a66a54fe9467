// orvane.utils.diff: how the walk reads keys, values and paths of each kind
// of object, and the exclusion callables.
#include "diff.hpp"

namespace diffmod {

// ---------------------------------------------------------------- access rules

py::object get_keys(PyObject* obj, unsigned k) {
  // The kind bits may overlap, so the order of these tests decides which rule wins. The result is
  // whatever `keys()` returns, not necessarily a list.
  if (k & (K_DICT | K_SAD)) return oc::steal(PyObject_CallMethodNoArgs(obj, OC_STR("keys")));
  // Keys are the names in the instance's own `__dict__`, so a plain class attribute is not among
  // them.
  if (k & K_OBJECT) {
    py::object d = oc::getattr(obj, OC_STR("__dict__"));
    return oc::steal(PyObject_CallMethodNoArgs(d.ptr(), OC_STR("keys")));
  }
  if (k & K_CONFIG) {
    py::object c = oc::getattr(obj, OC_STR("config"));
    return oc::steal(PyObject_CallMethodNoArgs(c.ptr(), OC_STR("keys")));
  }
  // The keys of a sequence are its positions, counted by iterating: three elements give [0, 1, 2].
  if (k & K_SEQ) {
    py::object out = oc::steal(PyList_New(0));
    py::object it = oc::steal(PyObject_GetIter(obj));
    Py_ssize_t n = 0;
    while (PyObject* raw = PyIter_Next(it.ptr())) {
      Py_DECREF(raw);
      oc::poll_signals();
      oc::check(PyList_Append(out.ptr(), py::int_(n++).ptr()));
    }
    // PyIter_Next returns null both at the end and on failure, so only the error flag tells a full
    // count from a broken one.
    if (PyErr_Occurred()) throw py::error_already_set();
    return out;
  }
  unsupported(obj);
}

py::object get_value(PyObject* obj, unsigned k, PyObject* name) {
  // Only an exact dict is read directly; a subclass goes through PyObject_GetItem below, so its
  // own `__getitem__` or `__missing__` still applies.
  if (PyDict_CheckExact(obj)) {
    PyObject* v = PyDict_GetItemWithError(obj, name);
    if (v) return oc::borrow(v);
    // A null result may also mean that hashing or comparing the key failed; that error must not
    // turn into a KeyError.
    if (PyErr_Occurred()) throw py::error_already_set();
    oc::raise_arg(PyExc_KeyError, name);
  }
  if (k & (K_DICT | K_SAD | K_SEQ)) return oc::steal(PyObject_GetItem(obj, name));
  if (k & K_OBJECT) return oc::steal(PyObject_GetAttr(obj, name));
  if (k & K_CONFIG) {
    py::object c = oc::getattr(obj, OC_STR("config"));
    return oc::steal(PyObject_GetItem(c.ptr(), name));
  }
  unsupported(obj);
}

py::object get_path(PyObject* obj, unsigned k, PyObject* path, PyObject* key) {
  // At the root the path is the key's text alone. Below it, path "a" and key "b" give "a", a
  // newline, then "b". This test precedes the kind tests, so an empty path never reaches
  // unsupported().
  if (PyUnicode_Check(path) ? PyUnicode_GET_LENGTH(path) == 0 : eq(path, OC_STR(""))) return to_str(key);
  if (k & (K_DICT | K_SAD | K_OBJECT | K_CONFIG)) return cat({path, OC_STR("\n"), to_str(key).ptr()});
  if (k & K_SEQ) return cat({path, OC_STR("\n"), index_name(key).ptr()});
  unsupported(obj);
}

bool is_recursive(PyObject* a, PyObject* b) {
  if (PyDict_Check(a) && PyDict_Check(b)) return true;
  if (PyList_Check(a) && PyList_Check(b)) return true;
  if (PyTuple_Check(a) && PyTuple_Check(b)) return true;
  if (plain_scalar(a) || plain_scalar(b)) return false;
  unsigned ka = kinds(a), kb = kinds(b);
  // Both sides must share one of these kinds. With ka = K_SA | K_BASE = 24 and kb = K_BASE = 16,
  // 24 & 16 & 26 leaves 16, so the walk descends.
  return ka & kb & (K_SAD | K_SA | K_BASE);
}

py::object m_find_parent_class(py::handle self, oc::Args& a);

py::object find_parent_class(py::handle self, PyObject* obj) {
  // The climb recurses in C++ once per parent, so its depth has to be bounded here.
  oc::RecursionGuard guard(" in _find_parent_class");
  PyObject* parent = PyObject_GetAttr(obj, OC_STR("parent"));
  if (parent) {
    py::object p = oc::steal(parent);
    py::object fn = oc::getattr(self, OC_STR("_find_parent_class"));
    // The method is looked up again at each step, so an override takes over the rest of the climb.
    if (is_own<m_find_parent_class>(fn, self)) {
      return find_parent_class(self, p.ptr());
    }
    return oc::steal(PyObject_CallOneArg(fn.ptr(), p.ptr()));
  }
  // a parent chain that loops ends in the recursion error
  if (!PyErr_ExceptionMatches(PyExc_Exception) || PyErr_ExceptionMatches(PyExc_RecursionError)) {
    throw py::error_already_set();
  }
  PyErr_Clear();
  // Any other failure to read `parent` marks the top of the chain, and the class of that last
  // object is the answer.
  return oc::getattr(obj, OC_STR("__class__"));
}

py::object convert(py::handle self, PyObject* obj, unsigned k, PyObject* var) {
  // item-access kinds keep their keys as they are
  if (k & (K_DICT | K_SEQ | K_SAD | K_CONFIG)) return oc::borrow(var);
  // A key without `startswith`, such as an int, raises AttributeError and is kept unchanged.
  PyObject* r = PyObject_CallMethodOneArg(var, OC_STR("startswith"), OC_STR("_"));
  if (!r) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return oc::borrow(var);
  }
  if (!oc::truth(oc::steal(r))) return oc::borrow(var);
  // Just one character is dropped: "_lr" becomes "lr", and "__x" becomes "_x".
  py::object short_name = oc::steal(PySequence_GetSlice(var, 1, PY_SSIZE_T_MAX));
  py::object cls = oc::steal(PyObject_CallMethodOneArg(self.ptr(), OC_STR("_find_parent_class"), obj));
  // Only the existence of the short name on the class matters, so the value found is released at
  // once. If the lookup fails with an ordinary exception, the original name stays.
  PyObject* found = PyObject_GetAttr(cls.ptr(), short_name.ptr());
  if (found) {
    Py_DECREF(found);
    return short_name;
  }
  if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
  PyErr_Clear();
  return oc::borrow(var);
}

// These wrappers receive only the object from Python, so they work out its kinds afresh, where
// Hooks passes them in.
py::object m_get_keys(py::handle, oc::Args& a) { return get_keys(a.raw(0), kinds(a.raw(0))); }
py::object m_get_attr(py::handle, oc::Args& a) { return get_value(a.raw(0), kinds(a.raw(0)), a.raw(1)); }
py::object m_get_path(py::handle, oc::Args& a) {
  return get_path(a.raw(0), kinds(a.raw(0)), a.raw(1), a.raw(2));
}
py::object m_is_recursive(py::handle, oc::Args& a) { return py::bool_(is_recursive(a.raw(0), a.raw(1))); }
py::object m_convert(py::handle self, oc::Args& a) {
  return convert(self, a.raw(0), kinds(a.raw(0)), a.raw(1));
}
py::object m_find_parent_class(py::handle self, oc::Args& a) { return find_parent_class(self, a.raw(0)); }

bool execute_callables(py::handle self, PyObject* key, PyObject* path) {
  py::object calls = oc::getattr(self, OC_STR("_callables"));
  // An exact empty list answers without creating an iterator or calling anything.
  if (PyList_CheckExact(calls.ptr()) && PyList_GET_SIZE(calls.ptr()) == 0) return false;
  static PyObject* kw = oc::kwnames({"_path"});
  py::object it = oc::steal(PyObject_GetIter(calls.ptr()));
  while (PyObject* raw = PyIter_Next(it.ptr())) {
    py::object fn = oc::steal(raw);
    oc::poll_signals();
    // The key goes in by position and the path as the keyword `_path`. The first true answer ends
    // the loop, so later callables are not run.
    if (oc::truth(oc::call(fn, {key, path}, kw))) return true;
  }
  if (PyErr_Occurred()) throw py::error_already_set();
  return false;
}

py::object m_execute_callables(py::handle self, oc::Args& a) {
  return py::bool_(execute_callables(self, a.raw(0), a.raw(1)));
}

}  // namespace diffmod
