"""The SDK library's shipped trigger and verifications, run stand-alone on a
replayed device."""
import pytest
import yaml

from kestro import results
from kestro.trelvo import executer
from orvane.harness.standalone import OrvaneStandalone
from orvane.libs.sdk import orvane_yamls

from standalone_support import SHOW_VERSION, argv, reporter, script, testbed  # noqa: F401

pytestmark = pytest.mark.filterwarnings("ignore::UserWarning")

SHOW_INTERFACES = """\
ge-0/0/1 is up, line protocol is up
  MTU 1500 bytes, speed 1000 Mb/s, duplex full
  Input: 10 packets, 1000 bytes, 0 errors
  Output: 10 packets, 1000 bytes, 0 errors
"""
RUNNING = "hostname R1\ninterface ge-0/0/1\n shutdown\n"


@pytest.fixture
def recording(tmp_path):
    path = tmp_path / "replay.yaml"
    path.write_text(yaml.safe_dump({"show version": SHOW_VERSION, "show interfaces": SHOW_INTERFACES,
                                    "show running-config": RUNNING}))
    return path


class Shipped(OrvaneStandalone):
    uut = "R1"
    triggers = ["TriggerInterfaceDescription"]
    verifications = ["Verify_Version", "Verify_Interfaces"]


def run(container):
    out = []
    for section in container:
        with section:
            executer.execute(section)
        out.append((section.uid, section.result))
    return out


def test_shipped_datafiles_run(argv, script):
    argv("-trigger_datafile", orvane_yamls.TRIGGER_DATAFILE,
         "-verification_datafile", orvane_yamls.VERIFICATION_DATAFILE)
    ran = run(Shipped(parent=script))
    assert ran == [
        ("Verify_Version.R1_verify.1", results.Passed),
        ("Verify_Interfaces.R1_verify.2", results.Passed),
        ("TriggerInterfaceDescription.R1_check_interface.3", results.Passed),
        ("TriggerInterfaceDescription.R1_configure.4", results.Passed),
        ("TriggerInterfaceDescription.R1_verify_configured.5", results.Passed),
        ("TriggerInterfaceDescription.R1_remove.6", results.Passed),
        ("Verify_Version.R1_verify.7", results.Passed),
        ("Verify_Interfaces.R1_verify.8", results.Passed)]
    device = script.parameters["testbed"].devices["R1"]
    conn = device.connectionmgr.connections["default"]
    # the uut's own description setting won over the entry's
    assert " description set by orvane on the uut" in conn.history
    assert device.execute("show running-config") == RUNNING.rstrip("\n")
    assert device.management_interface == "mgmt0"
    assert script.triggers["TriggerInterfaceDescription"]["static"] == {"interface": "ge-0/0/1"}


def test_a_verification_fails_when_the_state_changed(argv, script):
    argv("-verification_datafile", orvane_yamls.VERIFICATION_DATAFILE)

    class Watch(OrvaneStandalone):
        uut = "R1"
        verifications = ["Verify_Version"]
        order = ["Verify_Version", "Verify_Version"]
    c = Watch(parent=script)
    sections = iter(c)
    first = next(sections)
    with first:
        executer.execute(first)
    conn = script.parameters["testbed"].devices["R1"].connectionmgr.connections["default"]
    conn.outputs["show version"] = SHOW_VERSION.replace("4.2.1", "4.3.0")
    second = next(sections)
    with second:
        executer.execute(second)
    assert (first.result, second.result) == (results.Passed, results.Failed)
    assert second.reason == "'Verify_Version' changed on 'R1'"


def test_the_script_loads_datafiles_by_path_only(script, tmp_path):
    task = script
    TestScript = type(script)
    TestScript.load_orvane_datafiles(task, script.testbed, {}, {}, None, None, {}, None)
    assert task.triggers == {} and task.verifications == {}
    bad = tmp_path / "bad.yaml"
    for text, message in (("T: [1]\n", "entry 'T' must be a mapping"),
                          ("T: {count: two}\n", "'count' of 'T' must be an integer"),
                          ("T: !!python/object:os.system {}\n", "could not determine a constructor")):
        bad.write_text(text)
        with pytest.raises(Exception, match=message):
            TestScript.load_orvane_datafiles(task, script.testbed, {}, str(bad), None, None, {}, None)
