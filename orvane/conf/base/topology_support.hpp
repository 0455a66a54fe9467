// Helpers shared by the configuration link and testbed modules.
#pragma once

#include <oc/oc.hpp>

namespace topo {

namespace py = pybind11;

// super(cls, obj)
inline py::object super_of(py::handle cls, py::handle obj) {
  return oc::steal(PyObject_CallFunctionObjArgs((PyObject*)&PySuper_Type, cls.ptr(),
                                                obj.ptr(), nullptr));
}

// super(cls, self).__init__(name=name, **kwargs)
inline void super_init(py::handle cls, py::handle self, py::handle name, py::handle kwargs) {
  py::dict kw;
  kw[py::handle(oc::intern("name"))] = name;
  oc::check(PyDict_Update(kw.ptr(), kwargs.ptr()));
  py::object init = oc::getattr(super_of(cls, self), OC_STR("__init__"));
  oc::steal(PyObject_Call(init.ptr(), py::tuple().ptr(), kw.ptr()));
}

// True unless the interpreter runs with assertions off (-O).
inline bool assertions_on() {
  PyObject* v = PyDict_GetItemWithError(PyEval_GetBuiltins(), oc::intern("__debug__"));
  if (!v && PyErr_Occurred()) throw py::error_already_set();
  return v == nullptr || v == Py_True;
}

// obj._find_objects(*rs, iterable=, count=, cls=[, obj_state=], **filters)
inline py::object find_objects(py::handle self, py::handle rs, py::handle iterable,
                               py::handle count, py::handle cls, py::handle obj_state,
                               py::handle filters) {
  py::dict kw;
  kw[py::handle(oc::intern("iterable"))] = iterable;
  kw[py::handle(oc::intern("count"))] = count;
  kw[py::handle(oc::intern("cls"))] = cls;
  if (obj_state) kw[py::handle(oc::intern("obj_state"))] = obj_state;
  oc::check(PyDict_Update(kw.ptr(), filters.ptr()));
  py::object fn = oc::getattr(self, OC_STR("_find_objects"));
  return oc::steal(PyObject_Call(fn.ptr(), rs.ptr(), kw.ptr()));
}

// Apply `decorate` to the members `names` of `cls`, in place.
template <size_t N>
void wrap_members(py::handle cls, py::handle decorate, const char* const (&names)[N]) {
  py::object dict = oc::getattr(cls, OC_STR("__dict__"));
  for (const char* name : names) {
    py::object fn = oc::steal(PyObject_GetItem(dict.ptr(), oc::intern(name)));
    oc::setattr(cls, name, decorate(fn));
  }
}

// Give a query wrapper the signature of the query it wraps, class default
// included (a text signature can only hold literal defaults):
// (self, /, *rs, iterable=None, count=None, cls=<cls>[, obj_state='active'], **kwargs)
inline void query_signature(py::handle wrapper, py::handle cls_default, bool with_state) {
  py::module_ inspect = py::module_::import("inspect");
  py::object P = inspect.attr("Parameter");
  py::list ps;
  ps.append(P("self", P.attr("POSITIONAL_ONLY")));
  ps.append(P("rs", P.attr("VAR_POSITIONAL")));
  py::object kw_only = P.attr("KEYWORD_ONLY");
  ps.append(P("iterable", kw_only, py::arg("default") = py::none()));
  ps.append(P("count", kw_only, py::arg("default") = py::none()));
  ps.append(P("cls", kw_only, py::arg("default") = cls_default));
  if (with_state) ps.append(P("obj_state", kw_only, py::arg("default") = py::str("active")));
  ps.append(P("kwargs", P.attr("VAR_KEYWORD")));
  oc::setattr(wrapper, "__signature__", inspect.attr("Signature")(ps));
}

}  // namespace topo
