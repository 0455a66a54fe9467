import logging
import re

import pytest

from kestro.datastructures.listdict import IndexMarker
from orvane.utils.sieve import Sieve

D = {"a": {"b": 1, "c": [1, 2]}}
E1, E2, E3 = (("a", "b"), 1), (("a", "c", IndexMarker(0)), 1), (("a", "c", IndexMarker(1)), 2)
D2 = {"intf": {"Gi1": {"status": "up", "speed": 10}, "Gi2": {"status": "down", "speed": 40}}}
F1, F2 = (("intf", "Gi1", "status"), "up"), (("intf", "Gi1", "speed"), 10)
F3, F4 = (("intf", "Gi2", "status"), "down"), (("intf", "Gi2", "speed"), 40)
KV = {"intf": {"Gi1": {"mtu": 1500, "status": "up"}, "Gi2": {"mtu": 9000, "status": "down"}}}
KV_MTU = {"intf": {"Gi1": {"mtu": 1500}, "Gi2": {"mtu": 9000}}}


def kept(s):
    return [tuple(e) for e in s]


@pytest.mark.parametrize("call, entries", [
    (lambda s: s.contains("b"), [E1]),
    (lambda s: s.contains("c"), [E2, E3]),
    (lambda s: s.contains(1), [E1, E2]),  # markers never equal numbers
    (lambda s: s.contains("1"), []),
    (lambda s: s.contains(1, regex=True), [E1, E2]),
    (lambda s: s.contains("[bc]", regex=True), [E1, E2, E3]),
    (lambda s: s.contains("B", ignore_case=True), []),
    (lambda s: s.contains("B", regex=True, ignore_case=True), [E1]),
    (lambda s: s.contains("a", level=0), [E1, E2, E3]),
    (lambda s: s.contains("b", level=1), [E1, E2, E3]),
    (lambda s: s.contains(2, level=-1), [E2, E3]),
    (lambda s: s.contains([1, 2]), [E2, E3]),
    (lambda s: s.contains([2, 1]), []),
    (lambda s: s.contains([1]), []),
    (lambda s: s.contains((1, 2)), []),
    (lambda s: s.contains([1, 2], regex=True), []),
    (lambda s: s.not_contains("b"), [E2, E3]),
    (lambda s: s.not_contains([1, 2]), [E1]),
    (lambda s: s.not_contains([1, 2], regex=True), []),
    (lambda s: s.not_contains("b", level=1), []),
])
def test_value_filter_table(call, entries):
    src = Sieve(D)
    got = call(src)
    assert kept(got) == entries
    assert all(any(e is x for x in src.paths) for e in got)


@pytest.mark.parametrize("call, entries", [
    (lambda s: s.contains("down"), [F3]),
    (lambda s: s.contains("down", level=2), [F3, F4]),
    (lambda s: s.contains("down", level=-1), [F3, F4]),
    (lambda s: s.contains("down", level=1), [F1, F2, F3, F4]),
    (lambda s: s.contains("down", level=9), [F1, F3]),
    (lambda s: s.contains("down", level=-9), [F1, F3]),  # empty prefix: the last key
    (lambda s: s.not_contains("down"), [F1, F2, F4]),
    (lambda s: s.not_contains("down", level=2), [F4, F1, F2]),
    (lambda s: s.contains("d.*", regex=True, level=2), [F3, F4]),
])
def test_level_widening(call, entries):
    assert kept(call(Sieve(D2))) == entries


def test_level_groups_by_matched_entry_without_repeats():
    d = {"x": {"k": "v", "m": "v"}, "y": {"k": "v"}, "z": {"q": 1}}
    got = Sieve(d).contains("v", level=1)
    assert [e.path for e in got] == [("x", "k"), ("x", "m"), ("y", "k")]
    # a level key found elsewhere pulls those entries in too, at any depth
    d = {"a": {"s": "down"}, "b": {"a": 1}, "c": "a"}
    assert [e.path for e in Sieve(d).contains("down", level=1)] == [("a", "s"), ("b", "a"), ("c",)]


