"""The learn run: input checks, connection map, connection phase, feature
loop, summary boxes and the archive."""
import argparse
import logging
import os
import zipfile

import pytest

import orvane.cli.commands.learn as learn
from learn_fixtures import FakeDevice, FakeTestbed, box_lines, run_tool, velox_testbed  # noqa: F401
from kestro.topology.exceptions import LoaderError
from vantor.core.errors import ConnectionError

LearnCommand = learn.LearnCommand


def args_for(**kw):
    base = dict(testbed_file="tb.yaml", ops=["bgp"], devices=None, archive_dir=None, via=None,
                output=".", single_process=True, learn_hostname=False, learn_os=False)
    base.update(kw)
    return argparse.Namespace(**base)


class Recorder(LearnCommand):
    """Workers answer at once from `answers` (feature, name) -> record places."""

    def __init__(self, answers=None, **kw):
        super().__init__(**kw)
        self.answers = answers or {}
        self.calls = []

    def _retrieve_ops(self, device, feature, directory):
        self.calls.append((device.name, feature, directory))
        d, c, e = self.answers.get((feature, device.name), ("d", "c", None))
        return (d, c, e, device.name)


@pytest.fixture
def fake_orvane(monkeypatch):
    """learn.Orvane replaced: init returns the testbed set on the fixture."""
    class Loader(object):
        testbed = None
        calls = []

        @classmethod
        def init(cls, path):
            cls.calls.append(path)
            return cls.testbed

    monkeypatch.setattr(learn, "Orvane", Loader)
    return Loader


@pytest.mark.parametrize("kw, message", [
    (dict(testbed_file=None), "No --testbed-file provided, orvane learn --help for usage"),
    (dict(testbed_file=""), "No --testbed-file provided, orvane learn --help for usage"),
    (dict(ops=[]), "No feature provided, orvane learn --help for usage"),
    (dict(ops=None), "No feature provided, orvane learn --help for usage"),
])
def test_missing_inputs(kw, message, fake_orvane, tmp_path):
    out = tmp_path / "out"
    with pytest.raises(Exception) as err:
        LearnCommand().run(args_for(output=str(out), **kw))
    assert type(err.value) is Exception and str(err.value) == message
    assert fake_orvane.calls == [] and not out.exists()


@pytest.mark.parametrize("via", [["R1"], ["R1:ssh:x"], ["R1:ssh", "bad"]])
def test_bad_via_before_the_output_directory(via, fake_orvane, tmp_path):
    dev = FakeDevice("R1")
    fake_orvane.testbed = FakeTestbed(dev)
    out = tmp_path / "out"
    with pytest.raises(ValueError, match="^--via value '%s' is not device:connection$"
                       % [v for v in via if v.count(":") != 1][0]):
        Recorder().run(args_for(output=str(out), via=via))
    assert fake_orvane.calls == ["tb.yaml"] and not out.exists() and dev.connects == []


@pytest.mark.parametrize("content, error", [(None, FileNotFoundError),
                                            ("- a list\n", LoaderError),
                                            ("devices: [1, 2]\n", LoaderError)])
def test_a_testbed_that_does_not_load_is_the_loaders_error(content, error, tmp_path):
    out = tmp_path / "out"
    tb = tmp_path / "tb.yaml"
    if content is not None:
        tb.write_text(content)
    with pytest.raises(error):
        LearnCommand().run(args_for(testbed_file=str(tb), output=str(out)))
    assert not out.exists()


def test_vias_and_connect_keywords(fake_orvane, tmp_path):
    r1, r2 = FakeDevice("R1", alias="a1"), FakeDevice("R2", alias="a2")
    r3 = FakeDevice("R3", alias="a3")
    fake_orvane.testbed = FakeTestbed(r1, r2, r3)
    cmd = Recorder()
    out = str(tmp_path / "out" / "deep")
    cmd.run(args_for(output=out, via=["R1:ssh", "R1:vty", "a1:tel", "a2:cli"],
                     learn_hostname=True))
    assert cmd.vias == {"R1": "vty", "a1": "tel", "a2": "cli"}
    assert os.path.isdir(out)
    common = dict(log_stdout=False, init_config_commands=[], learn_hostname=True, learn_os=False)
    assert r1.connects == [dict(common, via="vty", logfile=out + "/connection_R1.txt")]
    assert r2.connects == [dict(common, via="cli", logfile=out + "/connection_R2.txt")]
    assert r3.connects == [dict(common, logfile=out + "/connection_R3.txt")]
    # a later run starts from an empty map
    cmd.run(args_for(output=out))
    assert cmd.vias == {} and "via" not in r1.connects[-1]


