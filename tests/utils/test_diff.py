"""Diff: options, exclusion, the comparison walk and the object access rules."""
import re
from collections import OrderedDict

import pytest

import orvane.utils.diff as dmod
from orvane.base import Base
from orvane.conf.base.base import FeatureBase
from orvane.utils.config import Config
from orvane.utils.diff import (AddedItem, Diff, DiffList, ExcludeList, ModifiedItem, RemovedItem,
                               UnchangedItem, sorter)


def run(old, new, **kw):
    d = Diff(old, new, **kw)
    d.findDiff()
    return d


def text(old, new, **kw):
    return str(run(old, new, **kw))


def lines(*rows):
    return "\n".join(rows)


# ---------------------------------------------------------------- module and construction

def test_module_frame():
    names = [n for n in vars(dmod) if not n.startswith("__")]
    expected = ["re", "Pattern", "Config", "OrderedDict", "_orvane_Base", "FeatureBase",
                "SubAttributesDict", "SubAttributes", "DiffList", "ExcludeList", "Diff", "BaseItem",
                "UnchangedItem", "AddedItem", "RemovedItem", "ModifiedItem", "expand", "sorter",
                "recursive_sort"]
    assert names == expected
    assert dmod.Pattern is re.Pattern and dmod.Config is Config and dmod._orvane_Base is Base
    assert dmod.FeatureBase is FeatureBase and dmod.OrderedDict is OrderedDict
    assert issubclass(DiffList, list) and issubclass(ExcludeList, list)
    assert Diff.allowed_mode == ["add", "remove", "modified", None]
    assert dmod.BaseItem.__doc__ == "Parent for Add/Remove for dictionary comparison "
    assert ExcludeList.__doc__ == "List with a regexp capable __contains__"
    assert sorter.__doc__ == "Sorter function.\n    int > str > dict > list > other"
    assert "+f: 7\n        -b: 7" in Diff.__doc__
    assert list(vars(Diff))[:4] == ["__module__", "__doc__", "allowed_mode", "__init__"]


@pytest.mark.parametrize("args, kw, exc, message", [
    (({}, {}), {"mode": "delete"}, ValueError,
     "'delete' is not part of the available mode ['add', 'remove', 'modified', None]"),
    (({}, {}), {"mode": "Add"}, ValueError,
     "'Add' is not part of the available mode ['add', 'remove', 'modified', None]"),
    # the mode is checked before the kinds
    (({}, []), {"mode": "x"}, ValueError, "'x' is not part of the available mode ['add', 'remove', 'modified', None]"),
    (({}, []), {}, TypeError,
     "Both object are not of the same type, cannot be compared\n <class 'dict'>\n<class 'list'>"),
    (({}, OrderedDict()), {}, TypeError,
     "Both object are not of the same type, cannot be compared\n <class 'dict'>\n"
     "<class 'collections.OrderedDict'>"),
    (({}, {}), {"exclude": "(vlan"}, ValueError, "'(vlan' is not a valid regex expression"),
])
def test_construction_errors(args, kw, exc, message):
    with pytest.raises(exc) as err:
        Diff(*args, **kw)
    assert str(err.value) == message


def test_bad_regex_is_chained_and_non_text_items_fail():
    with pytest.raises(ValueError) as err:
        Diff({}, {}, exclude=["ok", "(vlan"])
    assert isinstance(err.value.__cause__, re.error)
    for bad in [("a", "b"), [re.compile("x")]]:
        with pytest.raises(AttributeError):
            Diff({}, {}, exclude=bad)


