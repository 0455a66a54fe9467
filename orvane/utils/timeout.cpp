// orvane.utils.timeout: a wall-clock polling deadline for retry loops, and a
// section result recorded now and handed to the section later.
#include <oc/oc.hpp>

namespace py = pybind11;

namespace {

// Both globals are bound to module attributes in the module init below, so no function here may
// run before that init has called bind.
oc::Global g_time, g_log;
// Fixes the length of three parallel arrays: index i must mean the same outcome in RESULT_NAMES,
// SIGNALS and g_results.
constexpr int NRESULTS = 7;
// result object (module global) and the container signal that applies it
const char* const RESULT_NAMES[NRESULTS] = {"Passed", "Failed", "Aborted", "Errored",
                                            "Skipped", "Blocked", "Passx"};
const char* const SIGNALS[NRESULTS] = {"passed", "failed", "aborted", "errored",
                                       "skipped", "blocked", "passx"};
oc::Global g_results[NRESULTS];

// time.time() counts in seconds, which makes seconds the unit of max_time, interval and every
// deadline computed from them.
py::object now() { return g_time().attr("time")(); }

void info(py::handle text) { g_log().attr("info")(text); }

bool logging_on(py::handle self) { return !oc::truth(self.attr("disable_log")); }

// max_time and interval both None: an unbounded timeout that does nothing
bool unbounded(py::handle self) {
  // Both have to be None. With only max_time None, callers go on to the deadline sum, where adding
  // None raises TypeError.
  return self.attr("max_time").is_none() && self.attr("interval").is_none();
}

// ---------------------------------------------------------------- Timeout

py::object timeout_init(py::handle self, oc::Args& a) {
  py::setattr(self, "max_time", a[0]);
  py::setattr(self, "interval", a[1]);
  // The clock starts at construction, not at the first iterate call, so work done between the two
  // uses up max_time.
  py::setattr(self, "snapshot_time", now());
  py::setattr(self, "one_more_time", py::bool_(false));
  // Starts at 1 because sleep reports the count before raising it: the first sleep speaks of 1
  // attempt.
  py::setattr(self, "count", py::int_(1));
  py::setattr(self, "disable_log", a[2]);
  // The test is truthiness, so a max_time or interval of 0 suppresses this message just as None
  // does.
  if (oc::truth(a[0]) && oc::truth(a[1]) && !oc::truth(a[2])) {
    info(py::str("Starting a timeout with maximum time of {mt} seconds with interval of {i} "
                 "seconds, Test case will fail after the maximum time set")
             .attr("format")(py::arg("mt") = a[0], py::arg("i") = a[1]));
  }
  return py::none();
}

// Recomputed on each read, so a later change to snapshot_time or max_time moves the deadline at
// once. A snapshot of 100 with max_time 30 gives 130.
py::object timeout_deadline(py::handle self) {
  py::object snap = self.attr("snapshot_time"), max_time = self.attr("max_time");
  return oc::steal(PyNumber_Add(snap.ptr(), max_time.ptr()));
}

py::object timeout_iterate(py::handle self, oc::Args&) {
  if (unbounded(self)) return py::bool_(false);
  // This grant has to be checked before the clock. It is set by a shortened sleep that ends at
  // about the deadline, where the time comparison below would already refuse the attempt. Clearing
  // it makes the grant good for one call.
  if (oc::truth(self.attr("one_more_time"))) {
    if (logging_on(self)) info(py::str("Performing the last attempt"));
    py::setattr(self, "one_more_time", py::bool_(false));
    return py::bool_(true);
  }
  py::object t = now();
  py::object deadline = self.attr("timeout");
  // The comparison is strict: a call at exactly the deadline gets false.
  bool before = oc::check(PyObject_RichCompareBool(t.ptr(), deadline.ptr(), Py_LT)) != 0;
  if (!before && logging_on(self)) info(py::str("Ran out of time for this timeout"));
  return py::bool_(before);
}

// Waits for the interval, or for the time left if that is shorter. With a deadline of 130 and an
// interval of 10, a call at 125 waits 5 seconds and sets one_more_time, so the next iterate allows
// a final attempt although time is up.
py::object timeout_sleep(py::handle self, oc::Args&) {
  if (unbounded(self)) return py::none();
  py::object deadline = self.attr("timeout");
  py::object t = now();
  py::object remaining = oc::steal(PyNumber_Subtract(deadline.ptr(), t.ptr()));
  // Only a negative remainder returns early, leaving count and one_more_time untouched. A
  // remainder of exactly 0 goes on and, with a positive interval, becomes a wait of 0 plus a last
  // attempt.
  if (oc::check(PyObject_RichCompareBool(remaining.ptr(), py::int_(0).ptr(), Py_LT))) {
    if (logging_on(self)) info(py::str("0 second remaining; Will not sleep"));
    return py::none();
  }
  py::object wait = self.attr("interval");
  if (oc::check(PyObject_RichCompareBool(remaining.ptr(), wait.ptr(), Py_LT))) {
    wait = remaining;
    py::setattr(self, "one_more_time", py::bool_(true));
  }
  if (logging_on(self)) {
    info(py::str("{0:.2f} seconds remaining; Sleeping for {1:.2f} seconds. '{v}' attempt(s) "
                 "have been performed")
             .attr("format")(remaining, wait, py::arg("v") = self.attr("count")));
  }
  // Raised after the log line has used the old value and before the wait, so an exception out of
  // sleep still leaves this attempt counted.
  py::object count = self.attr("count");
  py::setattr(self, "count", oc::steal(PyNumber_Add(count.ptr(), py::int_(1).ptr())));
  g_time().attr("sleep")(wait);
  return py::none();
}

// ---------------------------------------------------------------- TempResult

py::object temp_init(py::handle self, oc::Args& a) {
  py::setattr(self, "container", a[0]);
  py::setattr(self, "goto", py::none());
  // Index 0 is Passed, so calling `result` with nothing recorded fires the container's `passed`
  // signal with a reason of None.
  py::setattr(self, "temp_result", g_results[0]());
  py::setattr(self, "reason", py::none());
  py::setattr(self, "from_exception", py::none());
  return py::none();
}

// Overwrites all four recorded fields, so the last call wins and nothing from an earlier result
// lingers. The parameters arrive as result, reason, exception, goto.
py::object update_result(py::handle self, oc::Args& a) {
  info(a[1]);
  py::setattr(self, "temp_result", a[0]);
  py::setattr(self, "reason", a[1]);
  py::setattr(self, "goto", a[3]);
  py::setattr(self, "from_exception", a[2]);
  return py::none();
}

template <int I>
py::object record(py::handle self, oc::Args& a) {
  return self.attr("_update_result")(py::arg("temp_result") = g_results[I](),
                                     py::arg("reason") = a[0],
                                     py::arg("from_exception") = a[1], py::arg("goto") = a[2]);
}

// Finds the recorded result in g_results and calls the signal at the same index. A value equal to
// none of the seven fires nothing. The container must be set by then, since None has no such
// signal attributes.
py::object temp_result(py::handle self, oc::Args&) {
  py::dict kwargs;
  kwargs["reason"] = self.attr("reason");
  kwargs["from_exception"] = self.attr("from_exception");
  py::object go = self.attr("goto");
  // The goto keyword is passed only when it is truthy; a signal called without a target does not
  // receive goto=None.
  if (oc::truth(go)) kwargs["goto"] = go;
  py::object current = self.attr("temp_result");
  for (int i = 0; i < NRESULTS; ++i) {
    if (oc::check(PyObject_RichCompareBool(current.ptr(), g_results[i]().ptr(), Py_EQ))) {
      py::object signal = self.attr("container").attr(SIGNALS[i]);
      signal(**kwargs);
      break;
    }
  }
  return py::none();
}

// The order here fixes a[0], a[1] and a[2] in record, so the two have to change together.
constexpr const char* RECORD_PARAMS = "reason=None, from_exception=None, goto=None";

}  // namespace

