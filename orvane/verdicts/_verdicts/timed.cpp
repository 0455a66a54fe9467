// orvane.verdicts._verdicts: TimedPredicate (the polling loop and its
// clock) and the Prerequisite / PrerequisiteWhile predicates built on it.
#include "verdicts.hpp"

#include <string>

namespace verdicts {

namespace {

// ------------------------------------------------------------------ TimedPredicate

py::object kw_get(py::dict kw, const char* name, py::handle dflt) {
  // The lookup gives null both for a missing key and for a failed lookup, and only the pending
  // exception tells them apart. A key that is present with the value None yields None, not the
  // default.
  PyObject* v = PyDict_GetItemWithError(kw.ptr(), oc::intern(name));
  if (!v) {
    if (PyErr_Occurred()) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(dflt);
  }
  return oc::borrow(v);
}

// Reduces both ways of limiting a run to one `_timeout` in seconds, which is what the polling loop
// works with, and settles the interval between checks.
py::object timed_init(py::handle self, oc::Args& a) {
  py::setattr(self, OC_STR("last_elapsed_time"), py::none());
  py::dict kw = a.varkw();
  py::object timeout = kw_get(kw, "timeout", py::none());
  py::object iterations = kw_get(kw, "iterations", py::none());
  py::object dflt = g_DEFAULT_INTERVAL();
  py::object interval = kw_get(kw, "interval", dflt);
  // The choice is made by truth, so None and 0 both count as not given: timeout=0 alone is
  // rejected, and timeout=0 with iterations=3 is accepted.
  bool has_t = oc::truth(timeout), has_i = oc::truth(iterations);
  if (has_t && has_i)
    oc::raise(PyExc_ValueError,
              "timeout and iterations are mutually exclusive, yet they were both specified.");
  if (!has_t && !has_i)
    oc::raise(PyExc_ValueError,
              "Neither timeout nor iterations were specified.  Please specify at least one.");
  if (has_i) {
    py::setattr(self, OC_STR("_iterations"), iterations);
    // An iteration count becomes a time budget: 5 iterations at an interval of 2 give 10 seconds.
    // The loop does not count its rounds, so a test function that takes longer than the interval
    // gets fewer calls.
    py::setattr(self, OC_STR("_timeout"), oc::steal(PyNumber_Multiply(iterations.ptr(), interval.ptr())));
  } else {
    // With a timeout of 1 and the default interval of 2, the interval is lowered to 1. An explicit
    // interval equal to the default is treated the same way, since only the values are compared.
    // An interval of 5 is kept, so the run checks once and then sleeps past its end.
    if (oc::check(PyObject_RichCompareBool(timeout.ptr(), interval.ptr(), Py_LT))) {
      log_at(OC_STR("warning"), fmt("The timeout was specified as {}, which being less than the "
                                "interval value {} could lead to unnecessary waiting.",
                                timeout, interval));
      if (oc::check(PyObject_RichCompareBool(interval.ptr(), g_DEFAULT_INTERVAL().ptr(), Py_EQ))) {
        log_at(OC_STR("warning"), fmt("Reassigning the default interval value to {}.", timeout));
        interval = timeout;
      }
    }
    py::setattr(self, OC_STR("_timeout"), timeout);
  }
  py::setattr(self, OC_STR("_interval"), interval);
  py::object lst = oc::steal(PySequence_List(a.varargs().ptr()));
  py::setattr(self, OC_STR("object_list"), lst);
  py::setattr(self, OC_STR("object_list"), flatten_list(lst));
  return py::none();
}

// Both the module and its `time` function are looked up on each call, so a replacement of
// `time.time` takes effect at once.
py::object now() { return oc::getattr(g_time(), OC_STR("time"))(); }

py::object sub(py::handle x, py::handle y) { return oc::steal(PyNumber_Subtract(x.ptr(), y.ptr())); }

// Calls the function once per interval until the time is up, then returns the given value. With a
// timeout of 10, an interval of 2 and a quick function, calls start at about 0, 2, 4, 6 and 8
// seconds. The function has no way to stop the loop by its return value; it has to raise.
py::object timed_iterate(py::handle self, oc::Args& a) {
  py::handle fn = a[0];
  if (!PyCallable_Check(fn.ptr())) oc::raise(PyExc_ValueError, "testFunction must be a callable.");
  if (log_enabled(10))
    log_at(OC_STR("debug"),
           fmt("{} is checking predicates over {:0.1f}s at {:0.1f}s intervals.", class_name(self),
               oc::getattr(self, OC_STR("_timeout")), oc::getattr(self, OC_STR("_interval"))));
  py::object interval = oc::getattr(self, OC_STR("_interval"));
  py::object start = now();
  // The end is fixed before the first call, so a change of `_timeout` during the run does not move
  // it.
  py::object end = oc::steal(PyNumber_Add(start.ptr(), oc::getattr(self, OC_STR("_timeout")).ptr()));
  py::object current = start;
  while (oc::check(PyObject_RichCompareBool(current.ptr(), end.ptr(), Py_LT))) {
    oc::poll_signals();
    // The start of the round is kept because the sleep is measured from it, which makes the time
    // spent in the function part of the interval.
    py::object cstime = current;
    // The elapsed time is refreshed before the call, after it and after the sleep, so a dump or
    // `time_remaining` read from inside the function sees a current figure.
    py::setattr(self, OC_STR("last_elapsed_time"), sub(now(), start));
    if (log_enabled(10))
      log_at(OC_STR("debug"),
             fmt("Elapsed time [{:0.1f}s of {:0.1f}s] ", oc::getattr(self, OC_STR("last_elapsed_time")),
                 oc::getattr(self, OC_STR("_timeout"))));
    try {
      fn();
    } catch (py::error_already_set& e) {
      // The signals that end a run pass through here. The time is recorded first and the exception
      // then raised again for run_timed, so a later dump shows when the run really stopped.
      py::object exc = oc::caught(e);
      py::setattr(self, OC_STR("last_elapsed_time"), sub(now(), start));
      oc::raise_exc(exc);
    }
    py::setattr(self, OC_STR("last_elapsed_time"), sub(now(), start));
    // Looked up on the object, so a subclass can supply its own waiting. Its return value becomes
    // the new current time and decides whether another round starts.
    current = oc::getattr(self, OC_STR("sleepUntilCheckIntervalExpired"))(cstime, interval);
    py::setattr(self, OC_STR("last_elapsed_time"), sub(current, start));
  }
  return py::reinterpret_borrow<py::object>(a[1]);
}

// Sleeps for what is left of the interval. With a start of 100, a current time of 100.5 and an
// interval of 2 it sleeps 1.5 seconds. When the interval is already used up it does not sleep at
// all.
py::object timed_sleep(py::handle, oc::Args& a) {
  py::object current = now();
  py::object dtime = sub(current, a[0]);
  if (oc::check(PyObject_RichCompareBool(dtime.ptr(), a.raw(1), Py_LT))) {
    py::object tts = sub(a[1], dtime);
    if (log_enabled(10)) log_at(OC_STR("debug"), fmt("Sleeping remaining {:0.1f} seconds in interval", tts));
    oc::getattr(g_time(), OC_STR("sleep"))(tts);
  }
  // The clock is read again rather than computed, so the caller gets the real time even if the
  // sleep ran long.
  return now();
}

// Before the first run `last_elapsed_time` is None and the full timeout is returned. Afterwards
// the difference is cut off at 0: a timeout of 10 gives 6 after 4 seconds and 0 after 12.
py::object timed_remaining(py::handle self) {
  py::object last = oc::getattr(self, OC_STR("last_elapsed_time"));
  py::object timeout = oc::getattr(self, OC_STR("_timeout"));
  if (oc::truth(last)) {
    py::object left = sub(timeout, last);
    if (oc::check(PyObject_RichCompareBool(left.ptr(), py::int_(0).ptr(), Py_LT))) return py::int_(0);
    return left;
  }
  return timeout;
}

// ------------------------------------------------------------------ prerequisites

py::object prereq_init(py::handle self, oc::Args& a) {
  // Set to None so that a dump before the first test can tell that no run has started.
  py::setattr(self, OC_STR("andPredicate"), py::none());
  // The initializer is taken from TimedPredicate itself and given `self` as its first argument. A
  // lookup on `self` would find this function again and recurse.
  py::object init = oc::getattr(g_TimedPredicate(), OC_STR("__init__"));
  py::tuple args = a.varargs();
  py::list full;
  full.append(self);
  for (py::handle x : args) {
    oc::poll_signals();
    full.append(x);
  }
  oc::steal(PyObject_Call(init.ptr(), py::tuple(full).ptr(), a.varkw().ptr()));
  return py::none();
}

// One round of a Prerequisite. When all remaining objects are true it raises the true signal,
// which ends the loop; otherwise it logs the state, drops the objects that passed and returns for
// another round. With A true and B false, only B is asked next time, so a later change of A goes
// unnoticed in this run.
py::object prereq_pass(py::handle self, oc::Args&) {
  py::object ap = oc::getattr(self, OC_STR("andPredicate"));
  if (oc::truth(ap)) oc::raise_exc(g_TrueSignal());
  log_at(OC_STR("info"), oc::getattr(ap, OC_STR("dump"))());
  oc::getattr(ap, OC_STR("remove_last_passed"))();
  return py::none();
}

// The objects are handed over as separate arguments, so the new AndPredicate builds its own list,
// and remove_last_passed shortens that one and not the `object_list` of the prerequisite.
py::object new_and_predicate(py::handle self) {
  py::object lst = oc::getattr(self, OC_STR("object_list"));
  py::object args = oc::steal(PySequence_Tuple(lst.ptr()));
  return oc::steal(PyObject_CallObject(g_AndPredicate().ptr(), args.ptr()));
}

// One polling run; the signal `ends` stops it with the opposite of the
// timeout value.
py::object run_timed(py::handle self, bool on_timeout, const oc::Global& ends) {
  // A new AndPredicate per run brings back objects that an earlier run had dropped. It is stored
  // on the object because the round functions and the dump read it from there.
  py::setattr(self, OC_STR("andPredicate"), new_and_predicate(self));
  py::dict kw;
  // The round function is looked up on the object, which lets PrerequisiteWhile and user
  // subclasses replace it while sharing this loop.
  kw["testFunction"] = oc::getattr(self, OC_STR("test_during_iteration"));
  kw["valToReturnOnTimeout"] = py::bool_(on_timeout);
  py::object ti = oc::getattr(self, OC_STR("timed_iterate"));
  try {
    return oc::steal(PyObject_Call(ti.ptr(), py::tuple().ptr(), kw.ptr()));
  } catch (py::error_already_set& e) {
    // Only the expected signal becomes a return value. Any other exception, including the opposite
    // signal, reaches the caller.
    if (e.matches(ends().ptr())) return py::bool_(!on_timeout);
    throw;
  }
}

// Running out of time means false; the true signal turns the result to true.
py::object prereq_test(py::handle self, oc::Args&) { return run_timed(self, false, g_TrueSignal); }

py::object prereq_dump(py::handle self, oc::Args&) {
  py::object last = oc::getattr(self, OC_STR("last_elapsed_time"));
  py::object elapsed = py::none();
  // Formatting and parsing back rounds to two decimals, so 3.14159 is shown as 3.14. An elapsed
  // time of None or 0 is shown as None.
  if (oc::truth(last)) elapsed = oc::steal(PyFloat_FromString(fmt("{0:.2f}", last).ptr()));
  py::object ap = oc::getattr(self, OC_STR("andPredicate"));
  // The comparison is with None rather than by truth, since taking the truth of an AndPredicate
  // would run all its tests again just to print it.
  if (ap.is_none())
    return fmt("{} (max wait time: {}, last elapsed: {})", class_name(self),
               oc::getattr(self, OC_STR("_timeout")), elapsed);
  return fmt("{} (max wait time: {}, last elapsed: {}, \n{})", class_name(self),
             oc::getattr(self, OC_STR("_timeout")), elapsed, oc::getattr(ap, OC_STR("dump"))());
}

// One round of a PrerequisiteWhile. Objects that pass are not removed, so all of them have to hold
// again in each round, and the first false one ends the run through the false signal.
py::object while_pass(py::handle self, oc::Args&) {
  if (oc::truth(oc::getattr(self, OC_STR("andPredicate")))) return py::none();
  oc::raise_exc(g_FalseSignal());
}

// The mirror of prereq_test: surviving until the timeout means true, and the false signal turns
// the result to false.
py::object while_test(py::handle self, oc::Args&) { return run_timed(self, true, g_FalseSignal); }

const char* TIMED_INIT_DOC = R"DOC(
Parameters
----------
test_args :  series of positional arguments containing a series of             objects to test
    All positional arguments are first flattened into a single list
    before they are tested for truth.

timeout : `int`
    The maximum amount of time in seconds to continue testing the
    objects in the series.
    Defaults to ``None``.

interval :  `int`
    The interval in seconds for which the remaining objects are
    rechecked.
    Defaults to 2.

iterations : `int`
    The maximum number of times to check the objects.
    Defaults to ``None``.


.. note::
    You must specify either `timeout` or `iterations`, but you
    cannot specify both, otherwise a `ValueError` is raised.

.. note::
    If `timeout` is less than `interval` a warning is logged
    explaining that un-necessary waiting may occur.
    If `interval` is left at its default, it is automatically
    decreased to the value of `timeout`.)DOC";

const char* TIMED_ITERATE_DOC = R"DOC(
Periodically call a test function.

A `ValueError` is raised if the testFunction passed in is not
callable.

Parameters
----------
testFunction : `callable`
    Function to call periodically

valToReturnOnTimeout : `bool`
    Value to return if timeout expires.)DOC";

