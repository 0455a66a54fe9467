"""Learning profiles: one forked worker per device, merged in the caller."""
import copy
import logging
import os

import dill
import pytest

import orvane.utils.profile as prof
from orvane.libs.ops.interface import Interface
from orvane.utils.profile import Profile, asynchronous_profile
from profile_fixtures import PTS, Bed, bed, make_bed, recording, rundir  # noqa: F401


@pytest.fixture
def lines(caplog):
    caplog.set_level(logging.INFO, logger="orvane.utils.profile")

    def get():
        return [r.getMessage() for r in caplog.records if r.name == "orvane.utils.profile"]
    return get


def test_learns_show_commands_and_feature_classes_in_forked_workers(bed, rundir, lines):
    learnt = Profile.learn_features(["show version", "interface"], bed, pts_data=PTS)
    assert list(learnt) == ["show version", "interface"]
    # device keys are aliases, in the order of the record's devices
    assert list(learnt["show version"]) == ["R10", "uut"]
    assert list(learnt["interface"]) == ["uut", "R2"]
    version = learnt["show version"]["R10"]
    assert version["version"]["hostname"] == "R10" and version["version"]["build"] == 1187
    ops = learnt["interface"]["R2"]
    assert type(ops) is Interface and ops.device == "R2" and not hasattr(ops, "maker")
    assert ops.info["ge-0/0/0"]["mtu"] == 1500
    assert all("obj" not in devices for devices in learnt.values())
    assert "Profile 'show version' on '['R10', 'uut']'" in lines()
    assert "Profile 'interface' on '['uut', 'R2']'" in lines()
    # the workers ran in children: the parent's learnt mapping holds no serialised entry
    written = sorted(os.listdir(rundir))
    assert written == ["pts", "pts_R10_show version_pts.json", "pts_R2_interface_pts.json",
                       "pts_uut_interface_pts.json", "pts_uut_show version_pts.json"]
    with open(rundir / "pts", "rb") as f:
        stored = dill.load(f)
    assert list(stored) == list(learnt) and stored["interface"]["uut"].info == \
        learnt["interface"]["uut"].info


def test_worker_banner_and_result_entry(bed, lines):
    learnt_dict = {"show version": {}}
    entry = asynchronous_profile(bed.devices["R1"], "show version", {}, learnt_dict)
    assert entry is learnt_dict["show version"] and list(entry) == ["uut", "obj"]
    assert entry["obj"] == "show version"
    assert dill.loads(entry["uut"])["version"]["hostname"] == "R1"
    banner = lines()[0]
    assert banner.startswith("+") and "Profile 'show version' on 'uut'" in banner

    entry = asynchronous_profile(device=bed.devices["R2"], feature="interface",
                                 pts_data=PTS["interface"], learnt_dict={"interface": {}})
    assert type(entry["obj"]) is Interface and list(entry) == ["R2", "obj"]
    assert entry["obj"].unpickle(entry["R2"]).info == entry["obj"].info


@pytest.mark.parametrize("feature, is_show", [
    ("show version", True), ("show", True), ("showcase", True), ("ip route", True),
    ("bgp", False), ("Show", False)])
def test_show_command_or_feature_class_by_name(feature, is_show, monkeypatch):
    class Device(object):
        alias, name = "uut", "R1"

        def parse(self, command):
            return {"parsed": command}

    class Feature(object):
        def __init__(self, device):
            self.device = device

        def learn(self):
            self.learnt = True

        def pickle(self, obj):
            return b"feature"

    monkeypatch.setattr(prof, "load_class", lambda record, device: Feature)
    entry = asynchronous_profile(Device(), feature, {}, {feature: {}})
    if is_show:
        assert entry["obj"] == feature and dill.loads(entry["uut"]) == {"parsed": feature}
    else:
        assert type(entry["obj"]) is Feature and entry["uut"] == b"feature"


