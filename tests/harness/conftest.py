"""Shared harness fixtures: a testbed of replayed devices (one traffic
generator among them), a mapping datafile, the script object and the
common setup and cleanup sections, all on `tmp_path`."""
import textwrap

import pytest
import yaml

from kestro import topology
from kestro.trelvo import CommonCleanup, CommonSetup, Section
from orvane.harness import script as harness_script

TESTBED = """
testbed:
  name: lab
  servers:
    tftp: {{address: 10.9.9.9}}
devices:
  R1:
    os: kolu
    type: router
    connections:
      defaults: {{class: kestro.connections.replay.ReplayConnection, via: vty}}
      console: {{protocol: telnet, recording: {rec}}}
      vty: {{protocol: ssh, ip: 10.1.1.1, recording: {rec}}}
  R2:
    os: kolu
    type: router
    alias: core
    connections:
      defaults: {{class: kestro.connections.replay.ReplayConnection}}
      vty: {{protocol: ssh, ip: "2001:db8::2", recording: {rec}}}
      nc: {{protocol: netconf, recording: {rec}}}
  R10:
    os: kolu
    type: router
    connections:
      defaults: {{class: kestro.connections.replay.ReplayConnection}}
      vty: {{protocol: ssh, ip: 10.1.1.10, recording: {rec}}}
  J1:
    os: junos
    type: router
    connections:
      defaults: {{class: kestro.connections.replay.ReplayConnection}}
      vty: {{protocol: ssh, ip: 10.1.1.20, recording: {rec}}}
  TG1:
    os: tgen
    type: tgn
    connections:
      tgn: {{class: kestro.connections.replay.ReplayConnection, recording: {rec}}}
topology:
  R1:
    interfaces:
      mgmt0: {{type: ethernet, ipv4: 10.1.1.1/24}}
      eth1: {{type: ethernet, ipv4: 192.168.0.1/30}}
  J1:
    interfaces:
      fxp0: {{type: ethernet, ipv4: 10.1.1.20/24}}
  R2:
    interfaces:
      mgmt0: {{type: ethernet, ipv6: "2001:db8::2/64"}}
  R10:
    interfaces:
      eth1: {{type: ethernet, ipv4: 192.168.0.2/30}}
"""

MAPPING = {
    "devices": {
        "R2": {"context": "cli", "mapping": {"cli": "vty", "netconf": "nc"}, "netconf_pool_size": 2},
        "R1": {"context": "cli", "mapping": {"cli": "vty"}},
        "R10": {"context": "cli", "mapping": {"cli": "vty"}, "pool_size": 2},
        "TG1": {"context": "tgn", "mapping": {"tgn": "tgn"}},
    }
}


@pytest.fixture
def recording(tmp_path):
    path = tmp_path / "replay.yaml"
    path.write_text(yaml.safe_dump({"show version": "kolu 1.0", "": ""}))
    return path


@pytest.fixture
def testbed_file(tmp_path, recording):
    path = tmp_path / "testbed.yaml"
    path.write_text(textwrap.dedent(TESTBED).format(rec=recording))
    return path


@pytest.fixture
def state_root(tmp_path):
    """Where the replayed devices keep their state: <state_root>/<device>."""
    path = tmp_path / "devices"
    path.mkdir()
    return path


@pytest.fixture
def tftp_root(tmp_path):
    """The tftp server's directory, with two configuration files."""
    path = tmp_path / "tftp"
    (path / "cfg").mkdir(parents=True)
    (path / "cfg" / "base.cfg").write_text("hostname lab\nntp server 10.0.0.1\n")
    (path / "cfg" / "cleanup.cfg").write_text("no ntp server 10.0.0.1\n")
    return path


@pytest.fixture
def testbed(testbed_file, state_root, tftp_root):
    tb = topology.load(str(testbed_file))
    for device in tb.devices.values():
        for name, settings in device.connections.items():
            if name != "defaults":
                settings["state"] = str(state_root)
    tb.servers["tftp"].update(path=str(tftp_root), username="lab", password="tftp-Secret-9")
    return tb


from rigging_helpers import running_config  # noqa: E402,F401  (kept importable from here)


@pytest.fixture
def templates(tmp_path):
    """A directory of Jinja2 templates."""
    path = tmp_path / "templates"
    path.mkdir()
    (path / "intf.j2").write_text(
        "interface {{ name }}\n description {{ desc | default('none') }}\n")
    (path / "snmp.j2").write_text("snmp-server community {{ community }}\n")
    (path / "broken.j2").write_text("interface {{ name }\n")
    return path


@pytest.fixture
def plugin_file(tmp_path):
    path = tmp_path / "dbg.tar"
    path.write_bytes(b"debug plugin")
    return path


