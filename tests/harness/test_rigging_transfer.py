"""File-transfer setup and debug plug-in removal: _configure_find_protocol,
set_filetransfer_argument, delete_plugin."""
import logging

import pytest

from kestro import results
from kestro.datastructures.attrdict import AttrDict
from kestro.trelvo import CommonCleanup, CommonSetup, run_subsection
from kestro.trelvo.signals import ResultSignal
from orvane.harness import _rigging as rig
from orvane.utils.summary import Summary
from rigging_helpers import box, capture, rig_lines

EXAMPLE = ("A file transfer protocol '{p}' has been provided, but no server info found in the testbed "
           "yaml datafile.Example;\nservers:\n    {p}:\n        server: 'server_name'\n        address: "
           "'server address'\n        username: 'username accessing the server'\n        password: "
           "'password when accessinhg the server'\n        path: 'default path on the server'")


class Bed(object):
    def __init__(self, servers):
        if servers is not None:
            self.servers = AttrDict.nested(servers)


@pytest.mark.parametrize("protocol, servers, expected", [
    (None, {"scp": {"address": "1.1.1.1"}, "tftp": {"address": "2.2.2.2"}}, ("2.2.2.2", "tftp")),
    (None, {"tftp": {"path": "/x"}}, (None, None)),
    (None, None, (None, None)),
    (None, {}, (None, None)),
    ("", {"tftp": {"address": "2.2.2.2"}}, ("2.2.2.2", "tftp")),
    ("scp", {"scp": {"address": "1.1.1.1"}, "tftp": {"address": "2.2.2.2"}}, ("1.1.1.1", "scp")),
])
def test_find_protocol_found_or_not(caplog, protocol, servers, expected):
    capture(caplog)
    summary = Summary("Configuration Summary", 150)
    got = rig._configure_find_protocol(CommonSetup(), protocol, Bed(servers), summary)
    assert got == expected and type(got) is tuple
    assert rig_lines(caplog) == []
    summary.print()
    assert box(caplog) == [("info", "Configuration Summary")]


def test_find_protocol_false_protocol_kept_when_nothing_found():
    assert rig._configure_find_protocol(CommonSetup(), "", Bed({}), Summary("t", 150)) == (None, "")


@pytest.mark.parametrize("servers, line, reason", [
    ({"scp": {"address": "1.1.1.1"}}, "'tftp' protocol server is missing from the testbed file",
     "\n'tftp' protocol server must be provided in the testbed file"),
    ({"tftp": {"path": "/srv"}}, "'tftp' protocol server is missing the address in the testbed yaml file",
     EXAMPLE.format(p="tftp")),
])
def test_find_protocol_requested_server_unusable(caplog, servers, line, reason):
    capture(caplog)
    section = CommonSetup()
    summary = Summary(title="Configuration Summary", width=150)
    with pytest.raises(ResultSignal) as info:
        rig._configure_find_protocol(section, "tftp", Bed(servers), summary)
    assert info.value.result is results.Errored and info.value.reason == reason
    assert info.value.goto is None and info.value.from_exception is None
    assert box(caplog) == [("info", "Configuration Summary"), ("error", "- " + line)]
    assert rig_lines(caplog) == ["\n"]


def test_find_protocol_requested_without_servers_attribute():
    with pytest.raises(AttributeError):
        rig._configure_find_protocol(CommonSetup(), "tftp", Bed(None), Summary("t", 150))


def test_filetransfer_arguments_in_sorted_order_skipping_traffic_generators(script, testbed, caplog, monkeypatch):
    capture(caplog)
    seen = []
    real = rig.FileUtils

    class Recording(real):
        @classmethod
        def from_device(cls, device, **kw):
            seen.append(device.name)
            return real.from_device(device)

    monkeypatch.setattr(rig, "FileUtils", Recording)
    del testbed.servers["tftp"]["username"]
    del testbed.servers["tftp"]["path"]
    rig.set_filetransfer_argument(CommonSetup(parent=script), testbed, "10.9.9.9", "tftp")
    assert seen == ["R1", "R10", "R2"]
    r2 = testbed.devices["R2"]
    assert isinstance(r2.filetransfer, real) and r2.filetransfer.device is r2
    assert list(r2.filetransfer_attributes.items()) == [
        ("server_address", "10.9.9.9"), ("protocol", "tftp"), ("path", None), ("username", None),
        ("password", "tftp-Secret-9")]
    assert not hasattr(testbed.devices["TG1"], "filetransfer")
    assert not hasattr(r2, "debug_plugin")
    assert rig_lines(caplog) == ["This subsection is not supported for TGN device 'TG1'"]
    assert all("tftp-Secret-9" not in r.getMessage() for r in caplog.records)


def test_debug_plugin_from_a_file_or_a_custom_setting(script, testbed, plugin_file, state_root, tmp_path):
    for device in testbed.devices.values():
        device.connect()
    script.debug_plugin = str(plugin_file)
    rig.set_filetransfer_argument(CommonSetup(parent=script), testbed, "10.9.9.9", "tftp")
    for name in ("R1", "R2", "R10"):
        assert testbed.devices[name].debug_plugin == "bootflash:dbg.tar"
        assert (state_root / name / "bootflash" / "dbg.tar").read_bytes() == b"debug plugin"

    # the path is not a file: only a device whose custom settings name a plug-in asks the library
    asked = []
    missing = str(tmp_path / "gone.tar")
    script.debug_plugin = missing

    class HA(object):
        def __init__(self, device=None, filetransfer=None):
            assert filetransfer is device.filetransfer
            self.device = device

        def get_debug_plugin(self, path):
            asked.append((self.device.name, path))
            return "flash:" + self.device.name

    from orvane.libs.sdk.libs.abstracted_libs import ha
    import unittest.mock
    with unittest.mock.patch.object(ha, "HA", HA):
        testbed.devices["R10"].custom["debug_plugin"] = "yes"
        rig.set_filetransfer_argument(CommonSetup(parent=script), testbed, "10.9.9.9", "tftp")
    assert asked == [("R10", missing)]
    assert testbed.devices["R10"].debug_plugin == "flash:R10"
    assert testbed.devices["R1"].debug_plugin == "bootflash:dbg.tar"  # left as it was