def test_fields_and_exclusion_items():
    old, new = OrderedDict(a=1), {"a": 1}
    def cb(key, _path):
        return None
    d = Diff(old, new, "add", ["host", "(vl.*)", cb], True, 1)
    assert list(vars(d)) == ["mode", "obj1", "obj2", "verbose", "list_order", "config", "exclude", "_callables"]
    assert d.obj1 is old and d.obj2 is new and d.mode == "add" and d.list_order == 1
    assert d.config is False
    assert type(d.exclude) is ExcludeList
    assert d.exclude[:3] == ["_parent", "parent", "host"]
    assert d.exclude[3].pattern == "(vl.*)" and d.exclude[3].flags == re.compile("x").flags
    assert d._callables == [cb]
    for empty in (None, [], ""):
        d = Diff({}, {}, exclude=empty)
        assert d.exclude == ["_parent", "parent"] and d._callables == []
    assert Diff({}, {}, exclude="host").exclude == ["_parent", "parent", "host"]


def test_diffs_lifecycle():
    old, new = {"a": 1}, {"a": 1}
    d = Diff(old, new)
    assert not hasattr(d, "diffs")
    with pytest.raises(AttributeError):
        str(d)
    assert d.diff_string("bad") == ""
    assert d.findDiff() is None
    assert type(d.diffs) is DiffList and len(d.diffs) == 0 and str(d) == ""
    new["b"] = 2
    d.findDiff()
    assert str(d) == "+b: 2"
    before = d.diffs
    def boom(key, _path):
        raise RuntimeError("callable failed")
    d2 = Diff(old, new, exclude=boom)
    with pytest.raises(RuntimeError):
        d2.findDiff()
    assert not hasattr(d2, "diffs")
    assert d.diffs is before


# ---------------------------------------------------------------- ExcludeList

@pytest.mark.parametrize("items, key, expected", [
    (["host"], "host", True),
    (["host"], "hostname", False),
    ([re.compile("(host)")], "hostname", True),
    ([re.compile("(host)")], "host", True),
    ([re.compile("(host)")], "myhost", False),
    ([re.compile("(5)")], 5, True),
    ([re.compile("(5)")], 6, False),
    ([re.compile("(x)")], ("x",), False),
    ([7], 7, True),
    ([(1, 2)], (1, 2), True),
    ([], "x", False),
])
def test_exclude_list_membership(items, key, expected):
    assert (key in ExcludeList(items)) is expected
    assert ExcludeList(items).__contains__(key) is expected


def test_exclude_list_retry_errors_are_discarded():
    class NoText:
        def __str__(self):
            raise RuntimeError("no text")
        def __eq__(self, other):
            return other == "marker"
        __hash__ = object.__hash__
    ex = ExcludeList([re.compile("(a)"), "marker"])
    assert NoText() in ex


@pytest.mark.parametrize("exclude, expected", [
    ("host", lines("+hostname: b", " 5:", "- x: 1", "+ x: 2")),
    ("(host)", lines(" 5:", "- x: 1", "+ x: 2")),
    ("(name)", lines("+hostname: b", "-host: a", " 5:", "- x: 1", "+ x: 2")),
    (["(5)"], lines("+hostname: b", "-host: a")),
])
def test_exclusion_by_name_and_regex(exclude, expected):
    old = {"host": "a", 5: {"x": 1}}
    new = {"hostname": "b", 5: {"x": 2}}
    assert text(old, new, exclude=exclude) == expected


def test_exclusion_applies_at_every_depth_and_to_list_positions():
    old = {"a": {"b": {"secret": 1, "keep": 1}}, "l": [1, 2]}
    new = {"a": {"b": {"secret": 2, "keep": 2}}, "l": [1, 3]}
    assert text(old, new, exclude=["secret", "(1)"]) == lines(" a:", "  b:", "-  keep: 1", "+  keep: 2")
    assert text({"x": {"parent": 1, "_parent": 1}}, {"x": {"parent": 2, "_parent": 3}}) == ""


