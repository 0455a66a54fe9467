// Small helpers of the compiled subcommands (revert, templater, benchwriter).
#pragma once

#include <oc/oc.hpp>

namespace cli {

namespace py = pybind11;

inline py::object B(PyObject* p) { return py::reinterpret_borrow<py::object>(p); }
inline py::str S(const char* s) { return py::str(s); }

inline bool truth(py::handle v) { return oc::check(PyObject_IsTrue(v.ptr())) != 0; }
inline bool eq(py::handle a, py::handle b) {
  return oc::check(PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ)) != 0;
}
inline py::str text(py::handle v) {
  return py::reinterpret_steal<py::str>(oc::check(PyObject_Str(v.ptr())));
}
// The texts joined by `sep`: str() of each part.
inline py::str join(const char* sep, std::initializer_list<py::handle> parts) {
  py::list l;
  for (py::handle p : parts) l.append(PyUnicode_Check(p.ptr()) ? py::str(p) : text(p));
  return py::reinterpret_steal<py::str>(oc::check(PyUnicode_Join(S(sep).ptr(), l.ptr())));
}
inline py::str join(const char* sep, py::handle parts) {
  return py::reinterpret_steal<py::str>(oc::check(PyUnicode_Join(S(sep).ptr(), parts.ptr())));
}

// super(cls, self).__init__(*args, **kwargs)
inline void init_base(PyObject* cls, py::handle self, oc::Args& a) {
  py::object sup = B((PyObject*)&PySuper_Type)(B(cls), self);
  sup.attr("__init__")(*a.varargs(), **a.varkw());
}

// Bind a module name and the Global that reads it.
inline void bind(py::module_& m, oc::Global& g, const char* name, py::object value) {
  m.attr(name) = value;
  g.bind(m, name);
}

}  // namespace cli
