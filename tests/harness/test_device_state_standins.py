"""The stand-ins the configuration subsections run against: device state on
disk, dialogs, file copies, template rendering and the SDK library."""
import json

import pytest

from rigging_helpers import running_config
from kestro.async_ import pcall
from kestro.utils.fileutils import FileUtils
from orvane.abstract import Lookup
from orvane.libs import sdk
from orvane.libs.sdk.verify import verify_running_config
from vantor.core.errors import SubCommandFailure
from vantor.eal.dialogs import Dialog, Statement

YES = Dialog([Statement(pattern=".*Do you want to delete.*", action="sendline(y)",
                        loop_continue=True, continue_timer=False)])


def _configure(device, text):
    device.configure(text, timeout=30)


def test_running_config_on_disk_shared_with_forked_children(testbed, state_root):
    r1 = testbed.devices["R1"]
    r1.connect()
    r1.configure("hostname R1")
    pcall(_configure, ikwargs=[{"device": r1, "text": "ntp server 1.1.1.1\n"}])
    assert r1.execute("show running-config") == "hostname R1\nntp server 1.1.1.1\n"
    assert running_config(state_root, "R1") == "hostname R1\nntp server 1.1.1.1\n"
    log = [json.loads(l) for l in (state_root / "R1" / "configure.log").read_text().splitlines()]
    assert log[1] == {"text": "ntp server 1.1.1.1\n", "kwargs": {"timeout": 30}}
    # a second connection of the same device sees the same state
    other = r1.connect(via="console", alias="a")
    assert other.running_config() == r1.execute("show running-config")


def test_empty_command_answers_while_open_only(testbed):
    r1 = testbed.devices["R1"]
    r1.connect()
    assert r1.execute("") == ""
    conn = r1.connectionmgr.connections["default"]
    r1.disconnect()
    with pytest.raises(SubCommandFailure, match="closed"):
        conn.execute("")


def test_delete_through_the_dialog(testbed, state_root, plugin_file):
    r1 = testbed.devices["R1"]
    r1.connect()
    FileUtils.from_device(r1).copyfile(source=str(plugin_file), destination="bootflash:")
    target = state_root / "R1" / "bootflash" / "dbg.tar"
    assert target.read_bytes() == b"debug plugin"
    with pytest.raises(SubCommandFailure, match="unanswered prompt"):
        r1.execute("delete bootflash:dbg.tar")
    assert target.exists()
    r1.execute("delete bootflash:dbg.tar", reply=YES)
    assert not target.exists()
    assert r1.connectionmgr.connections["default"].history[-1] == "sendline(y)"
    with pytest.raises(SubCommandFailure, match="no such file"):
        r1.execute("delete bootflash:dbg.tar", reply=YES)


def test_recorded_prompt_answered_or_failing(testbed):
    from kestro.connections.replay import ReplayConnection

    conn = ReplayConnection({"reload": {"prompt": "Proceed? Do you want to delete it", "output": "ok"}})
    conn.connect()
    assert conn.execute("reload", reply=YES) == "ok" and conn.history == ["reload", "sendline(y)"]
    with pytest.raises(SubCommandFailure):
        conn.execute("reload", reply=Dialog([Statement(pattern="never")]))


@pytest.mark.parametrize("source, destination", [
    ("tftp://10.9.9.9/cfg/base.cfg", "running-config"),
    ("lab@10.9.9.9:/cfg/base.cfg", ""),
    ("10.9.9.9:/cfg/base.cfg", "running-config"),
])
def test_copyfile_from_the_server_into_the_running_config(testbed, state_root, source, destination):
    r2 = testbed.devices["R2"]
    r2.connect()
    FileUtils.from_device(r2).copyfile(source=source, destination=destination, device=r2,
                                       invalid=["Error"], vrf="mgmt", config_file="cfg/base.cfg")
    assert running_config(state_root, "R2") == "hostname lab\nntp server 10.0.0.1\n"
    (line,) = (state_root / "R2" / "copies.log").read_text().splitlines()
    assert json.loads(line) == {"source": source, "destination": destination, "invalid": ["Error"],
                                "vrf": "mgmt", "config_file": "cfg/base.cfg"}


@pytest.mark.parametrize("source", ["tftp://10.9.9.9/cfg/none.cfg", "tftp://10.7.7.7/cfg/base.cfg",
                                    "tftp://10.9.9.9/../x"])
def test_copyfile_of_a_missing_file_raises(testbed, source):
    r2 = testbed.devices["R2"]
    r2.connect()
    with pytest.raises(FileNotFoundError):
        FileUtils.from_device(r2).copyfile(source=source, destination="running-config")


def test_jinja_template_and_verification(testbed, templates):
    r2 = testbed.devices["R2"]
    r2.connect()
    text = r2.api.load_jinja_template(path=str(templates), file="intf.j2", name="eth1")
    assert text == "interface eth1\n description none\n"
    r2.configure(text)
    assert verify_running_config(r2, lines=["interface eth1", "description none"])
    assert not verify_running_config(r2, lines=["interface eth2"])
    import jinja2
    with pytest.raises(jinja2.UndefinedError):
        r2.api.load_jinja_template(path=str(templates), file="snmp.j2")
    with pytest.raises(jinja2.TemplateSyntaxError):
        r2.api.load_jinja_template(path=str(templates), file="broken.j2", name="x")


def test_ha_debug_plugin_through_lookup(testbed, state_root, plugin_file):
    r1 = testbed.devices["R1"]
    r1.connect()
    ha = Lookup.from_device(r1, packages={"sdk": sdk}).sdk.libs.abstracted_libs.ha.HA(
        device=r1, filetransfer=FileUtils.from_device(r1))
    assert ha.get_debug_plugin(str(plugin_file)) == "bootflash:dbg.tar"
    assert (state_root / "R1" / "bootflash" / "dbg.tar").read_bytes() == b"debug plugin"


def test_default_alias_falls_back_to_the_mapped_context(script, testbed):
    r1 = testbed.devices["R1"]  # mapping {'cli': 'vty'}, context 'cli'
    assert not r1.is_connected()
    r1.connect(via="vty", alias="vty")
    assert r1.is_connected() and r1.execute("show version") == "kolu 1.0"
