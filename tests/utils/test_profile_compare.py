"""Comparing two profiles, and the summary boxes of a comparison."""
import logging

import pytest

import orvane.utils.profile as prof
from orvane.base import Base
from orvane.utils.diff import Diff
from orvane.utils.profile import Profile, summarize_comparison
from profile_fixtures import bed  # noqa: F401

PTS = {"x": {}}  # a mapping: no datafile is read


@pytest.fixture
def lines(caplog):
    caplog.set_level(logging.INFO)

    def get(logger="orvane.utils.profile"):
        return [r.getMessage() for r in caplog.records if r.name == logger]
    return get


def obj(**kw):
    return Base(**kw)


def test_equal_profiles_pass_every_device(bed, lines):
    one = {"bgp": {"R1": {"a": 1}, "uut": {"a": 2}}, "ospf": {"R2": {"b": 1}}}
    two = {"bgp": {"uut": {"a": 2}, "R1": {"a": 1}}, "ospf": {"R2": {"b": 1}}}
    result = Profile.compare(one, two, pts_data=PTS, testbed=bed)
    assert list(result)[0] == "not_compared" and result["not_compared"] == set()
    assert result["bgp"] == {"failed": {}, "passed": {"R1": {}, "uut": {}}}
    assert list(result["bgp"]) == ["failed", "passed"]
    assert result["ospf"] == {"failed": {}, "passed": {"R2": {}}}
    assert lines() == ["\n", "\n"]
    assert result["bgp"]["passed"]["R1"] is not result["bgp"]["passed"]["uut"]


def test_differences_in_text_order_of_device_keys(bed, lines):
    one = {"f": {"R2": {"v": 1}, "R10": {"v": 1}, "R1": {"v": 1}, "uut": {"v": 0}}}
    two = {"f": {"R2": {"v": 2}, "R10": {"v": 2}, "R1": {"v": 1}, "uut": {"v": 1}}}
    result = Profile.compare(one, two, pts_data=PTS, testbed=bed)
    failed = result["f"]["failed"]
    assert list(failed) == ["R10", "R2", "uut"] and list(result["f"]["passed"]) == ["R1"]
    assert all(type(d) is Diff and d.diffs for d in failed.values())
    assert lines() == ["Verify 'f' snapshot with initial snapshot for device '%s'\n    Failed" % d
                       for d in ("R10", "R2", "uut")] + ["\n"]


def test_features_on_one_side_only_and_devices_on_one_side(bed):
    one = {"a": {"R1": {}, "R2": {}}, "b": {}, "only1": {}}
    two = {"a": {"R1": {}}, "b": {}, "only2": {"R1": {}}}
    result = Profile.compare(one, two, pts_data=PTS, testbed=bed)
    assert result["not_compared"] == {"only1", "only2"}
    assert result["a"] == {"failed": {}, "passed": {"R1": {}}}  # R2 of the first side ignored
    assert result["b"] == {"failed": {}, "passed": {}}
    with pytest.raises(KeyError):
        Profile.compare({"a": {}}, {"a": {"R1": {}}}, pts_data=PTS, testbed=bed)
    with pytest.raises(KeyError):
        Profile.compare({"a": {"R7": {}}}, {"a": {"R7": {}}}, pts_data=PTS, testbed=bed)
    with pytest.raises(AttributeError):
        Profile.compare({"a": {"R1": {}}}, {"a": {"R1": {}}}, pts_data=PTS)
    # no device compared: no testbed needed
    assert Profile.compare({"a": {}}, {"a": {}}, pts_data=PTS) == {
        "not_compared": set(), "a": {"failed": {}, "passed": {}}}


@pytest.mark.parametrize("key, pts", [
    ("maker", PTS), ("diff_ignore", PTS), ("callables", PTS), ("ops_schema", PTS),
    ("device", PTS), ("Current configuration : 123 bytes", PTS),
    ("color", {"f": {"exclude": ["color"]}}), ("color", {"exclude": ["color"]}),
    ("color", {"f": {"exclude": ["(col.*)"]}})])
def test_excluded_keys_do_not_fail_a_device(key, pts, bed):
    one = {"f": {"R1": obj(v=1, **{key.replace(" ", "_"): 1}) if key.isidentifier() else {key: 1}}}
    two = {"f": {"R1": obj(v=1, **{key.replace(" ", "_"): 2}) if key.isidentifier() else {key: 2}}}
    result = Profile.compare(one, two, pts_data=pts, testbed=bed)
    assert result["f"] == {"failed": {}, "passed": {"R1": {}}}
    plain = Profile.compare({"f": {"R1": {"other": 1}}}, {"f": {"R1": {"other": 2}}},
                            pts_data=pts, testbed=bed)
    assert list(plain["f"]["failed"]) == ["R1"]


