import gc
import io
import ipaddress

import pytest

from kestro.datastructures import AttrDict, WeakList
from kestro.topology import load
from kestro.topology.bases import LinkSet
from kestro.topology.credentials import Credentials
from kestro.topology.device import Device
from kestro.topology.exceptions import (DuplicateDeviceError, DuplicateLinkError, LoaderError,
                                        UnknownConnectionError)
from kestro.topology.link import Link
from kestro.topology.testbed import Testbed as FTestbed

from topology_helpers import TESTBED_FILE


class Obj:
    def __init__(self, name):
        self.name = name

    def __repr__(self):
        return self.name


def test_weaklist_drops_dead_elements_and_keeps_order():
    a, b, c = Obj("a"), Obj("b"), Obj("c")
    wl = WeakList([a, b, c])
    assert isinstance(wl, list) and list(wl) == [a, b, c] and wl[1] is b and wl[-1] is c
    del b
    gc.collect()
    assert list(wl) == [a, c] and len(wl) == 2 and list.__len__(wl) == 2
    assert a in wl and Obj("a") not in wl
    wl.remove(a)
    with pytest.raises(ValueError):
        wl.remove(a)
    assert wl.index(c) == 0 and wl.pop() is c and not wl
    wl.insert(0, a)
    wl.extend([c])
    assert wl == [a, c] and isinstance(wl[0:1], WeakList) and list(wl[0:1]) == [a]


def test_attrdict():
    d = AttrDict.nested({"x": {"y": 1}, "l": [{"z": 2}]})
    assert d.x.y == 1 and d.l[0].z == 2 and getattr(d, "missing", None) is None
    d.w = 3
    assert d["w"] == 3
    creds = Credentials(a={})
    assert AttrDict.nested({"c": creds})["c"] is creds


def test_link_set_membership_by_name_and_object():
    ls = LinkSet()
    l1, l2 = Link("a"), Link("b")
    ls.add(l1)
    ls.add(l2)
    ls.add(l1)
    assert list(ls) == [l1, l2] and "a" in ls and l2 in ls and "c" not in ls
    ls.discard(l1)
    assert "a" not in ls and list(ls) == [l2]


def test_testbed_devices_and_links():
    tb = FTestbed("t")
    d = Device("d", testbed=tb)
    assert tb.devices["d"] is d and d.testbed is tb
    with pytest.raises(DuplicateDeviceError):
        tb.add_device(Device("d"))
    Link("l", testbed=tb)
    with pytest.raises(DuplicateLinkError):
        Link("l", testbed=tb)
    other = FTestbed("o")
    d.testbed = other
    assert other.devices["d"] is d and tb.devices["d"] is d and d.testbed is other


def test_loader_builds_the_topology():
    tb = load(TESTBED_FILE)
    assert tb.name == "lab" and list(tb.devices) == ["PE1", "PE2", "TG1"]
    pe1 = tb.devices["PE1"]
    assert pe1.alias == "uut" and pe1.os == "kolu" and pe1.testbed is tb
    assert isinstance(pe1.credentials, Credentials) and pe1.credentials.parent is pe1
    assert isinstance(pe1.connections.cli.credentials, Credentials)
    assert tb.raw_config["devices"]["TG1"]["class"] == "topology_helpers.OtherDevice"
    assert [l.name for l in tb.links] == ["pe1-pe2", "netboot", "NetBoot"]
    core = next(iter(tb.links))
    assert [i.name for i in core.interfaces] == ["eth0", "eth0"]
    assert [i.device.name for i in core.interfaces] == ["PE1", "PE2"]
    assert pe1.interfaces["eth0"].link is core and pe1.interfaces["lo0"].link is None
    assert "lab-secret" not in repr(tb.credentials)


@pytest.mark.parametrize("text, error", [
    ("- a\n- b\n", LoaderError),
    ("devices: [1, 2]\n", LoaderError),
    ("topology:\n  PX:\n    interfaces: {}\n", LoaderError),
    ("devices:\n  d: {class: builtins.dict}\n", TypeError),
    ("devices:\n  d: {class: nodots}\n", ValueError),
])
def test_loader_errors(text, error):
    with pytest.raises(error):
        load(io.StringIO(text))


def test_loader_safe_yaml_only():
    import yaml
    with pytest.raises(yaml.YAMLError):
        load(io.StringIO("testbed: !!python/object/apply:os.system ['true']\n"))


def test_device_connect_execute_disconnect():
    tb = load({"devices": {"r": {"connections": {
        "defaults": {"class": "topology_helpers.EchoConnection", "via": "cli"},
        "cli": {"ip": "10.0.0.1"}}}}})
    dev = tb.devices["r"]
    assert dev.name == "r" and dev.connected is False
    with pytest.raises(UnknownConnectionError):
        dev.execute("show version")
    conn = dev.connect()
    assert dev.connected and dev.connect() is conn and conn.via == "cli"
    assert conn.settings == {"ip": ipaddress.ip_address("10.0.0.1")} and conn.device is dev
    assert dev.execute("show version", timeout=5) == "out: show version"
    assert conn.sent == [("show version", {"timeout": 5})]
    dev.execute = lambda *a, **k: "replaced"
    assert dev.execute("x") == "replaced"
    del dev.execute
    dev.disconnect()
    assert not dev.connected and conn.connected is False


def test_device_connect_without_settings():
    dev = Device("r")
    with pytest.raises(UnknownConnectionError):
        dev.connect()
    dev.connections = AttrDict(cli=AttrDict(ip="1"))
    with pytest.raises(UnknownConnectionError, match="names no class"):
        dev.connect()
