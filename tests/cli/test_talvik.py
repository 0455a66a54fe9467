"""The talvik subcommand: module, options, run, feature loop, boxes and the
worker over a REST connection to a local JSON server."""
import argparse
import json
import logging
import os
import subprocess
import sys
import warnings

import pytest
import urllib3
import yaml

import orvane.cli.commands.talvik as talvik
from kestro.cli.base import Command
from kestro.topology import load
from learn_fixtures import (FakeDevice, FakeTestbed, box_lines, json_server,  # noqa: F401
                            python_env, run_tool, self_signed, server_context)
from vantor.core.errors import ConnectionError

TalvikCommand = talvik.TalvikCommand
IFACE = "/qorvel/intent/api/v1/interface"
OSPF = "/qorvel/intent/api/v1/interface/ospf"
ISIS = "/qorvel/intent/api/v1/interface/isis"
ROUTES = {
    "/": (200, {"service": "intent"}),
    IFACE: (200, {"items": [{"name": "eth1", "adminState": "down", "mtu": 9000},
                            {"name": "eth0", "adminState": "up", "mtu": 1500,
                             "description": "uplink \u00e9"}]}),
    OSPF: (200, {"items": [{"interface": "eth0", "area": "0.0.0.0", "cost": 10}]}),
    ISIS: (200, {"items": []}),
    "/raw/data": (200, {"b": [1, 2], "a": {"z": None}}),
    "/not/json": (200, b"<html>no</html>"),
}


# ------------------------------------------------------------ module and options

def test_module_names_in_order():
    names = [k for k in vars(talvik) if not k.startswith("__")]
    assert names == ["os", "json", "logging", "tqdm", "product", "OrderedDict",
                     "format_filter_exception", "SchemaEmptyParserError", "Command", "urllib3",
                     "importlib", "pcall", "Orvane", "Summary", "log", "FEATURES", "TalvikCommand"]
    assert talvik.urllib3 is urllib3 and talvik.log.name == "orvane.cli.commands.talvik"
    assert list(talvik.FEATURES.items()) == [("interface", IFACE), ("ospf", OSPF), ("isis", ISIS)]


def test_class_attributes():
    assert TalvikCommand.__bases__ == (Command,)
    assert TalvikCommand.__doc__ == \
        "\n    Command to learn TALVIK features and save to file (Prototype)\n    "
    assert TalvikCommand.name == "talvik"
    assert TalvikCommand.help == "Command to learn TALVIK features and save to file (Prototype)"
    assert TalvikCommand.description == ("\nCommand to learn TALVIK features and save to fil "
                                         "(Prototype)\n\n    Available features: Interface, "
                                         "isis, ospf")
    assert TalvikCommand.usage == ("{prog} [commands] [options]\n\nExample\n-------\n"
                                   "  {prog} interface --testbed-file tb.yaml --output "
                                   "snapshot1\n")
    assert [k for k in vars(TalvikCommand) if not k.startswith("__") or k == "__init__"][-5:] == \
        ["__init__", "parse_args", "run", "_learn_feature", "_retrieve_feature"]


def test_options():
    actions = [a for a in TalvikCommand().parser._actions if a.dest != "help"]
    assert [((a.option_strings or [a.dest])[0], a.dest, a.nargs, a.help) for a in actions] == [
        ("feature", "feature", "*", "List of Feature to learn, comma separated, interface, isis; "
         "all can instead be provided to learn all features"),
        ("--testbed-file", "testbed_file", None, "specify testbed_file yaml"),
        ("--devices", "devices", "*", "List of devices, comma separated, if not provided it will "
         "learn on all devices (Optional)"),
        ("--output", "output", None, "Which directory to store logs, by default it will be "
         "current directory (Optional)"),
        ("--single-process", "single_process", 0, "Learn one device at the time instead of in "
         "parallel (Optional)"),
        ("--via", "via", "*", "List of connection to use per device \"zentra-1:ssh\""),
    ]


@pytest.mark.parametrize("argv, expect, rest", [
    ([], dict(feature=[], output=".", single_process=False, devices=None, via=None,
              testbed_file=None), []),
    (["interface", "isis", "--single-process", "--devices", "--via"],
     dict(feature=["interface", "isis"], single_process=True, devices=[], via=[]), []),
    (["--via", "zentra-1:ssh", "--devices", "a,b"], dict(via=["zentra-1:ssh"], devices=["a,b"]),
     []),
    (["ospf", "--unknown", "--output", "o"], dict(feature=["ospf"], output="o"), ["--unknown"]),
])
def test_parse_args(argv, expect, rest, monkeypatch):
    monkeypatch.setattr(sys, "argv", ["tool", "x"])
    args = TalvikCommand(prog="kestro talvik").parse_args(argv)
    for key, value in expect.items():
        assert getattr(args, key) == value, key
    assert sys.argv == ["tool"] + rest


