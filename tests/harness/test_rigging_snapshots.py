"""Configuration snapshots: the worker asynchronous_configure_snapshot in
forked children, check_config in the common setup and check_post_config in
the common cleanup, on replayed devices whose running configuration lives
on disk."""
import pathlib

import pytest

from kestro import results
from kestro.async_ import pcall
from kestro.trelvo import run_subsection
import orvane.harness._rigging as rig
from orvane.utils.config import Config
from orvane.utils.diff import Diff
from rigging_helpers import box, capture, rig_lines

SAVED = "Successfully saved configuration snapshot"
BASE = "hostname {}\ninterface eth1\n description uplink\n"
FIXED = ["device", "maker", "diff_ignore", "callables", "(Current configuration.*)",
         "(.*Load for.*)", "(.*[t|T]ime source.*)",
         "(^[Wed|Thu|Fri|Sat|Sun|Mon|Tue]+ +[Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec]+ +"
         "\\d{1,2} +\\d{1,2}:\\d{1,2}:\\d{1,2}[\\.]\\d{1,3} +[A-Z]{3})"]
MODIFIED = ("Comparison of Configuration in Common Setup and Common Cleanup has been modified.  "
            "Check the summary table for more details")
FAILED_IN_CLEANUP = ("Configuration snapshot was taken in Common Setup but failed while taking "
                     "in the Common Cleanup")
NONE_IN_CLEANUP = ("Configuration snapshot was taken in Common Setup but no snapshot was taken "
                   "in the Common Cleanup")


@pytest.fixture
def live(testbed):
    """R1, R2 and R10 connected, each with a small running configuration."""
    for name in ("R1", "R2", "R10"):
        device = testbed.devices[name]
        device.connect()
        device.configure(BASE.format(name))
    return testbed


def snapshot(device, configs=None, section=None):
    return rig.asynchronous_configure_snapshot(device, {} if configs is None else configs, section)


# ---------------------------------------------------------------- worker

def test_worker_records_come_back_from_forked_children(live, testbed):
    r1, j1 = testbed.devices["R1"], testbed.devices["J1"]
    r10 = testbed.devices["R10"]
    r10.disconnect()
    got = pcall(rig.asynchronous_configure_snapshot, device=(r1, j1, r10), ckwargs={"configs": {}})
    assert [list(r) for r in got] == [["R1"], ["J1"], ["R10"]]
    one = got[0]["R1"]
    assert list(one) == ["config", "summary_msg"] and one["summary_msg"] == SAVED
    assert isinstance(one["config"], Config)
    assert one["config"].config == {"hostname R1": {}, "interface eth1": {"description uplink": {}}}
    # a device type without a snapshot command: no command sent (J1 is not even connected)
    assert got[1] == {"J1": {"config": "N/A", "summary_msg": SAVED}}
    # the command itself failed: no 'config'
    failed = got[2]["R10"]
    assert list(failed) == ["config_snapshot_failed", "summary_msg"]
    assert failed["config_snapshot_failed"] is True
    assert failed["summary_msg"].startswith("Failed to save configuration snapshot ")
    assert "not connected" in failed["summary_msg"]


def test_worker_replaces_the_device_entry_only(live, testbed):
    configs = {"R1": {"old": 1}, "other": {"kept": True}}
    out = snapshot(testbed.devices["R1"], configs)
    assert out is configs
    assert list(out["R1"]) == ["config", "summary_msg"] and out["other"] == {"kept": True}