def test_level_that_is_not_an_integer():
    with pytest.raises(TypeError):
        Sieve(D).contains("b", level="1")
    assert not Sieve(D).contains("zzz", level="1")  # nothing to widen


def test_regex_is_a_full_match_and_skips_markers():
    d = {"Gi1": {"v": 1.0, "n": None, "t": True, "l": [5]}, "x": "1"}
    s = Sieve(d)
    assert kept(s.contains("Gi", regex=True)) == []
    assert len(s.contains("Gi.*", regex=True)) == 4
    assert [e.path for e in s.contains("1", regex=True)] == [("x",)]
    assert [e.path for e in s.contains("1.0|None|True", regex=True)] == [
        ("Gi1", "v"), ("Gi1", "n"), ("Gi1", "t")]
    # list position 0 is never matched as '0'
    assert kept(Sieve({"l": [7]}).contains("0", regex=True)) == []
    assert kept(Sieve({"l": [7]}).contains(0)) == []


def test_bad_pattern_raises_only_when_tested():
    with pytest.raises(re.error):
        Sieve(D).contains("(", regex=True)
    assert not Sieve().contains("(", regex=True)


def test_markers_that_equal_their_index_are_asked(monkeypatch):
    # how markers compare belongs to the entry list: the filters ask them
    def eq(self, other):
        return self.index == (other.index if type(other) is IndexMarker else other)

    monkeypatch.setattr(IndexMarker, "__eq__", eq)
    monkeypatch.setattr(IndexMarker, "__ne__", lambda self, other: not eq(self, other))
    s = Sieve(D)
    assert kept(s.contains(1)) == [E1, E2, E3]
    assert kept(s.not_contains(1)) == []
    assert kept(s.contains_key_value("c", 1)) == [E3]
    assert kept(s.contains(0, level=-1)) == [E2, E3]
    # the leaf 0 is found in its own path (as the marker of position 0), so
    # it takes the inner case and covers the entries beside it
    assert Sieve({"a": [{"k": 0, "z": {"k": 5}}]}).get_values("k") == [0]


def test_list_value_matches_whole_lists_under_a_key():
    d = {"a": {"l": ["x", "y"], "m": [["x", "y"]], "n": "x"}}
    s = Sieve(d)
    assert [e.path[:2] for e in s.contains(["x", "y"])] == [("a", "l"), ("a", "l")]
    # inner lists of lists are not compared on their own
    assert not s.contains(["x", "y"]).contains("m")
    assert [e.path[:2] for e in s.not_contains(["x", "y"])] == [("a", "m"), ("a", "m"), ("a", "n")]


def test_list_value_on_gappy_filter_result_uses_compacted_lists():
    s = Sieve({"l": [{"v": [1, 2]}, {"v": [3, 4]}]}).contains(3)
    assert s.reconstruct() == {"l": [{"v": [3]}]}
    # the kept outer list now holds one element, so position 1 lies past its end
    with pytest.raises(IndexError):
        s.contains([3, 4])


@pytest.mark.parametrize("value, chars, expected", [
    ("Gi1/0(1)", ["(", ")"], "Gi1/0\\(1\\)"),
    ("a.b", [".", "\\"], "a\\\\.b"),
    ("a.b", ["\\", "."], "a\\.b"),
    ("a.b", [], "a.b"),
    (5, [], 5),
])
def test_escape_special_chars(value, chars, expected):
    assert Sieve()._escape_special_chars(value, chars) == expected


def test_escape_failures():
    s = Sieve(D)
    with pytest.raises(AttributeError) as e:
        s._escape_special_chars(5, ["."])
    assert str(e.value) == ("Special characters cannot be skipped when the input is not a "
                            "string. 'int' object has no attribute 'replace'")
    assert isinstance(e.value.__context__, AttributeError)
    with pytest.raises(AttributeError, match="cannot be skipped"):
        Sieve().contains(5, escape_special_chars=["."])  # before any entry
    with pytest.raises(TypeError):
        s._escape_special_chars("a", [1])
    with pytest.raises(TypeError):
        s._escape_special_chars("a", 1)


