"""The abstract read-only range."""
from collections.abc import Sequence
import abc

import pytest

from orvane.utils.brenlo_collections import typology
from orvane.utils.brenlo_collections.typology import Range


class Arith(Range):
    """A concrete range over the built-in one; counts element reads."""
    __slots__ = ("_r", "reads")

    def __init__(self, *args):
        super().__init__()
        self._r = range(*args)
        self.reads = 0

    start = property(lambda self: self._r.start)
    stop = property(lambda self: self._r.stop)
    step = property(lambda self: self._r.step)

    def __len__(self):
        return len(self._r)

    def __getitem__(self, i):
        self.reads += 1
        return self._r[i]


class Other(Arith):
    """A second concrete class, equal to Arith by value."""


def test_class_shape():
    assert Range.__bases__ == (Sequence,)
    assert type(Range) is abc.ABCMeta
    assert Range.__slots__ == ()
    own = [k for k in vars(Range) if k not in ("__module__", "__doc__", "__abstractmethods__",
                                                "_abc_impl")]
    assert own == ["__slots__", "__init__", "start", "stop", "step", "count", "__eq__", "__ne__",
                   "__hash__", "__subclasshook__"]
    assert Range.__abstractmethods__ == {"__init__", "start", "stop", "step", "__len__",
                                         "__getitem__"}
    assert typology.__all__ == ("Range",)
    assert Range.__module__ == "orvane.utils.brenlo_collections.typology"
    assert Range.__doc__.startswith("All the operations on a read-only range.\n\n")
    assert "    - __getitem__(i) (implement Sequence)" in Range.__doc__
    assert Range.count.__doc__.endswith(
        "R.count(value) -> integer -- return number of occurrences of value")
    assert not hasattr(Arith(3), "__dict__")


def test_cannot_instantiate_abstract():
    with pytest.raises(TypeError, match="abstract"):
        Range()

    class NoStep(Range):
        def __init__(self):
            pass
        start = stop = property(lambda self: 0)
        __len__ = lambda self: 0
        __getitem__ = lambda self, i: 0

    with pytest.raises(TypeError, match="step"):
        NoStep()
    NoStep.step = property(lambda self: 1)
    abc.update_abstractmethods(NoStep)
    assert len(NoStep()) == 0


def test_base_members():
    r = Arith(3)
    for name in ("start", "stop", "step"):
        with pytest.raises(NotImplementedError):
            getattr(Range, name).fget(r)
        assert getattr(Range, name).__isabstractmethod__
    with pytest.raises(TypeError):
        Range.__init__(r, 1)
    assert Range.__init__(r) is None


def test_init_forwards_to_next_class():
    calls = []

    class Mixin(object):
        def __init__(self):
            calls.append("mixin")

    class Mixed(Arith, Mixin):
        pass

    Mixed(2)
    assert calls == ["mixin"]


def test_registered_and_inherited_sequence_api():
    assert isinstance(range(3), Range) and issubclass(range, Range)
    r = Arith(0, 10, 3)
    assert list(r) == [0, 3, 6, 9] and 6 in r and r.index(9) == 3 and list(reversed(r))[0] == 9


@pytest.mark.parametrize("a, b", [
    (Arith(0), Arith(5, 2, 7)),            # two empty ranges
    (Arith(4, 5), Arith(4, 50, 50)),       # one element each
    (Arith(0, 5, 3), Arith(0, 6, 3)),      # same elements, other stop
    (Arith(0, 5, 3), range(0, 6, 3)),      # a concrete one and a built-in
    (Arith(1, 4), Other(1, 4)),            # two concrete classes
])
def test_equal_and_same_hash(a, b):
    assert a == b and b == a
    assert not (a != b) and not (b != a)
    assert hash(a) == hash(b)


def test_hash_key():
    assert hash(Arith(0)) == hash((0, None, None))
    assert hash(Arith(7, 8)) == hash((1, 7, None))
    assert hash(Arith(2, 10, 4)) == hash((2, 2, 4)) == hash(range(2, 10, 4))


def test_unequal_lengths_read_no_element():
    a, b = Arith(5), Arith(6)
    assert a != b and not (a == b)
    assert a.reads == 0 and b.reads == 0
    c, d = Arith(0, 4), Arith(1, 5)
    assert c != d and c.reads == 1 and d.reads == 1  # stops at the first pair


def test_no_identity_shortcut():
    a = Arith(3)
    assert a == a and a.reads >= 6  # both sides walked


def test_identical_elements_are_still_compared_with_eq():
    class Listed(Range):
        def __init__(self, items):
            self._items = items

        start = property(lambda self: self._items[0])
        stop = property(lambda self: len(self._items))
        step = property(lambda self: 1)

        def __len__(self):
            return len(self._items)

        def __getitem__(self, i):
            return self._items[i]

    class Never(object):
        calls = 0

        def __eq__(self, other):
            Never.calls += 1
            return False

    nan, never = float("nan"), Never()
    assert Listed([nan]) != Listed([nan])
    assert not (Listed([0, never]) == Listed([0, never]))
    assert Never.calls == 1


def test_not_a_range():
    assert (Arith(2) == [0, 1]) is False
    assert (Arith(2) != [0, 1]) is True
    assert Range.__eq__(Arith(2), [0, 1]) is NotImplemented


def test_count_is_a_containment_test():
    class Dup(Arith):
        def __contains__(self, value):
            return value == 1

    assert Arith(5).count(3) == 1 and Arith(5).count(9) == 0
    assert Dup(3).count(1) == 1 and Dup(3).count(2) == 0


def test_subclass_hook_by_names():
    class Slots(object):
        __slots__ = ("start", "stop", "step")

    class Spread(type("A", (), {"start": None}), type("B", (), {"stop": 1})):
        step = 2

    class Two(object):
        start = stop = 0

    class OnInstances(object):
        def __init__(self):
            self.start = self.stop = self.step = 0

    assert issubclass(Slots, Range) and issubclass(Spread, Range)
    assert not issubclass(Two, Range) and not isinstance(OnInstances(), Range)
    # a concrete subclass does not look at names
    assert not issubclass(Slots, Arith)
    assert Arith.__subclasshook__(Slots) is NotImplemented
    assert Range.__subclasshook__(Two) is NotImplemented


def test_range_test_without_length_fails_on_compare():
    assert isinstance(slice(1, 2), Range)
    with pytest.raises(TypeError):
        Arith(2) == slice(0, 2)
