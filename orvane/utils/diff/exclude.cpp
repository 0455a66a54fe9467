// orvane.utils.diff: ExcludeList, the membership test of texts and
// regular expressions.
#include "diff.hpp"

namespace diffmod {

// ---------------------------------------------------------------- ExcludeList

int exclude_contains(PyObject* self, PyObject* item) {
  // Returns 1 for a hit, 0 for none and -1 with a Python error set. Patterns are tried first, over
  // the whole list, and equality only afterwards.
  OC_TRY
    PyObject* pattern = nullptr;
    py::object pattern_hold;
    // the scans below, polled by the walk's next step (a quiet walk runs no Python code here)
    oc::count_steps(PyList_GET_SIZE(self));
    // The size is read again on each turn because a match can run Python code that changes the
    // list.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(self); ++i) {
      PyObject* raw = PyList_GET_ITEM(self, i);
      if (PyUnicode_CheckExact(raw)) continue;
      // The pattern class is fetched at the first element that is not an exact text, so a list of
      // plain texts never looks it up.
      if (!pattern) {
        pattern_hold = g_Pattern();  // held across the matches
        pattern = pattern_hold.ptr();
      }
      py::object e = oc::borrow(raw);  // the list may change under the match
      if (!oc::isinstance(e, pattern)) continue;
      PyObject* m = PyObject_CallMethodOneArg(e.ptr(), OC_STR("match"), item);
      if (!m) {
        // A pattern refuses a non-text item with TypeError, so its text is tried instead: 5 is
        // matched as "5".
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        PyObject* txt = PyObject_Str(item);
        m = txt ? PyObject_CallMethodOneArg(e.ptr(), OC_STR("match"), txt) : nullptr;
        Py_XDECREF(txt);
        int hit = m ? PyObject_IsTrue(m) : -1;
        Py_XDECREF(m);
        if (hit == 1) return 1;
        PyErr_Clear();
        continue;
      }
      py::object mo = oc::steal(m);
      if (oc::truth(mo)) return 1;
    }
    // Calling the list type's own slot keeps this from coming back through the `__contains__` of
    // the class.
    if (!PyUnicode_CheckExact(item)) return PyList_Type.tp_as_sequence->sq_contains(self, item);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(self); ++i) {
      PyObject* e = PyList_GET_ITEM(self, i);
      if (PyUnicode_CheckExact(e)) {
        if (same_text(e, item)) return 1;
        continue;
      }
      // The comparison may run code that drops the element from the list, so it is kept alive
      // meanwhile.
      Py_INCREF(e);
      int r = PyObject_RichCompareBool(e, item, Py_EQ);
      Py_DECREF(e);
      // Passes on both a hit (1) and a failed comparison (-1).
      if (r != 0) return r;
    }
    return 0;
  OC_CATCH(-1)
}

py::object exclude_contains_method(py::handle self, oc::Args& a) {
  int r = exclude_contains(self.ptr(), a.raw(0));
  if (r < 0) throw py::error_already_set();
  return py::bool_(r == 1);
}

bool in_exclude(py::handle exclude, PyObject* key) {
  // Only the exact class takes the direct route; a subclass may override `__contains__` and goes
  // through the protocol.
  if (own_ExcludeList && Py_IS_TYPE(exclude.ptr(), (PyTypeObject*)own_ExcludeList)) {
    return oc::check(exclude_contains(exclude.ptr(), key)) == 1;
  }
  return oc::check(PySequence_Contains(exclude.ptr(), key)) == 1;
}

}  // namespace diffmod
