import logging

import pytest

from orvane.verdicts import _verdicts as v


class P(v.Predicate):
    def __init__(self, value, name):
        self.value, self.name, self.tests = value, name, 0

    def test(self):
        self.tests += 1
        return self.value

    def dump(self):
        return "P({})".format(self.name)


def test_construction_flattens_and_shares_untested():
    a, b, c, d = (P(1, n) for n in "abcd")
    ap = v.AndPredicate(a, [b, (c, d)], "xy")
    assert ap.object_list == [a, b, c, d, "xy"]
    assert ap.last_untested is ap.object_list
    assert ap.last_passed == [] and ap.last_failed == []
    with pytest.raises(TypeError, match=r"^AndPredicate\.__init__\(\) got an unexpected keyword argument 'x'$"):
        v.AndPredicate(1, x=2)
    with pytest.raises(TypeError, match=r"^OrPredicate\.__init__\(\) got an unexpected keyword argument 'x'$"):
        v.OrPredicate(x=2)


@pytest.mark.parametrize(
    "cls,items,result,passed,failed,untested",
    [
        (v.AndPredicate, [], True, [], [], []),
        (v.OrPredicate, [], False, [], [], []),
        (v.AndPredicate, [1, 0, 2], False, [1], [0], [2]),
        (v.OrPredicate, [0, 3, 4], True, [3], [0], [4]),
        (v.AndPredicate, [1, 2], True, [1, 2], [], []),
        (v.OrPredicate, [0, ""], False, [], [0, ""], []),
    ],
)
def test_and_or_lists(cls, items, result, passed, failed, untested):
    p = cls(*items)
    assert p.test() is result
    assert p.last_result is None  # test() alone does not record
    assert (p.last_passed, p.last_failed, p.last_untested) == (passed, failed, untested)
    assert p() is result and p.last_result is result


def test_and_stops_at_first_false_and_remove_last_passed():
    p1, p2, p3 = P(True, "1"), P(False, "2"), P(True, "3")
    ap = v.AndPredicate(p1, p2, p3)
    assert ap() is False
    assert p3.tests == 0
    assert (ap.last_passed, ap.last_failed, ap.last_untested) == ([p1], [p2], [p3])
    ap.remove_last_passed()
    assert ap.object_list == [p2, p3]
    ap.remove_last_passed()  # p1 already gone: skipped silently
    assert ap.object_list == [p2, p3]
    ap()
    assert p1.tests == 1 and p2.tests == 2


def test_remove_last_passed_right_after_construction():
    ap = v.AndPredicate(1, 2)
    assert ap.remove_last_passed() is None
    assert ap.object_list == [1, 2]


def test_retesting_starts_from_full_series():
    flips = P(True, "f")
    ap = v.AndPredicate(flips, P(True, "g"))
    assert ap()
    flips.value = False
    assert not ap()
    assert ap.last_failed == [flips] and len(ap.last_untested) == 1


def test_dumps():
    a, b = P(True, "a"), P(False, "b")
    ap = v.AndPredicate(a, b)
    assert ap.dump() == "AndPredicate (\npassed  : ,\n\nfailed  : ,\n\nuntested: P(a)\n          P(b))"
    ap()
    assert ap.dump() == "AndPredicate (\npassed  : P(a),\n\nfailed  : P(b),\n\nuntested: )"


def test_or_dump_nests_inner_dump_unindented():
    inner = v.AndPredicate(P(False, "x"))
    op = v.OrPredicate(0, inner, 5)
    assert op() is True
    assert op.last_passed == [5]
    expected_failed = "0\n          " + inner.dump()
    assert op.dump() == "OrPredicate (\npassed  : 5,\n\nfailed  : " + expected_failed + ",\n\nuntested: )"
    assert "\nfailed  : P(x),\n" in op.dump()


def test_dump_requires_text():
    class Bad(v.Predicate):
        def dump(self):
            return 5

    with pytest.raises(TypeError):
        v.AndPredicate(Bad()).dump()
    assert v.NotPredicate(Bad()).dump() == "NotPredicate (5)"


def test_failing_object_leaves_lists_as_far_as_filled():
    class Boom(v.Predicate):
        def test(self):
            raise RuntimeError("x")

    a, boom, c = P(True, "a"), Boom(), P(True, "c")
    ap = v.AndPredicate(a, boom, c)
    with pytest.raises(RuntimeError):
        ap()
    assert (ap.last_passed, ap.last_failed, ap.last_untested) == ([a], [], [c])


@pytest.mark.parametrize("cls,value", [(v.AndPredicate, True), (v.OrPredicate, False)])
def test_object_emptying_untested_ends_the_test(cls, value):
    class Emptier:
        def __bool__(self):
            combo.last_untested.clear()
            return value

    first = Emptier()
    combo = cls(first, *range(1, 2000))
    assert combo.test() is value
    assert (combo.last_passed + combo.last_failed, combo.last_untested) == ([first], [])


def test_debug_lines(caplog):
    caplog.set_level(logging.DEBUG, logger="orvane.verdicts._verdicts")
    a = P(True, "a")
    v.AndPredicate(a, 7)()
    v.OrPredicate(0)()
    msgs = [r.getMessage() for r in caplog.records]
    assert msgs == [
        "AndPredicate is checking predicate: P(a), {}".format(a),
        "AndPredicate is checking predicate: 7",
        "OrPredicate is checking predicate: 0",
    ]


def test_no_dump_calls_when_debug_off(caplog):
    caplog.set_level(logging.INFO, logger="orvane.verdicts._verdicts")
    calls = []

    class Counted(P):
        def dump(self):
            calls.append(1)
            return "c"

    v.AndPredicate(*[Counted(True, str(i)) for i in range(5)])()
    assert calls == []


def test_not_predicate():
    n = v.NotPredicate(0)
    assert n() is True and n.dump() == "NotPredicate (0)"
    p = P(True, "p")
    assert v.NotPredicate(object_to_test=p)() is False
    assert v.NotPredicate(p).dump() == "NotPredicate (P(p))"
    with pytest.raises(TypeError):
        v.NotPredicate()
    with pytest.raises(TypeError):
        v.NotPredicate(1, 2)


def test_docstrings():
    assert v.AndPredicate.__doc__ == "Logical AND of a series of objects."
    assert v.OrPredicate.__doc__ == "Logical OR of a series of objects."
    assert v.NotPredicate.__doc__ == "Logical NOT of an object"
    assert v.AndPredicate.remove_last_passed.__doc__ == (
        "Remove from this predicate\nall contained predicates that have already passed"
    )
    assert v.AndPredicate.test.__doc__ is None
