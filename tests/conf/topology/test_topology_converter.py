import logging
import weakref

import pytest

from kestro.topology import load
from kestro.topology.credentials import Credentials
from kestro.topology.device import Device as FDevice
from kestro.topology.interface import Interface as FInterface
from kestro.topology.link import Link as FLink
from kestro.topology.testbed import Testbed as FTestbed
from orvane.conf.base.device import Device
from orvane.conf.base.interface import BaseInterface
from orvane.conf.base.link import Link
from orvane.conf.base.testbed import Testbed as ConfTestbed
from orvane.conf.utils import converter as conv_mod
from orvane.conf.utils.converter import Converter

from topology_helpers import TESTBED_FILE
from topology_helpers import OtherDevice, OtherInterface, OtherLink

pytestmark = pytest.mark.filterwarnings("ignore::UserWarning")


@pytest.fixture
def ktb():
    return load(TESTBED_FILE)


@pytest.fixture
def converted(ktb, caplog):
    with caplog.at_level(logging.DEBUG, logger="orvane.conf.utils.converter"):
        tb = Converter.convert_tb(ktb)
    return tb


def test_module_names_and_signatures():
    for name in ("logger", "Iterable", "MutableMapping", "FunctionType", "Credentials",
                 "merge_dict", "BaseInterface", "Link", "Device", "Testbed"):
        assert hasattr(conv_mod, name)
    assert conv_mod.logger.name == "orvane.conf.utils.converter"
    assert Converter.__bases__ == (object,)
    for name in ("reparent_credentials", "convert_tb", "convert_device", "convert_interface",
                 "convert_link"):
        assert type(Converter.__dict__[name]).__name__ == "classmethod_descriptor"
    with pytest.raises(TypeError):
        Converter.convert_device(object())
    with pytest.raises(TypeError):
        Converter.convert_tb()


def test_whole_testbed(ktb, converted, caplog):
    tb = converted
    assert type(tb) is ConfTestbed and tb.name == "lab"
    assert list(tb.devices) == ["PE1", "PE2", "TG1"]
    pe1, pe2, tg1 = (tb.devices[n] for n in ("PE1", "PE2", "TG1"))
    assert type(pe1) is Device and pe1.aliases == ["uut"] and pe1.os == "kolu"
    assert pe1.testbed is tb and pe1.type == "router"
    # Explicit device class: the framework device itself, re-parented.
    assert tg1 is ktb.devices["TG1"] and type(tg1) is OtherDevice and tg1.testbed is tb
    assert ("Convert to Orvane Device for TG1 is skipped since deviceclass "
            "topology_helpers.OtherDevice is explicitly given.") in \
        [r.getMessage() for r in caplog.get_records("setup")]
    # Interfaces, ipv4/ipv6 handed over as they are.
    gi = pe1.interfaces["eth0"]
    assert type(gi) is BaseInterface and gi.device is pe1 and gi.aliases == ["core-a"]
    assert gi.ipv4 == "10.0.0.1/24" and pe2.interfaces["eth0"].ipv6 == "2001:db8::2/64"
    assert list(pe1.interfaces) == ["eth0", "eth1", "lo0"]
    # Links: "netboot" never converted, other letter case is.
    names = [l.name for l in tb.links]
    assert names == ["pe1-pe2", "NetBoot"]
    core = next(l for l in tb.links if l.name == "pe1-pe2")
    assert type(core) is Link and core.aliases == ["core"] and core.testbed() is tb
    assert list(core.interfaces) == [gi, pe2.interfaces["eth0"]] and gi.link is core
    assert core.custom == {"speed": "10g"} and core.custom is ktb.links.__iter__().__next__().custom
    assert "testbed" not in vars(core)
    assert core != next(iter(ktb.links))
    assert pe1.interfaces["eth1"].link is None


def test_credentials_parents(ktb, converted):
    tb = converted
    pe1 = tb.devices["PE1"]
    assert isinstance(tb.servers.tftp.credentials, Credentials)
    assert tb.servers.tftp.credentials.parent is tb
    assert pe1.connections.cli.credentials.parent is pe1
    # The device's own credentials object is the framework's, now under tb.
    assert pe1.credentials is ktb.devices["PE1"].credentials and pe1.credentials.parent is tb


def test_custom_abstraction_order(converted):
    assert converted.devices["PE1"].custom["abstraction"] == {"order": ["os", "model"]}
    assert converted.devices["PE2"].custom["abstraction"] == {"order": ["os", "platform", "model"]}


@pytest.mark.parametrize("custom, expected", [
    ({}, {"order": ["os", "platform", "model"]}),
    ({"abstraction": {}}, {"order": ["os", "platform", "model"]}),
    ({"abstraction": {"x": 1}}, {"x": 1, "order": ["os", "platform", "model"]}),
    ({"abstraction": {"order": ["model"]}}, {"order": ["model"]}),
])
def test_abstraction_order_cases(custom, expected):
    ftb = FTestbed("t")
    kdev = FDevice("d", testbed=ftb, custom=custom)
    dev = Converter.convert_device(kdev, _tb())
    assert dev.custom["abstraction"] == expected