def test_escaping_in_contains():
    s = Sieve({"Gi1/0(1)": {"mtu": 1}, "Gi1/01": {"mtu": 2}})
    assert [e.path for e in s.contains("Gi1/0(1)", regex=True)] == [("Gi1/01", "mtu")]
    esc = ["(", ")"]
    assert [e.path for e in s.contains("Gi1/0(1)", regex=True, escape_special_chars=esc)] == [
        ("Gi1/0(1)", "mtu")]
    assert not s.contains("Gi1/0(1)", escape_special_chars=esc)


def test_not_contains_refuses_the_switch():
    s = Sieve(D)
    with pytest.raises(TypeError, match="multiple values"):
        s.not_contains("b", _contains=True)
    with pytest.raises(TypeError, match="multiple values"):
        s.not_contains("b", False, True)
    with pytest.raises(TypeError, match="multiple values"):
        s.not_contains_key_value("a", "b", False, False, True)
    with pytest.raises(TypeError, match="multiple values"):
        s.not_contains_key_value("a", "b", _contains=True)


# ---------------------------------------------------------------- key-value

G1M, G1S = (("intf", "Gi1", "mtu"), 1500), (("intf", "Gi1", "status"), "up")
G2M, G2S = (("intf", "Gi2", "mtu"), 9000), (("intf", "Gi2", "status"), "down")


@pytest.mark.parametrize("args, kwargs, entries", [
    (("status", "up"), {}, [G1S]),
    (("Gi1", "status"), {}, [G1S]),
    (("intf", "Gi2"), {}, [G2M, G2S]),
    (("intf", "status"), {}, []),
    (("mtu", "1500"), {}, []),
    (("mtu", 1500.0), {}, [G1M]),
    (("mtu", "1500"), {"value_regex": True}, [G1M]),
    (("mtu", "15"), {"value_regex": True}, []),
    (("stat.*", "UP"), {"key_regex": True, "value_regex": True, "ignore_case_value": True}, [G1S]),
    (("Gi.*", "status"), {"key_regex": True}, [G1S, G2S]),
    (("status", "UP"), {"ignore_case_value": True}, []),
    (("STATUS", "up"), {"key_regex": True, "ignore_case_value": True}, []),
    (("STATUS", "UP"), {"key_regex": True, "value_regex": True, "ignore_case_key": True,
                        "ignore_case_value": True}, [G1S]),
    (("up", "x"), {"_contains": False}, [G1M, G1S, G2M, G2S]),
])
def test_key_value_table(args, kwargs, entries):
    assert kept(Sieve(KV).contains_key_value(*args, **kwargs)) == entries


def test_not_contains_key_value():
    assert kept(Sieve(KV).not_contains_key_value("status", "up")) == [G1M, G2M, G2S]
    assert kept(Sieve(KV).not_contains_key_value("status", "u.", False, True)) == [G1M, G2M, G2S]


def test_key_value_repeated_key_and_markers():
    d = {"a": {"b": {"a": "c"}}}
    assert len(Sieve(d).contains_key_value("a", "c")) == 1
    lst = {"a": ["x", "y"]}
    # markers compare by equality only, also with the pattern switch on
    assert not Sieve(lst).contains_key_value("a", ".*", value_regex=True)
    assert len(Sieve(lst).contains_key_value("a", IndexMarker(1))) == 1


def test_key_value_with_list_value():
    d = {"a": {"l": [1, 2]}, "b": {"l": [1, 2]}, "c": {"m": [1, 2]}}
    got = Sieve(d).contains_key_value("l", [1, 2])
    assert [e.path[0] for e in got] == ["a", "a", "b", "b"]
    got = Sieve(d).not_contains_key_value("l", [1, 2])
    assert [e.path[0] for e in got] == ["a", "a", "b", "b", "c", "c"]