class Flaky(object):
    """A device whose parse fails, and a feature class that fails where told."""
    alias, name = "uut", "R1"

    def parse(self, command):
        raise ValueError("no output for %s" % command)


def test_worker_errors_and_their_chaining(monkeypatch):
    with pytest.raises(Exception) as info:
        asynchronous_profile(Flaky(), "show clock", {}, {"show clock": {}})
    exc = info.value
    assert type(exc) is Exception and exc.args == ("Issue with 'show clock'\nno output for show clock",)
    assert exc.__cause__ is None and exc.__suppress_context__

    def no_class(record, device):
        raise LookupError("no class for bgp")
    monkeypatch.setattr(prof, "load_class", no_class)
    with pytest.raises(Exception) as info:
        asynchronous_profile(Flaky(), "bgp", {}, {"bgp": {}})
    assert info.value.args[0] == ("Issue with loading a pts class or when learning the 'bgp' "
                                  "feature on device 'R1'\nno class for bgp")
    assert info.value.__cause__ is None and info.value.__suppress_context__

    class Unpicklable(object):
        def __init__(self, device):
            pass

        def learn(self):
            pass

        def pickle(self, obj):
            raise TypeError("cannot pickle")

        def __str__(self):
            return "<bgp of R1>"
    monkeypatch.setattr(prof, "load_class", lambda record, device: Unpicklable)
    with pytest.raises(Exception) as info:
        asynchronous_profile(Flaky(), "bgp", {}, {"bgp": {}})
    assert info.value.args == ("Issue while pickling the object '<bgp of R1>'",)
    assert type(info.value.__context__) is TypeError and not info.value.__suppress_context__


def test_failed_worker_in_a_child_fails_the_feature_with_its_text(bed):
    with pytest.raises(Exception) as info:
        Profile.learn_features(["show clock"], bed, pts_data={"show clock": {"devices": ["R2"]}},
                               file=True)
    exc = info.value
    assert exc.args[0].startswith("Failed in learning 'show clock' feature\nIssue with 'show clock'\n")
    assert exc.args[0].endswith("Could not find a parser for 'show clock' on os 'velox'")
    assert exc.__cause__ is None and exc.__suppress_context__


@pytest.mark.parametrize("features", [None, [], ()])
def test_no_features_raises_before_any_datafile_is_read(features, bed, monkeypatch):
    def loaded(*a):
        raise AssertionError("the datafile was read")
    monkeypatch.setattr(prof, "load_datafile", loaded)
    with pytest.raises(KeyError) as info:
        Profile.learn_features(features, bed)
    assert info.value.args == ("No features were passed to be learnt",)
    assert info.value.__context__ is None


def test_feature_missing_from_pts_data(bed):
    with pytest.raises(KeyError) as info:
        Profile.learn_features(["bgp"], bed, pts_data=PTS, file=True)
    assert info.value.args == ("'bgp' does not exists in pts_data file",)
    assert type(info.value.__context__) is KeyError and info.value.__context__.args == ("bgp",)


def test_pts_path_that_is_no_file_is_used_as_data(bed):
    with pytest.raises(TypeError):
        Profile.learn_features(["bgp"], bed, pts_data="/nonexistent/pts.yaml", file=True)


@pytest.mark.parametrize("record", [
    {}, {"devices": ["R2", "R7"]}, {"devices": ["R9"]}])
def test_devices_fall_back_to_the_uut(record, bed, lines):
    learnt = Profile.learn_features(["show version"], bed, pts_data={"show version": record},
                                    file=True)
    assert list(learnt["show version"]) == ["uut"]
    assert "Profile 'show version' on '['uut']'" in lines()


@pytest.mark.parametrize("aliases, text", [
    ({"R1": "R1", "R2": "R2"}, "No 'uut' device was found"),
    ({"R1": "uut", "R2": "uut"}, "More than one device were found with alias 'uut'; [")])
