import importlib.abc
import importlib.util
import re
import sys
import types
import warnings

import pytest

import kestro.topology.testbed as framework_testbed
from kestro.topology.exceptions import DuplicateDeviceError
from orvane.conf.base import testbed as testbed_mod
from orvane.conf.base.base import Base, ConfigurableBase, FeatureBase
from orvane.conf.base.link import Link
from orvane.conf.base.testbed import Testbed as ConfTestbed
from orvane.conf.base.utils import IPv4InterfaceCache, IPv6InterfaceCache, MACCache
from orvane.conf.base.warnings import OrvaneLibsConfNotAvailableWarning

from topology_helpers import BaseInterface, Device, Recorder, topo  # noqa: F401

LIB = "orvane.libs.conf.testbed"
PREFIX = ("Community-based Orvane version not available; Extended Testbed functionality "
          "will not be available: ")


def quiet_testbed(*args, **kwargs):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return ConfTestbed(*args, **kwargs)


@pytest.fixture
def library(monkeypatch):
    """Install a stand-in library module `orvane.libs.conf.testbed`."""
    def install(**attrs):
        parent = types.ModuleType("orvane.libs.conf")
        parent.__path__ = []
        mod = types.ModuleType(LIB)
        mod.__dict__.update(attrs)
        monkeypatch.setitem(sys.modules, "orvane.libs.conf", parent)
        monkeypatch.setitem(sys.modules, LIB, mod)
        return mod
    return install


class _Raising(importlib.abc.MetaPathFinder, importlib.abc.Loader):
    def __init__(self, exc):
        self.exc = exc

    def find_spec(self, name, path=None, target=None):
        if name in ("orvane.libs.conf", LIB):
            return importlib.util.spec_from_loader(name, self, is_package=name != LIB)

    def create_module(self, spec):
        return None

    def exec_module(self, module):
        if module.__name__ == LIB:
            raise self.exc


@pytest.fixture
def raising_library(monkeypatch):
    def install(exc):
        for name in ("orvane.libs.conf", LIB):
            monkeypatch.delitem(sys.modules, name, raising=False)
        monkeypatch.setattr(sys, "meta_path", [_Raising(exc)] + sys.meta_path)
    return install


def test_real_bases_and_members():
    assert ConfTestbed.__bases__ == (ConfigurableBase, framework_testbed.Testbed)
    assert type(ConfTestbed.__dict__["__init__"]).__name__ == "method_descriptor"
    members = [k for k in vars(ConfTestbed) if not k.startswith("__") or k in ("__new__", "__init__")]
    assert members == ["__new__", "__init__", "object_instances", "testbed", "find_devices",
                       "find_links", "find_interfaces", "interfaces", "set_active_interfaces",
                       "features", "find_features"]
    wrapped = {n for n, v in vars(ConfTestbed).items() if getattr(v, "__log_it__", False)}
    assert wrapped == {"find_devices", "find_links", "find_interfaces", "find_features"}
    assert testbed_mod.__doc__ == "Testbed module"
    assert testbed_mod.logger.name == "orvane.conf.base.testbed"
    for name in ("inspect", "warnings", "logging", "gc", "TopologyDict", "DuplicateDeviceError",
                 "UnknownDeviceError", "DuplicateLinkError", "DeviceFeature", "InterfaceFeature",
                 "UnknownLinkError", "MACCache"):
        assert hasattr(testbed_mod, name)


def test_warning_category():
    import orvane.conf.base.warnings as w
    assert issubclass(OrvaneLibsConfNotAvailableWarning, UserWarning)
    assert OrvaneLibsConfNotAvailableWarning.__doc__ == "orvane_libs.conf module is not available"
    assert w.__doc__ == "Warnings related to base classes"
    assert [k for k in vars(w) if not k.startswith("__")] == ["OrvaneLibsConfNotAvailableWarning"]


def test_missing_library_warns_on_every_construction():
    for _ in range(2):
        with pytest.warns(OrvaneLibsConfNotAvailableWarning) as rec:
            tb = ConfTestbed(name="t")
        assert type(tb) is ConfTestbed and tb.name == "t"
        assert len(rec) == 1
        text = str(rec[0].message)
        assert text.startswith(PREFIX) and text.endswith("No module named 'orvane.libs.conf.testbed'")