def test_key_value_escaping_and_errors():
    d = {"a.b": 1, "a\\.b": 2}
    got = Sieve(d).contains_key_value("a.b", 2, escape_special_chars_key=["."])
    assert got.reconstruct() == {"a\\.b": 2}
    with pytest.raises(AttributeError, match="cannot be skipped"):
        Sieve().contains_key_value("a", 1, escape_special_chars_value=["."])
    with pytest.raises(re.error):
        Sieve(d).contains_key_value("(", 1, key_regex=True)
    assert not Sieve().contains_key_value("(", "(", key_regex=True, value_regex=True)


def test_key_value_private_methods():
    s = Sieve(KV)
    fp = ("a", "b", "a", "c")
    assert sorted(s._item_matched_full_path("a", fp, False)) == [0, 0, 2, 2]
    assert sorted(s._index_collector("a", fp)) == [0, 2]
    assert s._contains_key_value("c", fp, [0, 2], False, True) is True
    assert s._contains_key_value("c", fp, [0], False, True) is False
    assert s._contains_key_value("c", fp, [0], False, 0) is True


# ---------------------------------------------------------------- numeric


@pytest.mark.parametrize("call, rebuilt", [
    (lambda s: s.value_operator("mtu", ">", 1600), {"intf": {"Gi2": {"mtu": 9000}}}),
    (lambda s: s.value_operator("mtu", ">", "1500"), {"intf": {"Gi2": {"mtu": 9000}}}),
    (lambda s: s.value_operator("mtu", "==", 1500), {"intf": {"Gi1": {"mtu": 1500}}}),
    (lambda s: s.value_operator("mtu", "!=", 1500), {"intf": {"Gi2": {"mtu": 9000}}}),
    (lambda s: s.value_operator("mtu", "<=", " 1_500 "), {"intf": {"Gi1": {"mtu": 1500}}}),
    (lambda s: s.value_operator("mtu", ">=", True), KV_MTU),
    (lambda s: s.value_operator("speed", "=>", 1), {}),
    (lambda s: s.sum_value_operator("mtu", ">=", 10000), {"mtu": 10500.0}),
    (lambda s: s.sum_value_operator("mtu", "<", 10000), {}),
    (lambda s: s.sum_value_operator("speed", "==", 0), {}),
])
def test_numeric_table(call, rebuilt):
    assert call(Sieve(KV)).reconstruct() == rebuilt


@pytest.mark.parametrize("call, message, cause", [
    (lambda s: s.value_operator("status", "==", "up"), "up must be of type int", ValueError),
    (lambda s: s.value_operator("status", ">", 1), "up must be of type float", ValueError),
    (lambda s: s.value_operator("Gi1", ">", 0), "mtu must be of type float", ValueError),
    (lambda s: s.value_operator("mtu", "=>", 1), "Operator => is not supported", None),
    (lambda s: s.value_operator("mtu", " >", 1), "Operator  > is not supported", None),
    (lambda s: s.sum_value_operator("speed", "=>", 0), "Operator => is not supported", None),
    (lambda s: s.sum_value_operator("mtu", ">", "x"), "x must be of type float", ValueError),
])
def test_numeric_failures(call, message, cause):
    with pytest.raises(Exception) as e:
        call(Sieve(KV))
    assert type(e.value) is Exception and str(e.value) == message
    assert type(e.value.__cause__) is (cause or type(None))


def test_numeric_failures_before_entries_and_type_errors():
    with pytest.raises(Exception, match="x must be of type int"):
        Sieve().value_operator("a", ">", "x")
    with pytest.raises(TypeError):
        Sieve(KV).value_operator("mtu", ">", None)
    with pytest.raises(TypeError):  # one-element list under the key becomes []
        Sieve({"k": [5]}).value_operator("k", ">", 1)
    with pytest.raises(IndexError):
        Sieve({"k": {}}).value_operator("k", ">", 1)


def test_numeric_debug_lines(caplog):
    caplog.set_level(logging.DEBUG, logger="orvane.utils.sieve")
    Sieve(KV).sum_value_operator("mtu", ">=", 10000)
    with pytest.raises(Exception):
        Sieve(KV).value_operator("status", ">", 1)
    assert [r.getMessage() for r in caplog.records] == [
        "sum_value_of_mtu: 10500.0", "up is not of type float"]
    assert all(r.levelno == logging.DEBUG for r in caplog.records)


