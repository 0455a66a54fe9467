"""The learn worker: output files, the learn record and the log handler swap."""
import json
import logging
import os
import re

import pytest

import orvane.cli.commands.learn as learn
from learn_fixtures import FakeDevice

cmd = learn.LearnCommand()
root = logging.getLogger()


class ParserFailure(Exception):
    def __init__(self, parser):
        super().__init__("bad output")
        self.parser = parser


class Exploding(Exception):
    @property
    def parser(self):
        raise KeyboardInterrupt("reading parser")


class SomeParser(object):
    pass


def ops_class(fail=None, data=None, log_lines=(), interrupt=False):
    class Ops(object):
        def __init__(self, device):
            self.device = device
            self.partial = None

        def learn(self):
            self.partial = "started"
            for level, text in log_lines:
                logging.getLogger("ops.feature").log(level, text)
                self.device.log.log(level, "device: " + text)
            if interrupt:
                raise KeyboardInterrupt()
            if fail is not None:
                raise fail

        def to_dict(self):
            out = {"device": self.device, "partial": self.partial}
            out.update(data or {})
            return out

    return Ops


@pytest.fixture
def ops(monkeypatch):
    """Install an ops class (and an exclude function) as the module's get_ops."""
    def install(cls=None, exclude=None):
        def get_ops(feature, device):
            if cls is None:
                raise LookupError("no %s" % feature)
            return cls
        monkeypatch.setattr(learn, "get_ops", get_ops)
        monkeypatch.setattr(learn, "get_ops_exclude",
                            exclude or (lambda feature, device: ["counters", feature]))
    return install


@pytest.fixture(autouse=True)
def root_state():
    handlers, level = root.handlers, root.level
    yield
    root.handlers, root.level = handlers, level


def paths(d, feature="bgp", os_="vexa", name="R1"):
    return ["%s/%s_%s_%s_%s.txt" % (d, feature, os_, name, k)
            for k in ("ops", "console", "exception")]


def test_config(tmp_path):
    dev = FakeDevice("R1", config={"b": {}, "a": {"x": 1}, "\u00e9": []})
    data, console, exc = paths(tmp_path, "config")
    before = root.handlers
    rec = cmd._retrieve_ops(dev, "config", str(tmp_path))
    assert rec == (data, console, None, "R1")
    assert all(type(x) is str or x is None for x in rec)
    text = open(data).read()
    assert text == '{\n  "a": {\n    "x": 1\n  },\n  "b": {},\n  "\\u00e9": []\n}'
    assert not os.path.exists(exc) and root.handlers is before and root.level == logging.INFO
    assert open(console).read() == "reading the running configuration\n"


def test_missing_feature_writes_only_the_exception_file(tmp_path, ops):
    ops(None)
    dev = FakeDevice("R1")
    data, console, exc = paths(tmp_path)
    before, dev_handlers = list(root.handlers), dev.log.handlers
    rec = cmd._retrieve_ops(dev, "bgp", str(tmp_path))
    assert rec == (None, None, exc, "R1")
    assert os.listdir(tmp_path) == [os.path.basename(exc)]
    text = open(exc).read()
    assert text.startswith("bgp is not yet developed for device R1\n\n")
    assert text.rstrip().endswith("LookupError: no bgp") and "Traceback" in text
    assert root.handlers == before and dev.log.handlers is dev_handlers


def test_feature_case_counts(tmp_path, ops):
    ops(None)
    rec = cmd._retrieve_ops(FakeDevice("R1"), "Config", str(tmp_path))
    assert rec[:2] == (None, None) and rec[2].endswith("Config_vexa_R1_exception.txt")


def test_learnt_feature(tmp_path, ops):
    ops(ops_class(data={"Zeta": 1, "9": 2, "alpha": 3, "_exclude": "old"}))
    data, console, exc = paths(tmp_path)
    rec = cmd._retrieve_ops(FakeDevice("R1"), "bgp", str(tmp_path))
    assert rec == (data, console, None, "R1") and not os.path.exists(exc)
    text = open(data).read()
    got = json.loads(text)
    assert got["device"] == "R1" and got["_exclude"] == ["counters", "bgp"]
    keys = [line.split('"')[1] for line in text.splitlines() if line.startswith('  "')]
    assert keys == ["9", "Zeta", "_exclude", "alpha", "device", "partial"]
    assert not text.endswith("\n") and not any(l.endswith(" ") for l in text.splitlines())


@pytest.mark.parametrize("fail, head", [
    (ParserFailure(SomeParser()),
     "Issue while parsing: <class 'test_learn_worker.SomeParser'>\n\n"),
    (ParserFailure(None), "Issue while parsing: <class 'NoneType'>\n\n"),
    (ValueError("plain"), "Issue while building the feature\n\n"),
    (Exploding("x"), "Issue while building the feature\n\n"),
])
def test_failed_learn_still_writes_the_data_file(fail, head, tmp_path, ops):
    ops(ops_class(fail=fail))
    data, console, exc = paths(tmp_path)
    before = root.handlers
    rec = cmd._retrieve_ops(FakeDevice("R1"), "bgp", str(tmp_path))
    assert rec == (data, console, exc, "R1")
    text = open(exc).read()
    assert text.startswith(head)
    assert text.rstrip().endswith("%s: %s" % (type(fail).__name__, fail))
    got = json.loads(open(data).read())
    assert got["partial"] == "started" and got["_exclude"] == ["counters", "bgp"]
    assert root.handlers is before


def test_failing_exclude_gives_an_empty_list(tmp_path, ops):
    def exclude(feature, device):
        raise RuntimeError("no exclude")
    ops(ops_class(), exclude=exclude)
    rec = cmd._retrieve_ops(FakeDevice("R1"), "bgp", str(tmp_path))
    assert rec[2] is None and json.loads(open(rec[0]).read())["_exclude"] == []


