// orvane.verdicts._verdicts: AND, OR and NOT of a series of objects,
// membership, function-call and range predicates, and print_func.
#include "verdicts.hpp"

#include <string>

namespace verdicts {

namespace {

// ------------------------------------------------------------------ AND / OR

py::object combo_init(py::handle self, oc::Args& a) {
  // Flattening happens once, in the constructor, and the resulting list is what later tests draw
  // from. Both result lists start empty and `last_untested` holds the whole series, so a dump
  // taken before the first test shows each object as untested.
  py::object lst = flatten_list(a.varargs());
  py::setattr(self, OC_STR("object_list"), lst);
  py::setattr(self, OC_STR("last_passed"), py::list());
  py::setattr(self, OC_STR("last_failed"), py::list());
  // At this point `last_untested` and `object_list` are the same list object. combo_test replaces
  // `last_untested` with a copy before it trims anything, and that step keeps tested objects from
  // vanishing from `object_list`.
  py::setattr(self, OC_STR("last_untested"), lst);
  return py::none();
}
// One C body per class, so each keeps its own qualified name in call errors.
py::object and_init(py::handle self, oc::Args& a) { return combo_init(self, a); }
py::object or_init(py::handle self, oc::Args& a) { return combo_init(self, a); }

// One AND (stop_on = false) or OR (stop_on = true) evaluation. The tested
// objects leave `last_untested` in one slice when the loop ends, so the test
// stays linear in the number of objects.
py::object combo_test(py::handle self, bool stop_on, const char* word) {
  // Each run starts from a new copy of `object_list`, which schedules the whole series again. For
  // AND over [1, 0, 5] the run ends with passed [1], failed [0] and untested [5]; OR over the same
  // list stops at the 1 and leaves [0, 5] untested.
  py::object untested = oc::steal(PySequence_List(oc::getattr(self, OC_STR("object_list")).ptr()));
  py::setattr(self, OC_STR("last_untested"), untested);
  py::list failed, passed;
  // The attributes and the local variables refer to the same two lists, so an append below is
  // visible on the predicate at once, and partial results stay readable if a later object's test
  // raises.
  py::setattr(self, OC_STR("last_failed"), failed);
  py::setattr(self, OC_STR("last_passed"), passed);
  // The length is taken before the first test, so the loop makes at most n tests even if a test
  // adds entries to the list.
  Py_ssize_t n = PyList_GET_SIZE(untested.ptr());
  Py_ssize_t i = 0;
  // Read once per run, so the log setting is not queried again for each object and no message is
  // built when debug logging is off.
  bool debug = log_enabled(10);
  auto drop_tested = [&](Py_ssize_t k) {
    if (k > 0) oc::check(PyList_SetSlice(untested.ptr(), 0, k, nullptr));
  };
  try {
    // The list is reachable as `last_untested`: an object's test may shrink it.
    for (; i < n && i < PyList_GET_SIZE(untested.ptr()); ++i, oc::poll_signals()) {
      // The owned reference keeps the object alive through its own test, which could otherwise
      // drop the list's reference to it.
      py::object obj = oc::borrow(PyList_GET_ITEM(untested.ptr(), i));
      if (debug) {
        py::object msg;
        if (PyObject_HasAttr(obj.ptr(), OC_STR("dump")))
          msg = fmt((std::string(word) + " is checking predicate: {}, {}").c_str(),
                    oc::getattr(obj, OC_STR("dump"))(), obj);
        else
          msg = fmt((std::string(word) + " is checking predicate: {}").c_str(), obj);
        log_at(OC_STR("debug"), msg);
      }
      bool t = oc::truth(obj);
      // `stop_on` is the truth value that settles the result: the first false object decides an
      // AND, the first true one an OR. The deciding object is recorded too and counts as tested,
      // hence i + 1 below.
      if (t == stop_on) {
        (t ? passed : failed).append(obj);
        drop_tested(i + 1);
        return py::bool_(stop_on);
      }
      (t ? passed : failed).append(obj);
    }
  } catch (py::error_already_set&) {
    // When the test of the object at index i raises, that object leaves `last_untested` as well,
    // but it appears in neither the passed nor the failed list.
    drop_tested(i + 1);
    throw;
  }
  // No object settled the result. An empty series gets here directly, so an AND of nothing is true
  // and an OR of nothing is false. PyList_SetSlice clamps its bounds, so n may exceed the current
  // length when a test has shrunk the list.
  drop_tested(n);
  return py::bool_(!stop_on);
}

py::object and_test(py::handle self, oc::Args&) { return combo_test(self, false, "AndPredicate"); }
py::object or_test(py::handle self, oc::Args&) { return combo_test(self, true, "OrPredicate"); }

// Shortens `object_list` by the objects that passed in the last run, so the next test of the AND
// asks only the rest. The list's `remove` drops the first equal entry per call: from [1, 1, 0]
// with both ones passed, two calls leave [0]. The three result lists stay as they are.
py::object and_remove_last_passed(py::handle self, oc::Args&) {
  py::object lst = oc::getattr(self, OC_STR("object_list"));
  py::object remove = oc::getattr(lst, OC_STR("remove"));
  py::object passed = oc::getattr(self, OC_STR("last_passed"));
  for (py::handle obj : passed) {
    oc::poll_signals();
    try {
      remove(obj);
    } catch (py::error_already_set& e) {
      // `remove` raises ValueError when no equal entry is left, for example on a second call with
      // no test in between, because `last_passed` still names the objects already removed. Other
      // errors are passed on.
      if (!e.matches(PyExc_ValueError)) throw;
    }
  }
  return py::none();
}

// An object with a `dump` attribute describes itself, so nested predicates are expanded through
// their own dumps; others give their `str` form. render joins the results with PyUnicode_Join,
// which raises TypeError on a non-string, so a `dump` reached from here has to return a string.
py::object text_of(py::handle obj) {
  if (PyObject_HasAttr(obj.ptr(), OC_STR("dump"))) return oc::getattr(obj, OC_STR("dump"))();
  return oc::steal(PyObject_Str(obj.ptr()));
}

py::object render(py::handle lst) {
  py::list texts;
  for (py::handle o : lst) {
    oc::poll_signals();
    texts.append(text_of(o));
  }
  // The ten spaces match the width of the labels "passed  : ", "failed  : " and "untested: ", so
  // second and later entries line up under the first. An empty list gives an empty string.
  return oc::steal(PyUnicode_Join(OC_STR("\n          "), texts.ptr()));
}

// The format `f` needs three placeholders, filled in the order passed, failed, untested.
py::object combo_dump(py::handle self, const char* f) {
  return fmt(f, render(oc::getattr(self, OC_STR("last_passed"))),
             render(oc::getattr(self, OC_STR("last_failed"))),
             render(oc::getattr(self, OC_STR("last_untested"))));
}
py::object and_dump(py::handle self, oc::Args&) {
  return combo_dump(self, "AndPredicate (\npassed  : {},\n\nfailed  : {},\n\nuntested: {})");
}
py::object or_dump(py::handle self, oc::Args&) {
  return combo_dump(self, "OrPredicate (\npassed  : {},\n\nfailed  : {},\n\nuntested: {})");
}

py::object not_init(py::handle self, oc::Args& a) {
  py::setattr(self, OC_STR("object_to_test"), a[0]);
  return py::none();
}
py::object not_test(py::handle self, oc::Args&) {
  // The wrapped object is asked again at each test; nothing is cached here, so a change in its
  // truth shows the next time.
  return py::bool_(!oc::truth(oc::getattr(self, OC_STR("object_to_test"))));
}
py::object not_dump(py::handle self, oc::Args&) {
  py::object o = oc::getattr(self, OC_STR("object_to_test"));
  // Without a `dump` method the object itself goes to the formatter, which produces its text.
  py::object t = PyObject_HasAttr(o.ptr(), OC_STR("dump")) ? oc::getattr(o, OC_STR("dump"))() : o;
  return fmt("NotPredicate ({})", t);
}

// ------------------------------------------------------------------ membership, calls, ranges

py::object in_init(py::handle self, oc::Args& a) {
  py::setattr(self, OC_STR("candidate_member_object"), a[0]);
  py::setattr(self, OC_STR("sequence"), a[1]);
  return py::none();
}
py::object in_test(py::handle self, oc::Args&) {
  py::object seq = oc::getattr(self, OC_STR("sequence"));
  py::object c = oc::getattr(self, OC_STR("candidate_member_object"));
  // PySequence_Contains yields 1, 0 or, with an exception set, -1, so the result passes through
  // oc::check before it is compared with 0. It falls back to iteration for types without a
  // containment method, which means that an iterator given as `sequence` is consumed by the
  // search.
  return py::bool_(oc::check(PySequence_Contains(seq.ptr(), c.ptr())) != 0);
}
py::object in_dump(py::handle self, oc::Args&) {
  return fmt("InPredicate ({}, {})", oc::getattr(self, OC_STR("candidate_member_object")),
             oc::getattr(self, OC_STR("sequence")));
}

// Describes a call without making it: the arguments are bound to the signature of `func`, and
// parameters left out are added with their defaults. For f(a, b=2, c=3) with the arguments 1 and
// c=5 the result is "f (a=1, c=5, b=2)": bound parameters first, in signature order, then the
// defaults.
py::object print_func(py::handle, oc::Args& a) {
  py::handle func = a[0];
  py::object sig = g_signature()(func);
  // `bind` applies Python's own call rules, so arguments that do not fit the signature raise
  // TypeError here.
  py::object bound =
      oc::steal(PyObject_Call(oc::getattr(sig, OC_STR("bind")).ptr(), a.varargs().ptr(), a.varkw().ptr()));
  py::object arguments = oc::getattr(bound, OC_STR("arguments"));
  py::list names, values;
  for (py::handle k : arguments) {
    oc::poll_signals();
    names.append(k);
    values.append(oc::steal(PyObject_GetItem(arguments.ptr(), k.ptr())));
  }
  py::object empty = oc::getattr(sig, OC_STR("empty"));
  // `arguments` holds only what the caller supplied, so a second pass over the full parameter list
  // is needed to find the defaults in effect.
  py::object params = oc::getattr(oc::getattr(sig, OC_STR("parameters")), OC_STR("values"))();
  for (py::handle p : params) {
    oc::poll_signals();
    py::object name = oc::getattr(p, OC_STR("name"));
    if (oc::check(PySequence_Contains(arguments.ptr(), name.ptr()))) continue;
    py::object dflt = oc::getattr(p, OC_STR("default"));
    // The signature's `empty` marker means that there is no default. A `*args` or `**kwargs`
    // parameter that received nothing ends up here and is left out. The test is by identity, so no
    // comparison method of a default value is run.
    if (dflt.ptr() == empty.ptr()) continue;
    names.append(name);
    values.append(dflt);
  }
  py::list pieces;
  pieces.append(fmt("{} (", oc::getattr(func, OC_STR("__name__"))));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(names.ptr()); ++i) {
    oc::poll_signals();
    // Values are shown by `repr`, which keeps the string '1' distinct from the number 1.
    pieces.append(fmt("{}{}={!r}", i ? ", " : "", names[i], values[i]));
  }
  pieces.append(py::str(")"));
  return oc::steal(PyUnicode_Join(OC_STR(""), pieces.ptr()));
}

// The call is only recorded here; it is made when the predicate is tested. The keyword arguments
// are copied into a dict of the predicate's own, and `last_function_result` stays None until a
// test has run the function.
py::object fce_init(py::handle self, oc::Args& a) {
  py::setattr(self, OC_STR("func"), a[0]);
  py::setattr(self, OC_STR("expected_function_result"), a[1]);
  py::setattr(self, OC_STR("args"), a.varargs());
  py::setattr(self, OC_STR("kwargs"), oc::steal(PyDict_Copy(a.varkw().ptr())));
  py::setattr(self, OC_STR("last_function_result"), py::none());
  return py::none();
}

// Calls `fn` with the stored arguments, optionally putting the stored function in front. With
// isEven and the argument 4, fce_test calls isEven(4), while fce_dump sets `with_func` and calls
// print_func(isEven, 4).
py::object call_stored(py::handle self, py::handle fn, bool with_func) {
  py::object args = oc::getattr(self, OC_STR("args"));
  // The keywords are merged into a new dict for each call, and the positional arguments are turned
  // into a tuple because PyObject_Call requires one, whatever kind of iterable the `args`
  // attribute holds by then.
  py::object kwargs = oc::steal(PyDict_New());
  oc::check(PyDict_Update(kwargs.ptr(), oc::getattr(self, OC_STR("kwargs")).ptr()));
  py::object full = oc::steal(PySequence_Tuple(args.ptr()));
  if (with_func) {
    py::list l;
    l.append(oc::getattr(self, OC_STR("func")));
    for (py::handle x : full) {
      oc::poll_signals();
      l.append(x);
    }
    full = py::tuple(l);
  }
  return oc::steal(PyObject_Call(fn.ptr(), full.ptr(), kwargs.ptr()));
}

py::object fce_test(py::handle self, oc::Args&) {
  py::object r = call_stored(self, oc::getattr(self, OC_STR("func")), false);
  // Stored before the comparison, so the actual value is available to a dump even when the
  // comparison gives false or raises. If the function itself raises, the value of the previous
  // test remains.
  py::setattr(self, OC_STR("last_function_result"), r);
  py::object expected = oc::getattr(self, OC_STR("expected_function_result"));
  // The raw result of `==` is returned, and it need not be a bool; the truth test in pred_nonzero
  // converts it.
  return oc::steal(PyObject_RichCompare(r.ptr(), expected.ptr(), Py_EQ));
}

py::object fce_dump(py::handle self, oc::Args&) {
  // print_func reads only the function's signature, so dumping does not run the user's function a
  // second time.
  py::object call = call_stored(self, g_print_func(), true);
  py::list pieces;
  pieces.append(fmt("FunctionCallEqualsPredicate (\n({} \n== {})", call,
                    oc::getattr(self, OC_STR("expected_function_result"))));
  // `last_result` is written by the truth test in pred_nonzero and not by `test` itself, so after
  // a direct call of `test` the dump still reports the earlier state.
  py::object last = oc::getattr(self, OC_STR("last_result"));
  if (last.is_none())
    pieces.append(py::str(" , \nNotTestedYet"));
  else if (oc::truth(last))
    pieces.append(py::str(", \nComparisonSucceeded"));
  else
    pieces.append(
        fmt(", \nComparisonFailed (actual = {})", oc::getattr(self, OC_STR("last_function_result"))));
  pieces.append(py::str(")"));
  return oc::steal(PyUnicode_Join(OC_STR(""), pieces.ptr()));
}

py::object range_init(py::handle self, oc::Args& a) {
  py::setattr(self, OC_STR("args"), a.varargs());
  py::setattr(self, OC_STR("number"), a[0]);
  return py::none();
}
// One range that contains the number is enough, and later ones are then not looked at. With no
// ranges given the loop body never runs and the result is false.
py::object range_test(py::handle self, oc::Args&) {
  py::object number = oc::getattr(self, OC_STR("number"));
  for (py::handle r : oc::getattr(self, OC_STR("args"))) {
    oc::poll_signals();
    if (oc::check(PySequence_Contains(r.ptr(), number.ptr()))) return py::bool_(true);
  }
  return py::bool_(false);
}
py::object range_dump(py::handle self, oc::Args&) {
  py::list parts;
  const char* sep = "";
  for (py::handle r : oc::getattr(self, OC_STR("args"))) {
    oc::poll_signals();
    py::object start, stop;
    // A `range` states its own bounds. Any other sequence is described by its first item and its
    // last item plus one, to match the half-open form: [3, 4, 5] is shown as (3, 6). Such a
    // sequence must not be empty, since fetching item 0 would raise, and its last item must accept
    // the addition of 1.
    if (Py_TYPE(r.ptr()) == &PyRange_Type) {
      start = oc::getattr(r, OC_STR("start"));
      stop = oc::getattr(r, OC_STR("stop"));
    } else {
      start = oc::steal(PySequence_GetItem(r.ptr(), 0));
      py::object last = oc::steal(PySequence_GetItem(r.ptr(), -1));
      stop = oc::steal(PyNumber_Add(last.ptr(), py::int_(1).ptr()));
    }
    // The separator is empty for the first part only, so range(1, 3) and range(7, 15) become "(1,
    // 3), (7, 15)".
    parts.append(fmt("{}({}, {})", sep, start, stop));
    sep = ", ";
  }
  py::list pieces;
  pieces.append(fmt("InRangePredicate (({} in {})", oc::getattr(self, OC_STR("number")),
                    oc::steal(PyUnicode_Join(OC_STR(""), parts.ptr()))));
  pieces.append(status_piece(self, " , \nNotTestedYet", ", \nInRange", py::str(", \nNotInRange")));
  pieces.append(py::str(")"));
  return oc::steal(PyUnicode_Join(OC_STR(""), pieces.ptr()));
}

// The AND and OR constructor documentation differ in their truth words only.
std::string combo_init_doc(bool is_and) {
  const char* stop = is_and ? "`False`" : "`True`";
  std::string all_line =
      is_and ? "This predicate tests `True` only when all objects in the series\ntest `True`."
             : "This predicate tests `True` if at least one object in the\nseries tests `True`.";
  std::string one_line =
      is_and ? "This predicate tests `False` if at least one object in the\nseries tests `False`."
             : "This predicate tests `False` only when all objects in the series\ntest `False`.";
  // For AND the closing sentence says that all objects must be true for a true result; for OR it
  // says the mirror image, that all must be false for a false one. One word therefore serves both
  // places.
  const char* must = is_and ? "`True`" : "`False`";
  return std::string("\nEach object in the series is tested in order until one evaluates to\n") + stop +
         ".\n\n" + all_line + "\n\n" + one_line + R"DOC(

If any object in the series inherits from `Predicate` then its
`dump <Predicate.dump>` method is called when appropriate.

This predicate can be seen as wrapping/containing the series of
objects.

The series of objects is scheduled for retesting each time the
predicate is tested for truth.


Parameters
----------
test_args :  series of positional arguments
    All positional arguments are considered as part of a list of
    objects that must all test )DOC" +
         must + " in order for this predicate\n    to test " + must + R"DOC(.
    All positional arguments are first flattened into a single list
    before they are tested for truth.)DOC";
}