const char* SLEEP_DOC = R"DOC(If there is time remaining in the current interval, then
sleep to the end of the interval.

Parameters
----------

cstime : `float`
    The time when the current interval started

interval : `float`
    The interval length.


Returns
-------
current_time : `float`)DOC";

const char* REMAINING_DOC = R"DOC(Calculate the time remaining in the predicate.
Since timed truth tests are typically blocking operations, this
is typically checked before or after a truth test
has been executed.  It may also be useful during debugging.)DOC";

const char* PREREQ_DOC = R"DOC(Periodically test a series of objects for truth until they all test
`True` or a timeout expires.

This predicate tests `True` if all objects in the series test
`True`.

This predicate tests `False` if one or more objects in the series
continue to test `False` until a timeout expires.

If any of the objects in the series has a `dump <Predicate.dump>`
method (for example, the object inherits from `Predicate`), this
method is automatically invoked in order to provide debug information
to the user.

`Pre-requisites <Prerequisite>` once instantiated can be tested multiple
times. Each time the truth of the pre-requisite is taken all the objects
are scheduled for retesting.

Objects are tested in the order passed. Once an object becomes
`True` it is no longer tested (i.e., it is removed from the list of
objects to be tested for a given test of the `Prerequisite`).)DOC";

// The text is shared by both round functions and differs only in the place named as catching the
// signals. The callers below keep the result allocated so that the pointer taken from it stays
// valid.
std::string pass_doc(const char* caught_in) {
  return std::string(R"DOC(
Execute class-specific test logic.

In order to exit from the iteration loop and cause this predicate to
test `True`, this method is expected to raise
PredicateTestedTrueSignal.

In order to exit from the iteration loop and cause this predicate to
test `False`, this method is expected to raise
PredicateTestedFalseSignal.

These signals are expected to be caught in )DOC") +
         caught_in + "\nand transformed into the appropriate `bool` return codes.";
}