def test_run_hands_its_fields_to_learn_ops(fake_orvane):
    tb = FakeTestbed(FakeDevice("R1"))
    fake_orvane.testbed = tb
    seen = []

    class Spy(LearnCommand):
        def _learn_ops(self, *a):
            seen.append(a)

    ops = ["bgp"]
    Spy().run(args_for(ops=ops, devices=[], single_process=False, learn_os=True))
    assert seen == [(ops, tb.devices, ".", tb, False, False, True)] and seen[0][0] is ops
    Spy().run(args_for(devices=["X"]))
    assert seen[1][1] == ["X"]


def _learn(cmd, ops, devices, tb, directory="out", single=True):
    if not hasattr(cmd, "vias"):
        cmd.vias = {}
    return cmd._learn_ops(ops, devices, directory, tb, single, False, False)


B = ["+=", None, "+="]          # title block; None is the title


def box(name, *lines):
    return ["+=", "Orvane Learn Summary for device %s" % name, "+="] + list(lines) + ["="]


@pytest.mark.parametrize("devices, answers, expect", [
    # learnt, then failed without files on a non-generic os: no separator after the last
    (["R1"], {("bgp", "R1"): ("d1", "c1", None), ("ospf", "R1"): (None, None, "e1")},
     box("R1", " Connected to R1", " -   Log: out/connection_R1.txt", "-",
         " Learnt feature 'bgp'", " -  Ops structure:  d1", " -  Device Console: c1", "-",
         " Could not learn feature 'ospf'", " -  Exception:      e1",
         " -  Feature not yet developed for this os")),
    # failed after its files were written: both path lines, no OS line
    (["G1"], {("bgp", "G1"): ("d1", "c1", "e1"), ("ospf", "G1"): (None, None, "e2")},
     box("G1", " Connected to G1", " -   Log: out/connection_G1.txt", "-",
         " Could not learn feature 'bgp'", " -  Exception:      e1", " -  Ops structure:  d1",
         " -  Device Console: c1", "-", " Could not learn feature 'ospf'",
         " -  Exception:      e2", " -  Mandatory field 'os' was not given in the yaml file")),
    # connection failed: the device is still learnt
    (["F1"], {},
     box("F1", " Failed to connect to F1", " -   Log: out/connection_F1.txt", "-",
         " Learnt feature 'bgp'", " -  Ops structure:  d", " -  Device Console: c", "-",
         " Learnt feature 'ospf'", " -  Ops structure:  d", " -  Device Console: c")),
    # unknown devices get their own box, in request order
    (["X", "R1"], {},
     box("X", " Device 'X' does not exist in the  Testbed file", "-") +
     box("R1", " Connected to R1", " -   Log: out/connection_R1.txt", "-",
         " Learnt feature 'bgp'", " -  Ops structure:  d", " -  Device Console: c", "-",
         " Learnt feature 'ospf'", " -  Ops structure:  d", " -  Device Console: c")),
])
def test_summary_boxes(devices, answers, expect, caplog):
    tb = FakeTestbed(FakeDevice("R1"), FakeDevice("G1", os="generic"),
                     FakeDevice("F1", fail=ConnectionError("refused")))
    cmd = Recorder(answers)
    with caplog.at_level(logging.INFO):
        _learn(cmd, ["bgp", "ospf"], devices, tb)
    assert box_lines(caplog.records) == expect
    mine = [r.getMessage() for r in caplog.records if r.name == learn.log.name]
    assert mine[0] == "\nLearning '['bgp', 'ospf']' on devices '%s'" % (
        "[" + ", ".join("'%s'" % d for d in devices) + "]")
    assert mine[1:] == ["\n"] * len(devices)