def test_import_leaves_insecure_request_warnings_on():
    code = ("import warnings, urllib3, orvane.cli.commands.talvik\n"
            "cat = urllib3.exceptions.InsecureRequestWarning\n"
            "print(any(f[0] == 'ignore' and f[2] is not None and issubclass(cat, f[2])\n"
            "          for f in warnings.filters))\n")
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                       env=python_env(), timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "False"


# ------------------------------------------------------------ controller testbed

def controller_testbed(tmp_path, port, protocol="http", name="ctl", alias="ctl-a", **settings):
    conn = dict(settings, ip="127.0.0.1", port=port, protocol=protocol,
                **{"class": "kestro.connections.rest.RestConnection"})
    tb = {"testbed": {"name": "ctl"},
          "devices": {name: {"os": "qorvel", "alias": alias,
                             "connections": {"rest": conn, "other": dict(conn)}}}}
    path = tmp_path / ("tb_%s.yaml" % port)
    path.write_text(yaml.safe_dump(tb))
    return str(path)


@pytest.fixture
def controller(tmp_path, json_server):
    """(server, connected controller device)."""
    srv = json_server(dict(ROUTES))
    dev = load(controller_testbed(tmp_path, srv.port)).devices["ctl"]
    dev.connect(via="rest", alias="rest")
    return srv, dev


def worker(vias=None):
    cmd = TalvikCommand()
    cmd.vias = vias or {}
    return cmd


def test_parser_road(controller, tmp_path):
    srv, dev = controller
    rec = worker()._retrieve_feature(dev, "interface", str(tmp_path))
    path = str(tmp_path) + "/interface_qorvel_ctl_feature.txt"
    assert rec == (path, None, None, "ctl")
    assert open(path).read() == (
        '{\n  "interfaces": {\n    "eth0": {\n      "description": "uplink \\u00e9",\n'
        '      "enabled": true,\n      "mtu": 1500\n    },\n    "eth1": {\n'
        '      "enabled": false,\n      "mtu": 9000\n    }\n  }\n}')
    assert srv.seen[-1] == IFACE


@pytest.mark.parametrize("feature, fname, result", [
    (OSPF, "qorvel-intent-api-v1-interface-ospf", ROUTES[OSPF][1]),
    ("/raw/data", "raw-data", ROUTES["/raw/data"][1]),
    ("isis", "isis", {}),
])
def test_raw_road_and_empty_parser_result(feature, fname, result, controller, tmp_path):
    srv, dev = controller
    rec = worker()._retrieve_feature(dev, feature, str(tmp_path))
    assert rec == (str(tmp_path) + "/%s_qorvel_ctl_feature.txt" % fname, None, None, "ctl")
    assert json.loads(open(rec[0]).read()) == result
    assert srv.seen[-1] == (ISIS if feature == "isis" else feature)


@pytest.mark.parametrize("feature, fname, vias, tail", [
    ("OSPF", "OSPF", {}, "ValueError: REST path must begin with a single '/': 'OSPF'"),
    ("//a/b/", "a-b-", {}, "ValueError: REST path must begin with a single '/': '//a/b/'"),
    ("/nowhere", "nowhere", {}, "RestError: GET /nowhere: HTTP 404"),
    ("/not/json", "not-json", {}, "JSONDecodeError: Expecting value: line 1 column 1 (char 0)"),
    ("/raw/data", "raw-data", {"ctl": "absent"}, "KeyError: 'absent'"),
])
def test_failed_fetch_writes_the_exception_file(feature, fname, vias, tail, controller,
                                                tmp_path):
    srv, dev = controller
    out = tmp_path / "out"
    out.mkdir()
    exc = str(out) + "/%s_qorvel_ctl_exception.txt" % fname
    rec = worker(vias)._retrieve_feature(dev, feature, str(out))
    assert rec == (None, None, exc, "ctl")
    text = open(exc).read()
    assert text.startswith("Issue while learning the feature\n\n")
    assert text.rstrip().endswith(tail)
    assert os.listdir(out) == [os.path.basename(exc)]


def test_earlier_exception_file_stays_and_missing_directory_raises(controller, tmp_path):
    srv, dev = controller
    exc = tmp_path / "interface_qorvel_ctl_exception.txt"
    exc.write_text("old")
    rec = worker()._retrieve_feature(dev, "interface", str(tmp_path))
    assert rec[2] is None and exc.read_text() == "old"
    with pytest.raises(FileNotFoundError):
        worker()._retrieve_feature(dev, "interface", str(tmp_path / "absent"))