def test_no_debug_plugin_no_lookup(script, testbed, monkeypatch):
    monkeypatch.setattr(rig, "Lookup", None)  # any use would fail
    script.debug_plugin = ""
    rig.set_filetransfer_argument(CommonSetup(parent=script), testbed, "10.9.9.9", "tftp")
    assert testbed.devices["R1"].filetransfer_attributes["protocol"] == "tftp"


def test_earlier_devices_stay_prepared_when_one_fails(script, testbed):
    script.mapping_data["devices"]["R11"] = {}
    with pytest.raises(KeyError):
        rig.set_filetransfer_argument(CommonSetup(parent=script), testbed, "10.9.9.9", "tftp")
    assert hasattr(testbed.devices["R1"], "filetransfer") and hasattr(testbed.devices["R10"], "filetransfer")
    assert not hasattr(testbed.devices["R2"], "filetransfer")


# ---------------------------------------------------------------- delete_plugin

def _plugged(testbed, state_root, plugin_file, names):
    from kestro.utils.fileutils import FileUtils
    for name in names:
        device = testbed.devices[name]
        device.connect()
        FileUtils.from_device(device).copyfile(source=str(plugin_file), destination="bootflash:")
        device.debug_plugin = "bootflash:dbg.tar"


def test_delete_plugin_answers_the_prompt_on_connected_devices(script, testbed, state_root, plugin_file, caplog):
    capture(caplog)
    _plugged(testbed, state_root, plugin_file, ["R1", "R2"])
    testbed.devices["R10"].debug_plugin = "bootflash:dbg.tar"  # not connected: never asked
    testbed.devices["J1"].connect()                          # connected, no plug-in
    section = CommonCleanup(parent=script)
    assert run_subsection(section, rig.delete_plugin) is results.Passed
    for name in ("R1", "R2"):
        assert not (state_root / name / "bootflash" / "dbg.tar").exists()
        assert (state_root / name / "history.log").read_text().splitlines()[-2:] == [
            "delete bootflash:dbg.tar", "delete bootflash:dbg.tar -> sendline(y)"]
    assert not (state_root / "J1" / "history.log").exists()
    assert testbed.devices["R1"].debug_plugin == "bootflash:dbg.tar"
    assert rig_lines(caplog) == ["Delete all the devices' debug plugins copied during the run"]


def test_delete_plugin_builds_one_dialog_per_call(script, testbed, monkeypatch):
    made = []

    class Statement(object):
        def __init__(self, *args, **kwargs):
            made.append(("Statement", args, kwargs))

    class Dialog(object):
        def __init__(self, *args, **kwargs):
            made.append(("Dialog", args, kwargs))

    monkeypatch.setattr(rig, "Statement", Statement)
    monkeypatch.setattr(rig, "Dialog", Dialog)
    sent = []
    for name in ("R1", "R2"):
        device = testbed.devices[name]
        device.is_connected = lambda: True
        device.debug_plugin = "bootflash:%s.tar" % name
        device.execute = lambda cmd, **kw: sent.append((cmd, kw))
    rig.delete_plugin(CommonCleanup(parent=script), testbed, None, None)
    assert [m[0] for m in made] == ["Statement", "Dialog"]
    assert made[0][1:] == ((), {"pattern": ".*Do you want to delete.*", "action": "sendline(y)",
                                "loop_continue": True, "continue_timer": False})
    (args, kwargs) = made[1][1:]
    assert kwargs == {} and len(args) == 1 and isinstance(args[0], list) and len(args[0]) == 1
    assert [c for c, _ in sent] == ["delete bootflash:R1.tar", "delete bootflash:R2.tar"]
    assert sent[0][1].keys() == {"reply"} and sent[0][1]["reply"] is sent[1][1]["reply"]


def test_delete_plugin_first_failure_ends_the_section(script, testbed, state_root, plugin_file):
    _plugged(testbed, state_root, plugin_file, ["R1", "R2"])
    r1 = testbed.devices["R1"]
    r1.debug_plugin = "bootflash:other.tar"  # no such file
    order = list(testbed.devices)
    assert order.index("R1") < order.index("R2")
    section = CommonCleanup(parent=script)
    assert run_subsection(section, rig.delete_plugin) is results.Failed
    assert section.reason == "Unable to delete debug plugin from device R1"
    assert "no such file" in str(section.exception)
    assert (state_root / "R2" / "bootflash" / "dbg.tar").exists()  # not visited


def test_delete_plugin_checks_connection_before_the_attribute(script, testbed):
    class Probe(object):
        name = "P"
        asked = []

        def is_connected(self):
            self.asked.append("is_connected")
            return False

        def __getattr__(self, name):
            self.asked.append(name)
            raise AttributeError(name)

    testbed.devices["P"] = Probe()
    rig.delete_plugin(CommonCleanup(parent=script), testbed, None, None)
    assert Probe.asked == ["is_connected"]


def test_delete_plugin_interruption_not_caught(script, testbed):
    r1 = testbed.devices["R1"]
    r1.connect()
    r1.debug_plugin = "bootflash:x"

    def stop(cmd, reply=None):
        raise KeyboardInterrupt

    r1.execute = stop
    with pytest.raises(KeyboardInterrupt):
        rig.delete_plugin(CommonCleanup(parent=script), testbed, None, None)