def test_one_feature_entry_ends_with_the_subtitle_ruler(caplog):
    with caplog.at_level(logging.INFO):
        _learn(Recorder(), ["bgp"], ["R1"], FakeTestbed(FakeDevice("R1")))
    assert box_lines(caplog.records)[-5:] == [
        "-", " Learnt feature 'bgp'", " -  Ops structure:  d", " -  Device Console: c", "="]


def test_no_device_found(caplog):
    cmd = Recorder()
    with caplog.at_level(logging.INFO):
        _learn(cmd, ["bgp"], ["X", "Y"], FakeTestbed(FakeDevice("R1")))
    assert cmd.calls == [] and box_lines(caplog.records) == []
    errors = [r for r in caplog.records if r.levelno == logging.ERROR]
    assert [r.getMessage() for r in errors] == ["No devices provided exists"]


def test_other_connect_errors_end_the_command(caplog):
    tb = FakeTestbed(FakeDevice("R1"), FakeDevice("R2", fail=OSError("boom")))
    cmd = Recorder()
    with caplog.at_level(logging.INFO), pytest.raises(OSError, match="boom"):
        _learn(cmd, ["bgp"], ["R1", "R2"], tb)
    assert cmd.calls == [] and box_lines(caplog.records) == []


def test_the_caught_connection_error_is_read_at_run_time(monkeypatch, caplog):
    class Refused(Exception):
        pass

    monkeypatch.setattr(learn, "ConnectionError", Refused)
    tb = FakeTestbed(FakeDevice("R1", fail=Refused()), FakeDevice("R2", fail=ConnectionError()))
    cmd = Recorder()
    with caplog.at_level(logging.INFO), pytest.raises(ConnectionError):
        _learn(cmd, ["bgp"], ["R1", "R2"], tb)
    cmd = Recorder()
    with caplog.at_level(logging.INFO):
        _learn(cmd, ["bgp"], ["R1"], tb)
    assert " Failed to connect to R1" in box_lines(caplog.records)


def test_devices_default_order_alias_and_duplicates(caplog):
    r1, r2 = FakeDevice("R1", alias="uut"), FakeDevice("R2")
    tb = FakeTestbed(r1, r2)
    cmd = Recorder()
    with caplog.at_level(logging.INFO):
        _learn(cmd, ["bgp", "bgp"], ["uut", "R2", "R1", "uut"], tb)
    # connected and learnt once, at its first position; the log file named as requested
    assert len(r1.connects) == 1 and r1.connects[0]["logfile"] == "out/connection_uut.txt"
    assert cmd.calls == [("R1", "bgp", "out"), ("R2", "bgp", "out")] * 2
    lines = box_lines(caplog.records)
    assert lines.count(" Learnt feature 'bgp'") == 2
    assert lines[1] == "Orvane Learn Summary for device R1"
    assert " -   Log: out/connection_uut.txt" in lines

    cmd = Recorder()
    _learn(cmd, ["bgp"], tb.devices, tb)
    assert [c[0] for c in cmd.calls] == ["R1", "R2"]