def test_library_exclusions_ops_first_then_parser(bed, monkeypatch):
    seen = []
    real = Diff

    def spy(one, two, exclude=None):
        seen.append(list(exclude))
        return real(one, two, exclude=exclude)
    monkeypatch.setattr(prof, "Diff", spy)
    pts = {"interface": {"exclude": ["mtu"]}, "show version": {}, "exclude": ["age"]}
    Profile.compare({"interface": {"R1": {}}, "show version": {"R1": {}}, "bgp": {"R1": {}}},
                    {"interface": {"R1": {}}, "show version": {"R1": {}}, "bgp": {"R1": {}}},
                    pts_data=pts, testbed=bed)
    fixed = ["device", "maker", "diff_ignore", "callables", "(Current configuration.*)",
             "ops_schema"]
    assert sorted(seen) == sorted([
        fixed + ["in_pkts", "in_octets", "out_pkts", "out_octets", "maker", "mtu", "age"],  # ops class
        fixed + ["uptime", "age"],  # parser of the show command
        fixed + ["age"],  # neither knows bgp
    ])


def test_exclusion_lookups_replaced_on_the_module(bed, monkeypatch):
    calls = []

    def ops(feature, device):
        calls.append(("ops", feature, device.name))
        raise LookupError(feature)

    def parser(feature, device):
        calls.append(("parser", feature, device.name))
        return iter(["v"])
    monkeypatch.setattr(prof, "get_ops_exclude", ops)
    monkeypatch.setattr(prof, "get_parser_exclude", parser)
    result = Profile.compare({"f": {"uut": {"v": 1}}}, {"f": {"uut": {"v": 2}}}, pts_data=PTS,
                             testbed=bed)
    assert result["f"]["passed"] == {"uut": {}}
    assert calls == [("ops", "f", "R1"), ("parser", "f", "R1")]


@pytest.mark.parametrize("pts, error", [
    ({"f": {"exclude": None}}, TypeError), ({"f": "no mapping"}, TypeError),
    ({"f": {}, "exclude": 5}, TypeError)])
def test_bad_exclusions_reach_the_caller(pts, error, bed):
    with pytest.raises(error):
        Profile.compare({"f": {"R1": {}}}, {"f": {"R1": {}}}, pts_data=pts, testbed=bed)


def test_diff_errors_reach_the_caller(bed):
    with pytest.raises(TypeError, match="Both object are not of the same type"):
        Profile.compare({"f": {"R1": {}}}, {"f": {"R1": obj()}}, pts_data=PTS, testbed=bed)
    with pytest.raises(ValueError, match="is not a valid regex expression"):
        Profile.compare({"f": {"R1": {}}}, {"f": {"R1": {}}}, pts_data={"exclude": ["(bad"]},
                        testbed=bed)


def test_profile_files_and_missing_profiles(bed, tmp_path):
    prof.pickle({"f": {"R1": {"v": 1}}}, location=str(tmp_path), pts_name="golden")
    path = str(tmp_path / "golden")
    result = Profile.compare(path, {"f": {"R1": {"v": 2}}}, pts_data=PTS, testbed=bed)
    assert list(result["f"]["failed"]) == ["R1"]
    for bad in (None, "", {}.keys()):
        with pytest.raises(Exception, match="No Golden PTS profile file provided"):
            Profile.compare({}, bad, pts_data=PTS)
    with pytest.raises(FileNotFoundError):
        Profile.compare(str(tmp_path / "none"), {}, pts_data=PTS)


def test_pts_data_false_loads_the_default_datafile(bed, tmp_path, monkeypatch):
    loads = []
    real = prof.load_datafile

    def spy(path, cls):
        loads.append((path, cls))
        return real(path, cls)
    monkeypatch.setattr(prof, "load_datafile", spy)
    for empty in (None, {}):
        assert Profile.compare({}, {}, pts_data=empty) == {"not_compared": set()}
    assert loads == [(prof.orvane_yamls.pts_datafile, prof.PtsdatafileLoader)] * 2
    mine = tmp_path / "pts.yaml"
    mine.write_text("f: {exclude: [v]}\n")
    result = Profile.compare({"f": {"R1": {"v": 1}}}, {"f": {"R1": {"v": 2}}},
                             pts_data=str(mine), testbed=bed, verf_data={"any": 1})
    assert result["f"]["passed"] == {"R1": {}} and loads[-1] == (str(mine), prof.PtsdatafileLoader)
    monkeypatch.setattr(prof.orvane_yamls, "pts_datafile", str(tmp_path / "missing.yaml"))
    with pytest.raises(prof.DatafileError):
        Profile.compare({}, {})


# ---------------------------------------------------------------- summary

def boxes(get):
    return [l for l in get("orvane.utils.summary") if "PTS Summary" in l]


def comparison(bed):
    return Profile.compare({"bgp": {"R1": {"v": 1}, "R2": {"v": 1}}, "show ip route": {"R1": {}},
                            "gone": {}},
                           {"bgp": {"R1": {"v": 1}, "R2": {"v": 2}}, "show ip route": {"R1": {}},
                            "new": {}}, pts_data=PTS, testbed=bed)