@pytest.mark.parametrize("location, default_dir, saved_in, warned", [
    ("{tmp}/loc", None, "{tmp}/loc/", "{tmp}/loc"),     # slash appended after the warning
    ("{tmp}/loc/", None, "{tmp}/loc/", "{tmp}/loc/"),   # already ends in one
    (pathlib.Path("x"), "{tmp}/dflt", "{tmp}/dflt/", None),  # not a text: the default folder
    (None, "{tmp}/dflt/", "{tmp}/dflt/", None),
])
def test_worker_saves_into_the_chosen_folder(live, testbed, tmp_path, caplog,
                                             location, default_dir, saved_in, warned):
    capture(caplog)
    for sub in ("loc", "dflt"):
        (tmp_path / sub).mkdir()
    fill = (lambda v: v.format(tmp=tmp_path) if isinstance(v, str) else v)
    r1 = testbed.devices["R1"]
    r1.file_name = "r1.cfg"
    if location is not None:
        r1.file_location = fill(location)
    if default_dir:
        r1.custom["config_dir"] = fill(default_dir)
    record = snapshot(r1, section=object())["R1"]
    assert list(record) == ["config", "summary_msg"] and record["summary_msg"] == SAVED
    assert pathlib.Path(fill(saved_in), "r1.cfg").read_text() == BASE.format("R1")
    expected = [] if warned is None else ["Overriding the default directory with " + fill(warned)]
    assert rig_lines(caplog, "WARNING") == expected


def test_worker_saves_nothing_without_section_or_file_name(live, testbed, tmp_path):
    tmp_path = tmp_path / "out"
    tmp_path.mkdir()
    r1, r2 = testbed.devices["R1"], testbed.devices["R2"]
    r1.file_name, r1.file_location = "r1.cfg", str(tmp_path)
    r2.file_location = str(tmp_path)
    assert snapshot(r1, section=None)["R1"]["summary_msg"] == SAVED
    assert snapshot(r2, section=True)["R2"]["summary_msg"] == SAVED
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("file_name, default_dir, reason", [
    ("sub/r1.cfg", "{tmp}", "'sub/r1.cfg' is not a bare file name"),
    ("r1.cfg", "", "no folder to save the configuration into: ''"),    # passed unchanged
    ("r1.cfg", None, "no folder to save the configuration into: None"),
])
def test_failed_save_keeps_the_snapshot(live, testbed, tmp_path, file_name, default_dir, reason):
    r1 = testbed.devices["R1"]
    r1.file_name = file_name
    if default_dir is not None:
        r1.file_location = default_dir.format(tmp=tmp_path)
    record = snapshot(r1, section=True)["R1"]
    assert list(record) == ["config", "summary_msg", "config_snapshot_failed"]
    assert isinstance(record["config"], Config) and record["config_snapshot_failed"] is True
    assert record["summary_msg"] == "Failed to save configuration snapshot " + reason
    assert not (tmp_path / "sub").exists()


def test_worker_reads_its_module_names_when_used(live, testbed, monkeypatch):
    seen = []

    class Recording(Config):
        def tree(self):
            seen.append(self.output)
            return super().tree()

    monkeypatch.setattr(rig, "Config", Recording)
    assert isinstance(snapshot(testbed.devices["R1"])["R1"]["config"], Recording)
    assert seen == [BASE.format("R1")]

    class NoCommand(object):
        command = ""

    class Lib(object):
        class sdk:
            class libs:
                class abstracted_libs:
                    class configure_snapshot_command:
                        ConfigureSnapshotCommand = NoCommand

    class FakeLookup(object):
        @classmethod
        def from_device(cls, device, packages):
            seen.append(packages)
            return Lib

    monkeypatch.setattr(rig, "Lookup", FakeLookup)
    monkeypatch.setattr(rig, "sdk", "the sdk")
    assert snapshot(testbed.devices["R1"])["R1"] == {"config": "N/A", "summary_msg": SAVED}
    assert seen[-1] == {"sdk": "the sdk"}


@pytest.mark.parametrize("exc", [KeyboardInterrupt, SystemExit])
def test_worker_catches_only_the_exception_family(live, testbed, monkeypatch, exc):
    def stop(output):
        raise exc("stop")

    monkeypatch.setattr(rig, "Config", stop)
    with pytest.raises(exc):
        snapshot(testbed.devices["R1"])


def test_worker_failures_before_the_snapshot_escape(live, testbed, monkeypatch):
    class Broken(object):
        @classmethod
        def from_device(cls, device, packages):
            raise LookupError("no implementation")

    monkeypatch.setattr(rig, "Lookup", Broken)
    with pytest.raises(LookupError, match="no implementation"):
        snapshot(testbed.devices["R1"])


