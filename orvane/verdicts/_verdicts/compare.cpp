// orvane.verdicts._verdicts: the comparison predicates (iterables, lists
// and dicts as sets, subsets and supersets, sequences with a diff dump).
#include "verdicts.hpp"

namespace verdicts {

namespace {

// Uses the abstract classes of collections.abc, so user types that implement or register with them
// pass as well as builtins. A str counts as both Iterable and Sequence, while an object offering
// only __getitem__ is not Iterable.
bool is_abc(py::handle obj, const char* abc_name) {
  py::object cls = oc::getattr(oc::getattr(g_collections(), OC_STR("abc")), oc::intern(abc_name));
  return oc::isinstance(obj, cls);
}

// ------------------------------------------------------------------ set comparisons

py::object as_list(py::handle o) { return oc::steal(PySequence_List(o.ptr())); }

// Keeps the raw arguments beside their flattened sets, because the dictionary predicate later
// looks values up in the raw ones. The sets are built once, so changes made to the inputs
// afterwards do not reach test or dump.
py::object ie_init(py::handle self, oc::Args& a) {
  py::setattr(self, OC_STR("actual_iterable"), a[0]);
  py::setattr(self, OC_STR("expected_iterable"), a[1]);
  if (!is_abc(a[0], "Iterable")) oc::raise(PyExc_ValueError, "actual_iterable is not an iterable");
  if (!is_abc(a[1], "Iterable")) oc::raise(PyExc_ValueError, "expected_iterable is not an iterable");
  // Flattening draws a one-shot iterator to its end, leaving nothing in the stored raw argument.
  // Every flattened item has to be hashable, or building the set raises TypeError.
  py::object as = flatten_set(a[0]);
  py::setattr(self, OC_STR("actual_set"), as);
  py::object es = flatten_set(a[1]);
  py::setattr(self, OC_STR("expected_set"), es);
  // Computed once here and shared by the three items_* properties, which therefore have to be read
  // after this point.
  py::setattr(self, OC_STR("intersect"), oc::getattr(as, OC_STR("intersection"))(es));
  return py::none();
}

// Subtracts the shared intersection instead of the other side's set; the result is the same. For
// {1, 2, 3} against {1, 2, 3, 4} the intersection is {1, 2, 3}, so the expected side leaves {4}
// and the actual side an empty set.
py::object set_minus(py::handle self, PyObject* name) {
  return oc::steal(
      PyNumber_Subtract(oc::getattr(self, name).ptr(), oc::getattr(self, OC_STR("intersect")).ptr()));
}
py::object ie_only_actual(py::handle self) { return set_minus(self, OC_STR("actual_set")); }
py::object ie_only_expected(py::handle self) { return set_minus(self, OC_STR("expected_set")); }
py::object ie_both(py::handle self) { return oc::getattr(self, OC_STR("intersect")); }

// Compares sets, so [1, 1, 2] equals [2, 1]. It only returns the verdict; last_result, which the
// dump depends on, is not written here.
py::object ie_test(py::handle self, oc::Args&) {
  return oc::steal(PyObject_RichCompare(oc::getattr(self, OC_STR("actual_set")).ptr(),
                                        oc::getattr(self, OC_STR("expected_set")).ptr(), Py_EQ));
}

// Does nothing by default. ie_dump calls it through the instance, so a subclass can add its own
// section to a failed dump by overriding it.
py::object ie_hook(py::handle, oc::Args&) { return py::none(); }

// The dump's verdict words for an untested or equal pair; true when the last
// test found a difference (the caller then lists it).
bool dump_differs(py::list& d, py::handle self) {
  // last_result has three states: None before a test, truthy after a match, falsy after a
  // mismatch. None has to be handled first, because the truth test below would take it for a
  // mismatch.
  py::object last = oc::getattr(self, OC_STR("last_result"));
  if (last.is_none()) {
    d.append(py::str(", \nNotTestedYet"));
    return false;
  }
  if (oc::truth(last)) {
    d.append(py::str(", \nAreEqual"));
    return false;
  }
  return true;
}

// Collects text pieces in a list and joins them once at the end. The list itself is handed to the
// hook, which appends to it in place, so a subclass's text lands inside the AreNotEqual section.
py::object ie_dump(py::handle self, oc::Args&) {
  py::list d;
  d.append(fmt("{} (\n", class_name(self)));
  // The items are listed in set iteration order, which need not be the order of the input.
  d.append(fmt("(test if actual {} \n== expected {})", as_list(oc::getattr(self, OC_STR("actual_set"))),
               as_list(oc::getattr(self, OC_STR("expected_set")))));
  if (dump_differs(d, self)) {
    py::object only_a = as_list(oc::getattr(self, OC_STR("items_only_in_actual_set")));
    py::object only_e = as_list(oc::getattr(self, OC_STR("items_only_in_expected_set")));
    bool has_a = PyList_GET_SIZE(only_a.ptr()) > 0, has_e = PyList_GET_SIZE(only_e.ptr()) > 0;
    d.append(py::str(", \nAreNotEqual : (\n"));
    // Either side may be empty, and both are when only dictionary values differ. The separator is
    // added just when both sections appear, so no comma is left dangling.
    if (has_a) {
      d.append(fmt("ItemsInActualButNotInExpected : {}", only_a));
      if (has_e) d.append(py::str(", \n"));
    }
    if (has_e) d.append(fmt("ItemsInExpectedButNotInActual : {}", only_e));
    // The second argument works as a flag: it is a non-empty list exactly when an item section was
    // written above, telling the hook to start with a comma. If the actual side is empty, the
    // expected list decides.
    oc::getattr(self, OC_STR("dump_additional_data_on_test_failure"))(d, has_a ? only_a : only_e);
    d.append(py::str(")"));
  }
  d.append(py::str(")"));
  return oc::steal(PyUnicode_Join(OC_STR(""), d.ptr()));
}

// Calls the base initialiser through its class with self passed explicitly, as looking it up on
// the instance would find this same method again.
py::object le_init(py::handle self, oc::Args& a) {
  oc::getattr(g_IterableEqual(), OC_STR("__init__"))(self, a[0], a[1]);
  return py::none();
}

// The Mapping checks come first because the base initialiser accepts any iterable. Iterating a
// mapping yields its keys, so the base class ends up comparing key sets.
py::object de_init(py::handle self, oc::Args& a) {
  if (!is_abc(a[0], "Mapping")) oc::raise(PyExc_ValueError, "actual_dict is not a dictionary");
  if (!is_abc(a[1], "Mapping")) oc::raise(PyExc_ValueError, "expected_dict is not a dictionary");
  oc::getattr(g_IterableEqual(), OC_STR("__init__"))(self, a[0], a[1]);
  // Has to follow the base initialiser, which creates the intersection and raw arguments this call
  // reads. The answer is stored, so test does not notice values changed after construction.
  py::setattr(self, OC_STR("changedKeys"), oc::getattr(self, OC_STR("keys_with_changed_values"))());
  return py::none();
}

// Returns the set of common keys whose values differ. Keys on one side only are left out, which
// keeps both lookups below to keys found in both inputs; the set difference reports the others.
py::object de_changed(py::handle self, oc::Args&) {
  py::object actual = oc::getattr(self, OC_STR("actual_iterable"));
  py::object expected = oc::getattr(self, OC_STR("expected_iterable"));
  py::object out = oc::steal(PySet_New(nullptr));
  py::object both = oc::getattr(self, OC_STR("items_in_both_sets"));
  PyObject* it = oc::check(PyObject_GetIter(both.ptr()));
  py::object iter = oc::steal(it);
  // PyIter_Next returns null both at the end and on an error, so the loop cannot tell which
  // happened. The PyErr_Occurred check after it turns an error into an exception instead of
  // returning a partial set.
  while (PyObject* k = PyIter_Next(it)) {
    py::object key = oc::steal(k);
    oc::poll_signals();
    py::object av = oc::steal(PyObject_GetItem(actual.ptr(), k));
    py::object ev = oc::steal(PyObject_GetItem(expected.ptr(), k));
    // PyObject_RichCompareBool treats an object as equal to itself without calling its comparison,
    // so one NaN object stored on both sides does not count as changed.
    if (oc::check(PyObject_RichCompareBool(av.ptr(), ev.ptr(), Py_NE))) oc::check(PySet_Add(out.ptr(), k));
  }
  if (PyErr_Occurred()) throw py::error_already_set();
  return out;
}

// Keys are compared first, and a mismatch there is returned as it stands. For {'a': 1} against
// {'a': 2} the key sets match, but changedKeys holds 'a', so the verdict is false.
py::object de_test(py::handle self, oc::Args&) {
  py::object base = oc::getattr(g_IterableEqual(), OC_STR("test"))(self);
  if (!oc::truth(base)) return base;
  return py::bool_(!oc::truth(oc::getattr(self, OC_STR("changedKeys"))));
}

// Appends to the caller's dump list, a[0], and writes nothing when the dictionaries differ in
// their keys alone.
py::object de_hook(py::handle self, oc::Args& a) {
  py::object changed = oc::getattr(self, OC_STR("changedKeys"));
  if (!oc::truth(changed)) return py::none();
  py::object append = oc::getattr(a[0], OC_STR("append"));
  // a[1] is the caller's list of one-sided items: if it is non-empty, a section precedes this one
  // and needs a comma.
  if (oc::truth(a[1])) append(", \n");
  append("UnexpectedValue (");
  py::object actual = oc::getattr(self, OC_STR("actual_iterable"));
  py::object expected = oc::getattr(self, OC_STR("expected_iterable"));
  const char* sep = "";
  for (py::handle k : changed) {
    oc::poll_signals();
    // Values are fetched from the raw mappings at dump time, while the choice of keys dates from
    // construction. A value changed in between is shown in its new state.
    append(fmt("{}Item {} has value {} (expected {})", sep, k,
               oc::steal(PyObject_GetItem(actual.ptr(), k.ptr())),
               oc::steal(PyObject_GetItem(expected.ptr(), k.ptr()))));
    sep = ", \n";
  }
  append(")");
  return py::none();
}

// Shared by both containment predicates, which differ in the second argument's error text and
// attribute name. Both type checks run before any flattening, so a bad second argument sets no
// attribute and leaves a first iterator undrawn.
py::object subset_init_common(py::handle self, oc::Args& a, const char* second_msg, PyObject* second_attr) {
  if (!is_abc(a[0], "Iterable")) oc::raise(PyExc_ValueError, "first_iterable is not an iterable");
  if (!is_abc(a[1], "Iterable")) oc::raise(PyExc_ValueError, second_msg);
  py::setattr(self, OC_STR("first_set"), flatten_set(a[0]));
  py::setattr(self, second_attr, flatten_set(a[1]));
  return py::none();
}
py::object sub_init(py::handle self, oc::Args& a) {
  return subset_init_common(self, a, "is_subset_of_iterable is not an iterable", OC_STR("is_subset_of_set"));
}
py::object sup_init(py::handle self, oc::Args& a) {
  return subset_init_common(self, a, "is_superset_of_iterable is not an iterable",
                            OC_STR("is_superset_of_set"));
}
// Equal sets pass too, and an empty first set is a subset of anything. Repeats and order have no
// effect, as both sides are sets.
py::object sub_test(py::handle self, oc::Args&) {
  return oc::getattr(oc::getattr(self, OC_STR("first_set")),
                     OC_STR("issubset"))(oc::getattr(self, OC_STR("is_subset_of_set")));
}
// The mirror case: an empty second set always passes, and so do equal sets.
py::object sup_test(py::handle self, oc::Args&) {
  return oc::getattr(oc::getattr(self, OC_STR("first_set")),
                     OC_STR("issuperset"))(oc::getattr(self, OC_STR("is_superset_of_set")));
}
// The clause must hold two placeholders, filled with the first set and then the one named by
// `second`. The yes and no texts are handed to status_piece, which supplies the verdict part of
// the dump.
py::object subset_dump_common(py::handle self, const char* clause, PyObject* second, const char* yes,
                              const char* no) {
  py::list d;
  d.append(fmt("{} (", class_name(self)));
  d.append(fmt(clause, as_list(oc::getattr(self, OC_STR("first_set"))), as_list(oc::getattr(self, second))));
  d.append(status_piece(self, ", \nNotTestedYet", yes, py::str(no)));
  d.append(py::str(")"));
  return oc::steal(PyUnicode_Join(OC_STR(""), d.ptr()));
}
py::object sub_dump(py::handle self, oc::Args&) {
  return subset_dump_common(self, "(test if {} is a subset of {})", OC_STR("is_subset_of_set"),
                            ", \nIsSubset", ", \nIsNotSubset");
}
py::object sup_dump(py::handle self, oc::Args&) {
  return subset_dump_common(self, "(test if {} is a superset of {})", OC_STR("is_superset_of_set"),
                            ", \nIsSuperset", ", \nIsNotSuperset");
}

// ------------------------------------------------------------------ sequence diff

py::object seq_init(py::handle self, oc::Args& a) {
  // Sequence is required rather than Iterable because order matters here: sets and generators are
  // refused.
  if (!is_abc(a[0], "Sequence")) oc::raise(PyExc_ValueError, "actual_sequence is not a sequence");
  if (!is_abc(a[1], "Sequence")) oc::raise(PyExc_ValueError, "expected_sequence is not a sequence");
  // Stores plain lists, which the dump can slice by position whatever type came in. Nesting is
  // lost: [1, [2, 3]] and [1, 2, 3] compare equal.
  py::setattr(self, OC_STR("actual_sequence"), flatten_list(a[0]));
  py::setattr(self, OC_STR("expected_sequence"), flatten_list(a[1]));
  py::setattr(self, OC_STR("context_lines"), a[2]);
  // The keys are difflib opcode tags. "replace" has no entry because seq_format writes it as a
  // delete line followed by an insert line.
  py::dict dc;
  dc["insert"] = "+";
  dc["equal"] = " ";
  dc["delete"] = "-";
  py::setattr(self, OC_STR("diff_char"), dc);
  return py::none();
}

// List equality, so order and repeats both count: [1, 2] differs from [2, 1] and from [1, 2, 2].
py::object seq_test(py::handle self, oc::Args&) {
  return oc::steal(PyObject_RichCompare(oc::getattr(self, OC_STR("actual_sequence")).ptr(),
                                        oc::getattr(self, OC_STR("expected_sequence")).ptr(), Py_EQ));
}

// Bounds are half-open as in Python, so 3 and 4 select the single item at index 3.
py::object slice_of(py::handle self, PyObject* name, py::handle lo, py::handle hi) {
  py::object sl = oc::steal(PySlice_New(lo.ptr(), hi.ptr(), nullptr));
  return oc::steal(PyObject_GetItem(oc::getattr(self, name).ptr(), sl.ptr()));
}

// Takes the five fields of a difflib opcode in order: the tag, the range in actual, the range in
// expected. For ("replace", 0, 1, 0, 2) with actual [1] and expected [8, 9] it returns "-[1]" and
// "+[8, 9]" on separate lines.
py::object seq_format(py::handle self, oc::Args& a) {
  py::object dc = oc::getattr(self, OC_STR("diff_char"));
  py::handle tag = a[0];
  auto mark = [&](const char* t) { return oc::steal(PyObject_GetItem(dc.ptr(), oc::intern(t))); };
  if (PyUnicode_Check(tag.ptr()) && PyUnicode_CompareWithASCIIString(tag.ptr(), "replace") == 0)
    return fmt("{}{}\n{}{}\n", mark("delete"), slice_of(self, OC_STR("actual_sequence"), a[1], a[2]),
               mark("insert"), slice_of(self, OC_STR("expected_sequence"), a[3], a[4]));
  // A tag without an entry in diff_char raises KeyError here.
  py::object m = oc::steal(PyObject_GetItem(dc.ptr(), tag.ptr()));
  bool del = PyUnicode_Check(tag.ptr()) && PyUnicode_CompareWithASCIIString(tag.ptr(), "delete") == 0;
  // Only a deletion reads from actual, since its range in expected is empty. For "equal" the two
  // ranges hold equal items, so the expected side serves for both remaining tags.
  py::object part = del ? slice_of(self, OC_STR("actual_sequence"), a[1], a[2])
                        : slice_of(self, OC_STR("expected_sequence"), a[3], a[4]);
  return fmt("{}{}\n", m, part);
}

// Prints both lists in full, then the opcodes that turn actual into expected. SequenceMatcher
// hashes the items, so a failed dump needs hashable items even though the equality test does not.
py::object seq_dump(py::handle self, oc::Args&) {
  py::list d;
  py::object actual = oc::getattr(self, OC_STR("actual_sequence"));
  py::object expected = oc::getattr(self, OC_STR("expected_sequence"));
  d.append(fmt("{} (\n", class_name(self)));
  d.append(fmt("(test if actual {} \n== expected {})", actual, expected));
  if (dump_differs(d, self)) {
    d.append(py::str(", \nAreNotEqual : ("
                     "\n"));
    py::dict kw;
    // By default difflib ignores very frequent items as anchors once a sequence reaches 200 items.
    // Turning that off keeps long, repetitive sequences aligned on all their common items.
    kw["autojunk"] = py::bool_(false);
    py::object sm = oc::steal(PyObject_Call(g_SequenceMatcher().ptr(),
                                            py::make_tuple(py::none(), actual, expected).ptr(), kw.ptr()));
    py::object ctx = oc::getattr(self, OC_STR("context_lines"));
    py::object format_line = oc::getattr(self, OC_STR("format_diff_line"));
    // Unpacks one opcode into the five arguments of format_diff_line. The method was looked up on
    // the instance, so a subclass can change how lines look.
    auto emit = [&](py::handle op) {
      py::object args = oc::steal(PySequence_Tuple(op.ptr()));
      d.append(oc::steal(PyObject_CallObject(format_line.ptr(), args.ptr())));
    };
    // A context of 0 or None selects the ungrouped branch, which prints every opcode, unchanged
    // runs included, with no @@ headers.
    if (oc::truth(ctx)) {
      for (py::handle group : oc::getattr(sm, OC_STR("get_grouped_opcodes"))(ctx)) {
        oc::poll_signals();
        py::object first = oc::steal(PySequence_GetItem(group.ptr(), 0));
        py::object f = oc::steal(PySequence_Tuple(first.ptr()));
        auto at = [&](int i) { return oc::steal(PySequence_GetItem(f.ptr(), i)); };
        // The header shows the ranges of the group's first opcode, not of the whole group. For [4,
        // 5, 6, 7] against 1 to 10 with a context of 1, the second group opens with the equal run
        // 3:4 and 6:7, and the insertion of 8 to 10 after it is not counted.
        d.append(fmt("@@ -[{}:{}], +[{}:{}] @@\n", at(1), at(2), at(3), at(4)));
        for (py::handle op : group) {
          oc::poll_signals();
          emit(op);
        }
      }
    } else {
      for (py::handle op : oc::getattr(sm, OC_STR("get_opcodes"))()) {
        oc::poll_signals();
        emit(op);
      }
    }
    d.append(py::str(")"));
  }
  d.append(py::str(")"));
  return oc::steal(PyUnicode_Join(OC_STR(""), d.ptr()));
}

const char* ITERABLE_EQUAL_DOC = R"DOC(Predicate that tests whether two iterables hold the same items.

Both iterables are flattened and compared as sets, so neither order,
nesting nor repetition matters.  When the test fails the dump names the
items found on one side only, for example::