def _tb(name="c"):
    return ConfTestbed(name=name)


def test_device_carry_over_rules():
    ftb = FTestbed("t")

    def helper():
        return "fn"

    kdev = FDevice("d", alias=None, testbed=ftb, custom={"k": {"a": 1}}, tags=["x"],
                   mtu=1500, hook=helper, nothing=None)
    kdev.connectionmgr.connections["default"] = live = object()
    tb = _tb()
    dev = Converter.convert_device(kdev, tb)
    assert dev.aliases == [None] and dev.name == "d"
    # Held dicts merge (the device keeps its own), others are shared.
    assert dev.custom is not kdev.custom and dev.custom["k"] == {"a": 1}
    assert dev.tags is kdev.tags and dev.hook is helper
    # Values that are neither functions nor iterable are left out.
    assert "mtu" not in vars(dev) and "nothing" not in vars(dev)
    # Connection manager takeover.
    mgr = dev.connectionmgr
    assert mgr is not kdev.connectionmgr
    assert isinstance(mgr.__dict__["__device__"], weakref.ref) and mgr.device is dev
    assert mgr.connections["cli"] is live and mgr.connections["default"] is live
    assert kdev.connectionmgr.device is kdev
    assert vars(dev)["__testbed__"]() is tb


class _IterableInt(int):
    def __iter__(self):
        return iter(())


class _Plain(object):
    pass


_held = _Plain()


@pytest.mark.parametrize("value, carried", [
    (_IterableInt(3), True),             # an int that is Iterable
    (weakref.proxy(_held), True),        # proxies define __iter__
    (weakref.ref(_held), False),
    (7, False),
    (True, False),
    (2.5, False),
])
def test_carry_over_follows_iterable_for_every_value(value, carried):
    kdev = FDevice("d", testbed=FTestbed("t"), extra=value)
    dev = Converter.convert_device(kdev, _tb())
    assert ("extra" in vars(dev)) is carried
    if carried:
        assert vars(dev)["extra"] is value


def test_no_default_connection_no_cli_entry():
    kdev = FDevice("d", testbed=FTestbed("t"))
    kdev.connectionmgr.connections["default"] = None
    dev = Converter.convert_device(kdev, _tb())
    assert "cli" not in dev.connectionmgr.connections


def test_testbed_dicts_merge_without_update(monkeypatch):
    ftb = FTestbed("t", custom={"a": 1, "n": {"x": 1}})
    tb_custom = {}

    class Tb(ConfTestbed):
        def __init__(self, *a, **k):
            super().__init__(*a, **k)
            self.custom.update({"a": "mine", "n": {"y": 2}})
            tb_custom["obj"] = self.custom

    class Conv(Converter):
        pass

    monkeypatch.setattr(conv_mod, "Testbed", Tb)
    tb = Conv.convert_tb(ftb)
    assert type(tb) is Tb and tb.custom is tb_custom["obj"]
    assert tb.custom == {"a": "mine", "n": {"y": 2, "x": 1}}


def test_interface_dict_shared_and_tunnel_mode():
    ftb = FTestbed("t")
    kdev = FDevice("d", testbed=ftb)
    kintf = FInterface(name="e0", type="eth", alias="a", device=kdev, custom={"k": 1})
    dev = Converter.convert_device(kdev, _tb())
    intf = dev.interfaces["e0"]
    assert intf.custom == {"k": 1} and intf.custom is kintf.custom  # not held: shared
    assert not hasattr(intf, "tunnel_mode")
    kintf.tunnel_mode = "gre"
    other = Converter.convert_interface(kintf, Device("d2"))
    assert other.tunnel_mode == "gre" and other.device.name == "d2"


@pytest.mark.parametrize("raw, converted_cls", [
    (None, Device),                                         # no raw_config at all
    ({"devices": {"d": {"class": ""}}}, Device),            # empty class
    ({"devices": {"d": {"class": None}}}, Device),
    ({"devices": {}}, Device),                              # device missing: no class
    ({}, Device),
])
def test_explicit_class_rules(raw, converted_cls):
    ftb = FTestbed("t")
    if raw is not None:
        ftb.raw_config = raw
    kdev = FDevice("d", testbed=ftb)
    assert type(Converter.convert_device(kdev, _tb())) is converted_cls


def test_device_without_os(monkeypatch):
    seen = {}

    class Dev(Device):
        def __init__(self, **kw):
            seen.update(kw)
            super().__init__(**kw)

    kdev = FDevice("d", testbed=FTestbed("t"))
    del kdev.os
    monkeypatch.setattr(conv_mod, "Device", Dev)
    Converter.convert_device(kdev, _tb())
    assert list(seen) == ["name", "aliases", "testbed"]


