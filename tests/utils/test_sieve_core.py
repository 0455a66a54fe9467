import inspect
import logging
import math
import re

import pytest

import orvane.utils
from kestro.datastructures.listdict import IndexMarker, ListDict
from orvane.utils import sieve as mod
from orvane.utils.sieve import Sieve

D = {"a": {"b": 1, "c": [1, 2]}}
RAW = {
    "vrf": {"default": {"peer": {"10.1.1.1": {"state": "up"}}}},
    "intf": [{"name": "a"}, {"name": "b"}],
}


def test_module_frame():
    import ast
    import typing

    from orvane.utils.dotpath import str_to_list

    assert mod.re is re and mod.ast is ast and mod.logging is logging
    assert mod.Iterable is typing.Iterable
    assert mod.str_to_list is str_to_list
    assert mod.ListDict is ListDict and mod.IndexMarker is IndexMarker
    assert mod.log is logging.getLogger("orvane.utils.sieve")
    assert orvane.utils.Sieve is Sieve


def test_class_frame():
    assert Sieve.__bases__ == (object,)
    assert Sieve.__module__ == "orvane.utils.sieve" and Sieve.__doc__ is None
    assert Sieve.__hash__ is None
    with pytest.raises(TypeError):
        {Sieve(): 1}
    methods = [k for k, v in vars(Sieve).items() if callable(v) or isinstance(v, staticmethod)]
    assert methods[:6] == ["__init__", "__iter__", "__repr__", "__getitem__", "__len__", "__eq__"]
    assert methods[-4:] == ["query_validator", "str_to_sieve_query", "_splitted_query_list",
                            "_escape_special_chars"]
    for name in ("query_validator", "str_to_sieve_query", "_splitted_query_list"):
        assert isinstance(vars(Sieve)[name], staticmethod)
    def params(f):
        return str(inspect.signature(f)).replace("self, /, ", "")

    assert params(Sieve.contains) == (
        "(value, regex=False, _contains=True, level=None, "
        "escape_special_chars=None, ignore_case=False)")
    assert params(Sieve.get_values) == "(key, index=None, conditions_key_value=None, **kwargs)"
    assert params(Sieve.not_contains) == "(*args, **kwargs)"


@pytest.mark.parametrize("arg", [(), (None,), ({},), (0,), ("",)])
def test_empty_instances(arg):
    s = Sieve(*arg)
    assert len(s) == 0 and s.count() == 0 and not s
    assert s.reconstruct() == {} and s.var == {} and isinstance(s.paths, ListDict)
    assert list(s) == []


def test_construction_keeps_callers_dict():
    s = Sieve(D)
    assert s.var is D
    assert [tuple(e) for e in s] == [
        (("a", "b"), 1),
        (("a", "c", IndexMarker(0)), 1),
        (("a", "c", IndexMarker(1)), 2),
    ]
    assert s[0] is s.paths[0] and s[0].path == ("a", "b") and s[0].value == 1
    assert s[-1].value == 2
    assert len(s) == s.count() == 3 and bool(s)
    assert s.reconstruct() == D and s.reconstruct() is not D


def test_non_dictionary_goes_to_listdict():
    with pytest.raises(TypeError, match="ListDict"):
        Sieve(5)


def test_text_form_and_equality():
    s = Sieve(D)
    assert repr(s) == str(s) == "Sieve(paths={})".format(s.paths)
    assert s == Sieve({"a": {"b": 1, "c": [1, 2]}})
    assert s != Sieve({"a": {"b": 2}})
    assert not (s != Sieve(D))
    with pytest.raises(AttributeError):
        s == D


def test_filter_result_shares_entries_and_is_plain():
    class Mine(Sieve):
        pass

    src = Mine(D)
    before = list(src.paths)
    got = src.contains("c")
    assert type(got) is Sieve and got.var == {}
    assert [id(e) for e in got] == [id(src[1]), id(src[2])]
    assert list(src.paths) == before and src.var is D
    nothing = src.contains("zzz")
    assert type(nothing) is Sieve and not nothing


def test_module_level_names_are_read_at_call_time(monkeypatch):
    made = []

    class Tracking(Sieve):
        def __init__(self, var=None):
            made.append(self)
            super().__init__(var)

    monkeypatch.setattr(mod, "Sieve", Tracking)
    got = Sieve(D).contains("b")
    assert type(got) is Tracking and made and got.reconstruct() == {"a": {"b": 1}}
    monkeypatch.setattr(mod, "str_to_list", lambda text: ["a", "b"])
    assert Sieve(D).raw("ignored") == 1