def test_library_is_looked_for_again_at_each_construction(library):
    with pytest.warns(OrvaneLibsConfNotAvailableWarning):
        assert type(ConfTestbed("t")) is ConfTestbed

    class Extended(ConfTestbed):
        pass

    library(Testbed=Extended)
    assert type(ConfTestbed("t")) is Extended


def test_warning_escalated_to_an_error_keeps_the_import_error_as_context():
    with warnings.catch_warnings():
        warnings.simplefilter("error", OrvaneLibsConfNotAvailableWarning)
        with pytest.raises(OrvaneLibsConfNotAvailableWarning) as e:
            ConfTestbed("t")
    assert isinstance(e.value.__context__, ImportError) and e.value.__cause__ is None


def test_library_module_without_testbed_attribute(library):
    library()
    with pytest.warns(OrvaneLibsConfNotAvailableWarning, match="has no attribute 'Testbed'"):
        assert type(ConfTestbed("t")) is ConfTestbed


def test_library_import_error_other_than_import_error_propagates(raising_library):
    raising_library(RuntimeError("broken library"))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(RuntimeError, match="broken library"):
            ConfTestbed("t")
    raising_library(ImportError("needs a dependency"))
    with pytest.warns(OrvaneLibsConfNotAvailableWarning, match="needs a dependency$"):
        ConfTestbed("t")


def test_library_class_substituted_and_initialised(library):
    inits = []

    class Extended(ConfTestbed):
        def __init__(self, *args, **kwargs):
            inits.append((args, kwargs))
            super().__init__(*args, **kwargs)

    library(Testbed=Extended)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        tb = ConfTestbed("t", None, None, custom={"a": 1})
    assert type(tb) is Extended and tb.name == "t" and tb.custom == {"a": 1}
    assert inits == [(("t", None, None), {"custom": {"a": 1}})]


def test_subclasses_never_import_the_library(library):
    class Mine(ConfTestbed):
        pass

    mod = library()
    mod.__getattr__ = lambda name: pytest.fail("library read for a subclass")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert type(Mine("m")) is Mine


def test_library_class_that_is_testbed_itself(library):
    library(Testbed=ConfTestbed)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert type(ConfTestbed("t")) is ConfTestbed


def test_unrelated_library_class_is_not_initialised(library):
    class Other:
        def __new__(cls, *args, **kwargs):
            obj = object.__new__(cls)
            obj.args = (args, kwargs)
            return obj

        def __init__(self, *a, **k):
            raise AssertionError("not called")

    library(Testbed=Other)
    obj = ConfTestbed("t", devices=None)
    assert type(obj) is Other and obj.args == (("t",), {"devices": None})


def test_construction_defaults_and_fresh_caches():
    a, b = quiet_testbed(), quiet_testbed(links=["ignored"], devices=[])
    assert a.name is None and a.devices == {} and list(b.links) == []
    for name, cls in (("ipv4_cache", IPv4InterfaceCache), ("ipv6_cache", IPv6InterfaceCache),
                      ("mac_cache", MACCache)):
        assert type(getattr(a, name)) is cls and getattr(a, name) is not getattr(b, name)
    assert a.testbed is a


def test_devices_argument_and_duplicate():
    d1, d2 = Device("d1"), Device("d2")
    tb = quiet_testbed("t", None, [d1, d2])
    assert list(tb.devices.values()) == [d1, d2] and d1.testbed is tb
    with pytest.raises(DuplicateDeviceError):
        quiet_testbed("u", devices=[Device("x"), d1, Device("x")])


def test_interfaces_tuple(topo):
    assert quiet_testbed().interfaces == ()
    got = topo.tb.interfaces
    assert got == (topo.i1, topo.i2, topo.lo0, topo.j1)
    assert got is not topo.tb.interfaces


