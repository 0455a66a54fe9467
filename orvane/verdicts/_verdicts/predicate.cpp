// orvane.verdicts._verdicts: the failure and success signals and the
// Predicate base class (truth through `test`, `assert_test`, `dump`).
#include "verdicts.hpp"

namespace verdicts {

namespace {

// ------------------------------------------------------------------ signals

py::object false_signal_init(py::handle self, oc::Args& a) {
  // Joins the value and the extra arguments, one per line, into a single message and stores it as
  // the only entry of `args`, so `str` of the exception shows the whole text. The join raises
  // TypeError if an item is not a string.
  py::list items;
  items.append(a[0]);
  for (py::handle x : a.varargs()) items.append(x);
  py::object msg = oc::steal(PyUnicode_Join(OC_STR("\n"), items.ptr()));
  py::setattr(self, OC_STR("args"), py::make_tuple(msg));
  return py::none();
}

// ------------------------------------------------------------------ Predicate

py::object pred_test(py::handle, oc::Args&) { return py::bool_(false); }

// This is the path by which truth tests reach a subclass: `test` is looked up on the object, so an
// override is found. The outcome is reduced to a real bool because Python rejects other types from
// `__bool__`. If `test` raises, `last_result` keeps its previous value.
py::object pred_nonzero(py::handle self, oc::Args&) {
  py::object r = oc::call_method(self, OC_STR("test"));
  py::setattr(self, OC_STR("last_result"), py::bool_(oc::truth(r)));
  return oc::getattr(self, OC_STR("last_result"));
}

py::object pred_assert_test(py::handle self, oc::Args& a) {
  // The truth test runs first because it refreshes `last_result`, which the dump below reports.
  if (oc::truth(self)) return py::none();
  py::object d = oc::getattr(self, OC_STR("dump"))();
  py::list items;
  for (py::handle x : a.varargs()) items.append(x);
  // The dump goes last, after the user's arguments: assert_test("a", "b") with the dump "D" raises
  // a signal whose message has the lines a, b and D.
  items.append(d);
  py::object sig = oc::steal(PyObject_CallObject(g_FalseSignal().ptr(), py::tuple(items).ptr()));
  oc::raise_exc(sig);
}

py::object pred_dump(py::handle self, oc::Args&) {
  return fmt("Predicate (last_result = {})", oc::getattr(self, OC_STR("last_result")));
}

const char* FALSE_SIGNAL_DOC = R"DOC(Signal raised when `assert_test <Predicate.assert_test>` is called on a
`Predicate` that tests `False`.  As described in result_behavior_,
the user is expected to catch this signal.

.. _result_behavior: https://docs.orvane.dev/kestro/results.html#result-behavior
)DOC";

const char* FALSE_SIGNAL_INIT_DOC = R"DOC(__init__ of PredicateTestedFalseSignal

Allows to capture extra arguments that were passed to this Exception.
Joins all the extra argument into self.args tuple to display
to the user)DOC";

const char* PREDICATE_DOC = R"DOC(This class allows for testing the truth of some condition.

This class should be inherited and a `test` method defined
that returns `True` or `False` as appropriate.

Whenever the object is tested for truth (for example, in an `if`
statement), the `test` method is automatically called.

The `dump` method, if overloaded, is called automatically when
appropriate and allows the user to express the object's state in an
easy-to-read manner to assist with debugging and failure diagnosis.)DOC";

const char* ASSERT_TEST_DOC = R"DOC(
Perform a truth test on the predicate, and if it does not test
`True`, raise `PredicateTestedFalseSignal`.

The result of `dump <Predicate.dump>` is saved in the exception for
debug purposes.

Parameters
----------
`args`:  `str`
    User-defined positional arguments to be passed to
    `PredicateTestedFalseSignal` if the predicate does not test
    `True`.)DOC";

}  // namespace

void add_signals(py::module_& m) {
  // Both signals derive from AssertionError, so a handler for that class catches them too.
  py::tuple assertion = py::make_tuple(py::handle(PyExc_AssertionError));
  oc::Class fs(m, "PredicateTestedFalseSignal", assertion, FALSE_SIGNAL_DOC);
  fs.def<false_signal_init>("__init__", "value='', *args", FALSE_SIGNAL_INIT_DOC);
  fs.finish();
  oc::Class ts(m, "PredicateTestedTrueSignal", assertion,
               "Signal used to terminate a pre-requisite loop when it tests `True`.");
  ts.finish();
}

py::tuple add_predicate(py::module_& m) {
  oc::Class pred(m, "Predicate", py::tuple(), PREDICATE_DOC);
  // `__bool__` and `__call__` start as None because the function they should share exists only
  // once the class is finished.
  pred.set("last_result", py::none())
      .def<pred_test>("test", "", "Override this method to actually perform the predicate test.")
      .def<pred_nonzero>("__nonzero__", "")
      .set("__bool__", py::none())
      .set("__call__", py::none())
      .def<pred_assert_test>("assert_test", "*args", ASSERT_TEST_DOC)
      .def<pred_dump>("dump", "", "Dump the predicate's internal state for debugging and logging\npurposes.");
  py::object pcls = pred.finish();
  // The function is taken from the class dictionary and assigned under the two other names, so
  // testing and calling a predicate run the same code. Assignment through setattr also updates the
  // type's slots, which a direct write to the dictionary would not. An override of `__nonzero__`
  // alone does not change the other two.
  py::object nonzero = oc::borrow(PyDict_GetItemString(oc::type_dict(pcls.ptr()), "__nonzero__"));
  py::setattr(pcls, "__bool__", nonzero);
  py::setattr(pcls, "__call__", nonzero);
  // Returned as a one-element tuple, ready for use as the bases of the derived classes.
  return py::make_tuple(pcls);
}

}  // namespace verdicts