@pytest.fixture
def config_datafile(tftp_root, templates):
    """A configuration datafile: setup entries (a copy on R1, a template on
    R2, both verified) and cleanup entries, as the harness loads it."""
    verify = "orvane.libs.sdk.verify.verify_running_config"
    return {
        "devices": {
            "R1": {
                1: {"config": "cfg/base.cfg", "sleep": 0,
                    "verify": {"method": verify, "max_time": 5, "interval": 0.1,
                               "parameters": {"lines": ["ntp server 10.0.0.1"]}}},
                3: {"config": "cfg/cleanup.cfg", "type": "cleanup"},
            },
            "R2": {
                2: {"jinja2_config": str(templates / "intf.j2"),
                    "jinja2_arguments": {"name": "eth1", "desc": "uplink"},
                    "verify": {"method": verify, "max_time": 5, "interval": 0.1,
                               "parameters": {"lines": ["interface eth1", "description uplink"]}}},
                4: {"jinja2_config": str(templates / "intf.j2"), "type": "cleanup",
                    "jinja2_arguments": {"name": "eth9"}},
            },
        }
    }


@pytest.fixture
def mapping_file(tmp_path):
    path = tmp_path / "mapping.yaml"
    path.write_text(yaml.safe_dump(MAPPING, sort_keys=False))
    return path


def make_script(testbed, mapping_file, **more):
    """The script object of a run on `testbed` with the mapping datafile."""
    return harness_script.TestScript(testbed=testbed, mapping_datafile=str(mapping_file),
                                     url="https://docs.example", **more)


def section_fixture(section_class, script_fixture):
    """A fixture: a `section_class` section of the named script fixture."""
    @pytest.fixture
    def section(request):
        return section_class(parent=request.getfixturevalue(script_fixture))
    return section


@pytest.fixture
def script(testbed, mapping_file):
    return make_script(testbed, mapping_file)


setup_section = section_fixture(CommonSetup, "script")
cleanup_section = section_fixture(CommonCleanup, "script")


@pytest.fixture
def plain_section(script):
    return Section(uid="tc", parent=script)


# -- traffic generators: a configuration testbed whose 'tgn' devices drive
# simulated generators (standins/tgn), on the same mapping datafile

GENERATOR = {
    "ports": ["1/1", "1/2"],
    "streams": {
        "ipv4-east": {"ports": ["1/1", "1/2"], "tx_rate": 1000, "rx_rate": 1000,
                      "tx_frames": 60000, "rx_frames": 60000, "loss": 0.0, "outage": 0.0},
        "ipv6-west": {"ports": ["1/2", "1/1"], "tx_rate": 500, "rx_rate": 490,
                      "tx_frames": 30000, "rx_frames": 29400, "loss": 2.0, "outage": 1.5},
    },
}


@pytest.fixture
def generator_file(tmp_path):
    path = tmp_path / "tg1_config.yaml"
    path.write_text(yaml.safe_dump(GENERATOR, sort_keys=False))
    return path


@pytest.fixture
def tgn_testbed():
    """A configuration testbed: the generator TG1 (connections 'tgn' and
    'a'), the router R1 and, unmapped, the generator TG9 (not created by
    default: see `add_tgn`)."""
    import warnings
    from orvane.conf.base.device import Device
    from orvane.conf.base.testbed import Testbed
    from tgn import TgnDevice
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        tb = Testbed("traffic")
    TgnDevice("TG1", testbed=tb, connections={"tgn": {}, "a": {}})
    Device("R1", testbed=tb, type="router")
    return tb


@pytest.fixture
def add_tgn(tgn_testbed):
    """add_tgn(name, **kwargs): one more generator on the traffic testbed."""
    from tgn import TgnDevice

    def add(name, **kwargs):
        kwargs.setdefault("connections", {"tgn": {}})
        return TgnDevice(name, testbed=tgn_testbed, **kwargs)
    return add


@pytest.fixture
def tgn_script(tgn_testbed, mapping_file, generator_file):
    return make_script(
        tgn_testbed, mapping_file,
        config_datafile={"devices": {"TG1": {1: {"config": str(generator_file), "type": "setup"}}}})


tgn_setup = section_fixture(CommonSetup, "tgn_script")
tgn_cleanup = section_fixture(CommonCleanup, "tgn_script")


@pytest.fixture
def sleeps(monkeypatch):
    """The module's time.sleep replaced: the seconds of each call."""
    import types
    from orvane.harness import _rigging as rig
    calls = []
    monkeypatch.setattr(rig, "time", types.SimpleNamespace(sleep=calls.append))
    return calls


@pytest.fixture(params=[False, True], ids=["steps-go-on", "failed-step-ends"])
def end_on_failed_step(request):
    """Both engine choices: a failed step lets the subsection go on, or ends it."""
    return request.param


@pytest.fixture
def run_dir(tmp_path, monkeypatch):
    """The running job's directory (`runtime.directory`)."""
    from kestro.runvel import runtime
    d = tmp_path / "run"
    d.mkdir()
    monkeypatch.setattr(runtime, "directory", str(d))
    return d
