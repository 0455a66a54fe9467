"""Devices with recorded output, and the testbed view the profile functions use."""
import pytest

from kestro.topology import load

INTERFACES = """\
ge-0/0/0 is up, line protocol is up
  Description: uplink to P1
  Hardware: gigabit ethernet, address 00:11:22:33:44:00
  MTU {mtu} bytes, speed 1000 Mb/s, duplex full
  Input: {pkts} packets, 98765432 bytes, 0 errors
  Output: 654321 packets, 12345678 bytes, 2 errors
lo0 is up, line protocol is up
  Description: router id
  MTU 65535 bytes
  Input: 10 packets, 840 bytes, 0 errors
  Output: 10 packets, 840 bytes, 0 errors
"""

VERSION = """\
Velox Network OS, version {version} (build 1187, release)
Hostname: {host}
Platform: VX-4400, 1RU chassis
System uptime: {uptime}
"""


def recording(host, mtu=1500, pkts=123456, version="4.2.1", uptime="3 days"):
    return {"show interfaces": INTERFACES.format(mtu=mtu, pkts=pkts),
            "show version": VERSION.format(host=host, version=version, uptime=uptime)}


class Bed(object):
    """A framework testbed as the profile functions see it: `devices` by
    name (or alias, on item access) and `find_devices` by alias."""

    def __init__(self, testbed):
        self.testbed = testbed
        self.devices = testbed.devices

    def find_devices(self, aliases=()):
        return [d for d in self.devices.values() if d.alias in aliases]


def make_bed(devices):
    """`devices`: name -> (alias, recording mapping); every device connected."""
    data = {"testbed": {"name": "profile"}, "devices": {}}
    for name, (alias, rec) in devices.items():
        entry = {"os": "velox", "type": "router",
                 "connections": {"defaults": {"class": "kestro.connections.replay.ReplayConnection",
                                              "via": "cli"},
                                 "cli": {"recording": rec}}}
        if alias is not None:
            entry["alias"] = alias
        data["devices"][name] = entry
    tb = load(data)
    for dev in tb.devices.values():
        dev.connect()
    return Bed(tb)


@pytest.fixture
def bed():
    return make_bed({"R1": ("uut", recording("R1")), "R2": ("R2", recording("R2")),
                     "R10": ("R10", recording("R10"))})


@pytest.fixture
def rundir(tmp_path, monkeypatch):
    from kestro.runvel import runtime

    d = tmp_path / "run"
    d.mkdir()
    monkeypatch.setattr(runtime, "directory", str(d))
    return d


PTS = {
    "exclude": ["age"],
    "interface": {"source": {"class": "orvane.libs.ops.interface.Interface"},
                  "devices": ["R1", "R2"]},
    "show version": {"devices": ["R10", "R1"], "exclude": ["build"]},
}
