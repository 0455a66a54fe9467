"""managedattribute._transform and the rule factories."""
import gc
import inspect
import weakref

import pytest

from orvane.decorator import managedattribute as M


class C:
    pass


def test_transform_none_and_empty():
    marker = object()
    assert M._transform(marker, None) is marker
    assert M._transform(None, None) is None
    with pytest.raises(AttributeError, match="^can't set attribute$"):
        M._transform(1, ())


def test_transform_first_accepting_entry_wins():
    calls = []

    def first(v):
        calls.append("first")
        return ("first", v)

    def second(v):
        calls.append("second")
        return ("second", v)

    assert M._transform(1, (first, second)) == ("first", 1) and calls == ["first"]
    assert M._transform(None, (None, int)) is None
    assert M._transform("5", (None, int)) == 5
    assert M._transform("5", [int]) == 5  # any iterable of rules


def test_transform_summary_and_propagation():
    with pytest.raises(ValueError) as err:
        M._transform("x", (None, M.test_isinstance(int)))
    assert str(err.value) == "x: Not None. Not an instance of int."
    assert err.value.__context__ is None

    def bare(v):
        raise ValueError

    def typed(v):
        raise TypeError("no.")

    with pytest.raises(ValueError) as err:
        M._transform(3, (bare, typed))
    assert str(err.value) == "3: . no."

    class Fmt:
        def __format__(self, spec):
            return "FMT"

    with pytest.raises(ValueError, match="^FMT: Not None.$"):
        M._transform(Fmt(), (None,))

    def key_error(v):
        raise KeyError("k")

    with pytest.raises(KeyError):
        M._transform(1, (key_error, int))
    with pytest.raises(TypeError):
        M._transform(1, int)  # a bare rule is not iterable


@pytest.mark.parametrize("factory, arg, good, bad, message", [
    (M.test_isinstance, (int, str, float), [1, "a", 1.5, True], [None, b""], "Not an instance of int, str or float."),
    (M.test_isinstance, (int,), [1], ["1"], "Not an instance of int."),
    (M.test_isinstance, int, [True], ["1"], "Not an instance of int."),
    (M.test_istype, int, [1], [True], "Not of type int."),
    (M.test_istype, (int, str), [1, "s"], [True], "Not of type int or str."),
    (M.test_issubclass, object, [int, C], [C(), 1], "Not a subclass of object."),
    (M.test_issubclass, (int, str), [bool], [float], "Not a subclass of int or str."),
    (M.test_is, True, [True], [1], "Not True."),
    (M.test_in, {1, 2, 3}, [2], [4], "Not in {1, 2, 3}."),
    (M.test_in, "abc", ["bc"], ["x"], "Not in 'abc'."),
])
def test_test_factories(factory, arg, good, bad, message):
    rule = factory(arg)
    assert rule.__name__ == "f"
    assert list(inspect.signature(rule).parameters) == ["value"]
    for v in good:
        assert rule(v) is v
        assert rule(value=v) is v
    for v in bad:
        with pytest.raises(ValueError) as err:
            rule(v)
        assert str(err.value) == message


def test_object_test_messages_use_the_repr_text():
    class Odd:
        def __repr__(self):
            return "odd\udc80"

    assert str(pytest.raises(ValueError, M.test_is(Odd()), 1).value) == "Not odd\udc80."
    assert str(pytest.raises(ValueError, M.test_in([Odd()]), 1).value) == "Not in [odd\udc80]."


def test_issubclass_rule_turns_type_error_into_rejection():
    with pytest.raises(ValueError) as err:
        M.test_issubclass(object)(C())
    assert isinstance(err.value.__context__, TypeError)


def test_is_rule_returns_the_object():
    obj = object()
    assert M.test_is(obj)(obj) is obj


@pytest.mark.parametrize("factory", [M.test_isinstance, M.test_istype, M.test_issubclass])
def test_class_factories_validate_when_made(factory):
    for falsy in ((), None):
        with pytest.raises(ValueError) as err:
            factory(falsy)
        assert str(err.value) == str(falsy)
    with pytest.raises(TypeError):
        factory(5)
    with pytest.raises(AttributeError):
        factory((int, (str,)))


def test_in_rule_membership_errors():
    rule = M.test_in({1, 2})
    with pytest.raises(TypeError):
        rule([1])
    # inside _transform a TypeError is one rejection among others
    with pytest.raises(ValueError, match=r"^\[1\]: "):
        M._transform([1], (rule,))


@pytest.mark.parametrize("factory, conv, value, expected", [
    (M.test_list_of, int, "123", [1, 2, 3]),
    (M.test_tuple_of, int, (1, "2"), (1, 2)),
    (M.test_set_of, int, ["1", "01"], {1}),
    (M.test_list_of, str.upper, {"a": 1}, ["A"]),
])
def test_collection_rules_convert(factory, conv, value, expected):
    result = factory(conv)(value)
    assert result == expected and type(result) is type(expected)


@pytest.mark.parametrize("factory, kind", [(M.test_set_of, "set"), (M.test_list_of, "list"), (M.test_tuple_of, "tuple")])
def test_collection_rules_reject(factory, kind):
    rule = factory(M.test_isinstance(int))
    with pytest.raises(ValueError) as err:
        rule([1, "a"])
    assert str(err.value) == "Not cast to %s (a: Not an instance of int.)." % kind
    assert isinstance(err.value.__context__, ValueError)
    with pytest.raises(TypeError):
        rule(5)
    with pytest.raises(ValueError, match="^Empty tuple of transformations.$"):
        factory(())


def test_collection_rule_edges():
    assert M.test_tuple_of(None)([None, None]) == (None, None)
    with pytest.raises(ValueError):
        M.test_tuple_of(None)([1])
    with pytest.raises(ValueError):
        M.test_list_of([int, str])(["1"])  # a list is one (uncallable) entry
    with pytest.raises(TypeError):
        M.test_set_of(list)(["ab"])  # unhashable converted element

    def gen():
        yield 1
        raise ValueError("boom")

    with pytest.raises(ValueError, match=r"^Not cast to list \(boom\)\.$"):
        M.test_list_of(int)(gen())


def test_collection_rules_use_the_current_transform(monkeypatch):
    rule = M.test_list_of(int)
    monkeypatch.setattr(M, "_transform", staticmethod(lambda v, t: ("t", v)))
    assert rule([1]) == [("t", 1)]


def test_weak_references():
    assert M.auto_ref(5) == 5 and M.auto_ref(None) is None
    obj = C()
    ref = M.auto_ref(obj)
    assert isinstance(ref, weakref.ref) and M.auto_unref(ref) is obj
    assert M.auto_unref(5) == 5
    del obj
    gc.collect()
    assert M.auto_unref(ref) is None
    assert M.test_auto_ref(None) is M.auto_ref
    with pytest.raises(ValueError, match="^Empty tuple of transformations.$"):
        M.test_auto_ref(())


def test_auto_ref_rule_and_weak_attribute():
    rule = M.test_auto_ref((None, M.test_isinstance(C)))
    assert rule(None) is None
    c = C()
    assert rule(c)() is c
    with pytest.raises(ValueError) as err:
        rule(1)
    assert str(err.value) == "1: Not None. Not an instance of C."

    class Holder:
        target = M(name="target", type=M.auto_ref, gettype=M.auto_unref)

    h = Holder()
    h.target = c
    assert isinstance(vars(h)["_target"], weakref.ref) and h.target is c
    del c
    gc.collect()
    assert h.target is None
    h.target = 3
    assert h.target == 3