def test_uut_lookup_errors_keep_the_key_error(aliases, text):
    tb = make_bed({name: (alias, recording(name)) for name, alias in aliases.items()})
    with pytest.raises(Exception) as info:
        Profile.learn_features(["show version"], tb, pts_data={"show version": {}}, file=True)
    assert type(info.value) is Exception and info.value.args[0].startswith(text)
    assert type(info.value.__context__) is KeyError
    if "More" in text:
        assert info.value.args[0] == text[:-1] + str(tb.find_devices(aliases=["uut"]))


def test_record_that_is_no_mapping_reaches_the_caller(bed):
    with pytest.raises(TypeError):
        Profile.learn_features(["show version"], bed, pts_data={"show version": None}, file=True)


def test_empty_device_list_and_repeated_devices(bed, lines):
    learnt = Profile.learn_features(
        ["show version", "interface"], bed, file=True,
        pts_data={"show version": {"devices": []},
                  "interface": {"source": PTS["interface"]["source"],
                                "devices": ["R2", "R1", "R2", "uut"]}})
    assert learnt["show version"] == {}
    assert list(learnt["interface"]) == ["R2", "uut"]
    assert "Profile 'interface' on '['R2', 'uut']'" in lines()


def test_feature_named_twice_is_learnt_once(bed, monkeypatch):
    calls = []
    real = prof.pcall

    def counting(*args, **kwargs):
        calls.append(kwargs["ckwargs"]["feature"])
        assert args == (prof.asynchronous_profile,) and type(kwargs["device"]) is tuple
        assert sorted(kwargs["ckwargs"]) == ["feature", "learnt_dict", "pts_data"]
        return real(*args, **kwargs)
    monkeypatch.setattr(prof, "pcall", counting)
    learnt = Profile.learn_features(["show version", "interface", "show version"], bed,
                                    pts_data=PTS, file=True)
    assert calls == ["show version", "interface"]
    assert list(learnt) == ["show version", "interface"]
    assert list(learnt["show version"]) == ["R10", "uut"]


def in_process(target, ckwargs, device):
    # each call on its own copy of the mapping, as in a forked child
    return [target(device=d, **dict(ckwargs, learnt_dict=copy.deepcopy(ckwargs["learnt_dict"])))
            for d in device]


def test_merge_sorts_worker_items_and_keys_devices_through_the_testbed(bed, monkeypatch):
    def pcall(target, ckwargs, device):
        # one worker answering for several devices, keyed by name or alias
        return [{"obj": "show x", "R2": dill.dumps(2), "R10": dill.dumps(10), "uut": dill.dumps(1)}]
    monkeypatch.setattr(prof, "pcall", pcall)
    learnt = Profile.learn_features(["show x"], bed, pts_data={"show x": {}}, file=True)
    assert list(learnt["show x"].items()) == [("R10", 10), ("R2", 2), ("uut", 1)]

    class Obj(object):
        def unpickle(self, value):
            return ("own", value)

    def own(target, ckwargs, device):
        return [{"R2": b"x", "obj": Obj()}]
    monkeypatch.setattr(prof, "pcall", own)
    learnt = Profile.learn_features(["bgp"], bed, pts_data={"bgp": {}}, file=True)
    assert learnt == {"bgp": {"R2": ("own", b"x")}}


def test_module_names_are_read_at_each_call(bed, rundir, monkeypatch):
    monkeypatch.setattr(prof, "pcall", in_process)
    saved = []
    monkeypatch.setattr(prof, "pickle", lambda pts, location, pts_name: saved.append(
        (dict(pts), location, pts_name)))
    learnt = Profile.learn_features(["show version"], bed, pts_data=PTS, location="L",
                                    pts_name="N")
    assert saved == [(learnt, "L", "N")]

    def worker(device, feature, pts_data, learnt_dict):
        return {device.alias: dill.dumps("replaced"), "obj": feature}
    monkeypatch.setattr(prof, "asynchronous_profile", worker)
    learnt = Profile.learn_features(["show version"], bed, pts_data=PTS, file=True)
    assert learnt == {"show version": {"R10": "replaced", "uut": "replaced"}}


