// Shared by the files of orvane.harness.standalone: module names read at
// each use, the operations registered by the frame, and small helpers.
#pragma once

#include <oc/oc.hpp>

#include <utility>

namespace standalone {

namespace py = pybind11;

// module attributes, read when used
extern oc::Global g_sys, g_argparse, g_partial, g_ChainMap, g_Lookup, g_load_class;
extern oc::Global g_conf, g_ops, g_sdk, g_parser, g_Timeout, g_TestScript;
extern oc::Global g_TestcaseVerificationOps, g_Template, g_Testcase, g_TrelvoInternalSignals;
extern oc::Global g_log, g_LEGACY_CLI, g_Standalone, g_OrvaneStandalones, g_OrvaneStandalone;
extern oc::Global g_CmdArgs;
// the classes themselves, for super()
extern PyObject* g_containers_cls;

inline bool contains(py::handle container, py::handle key) {
  return oc::check(PySequence_Contains(container.ptr(), key.ptr())) != 0;
}
inline py::object item(py::handle o, py::handle key) {
  return oc::steal(PyObject_GetItem(o.ptr(), key.ptr()));
}
inline py::object item(py::handle o, PyObject* key) { return item(o, py::handle(key)); }
inline void set_item(py::handle o, py::handle key, py::handle v) {
  oc::check(PyObject_SetItem(o.ptr(), key.ptr(), v.ptr()));
}
inline bool equal(py::handle a, py::handle b) {
  return oc::check(PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ)) != 0;
}
// the root of o's chain of `parent` links
py::object task_of(py::handle o);
// "{a}{sep}{b}" as str.format gives it
py::object joined(py::handle a, const char* sep, py::handle b);
// a, b = pair, with the interpreter's unpacking errors
std::pair<py::object, py::object> unpack2(py::handle pair);
// callable(**kwargs)
py::object call_kw(py::handle callable, py::handle args, py::handle kwargs);

// ---- operations, registered in order by the frame

// loaders
py::object load_trigger(py::handle self, oc::Args& a);
py::object load_verification(py::handle self, oc::Args& a);
py::object update_parameters(py::handle self, oc::Args& a);
py::object standalone_add_parameters(py::handle self, oc::Args& a);
py::object container_add_parameters(py::handle self, oc::Args& a);
// container
py::object container_init(py::handle self, oc::Args& a);
py::object name_expander(py::handle self, oc::Args& a);
py::object sorter(py::handle self, oc::Args& a);
py::object local_sections(py::handle self, oc::Args& a);
py::object container_iter(py::handle self, oc::Args& a);
py::object iter_init(py::handle self, oc::Args& a);
py::object iter_self(py::handle self, oc::Args& a);
py::object iter_next(py::handle self, oc::Args& a);
extern PyObject* g_iterator_cls;
// steps inside a running section
py::object run_orvane_sdk(py::handle self, oc::Args& a);

}  // namespace standalone
