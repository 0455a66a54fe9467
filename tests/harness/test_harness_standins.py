"""The platform stand-ins the harness subsections run against."""
import ipaddress

import pytest

from kestro import results
from kestro.connections.pool import ConnectionPool
from kestro.trelvo import CommonSetup, run_subsection
from orvane.harness import script as harness_script
from orvane.harness.utils import connect_device
from vantor.eal.dialogs import Dialog, Statement


def test_connection_addresses_are_address_objects(testbed):
    ip = testbed.devices["R2"].connections["vty"]["ip"]
    assert isinstance(ip, ipaddress.IPv6Address) and ip.exploded == "2001:0db8:0000:0000:0000:0000:0000:0002"
    assert "ip" not in testbed.devices["R1"].connections["console"]


def test_script_maps_devices_and_defaults(script, testbed):
    assert script.mapping_data["devices"]["R1"]["mapping"] == {"cli": "vty"}
    assert testbed.devices["R2"].mapping == {"cli": "vty", "netconf": "nc"}
    assert testbed.devices["TG1"].context == "tgn"
    assert script.config_data is None and script.debug_plugin is None and script.tgn_keys is None
    assert script.parameters["testbed"] is testbed
    with pytest.raises(TypeError, match="tgn_bogus"):
        harness_script.TestScript(testbed=testbed, tgn_bogus=1)


def test_script_datafiles_safe_loaded_or_taken_as_mappings(tmp_path, testbed):
    config = tmp_path / "config.yaml"
    config.write_text("devices:\n  R1:\n    1: {config: hostname R1}\n")
    s = harness_script.TestScript(testbed=testbed, mapping_datafile={"devices": {"R1": {"mapping": {"cli": "vty"}}}},
                                   config_datafile=str(config))
    assert s.config_data == {"devices": {"R1": {1: {"config": "hostname R1"}}}}
    assert testbed.devices["R1"].mapping == {"cli": "vty"} and testbed.devices["R1"].context == "cli"
    unsafe = tmp_path / "unsafe.yaml"
    unsafe.write_text("devices: !!python/object/apply:os.getcwd []\n")
    import yaml
    with pytest.raises(yaml.YAMLError):
        harness_script.TestScript(testbed=testbed, mapping_datafile=str(unsafe))


def test_connect_device_text_list_and_pools(script, testbed):
    r2 = testbed.devices["R2"]
    info = {}
    connect_device(r2, None, 2, info)
    assert info["connected"] == [("vty", "vty", None), ("nc", "nc", 2)]
    assert isinstance(r2.connectionmgr.connections["nc"], ConnectionPool)
    assert r2.is_connected("vty")

    r1 = testbed.devices["R1"]
    r1.mapping = {"cli": ["console", "vty"]}
    info = {}
    connect_device(r1, 1, None, info)
    assert info["connected"] == [("cli", "console", 1)]

    r10 = testbed.devices["R10"]
    r10.mapping = {"cli": "nowhere"}
    info = {}
    with pytest.raises(Exception, match="nowhere"):
        connect_device(r10, None, None, info)
    assert "connected" not in info


def test_learn_management_and_disconnect_by_alias(testbed):
    r1 = testbed.devices["R1"]
    r1.learn_management("192.168.0.1")
    assert r1.management_interface == "eth1"
    r2 = testbed.devices["R2"]
    r2.learn_management("2001:0db8:0000:0000:0000:0000:0000:0002")
    assert r2.management_interface == "mgmt0"
    r10 = testbed.devices["R10"]
    r10.learn_management("10.1.1.10")
    assert not hasattr(r10, "management_interface")

    r1.connect(via="vty", alias="vty")
    r1.disconnect(alias="vty")
    assert not r1.is_connected("vty")
    with pytest.raises(ValueError, match="'vty'"):
        r1.disconnect(alias="vty")


def test_run_subsection_fills_parameters_and_records_signals(script, testbed):
    seen = {}

    def body(self, testbed, steps, testscript, extra, flag="dflt", parallel=True):
        seen.update(testbed=testbed, steps=steps, testscript=testscript, extra=extra, flag=flag,
                    parallel=parallel)
        self.errored("broken", goto=["common_cleanup"], from_exception=err)

    err = RuntimeError("cause")
    section = CommonSetup(parent=script)
    assert run_subsection(section, body, extra=5, parallel=False) is results.Errored
    assert seen == {"testbed": testbed, "steps": section.steps, "testscript": script, "extra": 5,
                    "flag": "dflt", "parallel": False}
    assert (section.reason, section.goto, section.exception) == ("broken", ["common_cleanup"], err)

    section = CommonSetup(parent=script)
    assert run_subsection(section, lambda self: {}["missing"]) is results.Errored
    assert isinstance(section.exception, KeyError)


def test_steps_record_suppress_and_pass_section_signals_through(script):
    order = []

    def body(self, steps):
        with steps.start("one") as step:
            step.failed("bad step")
            order.append("not reached")
        order.append("after failed step")
        with steps.start("two") as step:
            step.passx(reason="known", from_exception=ValueError("x"))
        with steps.start("three"):
            pass
        with steps.start("four"):
            self.skipped("section ends")
        order.append("not reached either")

    section = CommonSetup(parent=script)
    assert run_subsection(section, body) is results.Failed
    assert order == ["after failed step"]
    assert [(s.name, s.result) for s in section.steps] == [
        ("one", results.Failed), ("two", results.Passx), ("three", results.Passed), ("four", None)]
    assert section.reason == "section ends"

    def erroring(self, steps):
        with steps.start("boom"):
            raise KeyError("k")

    section = CommonSetup(parent=script)
    assert run_subsection(section, erroring) is results.Errored
    assert section.steps.details[0].result is results.Errored


def test_dialog_holds_statements_in_order():
    d = Dialog([Statement(r"\[confirm\]", action="sendline()"), Statement("yes/no", action="y")])
    assert [s.pattern for s in d] == [r"\[confirm\]", "yes/no"] and d.statements[0].matches("[confirm]")
    with pytest.raises(TypeError):
        d.append("prompt")