class Script(object):
    def __init__(self, features):
        self.parameters = {"learnt_dict": {}}
        self.pts_features = features


def test_testscript_accumulates_and_writes_once_every_feature_is_there(bed, rundir, monkeypatch):
    pts = dict(PTS, **{"show interfaces": {"devices": ["R2"]}})
    script = Script(["show version", "interface", "show interfaces"])
    first = Profile.learn_features(["show version"], bed, pts_data=pts, testscript=script)
    assert list(first) == ["show version"] and os.listdir(rundir) == []
    Profile.learn_features(["interface"], bed, pts_data=pts, testscript=script)
    assert os.listdir(rundir) == []
    third = Profile.learn_features(["show interfaces"], bed, pts_data=pts, testscript=script)
    assert list(third) == ["show interfaces"]
    assert list(script.parameters["learnt_dict"]) == ["show version", "interface", "show interfaces"]
    with open(rundir / "pts", "rb") as f:
        assert list(dill.load(f)) == ["show version", "interface", "show interfaces"]
    os.remove(rundir / "pts")
    # learnt again: the entry is replaced and the whole mapping written again
    Profile.learn_features(["show version"], bed, pts_data=pts, testscript=script)
    with open(rundir / "pts", "rb") as f:
        assert list(dill.load(f)["show version"]) == ["R10", "uut"]


def test_feature_outside_pts_features_keeps_the_file_unwritten(bed, rundir, monkeypatch):
    script = Script(["show version"])
    Profile.learn_features(["show version", "interface"], bed, pts_data=PTS, testscript=script)
    assert os.listdir(rundir) == [] and list(script.parameters["learnt_dict"]) == \
        ["show version", "interface"]


def test_file_true_stores_nothing_and_failure_leaves_learnt_dict(bed, rundir, monkeypatch):
    script = Script(["show version"])
    script.parameters["learnt_dict"] = {"old": {"uut": 1}}
    learnt = Profile.learn_features(["show version"], bed, pts_data=PTS, testscript=script,
                                    file=True)
    assert list(learnt) == ["show version"]
    assert script.parameters["learnt_dict"] == {"old": {"uut": 1}} and os.listdir(rundir) == []
    with pytest.raises(KeyError):
        Profile.learn_features(["show version", "bgp"], bed, pts_data=PTS, testscript=script)
    assert script.parameters["learnt_dict"] == {"old": {"uut": 1}} and os.listdir(rundir) == []


def test_pts_data_default_datafile_and_path(bed, tmp_path, monkeypatch):
    default = tmp_path / "default.yaml"
    default.write_text("show version:\n  devices: [R2]\n")
    monkeypatch.setattr(prof.orvane_yamls, "pts_datafile", str(default))
    for empty in (None, {}, ""):
        assert list(Profile.learn_features(["show version"], bed, pts_data=empty,
                                           file=True)["show version"]) == ["R2"]
    own = tmp_path / "own.yaml"
    own.write_text("show version:\n  devices: [R10]\n")
    assert list(Profile.learn_features(["show version"], bed, pts_data=str(own),
                                       file=True)["show version"]) == ["R10"]
    own.write_text("- not a mapping\n")
    with pytest.raises(prof.DatafileError) as info:
        Profile.learn_features(["show version"], bed, pts_data=str(own), file=True)
    assert info.value.args == ("Failed to load the datafile '%s'" % own,)
    assert isinstance(info.value.__cause__, ValueError)


def test_default_pts_datafile_ships_with_the_library(bed, monkeypatch):
    learnt = Profile.learn_features(["interface", "show version"], bed, file=True)
    assert list(learnt["interface"]) == ["uut"] and type(learnt["interface"]["uut"]) is Interface
    assert learnt["show version"]["uut"]["version"]["hostname"] == "R1"
