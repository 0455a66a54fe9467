"""Diff items, DiffList and the signed, indented text form."""
import pytest

from orvane.utils.diff import (AddedItem, BaseItem, Diff, DiffList, ModifiedItem, RemovedItem,
                               UnchangedItem, expand, recursive_sort)


def lines(*rows):
    return "\n".join(rows)


def entry(cls, item, value, path="", config=False, **kw):
    return cls(item=item, path=path, value=value, config=config, **kw)


@pytest.mark.parametrize("d, indent, sign, colon, expected", [
    (5, 0, "", True, " 5"),
    (None, 2, "+", True, " None"),
    ("", 1, "+", True, ""),
    ({}, 1, "+", True, ""),
    ([], 1, "+", True, ""),
    ({"a": 1}, 1, "+", True, "\n+ a: 1"),
    ({"a": 1}, 1, "+", False, "\n+ a 1"),
    ((7,), 0, "-", True, "\n-index[0]: 7"),
    # keys ordered by the text of the (key, value) pair
    ({2: 0, 10: 0, 1: 0}, 0, "", True, "\n1: 0\n10: 0\n2: 0"),
    ({1: 0, "b": 0}, 0, "", True, "\nb: 0\n1: 0"),
    ({"a": 1, "a b": 2}, 0, "", True, "\na b: 2\na: 1"),
])
def test_expand(d, indent, sign, colon, expected):
    assert expand(d, indent, sign, colon) == expected


def test_entry_display_and_plain_forms():
    value = {"q": {"r": 2}, "l": [1, {"a": 2}], "e": {}}
    item = entry(AddedItem, "n", value)
    assert str(item) == lines("+n:", "+ e:", "+ l:", "+  index[0]: 1", "+  index[1]:", "+   a: 2",
                              "+ q:", "+  r: 2")
    assert item.diff_string() == lines("n", " e", " l", "  index[0] 1", "  index[1]", "   a 2", " q", "  r 2")
    deep = entry(RemovedItem, "mtu", 1500, path="intf\neth1")
    assert str(deep) == lines("-intf:", "- eth1:", "-  mtu: 1500")
    assert deep.diff_string() == lines("intf", " eth1", "  mtu 1500")
    cfg = entry(AddedItem, "mtu 1500", {}, path="interface eth1", config=True)
    assert str(cfg) == lines("+interface eth1", "+ mtu 1500")
    assert str(entry(UnchangedItem, "k", "")) == " k:"
    assert str(entry(AddedItem, "k", 0)) == "+k: 0"
    # any line boundary splits a path; lines come back joined by line feeds
    assert str(entry(AddedItem, "k", 1, path="a\rb")) == lines("+a:", "+ b:", "+  k: 1")


def test_entry_fields():
    ex = ["x"]
    item = AddedItem(1, "p", "k", True, ex)
    assert list(vars(item)) == ["sign", "value", "path", "item", "config", "exclude"]
    assert (item.sign, item.value, item.path, item.item, item.config, item.exclude) == ("+", 1, "p", "k", True, ex)
    assert RemovedItem(1, "", "k", False).exclude == []
    assert UnchangedItem(1, "", "k", False).sign == " "
    assert issubclass(UnchangedItem, BaseItem) and not issubclass(ModifiedItem, BaseItem)
    with pytest.raises(TypeError):
        AddedItem(item="k", path="")
    with pytest.raises(TypeError):
        ModifiedItem()


def test_modified_item_path_and_order():
    assert ModifiedItem([]).path == "" and str(ModifiedItem([])) == ""
    a = entry(AddedItem, "x", 1, path="a\nb")
    b = entry(RemovedItem, "y", 1, path="a\nb")
    c = entry(RemovedItem, "z", 1, path="a\nc")
    m = ModifiedItem([a, b])
    assert (m.path, m.item, m.exclude, m.config, m.keep_order) == ("a\nb", "", [], False, False)
    assert list(vars(m)) == ["items", "config", "keep_order", "path", "item", "exclude"]
    # only the first two sub-items decide a shared prefix
    assert ModifiedItem([a, c]).path == "a"
    assert ModifiedItem([a, b, c]).path == "a\nb"
    assert ModifiedItem([c, entry(AddedItem, "x", 1, path="q")]).path == ""
    # deeper path lines stay with their sub-item, under its sign
    assert str(ModifiedItem([a, c])) == lines(" a:", "+ b:", "+  x: 1", "- c:", "-  z: 1")
    ten = entry(AddedItem, "index[10]", 1, path="l")
    two = entry(AddedItem, "index[2]", 2, path="l")
    assert str(ModifiedItem([two, ten])) == lines(" l:", "+ index[10]: 1", "+ index[2]: 2")
    assert str(ModifiedItem([two, ten], keep_order=True)) == lines(" l:", "+ index[2]: 2", "+ index[10]: 1")
    # the flag drops the colon of the shared lines; sub-items follow their own
    assert str(ModifiedItem([two, ten], config=True)) == lines(" l", "+ index[10]: 1", "+ index[2]: 2")


