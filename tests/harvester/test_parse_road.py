import json
import os
import subprocess
import sys

import pytest

from kestro.connections.replay import ReplayConnection
from orvane.harvester.util.exceptions import InvalidCommandError
from orvane.libs.parser.show_version import ShowVersion
from vantor.core.errors import SubCommandFailure

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
EXAMPLE = os.path.join(ROOT, "examples", "parse_show_version.py")


def test_example_prints_validated_output():
    out = subprocess.run([sys.executable, EXAMPLE], capture_output=True, text=True, cwd=ROOT)
    assert out.returncode == 0, out.stderr
    parsed = json.loads(out.stdout)["version"]
    assert parsed["hostname"] == "PE1" and parsed["build"] == 1187
    assert parsed["last_reboot_reason"] == "unknown"  # filled by the schema default
    assert parsed["interfaces"]["1G"] == {"count": 4, "first": "ge-0/0/0", "last": "ge-0/0/3"}
    assert "ran 'show version'" in out.stderr


class Device(object):
    connected = True

    def __init__(self, conn):
        self.conn = conn

    def execute(self, *args, **kwargs):
        return self.conn.execute(*args, **kwargs)


def test_replay_connection(tmp_path):
    rec = tmp_path / "r.yaml"
    rec.write_text("show  clock: '12:00'\n")
    conn = ReplayConnection(str(rec))
    assert conn.execute("show clock") == "12:00"
    with pytest.raises(SubCommandFailure):
        conn.execute("show nothing")
    rec.write_text("- a list\n")
    with pytest.raises(ValueError):
        ReplayConnection(str(rec))


def test_unknown_command_is_invalid_command():
    dev = Device(ReplayConnection({"show clock": "x"}))
    with pytest.raises(InvalidCommandError) as ei:
        ShowVersion(device=dev).parse()
    assert isinstance(ei.value.__cause__, SubCommandFailure)


def test_parser_with_given_output_and_reboot_reason():
    text = ("Velox Network OS, version 5.0 \nHostname: R2\nPlatform: VX-10\n"
            "System uptime: 1 minute\nLast reboot reason: power loss\n")
    out = ShowVersion(device=None).parse(output=text)
    assert out == {"version": {"os": "Velox Network OS", "version": "5.0", "hostname": "R2",
                               "platform": "VX-10", "uptime": "1 minute",
                               "last_reboot_reason": "power loss"}}
