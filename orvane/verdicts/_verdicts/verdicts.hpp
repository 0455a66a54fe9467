// orvane.verdicts._verdicts: what the module's files share: the module
// globals, the format and logging helpers, flatten into a list or set, and
// the functions that add each file's classes to the module.
#pragma once

#include <oc/oc.hpp>

#include <utility>

namespace verdicts {

namespace py = pybind11;

// Module globals, read at each use (outside code may replace them).
extern oc::Global g_logger, g_collections, g_time, g_SequenceMatcher, g_signature, g_DEFAULT_INTERVAL;
extern oc::Global g_isstr, g_flatten, g_print_func;
extern oc::Global g_FalseSignal, g_TrueSignal, g_TimedPredicate, g_AndPredicate, g_IterableEqual;

// f.format(*args)
template <class... A>
py::object fmt(const char* f, A&&... args) {
  return py::reinterpret_borrow<py::str>(oc::intern(f)).attr("format")(std::forward<A>(args)...);
}

inline py::object class_name(py::handle self) {
  return oc::getattr(oc::getattr(self, OC_STR("__class__")), OC_STR("__name__"));
}

inline bool log_enabled(int level) {
  py::object lv = oc::steal(PyLong_FromLong(level));
  return oc::truth(oc::call_method(g_logger(), OC_STR("isEnabledFor"), {lv}));
}
inline void log_at(PyObject* method, py::handle msg) { oc::getattr(g_logger(), method)(msg); }

// list(flatten(seq)) and set(flatten(seq)), through the module's `flatten`.
py::object flatten_list(py::handle seq);
py::object flatten_set(py::handle seq);

// The dump's status words: `untested` before the first test, then `yes` or `no`.
py::object status_piece(py::handle self, const char* untested, const char* yes, py::object no);

// The flatten iterator's type and the objects its fast paths recognise.
void init_flatten(py::module_& m);
// Each file adds its functions and classes, in the module's order.
void add_signals(py::module_& m);
void add_flatten(py::module_& m);
py::tuple add_predicate(py::module_& m);  // the bases of every predicate class
void add_timed(py::module_& m, py::tuple pbase);
void add_logic(py::module_& m, py::tuple pbase);
void add_comparisons(py::module_& m, py::tuple pbase);

}  // namespace verdicts