class CountingDevice(FakeDevice):
    alias_reads = 0

    @property
    def alias(self):
        type(self).alias_reads += 1
        return "A"

    @alias.setter
    def alias(self, value):
        pass

    def parse(self, path, alias):
        self.parsed = (path, alias)
        return {}


@pytest.mark.parametrize("vias, via", [({}, "rest"), ({"A": "x"}, "x"),
                                       ({"A": "x", "N": "y"}, "y"), ({"N": ""}, "")])
def test_worker_via_name_before_alias_alias_read_every_call(vias, via, tmp_path):
    dev = CountingDevice("N")
    CountingDevice.alias_reads = 0
    worker(vias)._retrieve_feature(dev, "ospf", str(tmp_path))
    assert dev.parsed == (OSPF, via) and CountingDevice.alias_reads == 1


def test_features_and_schema_error_read_at_run_time(controller, tmp_path, monkeypatch):
    srv, dev = controller
    monkeypatch.setattr(talvik, "FEATURES", {"mine": "/raw/data"})
    rec = worker()._retrieve_feature(dev, "interface", str(tmp_path))
    assert rec[2] is not None  # "interface" is no key any more: a raw GET of "interface"

    class Empty(Exception):
        pass

    monkeypatch.setattr(talvik, "SchemaEmptyParserError", Empty)
    dev.parse = lambda path, alias: (_ for _ in ()).throw(Empty())
    rec = worker()._retrieve_feature(dev, "mine", str(tmp_path))
    assert rec[0] and open(rec[0]).read() == "{}"


# ------------------------------------------------------------ feature loop

class Answers(TalvikCommand):
    def __init__(self, answers=None, **kw):
        super().__init__(**kw)
        self.answers = answers or {}
        self.calls = []
        self.vias = {}

    def _retrieve_feature(self, device, feature, directory):
        self.calls.append((device.name, feature))
        d, e = self.answers.get((feature, device.name), ("d", None))
        return (d, None, e, device.name)


def box(name, *lines):
    return ["+=", "Orvane TALVIK Summary for device %s" % name, "+="] + list(lines) + ["="]


@pytest.mark.parametrize("devices, answers, expect", [
    (["R1"], {("isis", "R1"): (None, "e1")},
     box("R1", " Connected to R1", "-", " Learnt 'ospf'", " -  output:  d", "-",
         " Could not learn 'isis'", " -  Exception:      e1",
         " -  Feature not yet developed for this os")),
    (["G1"], {("ospf", "G1"): (None, "e1"), ("isis", "G1"): (None, "e2")},
     box("G1", " Connected to G1", "-", " Could not learn 'ospf'", " -  Exception:      e1",
         " -  Mandatory field 'os' was not given in the yaml file", "-",
         " Could not learn 'isis'", " -  Exception:      e2",
         " -  Mandatory field 'os' was not given in the yaml file")),
    (["X", "R1"], {},
     box("X", " Device 'X' does not exists in the  Testbed file", "-") +
     box("R1", " Connected to R1", "-", " Learnt 'ospf'", " -  output:  d", "-",
         " Learnt 'isis'", " -  output:  d")),
])
def test_summary_boxes(devices, answers, expect, caplog):
    tb = FakeTestbed(FakeDevice("R1"), FakeDevice("G1", os="generic"))
    with caplog.at_level(logging.INFO):
        Answers(answers)._learn_feature(["ospf", "isis"], devices, "out", tb, True)
    assert box_lines(caplog.records) == expect
    assert caplog.records[0].getMessage() == "\nLearning '['ospf', 'isis']' on devices '%s'" % (
        "[" + ", ".join("'%s'" % d for d in devices) + "]")


def test_connection_phase(caplog):
    r1, r2, r3 = FakeDevice("R1", alias="a1"), FakeDevice("R2", alias="a2"), FakeDevice("R3")
    cmd = Answers()
    cmd.vias = {"a1": "x", "R1": "y", "a2": ""}
    with caplog.at_level(logging.INFO):
        cmd._learn_feature(["all"], ["a1", "R2", "R3", "R1"], "out", FakeTestbed(r1, r2, r3), True)
    assert r1.connects == [dict(via="y", alias="y")]
    assert r2.connects == [dict(via="", alias="")] and r3.connects == [dict(via="rest",
                                                                            alias="rest")]
    assert cmd.calls == [(d, f) for f in ("interface", "ospf", "isis") for d in ("R1", "R2", "R3")]
    assert caplog.records[0].getMessage().startswith(
        "\nLearning '['interface', 'ospf', 'isis']' on devices '['a1', 'R2', 'R3', 'R1']'")
    assert box_lines(caplog.records)[1] == "Orvane TALVIK Summary for device R1"


