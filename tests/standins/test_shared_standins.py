import subprocess
import sys

import pytest

from kestro.cli.base import Command
from orvane.harness.utils import load_class, recursive_trim
from childenv import child_env


class Echo(Command):
    name = "echo"
    description = "Run {prog} to echo."

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.parser.add_argument("words", nargs="*")
        self.add_general_opts(self.parser)

    def run(self, args):
        return args.words


def test_command_prog_description_and_general_options():
    c = Echo(prog="kestro echo")
    assert c.parser.prog == "kestro echo" and c.parser.description == "Run kestro echo to echo."
    args = c.parse_args(["a", "-vv"])
    assert args.verbose == 2 and args.quiet == 0 and c.run(args) == ["a"]
    assert Echo().parser.prog == "kestro echo"
    with pytest.raises(NotImplementedError):
        Command().run(None)


def test_tool_rejects_unknown_subcommand():
    r = subprocess.run([sys.executable, "-m", "kestro.cli", "nope"], capture_output=True, text=True,
                       env=child_env())
    assert r.returncode == 2 and "unknown subcommand 'nope'" in r.stderr


class _Dev:
    os = "kolu"


def test_load_class_by_source_with_os_override():
    record = {"source": {"class": "collections.OrderedDict"}}
    assert load_class(record, _Dev()) is __import__("collections").OrderedDict
    record["kolu"] = {"source": {"class": "collections.Counter"}}
    assert load_class(record, _Dev()) is __import__("collections").Counter
    with pytest.raises(KeyError):
        load_class({}, _Dev())


def test_recursive_trim_removes_keys_at_any_depth():
    value = {"py/object": "x", "a": [{"__dict__": 1, "b": (2, {"py/object": 3})}]}
    assert recursive_trim(value, keys=["py/object", "__dict__"]) == {"a": [{"b": (2, {})}]}
    assert value["py/object"] == "x"


def test_orvane_init_loads_testbed(tmp_path):
    from orvane.conf import Orvane

    path = tmp_path / "tb.yaml"
    path.write_text("testbed: {name: lab}\ndevices:\n  R1: {os: kolu, type: router}\n")
    tb = Orvane.init(str(path))
    assert "R1" in tb.devices and Orvane.init(tb) is tb


def test_device_parse_and_alias_lookup(monkeypatch):
    import os
    from kestro.topology import loader

    here = os.path.join(os.path.dirname(__file__), "..", "..", "examples")
    tb = loader.load(os.path.join(here, "testbed.yaml"))
    name = next(iter(tb.devices))
    dev = tb.devices[name]
    dev.alias = "uut"
    assert tb.devices["uut"] is dev and "uut" not in tb.devices and tb.devices.get("uut") is None
    with pytest.raises(KeyError):
        tb.devices["nobody"]
    monkeypatch.chdir(here)
    dev.connect()
    parsed = dev.parse("show version")
    assert isinstance(parsed, dict) and parsed
