"""ProfileSystem: learning a feature in the common setup, comparing it with
a golden PTS file or with the setup's profile in the common cleanup, on
replayed devices learnt in forked children."""
import importlib.util
import os
import pathlib

import pytest

from kestro import results
from kestro.trelvo import CommonCleanup, CommonSetup, Section, run_subsection
from kestro.trelvo.script import TestScript as RunningScript
import orvane.harness._rigging as rig
from orvane.harness.script import TestScript as HarnessScript
from orvane.utils.profile import pickle as pickle_profile
from rigging_helpers import box, capture, rig_lines

_spec = importlib.util.spec_from_file_location(
    "profile_fixtures", pathlib.Path(__file__).parent.parent / "utils" / "profile_fixtures.py")
fixtures = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(fixtures)
rundir = fixtures.rundir

FEATURE = "interface_ipv4"
PTS = {
    FEATURE: {"source": {"class": "orvane.libs.ops.interface.Interface"}, "devices": ["R1", "R2"],
              "exclude": ["in_pkts"]},
    "show version": {"devices": ["R1"], "exclude": ["uptime", "build"]},
}
NO_GOLDEN = "No comparison to be performed, 'pts_golden_config' is not provided"
SETUP_LINE = ("Take a snapshot of '{}' to be compared within the Common Cleanup This verify the "
              "feature stability after executing all the triggers")
CLEANUP_LINE = ("Take a snapshot of '{}' and compare it with the snapshot taken in Common Setup. "
                "This verify the feature stability after executing all the triggers ")
COMMON_LINES = [
    "'pts' data file controls the features to be learnt and on which devices, Check the provided "
    "'pts' data file",
    "For more information visit Orvane PTS section "
    "https://docs.example/harness/user/gettingstarted.html#pts"]
CLEANUP_DIFFERS = ("Comparison between snapshot taken at common setup and the one taken at common "
                   "cleanup are not equal, Check the summary table for more details")


class Setup(CommonSetup, rig.ProfileSystem):
    pass


class Cleanup(CommonCleanup, rig.ProfileSystem):
    pass


class Plain(Section, rig.ProfileSystem):
    pass


@pytest.fixture
def bed():
    return fixtures.make_bed({"R1": ("uut", fixtures.recording("R1")),
                              "R2": ("R2", fixtures.recording("R2"))})


@pytest.fixture
def harness(bed):
    return HarnessScript(url="https://docs.example", pts_data=PTS, verifications=None)


@pytest.fixture
def testscript(monkeypatch):
    monkeypatch.delenv("BRANCH", raising=False)
    return RunningScript(pts_features=[FEATURE, "show version"])


def run(cls, harness, testscript, bed, feature=FEATURE):
    section = cls(parent=harness)
    section.testscript = testscript
    result = run_subsection(section, cls.ProfileSystem, feature=feature, testbed=bed,
                            container=None)
    return result, section


def set_output(bed, device, command, text):
    bed.devices[device].connectionmgr.connections["default"].outputs[command] = text


# ---------------------------------------------------------------- common setup

@pytest.mark.parametrize("golden", ["absent", None, ""])
def test_setup_without_golden_prints_the_no_comparison_box(bed, harness, testscript, rundir, caplog,
                                                           golden):
    capture(caplog)
    if golden == "absent":
        del harness.pts_golden_config
    else:
        harness.pts_golden_config = golden
    result, _ = run(Setup, harness, testscript, bed)
    assert result is results.Passed
    assert rig_lines(caplog)[:3] == [SETUP_LINE.format(FEATURE)] + COMMON_LINES
    assert rig_lines(caplog)[-1] == "\n"
    assert box(caplog) == [
        ("info", "Interface_Ipv4 PTS Summary"),
        ("info", "* Summary for device: uut"), ("info", "- " + NO_GOLDEN),
        ("info", "* Summary for device: R2"), ("info", "- " + NO_GOLDEN)]
    params = testscript.parameters
    assert list(params["pts"]) == [FEATURE] and list(params["pts"][FEATURE]) == ["uut", "R2"]
    assert list(params["learnt_dict"]) == [FEATURE]