const char* NOT_INIT_DOC = R"DOC(
This predicate tests `True` if the input object tests `False`.

This predicate tests `False` if the input object tests `True`.

This predicate can be seen as wrapping/containing the input object.

If the input object inherits from `Predicate` then its
`dump <Predicate.dump>` method is called when appropriate.

Parameters
----------
object_to_test : `object`)DOC";

const char* IN_INIT_DOC = R"DOC(
This predicate tests `True` if the candidate object is a member of
the sequence, otherwise it tests `False`.

Parameters
----------
candidate_member_object : `object`

sequence : Iterable such as `str`, `list` or `tuple`.)DOC";

const char* PRINT_FUNC_DOC = R"DOC(Given a function and a set of arg/kwarg inputs, construct a
human-readable representation of the function being called showing which
parameters are being set to which values.)DOC";

const char* FCE_DOC = R"DOC(Predicate that, when tested, calls a user-specified function with
user-specified arguments.

The predicate tests `True` if the function returns the expected result.

The predicate tests `False` if the function does not return the expected
result.

For example::

    >>> from verdicts import FunctionCallEqualsPredicate

    >>> def isEven(number):
    ...   return (number % 2) == 0

    >>> pred = FunctionCallEqualsPredicate(isEven, True, 1)
    >>> True if pred else False
    False

    >>> pred = FunctionCallEqualsPredicate(isEven, True, 4)
    >>> True if pred else False
    True