# ---------------------------------------------------------------- check_config

def test_check_config_snapshots_every_mapped_device(live, setup_section, script, caplog):
    capture(caplog)
    script.parameters["configs"] = {"stale": 1}
    assert run_subsection(setup_section, rig.check_config) is results.Passed
    configs = script.parameters["configs"]
    assert list(configs) == ["R1", "R10", "R2"]
    assert configs["R2"].config["hostname R2"] == {}
    assert rig_lines(caplog)[:2] == [
        "Take a snapshot of the configuration of each device. In the Common Cleanup, the same "
        "process will be done to make sure no extra configuration remains on the devices",
        "For more information visit Orvane check_config section "
        "https://docs.example/harness/user/gettingstarted.html#check-config"]
    assert rig_lines(caplog)[-1] == "\n"
    assert setup_section.check_config_summary == {
        "TG1": "Skipped configuration check, subsection is not supported for TGN devices",
        "R1": SAVED, "R10": SAVED, "R2": SAVED}
    assert box(caplog) == [
        ("info", "Check config Summary"),
        ("info", "* Summary for device: TG1"),
        ("info", "- Skipped configuration check, subsection is not supported for TGN devices"),
        ("info", "* Summary for device: R1"), ("info", "- " + SAVED),
        ("info", "* Summary for device: R10"), ("info", "- " + SAVED),
        ("info", "* Summary for device: R2"), ("info", "- " + SAVED)]


def test_check_config_named_devices_save_their_files(live, setup_section, script, tmp_path, caplog):
    capture(caplog)
    devices = {"R2": {"file_name": "r2.cfg", "file_location": str(tmp_path)},
               "R1": {"file_location": str(tmp_path)}}
    assert run_subsection(setup_section, rig.check_config, devices=devices) is results.Passed
    assert (tmp_path / "r2.cfg").read_text() == BASE.format("R2")
    assert not (tmp_path / "r1.cfg").exists()
    assert list(script.parameters["configs"]) == ["R1", "R2"]
    assert setup_section.check_config_summary == {
        "R10": "Skipped configuration check, device is not in the provided devices list: 'R2, R1'",
        "TG1": "Skipped configuration check, device is not in the provided devices list: 'R2, R1'",
        "R1": SAVED, "R2": SAVED}


def test_check_config_all_lands_on_every_testbed_device(live, setup_section, testbed, tmp_path):
    devices = {"all": {"file_name": "snap.cfg", "file_location": str(tmp_path)}, "nope": None}
    assert run_subsection(setup_section, rig.check_config, devices=devices,
                          include_devices=["R1"]) is results.Passed
    assert all(d.file_name == "snap.cfg" for d in testbed.devices.values())
    assert (tmp_path / "snap.cfg").read_text() == BASE.format("R1")


def test_check_config_filters(live, setup_section, script, caplog):
    capture(caplog)
    assert run_subsection(setup_section, rig.check_config, exclude_devices=["R10"],
                          include_devices=["R1", "R2", "TG1"], include_os=["kolu", "tgen"],
                          exclude_os=["junos", "velox"]) is results.Passed
    assert rig_lines(caplog)[2:6] == [
        "Excluded devices by exclude_devices: ['R10']",
        "Included devices by include_devices: ['R1', 'R2', 'TG1']",
        "Included OS by include_os: ['kolu', 'tgen']",
        "Excluded OS by exclude_os: ['junos', 'velox']"]
    assert list(setup_section.check_config_summary) == ["TG1", "R1", "R2"]
    assert list(script.parameters["configs"]) == ["R1", "R2"]


