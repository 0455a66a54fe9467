// orvane.verdicts._verdicts: the module frame. Predicates are truth-test
// objects, their combinators, timed prerequisites and comparison predicates
// whose dumps explain a failed test; each concern has its own file here and
// verdicts.hpp holds what they share.
#include "verdicts.hpp"

namespace verdicts {

// Handles through which the C++ code reaches objects that live as attributes of the Python module.
// The module body ties each one to its attribute name.
oc::Global g_logger, g_collections, g_time, g_SequenceMatcher, g_signature, g_DEFAULT_INTERVAL;
oc::Global g_isstr, g_flatten, g_print_func;
oc::Global g_FalseSignal, g_TrueSignal, g_TimedPredicate, g_AndPredicate, g_IterableEqual;

namespace {

const char* MODULE_DOC = R"DOC(
Predicate and Pre-Requisite Classes
===================================

:mod:`verdicts` offers a collection of predicate and pre-requisite base
classes that provide a foundation for convenient, powerful and complex
condition-driven testing.


)DOC";

}  // namespace

}  // namespace verdicts

using namespace verdicts;

OC_MODULE(_verdicts, m) {
  m.doc() = MODULE_DOC;
  // The imported modules become attributes of this module because the binds below refer to
  // `logging`'s logger, `collections` and `time` by attribute name.
  for (const char* name : {"sys", "logging", "collections", "time"})
    m.attr(name) = py::module_::import(name);
  // Importing the submodule makes `collections.abc` reachable as an attribute of `collections`.
  py::module_::import("collections.abc");
  m.attr("SequenceMatcher") = oc::import_attr("difflib", "SequenceMatcher");
  m.attr("signature") = oc::import_attr("inspect", "signature");
  m.attr("DEFAULT_INTERVAL") = py::int_(2);
  m.attr("logger") = py::module_::import("logging").attr("getLogger")("orvane.verdicts._verdicts");

  init_flatten(m);

  g_logger.bind(m, "logger");
  g_collections.bind(m, "collections");
  g_time.bind(m, "time");
  g_SequenceMatcher.bind(m, "SequenceMatcher");
  g_signature.bind(m, "signature");
  g_DEFAULT_INTERVAL.bind(m, "DEFAULT_INTERVAL");
  g_isstr.bind(m, "isstr");
  g_flatten.bind(m, "flatten");
  // `print_func` and the classes bound below do not exist yet; the add_ calls create them, so
  // these handles must not be read before then.
  g_print_func.bind(m, "print_func");
  g_FalseSignal.bind(m, "PredicateTestedFalseSignal");
  g_TrueSignal.bind(m, "PredicateTestedTrueSignal");
  g_TimedPredicate.bind(m, "TimedPredicate");
  g_AndPredicate.bind(m, "AndPredicate");
  g_IterableEqual.bind(m, "IterableEqualPredicate");

  add_signals(m);
  add_flatten(m);
  // Predicate has to come before the three calls that use it as a base. add_timed may precede
  // add_logic because AndPredicate is looked up only when a prerequisite is tested.
  py::tuple pbase = add_predicate(m);
  add_timed(m, pbase);
  add_logic(m, pbase);
  add_comparisons(m, pbase);
}