def test_keyword_contains_is_refused():
    s = Sieve(D)
    with pytest.raises(TypeError, match="unexpected keyword argument 'contains'"):
        s.contains("b", contains=False)
    with pytest.raises(TypeError, match="unexpected keyword argument 'contains'"):
        s.contains_key_value("a", "b", contains=False)


@pytest.mark.parametrize("key, expected", [
    ("vrf default", {"peer": {"10.1.1.1": {"state": "up"}}}),
    ("vrf default peer 10.1.1.1 state", "up"),
    ("intf 1 name", "b"),
    ("intf[1] name", "b"),
    ("intf -1 name", "b"),
    ("", RAW),
])
def test_raw(key, expected):
    assert Sieve(RAW).raw(key) == expected


def test_raw_failures():
    s = Sieve(RAW)
    with pytest.raises(KeyError) as e:
        s.raw("vrf blue")
    assert e.value.args == ("'blue does not exists in the dictionary",)
    with pytest.raises(IndexError):
        s.raw("intf 5")
    with pytest.raises(TypeError):
        s.raw(5)
    with pytest.raises(TypeError):
        Sieve({"a": 5}).raw("a 0")
    with pytest.raises(KeyError, match="'x does not exists"):
        Sieve({"a": 5}).raw("a x")


def test_raw_numeric_keys():
    # a text key of the same digits is reached first; leading zeros are lost
    assert Sieve({"l": {"0": "text", 0: "int"}}).raw("l 0") == "text"
    assert Sieve({"l": {1: "int"}}).raw("l 01") == "int"
    with pytest.raises(KeyError):
        Sieve({"l": {"01": "x"}}).raw("l 01")
    assert Sieve({"a": "xyz"}).raw("a 0") == "x"


def test_raw_on_filter_result_counts_kept_elements_only():
    kept = Sieve(RAW).contains("b")
    assert kept.raw("intf 0 name") == "b"
    with pytest.raises(IndexError):
        kept.raw("intf 1 name")


def test_subclass_overrides_are_honoured():
    class NoB(Sieve):
        def _contains(self, value, item, _contains=False, regex=False, ignore_case=False):
            if "b" in item.path:
                return False
            return super()._contains(value, item, _contains=_contains, regex=regex,
                                     ignore_case=ignore_case)

    assert NoB(D).contains(1).reconstruct() == {"a": {"c": [1]}}

    class Swapped(Sieve):
        def _subdict(self, item, exclude_length):
            return [1, 2] if exclude_length >= 0 else {}

    # every entry under a list now lies in "a list equal to [1, 2]"
    assert Swapped({"a": {"x": [7, 8]}}).contains([1, 2]).reconstruct() == {"a": {"x": [7, 8]}}
    assert Sieve({"a": {"x": [7, 8]}}).contains([1, 2]).reconstruct() == {}

    class Upper(Sieve):
        def __iter__(self):
            return iter(self.paths[:1])

    assert Upper(D).contains(1).reconstruct() == {"a": {"b": 1}}

    s = Sieve(D)
    s._find_item_value = lambda item, key: item.value
    assert s.get_values("zzz") == [1, 1, 2]
    assert Sieve(D).get_values("zzz") == []


def test_instance_methods_called_positionally_and_by_keyword():
    s = Sieve(D)
    item = s[0]
    assert s._contains("b", item) is False  # the switch defaults to false
    assert s._contains("b", item, _contains=True) is True
    assert s._contains(item=item, value="zz") is True
    fp = item.path + (item.value,)
    assert s._item_in_full_path_regex("b", fp, True) is True
    assert s._item_in_full_path_regex("B", fp, True, ignore_case=True) is True
    assert s._item_in_full_path_regex("B", fp, False) is True


def test_nan_and_numeric_equality_follow_the_interpreter():
    nan = float("nan")
    s = Sieve({"k": nan, "t": True, "f": 1.0, "s": "1"})
    assert [e.path for e in s.contains(1)] == [("t",), ("f",)]
    assert [e.path for e in s.contains(nan)] == [("k",)]  # the same object
    assert not s.contains(float("nan"))
    assert math.isnan(s.contains(nan)[0].value)