Another example of using this predicate to test for a regex match
(also showing use of keyword arguments)::

    >>> import re
    >>> pred = FunctionCallEqualsPredicate(function=re.findall,
    ...  expected_function_result=[],
    ...  pattern='banana',string='in the apple orchard')

    >>> True if pred else False
    True

    >>> pred = FunctionCallEqualsPredicate(function=re.findall,
    ...  expected_function_result=['apple'],
    ...  pattern='apple',string='in the apple orchard')

    >>> True if pred else False
    True

    >>> pred.dump()
    "FunctionCallEqualsPredicate (
    (findall (pattern='banana', string='in the apple orchard', flags=0) == []),
    ComparisonSucceeded)"



Another example of using this predicate to do numeric comparisons.
Let's try "less than"::

    >>> pred = FunctionCallEqualsPredicate(lambda a,b: a < b, True, 1, 2)
    >>> True if pred else False
    True

    >>> pred = FunctionCallEqualsPredicate(lambda a,b: a < b, True, 2, 1)
    >>> True if pred else False
    False)DOC";

const char* FCE_INIT_DOC = R"DOC(
Parameters
----------

function :
    The function to call.

expected_function_result :
    if function returns this expected result then the predicate
    tests `True`.

args : variable number of positional args
    positional arguments to pass to function.

