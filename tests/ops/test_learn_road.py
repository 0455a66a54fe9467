"""The learn road: an ops feature learned from a replayed device."""
import os

import pytest
import yaml

from kestro.topology import load
from orvane.libs.ops import get_ops
from orvane.libs.parser.show_interfaces import ShowInterfaces

DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data")


@pytest.fixture
def device():
    with open(os.path.join(DATA, "testbed.yaml")) as f:
        data = yaml.safe_load(f)
    data["devices"]["PE1"]["connections"]["cli"]["recording"] = os.path.join(DATA, "PE1.yaml")
    tb = load(data)
    dev = tb.devices["PE1"]
    dev.connect()
    yield dev
    dev.disconnect()


def test_learn_interfaces_from_recorded_output(device, caplog):
    ops = get_ops("interface")(device)
    with caplog.at_level("INFO"):
        ops.learn()
    info = ops.info
    assert list(info) == ["lo0", "ge-0/0/1", "ge-0/0/0"]
    assert info["ge-0/0/0"]["description"] == "uplink to P1" and info["ge-0/0/0"]["mtu"] == 1500
    assert info["ge-0/0/1"]["enabled"] is False and "description" not in info["ge-0/0/1"]
    assert info["ge-0/0/0"]["counters"]["out_errors"] == 2
    assert info["ge-0/0/0"].leaf_dict["mtu"] is ShowInterfaces
    # one parser run serves every leaf: the text command resolved to the same class
    history = device.connectionmgr.connections["default"].history
    assert history == ["show interfaces"]
    lines = [r.getMessage() for r in caplog.records if r.name == "orvane.utils.summary"]
    assert any("Commands for learning feature 'Interface'" in l for l in lines)
    assert any("- Parsed commands" in l for l in lines)


def test_learn_one_interface_and_attribute_filter(device):
    ops = get_ops("interface")(device, attributes=["info[(.*)][mtu]"])
    ops.learn(interface="ge-0/0/1")
    assert ops.info == {"ge-0/0/1": {"mtu": 1500}}
    assert device.connectionmgr.connections["default"].history == ["show interfaces ge-0/0/1"]


def test_unknown_command_is_reported_not_accepted(device, caplog):
    ops = get_ops("interface")(device)
    with caplog.at_level("INFO"):
        ops.learn(interface="ge-9/9/9")
    assert not hasattr(ops, "info")
    lines = [r.getMessage() for r in caplog.records if r.name == "orvane.utils.summary"]
    assert any("- Commands not accepted on the device" in l for l in lines)


def test_learn_example_script_prints_the_ops_object():
    import json
    import subprocess
    import sys

    root = os.path.dirname(os.path.dirname(os.path.dirname(DATA)))
    script = os.path.join(root, "examples", "learn_interface.py")
    out = subprocess.run([sys.executable, script], capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    learnt = json.loads(out.stdout)
    assert learnt["info"]["ge-0/0/0"]["counters"]["out_errors"] == 2
    assert "Commands for learning feature 'Interface'" in out.stderr
