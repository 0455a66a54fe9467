"""create testbed: real entry points of real distributions, loaders writing YAML testbeds."""
import argparse
import os
import subprocess
import sys

import pkg_resources
import pytest
import yaml

from cli_support import PYTHON, FakeTools, child_env
from dists import install

GROUP = "kestro.topology.loader"
CONTRIB = ("please make sure kestro.contrib is installed. If not, please do "
           "'pip install kestro.contrib'.\n")

LOADERS = '''\
import sys
import yaml

DEVICES = [{"name": "r1", "os": "kolu", "ip": "10.0.0.1"}, {"name": "r2", "os": "vexa", "ip": "10.0.0.2"}]
CALLS = []


class YamlLoader:
    source = "yaml"

    def __init__(self):
        CALLS.append(("init", type(self).__name__))

    def to_testbed_file(self, output):
        CALLS.append(("write", type(self).__name__, output))
        testbed = {"testbed": {"name": self.source},
                   "devices": {d["name"]: {"os": d["os"], "connections": {"cli": {"ip": d["ip"]}}}
                               for d in DEVICES}}
        with open(output, "w") as f:
            yaml.safe_dump(testbed, f)

    def print_result(self):
        CALLS.append(("print", type(self).__name__))
        print("testbed written by %s" % type(self).__name__)


class SecondLoader(YamlLoader):
    source = "second"


class BrokenLoader(YamlLoader):
    def to_testbed_file(self, output):
        CALLS.append(("write", type(self).__name__, output))
        raise OSError("device list unreadable")
'''


@pytest.fixture
def registry(tmp_path, monkeypatch):
    """Two distributions registering loaders; the module's iter_entry_points reads only them."""
    root = tmp_path / "plugins"
    one = install(str(root / "one"), "kestro-loaders-one", entry_points={GROUP: [
        "alpha = tb_loaders:YamlLoader", "broken = tb_loaders:BrokenLoader", "dup = tb_loaders:YamlLoader"]})
    two = install(str(root / "two"), "kestro-loaders-two", entry_points={GROUP: [
        "dup = tb_loaders:SecondLoader", "beta = tb_loaders:SecondLoader"]})
    (root / "one" / "tb_loaders.py").write_text(LOADERS)
    monkeypatch.syspath_prepend(one)
    monkeypatch.delitem(sys.modules, "tb_loaders", raising=False)
    import orvane.cli.commands.benchwriter as module
    ws = pkg_resources.WorkingSet([one, two])
    monkeypatch.setattr(module, "iter_entry_points", ws.iter_entry_points)
    return module, [one, two]


def run(module, source, output):
    return module.Benchwriter(prog="kestro create testbed").run(argparse.Namespace(source=source, output=output))


def test_module_and_options(tmp_path):
    import orvane.cli.commands.benchwriter as module
    from kestro.cli.base import Subcommand
    assert module.TOPOLOGY_LOADER_GROUP == GROUP and module.iter_entry_points is pkg_resources.iter_entry_points
    cls = module.Benchwriter
    assert issubclass(cls, Subcommand) and (cls.name, cls.help) == ("testbed", "create a testbed file automatically")
    assert cls.usage == "{prog} [source] [arguments]" and cls.description is None
    b = cls(prog="kestro create testbed")
    assert b.parser.format_usage() == "usage: kestro create testbed [source] [arguments]\n"
    assert vars(b.parse_args(["alpha", "--output", "tb.yaml"])) == {"source": "alpha", "output": "tb.yaml"}
    for argv in (["--output", "tb.yaml"], ["alpha"]):
        with pytest.raises(SystemExit):
            b.parse_args(argv)


def test_loader_writes_the_testbed(registry, tmp_path, capsys):
    module, _ = registry
    out = tmp_path / "out" / "tb.yaml"
    out.parent.mkdir()
    assert run(module, "alpha", str(out)) is None
    import tb_loaders
    assert tb_loaders.CALLS == [("init", "YamlLoader"), ("write", "YamlLoader", str(out)), ("print", "YamlLoader")]
    testbed = yaml.safe_load(out.read_text())
    assert testbed["devices"]["r2"] == {"os": "vexa", "connections": {"cli": {"ip": "10.0.0.2"}}}
    assert capsys.readouterr().out == "testbed written by YamlLoader\n"


def test_first_registered_name_wins(registry, tmp_path):
    module, _ = registry
    run(module, "dup", str(tmp_path / "tb.yaml"))
    import tb_loaders
    assert tb_loaders.CALLS[0] == ("init", "YamlLoader")
    assert yaml.safe_load((tmp_path / "tb.yaml").read_text())["testbed"]["name"] == "yaml"


@pytest.mark.parametrize("source", ["Alpha", "alpha ", "gamma", ""])
def test_unknown_source_lists_every_name(registry, tmp_path, source):
    module, _ = registry
    with pytest.raises(Exception) as info:
        run(module, source, str(tmp_path / "tb.yaml"))
    assert type(info.value) is Exception and len(info.value.args) == 1
    assert str(info.value) == (CONTRIB + "\ninvalid option: " + source +
                               "\n\nvalid options:\n- alpha\n- broken\n- dup\n- dup\n- beta")
    assert "tb_loaders" not in sys.modules and os.listdir(tmp_path) == ["plugins"]


def test_no_plugins_message_ends_at_the_source(tmp_path, monkeypatch):
    import orvane.cli.commands.benchwriter as module
    monkeypatch.setattr(module, "iter_entry_points", pkg_resources.WorkingSet([]).iter_entry_points)
    with pytest.raises(Exception) as info:
        run(module, "gamma", str(tmp_path / "tb.yaml"))
    assert str(info.value) == CONTRIB + "\ninvalid option: gamma"


def test_failing_loader_passes_unchanged(registry, tmp_path):
    module, _ = registry
    with pytest.raises(OSError, match="^device list unreadable$"):
        run(module, "broken", str(tmp_path / "tb.yaml"))
    import tb_loaders
    assert ("print", "BrokenLoader") not in tb_loaders.CALLS


def test_group_is_read_when_used(registry, monkeypatch, tmp_path):
    module, _ = registry
    seen = []
    monkeypatch.setattr(module, "iter_entry_points", lambda group: seen.append(group) or iter(()))
    monkeypatch.setattr(module, "TOPOLOGY_LOADER_GROUP", "other.group")
    with pytest.raises(Exception):
        run(module, "alpha", str(tmp_path / "x"))
    assert seen == ["other.group"]


def test_child_tool_with_real_registry(registry, tmp_path):
    _, entries = registry
    env = child_env(FakeTools(str(tmp_path / "tools")))
    env["PYTHONPATH"] = os.pathsep.join([env["PYTHONPATH"]] + entries)
    out = tmp_path / "tb.yaml"
    proc = subprocess.run([PYTHON, "-m", "kestro.cli", "create", "testbed", "beta", "--output", str(out)],
                          env=env, capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == "testbed written by SecondLoader\n"
    assert yaml.safe_load(out.read_text())["testbed"]["name"] == "second"
    proc = subprocess.run([PYTHON, "-m", "kestro.cli", "create", "testbed", "--output", str(out)],
                          env=env, capture_output=True, text=True, timeout=60)
    assert proc.returncode == 2 and "the following arguments are required: [source]" in proc.stderr