kwargs : variable number of keyword args
    keyword arguments to pass to function.)DOC";

const char* RANGE_DOC = R"DOC(Predicate that, when tested, verifies that a given integer belongs to
one or more user-specified ranges.

NOTE, in Python, ranges are half-open, for example::

    >>> 1 in range(1,10)
    True

    >>> 9 in range(1,10)
    True

    >>> 10 in range(1,10)
    False



This predicate tests `True` if the number is within the specified
range, or is within at least one of a series of specified ranges.

This predicate tests `False` if the number is outside the specified
range or ranges.

For example::

    from verdicts import InRangePredicate

    allowable_numbers=[]
    allowable_ranges = [range(1,3), range(7,15)]
    for number in range(1,10):
        pred = InRangePredicate(number, *allowable_ranges)
        if pred:
            allowable_numbers.append(number)
    print ("Allowable numbers : {}".format(allowable_numbers))


Output from the previous example::

    Allowable numbers : [1, 2, 7, 8, 9])DOC";

const char* RANGE_INIT_DOC = R"DOC(
Parameters
----------

number : `int`
    The number to check.

args : variable number of positional range args
    A series of range arguments.)DOC";

}  // namespace

// Picks the status text from the three states of `last_result`: None before the first truth test,
// then true or false. The None check comes first because None is also false and would otherwise be
// reported as a failure. `no` is an object, so a caller can pass a formatted message; it is built
// even when it goes unused.
py::object status_piece(py::handle self, const char* untested, const char* yes, py::object no) {
  py::object last = oc::getattr(self, OC_STR("last_result"));
  if (last.is_none()) return py::str(untested);
  if (oc::truth(last)) return py::str(yes);
  return no;
}

