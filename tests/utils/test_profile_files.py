"""Profile files: the dill file, the per-device JSON files, datafile loading."""
import json
import os
import stat

import dill
import pytest

import orvane.utils.profile as prof
from kestro.topology.device import Device
from kestro.trelvo.exceptions import DatafileError
from orvane.harness.datafile.loader import PtsdatafileLoader
from orvane.utils.profile import load_datafile, pickle, unpickle
from profile_fixtures import rundir  # noqa: F401


class Learnt(object):
    """A learnt object as jsonpickle encodes it."""

    def __init__(self, **kw):
        self.__dict__.update(kw)


def read(path):
    with open(path) as f:
        return f.read()


@pytest.mark.parametrize("pts", [None, {}, [], ""])
def test_false_profile_writes_nothing(pts, rundir):
    assert pickle(pts) is None and os.listdir(rundir) == []


def test_files_order_names_and_result(rundir):
    pts = {"bgp": {"R1": {"a": 1}, "R2": {"a": 2}}, "ospf": {"R1": {"b": 1}, "R2": {"b": 2}}}
    written = []
    real_open = open

    def recording_open(path, mode="r", *a, **k):
        written.append(os.path.basename(path))
        return real_open(path, mode, *a, **k)
    prof.open = recording_open
    try:
        last = pickle(pts)
    finally:
        del prof.open
    assert written == ["pts_R1_bgp_pts.json", "pts_R2_bgp_pts.json", "pts_R1_ospf_pts.json",
                       "pts_R2_ospf_pts.json"]
    assert last == os.path.join(str(rundir), "pts_R2_ospf_pts.json")
    assert sorted(os.listdir(rundir)) == sorted(["pts"] + written)
    loaded = unpickle(os.path.join(str(rundir), "pts"))
    assert loaded == pts and list(loaded) == ["bgp", "ospf"] and list(loaded["bgp"]) == ["R1", "R2"]


def test_json_form_is_trimmed_indented_and_unsorted(tmp_path):
    obj = Learnt(zeta={"k": "caf\u00e9"}, alpha=[1, Learnt(x=None)], flag=True)
    pickle({"interface": {"uut": obj}}, location=str(tmp_path), pts_name="golden")
    text = read(tmp_path / "golden_uut_interface_pts.json")
    assert not text.endswith("\n") and "caf\\u00e9" in text
    assert text.startswith('{\n    "interface": {\n        "uut": {\n            "zeta"')
    value = json.loads(text)
    assert value == {"interface": {"uut": {"zeta": {"k": "caf\u00e9"}, "alpha": [1, {"x": None}],
                                           "flag": True}}}
    assert list(value["interface"]["uut"]) == ["zeta", "alpha", "flag"]
    assert "py/object" not in text and "__dict__" not in text


def test_device_testbed_and_credentials_never_reach_the_json(tmp_path):
    device = Device("R1", alias="uut", os="velox",
                    credentials={"default": {"username": "admin", "password": "s3cret"}})
    nameless = Learnt(colour="blue")
    obj = Learnt(device=device, nested=[{"testbed": Learnt(name="lab", secret="x")},
                                        {"device": nameless}],
                 credentials={"enable": "hunter2"}, keep={"device": "plain text"})
    pickle({"f": {"uut": obj}}, location=str(tmp_path))
    text = read(tmp_path / "pts_uut_f_pts.json")
    assert "s3cret" not in text and "hunter2" not in text and "admin" not in text
    value = json.loads(text)["f"]["uut"]
    assert value == {"device": "R1", "nested": [{"testbed": "lab"}, {"device": None}],
                     "keep": {"device": "plain text"}}
    # the dill file keeps the objects whole
    assert unpickle(str(tmp_path / "pts"))["f"]["uut"].device.name == "R1"


@pytest.mark.parametrize("feature, device, name", [
    ("show interfaces ge-0/0/0", "R1", "pts_R1_show interfaces ge-0_0_0_pts.json"),
    ("bgp", "core/a", "pts_core_a_bgp_pts.json"),
    (3, 7, "pts_7_3_pts.json")])
def test_separators_in_names_become_underscores(feature, device, name, tmp_path):
    assert pickle({feature: {device: {"v": 1}}}, location=str(tmp_path)) == \
        os.path.join(str(tmp_path), name)
    assert json.loads(read(tmp_path / name)) == {str(feature): {str(device): {"v": 1}}}


@pytest.mark.parametrize("location, name", [(None, None), ("", "")])
def test_false_location_and_name_take_their_defaults(location, name, rundir):
    assert pickle({"f": {}}, location=location, pts_name=name) == os.path.join(str(rundir), "pts")
    assert os.listdir(rundir) == ["pts"]