def test_callables_get_key_and_path_and_stop_at_first_true():
    calls = []
    def first(key, _path):
        calls.append(("first", key, _path))
        return "skip" if key == "b" else None
    def second(key, _path):
        calls.append(("second", key, _path))
        return False
    old = {"a": {"b": 1, "c": 1}}
    new = {"a": {"b": 2, "c": 2}}
    assert text(old, new, exclude=[first, second]) == lines(" a:", "- c: 1", "+ c: 2")
    assert ("first", "a", "") in calls and ("second", "a", "") in calls
    assert ("first", "b", "a") in calls and ("second", "b", "a") not in calls
    assert ("second", "c", "a") in calls


# ---------------------------------------------------------------- the walk

def test_worked_example_items_and_modes():
    old = {"a": 1, "b": {"c": 2}}
    new = {"a": 1, "b": {"c": 3}, "d": 4}
    d = run(old, new)
    added, branch = d.diffs
    assert type(added) is AddedItem and (added.item, added.path, added.value) == ("d", "", 4)
    assert type(branch) is ModifiedItem and branch.path == "b" and branch.keep_order is False
    (leaf,) = branch.items
    assert type(branch.items) is DiffList and type(leaf) is ModifiedItem and leaf.path == "b"
    rem, add = leaf.items
    assert (type(rem), rem.item, rem.path, rem.value) == (RemovedItem, "c", "b", 2)
    assert (type(add), add.item, add.path, add.value) == (AddedItem, "c", "b", 3)
    assert rem.exclude is d.exclude and add.exclude == []
    assert added.exclude is d.exclude
    assert str(d) == lines("+d: 4", " b:", "- c: 2", "+ c: 3")
    assert text(old, new, mode="add") == "+d: 4"
    assert text(old, new, mode="modified") == lines(" b:", "- c: 2", "+ c: 3")
    assert text(old, new, mode="remove") == ""
    assert text(new, old, mode="remove") == "-d: 4"


@pytest.mark.parametrize("old, new, kw, expected", [
    ({"b": 1}, {"b": {"c": 2}}, {}, lines("-b: 1", "+b:", "+ c: 2")),
    ({"t": [1, 2]}, {"t": (1, 2)}, {}, lines("-t:", "- index[0]: 1", "- index[1]: 2", "+t:",
                                             "+ index[0]: 1", "+ index[1]: 2")),
    ({"t": (1, 2)}, {"t": (1, 3)}, {}, lines(" t:", "- index[1]: 2", "+ index[1]: 3")),
    ({"l": [1, 2]}, {"l": [1, 3, 4]}, {}, lines(" l:", "- index[1]: 2", "+ index[1]: 3", "+ index[2]: 4")),
    ({"l": [1, 2]}, {"l": [1, 3, 4]}, {"verbose": True},
     lines(" l:", "+ index[2]: 4", "  index[0]: 1", "- index[1]: 2", "+ index[1]: 3")),
    # only a nested dict differs: no changed leaf at the list level, no unchanged entries
    ({"l": [1, {"a": 1}]}, {"l": [1, {"a": 2}]}, {"verbose": True},
     lines(" l:", "  index[1]:", "-  a: 1", "+  a: 2")),
    # outside lists equal entries stay silent
    ({"a": 1, "b": 2}, {"a": 1, "b": 3}, {"verbose": True}, lines("-b: 2", "+b: 3")),
    ([1, 2], [1, 3], {"verbose": True}, lines("-index[1]: 2", "+index[1]: 3")),
    ({"l": [[1, 2]]}, {"l": [[1, 3]]}, {}, lines(" l:", "  index[0]:", "-  index[1]: 2", "+  index[1]: 3")),
    ({"x": None}, {"x": 0}, {}, lines("-x: None", "+x: 0")),
    ({"": {"c": 1}}, {"": {"c": 2}}, {}, lines("-c: 1", "+c: 2")),
    ({"k": float("nan")}, {"k": float("nan")}, {}, lines("-k: nan", "+k: nan")),
])
def test_walk_cases(old, new, kw, expected):
    assert text(old, new, **kw) == expected