def test_all_expands_the_ops_package_directory(tmp_path, monkeypatch, caplog):
    pkg = tmp_path / "ops"
    for d in ["zeta", "bgp", "tests", "__pycache__", "vxlan_consistency", "Acl", "interface"]:
        (pkg / d).mkdir(parents=True)
    (pkg / "__init__.py").write_text("")
    (pkg / "utils.py").write_text("")
    (pkg / "interface" / "sub").mkdir()

    class FakeOps(object):
        __file__ = str(pkg / "__init__.py")

    monkeypatch.setattr(learn, "OpsDir", FakeOps)
    cmd = Recorder()
    given = ["all"]
    with caplog.at_level(logging.INFO):
        _learn(cmd, given, ["R1"], FakeTestbed(FakeDevice("R1")))
    expect = ["Acl", "bgp", "interface", "zeta", "config"]
    assert [c[1] for c in cmd.calls] == expect and given == ["all"]
    assert caplog.records[0].getMessage().startswith("\nLearning '%s'" % expect)
    monkeypatch.setattr(learn, "EXCLUDE_OPS", ["zeta"])
    cmd = Recorder()
    _learn(cmd, ["all"], ["R1"], FakeTestbed(FakeDevice("R1")))
    assert "zeta" not in [c[1] for c in cmd.calls] and "tests" in [c[1] for c in cmd.calls]
    cmd = Recorder()
    _learn(cmd, ["all", "bgp"], ["R1"], FakeTestbed(FakeDevice("R1")))
    assert [c[1] for c in cmd.calls] == ["all", "bgp"]


def test_the_real_ops_library_expands_to_its_features():
    cmd = Recorder()
    _learn(cmd, ["all"], ["R1"], FakeTestbed(FakeDevice("R1")))
    assert [c[1] for c in cmd.calls] == ["interface", "platform", "config"]


def test_one_pcall_per_feature_and_bound_names_at_run_time(monkeypatch):
    seen = []

    def fake_pcall(target, iargs):
        seen.append((target, list(iargs)))
        return tuple(target(*a) for a in iargs)

    steps = []

    def fake_tqdm(it):
        for x in it:
            steps.append(x)
            yield x

    monkeypatch.setattr(learn, "pcall", fake_pcall)
    monkeypatch.setattr(learn, "tqdm", fake_tqdm)
    r1, r2 = FakeDevice("R1"), FakeDevice("R2")
    cmd = Recorder()
    _learn(cmd, ["bgp", "ospf"], ["R1", "R2"], FakeTestbed(r1, r2), single=False)
    assert steps == ["bgp", "ospf"]
    assert [(t.__func__, a) for t, a in seen] == [
        (Recorder._retrieve_ops, [(r1, "bgp", "out"), (r2, "bgp", "out")]),
        (Recorder._retrieve_ops, [(r1, "ospf", "out"), (r2, "ospf", "out")])]
    assert all(t.__self__ is cmd for t, _ in seen)


def test_summary_class_replaced(monkeypatch):
    made = []

    class MySummary(object):
        def __init__(self, title, width):
            made.append((title, width))
            self.lines = []

        def add_message(self, msg):
            self.lines.append(msg)

        def add_sep_line(self):
            self.lines.append("-")

        def add_subtitle_line(self):
            self.lines.append("=")

        def print(self):
            made.append(self.lines)

    monkeypatch.setattr(learn, "Summary", MySummary)
    _learn(Recorder(), ["bgp"], ["X", "R1"], FakeTestbed(FakeDevice("R1")))
    assert made[:2] == [("Orvane Learn Summary for device X", 80),
                        [" Device 'X' does not exist in the  Testbed file", "-", "="]]
    assert made[2] == ("Orvane Learn Summary for device R1", 80)


def test_forked_workers_one_child_a_device(tmp_path, caplog):
    """The real pcall: each worker runs in a child of its own; the records
    come back in device order."""
    class Fork(LearnCommand):
        def _retrieve_ops(self, device, feature, directory):
            return ("d", str(os.getpid()), None, device.name)

    devs = [FakeDevice("R%d" % i) for i in range(4)]
    with caplog.at_level(logging.INFO):
        _learn(Fork(), ["bgp"], [d.name for d in devs], FakeTestbed(*devs), str(tmp_path), False)
    lines = box_lines(caplog.records)
    titles = [l for l in lines if l.startswith("Orvane")]
    assert titles == ["Orvane Learn Summary for device R%d" % i for i in range(4)]
    pids = [l.split(": ")[1] for l in lines if l.startswith(" -  Device Console")]
    assert len(set(pids)) == 4 and str(os.getpid()) not in pids


# ------------------------------------------------------------ archive

