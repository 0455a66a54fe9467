"""DeltaMap: added, removed and modified leaves with bracket paths."""
from collections import OrderedDict

import pytest

from orvane.ops.base import deltamap as dm
from orvane.ops.base.deltamap import (DeltaMap, DictDiffAddItem, DictDiffDiffItem, DictDiffItem,
                                      DictDiffRemoveItem, DiffList)


def run(old, new, **kw):
    d = DeltaMap(old, new)
    d.findDiff(**kw)
    return d


def test_module_frame():
    assert issubclass(DiffList, list)
    assert dm.DiffList is not list
    for cls in (DictDiffAddItem, DictDiffRemoveItem, DictDiffDiffItem):
        assert issubclass(cls, DictDiffItem)
    assert dm.total_ordering.__module__ == "functools"
    assert DeltaMap.__doc__ == "Take two dictionary, and create a diff\n\n    Output is very similar to Linux diff\n    "
    assert DeltaMap.__init__.__doc__ == "Accepts two dictionary"
    assert DeltaMap.findDiff.__doc__ == "Figure out the difference"


def test_worked_example_text_and_accessors():
    old = {"desc": "old", "mtu": 576, "ipv4": {"ip": "10.0.0.1", "prefix": 24}}
    new = {"speed": 100, "mtu": 576, "ipv4": {"ip": "10.0.0.2", "prefix": 24}}
    d = run(old, new)
    assert [type(i) for i in d.diffs] == [DictDiffAddItem, DictDiffRemoveItem, DictDiffDiffItem]
    assert str(d) == (" +speed: 100\n -desc: old\n"
                      " +ipv4['ip']: 10.0.0.2\n -ipv4['ip']: 10.0.0.1")
    assert str(d.added()) == " +speed: 100"
    assert str(d.removed()) == " -desc: old"
    assert str(d.modified()) == " +ipv4['ip']: 10.0.0.2\n -ipv4['ip']: 10.0.0.1"
    mod = d.diffs[2]
    assert (mod.item, mod.path, mod.new_value, mod.old_value) == (None, "ipv4['ip']", "10.0.0.2", "10.0.0.1")
    assert mod.path is mod._path
    assert not hasattr(mod, "value")
    add = d.diffs[0]
    assert (add.item, add._path, add.path, add.value) == ("speed", "", "speed", 100)


def test_modified_accessor_sorts_by_path():
    old = {"mtu": 576, "vlans": [1, 2], "ipv4": {"ip": "10.0.0.1"}}
    new = {"mtu": 512, "vlans": [1, 2, 3], "ipv4": {"ip": "10.0.0.2"}}
    d = run(old, new)
    mods = d.modified()
    assert isinstance(mods, DiffList)
    assert [i.path for i in mods] == ["ipv4['ip']", "mtu", "vlans"]
    assert str(mods) == (" +ipv4['ip']: 10.0.0.2\n -ipv4['ip']: 10.0.0.1\n +mtu: 512\n -mtu: 576\n"
                         " +vlans: [1, 2, 3]\n -vlans: [1, 2]")
    # the accessor leaves diffs in walk order and shares the items
    assert [i.path for i in d.diffs] == ["mtu", "vlans", "ipv4['ip']"]
    assert all(any(m is x for x in d.diffs) for m in mods)


@pytest.mark.parametrize("old, new, text", [
    ({}, {}, ""),
    ({"a": {"b": 1}}, {"a": {"b": 1}}, ""),
    # only pairs of plain dicts are descended
    ({"a": 1}, {"a": {"b": 2}}, " +a: {'b': 2}\n -a: 1"),
    # values print as the interpreter writes them (OrderedDict's repr differs from 3.12 on)
    ({"a": OrderedDict(b=1)}, {"a": OrderedDict(b=2)},
     f" +a: {OrderedDict(b=2)!r}\n -a: {OrderedDict(b=1)!r}"),
    ({"a": {"b": 1}}, {"a": OrderedDict(b=1)}, ""),
    ({"l": [1, 2]}, {"l": [2, 1]}, " +l: [2, 1]\n -l: [1, 2]"),
    # added keys are not descended
    ({}, {"n": {"x": {"y": 1}}}, " +n: {'x': {'y': 1}}"),
    ({"a": {"b": {"c": {"d": 1, "e": 2}}}}, {"a": {"b": {"c": {"d": 1, "e": 3, "f": None}}}},
     " +a['b']['c']['f']: None\n +a['b']['c']['e']: 3\n -a['b']['c']['e']: 2"),
    ({"s": "x", "t": True}, {"s": "y", "t": False}, " +s: y\n -s: x\n +t: False\n -t: True"),
])
def test_walk_cases(old, new, text):
    assert str(run(old, new)) == text