const char* WHILE_DOC = R"DOC(Periodically test a series of objects for truth until either a
timeout expires or one or more objects test `False`.

This predicate tests `True` if all objects in the series continue to
test `True` until a timeout expires.

This predicate tests `False` if one or more objects in the series
test `False`.

If any of the input objects has a `dump <Predicate.dump>` method
(for example, the object inherits from `Predicate`), this method is
automatically invoked in order to provide debug information to the
user.

Pre-requisites once instantiated can be tested multiple times. Each time
the truth of the pre-requisite is taken all the objects are scheduled
for retesting.

Objects are tested in the order passed.)DOC";

}  // namespace

void add_timed(py::module_& m, py::tuple pbase) {
  oc::Class timed(m, "TimedPredicate", pbase, "This base class provides basic predicate timing services.");
  // The sleep helper is static, so its a[0] is `cstime` and not the object. The keyword arguments
  // are collected unnamed and picked apart by kw_get in timed_init.
  timed.def<timed_init>("__init__", "*test_args, **kwargs", TIMED_INIT_DOC)
      .def<timed_iterate>("timed_iterate", "testFunction, valToReturnOnTimeout", TIMED_ITERATE_DOC)
      .def_static<timed_sleep>("sleepUntilCheckIntervalExpired", "cstime, interval", SLEEP_DOC)
      .def_property<timed_remaining>("time_remaining", REMAINING_DOC);
  // The finished class object is needed as the base of the next one, so the three classes have to
  // be created in this order.
  py::object tcls = timed.finish();

  oc::Class pre(m, "Prerequisite", py::make_tuple(tcls), PREREQ_DOC);
  pre.def<prereq_init>("__init__", "*test_args, **kwargs")
      .def<prereq_pass>("test_during_iteration", "",
                        (new std::string(pass_doc("test() method of this class")))->c_str())
      .def<prereq_test>("test", "")
      .def<prereq_dump>("dump", "");
  py::object precls = pre.finish();

  oc::Class pw(m, "PrerequisiteWhile", py::make_tuple(precls), WHILE_DOC);
  // Only the round function and `test` are replaced; the constructor and the dump are inherited
  // from Prerequisite.
  pw.def<while_pass>("test_during_iteration", "",
                     (new std::string(pass_doc("this class' test() method")))->c_str())
      .def<while_test>("test", "");
  pw.finish();
}

}  // namespace verdicts
