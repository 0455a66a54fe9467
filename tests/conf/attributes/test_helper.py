"""AttributesHelper: selections, single values, namespaces; AttributesHelper2."""
import collections
import logging

import pytest

import orvane.conf.base.attributes as attrs
from orvane.conf.base.attributes import AttributesHelper, AttributesHelper2, AttributesInheriter


class Obj:
    pass


@pytest.fixture
def src():
    o = Obj()
    o.a1, o.a2, o.aN = 1, 2, None
    o.b = Obj()
    o.b.b1, o.b.b2, o.b.bN = 1, 2, None
    return o


def test_wildcard(src):
    h = AttributesHelper(src)
    assert h.iswildcard is True
    assert (h.value("a1"), h.value("aN"), h.value("missing")) == (1, None, None)
    obj, sub = h.namespace("b")
    assert obj is src.b and type(sub) is AttributesHelper and sub.iswildcard is True


def test_single_name_and_force(src):
    h = AttributesHelper(src, "a1")
    assert (h.value("a1"), h.value("a2"), h.namespace("b")) == (1, None, (None, None))
    assert h.value("a2", force=True) == 2
    obj, sub = h.namespace("b", force=True)
    assert obj is src.b and sub.iswildcard


def test_nested_name(src):
    h = AttributesHelper(src, "b__b1")
    assert h.value("a1") is None
    obj, sub = h.namespace("b")
    assert obj is src.b and (sub.value("b1"), sub.value("b2")) == (1, None)


@pytest.mark.parametrize("spec, internal", [
    ("a1", {"a1": None}),
    ("b__b1__x", {"b": "b1__x"}),
    ([["a1", "a2"], "b"], {"a1": ["b"], "a2": ["b"]}),
    (("a1",), {"a1": None}),
    ((("a1", "a1"), "x", "y"), {"a1": ("x", "y")}),
    ([], {}),
    ([[]], {}),
    (5, {5: None}),
    ({"a1": "x"}, {"a1": "x"}),
])
def test_conversion(src, spec, internal):
    h = AttributesHelper(src, spec)
    assert h.attributes == internal and h.iswildcard is False


def test_sequence_selection_is_sliced_from_one():
    from collections.abc import Sequence

    class Spec(Sequence):
        slices = []

        def __init__(self, *items):
            self.items = list(items)

        def __len__(self):
            return len(self.items)

        def __getitem__(self, i):
            if isinstance(i, slice):
                Spec.slices.append(i)
                return Spec(*self.items[i])
            return self.items[i]

    h = AttributesHelper(None, Spec("a", "b", "c"))
    assert Spec.slices == [slice(1, None, None)] and h.attributes["a"].items == ["b", "c"]


def test_star_entry(src):
    spec = {"*": "deep", "a1": None}
    h = AttributesHelper(src, spec)
    assert isinstance(h.attributes, collections.defaultdict) and "*" not in h.attributes
    assert h.value("a1") == 1 and h.value("a2") is None
    assert h.attributes["zz"] == "deep" and "*" in spec
    star = AttributesHelper(src, "*").attributes
    assert isinstance(star, collections.defaultdict) and dict(star) == {}
    assert star["x"] is None


def test_shared_sub_selection_objects(src):
    sub = ["b1"]
    h = AttributesHelper(src, {"b": sub})
    assert h.attributes["b"] is sub


def test_defaults(src):
    h = AttributesHelper(src)
    assert h.value("aN", default=5) == 5 and h.value("missing", default=5) == 5
    assert list(h.value_generator("aN")) == [] and list(h.value_generator("aN", default=None)) == [None]


def test_inherited_filter():
    class P:
        x = "parent"

    c = AttributesInheriter(P())
    c.y = "own"
    h = AttributesHelper(c)
    assert h.value("x", inherited=True) == "parent" and h.value("x", inherited=False) is None
    assert h.value("y", inherited=False) == "own" and h.value("y", inherited=True) is None
    assert h.value("nothing", inherited=True, default="d") == "d"
    with pytest.raises(AttributeError):
        AttributesHelper(Obj()).value("__class__", inherited=True)


def test_copy_from_other_helpers(src):
    base = AttributesHelper(src, {"a1": None})
    copy = AttributesHelper(src, base)
    assert copy.attributes == base.attributes and copy.attributes is not base.attributes
    base.attributes["a2"] = None
    assert "a2" not in copy.attributes
    assert AttributesHelper(src, AttributesHelper(None, "a1")).attributes == {"a1": None}
    with pytest.raises(ValueError) as err:
        AttributesHelper(Obj(), base)
    assert str(err.value) == "Instantiating AttributesHelper for a different object!"


