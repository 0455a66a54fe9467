import logging
from collections import OrderedDict

import pytest

from kestro.datastructures.listdict import IndexMarker
from orvane.utils.sieve import Sieve

D = {"intf": {"Gi1": {"mtu": 1500}, "Gi2": {"mtu": 9000}}}
D2 = {"intf": {"Gi1": {"mtu": 1500, "status": "up"}, "Gi2": {"mtu": 9000, "status": "down"},
               "Gi3": {"mtu": 1500, "status": "up"}}}
L = {"vlans": [{"id": 10, "name": "a"}, {"id": 20, "name": "b"}], "ports": [1, 2, 3]}


@pytest.mark.parametrize("data, args, kwargs, expected", [
    (D, ("mtu",), {}, [1500, 9000]),
    (D, ("mtu",), {"index": 0}, 1500),
    (D, ("mtu",), {"index": "[0]"}, 1500),
    (D, ("mtu",), {"index": -1}, 9000),
    (D, ("mtu",), {"index": "0:1"}, [1500]),
    (D, ("mtu",), {"index": "1:"}, [9000]),
    (D, ("mtu",), {"index": "::-1"}, [9000, 1500]),
    (D, ("mtu",), {"index": " 1 "}, 9000),
    (D, ("mtu",), {"index": "[[1]]"}, 9000),
    (D, ("mtu",), {"index": 5}, []),
    (D, ("mtu",), {"index": "5:9"}, []),
    (D, ("mtu",), {"conditions_key_value": {"mtu": 9000}}, [9000]),
    (D, ("mtu",), {"conditions_key_value": {}}, [1500, 9000]),
    (D, ("mtu",), {"conditions_key_value": OrderedDict(mtu=1500)}, [1500]),
    (D, ("speed",), {}, []),
    (D, ("intf",), {}, ["Gi1", "Gi2"]),
    (D, ("Gi1",), {}, ["mtu"]),
    (D, ("[0]",), {}, ["intf"]),
    (D, ("[1]",), {}, ["Gi1", "Gi2"]),
    (D, ("[2]",), {}, ["mtu", "mtu"]),
    (D, ("[3]",), {}, []),
    (D, ("[-1]",), {}, []),
    (D, ("[]",), {}, []),
    (D2, ("mtu",), {"conditions_key_value": {"status": "up"}}, [1500, 1500]),
    (D2, ("intf",), {"conditions_key_value": {"status": "down"}}, ["Gi2"]),
    (D2, ("mtu",), {"conditions_key_value": {"mtu": "1500"}}, []),
    (D, ("mtu",), {"conditions_key_value": {"status": "up"}}, []),
    (L, ("id",), {}, [10, 20]),
    (L, ("name",), {"conditions_key_value": {"id": 20}}, ["b"]),
    (L, ("vlans",), {}, [{"id": 10, "name": "a"}, {"id": 20, "name": "b"}]),
    (L, ("ports",), {}, [1, 2, 3]),
    (L, ("ports",), {"index": 1}, 2),
    (L, ("vlans",), {"index": "1:"}, [{"id": 20, "name": "b"}]),
    ({"x": {"name": "x", "sub": {"name": "q"}}}, ("name",), {}, ["x"]),
    ({"a": {"k": {"x": 1}}, "b": {"k": {"y": 2}}}, ("k",), {}, ["x", "y"]),
])
def test_get_values_table(data, args, kwargs, expected):
    assert Sieve(data).get_values(*args, **kwargs) == expected


def test_index_forms_agree_and_zero_is_an_index():
    s = Sieve(D)
    assert s.get_values("mtu", 1) == s.get_values("mtu", "1") == s.get_values("mtu", "[1]") == 9000
    assert s.get_values("mtu", 0) == 1500


@pytest.mark.parametrize("index", [None, 0, -1, "2", "1:3", ":2", "::2"])
def test_empty_instance(index):
    assert Sieve().get_values("mtu", index) == []


@pytest.mark.parametrize("index, error", [
    ("a", ValueError),
    ("", ValueError),
    ("1:a", ValueError),
    ("1:2:3:4", TypeError),
])
def test_bad_index(index, error):
    with pytest.raises(error):
        Sieve(D).get_values("mtu", index)


def test_conditions_refused():
    with pytest.raises(TypeError, match="conditions_key_value must be a dictionary"):
        Sieve(D).get_values("mtu", conditions_key_value=[("mtu", 1)])
    with pytest.raises(TypeError, match="conditions_key_value must be a dictionary"):
        Sieve().get_values("mtu", conditions_key_value="status")