    >>> pred = ListEqualPredicate([1, 2, 3], [4, 3, 2, 1])
    >>> bool(pred)
    False
    >>> print(pred.dump())
    ListEqualPredicate (
    (test if actual [1, 2, 3] 
    == expected [1, 2, 3, 4]), 
    AreNotEqual : (
    ItemsInExpectedButNotInActual : [4])))DOC";

const char* LIST_EQUAL_DOC = R"DOC(Predicate that tests whether two lists hold the same items, ignoring
order, nesting and duplicates.)DOC";

const char* DICT_EQUAL_DOC = R"DOC(Predicate that tests whether two dictionaries have the same keys and
equal values under every key.

A failed test dumps the keys found on one side only and, for the common
keys, the values that differ::

    AreNotEqual : (
    ItemsInExpectedButNotInActual : ['fourth'], 
    UnexpectedValue (Item third has value 3 (expected 30))))DOC";

const char* SUBSET_DOC = R"DOC(Predicate that tests whether the items of the first iterable form a
subset of the items of the second one (both flattened into sets).)DOC";

const char* SUPERSET_DOC = R"DOC(Predicate that tests whether the items of the first iterable form a
superset of the items of the second one (both flattened into sets).)DOC";

const char* SEQ_DIFF_DOC = R"DOC(Predicate that tests whether two flattened sequences hold equal items
in the same order.

