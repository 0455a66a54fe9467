// orvane.utils.sieve: the core protocol: construction, iteration, length, item access, equality, rebuild and raw key reads.
#include "context.hpp"

namespace sv {

// ------------------------------------------------------------ core protocol

py::object sieve_init(py::handle self, oc::Args& a) {
  py::object var = oc::borrow(a.raw(0));
  if (!oc::truth(var.ptr())) var = oc::steal(PyDict_New());
  // An empty input leaves var holding one new dict while the paths are built from another; a
  // non-empty input is the same object for both.
  py::object kept = oc::truth(var.ptr()) ? var : oc::steal(PyDict_New());
  oc::check(PyObject_SetAttr(self.ptr(), oc::intern("var"), kept.ptr()));
  py::object paths = oc::steal(PyObject_CallOneArg(g_ListDict().ptr(), var.ptr()));
  oc::check(PyObject_SetAttr(self.ptr(), oc::intern("paths"), paths.ptr()));
  return py::none();
}

PyObject* slot_iter(PyObject* self) {
  // C++ exceptions must not cross into the interpreter, so the slot turns one into a null return.
  OC_TRY
    return PyObject_GetIter(oc::getattr(self, OC_STR("paths")).ptr());
  OC_CATCH(nullptr)
}
// A null from the slot makes steal throw the pending Python error, so the method form fails just
// as the slot does.
py::object sieve_iter(py::handle self, oc::Args&) { return oc::steal(slot_iter(self.ptr())); }

PyObject* slot_repr(PyObject* self) {
  OC_TRY
    return fmt1("Sieve(paths={})", oc::getattr(self, OC_STR("paths")).ptr()).release().ptr();
  OC_CATCH(nullptr)
}
py::object sieve_repr(py::handle self, oc::Args&) { return oc::steal(slot_repr(self.ptr())); }

PyObject* slot_getitem(PyObject* self, PyObject* key) {
  OC_TRY
    return PyObject_GetItem(oc::getattr(self, OC_STR("paths")).ptr(), key);
  OC_CATCH(nullptr)
}
py::object sieve_getitem(py::handle self, oc::Args& a) { return oc::steal(slot_getitem(self.ptr(), a.raw(0))); }

Py_ssize_t slot_len(PyObject* self) {
  OC_TRY
    return PyObject_Length(oc::getattr(self, OC_STR("paths")).ptr());
  OC_CATCH(-1)
}
py::object sieve_len(py::handle self, oc::Args&) {
  Py_ssize_t n = slot_len(self.ptr());
  // The slot reports failure as -1 with the Python error set; here that becomes a C++ exception
  // again.
  if (n < 0) throw py::error_already_set();
  return pyint(n);
}

py::object sieve_eq(py::handle self, oc::Args& a) {
  py::object mine = oc::getattr(self.ptr(), OC_STR("paths"));
  py::object theirs = oc::getattr(a.raw(0), OC_STR("paths"));
  return oc::steal(PyObject_RichCompare(mine.ptr(), theirs.ptr(), Py_EQ));
}

py::object sieve_count(py::handle self, oc::Args&) {
  // Asks for the length through self, so a subclass with its own __len__ is counted by it, unlike
  // sieve_len, which reads paths directly.
  Py_ssize_t n = PyObject_Length(self.ptr());
  if (n < 0) throw py::error_already_set();
  return pyint(n);
}

py::object sieve_reconstruct(py::handle self, oc::Args&) {
  return oc::steal(PyObject_CallNoArgs(oc::getattr(oc::getattr(self.ptr(), "paths").ptr(), OC_STR("reconstruct")).ptr()));
}

py::object sieve_raw(py::handle self, oc::Args& a) {
  py::object keys = oc::call(g_str_to_list().ptr(), {a.raw(0)});
  py::object node = oc::steal(PyObject_CallNoArgs(oc::getattr(self.ptr(), OC_STR("reconstruct")).ptr()));
  // Each key is tried as text first, then as an int, on the node the key before led to. With {"a":
  // [10, 20]} and keys "a" and "1", the text "1" gives a TypeError on the list, then the int 1
  // gives 20.
  each(keys.ptr(), [&](PyObject* k) {
    py::object text = oc::steal(PyObject_Str(k));
    try {
      node = oc::steal(PyObject_GetItem(node.ptr(), text.ptr()));
      return;
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_KeyError) && !e.matches(PyExc_TypeError)) throw;
    }
    try {
      py::object n = oc::steal(PyNumber_Long(k));
      node = oc::steal(PyObject_GetItem(node.ptr(), n.ptr()));
    } catch (py::error_already_set& e) {
      // An IndexError, from a position past the end of a list, matches neither and reaches the
      // caller unchanged.
      if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_KeyError)) throw;
      py::object exc = oc::make_exc(py::handle(PyExc_KeyError),
                                    fmt1("'{} does not exists in the dictionary", k));
      oc::raise_in_context(exc, oc::caught(e));
    }
  });
  return node;
}

}  // namespace sv