@pytest.mark.parametrize("data", [
    D,
    {"intf": {"Gi1": {"mtu": 1500}, "Gi2": {"mtu": 9000, "status": "up"}}},
    {"intf": {"Gi2": {"status": "up", "mtu": 9000}, "Gi1": {"mtu": 1500}}},
])
def test_parent_without_condition_keys_has_not_met_them(data):
    # whatever the order of the entries, no KeyError: such a parent is skipped
    expected = [9000] if "status" in data["intf"]["Gi2"] else []
    assert Sieve(data).get_values("mtu", conditions_key_value={"status": "up"}) == expected
    names = Sieve(data).get_values("intf", conditions_key_value={"status": "up"})
    assert names == (["Gi2"] if expected else [])


def test_condition_mismatch_wins_whatever_the_order():
    for inner in ({"a": 1, "b": 2, "v": "x"}, {"b": 2, "a": 1, "v": "x"}):
        got = Sieve({"p": inner}).get_values("v", conditions_key_value={"a": 1, "b": 3})
        assert got == []
        got = Sieve({"p": inner}).get_values("v", conditions_key_value={"a": 1, "b": 2})
        assert got == ["x"]


def test_key_errors():
    s = Sieve(D)
    with pytest.raises(IndexError):
        s.get_values("")
    with pytest.raises(TypeError):
        s.get_values(None)
    assert Sieve().get_values("") == []


def test_extra_keywords_warn_in_order(caplog):
    caplog.set_level(logging.WARNING, logger="orvane.utils.sieve")
    assert Sieve(D).get_values("mtu", foo=1, bar=2) == [1500, 9000]
    assert [r.getMessage() for r in caplog.records] == [
        "Argument 'foo' is not implemented.", "Argument 'bar' is not implemented."]
    assert {r.levelno for r in caplog.records} == {logging.WARNING}


def test_position_form_yields_markers():
    got = Sieve({"l": [1, 2], "m": [3]}).get_values("[1]")
    assert got == [IndexMarker(0), IndexMarker(1), IndexMarker(0)]


def test_integer_keys():
    s = Sieve({1: {"a": "x"}, "1": {"b": "y"}})
    assert s.get_values(1) == ["a"]
    assert s.get_values(True) == ["a"]  # equal to 1, and never the position form
    assert s.get_values("1") == ["b"]
    with pytest.raises(TypeError):  # not an integer, and not readable by position
        s.get_values(1.0)


def test_gappy_filter_result_reads_compacted_list():
    kept = Sieve(L).contains_key_value("vlans", IndexMarker(1))
    assert kept.reconstruct() == {"vlans": [{"id": 20, "name": "b"}]}
    assert kept.get_values("vlans") == [{"id": 20, "name": "b"}]


def test_instance_unchanged_and_new_lists():
    s = Sieve(L)
    before = list(s.paths)
    first = s.get_values("ports")
    second = s.get_values("ports")
    assert first == second and first is not second
    assert list(s.paths) == before


def test_subdict_failure_ends_the_call():
    class Broken(Sieve):
        def _subdict(self, item, exclude_length):
            raise LookupError("nope")

    for conditions in (None, {"zz": 1}):
        with pytest.raises(LookupError, match="nope"):
            Broken(L).get_values("ports", conditions_key_value=conditions)


def test_conditions_and_leaf_test_use_the_operators():
    nan = float("nan")
    d = {"p": {"k": nan, "v": 1}}
    # nan != nan, even for the very same object
    assert Sieve(d).get_values("v", conditions_key_value={"k": nan}) == []
    assert Sieve(d).get_values("v", conditions_key_value={"v": True}) == [1]
    got = Sieve({"p": {"k": nan}}).get_values("k")
    assert len(got) == 1 and got[0] is nan


class _Parts(str):
    """A text whose strip keeps it and whose split gives `parts`."""

    parts = ()

    def strip(self, *a):
        return self

    def split(self, *a):
        return self.parts


def _index(parts):
    text = type("T", (_Parts,), {"parts": parts})("x")
    return type("I", (), {"__str__": lambda self: text})()


@pytest.mark.parametrize("parts, expected", [
    (("0", "1"), [1500]),             # a tuple: sliced as a list would be
    (iter(["1"]), 9000),              # any iterable
    (("", "1"), [1500]),
    ((0, 1), [1500]),                 # a falsy part counts as absent, as `if p` would
    ((1, 0), [9000]),
])
def test_index_text_splitting_into_other_sequences(parts, expected):
    assert Sieve(D).get_values("mtu", _index(parts)) == expected


def test_index_parts_mutated_while_converted():
    live = ["0", "1"]

    class Part(str):
        def __int__(self):
            live.clear()
            return 0

        def __index__(self):
            return self.__int__()

    live[1] = Part("1")
    assert Sieve(D).get_values("mtu", _index(live)) == []  # [0:0]
    assert live == []


def test_index_split_not_iterable():
    with pytest.raises(TypeError):
        Sieve(D).get_values("mtu", _index(5))