When they differ the dump shows, cluster by cluster with a few unchanged
items of context, how the actual sequence turns into the expected one::

    >>> pred = IsSequenceEqualDiffPredicate([4, 5, 6, 7], list(range(1, 11)))
    >>> bool(pred)
    False
    >>> print(pred.dump())
    IsSequenceEqualDiffPredicate (
    (test if actual [4, 5, 6, 7] 
    == expected [1, 2, 3, 4, 5, 6, 7, 8, 9, 10]), 
    AreNotEqual : (
    @@ -[0:0], +[0:3] @@
    +[1, 2, 3]
     [4]
    @@ -[3:4], +[6:7] @@
     [7]
    +[8, 9, 10]
    )))DOC";

}  // namespace

void add_comparisons(py::module_& m, py::tuple pbase) {
  oc::Class ie(m, "IterableEqualPredicate", pbase, ITERABLE_EQUAL_DOC);
  ie.def<ie_init>("__init__", "actual_iterable, expected_iterable")
      .def_property<ie_only_actual>("items_only_in_actual_set", "Items of the actual set only.")
      .def_property<ie_only_expected>("items_only_in_expected_set", "Items of the expected set only.")
      .def_property<ie_both>("items_in_both_sets", "Items in both sets.")
      .def<ie_test>("test", "")
      .def<ie_hook>("dump_additional_data_on_test_failure", "dumpList, printComma")
      .def<ie_dump>("dump", "");
  // The finished class is needed as the base of the list and dictionary predicates, so it has to
  // be completed before either is declared.
  py::object iecls = ie.finish();

  oc::Class le(m, "ListEqualPredicate", py::make_tuple(iecls), LIST_EQUAL_DOC);
  le.def<le_init>("__init__", "actual_list, expected_list");
  le.finish();

  oc::Class de(m, "DictEqualPredicate", py::make_tuple(iecls), DICT_EQUAL_DOC);
  // Overrides test and the dump hook but inherits dump, which reaches the new hook through the
  // instance. The list predicate above replaces only the initialiser.
  de.def<de_init>("__init__", "actual_dict, expected_dict")
      .def<de_changed>("keys_with_changed_values", "")
      .def<de_test>("test", "")
      .def<de_hook>("dump_additional_data_on_test_failure", "dumpList, printComma");
  de.finish();

  oc::Class sub(m, "IsSubsetPredicate", pbase, SUBSET_DOC);
  sub.def<sub_init>("__init__", "first_iterable, is_subset_of_iterable")
      .def<sub_test>("test", "")
      .def<sub_dump>("dump", "");
  sub.finish();

  oc::Class sup(m, "IsSupersetPredicate", pbase, SUPERSET_DOC);
  sup.def<sup_init>("__init__", "first_iterable, is_superset_of_iterable")
      .def<sup_test>("test", "")
      .def<sup_dump>("dump", "");
  sup.finish();

  oc::Class seq(m, "IsSequenceEqualDiffPredicate", pbase, SEQ_DIFF_DOC);
  // The default of 1 keeps one unchanged item on each side of a change and arrives as a[2] in
  // seq_init.
  seq.def<seq_init>("__init__", "actual_sequence, expected_sequence, context_lines=1")
      .def<seq_test>("test", "")
      .def<seq_format>("format_diff_line", "tag, i1, i2, j1, j2")
      .def<seq_dump>("dump", "");
  seq.finish();
}

}  // namespace verdicts