def test_summary_boxes_failed_before_passed(bed, lines):
    result = comparison(bed)
    summarize_comparison(result)
    out = lines("orvane.utils.summary")
    titles = boxes(lines)
    assert sorted(t.strip(" |") for t in titles) == [
        "Bgp PTS Summary", "Gone PTS Summary", "New PTS Summary", "Show Ip Route PTS Summary"]
    start = next(i for i, l in enumerate(out) if "Bgp PTS Summary" in l)
    body = out[start:start + 20]
    r2 = next(i for i, l in enumerate(body) if "Summary for device: R2" in l)
    r1 = next(i for i, l in enumerate(body) if "Summary for device: R1" in l)
    assert r2 < r1 and "is different" in body[r2 + 1] and "are equal" in body[r1 + 1]
    assert sum("No comparison performed, it wasn't learnt at this section" in l for l in out) == 2


@pytest.mark.parametrize("passed_feature, print_not_compared, titles", [
    ("bgp", True, ["Bgp", "Gone", "New"]), ("bgp", False, ["Bgp"]),
    ("absent", True, ["Gone", "New"]), (True, False, []), (None, False, ["Bgp", "Show Ip Route"])])
def test_summary_selection(passed_feature, print_not_compared, titles, bed, lines):
    result = comparison(bed)
    summarize_comparison(summarized_dict=result, passed_feature=passed_feature,
                         print_not_compared=print_not_compared)
    assert sorted(t.strip(" |")[:-len(" PTS Summary")] for t in boxes(lines)) == titles


def test_summary_errors(lines):
    with pytest.raises(KeyError):
        summarize_comparison({"bgp": {"failed": {}, "passed": {"R1": {}}}}, print_not_compared=False)
    assert [t.strip(" |") for t in boxes(lines)] == ["Bgp PTS Summary"]
    with pytest.raises(KeyError):
        summarize_comparison({"not_compared": set(), "bgp": {"failed": {}}})
    assert len(boxes(lines)) == 1
    assert summarize_comparison({"not_compared": set(), "ospf": {"failed": {}, "passed": {}}}) is None


def test_summary_class_replaced_on_the_module(monkeypatch):
    made = []

    class Box(object):
        def __init__(self, title, width):
            made.append((title, width))
            self.calls = []

        def summarize_profile(self, device, diff=None):
            made.append(("profile", device, diff))

        def summarize_section(self, message):
            made.append(("section", message))

        def print(self):
            made.append("print")
    monkeypatch.setattr(prof, "Summary", Box)
    summarize_comparison({"not_compared": {"x"}, "bgp": {"failed": {"R1": "D"}, "passed": {"R2": {}}}})
    assert made == [("Bgp PTS Summary", 150), ("profile", "R1", "D"), ("profile", "R2", None),
                    "print", ("X PTS Summary", 150),
                    ("section", "No comparison performed, it wasn't learnt at this section"),
                    "print"]


def test_learnt_profiles_compared_end_to_end(tmp_path, lines):
    from profile_fixtures import PTS as LEARN_PTS, make_bed, recording

    before = make_bed({"R1": ("uut", recording("R1")), "R2": ("R2", recording("R2"))})
    golden = Profile.learn_features(["interface", "show version"], before, pts_data=LEARN_PTS,
                                    location=str(tmp_path), pts_name="golden")
    # R1: only traffic counters and the uptime moved; R2: an MTU changed
    after = make_bed({"R1": ("uut", recording("R1", pkts=999, uptime="4 days")),
                      "R2": ("R2", recording("R2", mtu=9000))})
    now = Profile.learn_features(["interface", "show version"], after, pts_data=LEARN_PTS,
                                 file=True)
    result = Profile.compare(compare1=str(tmp_path / "golden"), compare2=now,
                             pts_data=LEARN_PTS, testbed=after)
    assert result["interface"]["passed"] == {"uut": {}}
    assert list(result["interface"]["failed"]) == ["R2"]
    assert "9000" in str(result["interface"]["failed"]["R2"])
    # R10 is not in this testbed: the uut alone; its uptime is the parser's exclusion
    assert result["show version"] == {"failed": {}, "passed": {"uut": {}}}
    summarize_comparison(result, passed_feature="interface")
    out = lines("orvane.utils.summary")
    assert any("Summary for device: R2" in l for l in out)
    assert golden["interface"]["uut"].info["ge-0/0/0"]["counters"]["in_pkts"] == 123456


def test_unpickle_replaced_on_the_module(monkeypatch):
    loaded = []

    def fake(file):
        loaded.append(file)
        return {"f": {}}
    monkeypatch.setattr(prof, "unpickle", fake)
    assert Profile.compare("a", "b", pts_data=PTS) == {
        "not_compared": set(), "f": {"failed": {}, "passed": {}}}
    assert loaded == ["a", "b"]
