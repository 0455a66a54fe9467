import re

import pytest

from orvane.verdicts import _verdicts as v


def is_even(number):
    return (number % 2) == 0


def test_in_predicate():
    assert v.InPredicate("ell", "hello")() is True
    p = v.InPredicate(candidate_member_object=3, sequence=[1, 2])
    assert p() is False
    assert p.dump() == "InPredicate (3, [1, 2])"
    assert v.InPredicate("k", {"k": 1})()
    with pytest.raises(TypeError):
        v.InPredicate(1, 2)()
    with pytest.raises(TypeError):
        v.InPredicate(1, seq=[1])


def test_in_range_predicate():
    ranges = [range(1, 3), range(7, 15)]
    assert [n for n in range(1, 10) if v.InRangePredicate(n, *ranges)] == [1, 2, 7, 8, 9]
    assert v.InRangePredicate(10, range(1, 10))() is False
    assert v.InRangePredicate(10)() is False
    with pytest.raises(TypeError):
        v.InRangePredicate(1, 2)()


@pytest.mark.parametrize(
    "args,tested,text",
    [
        ((5, range(1, 3), range(7, 15)), True, "InRangePredicate ((5 in (1, 3), (7, 15)), \nNotInRange)"),
        ((5, range(1, 3), range(7, 15)), False, "InRangePredicate ((5 in (1, 3), (7, 15)) , \nNotTestedYet)"),
        ((4, [3, 4, 5]), True, "InRangePredicate ((4 in (3, 6)), \nInRange)"),
        ((2, (1, 5)), True, "InRangePredicate ((2 in (1, 6)), \nNotInRange)"),
        ((2, range(0, 10, 3)), False, "InRangePredicate ((2 in (0, 10)) , \nNotTestedYet)"),
        ((2,), True, "InRangePredicate ((2 in ), \nNotInRange)"),
    ],
)
def test_in_range_dump(args, tested, text):
    p = v.InRangePredicate(*args)
    if tested:
        bool(p)
    assert p.dump() == text


def test_in_range_dump_bad_entry():
    with pytest.raises(IndexError):
        v.InRangePredicate(1, []).dump()


def test_print_func():
    assert v.print_func(re.findall, pattern="banana", string="in the apple orchard") == (
        "findall (pattern='banana', string='in the apple orchard', flags=0)"
    )

    def f(a, b=2, c=3):
        pass

    def g(*items):
        pass

    def h():
        pass

    def k(a, **extra):
        pass

    assert v.print_func(f, 1, c=5) == "f (a=1, c=5, b=2)"
    assert v.print_func(g, 1, 2) == "g (items=(1, 2))"
    assert v.print_func(h) == "h ()"
    assert v.print_func(func=k, a="x", z=1) == "k (a='x', extra={'z': 1})"
    with pytest.raises(TypeError):
        v.print_func(f)
    with pytest.raises(TypeError):
        v.print_func(h, 1)


def test_function_call_equals():
    p = v.FunctionCallEqualsPredicate(is_even, True, 1)
    assert p.last_function_result is None
    assert p.dump() == "FunctionCallEqualsPredicate (\n(is_even (number=1) \n== True) , \nNotTestedYet)"
    assert bool(p) is False
    assert p.dump() == "FunctionCallEqualsPredicate (\n(is_even (number=1) \n== True), \nComparisonFailed (actual = False))"
    assert v.FunctionCallEqualsPredicate(is_even, True, 4)
    q = v.FunctionCallEqualsPredicate(
        function=re.findall, expected_function_result=[], pattern="banana", string="in the apple orchard"
    )
    assert q()
    assert q.dump() == (
        "FunctionCallEqualsPredicate (\n(findall (pattern='banana', string='in the apple orchard', flags=0) "
        "\n== []), \nComparisonSucceeded)"
    )
    assert (q.func, q.args, q.kwargs) == (re.findall, (), {"pattern": "banana", "string": "in the apple orchard"})


def test_function_call_equals_keeps_kwargs_and_result():
    def mutate(**kw):
        kw["added"] = 1
        return len(kw)

    p = v.FunctionCallEqualsPredicate(mutate, 2, a=1)
    assert p()
    assert p.kwargs == {"a": 1}

    calls = iter([3, RuntimeError("down")])

    def flaky():
        r = next(calls)
        if isinstance(r, Exception):
            raise r
        return r

    p = v.FunctionCallEqualsPredicate(flaky, 4)
    assert not p()
    with pytest.raises(RuntimeError):
        p()
    assert p.last_function_result == 3


