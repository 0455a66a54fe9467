"""AttributesHelper.sequence_values, mapping_items, mapping_keys, mapping_values."""
import logging

import pytest

from orvane.conf.base.attributes import (AttributesHelper, DeviceSubAttributes, SubAttributes,
                                         SubAttributesDict)

from attributes_fakes import Device, Feature


class Obj:
    pass


@pytest.fixture
def src():
    o = Obj()
    o.evis = ["e1", "e2", "e3"]
    o.table = {"k1": 1, "k2": 2, "k3": 3}
    o.none = None
    o.number = 5
    return o


def elems(gen):
    return [(e, h.attributes) for e, h in gen]


def test_wildcard_and_none_entries(src):
    for spec in (None, {"evis": None}):
        out = list(AttributesHelper(src, spec).sequence_values("evis"))
        assert [e for e, h in out] == ["e1", "e2", "e3"] and all(h.iswildcard for e, h in out)


def test_named_elements_star_and_cmp(src):
    h = AttributesHelper(src, {"evis": {"e1": "x", "*": "rest"}})
    assert elems(h.sequence_values("evis")) == [("e1", {"x": None}), ("e2", {"rest": None}),
                                                ("e3", {"rest": None})]
    h = AttributesHelper(src, {"evis": {"e1": "x"}})
    assert elems(h.sequence_values("evis")) == [("e1", {"x": None})]
    cmp = lambda e, k: e == "e2" and k == "e1"
    assert elems(h.sequence_values("evis", cmp=cmp)) == [("e1", {"x": None}), ("e2", {"x": None})]

    def boom(e, k):
        raise RuntimeError

    assert elems(h.sequence_values("evis", cmp=boom)) == [("e1", {"x": None})]


def test_values_filter_and_sorting(src):
    src.evis = ["b", "a", "b", "c"]
    h = AttributesHelper(src)
    assert [e for e, _ in h.sequence_values("evis", values=["b", "zz", "b"])] == ["b", "b"]
    assert [e for e, _ in h.sequence_values("evis", sort=True)] == ["a", "b", "b", "c"]
    assert [e for e, _ in h.sequence_values("evis", sort=None)] == ["a", "b", "b", "c"]
    assert [e for e, _ in h.sequence_values("evis", sort=lambda x: x != "c")] == ["c", "b", "a", "b"]
    src.evis = [1, "a", None]
    assert [e for e, _ in h.sequence_values("evis", sort=True)] == [1, "a", None]
    src.evis = "ab"
    assert [e for e, _ in h.sequence_values("evis")] == ["a", "b"]
    assert [e for e, _ in h.sequence_values("table")] == ["k1", "k2", "k3"]


def test_empty_and_failing_walks(src):
    h = AttributesHelper(src)
    assert list(h.sequence_values("none")) == [] and list(h.sequence_values("missing")) == []
    gen = h.sequence_values("number")
    with pytest.raises(ValueError, match=r"^attribute number is not iterable: 5$"):
        next(gen)
    gen = h.mapping_items("evis")
    with pytest.raises(ValueError, match=r"^attribute evis is not a mapping: \['e1', 'e2', 'e3'\]$"):
        next(gen)
    assert list(AttributesHelper(src, "other").sequence_values("evis")) == []
    with pytest.raises(TypeError):
        h.sequence_values()
    with pytest.raises(TypeError):
        next(h.sequence_values("evis", values=[[1]]))


def test_mapping_items_order_keys_and_cmp(src):
    h = AttributesHelper(src)
    assert [k for k, v, _ in h.mapping_items("table")] == ["k1", "k2", "k3"]
    assert [(k, v) for k, v, _ in h.mapping_items("table", keys=["k3", "k9", "k1", "k3"])] == [
        ("k3", 3), ("k1", 1)]
    assert [k for k, v, _ in h.mapping_items("table", sort=lambda k: -int(k[1]))] == ["k3", "k2", "k1"]
    sel = AttributesHelper(src, {"table": {"k1": "s"}})
    assert [(k, hh.attributes) for k, v, hh in sel.mapping_items("table")] == [("k1", {"s": None})]
    # a key matched through cmp (given the value) gets the matched entry's sub-selection
    matched = sel.mapping_items("table", cmp=lambda value, k: value == 2 and k == "k1")
    assert [(k, hh.attributes) for k, v, hh in matched] == [("k1", {"s": None}), ("k2", {"s": None})]