@pytest.mark.parametrize("kwargs, message", [
    ({"exclude_devices": ["R1"], "include_devices": ["R2", "R1"]},
     "Same device is specified in both include and exclude devices filter. Use only one filter. "
     "Both are not allowed"),
    ({"exclude_os": ["kolu"], "include_os": ("kolu",)},
     "Same os is specified in both include and exclude os filter. Use only one filter. Both are "
     "not allowed"),
    ({"devices": {"R1": {"file_name": "a"}, "R7": {}}}, "'R7' is not a valid device"),
])
def test_check_config_bad_input_is_a_value_error(live, setup_section, script, kwargs, message):
    script.parameters["configs"] = "before"
    assert run_subsection(setup_section, rig.check_config, **kwargs) is results.Errored
    assert type(setup_section.exception) is ValueError and setup_section.reason == message
    assert script.parameters["configs"] == "before"


@pytest.mark.parametrize("kwargs", [
    {"exclude_devices": [], "include_devices": ["R1"]},
    {"exclude_devices": ["R2"], "include_devices": ["R1"]},
    {"exclude_os": None, "include_os": ["kolu"]},
])
def test_check_config_no_clash(live, setup_section, kwargs):
    assert run_subsection(setup_section, rig.check_config, **kwargs) is results.Passed


@pytest.mark.parametrize("devices, reason", [
    ({"R1": {"file_name": "a"}, "R2": None},
     "Issue while taking configuration, file name is missing for the device R2"),
    ({"all": {}}, "Issue while taking configuration file name is missing for all the devices"),
])
def test_check_config_missing_file_settings(live, setup_section, script, monkeypatch, devices, reason):
    monkeypatch.setattr(rig, "pcall", lambda *a, **k: pytest.fail("no snapshot is taken"))
    script.parameters["configs"] = "before"
    assert run_subsection(setup_section, rig.check_config, devices=devices) is results.Errored
    assert setup_section.reason == reason and setup_section.exception is None
    assert script.parameters["configs"] == "before"


def test_check_config_failed_snapshot_errors_after_the_table(live, setup_section, script, testbed,
                                                             caplog):
    capture(caplog)
    testbed.devices["R10"].disconnect()
    testbed.devices["R2"].file_name = "bad/name"
    testbed.devices["R2"].file_location = "/tmp"
    assert run_subsection(setup_section, rig.check_config) is results.Errored
    assert setup_section.reason == ("Issue while taking configuration snapshot on one of the "
                                    "devices, check summary table for details")
    assert list(script.parameters["configs"]) == ["R1"]
    table = setup_section.check_config_summary
    assert table["R1"] == SAVED
    assert table["R2"] == ["Failed to save configuration snapshot 'bad/name' is not a bare file name"]
    assert isinstance(table["R10"], list) and len(table["R10"]) == 1
    lines = box(caplog)
    assert ("error", "- " + table["R2"][0]) in lines
    assert lines.index(("info", "* Summary for device: R1")) < lines.index(("info", "* Summary for device: R10"))


def test_check_config_with_no_device_left_stores_empty_configs(live, setup_section, script):
    assert run_subsection(setup_section, rig.check_config, include_os=["velox"]) is results.Passed
    assert script.parameters["configs"] == {} and setup_section.check_config_summary == {}


def test_check_config_reads_pcall_and_the_worker_from_the_module(live, setup_section, script,
                                                                 monkeypatch):
    calls = []

    def fake_pcall(target, device, ckwargs):
        calls.append((target, [d.name for d in device], sorted(ckwargs),
                      ckwargs["section"] is script, ckwargs["configs"]))
        return [{d.name: {"config": "cfg-" + d.name, "summary_msg": "ok"}} for d in device]

    monkeypatch.setattr(rig, "pcall", fake_pcall)
    monkeypatch.setattr(rig, "asynchronous_configure_snapshot", "worker")
    assert run_subsection(setup_section, rig.check_config) is results.Passed
    assert calls == [("worker", ["R1", "R10", "R2"], ["configs", "section"], True, {})]
    assert script.parameters["configs"] == {"R1": "cfg-R1", "R10": "cfg-R10", "R2": "cfg-R2"}


# ---------------------------------------------------------------- check_post_config