def test_verbose_unchanged_items_and_keep_order():
    d = run({"l": [1, 2]}, {"l": [1, 3, 4]}, verbose=True)
    (branch,) = d.diffs
    assert branch.keep_order is True
    assert [type(i) for i in branch.items] == [AddedItem, UnchangedItem, ModifiedItem]
    un = branch.items[1]
    assert (un.item, un.path, un.value, un.sign, un.exclude) == ("index[0]", "l", 1, " ", [])
    # verbose falsy: keep_order is that very value
    d = run({"l": [1]}, {"l": [2]}, verbose=0)
    assert d.diffs[0].keep_order == 0 and d.diffs[0].keep_order is not False


def test_key_order_groups():
    old = {}
    new = {10: 1, 9: 1, "a": 1, "B": 1, True: 2}
    assert [i.item for i in run(old, new).diffs] == [True, 9, 10, "B", "a"]
    d = run({"z": 1, 1: 1}, {"y": 1, 2: 1})
    assert [type(i).__name__ + str(i.item) for i in d.diffs] == ["AddedItem2", "AddedItemy", "RemovedItem1", "RemovedItemz"]


@pytest.mark.parametrize("item, key", [
    (True, (0, True)),
    (-3, (0, -3)),
    ("s", (1, "s")),
    ({"b": 1, 2: 0}, (2, ["b", "2"])),
    ((1, 2), (4, (1, 2))),
    (1.5, (4, 1.5)),
    (None, (4, None)),
])
def test_sorter_keys(item, key):
    assert sorter(item) == key


def test_sorter_list_group_and_python_fallback():
    g, _ = sorter([3, 1])
    assert g == 3
    assert sorted([(1,), {}, [1], "a", 2, True], key=sorter) == [True, 2, "a", {}, [1], (1,)]
    with pytest.raises(TypeError):
        run({}, {1.5: 1, (1,): 2})


def test_identity_shortcut_reads_nothing():
    class Boom:
        def __ne__(self, other):
            raise RuntimeError("compared")
    shared = {"x": Boom()}
    d = {"a": shared, "b": Boom()}
    assert text(d, d) == ""
    assert text({"s": shared, "k": 1}, {"s": shared, "k": 2}) == lines("-k: 1", "+k: 2")
    with pytest.raises(RuntimeError):
        text({"s": {"x": Boom()}}, {"s": {"x": Boom()}})


@pytest.mark.parametrize("a, b, t", [(1, 2, "int"), ({1}, {2}, "set"), ("a", "b", "str")])
def test_unsupported_top_level_pairs(a, b, t):
    with pytest.raises(TypeError) as err:
        run(a, b)
    assert str(err.value) == "Type <class '%s'> is not supported" % t
    assert len(run(a, a).diffs) == 0


def test_self_containing_structures_hit_the_recursion_limit():
    a, b = {}, {}
    a["x"], b["x"] = a, b
    with pytest.raises(RecursionError):
        run(a, b)


def test_dictionary_keys_keep_their_names():
    old = {"a": 1}
    new = {"a": 1, "_keys": 2, "_get": {"x": 1}}
    assert text(old, new) == lines("+_get:", "+ x: 1", "+_keys: 2")
    assert text({"_items": 1}, {"_items": 2}) == lines("-_items: 1", "+_items: 2")


# ---------------------------------------------------------------- objects

class Intf(Base):
    mtu = None  # the class declares the short name

    def __init__(self, **kw):
        super().__init__(**kw)


def test_base_objects_are_walked_with_display_names():
    old = Intf(device="R1", _mtu=1500, speed=10)
    new = Intf(device="R1", _mtu=9000, speed=10, _desc="x")
    assert text(old, new) == lines("+_desc: x", "-mtu: 1500", "+mtu: 9000")
    # the exclusion sees the stored name
    assert text(old, new, exclude="_mtu") == "+_desc: x"
    assert text(old, new, exclude="mtu") == lines("+_desc: x", "-mtu: 1500", "+mtu: 9000")