def test_helper2_takes_any_helpers_selection(src):
    other = Obj()
    other.description = "d"
    base = AttributesHelper(src, "description")
    h2 = AttributesHelper2(other, base)
    assert h2.obj is other and h2.value("description") == "d" and h2.value("a1") is None
    assert AttributesHelper2(other, AttributesHelper(src)).iswildcard
    star = AttributesHelper(src, {"*": "s"})
    copied = AttributesHelper2(other, star)
    assert copied.attributes is not star.attributes and copied.attributes["q"] == "s"
    assert AttributesHelper2(src, [["a1", "a2"], "b"]).attributes == AttributesHelper(src, [["a1", "a2"], "b"]).attributes
    assert type(AttributesHelper2(src).namespace("b")[1]) is AttributesHelper
    with pytest.raises(ValueError):
        AttributesHelper(other, base)

    class Mine(AttributesHelper):
        pass

    with pytest.raises(ValueError, match="^Instantiating Mine for a different object!$"):
        Mine(other, base)
    assert repr(Mine(src, "a1")).startswith("Mine(obj=")
    assert type(Mine(src).namespace("b")[1]) is AttributesHelper


def test_generators_are_lazy(src, monkeypatch):
    seen = []
    monkeypatch.setattr(attrs, "log", type("L", (), {
        "isEnabledFor": lambda self, level: True,
        "debug": lambda self, fmt, *args: seen.append((fmt, args))})())

    class Exploding:
        @property
        def x(self):
            raise RuntimeError("read")

    h = AttributesHelper(Exploding())
    gen = h.value_generator("x")
    assert seen == []
    with pytest.raises(RuntimeError):
        next(gen)
    assert seen == [("value_generator(name=%r, force=%r, default=%r,                   inherited=%r)",
                     ("x", False, attrs._marker, None))]
    with pytest.raises(TypeError):
        h.value_generator()


class DebugOnly:
    def __init__(self):
        self.calls = []

    def debug(self, fmt, *args):
        self.calls.append(fmt)


class DebugOff(DebugOnly):
    def isEnabledFor(self, level):
        return False


@pytest.mark.parametrize("log_class", [DebugOnly, DebugOff])
def test_logger_objects_get_every_trace(src, monkeypatch, log_class):
    log = log_class()
    monkeypatch.setattr(attrs, "log", log)
    assert AttributesHelper(src).value("a1") == 1
    assert log.calls == ["value_generator(name=%r, force=%r, default=%r,                   inherited=%r)",
                         "  yield: %r"]


def test_namespace_traces_in_order(src, caplog):
    caplog.set_level(logging.DEBUG, logger="orvane.conf.base.attributes")
    AttributesHelper(src).namespace("b")
    msgs = [r.msg for r in caplog.records]
    assert msgs == ["namespace(name=%r, force=%r, inherited=%r)",
                    "namespace_generator(name=%r, force=%r, inherited=%r)",
                    "value_generator(name=%r, force=%r, default=%r,                   inherited=%r)",
                    "  yield: %r", "  yield: %r, %r"]
    assert caplog.records[0].args == ("b", False, None)


def test_signatures_show_the_sentinel_defaults(src):
    import inspect
    from orvane.conf.base.attributes import SanitizedDict

    sig = inspect.signature(AttributesHelper.value_generator)
    assert list(sig.parameters) == ["self", "name", "force", "default", "inherited"]
    assert sig.parameters["default"].default is attrs._marker
    assert list(inspect.signature(AttributesHelper(src).value_generator).parameters)[0] == "name"
    pop = inspect.signature(SanitizedDict.pop).parameters["default"].default
    assert pop is vars(SanitizedDict)["_SanitizedDict__marker"]
    assert list(AttributesHelper(src).value_generator(name="a1", default=None)) == [1]


def test_equality_repr_and_hash(src):
    a = AttributesHelper(src, "a1")
    assert a == AttributesHelper(src, {"a1": None})
    assert a != AttributesHelper(Obj(), "a1") and a != "a1"
    assert repr(a) == "AttributesHelper(obj=%r, attributes={'a1': None})" % src
    with pytest.raises(TypeError):
        hash(a)
    assert AttributesHelper.__hash__ is None


def test_non_string_names(src):
    with pytest.raises(TypeError):
        AttributesHelper(src).value(5)
    with pytest.raises(TypeError):
        AttributesHelper(src, [{}])