def test_setup_then_cleanup_keeps_every_feature(bed, harness, testscript, rundir, caplog):
    for feature in (FEATURE, "show version"):
        assert run(Setup, harness, testscript, bed, feature)[0] is results.Passed
    assert list(testscript.parameters["pts"]) == [FEATURE, "show version"]
    assert (rundir / "pts").exists()  # learnt_dict held every feature of pts_features
    setup_profile = dict(testscript.parameters["pts"])
    capture(caplog)
    # counters moved only: excluded
    set_output(bed, "R1", "show interfaces", fixtures.INTERFACES.format(mtu=1500, pkts=7))
    for feature in (FEATURE, "show version"):
        result, section = run(Cleanup, harness, testscript, bed, feature)
        assert result is results.Passed, section.reason
    assert rig_lines(caplog)[:3] == [CLEANUP_LINE.format(FEATURE)] + COMMON_LINES
    assert testscript.parameters["pts"] == setup_profile


def test_cleanup_with_a_changed_device_fails(bed, harness, testscript, rundir, caplog):
    assert run(Setup, harness, testscript, bed)[0] is results.Passed
    stored = testscript.parameters["pts"]
    set_output(bed, "R2", "show interfaces", fixtures.INTERFACES.format(mtu=9000, pkts=1))
    capture(caplog)
    result, section = run(Cleanup, harness, testscript, bed)
    assert result is results.Failed and section.reason == CLEANUP_DIFFERS
    assert testscript.parameters["pts"] is stored
    assert stored[FEATURE]["R2"].info["ge-0/0/0"]["mtu"] == 1500
    assert any("9000" in l for l in (r.getMessage() for r in caplog.records))


def test_cleanup_without_setup_compares_the_empty_entry(bed, harness, testscript, rundir):
    # the comparison's own error for a device the reference lacks escapes
    result, section = run(Cleanup, harness, testscript, bed)
    assert result is results.Errored and type(section.exception) is KeyError
    assert testscript.parameters["pts"] == {FEATURE: {}}


def test_plain_section_learns_and_stores_only(bed, harness, testscript, rundir, caplog):
    capture(caplog)
    testscript.parameters["pts"] = {"other": {"x": 1}}
    result, _ = run(Plain, harness, testscript, bed)
    assert result is results.Passed
    assert rig_lines(caplog)[:2] == COMMON_LINES and box(caplog) == []
    assert list(testscript.parameters["pts"]) == ["other", FEATURE]


def test_unknown_feature_is_errored_without_exception(bed, harness, testscript, rundir, caplog):
    capture(caplog)
    testscript.parameters["pts"] = {"old": 1}
    result, section = run(Setup, harness, testscript, bed, "bgp")
    assert result is results.Errored and section.exception is None
    assert section.reason == "'bgp' does not exists in pts_data file"
    assert rig_lines(caplog)[:3] == [SETUP_LINE.format("bgp")] + COMMON_LINES
    assert testscript.parameters["pts"] == {"old": 1, "bgp": {}}
    assert testscript.parameters["learnt_dict"] == {}


class FakeProfile(object):
    """Records the calls; learns a fixed profile or raises."""

    def __init__(self, learnt=None, raises=None, failed=None):
        self.calls = []
        self.learnt, self.raises, self.failed = learnt, raises, failed

    def learn_features(self, **kwargs):
        self.calls.append(("learn", kwargs))
        if self.raises is not None:
            raise self.raises
        return self.learnt

    def compare(self, **kwargs):
        self.calls.append(("compare", kwargs))
        return {kwargs["compare2"] and next(iter(kwargs["compare2"])): {"failed": self.failed or {}, "passed": {}},
                "not_compared": {}}