def test_function_call_test_returns_comparison_as_is():
    class Weird:
        def __eq__(self, other):
            return "yes"

    p = v.FunctionCallEqualsPredicate(lambda: Weird(), 1)
    assert p.test() == "yes"
    assert p() is True


@pytest.mark.parametrize(
    "cls,actual,expected,result",
    [
        (v.ListEqualPredicate, [1, 2, 3], [3, [2, 1]], True),
        (v.IterableEqualPredicate, [1, 1, 2], [2, 1], True),
        (v.IterableEqualPredicate, "xyz", ["z", "y", "x"], True),
        (v.IterableEqualPredicate, ["xyz"], ["x", "y", "z"], False),
        (v.IterableEqualPredicate, [], [], True),
        (v.IterableEqualPredicate, {"a": 1}, ["a"], True),
        (v.IsSubsetPredicate, [], [1], True),
        (v.IsSupersetPredicate, [1], [], True),
        (v.IsSubsetPredicate, [1, 2, 3], [5, 4, 3, 2, 1], True),
        (v.IsSubsetPredicate, [1, 2, 3], [4, 3, 1], False),
        (v.IsSupersetPredicate, [1, 2, 3, 4, 5], [3, 2], True),
        (v.IsSupersetPredicate, [1, 2, 3], [4, 3, 2, 1], False),
        (v.IsSubsetPredicate, "ab", ["a", "b", "c"], True),
    ],
)
def test_set_comparisons(cls, actual, expected, result):
    assert cls(actual, expected)() is result


def test_set_attributes_are_sets():
    a, e = [1, 2, 3], [2, 3, 4]
    p = v.IterableEqualPredicate(actual_iterable=a, expected_iterable=e)
    assert p.actual_iterable is a and p.expected_iterable is e
    assert type(p.actual_set) is set and p.actual_set == {1, 2, 3}
    assert p.intersect == {2, 3}
    assert p.items_in_both_sets is p.intersect
    assert p.items_only_in_actual_set == {1} and p.items_only_in_expected_set == {4}
    assert p.items_only_in_actual_set is not p.items_only_in_actual_set
    s = v.IsSubsetPredicate(first_iterable=[1], is_subset_of_iterable=[[1, 2]])
    assert (s.first_set, s.is_subset_of_set) == ({1}, {1, 2})
    assert not hasattr(s, "actual_iterable")
    s = v.IsSupersetPredicate([1], is_superset_of_iterable=(1,))
    assert s.is_superset_of_set == {1}
    g = (i for i in range(2))
    p = v.ListEqualPredicate(g, [0, 1])
    assert p() and list(g) == []


@pytest.mark.parametrize(
    "call,message",
    [
        (lambda: v.IterableEqualPredicate(5, [5]), "actual_iterable is not an iterable"),
        (lambda: v.ListEqualPredicate([5], 5), "expected_iterable is not an iterable"),
        (lambda: v.DictEqualPredicate([("a", 1)], {}), "actual_dict is not a dictionary"),
        (lambda: v.DictEqualPredicate({}, [("a", 1)]), "expected_dict is not a dictionary"),
        (lambda: v.IsSubsetPredicate(5, [1]), "first_iterable is not an iterable"),
        (lambda: v.IsSubsetPredicate(5, 5), "first_iterable is not an iterable"),
        (lambda: v.IsSubsetPredicate([1], 5), "is_subset_of_iterable is not an iterable"),
        (lambda: v.IsSupersetPredicate([1], 5), "is_superset_of_iterable is not an iterable"),
        (lambda: v.IsSequenceEqualDiffPredicate({"a": 1}, [1]), "actual_sequence is not a sequence"),
        (lambda: v.IsSequenceEqualDiffPredicate([1], {1}), "expected_sequence is not a sequence"),
    ],
)
def test_argument_errors(call, message):
    with pytest.raises(ValueError) as ei:
        call()
    assert str(ei.value) == message


class Unhashable:
    __hash__ = None

    def __init__(self, n):
        self.n = n

    def __eq__(self, other):
        return self.n == other.n

    def __repr__(self):
        return "U{}".format(self.n)


def test_unhashable_items():
    with pytest.raises(TypeError):
        v.ListEqualPredicate([Unhashable(1)], [])