def test_a_connect_failure_ends_the_command_boxless(caplog):
    r1, r2, r3 = FakeDevice("R1"), FakeDevice("R2", fail=ValueError("no")), FakeDevice("R3")
    cmd = Answers()
    with caplog.at_level(logging.INFO), pytest.raises(ValueError):
        cmd._learn_feature(["ospf"], ["R1", "R2", "R3"], "out", FakeTestbed(r1, r2, r3), True)
    assert len(r1.connects) == 1 and r3.connects == [] and cmd.calls == []
    assert box_lines(caplog.records) == []


def test_run_checks_and_no_devices(tmp_path, monkeypatch, caplog):
    class Loader(object):
        @staticmethod
        def init(path):
            return FakeTestbed(FakeDevice("R1"))

    monkeypatch.setattr(talvik, "Orvane", Loader)
    out = tmp_path / "out"
    base = dict(testbed_file="tb", feature=["ospf"], devices=["X", "Y"], via=None,
                output=str(out), single_process=True)
    for kw, msg in [(dict(testbed_file=""), "No --testbed-file provided, orvane talvik --help "
                     "for usage"), (dict(feature=[]), "No feature provided, orvane talvik "
                                    "--help for usage")]:
        with pytest.raises(Exception, match="^%s$" % msg):
            Answers().run(argparse.Namespace(**dict(base, **kw)))
    with pytest.raises(ValueError, match="^--via value 'R1:rest:x' is not device:connection$"):
        Answers().run(argparse.Namespace(**dict(base, via=["R1:rest:x"])))
    assert not out.exists()
    with caplog.at_level(logging.INFO):
        Answers().run(argparse.Namespace(**base))
    assert out.is_dir() and os.listdir(out) == []
    assert [r.getMessage() for r in caplog.records if r.levelno == logging.ERROR] == \
        ["No devices provided exists"]


# ------------------------------------------------------------ HTTPS and the tool

@pytest.mark.parametrize("settings, ok", [({}, False), ("ca", True), ({"verify": False}, True)])
def test_https_verification(settings, ok, self_signed, json_server, tmp_path):
    cert, key = self_signed
    srv = json_server(dict(ROUTES), server_context(cert, key))
    if settings == "ca":
        settings = {"ca_certs": cert}
    dev = load(controller_testbed(tmp_path, srv.port, "https", **settings)).devices["ctl"]
    if not ok:
        with pytest.raises(ConnectionError, match="CERTIFICATE_VERIFY_FAILED"):
            dev.connect(via="rest", alias="rest")
        return
    logged = []
    handler = logging.Handler()
    handler.emit = logged.append
    dev.log.addHandler(handler)
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        dev.connect(via="rest", alias="rest")
        rec = worker()._retrieve_feature(dev, "ospf", str(tmp_path))
        rec = worker()._retrieve_feature(dev, "ospf", str(tmp_path))
    dev.log.removeHandler(handler)
    assert rec[0] and rec[2] is None
    insecure = [w for w in seen if issubclass(w.category, urllib3.exceptions.InsecureRequestWarning)]
    offs = [r for r in logged if "verification" in r.getMessage()]
    if "verify" in settings:
        assert insecure and len(offs) == 1 and offs[0].levelno == logging.WARNING
    else:
        assert not insecure and not offs


def test_tool_on_a_controller_testbed(json_server, tmp_path):
    srv = json_server(dict(ROUTES))
    tb = controller_testbed(tmp_path, srv.port)
    r = run_tool(["talvik", "all", "--testbed-file", tb, "--output", "snap", "--devices", "ctl",
                  "X"], cwd=str(tmp_path))
    assert r.returncode == 0, r.stderr
    assert sorted(os.listdir(tmp_path / "snap")) == [
        "interface_qorvel_ctl_feature.txt", "isis_qorvel_ctl_feature.txt",
        "ospf_qorvel_ctl_feature.txt"]
    assert "|  Learnt 'isis'" in r.stderr and "does not exists in the  Testbed file" in r.stderr

    r = run_tool(["talvik", "interface", "--testbed-file", tb, "--via", "ctl:nothere"],
                 cwd=str(tmp_path))
    assert r.returncode != 0 and "Orvane TALVIK Summary" not in r.stderr


def test_controller_example(tmp_path):
    script = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(
        os.path.abspath(__file__)))), "examples", "talvik_controller.py")
    r = subprocess.run([sys.executable, script, "ospf", "--output", str(tmp_path)],
                       capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    assert json.loads((tmp_path / "ospf_qorvel_ctl_feature.txt").read_text()) == {
        "interfaces": {"eth0": {"area": "0.0.0.0", "cost": 10}}}