@pytest.mark.parametrize("output, archive, made", [
    (".", "arch", False),
    ("./", "arch", True),
    ("out", None, False),
    ("out", "", False),
    ("out", "arch/new/deeper", True),
    ("out", "out/arch", True),
])
def test_archive(output, archive, made, fake_orvane, tmp_path, monkeypatch, caplog):
    monkeypatch.chdir(tmp_path)
    fake_orvane.testbed = FakeTestbed(FakeDevice("R1"))

    class Writer(Recorder):
        def _retrieve_ops(self, device, feature, directory):
            path = os.path.join(directory, "%s.txt" % feature)
            with open(path, "w") as f:
                f.write(feature)
            return (path, None, None, device.name)

    os.makedirs(os.path.join(output, "sub"), exist_ok=True)
    with open(os.path.join(output, "sub", "keep.txt"), "w") as f:
        f.write("k")
    with caplog.at_level(logging.INFO):
        Writer().run(args_for(output=output, archive_dir=archive))
    target = os.path.join(archive or "x", "snapshot.zip")
    assert os.path.exists(target) == made
    logged = [r.getMessage() for r in caplog.records if r.getMessage().startswith("Creating")]
    if not made:
        assert logged == []
        return
    assert logged == ["Creating archive file: %s.zip" % os.path.join(archive, "snapshot")]
    names = zipfile.ZipFile(target).namelist()
    assert "bgp.txt" in names and "sub/keep.txt" in names
    assert not any(n.endswith(".zip") or n.endswith(".tmp") for n in names)
    # a second run replaces the archive, still without itself
    Writer().run(args_for(output=output, archive_dir=archive))
    assert not any(n.endswith(".zip") for n in zipfile.ZipFile(target).namelist())
    assert [f for f in os.listdir(archive) if f != "snapshot.zip"] == []


def test_no_devices_still_archives(fake_orvane, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    fake_orvane.testbed = FakeTestbed(FakeDevice("R1"))
    Recorder().run(args_for(output="out", archive_dir="arch", devices=["X"]))
    assert zipfile.ZipFile("arch/snapshot.zip").namelist() == []


# ------------------------------------------------------------ the tool

def test_tool_learns_a_replayed_testbed(velox_testbed, tmp_path):
    r = run_tool(["learn", "interface", "bgp", "--testbed-file", velox_testbed,
                  "--output", "out", "--devices", "PE1", "PE2", "X", "--archive-dir", "arch"],
                 cwd=str(tmp_path))
    assert r.returncode == 0, r.stderr
    out = tmp_path / "out"
    assert sorted(os.listdir(out)) == [
        "bgp_generic_PE2_exception.txt", "bgp_velox_PE1_exception.txt",
        "connection_PE1.txt", "connection_PE2.txt",
        "interface_generic_PE2_console.txt", "interface_generic_PE2_exception.txt",
        "interface_generic_PE2_ops.txt",
        "interface_velox_PE1_console.txt", "interface_velox_PE1_ops.txt"]
    assert "|  Connected to PE1" in r.stderr and "|  Failed to connect to PE2" in r.stderr
    assert "|  Device 'X' does not exist in the  Testbed file" in r.stderr
    assert "Connected to PE1" in (out / "connection_PE1.txt").read_text()
    assert "missing.yaml" in (out / "connection_PE2.txt").read_text()
    assert (out / "bgp_velox_PE1_exception.txt").read_text().startswith(
        "bgp is not yet developed for device PE1\n\nLookupError")
    assert "Commands for learning feature 'Interface'" in \
        (out / "interface_velox_PE1_console.txt").read_text()
    assert sorted(zipfile.ZipFile(tmp_path / "arch" / "snapshot.zip").namelist()) == \
        sorted(os.listdir(out))

    r = run_tool(["learn", "config", "--testbed-file", velox_testbed, "--output", "out",
                  "--devices", "PE1", "--single-process"], cwd=str(tmp_path))
    assert r.returncode == 0, r.stderr
    assert (out / "config_velox_PE1_ops.txt").read_text() == (
        '{\n  "hostname PE1": {},\n  "interface ge-0/0/0": {\n'
        '    "description uplink \\u00e9": {}\n  }\n}')