def test_prefix_and_extra_keywords():
    old = {"a": {"b": 1}}
    new = {"a": {"b": 2}, "k": 1}
    d = run(old, new, path="root", ignored=True, other=3)
    assert str(d) == " +root['k']: 1\n +root['a']['b']: 2\n -root['a']['b']: 1"


def test_non_string_keys_nest():
    d = run({0: {"a": 1}, 5: 1}, {0: {"a": 2, "b": 3}, 5: 2})
    assert str(d) == " +0['b']: 3\n +0['a']: 2\n -0['a']: 1\n +5: 2\n -5: 1"
    d = run({1: {2: {3: "x"}}}, {1: {2: {3: "y"}}})
    assert [i.path for i in d.diffs] == ["1['2']['3']"]
    # a top-level non-text modified key keeps the key object as its path
    d = run({7: 1}, {7: 2})
    assert d.diffs[0].path == 7


def test_diffs_lifecycle_and_errors():
    old, new = {"a": 1}, {"a": 1}
    d = DeltaMap(old, new)
    assert (d.d1, d.d2) == (old, new) and d.d1 is old
    for call in (d.added, d.removed, d.modified, lambda: str(d)):
        with pytest.raises(AttributeError):
            call()
    d.findDiff()
    assert d.diffs == [] and str(d) == "" and str(d.added()) == ""
    new["b"] = 2
    d.findDiff()
    assert str(d) == " +b: 2"
    first = d.diffs
    # a failing walk leaves diffs as it was
    d.d1 = None
    with pytest.raises(AttributeError):
        d.findDiff()
    assert d.diffs is first
    with pytest.raises(TypeError):
        DeltaMap({})


def test_exceptions_propagate():
    class Boom:
        def __ne__(self, other):
            raise RuntimeError("no compare")
    with pytest.raises(RuntimeError, match="no compare"):
        run({"a": 1}, {"a": Boom()})
    d = run({"a": {"b": 1}, 2: 0}, {"a": {"b": 2}, 2: 1})
    with pytest.raises(TypeError):
        d.modified()


def test_item_ordering_is_by_path_with_identity_equality():
    a = DictDiffAddItem(item="a", path="", value=1)
    a2 = DictDiffAddItem(item="a", path="", value=1)
    b = DictDiffRemoveItem(item="b", path="", value=1)
    assert a < b and not b < a
    assert a <= a and a >= a and not a > a
    # same path, different objects: equality is identity
    assert a != a2
    assert (a <= a2) is False and (a >= a2) is True and (a > a2) is True
    assert b > a and b >= a
    with pytest.raises(AttributeError):
        a < object()


def test_item_constructors():
    r = DictDiffRemoveItem(1, "p['q']", item="k")
    assert (r.value, r._path, r.item, r.path) == (1, "p['q']", "k", "p['q']['k']")
    m = DictDiffDiffItem(9, 10, "x['y']")
    assert (m.old_value, m.new_value, m.path, m.item) == (9, 10, "x['y']", None)
    assert str(m) == " +x['y']: 10\n -x['y']: 9"
    base = DictDiffItem(1, "p")
    assert not hasattr(base, "path") and base.item is None


def test_subclass_override_reaches_every_level():
    seen = []

    class Traced(DeltaMap):
        def _findDiff(self, d1, d2, path=""):
            seen.append(path)
            return super()._findDiff(d1, d2, path)

    d = Traced({"a": {"b": {"c": 1}}}, {"a": {"b": {"c": 2}}})
    d.findDiff()
    assert seen == ["", "a", "a['b']"]
    assert str(d) == " +a['b']['c']: 2\n -a['b']['c']: 1"


def test_mapping_that_is_not_a_dict():
    class M:
        def __init__(self, d):
            self.d = d

        def keys(self):
            return self.d.keys()

        def __getitem__(self, k):
            return self.d[k]

    d = run(M({"a": 1, "b": 2}), M({"a": 1, "c": 3}))
    assert sorted(str(i) for i in d.diffs) == [" +c: 3", " -b: 2"]


def test_a_replaced_result_class_is_filled_through_its_methods(monkeypatch):
    class Collected:
        def __init__(self):
            self.items = []

        def append(self, x):
            self.items.append(x)

        def extend(self, xs):
            self.items.extend(xs.items if isinstance(xs, Collected) else xs)

        def sort(self):
            self.items.sort()

        def __iter__(self):
            return iter(self.items)

    old, new = {"a": 1, "b": {"c": 1}}, {"a": 2, "b": {"c": 2}, "z": 3}
    expected = sorted(map(str, run(old, new).diffs))
    monkeypatch.setattr(dm, "DiffList", Collected)
    d = run(old, new)
    assert sorted(map(str, d.diffs.items)) == expected and len(expected) == 3
    assert [str(x) for x in d.added().items] == [" +z: 3"]