def test_list_equal_dumps():
    p = v.ListEqualPredicate([1, 2, 3], [4, 3, 2, 1])
    assert p.dump() == "ListEqualPredicate (\n(test if actual [1, 2, 3] \n== expected [1, 2, 3, 4]), \nNotTestedYet)"
    assert not p
    assert p.dump() == (
        "ListEqualPredicate (\n(test if actual [1, 2, 3] \n== expected [1, 2, 3, 4]), \nAreNotEqual : (\n"
        "ItemsInExpectedButNotInActual : [4]))"
    )
    p = v.ListEqualPredicate([1, 2, 3, 5], [4, 3, 2, 1])
    bool(p)
    assert "AreNotEqual : (\nItemsInActualButNotInExpected : [5], \nItemsInExpectedButNotInActual : [4]))" in p.dump()
    p = v.ListEqualPredicate([1, 2, 3], [3, [2, 1]])
    bool(p)
    assert p.dump().endswith(", \nAreEqual)")


def test_dump_hook_receives_piece_list():
    seen = []

    class Hooked(v.ListEqualPredicate):
        def dump_additional_data_on_test_failure(self, dumpList, printComma):
            seen.append(printComma)
            dumpList.append("<extra>")

    p = Hooked([1], [2])
    bool(p)
    assert p.dump().endswith("ItemsInExpectedButNotInActual : [2]<extra>))")
    assert seen == [[1]]
    assert v.IterableEqualPredicate([1], [1]).dump_additional_data_on_test_failure([], True) is None


def test_dict_equal():
    a = {"first": 1, "second": 2, "third": 3}
    e = {"third": 30, "second": 2, "first": 1, "fourth": 4}
    p = v.DictEqualPredicate(a, e)
    assert p.changedKeys == {"third"} and type(p.changedKeys) is set
    assert p() is False
    d = p.dump()
    assert d.startswith("DictEqualPredicate (\n(test if actual [")
    assert d.endswith(
        "AreNotEqual : (\nItemsInExpectedButNotInActual : ['fourth'], \n"
        "UnexpectedValue (Item third has value 3 (expected 30))))"
    )
    assert v.DictEqualPredicate({"first": 1, "second": 2, "third": 3}, {"third": 3, "second": 2, "first": 1})
    p = v.DictEqualPredicate({"a": 1}, {"a": 1, "b": 2})
    assert not p and "UnexpectedValue" not in p.dump()


def test_dict_equal_changed_values_only():
    p = v.DictEqualPredicate(actual_dict={"a": 1, "b": 2}, expected_dict={"a": 10, "b": 20})
    assert p() is False
    tail = p.dump().split("AreNotEqual : (\n", 1)[1]
    assert tail in (
        "UnexpectedValue (Item a has value 1 (expected 10), \nItem b has value 2 (expected 20))))",
        "UnexpectedValue (Item b has value 2 (expected 20), \nItem a has value 1 (expected 10))))",
    )


def test_dict_equal_reads_values_at_dump_time():
    a = {"k": "x"}
    p = v.DictEqualPredicate(a, {"k": "y"})
    bool(p)
    a["k"] = "z"
    assert "Item k has value z (expected y)" in p.dump()
    del a["k"]
    with pytest.raises(KeyError):
        p.dump()


def test_dict_equal_tuple_keys_unwrapped():
    with pytest.raises(KeyError):
        v.DictEqualPredicate({(1, 2): "a"}, {(1, 3): "b"})


def test_subset_dumps():
    p = v.IsSubsetPredicate([1, 2, 3], [4, 3, 1])
    assert p.dump() == "IsSubsetPredicate ((test if [1, 2, 3] is a subset of [1, 3, 4]), \nNotTestedYet)"
    bool(p)
    assert p.dump() == "IsSubsetPredicate ((test if [1, 2, 3] is a subset of [1, 3, 4]), \nIsNotSubset)"
    q = v.IsSupersetPredicate([1, 2, 3, 4, 5], [3, 2])
    bool(q)
    assert q.dump() == "IsSupersetPredicate ((test if [1, 2, 3, 4, 5] is a superset of [2, 3]), \nIsSuperset)"


def test_class_name_from_instance():
    class Mine(v.IsSubsetPredicate):
        pass

    class MyRange(v.InRangePredicate):
        pass

    assert Mine([1], [1]).dump().startswith("Mine ((test")
    assert MyRange(1).dump().startswith("InRangePredicate (")


SEQ_EXAMPLE = (
    "IsSequenceEqualDiffPredicate (\n(test if actual [4, 5, 6, 7] \n== expected [1, 2, 3, 4, 5, 6, 7, 8, 9, 10]), \n"
)


def diff_block(actual, expected, **kw):
    p = v.IsSequenceEqualDiffPredicate(actual, expected, **kw)
    assert p() is False
    return p.dump().split("AreNotEqual : (\n", 1)[1]