def test_added_attribute_is_read_under_its_display_name():
    class Feat(Base):
        @property
        def mtu(self):
            return self._mtu * 2
    old = Feat()
    new = Feat(_mtu=5)
    assert text(old, new) == "+mtu: 10"


def test_nested_objects_and_parent_is_skipped():
    top_old, top_new = Intf(), Intf()
    old = Intf(parent=top_old, child=Intf(v=1, parent=top_old))
    new = Intf(parent=top_new, child=Intf(v=2, parent=top_new))
    assert text(old, new) == lines(" child:", "- v: 1", "+ v: 2")


def test_find_parent_class_and_convert():
    d = Diff({}, {})
    top = Intf()
    mid = Base(parent=top)
    leaf = Base(parent=mid)
    assert d._find_parent_class(leaf) is Intf
    assert d._find_parent_class({}) is dict
    assert d._find_parent_class(Base(parent=None)) is type(None)
    assert d._convert(leaf, "_mtu") == "mtu"
    assert d._convert(leaf, "_speed") == "_speed"
    assert d._convert(leaf, "_") == "_"
    assert d._convert(leaf, 3) == 3
    assert d._convert(leaf, "name") == "name"
    assert d._convert({}, "_keys") == "_keys"
    assert d._convert([1], 0) == 0
    class Loop(Base):
        @property
        def parent(self):
            return self
    with pytest.raises(RecursionError):
        d._find_parent_class(Loop())


def test_access_rules():
    d = Diff({}, {})
    c = Config("interface eth1\n mtu 1500\n")
    c.tree()
    assert d._get_keys((5, 6)) == [0, 1] and d._get_keys([]) == []
    assert list(d._get_keys(c)) == ["interface eth1"]
    assert d._get_attr(c, "interface eth1") == {"mtu 1500": {}}
    assert list(d._get_keys(Intf(a=1))) == ["device", "a"]
    assert d._get_path({}, "", "b") == "b"
    assert d._get_path({}, "b", "c") == "b\nc"
    assert d._get_path([], "b", 2) == "b\nindex[2]"
    assert d._get_path([], "", 0) == "0"
    assert d._get_path({}, "b", ("a", 1)) == "b\n('a', 1)"
    assert d._get_path(c, "x", "y") == "x\ny"
    assert d._is_recursive({}, OrderedDict()) is True
    assert d._is_recursive([], ()) is False
    assert d._is_recursive(c, c) is False
    assert d._is_recursive(1, 1) is False
    assert d._is_recursive(Intf(), Base()) is True
    for call in (lambda: d._get_keys({1}), lambda: d._get_attr({1}, 1), lambda: d._get_path({1}, "p", 1)):
        with pytest.raises(TypeError, match=r"^Type <class 'set'> is not supported$"):
            call()


class Feature(FeatureBase):
    def __init__(self, **kw):
        self.__dict__.update(kw)

    def __eq__(self, other):
        return type(other) is type(self) and vars(self) == vars(other)

    __hash__ = None


def test_feature_objects_compare_whole_below_the_top():
    assert text(Feature(a=1, b=2), Feature(a=1, b=3)) == lines("-b: 2", "+b: 3")
    old = {"f": Feature(a=1)}
    new = {"f": Feature(a=2)}
    d = run(old, new)
    (leaf,) = d.diffs
    assert [i.value for i in leaf.items] == [old["f"], new["f"]]


def test_config_snapshots():
    c1 = Config("hostname R1\ninterface eth1\n shutdown\n mtu 1500\n")
    c2 = Config("hostname R2\ninterface eth1\n no shutdown\n mtu 1500\n")
    c1.tree()
    c2.tree()
    d = run(c1, c2)
    assert d.config is True
    assert str(d) == lines("+hostname R2", "-hostname R1", " interface eth1", "+ no shutdown", "- shutdown")
    assert d.diff_string("+") == "hostname R2" and d.diff_string("-") == "hostname R1"
    # snapshots below the top level are compared as wholes
    same = Config("hostname R1\n")
    same.tree()
    assert text({"c": c1}, {"c": same}) != ""
    assert text({"c": c1}, {"c": c1}) == ""
    assert run({"c": c1}, {"c": c2}).config is False