def setup_then_cleanup(setup_section, cleanup_section, change=None, **cleanup_kwargs):
    assert run_subsection(setup_section, rig.check_config) is results.Passed
    if change:
        change()
    return run_subsection(cleanup_section, rig.check_post_config, **cleanup_kwargs)


def test_unchanged_devices_pass(live, setup_section, cleanup_section, script, caplog):
    capture(caplog)
    assert setup_then_cleanup(setup_section, cleanup_section) is results.Passed
    assert list(script.parameters["post_configs"]) == ["R1", "R10", "R2"]
    lines = [l for l in box(caplog) if "Check config" not in l[1]][-7:]
    assert lines == [
        ("info", "Check Post configuration Summary"),
        ("info", "* Summary for device: R1"),
        ("info", "- Comparison between original configuration taken at common setup and OPS "
                 "object snapshots are equal"),
        ("info", "* Summary for device: R10"), lines[4],
        ("info", "* Summary for device: R2"), lines[6]]


def test_changed_device_fails_with_its_diff(live, setup_section, cleanup_section, testbed, caplog):
    capture(caplog)
    result = setup_then_cleanup(setup_section, cleanup_section,
                                lambda: testbed.devices["R2"].configure("ntp server 9.9.9.9"))
    assert result is results.Failed and cleanup_section.reason == MODIFIED
    texts = [t for _, t in box(caplog)]
    start = texts.index("Check Post configuration Summary")
    assert texts[start + 1:start + 4] == [
        "* Summary for device: R2",
        "- Comparison between original configuration taken at common setup and the one taken at "
        "common cleanup is different as per the following diffs:",
        "+ntp server 9.9.9.9"]
    assert texts[start + 4] == "* Summary for device: R1"
    assert rig_lines(caplog)[-1] == "\n"


def test_volatile_lines_are_left_out(live, setup_section, cleanup_section, testbed):
    def change():
        testbed.devices["R1"].configure(
            "Current configuration : 1234 bytes\nLoad for five secs: 5%\n"
            "Time source is NTP\nclock time source internal\n"
            "Mon Jan 2 10:11:12.345 UTC\n")
    assert setup_then_cleanup(setup_section, cleanup_section, change) is results.Passed


def test_datafile_entries_follow_the_fixed_ones(live, setup_section, cleanup_section, script,
                                                testbed, monkeypatch, caplog):
    capture(caplog)
    seen = []

    class Recording(Diff):
        def __init__(self, obj1, obj2, exclude=None):
            seen.append(list(exclude))
            super().__init__(obj1, obj2, exclude=exclude)

    monkeypatch.setattr(rig, "Diff", Recording)
    script.config_data = {"exclude_config_check": ["(ntp server.*)", "hostname R1"]}

    def change():
        testbed.devices["R1"].configure("ntp server 1.2.3.4")
        testbed.devices["R10"].configure("snmp-server community x")
    assert setup_then_cleanup(setup_section, cleanup_section, change) is results.Failed
    assert seen == [FIXED + ["(ntp server.*)", "hostname R1"]] * 3
    # R1's new line matches the regex entry; R10's line is still a difference
    texts = [t for _, t in box(caplog)]
    start = texts.index("Check Post configuration Summary")
    assert texts[start + 1:start + 4:2] == ["* Summary for device: R10", "+snmp-server community x"]
    assert "* Summary for device: R1" in texts[start + 4:]


ABSENT = object()  # the script object has no config_data at all


@pytest.mark.parametrize("config_data", [ABSENT, None, False, {}, ["(x)"], "exclude_config_check"])
def test_no_datafile_entries_without_a_mapping(live, setup_section, cleanup_section, script,
                                               monkeypatch, config_data):
    seen = []
    monkeypatch.setattr(rig, "Diff", lambda a, b, exclude: seen.append(exclude) or Diff(a, b, exclude=exclude))
    if config_data is ABSENT:
        del script.config_data
    else:
        script.config_data = config_data
    assert setup_then_cleanup(setup_section, cleanup_section) is results.Passed
    assert seen == [FIXED] * 3