def test_object_instances(topo):
    assert set(topo.tb.object_instances()) >= {topo.tb, topo.r1, topo.i1, topo.l1}
    assert set(topo.tb.object_instances(Device)) == {topo.r1, topo.r2}
    assert topo.tb.object_instances(BaseInterface, subclasses=False) == [topo.i1, topo.i2, topo.j1]
    assert topo.tb.object_instances(Base, True) == topo.tb.object_instances()
    for bad, text in ((5, "5 is not a subclass of Base"), (int, "<class 'int'> is not a subclass of Base")):
        with pytest.raises(ValueError) as e:
            topo.tb.object_instances(bad)
        assert str(e.value) == text


def test_object_instances_signature_and_calls(topo):
    import inspect
    import pydoc

    sig = inspect.signature(ConfTestbed.object_instances)
    assert list(sig.parameters) == ["self", "cls", "subclasses"]
    assert sig.parameters["cls"].default is Base and sig.parameters["subclasses"].default is True
    bound = inspect.signature(topo.tb.object_instances)
    assert list(bound.parameters) == ["cls", "subclasses"]
    text = pydoc.render_doc(ConfTestbed, renderer=pydoc.plaintext)
    # 3.13 writes a long signature over several lines
    flat = re.sub(r",\n[ |]*", ", ", re.sub(r"\(\n[ |]*", "(", text))
    assert "object_instances(self, /, cls=<class" in flat
    meth = ConfTestbed.object_instances
    assert meth.__name__ == "object_instances"
    assert meth.__qualname__ == "Testbed.object_instances" and meth.__doc__
    # Calls keep the descriptor's argument handling.
    assert ConfTestbed.object_instances(topo.tb, Device) == topo.tb.object_instances(cls=Device)
    assert set(meth.__get__(topo.tb)(Device)) == {topo.r1, topo.r2}
    with pytest.raises(TypeError):
        ConfTestbed.object_instances(5)
    with pytest.raises(TypeError, match="unexpected keyword argument 'nope'"):
        topo.tb.object_instances(nope=1)


def states(*objs):
    return [o.obj_state for o in objs]


def test_set_active_empty_makes_everything_inactive(topo):
    topo.tb.set_active_interfaces({})
    assert set(states(topo.r1, topo.r2, topo.i1, topo.i2, topo.lo0, topo.j1, topo.l1)) == {"inactive"}


def test_set_active_one_then_both_link_ends(topo):
    topo.tb.set_active_interfaces({"a": topo.i1})
    assert states(topo.i1, topo.r1, topo.j1, topo.r2, topo.l1, topo.i2) == \
        ["active", "active", "inactive", "inactive", "inactive", "inactive"]
    topo.tb.set_active_interfaces({"a": topo.i1, "b": topo.j1, "again": topo.j1})
    assert states(topo.i1, topo.j1, topo.r2, topo.l1, topo.i2) == \
        ["active", "active", "active", "active", "inactive"]


def test_set_active_link_and_device(topo):
    topo.tb.set_active_interfaces({"l": topo.l1})
    assert states(topo.l1, topo.i1, topo.j1, topo.r1, topo.r2) == ["active"] * 5
    assert states(topo.i2, topo.lo0) == ["inactive"] * 2
    topo.tb.set_active_interfaces({"d": topo.r2})
    assert states(topo.r2, topo.j1, topo.r1, topo.l1) == ["active", "inactive", "inactive", "inactive"]


def test_set_active_objects_outside_the_testbed_and_errors(topo):
    stray = Recorder()
    stray.obj_state = "inactive"
    topo.tb.set_active_interfaces({"s": stray})
    assert stray.obj_state == "active"
    before = states(topo.r1, topo.i1)
    with pytest.raises(AttributeError):
        topo.tb.set_active_interfaces([topo.i1])
    assert states(topo.r1, topo.i1) == before


def test_features_property(topo):
    assert quiet_testbed().features == set()
    f, g, h = Recorder(), Recorder(), Recorder()
    topo.r1.features.add(f)
    topo.l1.add_feature(f)
    topo.l1.add_feature(g)
    topo.j1.features.add(h)
    first = topo.tb.features
    assert first == {f, g, h}
    first.clear()
    assert topo.tb.features == {f, g, h} and topo.tb.features is not topo.tb.features