def test_runtime_replaced_on_the_module_takes_effect(tmp_path, monkeypatch):
    class Runtime(object):
        directory = str(tmp_path)
    monkeypatch.setattr(prof, "runtime", Runtime())
    assert pickle({"f": {}}) == str(tmp_path / "pts")


class Unpicklable(object):
    def __reduce__(self):
        raise TypeError("refuses to be pickled")


def test_failed_dump_keeps_the_earlier_file_and_leaves_no_partial_one(tmp_path):
    pickle({"f": {"R1": {"v": 1}}}, location=str(tmp_path))
    os.chmod(tmp_path / "pts", 0o640)
    before = (tmp_path / "pts").read_bytes()
    with pytest.raises(TypeError):
        pickle({"f": {"R1": {"v": [Unpicklable()]}}}, location=str(tmp_path))
    assert (tmp_path / "pts").read_bytes() == before
    assert sorted(os.listdir(tmp_path)) == ["pts", "pts_R1_f_pts.json"]
    # a replaced file keeps its mode
    pickle({"g": {}}, location=str(tmp_path))
    assert stat.S_IMODE(os.stat(tmp_path / "pts").st_mode) == 0o640
    assert unpickle(str(tmp_path / "pts")) == {"g": {}}


def test_failed_write_reaches_the_caller(tmp_path):
    with pytest.raises(FileNotFoundError) as info:
        pickle({"f": {}}, location=str(tmp_path / "missing"))
    assert info.value.filename == str(tmp_path / "missing" / "pts")
    with pytest.raises(AttributeError):
        pickle({"f": ["no", "items"]}, location=str(tmp_path))


@pytest.mark.parametrize("file", [None, ""])
def test_unpickle_without_a_file(file):
    with pytest.raises(Exception) as info:
        unpickle(file)
    assert type(info.value) is Exception and info.value.args == ("No Golden PTS profile file provided",)


def test_unpickle_errors_pass_unchanged(tmp_path):
    with pytest.raises(FileNotFoundError):
        unpickle(str(tmp_path / "none"))
    (tmp_path / "junk").write_bytes(b"not a pickle")
    with pytest.raises(Exception) as info:
        unpickle(str(tmp_path / "junk"))
    assert type(info.value) is not Exception


def test_dill_replaced_on_the_module_takes_effect(tmp_path, monkeypatch):
    class Fake(object):
        @staticmethod
        def load(f):
            return ("fake", f.read())
    monkeypatch.setattr(prof, "dill", Fake)
    (tmp_path / "p").write_bytes(b"raw")
    assert unpickle(str(tmp_path / "p")) == ("fake", b"raw")


class Loader(object):
    def __init__(self, fail=None, where="load"):
        if where == "init":
            raise fail

    def load(self, path):
        raise ValueError("bad content in %s" % path)


def test_load_datafile_wraps_every_failure(tmp_path):
    with pytest.raises(DatafileError) as info:
        load_datafile("/x.yaml", Loader)
    assert info.value.args == ("Failed to load the datafile '/x.yaml'",)
    assert type(info.value.__cause__) is ValueError

    def broken():
        raise OSError("cannot build")
    with pytest.raises(DatafileError) as info:
        load_datafile("/y.yaml", broken)
    assert type(info.value.__cause__) is OSError

    def interrupted():
        raise KeyboardInterrupt()
    with pytest.raises(KeyboardInterrupt):
        load_datafile("/z.yaml", interrupted)

    good = tmp_path / "pts.yaml"
    good.write_text("bgp: {devices: [R1]}\nexclude: [age]\n")
    assert load_datafile(str(good), PtsdatafileLoader) == {"bgp": {"devices": ["R1"]},
                                                           "exclude": ["age"]}


@pytest.mark.parametrize("content", [
    "- a list\n", "bgp: 3\n", "bgp: !!python/object/apply:os.system ['true']\n", "a: [\n"])
def test_pts_loader_refuses_other_shapes_and_unsafe_tags(content, tmp_path):
    path = tmp_path / "pts.yaml"
    path.write_text(content)
    with pytest.raises(DatafileError) as info:
        load_datafile(str(path), PtsdatafileLoader)
    assert info.value.__cause__ is not None


def test_default_pts_datafile_is_a_real_file():
    data = load_datafile(prof.orvane_yamls.pts_datafile, PtsdatafileLoader)
    assert "interface" in data and isinstance(data["exclude"], list)