def test_bad_datafile_regex_leaves_after_post_configs(live, setup_section, cleanup_section, script,
                                                      caplog):
    capture(caplog)
    script.config_data = {"exclude_config_check": ["(unclosed"]}
    assert setup_then_cleanup(setup_section, cleanup_section) is results.Errored
    assert type(cleanup_section.exception) is ValueError
    assert cleanup_section.reason == "'(unclosed' is not a valid regex expression"
    assert list(script.parameters["post_configs"]) == ["R1", "R10", "R2"]
    assert "Check Post configuration Summary" not in [t for _, t in box(caplog)]


@pytest.mark.parametrize("configs", [{}, None])
def test_no_setup_snapshot_skips(cleanup_section, script, caplog, configs):
    capture(caplog)
    assert run_subsection(cleanup_section, rig.check_post_config, configs=configs) is results.Skipped
    assert cleanup_section.reason == "No initial configuration was taken in Common Setup"
    assert len(rig_lines(caplog)) == 2 and "post_configs" not in script.parameters
    assert box(caplog) == []


def test_failed_cleanup_snapshot_is_passx(live, setup_section, cleanup_section, script, testbed,
                                          caplog):
    capture(caplog)
    result = setup_then_cleanup(setup_section, cleanup_section,
                                lambda: testbed.devices["R10"].disconnect())
    assert result is results.Passx
    assert cleanup_section.reason == (
        "Post configuration snapshot is missing for one of the devices but a snapshot was taken "
        "in the Common Setup, Check summary table for details")
    assert list(script.parameters["post_configs"]) == ["R1", "R2"]
    lines = box(caplog)
    start = lines.index(("info", "Check Post configuration Summary"))
    assert lines[start + 1][1] == "* Summary for device: R10"
    assert lines[start + 2][0] == "error" and "Failed to save configuration snapshot" in lines[start + 2][1]
    assert lines[start + 3:start + 5] == [("info", "* Summary for device: R10"),
                                          ("error", "- " + FAILED_IN_CLEANUP)]


def test_a_difference_beats_passx(live, setup_section, cleanup_section, testbed):
    def change():
        testbed.devices["R10"].disconnect()
        testbed.devices["R1"].configure("logging host 1.1.1.1")
    assert setup_then_cleanup(setup_section, cleanup_section, change) is results.Failed


def test_order_of_workers_missing_lines_and_results(cleanup_section, script, testbed, monkeypatch,
                                                    caplog):
    capture(caplog)
    calls = []
    one = Config("a\n")
    one.tree()
    other = Config("b\n")
    other.tree()

    def fake_pcall(target, device, ckwargs):
        calls.append(([d.name for d in device], dict(ckwargs), dict(ckwargs["configs"])))
        return [{"R2": {"summary_msg": "down", "config_snapshot_failed": False}},
                {"R1": {"config": one, "summary_msg": SAVED}},
                {"R10": {"config": other, "summary_msg": SAVED}}]

    monkeypatch.setattr(rig, "pcall", fake_pcall)
    configs = {"TG1": "N/A", "R2": one, "R10": one, "R1": one, "J1": "N/A"}
    assert run_subsection(cleanup_section, rig.check_post_config, configs=configs) is results.Failed
    assert calls == [(["J1", "R1", "R10", "R2"], {"configs": script.parameters["post_configs"]}, {})]
    texts = [t for _, t in box(caplog)]
    devices = [t for t in texts if t.startswith("* Summary for device")]
    assert devices == ["* Summary for device: " + n for n in
                       ("TG1", "R2", "TG1", "R2", "J1", "R10", "R1")]
    assert texts.count("- " + FAILED_IN_CLEANUP) == 3   # one mark for the run
    assert script.parameters["post_configs"] == {"R1": one, "R10": other}
    assert "Could not diff configuration for device 'J1'" not in rig_lines(caplog)


