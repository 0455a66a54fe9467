import collections.abc
import inspect

import pytest

from orvane.verdicts import _verdicts as v
from orvane import verdicts


class Returns(v.Predicate):
    def __init__(self, value):  # no call to the base
        self.value = value

    def test(self):
        return self.value


def test_package_reexports_predicate():
    assert verdicts.Predicate is v.Predicate
    assert verdicts.AndPredicate is v.AndPredicate


def test_module_layout():
    assert v.DEFAULT_INTERVAL == 2
    assert v.logger.name == "orvane.verdicts._verdicts"
    assert v.Predicate.__module__ == "orvane.verdicts._verdicts"
    assert issubclass(v.PredicateTestedFalseSignal, AssertionError)
    assert issubclass(v.PredicateTestedTrueSignal, AssertionError)
    assert v.Predicate.__bases__ == (object,)
    assert "__init__" not in v.Predicate.__dict__
    assert not hasattr(v, "__all__")
    assert v.__doc__.splitlines()[1] == "Predicate and Pre-Requisite Classes"
    assert v.Predicate.test.__doc__ == "Override this method to actually perform the predicate test."


def test_truth_protocol_and_dump():
    p = v.Predicate()
    assert p.last_result is None and "last_result" not in p.__dict__
    assert p.dump() == "Predicate (last_result = None)"
    assert bool(p) is False
    assert p.dump() == "Predicate (last_result = False)"
    assert p() is False
    assert v.Predicate.last_result is None
    with pytest.raises(TypeError):
        v.Predicate()(1)


@pytest.mark.parametrize("value,expected", [([1], True), ("x", True), (None, False), (0, False), ([], False)])
def test_test_result_reduced_to_bool(value, expected):
    p = Returns(value)
    assert p() is expected
    assert p.last_result is expected
    assert p.__dict__["value"] == value


def test_bool_and_call_bound_once_to_nonzero():
    d = v.Predicate.__dict__
    assert d["__bool__"] is d["__nonzero__"] is d["__call__"]

    class Own(v.Predicate):
        def __nonzero__(self):
            return True

        def test(self):
            return 0

    o = Own()
    assert bool(o) is False and o() is False


def test_test_error_keeps_last_result():
    class Boom(v.Predicate):
        calls = 0

        def test(self):
            Boom.calls += 1
            if Boom.calls > 1:
                raise RuntimeError("boom")
            return True

    b = Boom()
    assert b()
    with pytest.raises(RuntimeError):
        bool(b)
    assert b.last_result is True


def test_assert_test():
    assert Returns(True).assert_test() is None
    assert Returns(True).assert_test(5) is None
    with pytest.raises(v.PredicateTestedFalseSignal) as ei:
        v.Predicate().assert_test()
    assert ei.value.args == ("Predicate (last_result = False)",)
    with pytest.raises(v.PredicateTestedFalseSignal) as ei:
        v.Predicate().assert_test("a", "b")
    assert str(ei.value) == "a\nb\nPredicate (last_result = False)"
    with pytest.raises(TypeError):
        v.Predicate().assert_test(5)
    with pytest.raises(TypeError):
        v.Predicate().assert_test(x=1)


def test_assert_test_uses_subclass_dump():
    class D(Returns):
        def dump(self):
            return "state {}".format(self.last_result)

    with pytest.raises(AssertionError) as ei:
        D(0).assert_test()
    assert ei.value.args == ("state False",)


@pytest.mark.parametrize(
    "args,kwargs,message",
    [((), {}, ""), (("a", "b"), {}, "a\nb"), (("a", "b", "c"), {}, "a\nb\nc"), ((), {"value": "x"}, "x")],
)
def test_false_signal_message(args, kwargs, message):
    s = v.PredicateTestedFalseSignal(*args, **kwargs)
    assert s.args == (message,)
    assert str(s) == message


def test_false_signal_refuses_non_text():
    with pytest.raises(TypeError, match="sequence item 1"):
        v.PredicateTestedFalseSignal("a", 1)
    with pytest.raises(TypeError):
        v.PredicateTestedFalseSignal(y=1)


def test_true_signal():
    assert v.PredicateTestedTrueSignal().args == ()
    with pytest.raises(AssertionError):
        raise v.PredicateTestedTrueSignal


class MyStr(str):
    pass


@pytest.mark.parametrize(
    "obj,expected", [("", True), (MyStr("x"), True), (b"ab", False), (bytearray(b"a"), False), (None, False), (["a"], False), (3, False)]
)
def test_isstr(obj, expected):
    assert v.isstr(obj) is expected
    assert v.isstr(s=obj) is expected


def gen():
    yield 7
    yield [8]