OC_MODULE(timeout, m) {
  m.attr("time") = py::module_::import("time");
  py::module_ logging = py::module_::import("logging");
  m.attr("logging") = logging;
  m.attr("log") = logging.attr("getLogger")("orvane.utils.timeout");
  py::module_ results = py::module_::import("kestro.results");
  for (int i = 0; i < NRESULTS; ++i) {
    // Each class is re-exported under its own name before the global is bound to that name. A name
    // absent from kestro.results makes the import fail.
    m.attr(RESULT_NAMES[i]) = results.attr(RESULT_NAMES[i]);
    g_results[i].bind(m, RESULT_NAMES[i]);
  }
  g_time.bind(m, "time");
  g_log.bind(m, "log");

  oc::Class timeout(m, "Timeout", py::tuple(),
                    "A polling deadline: attempts every `interval` seconds for `max_time` "
                    "seconds, with one last attempt at the deadline.");
  timeout.def<timeout_init>("__init__", "max_time, interval, disable_log=False")
      .def_property<timeout_deadline>("timeout", "The deadline: snapshot_time + max_time.")
      .def<timeout_iterate>("iterate", "", "Whether another attempt may be made now.")
      .def<timeout_sleep>("sleep", "", "Wait before the next attempt (shorter at the deadline).");
  timeout.finish();

  oc::Class temp(m, "TempResult", py::tuple(),
                 "A section result recorded now and handed to `container` by `result`.");
  // Each template index must match its method name through RESULT_NAMES: record<1> is `failed`
  // because entry 1 is Failed.
  temp.def<temp_init>("__init__", "container=None")
      .def<record<0>>("passed", RECORD_PARAMS)
      .def<record<1>>("failed", RECORD_PARAMS)
      .def<record<2>>("aborted", RECORD_PARAMS)
      .def<record<3>>("errored", RECORD_PARAMS)
      .def<record<4>>("skipped", RECORD_PARAMS)
      .def<record<5>>("blocked", RECORD_PARAMS)
      .def<record<6>>("passx", RECORD_PARAMS)
      .def<update_result>("_update_result", "temp_result, reason, from_exception, goto",
                          "Record a result with its reason, exception and goto target.")
      .def<temp_result>("result", "", "Hand the recorded result to the container's signal.");
  temp.finish();
}
