"""SanitizedDict and SubAttributesDict."""
import collections

import pytest

from orvane.conf.base.attributes import (DeviceSubAttributes, SanitizedDict, SubAttributes,
                                         SubAttributesDict)

from attributes_fakes import Device, Feature


class Lower(SanitizedDict):
    def _sanitize_key(self, key):
        return key.lower()

    def _assert_key_allowed(self, key):
        if key == "bad":
            raise KeyError("refused")

    def _sanitize_item(self, item):
        return item * 2

    def _assert_item_allowed(self, item):
        if item == 0:
            raise ValueError("zero")


def test_sanitized_dict_steps():
    assert issubclass(SanitizedDict, collections.UserDict)
    d = Lower(A=1)
    assert d.data == {"a": 2} and d["A"] == 2 and "A" in d
    with pytest.raises(KeyError):
        d["BAD"] = 1
    with pytest.raises(ValueError):
        d["z"] = 0
    assert d.data == {"a": 2}
    with pytest.raises(KeyError) as err:
        d["Missing"]
    assert err.value.args == ("missing",)
    assert d.pop("A") == 2 and d.pop("A", None) is None
    with pytest.raises(KeyError) as err:
        d.pop("Q")
    assert err.value.args == ("q",)
    assert d.setdefault("K", 3) == 6 and d.data == {"k": 6}
    del d["K"]
    with pytest.raises(KeyError):
        del d["K"]
    assert repr(Lower(x=1)) == "{'x': 2}"


def test_sanitized_dict_defaults_change_nothing():
    d = SanitizedDict({1: "a"}, b=2)
    assert dict(d) == {1: "a", "b": 2}
    assert d.setdefault("c") is None and list(d) == [1, "b", "c"]
    assert vars(SanitizedDict)["_SanitizedDict__marker"] is not None


def test_device_dict_creates_items_once(topo):
    tb, r1, r2, intfs = topo
    f = Feature(tb, intfs)
    d = SubAttributesDict(DeviceSubAttributes, f)
    assert "R1" not in d
    item = d["R1"]
    assert isinstance(item, DeviceSubAttributes) and item.parent is f and item.device_name == "R1"
    assert d["R1"] is item and "R1" in d and d[r1] is item
    with pytest.raises(KeyError) as err:
        d[5]
    assert err.value.args == ("Only string keys allowed",) and 5 not in d.data


def test_parent_keys_attribute(topo):
    tb, r1, r2, intfs = topo

    class P:
        devices = [r1, r2]

    d = SubAttributesDict(SubAttributes, P(), "devices")
    assert list(d) == ["R1", "R2"] and len(d) == 2 and d.data == {} and bool(d)
    with pytest.raises(KeyError) as err:
        d["R3"]
    assert str(err.value).startswith("\"SubAttributes's parent only accepts ['R1', 'R2'], not 'R3'")
    assert "R1" not in d
    with pytest.raises(KeyError):
        d.pop("R1")
    assert d.pop("R1", None) is None and d.data == {}
    assert [k for k, v in d.items()] == ["R1", "R2"] and set(d.data) == {"R1", "R2"}


def test_allowed_keys():
    class AB(SubAttributes):
        allowed_keys = ("a", "b")

    class NoneAllowed(SubAttributes):
        allowed_keys = ()

    class Any(SubAttributes):
        allowed_keys = None

    d = SubAttributesDict(AB, None)
    assert d["a"].parent is None
    with pytest.raises(KeyError) as err:
        d["c"]
    assert err.value.args == ("AB only accepts ('a', 'b'), not 'c'",)
    with pytest.raises(KeyError):
        SubAttributesDict(NoneAllowed, None)["a"]
    assert SubAttributesDict(Any, None)["zzz"] is not None


def test_factory_gets_parent_only():
    calls = []

    def factory(parent, key="not given"):
        calls.append((parent, key))
        return "item"

    d = SubAttributesDict(factory, "P")
    assert d["k"] == "item" and calls == [("P", "not given")]


def test_item_class_hooks_replace_the_dicts_own():
    class Sorted(SubAttributes):
        @staticmethod
        def _sanitize_key(key):
            return str(key).upper()

        @classmethod
        def _assert_key_allowed(cls, key):
            if key.startswith("X"):
                raise KeyError("no X")

        @staticmethod
        def _sort_key(key):
            return -len(key)

    d = SubAttributesDict(Sorted, None)
    assert d._sort_key is Sorted._sort_key
    assert d["ab"] is d["AB"]
    with pytest.raises(KeyError, match="no X"):
        d["xy"]
    plain = SubAttributesDict(SubAttributes, None)
    with pytest.raises(AttributeError):
        plain._sort_key
    assert plain._sanitize_key(Device("R7")) == "R7"


def test_initial_items_are_checked():
    with pytest.raises(KeyError):
        SubAttributesDict(DeviceSubAttributes, None, None, {5: "x"})
    d = SubAttributesDict(DeviceSubAttributes, None, None, {"R1": "x"}, R2="y")
    assert d.data == {"R1": "x", "R2": "y"}


def test_setdefault_popitem_and_clear():
    class P:
        keys = ["a", "b", "c"]

    p = P()
    d = SubAttributesDict(SubAttributes, p, "keys")
    assert d.setdefault("c") is None and d.data == {"c": None}
    d["b"]
    key, item = d.popitem()
    assert key == "b" and isinstance(item, SubAttributes)
    d.data["zz"] = 1  # a key the parent does not list
    p.keys = ["a"]
    with pytest.raises(KeyError) as err:
        d.popitem()
    assert err.value.args == ()
    d["a"]
    d.clear()
    assert d.data == {} and list(d) == ["a"]
    plain = SubAttributesDict(SubAttributes, None)
    plain["x"], plain["y"]
    assert plain.popitem()[0] == "x"
    with pytest.raises(KeyError):
        SubAttributesDict(SubAttributes, None).popitem()


def test_len_of_unsized_parent_keys(topo):
    tb, r1, r2, intfs = topo
    parent = DeviceSubAttributes(Feature(tb, intfs), "R1")
    d = SubAttributesDict(SubAttributes, parent, "interfaces")
    assert len(d) == 2 and list(d) == ["Gi1", "Gi3"]


def test_missing_parent_attribute():
    d = SubAttributesDict(SubAttributes, object(), "nope")
    for op in (len, list, lambda d: d["a"]):
        with pytest.raises(AttributeError):
            op(d)
