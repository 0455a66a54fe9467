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
def testbed(testbed_file):
    return topology.load(str(testbed_file))


@pytest.fixture
def mapping_file(tmp_path):
    path = tmp_path / "mapping.yaml"
    path.write_text(yaml.safe_dump(MAPPING, sort_keys=False))
    return path


@pytest.fixture
def script(testbed, mapping_file):
    return harness_script.TestScript(testbed=testbed, mapping_datafile=str(mapping_file),
                      url="https://docs.example")


@pytest.fixture
def setup_section(script):
    return CommonSetup(parent=script)


@pytest.fixture
def cleanup_section(script):
    return CommonCleanup(parent=script)


@pytest.fixture
def plain_section(script):
    return Section(uid="tc", parent=script)