def test_sequence_diff_example():
    p = v.IsSequenceEqualDiffPredicate([4, 5, 6, 7], list(range(1, 11)))
    assert p.dump() == SEQ_EXAMPLE + "NotTestedYet)"
    assert not p
    assert p.dump() == SEQ_EXAMPLE + (
        "AreNotEqual : (\n@@ -[0:0], +[0:3] @@\n+[1, 2, 3]\n [4]\n@@ -[3:4], +[6:7] @@\n [7]\n+[8, 9, 10]\n))"
    )
    p = v.IsSequenceEqualDiffPredicate([4, 5, 6, 7], list(range(1, 11)), context_lines=0)
    assert p.context_lines == 0
    bool(p)
    assert p.dump() == SEQ_EXAMPLE + "AreNotEqual : (\n+[1, 2, 3]\n [4, 5, 6, 7]\n+[8, 9, 10]\n))"


@pytest.mark.parametrize(
    "actual,expected,kw,block",
    [
        ([1, 2, 3, 4, 5, 6, 7, 8], [1, 2, 9, 4, 5, 6, 7], {},
         "@@ -[1:2], +[1:2] @@\n [2]\n-[3]\n+[9]\n [4]\n@@ -[6:7], +[6:7] @@\n [7]\n-[8]\n))"),
        (["a", "b", "c"], ["a", "x", "c"], {}, "@@ -[0:1], +[0:1] @@\n ['a']\n-['b']\n+['x']\n ['c']\n))"),
        ("xyz", "xyw", {}, "@@ -[1:2], +[1:2] @@\n ['y']\n-['z']\n+['w']\n))"),
        ([], [1], {}, "@@ -[0:0], +[0:1] @@\n+[1]\n))"),
        ([1], [], {}, "@@ -[0:1], +[0:0] @@\n-[1]\n))"),
        (list(range(1, 11)), list(range(1, 12)), {"context_lines": 2}, "@@ -[8:10], +[8:10] @@\n [9, 10]\n+[11]\n))"),
    ],
)
def test_sequence_diff_blocks(actual, expected, kw, block):
    assert diff_block(actual, expected, **kw) == block


def test_sequence_diff_fields_and_order():
    a = [[1, 2], 3]
    p = v.IsSequenceEqualDiffPredicate(a, [1, (2, 3)])
    assert p() is True and p.actual_sequence == [1, 2, 3] and p.actual_sequence is not a
    assert p.diff_char == {"insert": "+", "equal": " ", "delete": "-"}
    assert list(p.diff_char) == ["insert", "equal", "delete"]
    assert not v.IsSequenceEqualDiffPredicate([1, 2], [2, 1])
    eq = v.IsSequenceEqualDiffPredicate([1, 2, 3, 4, 5], [1, 2, 3, 4, 5])
    bool(eq)
    assert eq.dump() == (
        "IsSequenceEqualDiffPredicate (\n(test if actual [1, 2, 3, 4, 5] \n== expected [1, 2, 3, 4, 5]), \nAreEqual)"
    )


def test_format_diff_line_overridable():
    p = v.IsSequenceEqualDiffPredicate([1, 2], [1, 3])
    assert p.format_diff_line("replace", 1, 2, 1, 2) == "-[2]\n+[3]\n"
    assert p.format_diff_line(tag="equal", i1=0, i2=1, j1=0, j2=1) == " [1]\n"
    with pytest.raises(KeyError):
        p.format_diff_line("bogus", 0, 0, 0, 0)

    class Tagged(v.IsSequenceEqualDiffPredicate):
        def format_diff_line(self, tag, i1, i2, j1, j2):
            return "{}\n".format(tag)

    t = Tagged([1, 2], [1, 3])
    bool(t)
    assert t.dump().startswith("Tagged (\n")
    assert t.dump().endswith("AreNotEqual : (\n@@ -[0:1], +[0:1] @@\nequal\nreplace\n))")


def test_sequence_diff_unhashable_items_fail_only_in_dump():
    p = v.IsSequenceEqualDiffPredicate([Unhashable(1)], [Unhashable(2)])
    assert p() is False
    with pytest.raises(TypeError):
        p.dump()


def test_sequence_diff_short_opcode_from_replaced_matcher(monkeypatch):
    class ShortMatcher:
        def __init__(self, isjunk, a, b, autojunk):
            pass

        def get_grouped_opcodes(self, n):
            return [[("insert", 0)]]

    monkeypatch.setattr(v, "SequenceMatcher", ShortMatcher)
    p = v.IsSequenceEqualDiffPredicate([1], [2])
    assert p() is False
    with pytest.raises(IndexError):
        p.dump()
