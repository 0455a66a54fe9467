// Path: a key-path tuple whose text elements on the left of == are
// patterns and whose Any elements are wildcards.
#include "engine.hpp"

namespace schema_engine {

// ---------------------------------------------------------------- Path

PyObject* g_recache;  // pattern text -> compiled pattern's match

// Compiles pat on a miss and caches the bound match. The match is tied to the start of s only, so
// "ab" accepts "abc".
bool pattern_match(PyObject* pat, PyObject* s) {
  PyObject* m = PyDict_GetItemWithError(g_recache, pat);
  if (!m) {
    if (PyErr_Occurred()) throw py::error_already_set();
    py::object rx = oc::steal(PyObject_CallMethodOneArg(g_re.get().ptr(), s_compile, pat));
    py::object mm = oc::getattr(rx.ptr(), s_match);
    // Clearing comes before the insertion because m is only borrowed below and the new entry is
    // what keeps it alive. The cache holds at most 2049 patterns.
    if (PyDict_GET_SIZE(g_recache) > 2048) PyDict_Clear(g_recache);
    oc::check(PyDict_SetItem(g_recache, pat, mm.ptr()));
    m = mm.ptr();
  }
  py::object r = oc::steal(PyObject_CallOneArg(m, s));
  return r.ptr() != Py_None;
}

bool elem_eq(PyObject* x0, PyObject* y0, bool patterns) {
  py::object x = unwrap(x0), y = unwrap(y0);
  bool ok;
  if (patterns && PyUnicode_CheckExact(x.ptr()) && PyUnicode_CheckExact(y.ptr()))
    ok = pattern_match(x.ptr(), y.ptr());
  else
    ok = eq(x.ptr(), y.ptr());
  // A wildcard on either side wins, but the comparison has already run, so an error it raises
  // still comes through.
  return ok || is_any(x.ptr()) || is_any(y.ptr());
}

bool path_eq(PyObject* a, PyObject* b, Py_ssize_t upto, bool patterns) {
  for (Py_ssize_t i = 0; i < upto; ++i)
    if (!elem_eq(PyTuple_GET_ITEM(a, i), PyTuple_GET_ITEM(b, i), patterns)) return false;
  return true;
}

// Not symmetric: the left side supplies the patterns, so ("a.*",) == ("abc",) holds and the
// reverse does not. A plain tuple as b is unequal whatever it holds.
bool path_equal(PyObject* a, PyObject* b) {
  if (!PyObject_TypeCheck(b, T_Path)) return false;
  Py_ssize_t n = PyTuple_GET_SIZE(a);
  if (n != PyTuple_GET_SIZE(b)) return false;
  return path_eq(a, b, n, true);
}

py::object path_hash_py(py::handle self, oc::Args&) {
  Py_hash_t h = PyTuple_Type.tp_hash(self.ptr());
  if (h == -1) throw py::error_already_set();
  return oc::steal(PyLong_FromSsize_t(h));
}

py::object path_eq_py(py::handle self, oc::Args& a) {
  return oc::borrow(path_equal(self.ptr(), a.raw(0)) ? Py_True : Py_False);
}

PyObject* path_richcompare(PyObject* self, PyObject* other, int op) {
  // Patterns apply to == alone; != and the orderings use the tuple's own comparison.
  if (op != Py_EQ) return PyTuple_Type.tp_richcompare(self, other, op);
  OC_TRY
    return Py_NewRef(path_equal(self, other) ? Py_True : Py_False);
  OC_CATCH(nullptr)
}

Py_hash_t path_hash(PyObject* self) { return PyTuple_Type.tp_hash(self); }

py::object path_is_dynamic(py::handle self, oc::Args&) {
  return oc::borrow(path_dynamic(self.ptr()) ? Py_True : Py_False);
}

void missing_from_impl(PyObject* self, const std::vector<py::object>& known, py::object& seen,
                       py::object& out) {
  oc::RecursionGuard guard(" in Path.missing_from");
  Py_ssize_t n = PyTuple_GET_SIZE(self);
  if (!path_dynamic(self)) {
    for (auto& k : known) {
      oc::poll_signals();
      bool same = true;
      for (Py_ssize_t i = 0; i < n && same; ++i)
        same = eq(PyTuple_GET_ITEM(k.ptr(), i), PyTuple_GET_ITEM(self, i));
      if (same) return;
    }
    // The full slice of a Path is a plain tuple, so the set compares by the tuple's rules and not
    // by patterns.
    py::object t = oc::steal(PyTuple_GetSlice(self, 0, n));
    if (!oc::check(PySet_Contains(seen.ptr(), t.ptr()))) {
      oc::check(PySet_Add(seen.ptr(), t.ptr()));
      oc::check(PyList_Append(out.ptr(), t.ptr()));
    }
    return;
  }
  // Fills each wildcard with the key of every known path that agrees up to and including that
  // position, then expands the result again. For (Any, "b") with known ("x", "b") and ("y", "c"),
  // the first candidate is already known and ("y", "b") is reported. With no known paths nothing
  // is reported. Several wildcards can be filled in different orders and reach the same path,
  // which `seen` filters out.
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (!is_any(PyTuple_GET_ITEM(self, i))) continue;
    for (auto& k : known) {
      oc::poll_signals();
      if (!path_eq(k.ptr(), self, i + 1, false)) continue;
      PyObject* np = oc::check(PyTuple_New(n));
      py::object npo = oc::steal(np);
      for (Py_ssize_t j = 0; j < n; ++j) {
        PyObject* e = j == i ? Py_NewRef(PyTuple_GET_ITEM(k.ptr(), i))
                             : unwrap(PyTuple_GET_ITEM(self, j)).release().ptr();
        PyTuple_SET_ITEM(np, j, e);
      }
      missing_from_impl(np, known, seen, out);
    }
  }
}

py::object path_missing_from(py::handle self, oc::Args& a) {
  Py_ssize_t n = PyTuple_GET_SIZE(self.ptr());
  std::vector<py::object> known;
  py::object it = oc::steal(PyObject_GetIter(a.raw(0)));
  while (PyObject* k = PyIter_Next(it.ptr())) {
    py::object ko = oc::steal(k);
    oc::poll_signals();
    py::object t = oc::steal(PySequence_Tuple(k));
    // Paths of another length cannot match, and missing_from_impl indexes the known ones up to n
    // unchecked.
    if (PyTuple_GET_SIZE(t.ptr()) == n) known.push_back(t);
  }
  // PyIter_Next returns null both at the end and on an error.
  if (PyErr_Occurred()) throw py::error_already_set();
  py::object seen = oc::steal(PySet_New(nullptr));
  py::object out = oc::steal(PyList_New(0));
  missing_from_impl(self.ptr(), known, seen, out);
  return out;
}

}  // namespace schema_engine