def test_overrides_reach_the_walk():
    levels = []

    class Traced(Diff):
        def _findDiff_obj(self, obj1, obj2, path="", iterable_parent=False):
            levels.append(path)
            return super()._findDiff_obj(obj1, obj2, path=path, iterable_parent=iterable_parent)

        def _get_attr(self, obj, name):
            value = super()._get_attr(obj, name)
            return value.upper() if isinstance(value, str) else value

    d = Traced({"a": {"b": "x"}}, {"a": {"b": "y"}})
    d.findDiff()
    assert levels == ["", "a"]
    assert str(d) == lines(" a:", "- b: X", "+ b: Y")


def test_replaced_module_names_take_effect(monkeypatch):
    class Marked(AddedItem):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            self.sign = "*"
    monkeypatch.setattr(dmod, "AddedItem", Marked)
    assert text({}, {"k": 1}) == "*k: 1"
    monkeypatch.setattr(dmod, "sorter", lambda item: (0, -item) if isinstance(item, int) else (1, item))
    assert [i.item for i in run({}, {1: 0, 2: 0, 3: 0}).diffs] == [3, 2, 1]


def test_sub_attribute_dicts_are_walked_and_fill_in():
    from orvane.conf.base.attributes import SubAttributes, SubAttributesDict

    class Feat(FeatureBase):
        mtu = None

        def __init__(self, devices):
            self.devices = devices
            self.device_attr = SubAttributesDict(SubAttributes, self, "devices")

    old, new = Feat(["R1", "R2"]), Feat(["R1", "R2"])
    old.device_attr["R1"]._mtu = 1500
    new.device_attr["R1"]._mtu = 9000
    new.device_attr["R2"].speed = 10
    assert list(old.device_attr.data) == ["R1"]
    d = Diff(old, new)
    assert d._is_recursive(old.device_attr, new.device_attr) is True
    assert d._is_recursive(old.device_attr["R1"], new.device_attr["R1"]) is True
    assert d._is_recursive(old.device_attr, {}) is False
    # the parent is left out; the stored name shows under the declared one
    assert d._find_parent_class(old.device_attr["R1"]) is Feat
    d.findDiff()
    assert str(d) == lines(" device_attr:", "  R1:", "-  mtu: 1500", "+  mtu: 9000", "  R2:", "+  speed: 10")
    # reading the keys the parent names created the missing sub-object
    assert list(old.device_attr.data) == ["R1", "R2"]
    # keys of the mapping itself are not renamed
    assert d._convert(old.device_attr, "_mtu") == "_mtu"
    assert d._get_path(old.device_attr, "device_attr", "R1") == "device_attr\nR1"


def test_config_snapshot_tree_and_transport():
    import dill

    c = Config("hostname R1\n!\ninterface eth1\n shutdown\n ip address 10.0.0.1/24\n  secondary\n"
               "interface eth1\n mtu 1500\n\n")
    assert c.config == {}
    c.tree()
    assert c.config == {"hostname R1": {},
                        "interface eth1": {"shutdown": {}, "ip address 10.0.0.1/24": {"secondary": {}},
                                           "mtu 1500": {}}}
    back = dill.loads(dill.dumps(c))
    assert type(back) is Config and back.config == c.config and back == c
    assert not isinstance(c, (dict, list, tuple, Base, FeatureBase))


def test_parent_class_lookup_goes_through_the_instance():
    seen = []

    class Tracing(Diff):
        def _find_parent_class(self, obj):
            seen.append(obj)
            return super()._find_parent_class(obj)

    top = Intf()
    leaf = Base(parent=Base(parent=top))
    assert Tracing({}, {})._convert(leaf, "_mtu") == "mtu"
    assert seen == [leaf, leaf.parent, top]