def test_other_learning_errors_carry_the_exception(bed, harness, testscript, monkeypatch):
    exc = RuntimeError("device gone")
    fake = FakeProfile(raises=exc)
    monkeypatch.setattr(rig, "Profile", fake)
    result, section = run(Setup, harness, testscript, bed)
    assert result is results.Errored and section.exception is exc
    assert section.reason == "Issue while profiling 'interface_ipv4' feature"
    assert fake.calls == [("learn", {"features": [FEATURE], "pts_data": PTS,
                                     "current_instance": "common_setup", "testbed": bed,
                                     "testscript": testscript})]
    assert testscript.parameters == {"pts": {FEATURE: {}}, "learnt_dict": {}}


def test_keyboard_interrupt_in_learning_is_not_caught(bed, harness, testscript, monkeypatch):
    monkeypatch.setattr(rig, "Profile", FakeProfile(raises=KeyboardInterrupt()))
    with pytest.raises(KeyboardInterrupt):
        run(Setup, harness, testscript, bed)


# ---------------------------------------------------------------- golden PTS file

@pytest.fixture
def golden_dir(bed, tmp_path, rundir):
    """A golden file of both features learnt on the unchanged devices, in
    D/golden (a file) and D/R7/golden_pts (under a branch folder)."""
    from orvane.utils.profile import Profile

    learnt = Profile.learn_features([FEATURE, "show version"], bed, pts_data=PTS, file=True)
    d = tmp_path / "golden_dir"
    (d / "R7").mkdir(parents=True)
    pickle_profile(learnt, location=str(d), pts_name="golden")
    pickle_profile(learnt, location=str(d / "R7"), pts_name="golden_pts")
    pickle_profile({"show version": learnt["show version"]}, location=str(d), pts_name="version_only")
    return d


def golden_run(harness, testscript, bed, parent_setting, own_setting):
    harness.pts_golden_config = parent_setting
    testscript.pts_golden_config = own_setting
    return run(Setup, harness, testscript, bed)


def test_equal_golden_file_passes_showing_only_this_feature(bed, harness, testscript, golden_dir,
                                                            caplog):
    capture(caplog)
    golden = str(golden_dir / "golden")
    result, section = golden_run(harness, testscript, bed, golden, golden)
    assert result is results.Passed, section.reason
    shown = " ".join(r.getMessage() for r in caplog.records)
    assert "interface_ipv4" in shown and "show version" not in shown
    assert harness.pts_golden_config == golden


def test_changed_device_differs_from_golden(bed, harness, testscript, golden_dir):
    set_output(bed, "R1", "show interfaces", fixtures.INTERFACES.format(mtu=1400, pkts=1))
    golden = str(golden_dir / "golden")
    result, section = golden_run(harness, testscript, bed, golden, golden)
    assert result is results.Failed
    assert section.reason == ("Comparison between pts_golden_config and snapshot is different, "
                              "Check the summary table for more details")
    # the new profile is stored before the comparison
    assert testscript.parameters["pts"][FEATURE]["uut"].info["ge-0/0/0"]["mtu"] == 1400


def test_golden_file_without_the_feature_skips(bed, harness, testscript, golden_dir):
    golden = str(golden_dir / "version_only")
    result, section = golden_run(harness, testscript, bed, golden, golden)
    assert result is results.Skipped
    assert section.reason == "No information about 'interface_ipv4' in the golden config"


def test_branch_folder_resolved_from_the_script_setting(bed, harness, testscript, golden_dir,
                                                        monkeypatch, caplog):
    capture(caplog)
    monkeypatch.setenv("BRANCH", "R7")
    # the parent's own setting only needs to be true: the script's is joined
    result, section = golden_run(harness, testscript, bed, "set", str(golden_dir))
    assert result is results.Passed, section.reason
    joined = os.path.join(str(golden_dir), "R7/golden_pts")
    assert harness.pts_golden_config == joined
    assert "Golden PTS file path is '%s'" % joined in rig_lines(caplog)