def test_foreign_classes_are_kept():
    ftb = FTestbed("t")
    kdev = FDevice("d", testbed=ftb)
    k2 = FDevice("d2", testbed=ftb)
    ointf = OtherInterface(name="x0", type="eth", device=kdev)
    nintf = FInterface(name="n0", type="eth", device=k2)
    olink = OtherLink(name="ol", testbed=ftb, interfaces=[ointf, nintf])
    tb = Converter.convert_tb(ftb)
    d = tb.devices["d"]
    assert d.interfaces["x0"] is ointf and ointf.device is d
    assert olink in tb.links and olink.testbed is tb
    # Its interfaces are not connected to anything new.
    assert list(olink.interfaces) == [ointf, nintf]
    assert tb.devices["d2"].interfaces["n0"].link is None


def test_converter_calls_through_the_class(ktb):
    calls = []

    class Conv(Converter):
        @classmethod
        def convert_link(cls, kestro_link, testbed):
            calls.append(kestro_link.name)
            return kestro_link  # keep every link as it is

        @classmethod
        def convert_interface(cls, kestro_interface, device):
            calls.append("intf")
            return super().convert_interface(kestro_interface, device)

    tb = Conv.convert_tb(ktb)
    assert calls.count("intf") == 5
    assert [c for c in calls if c != "intf"] == ["pe1-pe2", "NetBoot"]
    # Links returned as they are: nothing connected to them.
    assert all(i.link is None for d in tb.devices.values()
               for i in d.interfaces.values() if isinstance(i, BaseInterface))


def test_link_already_in_testbed_is_skipped(ktb):
    calls = []

    class Conv(Converter):
        @classmethod
        def convert_device(cls, kestro_device, testbed):
            dev = super().convert_device(kestro_device, testbed)
            if kestro_device.name == "PE1":
                Link("pe1-pe2", testbed=testbed)
            return dev

        @classmethod
        def convert_link(cls, kestro_link, testbed):
            calls.append(kestro_link.name)
            return super().convert_link(kestro_link, testbed)

    Conv.convert_tb(ktb)
    assert calls == ["NetBoot"]


def test_reparent_credentials():
    parent = object()
    c1, c2 = Credentials(), Credentials()

    class Holder:
        credentials = c1

    nested = {"a": {"b": {"credentials_holder": Holder()}, "credentials": "not creds"},
              "c": [Holder()]}
    from kestro.datastructures import AttrDict
    deep = AttrDict(x=AttrDict(credentials=c2))
    assert Converter.reparent_credentials(Holder(), parent) is None and c1.parent is parent
    c1.parent = None
    Converter.reparent_credentials(nested, parent)
    assert c1.parent is parent  # reached inside the mappings
    c1.parent = None
    Converter.reparent_credentials({"c": [Holder()]}, parent)
    assert c1.parent is None  # lists are not entered
    Converter.reparent_credentials(deep, parent)
    assert c2.parent is parent
    assert Converter.reparent_credentials(5, parent) is None


def test_no_secret_reaches_the_log(ktb, caplog):
    with caplog.at_level(logging.DEBUG):
        tb = Converter.convert_tb(ktb)
    text = caplog.text + repr(tb.credentials) + repr(tb.devices["PE1"].credentials)
    assert "secret" not in text
    assert repr(tb.credentials) == "Credentials(['default'])"


def test_duplicate_interface_on_one_link():
    ftb = FTestbed("t")
    kdev = FDevice("d", testbed=ftb)
    intf = FInterface(name="e0", type="eth", device=kdev)
    klink = FLink(name="l", testbed=ftb)
    klink.interfaces.append(intf)
    klink.interfaces.append(intf)
    from kestro.topology.exceptions import DuplicateInterfaceConnectionError
    with pytest.raises(DuplicateInterfaceConnectionError):
        Converter.convert_tb(ftb)


def test_link_interface_of_unknown_device_fails_after_devices_converted():
    ftb = FTestbed("t")
    FDevice("d", testbed=ftb)
    stray = FDevice("elsewhere")
    intf = FInterface(name="e0", type="eth", device=stray)
    FLink(name="l", testbed=ftb, interfaces=[intf])
    seen = {}

    class Conv(Converter):
        @classmethod
        def convert_link(cls, kestro_link, testbed):
            seen["tb"] = testbed
            return super().convert_link(kestro_link, testbed)

    with pytest.raises(KeyError):
        Conv.convert_tb(ftb)
    assert list(seen["tb"].devices) == ["d"] and "l" in seen["tb"].links


def test_device_dicts_merge_with_update(monkeypatch):
    class Dev(Device):
        def __init__(self, **kw):
            super().__init__(**kw)
            self.custom.update({"k": {"a": 0, "b": 2}, "mine": 1})

    monkeypatch.setattr(conv_mod, "Device", Dev)
    kdev = FDevice("d", testbed=FTestbed("t"), custom={"k": {"a": 1}})
    dev = Converter.convert_device(kdev, _tb())
    assert type(dev) is Dev
    assert dev.custom["k"] == {"a": 1, "b": 2} and dev.custom["mine"] == 1
    assert dev.custom["abstraction"]["order"] == ["os", "platform", "model"]


def test_reparent_credentials_on_a_cyclic_mapping_fails_cleanly():
    loop = {}
    loop["self"] = loop
    with pytest.raises(RecursionError):
        Converter.reparent_credentials(loop, object())