def test_worked_example_and_configuration_flag():
    old = {"host": "R1", "intf": {"mtu": 1500, "shut": True}}
    new = {"intf": {"mtu": 9000, "desc": "up"}, "vrf": "red"}
    d = Diff(old, new)
    d.findDiff()
    assert str(d) == lines("+vrf: red", "-host: R1", " intf:", "- mtu: 1500", "+ mtu: 9000", "+ desc: up",
                           "- shut: True")
    assert d.diff_string("+") == "vrf red" and d.diff_string("-") == "host R1"
    d.config = True
    d.findDiff()
    assert str(d) == lines("+vrf red", "-host R1", " intf", "- mtu 1500", "+ mtu 9000", "+ desc up",
                           "- shut True")
    old = {"hostname R1": {}, "interface eth1": {"shutdown": {}, "mtu 1500": {}}}
    new = {"hostname R2": {}, "interface eth1": {"no shutdown": {}, "mtu 1500": {}}}
    d = Diff(old, new)
    d.config = True
    d.findDiff()
    assert str(d) == lines("+hostname R2", "-hostname R1", " interface eth1", "+ no shutdown", "- shutdown")


def test_changed_leaf_depth_and_top():
    assert str(_diff({"a": 1}, {"a": 2})) == lines("-a: 1", "+a: 2")
    assert str(_diff({"a": {"b": {"c": 1}}}, {"a": {"b": {"c": 2}}})) == lines(" a:", "  b:", "-  c: 1", "+  c: 2")


def _diff(old, new):
    d = Diff(old, new)
    d.findDiff()
    return d


def test_diff_list_text_and_plain_form():
    add = entry(AddedItem, "a", 1)
    rem = entry(RemovedItem, "r", {"x": 1})
    unch = entry(UnchangedItem, "u", 1)
    mod = ModifiedItem([entry(RemovedItem, "m", 1), entry(AddedItem, "m", 2)])

    class NoSign:
        @property
        def sign(self):
            raise RuntimeError("unreadable")

    dl = DiffList([add, rem, unch, mod, NoSign()])
    assert dl.diff_string("+") == "a 1"
    assert dl.diff_string("-") == lines("r", " x 1")
    assert DiffList([unch, mod]).diff_string("+") == ""
    assert str(DiffList([add, mod])) == lines("+a: 1", "-m: 1", "+m: 2")
    assert str(DiffList()) == ""
    for bad in (" ", "x", None):
        with pytest.raises(ValueError, match=r"^diff_type must be either '\+' or '-'\.$"):
            DiffList().diff_string(bad)
    d = _diff({}, {})
    with pytest.raises(ValueError):
        d.diff_string("*")


def test_text_failures_propagate():
    class Bad:
        def __str__(self):
            raise RuntimeError("no text")
    with pytest.raises(RuntimeError):
        str(entry(AddedItem, "k", Bad()))


class _PairsAsLists(dict):
    def items(self):
        return [[k, v] for k, v in dict.items(self)]


class _Triples(dict):
    def items(self):
        return [(k, v, v) for k, v in dict.items(self)]


def test_dict_subclass_items_unpacked_as_pairs():
    assert expand(_PairsAsLists(a=1), 0, "+") == expand({"a": 1}, 0, "+")
    assert dict(recursive_sort(_PairsAsLists(b=[2, 1], a=1))) == {"a": 1, "b": [1, 2]}
    for call in (lambda: expand(_Triples(a=1), 0, "+"), lambda: recursive_sort(_Triples(a=1))):
        with pytest.raises(ValueError, match=r"^too many values to unpack \(expected 2\)$"):
            call()


def test_modified_item_with_fewer_items_than_it_claims():
    class TrueButEmpty:
        def __bool__(self):
            return True

        def __iter__(self):
            return iter([])

        def __getitem__(self, i):
            raise IndexError("nothing here")

    with pytest.raises(IndexError, match="nothing here"):
        ModifiedItem(TrueButEmpty())

    class Drifting:  # a path that differs at every read
        n = 0

        @property
        def path(self):
            Drifting.n += 1
            return f"p{Drifting.n}"

    with pytest.raises(IndexError, match="list index out of range"):
        ModifiedItem([Drifting()])


def test_splitlines_of_a_str_subclass_is_copied_before_walking():
    shared = []

    class Path(str):
        def splitlines(self):
            shared[:] = ["a", Trap("b")]
            return shared

    class Trap(str):
        def __eq__(self, other):
            shared.clear()
            return str.__eq__(self, other)

        __hash__ = str.__hash__

    a = entry(AddedItem, "x", 1, path=Path("a\nb"))
    b = entry(RemovedItem, "y", 2, path="a\nc")
    assert ModifiedItem([a, b]).path == "a"