def test_missing_branch_folder_fails_with_the_joined_path(bed, harness, testscript, golden_dir,
                                                          monkeypatch):
    monkeypatch.setenv("BRANCH", "R9")
    result, section = golden_run(harness, testscript, bed, "set", str(golden_dir))
    joined = os.path.join(str(golden_dir), "R9/golden_pts")
    assert result is results.Failed and section.exception is None
    assert section.reason == ("Golden pts file is not found under the image branch directory "
                              "'%s'" % joined)
    assert harness.pts_golden_config == joined


def test_unreadable_golden_setting_fails_with_the_exception(bed, harness, testscript, golden_dir):
    result, section = golden_run(harness, testscript, bed, str(golden_dir), str(golden_dir))
    assert result is results.Failed and isinstance(section.exception, OSError)
    assert section.reason == ("Failed in processing the provided golden PTS file '%s', please "
                              "verify its a valid file" % golden_dir)


def test_golden_calls_read_module_names_with_exact_keywords(bed, harness, testscript, monkeypatch):
    learnt = {FEATURE: {"uut": "obj"}}
    fake = FakeProfile(learnt=learnt, failed={"uut": "diff"})
    printed, loaded = [], []
    golden_profile = {FEATURE: {"uut": "gold"}}
    monkeypatch.setattr(rig, "Profile", fake)
    monkeypatch.setattr(rig, "unpickle", lambda f: loaded.append(f) or golden_profile)
    monkeypatch.setattr(rig, "summarize_comparison", lambda **kw: printed.append(kw))
    harness.verifications = {"v": 1}
    result, section = golden_run(harness, testscript, bed, "/the/golden", "/the/golden")
    assert result is results.Failed
    assert loaded == ["/the/golden"]
    assert fake.calls[1] == ("compare", {"compare1": golden_profile, "compare2": learnt,
                                         "pts_data": PTS, "testbed": bed, "verf_data": {"v": 1}})
    assert printed == [{"summarized_dict": {FEATURE: {"failed": {"uut": "diff"}, "passed": {}},
                                            "not_compared": {}},
                        "passed_feature": FEATURE, "print_not_compared": False}]


def test_section_kind_comes_from_the_module_classes(bed, harness, testscript, monkeypatch, caplog):
    capture(caplog)
    monkeypatch.setattr(rig, "Profile", FakeProfile(learnt={FEATURE: {}}))

    class Other(object):
        pass

    monkeypatch.setattr(rig, "CommonSetup", Other)
    result, _ = run(Setup, harness, testscript, bed)   # now of neither kind
    assert result is results.Passed and rig_lines(caplog) == COMMON_LINES

    class Replaced(object):
        def __init__(self, environ):
            self.environ = environ
            self.path = os.path

    monkeypatch.setattr(rig, "CommonSetup", CommonSetup)
    monkeypatch.setattr(rig, "os", Replaced({"BRANCH": "nowhere"}))
    result, section = golden_run(harness, testscript, bed, "x", "/no/such")
    assert result is results.Failed and "/no/such/nowhere/golden_pts" in section.reason


@pytest.mark.parametrize("where", ["learning", "loading"])
def test_engine_signals_pass_through_the_handlers(bed, harness, testscript, monkeypatch, where):
    from kestro.trelvo.signals import ResultSignal

    signal = ResultSignal(results.Blocked, reason="from inside")
    fake = FakeProfile(learnt={FEATURE: {}}, raises=signal if where == "learning" else None)
    monkeypatch.setattr(rig, "Profile", fake)

    def unpickle(f):
        raise signal

    monkeypatch.setattr(rig, "unpickle", unpickle)
    result, section = golden_run(harness, testscript, bed, "/g", "/g")
    assert result is results.Blocked and section.reason == "from inside"