def test_sort_function_ignores_the_mappings_sort_key():
    class Table(dict):
        @property
        def _sort_key(self):
            raise RuntimeError("only read for sort=True")

    o = Obj()
    o.table = Table(b=1, a=2)
    h = AttributesHelper(o)
    assert [k for k, _ in h.mapping_keys("table", sort=lambda k: k)] == ["a", "b"]
    assert [k for k, _ in h.mapping_keys("table", sort=True)] == ["b", "a"]


def test_mapping_keys_and_values(src):
    h = AttributesHelper(src)
    items = [(k, v) for k, v, _ in h.mapping_items("table", sort=True)]
    assert [k for k, _ in h.mapping_keys("table", sort=True)] == [k for k, v in items]
    assert [v for v, _ in h.mapping_values("table", sort=True)] == [v for k, v in items]
    gen = h.mapping_keys(bogus=1)  # arguments are checked at the first request
    with pytest.raises(TypeError):
        next(gen)


def test_mapping_over_sub_attributes_dict(topo):
    tb, r1, r2, intfs = topo

    class DevAttr(DeviceSubAttributes):
        @staticmethod
        def _sort_key(key):
            return -int(key[1:])

    f = Feature(tb, intfs)
    f.device_attr = SubAttributesDict(DevAttr, f)
    h = AttributesHelper(f, {"device_attr": {r1: "mtu"}})
    out = list(h.mapping_items("device_attr", keys=[r1, r2]))
    assert [(k, hh.attributes) for k, v, hh in out] == [("R1", {"mtu": None})]
    assert out[0][1] is f.device_attr["R1"] and "R2" in f.device_attr.data
    wild = AttributesHelper(f)
    assert [k for k, _ in wild.mapping_keys("device_attr", sort=True)] == ["R2", "R1"]
    plain = SubAttributesDict(SubAttributes, f)
    f.plain = plain
    plain["b"], plain["a"]
    assert [k for k, _ in wild.mapping_keys("plain", sort=True)] == ["a", "b"]


def test_refused_keys_are_skipped(topo):
    f = Feature(topo[0])
    f.device_attr = SubAttributesDict(DeviceSubAttributes, f)
    assert list(AttributesHelper(f).mapping_keys("device_attr", keys=[5])) == []


def test_walks_do_nothing_until_asked(src, caplog):
    caplog.set_level(logging.DEBUG, logger="orvane.conf.base.attributes")
    gen = AttributesHelper(src).sequence_values("evis", values=["e2"])
    assert caplog.records == []
    next(gen)
    msgs = [r.getMessage() for r in caplog.records]
    assert caplog.records[0].msg == ("sequence_values(name=%r, values=%r, force=%r,"
                                     "                   inherited=%r, sort=%r)")
    assert "  values = ['e2']" in msgs
    assert any(m.startswith("  allowed_sub_attributes = defaultdict(<class 'NoneType'>") for m in msgs)


def test_reentrant_advance_is_refused():
    class Loop:  # an attribute whose iteration advances the walk itself
        def __iter__(self):
            return self

        def __next__(self):
            return next(outer)

    holder = Obj()
    holder.items = Loop()
    outer = AttributesHelper(holder).sequence_values("items")
    with pytest.raises(ValueError, match="generator already executing"):
        next(outer)


def test_failed_sort_keeps_the_attribute_order():
    class Key:
        calls = 0

        def __call__(self, value):
            Key.calls += 1
            if Key.calls > 2:
                raise RuntimeError("key")
            return -value

    o = Obj()
    o.nums = [3, 1, 2, 5, 4]
    o.table = {3: "c", 1: "a", 2: "b"}
    h = AttributesHelper(o)
    assert [e for e, _ in h.sequence_values("nums", sort=Key())] == [3, 1, 2, 5, 4]
    assert [e for e, _ in h.sequence_values("nums", sort=lambda v: -v)] == [5, 4, 3, 2, 1]
    Key.calls = 0
    assert [k for k, _ in h.mapping_keys("table", sort=Key())] == [3, 1, 2]