def test_na_snapshots_and_findDiff_errors_add_no_box_line(cleanup_section, script, monkeypatch,
                                                          caplog):
    capture(caplog)
    good = Config("x\n")
    good.tree()

    other = Config("y\n")
    other.tree()
    monkeypatch.setattr(rig, "pcall", lambda target, device, ckwargs: [
        {"J1": {"config": "N/A", "summary_msg": SAVED}},
        {"R1": {"config": other, "summary_msg": SAVED}}])

    class Boom(Diff):
        def findDiff(self):
            raise RuntimeError("cannot walk")

    monkeypatch.setattr(rig, "Diff", Boom)
    configs = {"J1": "N/A", "R1": good}
    assert run_subsection(cleanup_section, rig.check_post_config, configs=configs) is results.Passed
    assert rig_lines(caplog, "WARNING") == ["Could not diff configuration for device 'J1'"]
    errors = [r for r in caplog.records if r.name == rig.__name__ and r.levelname == "ERROR"]
    assert [r.getMessage() for r in errors] == ["Could not diff configuration for device 'R1'"]
    assert errors[0].exc_info[1].args == ("cannot walk",)
    assert [t for _, t in box(caplog)] == ["Check Post configuration Summary"]


def test_tgn_setup_snapshot_gets_two_lines(cleanup_section, script, monkeypatch, caplog):
    capture(caplog)
    monkeypatch.setattr(rig, "pcall", lambda target, device, ckwargs: [])
    assert run_subsection(cleanup_section, rig.check_post_config,
                          configs={"TG1": "N/A"}) is results.Passed
    assert box(caplog)[1:] == [
        ("info", "* Summary for device: TG1"),
        ("info", "- Verify configuration snapshot is not supported for TGN device"),
        ("info", "* Summary for device: TG1"), ("error", "- " + NONE_IN_CLEANUP)]


def raising_findDiff(monkeypatch, raised):
    """One device whose comparison raises `raised`; the setup snapshots."""
    good = Config("x\n")
    good.tree()
    monkeypatch.setattr(rig, "pcall", lambda target, device, ckwargs: [
        {"R1": {"config": good, "summary_msg": SAVED}}])

    class Raising(Diff):
        def findDiff(self):
            raise raised

    monkeypatch.setattr(rig, "Diff", Raising)
    return {"R1": good}


def test_interrupt_in_findDiff_is_not_caught(cleanup_section, monkeypatch):
    configs = raising_findDiff(monkeypatch, KeyboardInterrupt())
    with pytest.raises(KeyboardInterrupt):
        run_subsection(cleanup_section, rig.check_post_config, configs=configs)


def test_engine_signal_in_findDiff_passes_through(cleanup_section, monkeypatch):
    from kestro.trelvo.signals import ResultSignal

    configs = raising_findDiff(monkeypatch, ResultSignal(results.Blocked, reason="from inside"))
    assert run_subsection(cleanup_section, rig.check_post_config, configs=configs) is results.Blocked
    assert cleanup_section.reason == "from inside"


def test_pcall_failure_leaves_configs_and_prints_nothing(live, setup_section, script, monkeypatch,
                                                         caplog):
    capture(caplog)

    def failing(target, device, ckwargs):
        raise LookupError("no snapshot command class")

    monkeypatch.setattr(rig, "pcall", failing)
    script.parameters["configs"] = "before"
    assert run_subsection(setup_section, rig.check_config) is results.Errored
    assert type(setup_section.exception) is LookupError
    assert script.parameters["configs"] == "before" and box(caplog) == []


def test_boxes_come_from_the_module_summary(live, setup_section, cleanup_section, monkeypatch):
    made = []

    class Box(object):
        def __init__(self, title, width):
            made.append((title, width))

        def summarize_section(self, message, device=None, level="info"):
            pass

        def summarize_profile(self, device, diff=None, PTS=True):
            made.append((device, PTS))

        def print(self):
            pass

    monkeypatch.setattr(rig, "Summary", Box)
    assert setup_then_cleanup(setup_section, cleanup_section) is results.Passed
    assert made == [("Check config Summary", 150), ("Check Post configuration Summary", 150),
                    ("R1", False), ("R10", False), ("R2", False)]