def test_numeric_semantics():
    s = Sieve({"a": {"v": 1}, "b": {"v": 2.5}, "c": {"v": "3e0"}, "d": {"v": True}})
    assert [e.path[0] for e in s.value_operator("v", "!=", "nan")] == ["a", "b", "c", "d"]
    for op in (">", "<", ">=", "<=", "=="):
        assert not s.value_operator("v", op, "nan")
    assert [e.path[0] for e in s.value_operator("v", "<", "inf")] == ["a", "b", "c", "d"]
    assert s.sum_value_operator("v", "==", 7.5).reconstruct() == {"v": 7.5}
    # the next key is the value for a key holding a dictionary
    assert len(Sieve({"vlan": {"100": {"name": "a"}}}).value_operator("vlan", ">", 50)) == 1


def test_numeric_first_occurrence_and_evaluate():
    # the first occurrence of the key in a path is used: its value is the next key
    with pytest.raises(Exception, match="k must be of type float"):
        Sieve({"k": {"k": 5}}).value_operator("k", ">", 0)
    s = Sieve()
    assert s._evaluate_operator(2, 1, ">") is True
    assert s._evaluate_operator([1], [1], "==") is True
    assert s._evaluate_operator(1, 2, "!=") is True
    with pytest.raises(Exception, match="Operator None is not supported"):
        s._evaluate_operator(1, 2, None)


def test_find_item_value_contract():
    s = Sieve({"a": {"b": {"c": 1}}, "l": [{"x": 1}, {"x": 2}], "e": [[]], "p": [3]})
    e = {tuple(x.path): x for x in s}
    abc = e[("a", "b", "c")]
    assert s._find_item_value(abc, "a") == "b"
    assert s._find_item_value(abc, "c") == 1
    with pytest.raises(ValueError):
        s._find_item_value(abc, "zz")
    assert s._find_item_value(e[("l", IndexMarker(1), "x")], "l") == []
    assert s._find_item_value(e[("l", IndexMarker(1), "x")], IndexMarker(1)) == "x"
    assert s._find_item_value(e[("e", IndexMarker(0))], "e") == [[]]
    assert s._find_item_value(e[("p", IndexMarker(0))], "p") == []


class Anything:
    """Claims equality with one text."""

    def __init__(self, text):
        self.text = text

    def __eq__(self, other):
        return other == self.text

    __hash__ = object.__hash__


class Tagged(str):
    pass


def wide_data():
    d = {"intf": {}}
    for i in range(40):
        d["intf"]["Gi%d" % i] = {"status": "down" if i % 3 else "up", "n": i,
                                  "tags": ["Gi%d" % ((i + 1) % 40), Tagged("Gi%d" % i)],
                                  "peer": Anything("Gi%d" % ((i + 2) % 40))}
    return d


@pytest.mark.parametrize("args", [
    ("down", True, 2), ("down", True, -1), ("up", False, 2), ("down", False, 3), (1, True, 2),
])
def test_level_widening_at_scale_matches_one_by_one(args):
    value, keep, level = args

    class OneByOne(Sieve):  # an override of the match test: every pair is tested
        def _contains(self, *a, **k):
            return super()._contains(*a, **k)

    fast = Sieve(wide_data()).contains(value, _contains=keep, level=level)
    slow = OneByOne(wide_data()).contains(value, _contains=keep, level=level)
    assert [e.path for e in fast] == [e.path for e in slow] and len(fast) > 0


@pytest.mark.parametrize("full_path, error", [
    (lambda m: (m,), "tuple index out of range"),
    (lambda m: [m], "list index out of range"),
])
def test_list_test_with_a_shorter_full_path_fails_as_indexing(full_path, error):
    m = IndexMarker(0)
    item = (("a", "b", "c", "d", "e", "f", "g", "h", m), 1)  # marker at position 8
    with pytest.raises(IndexError, match=error):
        Sieve({})._contains_value_is_list([1], item, full_path(m), False, True)

