"""The learn subcommand: module bindings, class, options and parse_args."""
import inspect
import subprocess
import sys
import textwrap

import pytest

import orvane.cli.commands.learn as learn
from kestro.cli.base import Command
from learn_fixtures import python_env

LearnCommand = learn.LearnCommand


def test_module_bindings_in_order():
    names = [k for k in vars(learn) if not k.startswith("__")]
    table = ["tqdm", "get_ops", "get_ops_exclude", "OpsDir", "format_filter_exception", "Command",
             "pcall", "Orvane", "Summary", "VantorFileHandler", "ConnectionError"]
    assert names[-3:] == ["log", "EXCLUDE_OPS", "LearnCommand"]
    assert [n for n in names if n in table] == table
    import orvane.libs.ops
    import orvane.ops.utils
    import tqdm
    import vantor.core.errors
    assert learn.OpsDir is orvane.libs.ops and learn.tqdm is tqdm.tqdm
    assert learn.get_ops is orvane.ops.utils.get_ops
    assert learn.ConnectionError is vantor.core.errors.ConnectionError
    assert learn.log.name == "orvane.cli.commands.learn"
    assert learn.EXCLUDE_OPS == ["__init__.py", "__pycache__", "tests", "vxlan_consistency"]


def test_class_attributes_and_methods():
    assert issubclass(LearnCommand, Command) and LearnCommand.__bases__ == (Command,)
    assert LearnCommand.__doc__ == "Command to learn Ops object and save to file"
    assert LearnCommand.name == "learn"
    assert LearnCommand.help == "Command to learn device features and save to file"
    d = LearnCommand.description
    assert d.startswith("\nLearn device feature and parse into Python datastructures\n\n"
                        "    List of available features: https://")
    assert "\n" not in d.split("features: ")[1]
    assert LearnCommand.usage == (
        "{prog} [commands] [options]\n\nExample\n-------\n"
        "  {prog} ospf --testbed-file /path/to/testbed.yaml\n"
        "  {prog} ospf --testbed-file /path/to/testbed.yaml --output features_snapshots/ "
        "--devices \"zentra-osv-1\"\n"
        "  {prog} ospf config interface bgp platform --testbed-file /path/to/testbed.yaml "
        "--output features_snapshots/\n")
    methods = [k for k in vars(LearnCommand) if k in
               ("__init__", "parse_args", "run", "_learn_ops", "_retrieve_ops")]
    assert methods == ["__init__", "parse_args", "run", "_learn_ops", "_retrieve_ops"]
    assert list(inspect.signature(LearnCommand._learn_ops).parameters)[1:] == \
        ["ops_list", "devices", "directory", "testbed", "single", "learn_hostname", "learn_os"]
    assert list(inspect.signature(LearnCommand._retrieve_ops).parameters)[1:] == \
        ["device", "feature", "directory"]


OPTIONS = [
    ("ops", "ops", "*", None,
     "List of Feature to learn, comma separated, ospf,bgp ; all can instead be provided to learn "
     "all features"),
    ("--testbed-file", "testbed_file", None, None, "specify testbed_file yaml"),
    ("--devices", "devices", "*", None,
     "\"DEVICE_1 DEVICE_2\", spaceseparated, if not provided it will learn on all devices "
     "(Optional)"),
    ("--output", "output", None, ".",
     "Which directory to store logs, by default it will be current directory (Optional)"),
    ("--single-process", "single_process", 0, False,
     "Learn one device at the time instead of in parallel (Optional)"),
    ("--via", "via", "*", None, "List of connection to use per device \"zentra-1:ssh\""),
    ("--archive-dir", "archive_dir", None, None, "Directory to store a .zip of the output"),
    ("--learn-hostname", "learn_hostname", 0, False,
     "Learn the device hostname during connection (Optional)"),
    ("--learn-os", "learn_os", 0, False, "Learn the device OS during connection (Optional)"),
]


def test_options_in_order_with_destinations_defaults_and_help():
    cmd = LearnCommand()
    actions = [a for a in cmd.parser._actions if a.dest != "help"]
    got = [((a.option_strings or [a.dest])[0], a.dest, a.nargs,
            a.default if a.dest != "ops" else None, a.help) for a in actions]
    assert got == OPTIONS
    archive = [a for a in actions if a.dest == "archive_dir"][0]
    assert archive.metavar == ""
    assert "--archive-dir   " in cmd.parser.format_help()
    assert "ARCHIVE_DIR" not in cmd.parser.format_help()


@pytest.mark.parametrize("argv, expect, rest", [
    (["ospf", "bgp", "--testbed-file", "tb.yaml"],
     dict(ops=["ospf", "bgp"], testbed_file="tb.yaml", output=".", single_process=False,
          learn_hostname=False, learn_os=False, devices=None, via=None, archive_dir=None), []),
    (["ospf,bgp"], dict(ops=["ospf,bgp"]), []),
    ([], dict(ops=[]), []),
    (["bgp", "--devices"], dict(devices=[]), []),
    (["bgp", "--devices", "R1", "R2", "--via", "R1:ssh", "--single-process", "--learn-os"],
     dict(devices=["R1", "R2"], via=["R1:ssh"], single_process=True, learn_os=True), []),
    (["bgp", "--archive-dir", "arch", "--learn-hostname", "-vv"],
     dict(archive_dir="arch", learn_hostname=True, verbose=2), []),
    (["bgp", "--other-tool", "x", "--output", "o"], dict(ops=["bgp"], output="o"),
     ["--other-tool", "x"]),
])
def test_parse_args(argv, expect, rest, monkeypatch):
    monkeypatch.setattr(sys, "argv", ["prog", "old", "words"])
    args = LearnCommand(prog="kestro learn").parse_args(argv)
    for key, value in expect.items():
        assert getattr(args, key) == value, key
    assert sys.argv == ["prog"] + rest


def test_subclass_overrides_are_used():
    calls = []

    class Mine(LearnCommand):
        def add_general_opts(self, parser):
            calls.append(parser)
            parser.add_argument("--mine", action="store_true")

    cmd = Mine(prog="p")
    assert cmd.parse_args(["--mine"]).mine is True and calls == [cmd.parser]
    assert cmd.parser.prog == "p"


def _import_with(prelude, module):
    code = textwrap.dedent(prelude) + textwrap.dedent("""
        import %s as m
        print(m.pcall.__module__)
        """ % module)
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          env=python_env(), timeout=60)


FAKE_ASYNC = """
    import sys, types
    mod = types.ModuleType("kestro.async"); mod.pcall = lambda *a, **k: None
    mod.pcall.__module__ = "kestro.async"; sys.modules["kestro.async"] = mod
    """
BROKEN_ASYNC = """
    import sys, importlib.abc
    class Boom(importlib.abc.MetaPathFinder):
        def find_spec(self, name, path, target=None):
            if name == "kestro.async":
                raise RuntimeError("broken async")
    sys.meta_path.insert(0, Boom())
    """


@pytest.mark.parametrize("module", ["orvane.cli.commands.learn", "orvane.cli.commands.talvik"])
@pytest.mark.parametrize("prelude, expect", [("", "kestro.async_"), (FAKE_ASYNC, "kestro.async"),
                                             (BROKEN_ASYNC, None)])
def test_pcall_loaded_by_name_with_fallback(module, prelude, expect):
    r = _import_with(prelude, module)
    if expect is None:
        assert r.returncode != 0 and "broken async" in r.stderr
    else:
        assert r.returncode == 0, r.stderr
        assert r.stdout.strip() == expect