// Each class takes its bases from `pbase`, whose Predicate supplies the truth operator that calls
// the `test` defined here. The parameter strings set the argument positions: the first name is
// a[0] in the C++ body, the second a[1], so the two must change together.
void add_logic(py::module_& m, py::tuple pbase) {
  oc::Class andp(m, "AndPredicate", pbase, "Logical AND of a series of objects.");
  // The documentation string is allocated and never released, so the pointer passed on stays valid
  // after this function returns. The pointer of a temporary string would dangle at the end of the
  // statement.
  andp.def<and_init>("__init__", "*test_args", (new std::string(combo_init_doc(true)))->c_str())
      .def<and_test>("test", "")
      .def<and_remove_last_passed>(
          "remove_last_passed", "",
          "Remove from this predicate\nall contained predicates that have already passed")
      .def<and_dump>("dump", "");
  andp.finish();

  oc::Class orp(m, "OrPredicate", pbase, "Logical OR of a series of objects.");
  orp.def<or_init>("__init__", "*test_args", (new std::string(combo_init_doc(false)))->c_str())
      .def<or_test>("test", "")
      .def<or_dump>("dump", "");
  orp.finish();

  oc::Class notp(m, "NotPredicate", pbase, "Logical NOT of an object");
  notp.def<not_init>("__init__", "object_to_test", NOT_INIT_DOC)
      .def<not_test>("test", "")
      .def<not_dump>("dump", "");
  notp.finish();

  oc::Class inp(m, "InPredicate", pbase,
                "Predicate that tests membership of a candidate object in a sequence");
  inp.def<in_init>("__init__", "candidate_member_object, sequence", IN_INIT_DOC)
      .def<in_test>("test", "")
      .def<in_dump>("dump", "");
  inp.finish();

  oc::def_function<print_func>(m, "print_func", "func, *args, **kwargs", PRINT_FUNC_DOC);

  oc::Class fce(m, "FunctionCallEqualsPredicate", pbase, FCE_DOC);
  // The constructor's keyword is `function`, although the attribute that fce_init sets is `func`.
  fce.def<fce_init>("__init__", "function, expected_function_result, *args, **kwargs", FCE_INIT_DOC)
      .def<fce_dump>("dump", "")
      .def<fce_test>("test", "");
  fce.finish();

  oc::Class rng(m, "InRangePredicate", pbase, RANGE_DOC);
  rng.def<range_init>("__init__", "number, *args", RANGE_INIT_DOC)
      .def<range_dump>("dump", "")
      .def<range_test>("test", "");
  rng.finish();
}

}  // namespace verdicts