@pytest.mark.parametrize(
    "seq,expected",
    [
        ([1, [2, (3, [4])], "ab", []], [1, 2, 3, 4, "ab"]),
        ("ab", ["a", "b"]),
        (["ab"], ["ab"]),
        ([{"k": 1, "m": 2}], ["k", "m"]),
        ([b"ab"], [97, 98]),
        ([range(0, 3)], [0, 1, 2]),
        ([1, [2], (3, [4]), "xy", {5}], [1, 2, 3, 4, "xy", 5]),
        ([], []),
        ([gen()], [7, 8]),
        ([MyStr("ab"), 1.5, None], [MyStr("ab"), 1.5, None]),
        ([((), [[]]), 0], [0]),
        ([{(1, 2): "v"}], [1, 2]),
    ],
)
def test_flatten(seq, expected):
    assert list(v.flatten(seq)) == expected


def test_flatten_keeps_predicates_whole():
    p, q = v.Predicate(), v.Predicate()
    assert list(v.flatten([p, [q]])) == [p, q]


def test_flatten_is_lazy():
    g = v.flatten(5)
    assert isinstance(g, collections.abc.Iterator)
    with pytest.raises(TypeError):
        next(g)

    seen = []

    def source():
        seen.append("started")
        yield 1
        raise KeyError("late")

    g = v.flatten([source()])
    assert seen == []
    assert next(g) == 1
    with pytest.raises(KeyError):
        next(g)
    assert list(g) == []


def test_flatten_consumes_generators():
    g = (i for i in range(3))
    assert list(v.flatten([g])) == [0, 1, 2]
    assert list(v.flatten([g])) == []


def test_flatten_arguments():
    with pytest.raises(TypeError):
        v.flatten()
    with pytest.raises(TypeError):
        v.flatten([1], [2])
    assert str(inspect.signature(v.flatten)) == "(seq)"
    assert list(v.flatten(seq=[1, [2]])) == [1, 2]


def test_flatten_refuses_a_draw_from_inside_a_draw():
    inner = []

    class Reentrant:
        def __iter__(self):
            return self

        def __next__(self):
            if not inner:
                try:
                    next(g)
                except ValueError as e:
                    inner.append(str(e))
            raise StopIteration

    class Source:
        def __iter__(self):
            return Reentrant()

    g = v.flatten([Source(), 2, [3]])
    assert list(g) == [2, 3]
    assert inner == ["generator already executing"]


def test_flatten_reads_flatten_after_isstr(monkeypatch):
    own = v.flatten
    calls = []

    def fresh(seq):
        calls.append(seq)
        return iter(["F"])

    def swapping_isstr(s):
        monkeypatch.setattr(v, "flatten", fresh)
        return isinstance(s, str)

    monkeypatch.setattr(v, "isstr", swapping_isstr)
    monkeypatch.setattr(v, "flatten", lambda seq: iter(["old"]))
    assert list(own([[1], "ab", [2]])) == ["F", "ab", "F"]
    assert calls == [[1], [2]]


def test_flatten_self_containing_raises():
    a = [1]
    a.append(a)
    with pytest.raises(RecursionError):
        list(v.flatten(a))
    deep = [9]
    for _ in range(200):
        deep = [deep]
    assert list(v.flatten(deep)) == [9]


def test_flatten_looks_names_up_at_each_use(monkeypatch):
    # A replaced isstr decides what stays whole; a replaced flatten does the recursion.
    monkeypatch.setattr(v, "isstr", lambda s: isinstance(s, (str, tuple)))
    assert list(v.flatten([(1, 2), [3]])) == [(1, 2), 3]
    monkeypatch.undo()

    calls = []
    own = v.flatten

    def spy(seq):
        calls.append(seq)
        return own(seq)

    monkeypatch.setattr(v, "flatten", spy)
    assert list(own([1, [2, [3]]])) == [1, 2, 3]
    assert calls == [[2, [3]], [3]]


def test_flatten_follows_abc_registration():
    class Box:
        def __init__(self, *items):
            self.items = items

        def __iter__(self):
            return iter(self.items)

    class Opaque:
        pass

    assert list(v.flatten([Box(1, Box(2))])) == [1, 2]
    assert list(v.flatten([Opaque])) == [Opaque]

    class OnlyIndex:
        def __getitem__(self, i):
            if i < 2:
                return i
            raise IndexError

    o = OnlyIndex()
    assert list(v.flatten([o])) == [o]


def test_flatten_follows_replaced_iterable_abc(monkeypatch):
    class FakeAbc:
        Iterable = (list,)

    class FakeCollections:
        abc = FakeAbc

    monkeypatch.setattr(v, "collections", FakeCollections)
    # tuples are no longer "iterable" for flatten; lists still are
    assert list(v.flatten([(1, 2), [3, [4]]])) == [(1, 2), 3, 4]