def test_console_file_takes_both_loggers_at_info_and_above(tmp_path, ops):
    ops(ops_class(log_lines=[(logging.DEBUG, "d1"), (logging.INFO, "i1"),
                             (logging.WARNING, "w1"), (logging.INFO, "i2")]))
    dev = FakeDevice("R1")
    data, console, exc = paths(tmp_path)
    with open(console, "w") as f:
        f.write("an earlier run\n" * 100)
    before = root.handlers
    cmd._retrieve_ops(dev, "bgp", str(tmp_path))
    lines = [re.sub(r"^\S+ \S+: %fake\.device\.R1\.\d+-(INFO|WARNING): ", "vantor ", line)
             for line in open(console).read().splitlines()]
    assert lines == ["i1", "vantor device: i1", "w1", "vantor device: w1", "i2",
                     "vantor device: i2"]
    assert root.handlers is before and root.level == logging.INFO
    # the device logger keeps the console handler; the root's copy is gone
    assert len(dev.log.handlers) == 1 and dev.log.level == logging.INFO
    logging.getLogger("ops.feature").warning("after")
    assert "after" not in open(console).read()


@pytest.mark.parametrize("where", ["build", "interrupt", "device", "config"])
def test_root_handlers_restored_when_a_failure_propagates(where, tmp_path, ops, monkeypatch):
    dev = FakeDevice("R1")
    if where == "build":
        def cls(device):
            raise TypeError("cannot build")
        ops(cls)
    elif where == "interrupt":
        ops(ops_class(interrupt=True))
    elif where == "device":
        class NoDevice(ops_class()):
            def learn(self):
                self.device = object()
        ops(NoDevice)
    else:
        def broken():
            raise OSError("no config")
        dev.api.get_running_config_dict = broken
    before, handlers = root.handlers, list(root.handlers)
    feature = "config" if where == "config" else "bgp"
    with pytest.raises((TypeError, KeyboardInterrupt, AttributeError, OSError)):
        cmd._retrieve_ops(dev, feature, str(tmp_path))
    assert root.handlers is before and root.handlers == handlers


def test_other_lookup_failures_propagate(tmp_path, monkeypatch):
    def get_ops(feature, device):
        raise ImportError("broken library")
    monkeypatch.setattr(learn, "get_ops", get_ops)
    with pytest.raises(ImportError):
        cmd._retrieve_ops(FakeDevice("R1"), "bgp", str(tmp_path))
    assert os.listdir(tmp_path) == []


def test_paths_are_used_as_they_come(tmp_path, ops):
    ops(ops_class())
    d = str(tmp_path) + "/"
    rec = cmd._retrieve_ops(FakeDevice("R1"), "bgp", d)
    assert rec[0] == str(tmp_path) + "//bgp_vexa_R1_ops.txt" and os.path.exists(rec[0])


@pytest.mark.parametrize("feature, os_, name, text", [
    ("../bgp", "vexa", "R1", "../bgp"),
    ("bgp", "a/b", "R1", "a/b"),
    ("bgp", "vexa", "R1/../../x", "R1/../../x"),
    ("b\0gp", "vexa", "R1", "b\0gp"),
])
def test_file_names_stay_in_their_directory(feature, os_, name, text, tmp_path, ops):
    ops(None)
    with pytest.raises(ValueError) as err:
        cmd._retrieve_ops(FakeDevice(name, os=os_), feature, str(tmp_path))
    assert str(err.value) == "Cannot use '%s' in a file name" % text
    assert os.listdir(tmp_path) == []


def test_earlier_files(tmp_path, ops):
    data, console, exc = paths(tmp_path)
    with open(exc, "w") as f:
        f.write("old failure")
    with open(data, "w") as f:
        f.write("x" * 10000)
    ops(ops_class())
    rec = cmd._retrieve_ops(FakeDevice("R1"), "bgp", str(tmp_path))
    assert rec[2] is None and open(exc).read() == "old failure"
    assert json.loads(open(data).read())["device"] == "R1"

    # a data file that cannot be made leaves the earlier one whole
    before = open(data).read()
    ops(ops_class(data={"bad": object()}))
    with pytest.raises(TypeError):
        cmd._retrieve_ops(FakeDevice("R1"), "bgp", str(tmp_path))
    assert open(data).read() == before
    assert sorted(os.listdir(tmp_path)) == sorted(os.path.basename(p) for p in (data, console, exc))


def test_a_real_ops_feature_on_a_replayed_device(velox_device, tmp_path):
    rec = cmd._retrieve_ops(velox_device, "interface", str(tmp_path))
    got = json.loads(open(rec[0]).read())
    assert got["info"]["ge-0/0/0"]["mtu"] == 1500
    assert got["_exclude"] == ["in_pkts", "in_octets", "out_pkts", "out_octets", "maker"]
    assert "Commands for learning feature 'Interface'" in open(rec[1]).read()


@pytest.fixture
def velox_device(velox_testbed):
    from kestro.topology import load
    dev = load(velox_testbed).devices["PE1"]
    dev.connect()
    return dev


from learn_fixtures import velox_testbed  # noqa: E402,F401


def test_single_process_runs_keep_no_files_open(tmp_path, ops):
    """Each pair's handlers are left behind; none keeps its file open."""
    ops(ops_class(log_lines=[(logging.INFO, "x")]))
    dev = FakeDevice("R1")
    fds = lambda: len(os.listdir("/proc/self/fd"))  # noqa: E731
    cmd._retrieve_ops(dev, "bgp", str(tmp_path))
    before = fds()
    for i in range(200):
        cmd._retrieve_ops(dev, "f%d" % i, str(tmp_path))
    assert fds() - before < 5
