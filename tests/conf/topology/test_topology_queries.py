import pytest

from orvane.conf.base import link as link_mod
from orvane.conf.base.base import FeatureBase, LinkFeature
from orvane.conf.base.link import Link
from orvane.conf.base.utils import R

from topology_helpers import BaseInterface, Device, LoopbackInterface, Recorder, topo  # noqa: F401


def test_find_devices_by_state_and_count(topo):
    topo.r2.obj_state = "inactive"
    assert topo.tb.find_devices() == [topo.r1]
    assert topo.tb.find_devices(obj_state="inactive") == [topo.r2]
    assert topo.tb.find_devices(obj_state=lambda s: s in ("active", "inactive"), count=1) in \
        ([topo.r1], [topo.r2])
    assert topo.tb.find_devices(count=0) == []


def test_find_devices_iterable_forms(topo):
    other = Device("x")
    assert topo.tb.find_devices(iterable=[other, topo.r2]) == [other, topo.r2]
    assert set(topo.tb.find_devices(iterable={"a": other, "b": topo.r1})) == {other, topo.r1}
    # A positional list is a requirement (any of), never the collection searched.
    assert topo.tb.find_devices([other, topo.r2]) == [topo.r2]


def test_attribute_filters(topo):
    topo.r1.aliases = ["uut", "pe"]
    topo.r2.aliases = ["helper"]
    topo.r2.type = "tgn"
    assert topo.tb.find_devices(aliases=["uut"]) == [topo.r1]
    assert topo.tb.find_devices(type="tgn") == [topo.r2]
    assert topo.tb.find_devices(name=lambda n: n.endswith("2")) == [topo.r2]
    assert topo.tb.find_devices(nope=1) == []
    assert topo.tb.find_interfaces(device__name="r2") == [topo.j1]
    assert topo.tb.find_interfaces(link__name="l1", device__name="r1") == [topo.i1]
    assert set(topo.tb.find_interfaces(R(device__name="r1"), R(link=None))) == {topo.i2, topo.lo0}


def test_find_interfaces_and_links_defaults(topo):
    assert set(topo.tb.find_interfaces()) == {topo.i1, topo.i2, topo.lo0, topo.j1}
    assert topo.tb.find_interfaces(cls=LoopbackInterface) == [topo.lo0]
    # The testbed hands an explicit None on: no class test.
    plain = object.__new__(type("P", (), {"obj_state": "active"}))
    assert topo.tb.find_interfaces(iterable=[plain], cls=None) == [plain]
    assert topo.tb.find_interfaces(iterable=[plain]) == []
    assert topo.tb.find_links() == [topo.l1]
    # find_links hands a mapping on unchanged: its keys are searched.
    assert topo.tb.find_links(iterable={topo.l1: "v"}) == [topo.l1]
    assert topo.tb.find_links(iterable={"k": topo.l1}) == []


def test_link_queries(topo):
    assert Link("empty").find_interfaces() == []
    assert topo.l1.find_interfaces() == [topo.i1, topo.j1]
    topo.j1.obj_state = "inactive"
    assert topo.l1.find_interfaces() == [topo.i1]
    assert topo.l1.find_interfaces(obj_state="inactive", cls=None) == [topo.j1]
    stray = object.__new__(type("P", (), {"obj_state": "active"}))
    assert topo.l1.find_interfaces(iterable=[stray, topo.i1], cls=None) == [topo.i1]


def test_feature_queries(topo):
    f, g = Recorder(), Recorder()
    g.obj_state = "inactive"
    topo.l1.add_feature(f)
    topo.l1.add_feature(g)
    plain = FeatureBase()
    topo.r1.features.add(plain)
    assert topo.l1.find_features() == [f]
    assert topo.l1.find_features(obj_state="inactive") == [g]
    assert set(topo.tb.find_features()) == {f, plain}
    assert topo.tb.find_features(obj_state="inactive") == [g]
    assert topo.tb.find_features(cls=LinkFeature) == [f]


def test_queries_call_find_objects_of_the_object(topo, monkeypatch):
    seen = []

    def spy(self, *rs, **kw):
        seen.append((rs, kw))
        return ["result"]

    monkeypatch.setattr(Link, "_find_objects", spy, raising=False)
    assert topo.l1.find_interfaces("r", extra=1) == ["result"]
    (rs, kw), = seen
    from orvane.conf.base.interface import BaseInterface as BI
    assert rs == ("r",) and list(kw) == ["iterable", "count", "cls", "obj_state", "extra"]
    assert kw["cls"] is BI and kw["obj_state"] == "active" and kw["iterable"] is topo.l1.interfaces
    seen.clear()
    topo.l1.find_features()
    assert list(seen[0][1]) == ["iterable", "count", "cls"] and seen[0][1]["cls"] is LinkFeature


def test_link_reads_base_interface_at_each_call(topo, monkeypatch):
    import orvane.conf.base.interface as intf_mod

    class Narrow(BaseInterface):
        pass

    monkeypatch.setattr(intf_mod, "BaseInterface", Narrow)
    assert topo.l1.find_interfaces() == []


def test_query_signatures_show_the_defaults():
    from orvane.conf.base.testbed import Testbed as ConfTestbed
    from orvane.conf.base.interface import BaseInterface as BI
    import inspect

    sig = inspect.signature(Link.find_interfaces)
    assert list(sig.parameters) == ["self", "rs", "iterable", "count", "cls", "obj_state", "kwargs"]
    assert sig.parameters["cls"].default is None and sig.parameters["obj_state"].default == "active"
    assert inspect.signature(Link.find_features).parameters["cls"].default is LinkFeature
    for name, cls in (("find_devices", Device), ("find_links", Link), ("find_interfaces", BI),
                      ("find_features", FeatureBase)):
        params = inspect.signature(getattr(ConfTestbed, name)).parameters
        assert params["cls"].default is cls
        assert ("obj_state" in params) == (name != "find_features")
