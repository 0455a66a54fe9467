"""Triggers and verifications run as steps of a running section."""
import logging

import pytest

from kestro import results
from kestro.trelvo import Section, Testcase, test
from orvane.harness import standalone
from orvane.harness.standalone import OrvaneStandalones, run_orvane_sdk

from standalone_support import argv, datafiles, recording, reporter, script, testbed  # noqa: F401
from standalone_support import Failing, Recorder, _fresh_records  # noqa: F401

pytestmark = pytest.mark.filterwarnings("ignore::UserWarning")


class Signalling(Testcase):
    @test
    def passes_early(self, section):
        section.passed("done already")

    @test
    def nests(self, steps):
        with steps.start("inner") as inner:
            inner.passed("fine")


class Seen(Testcase):
    handed = []

    @test
    def look(self, section):
        Seen.handed.append(section)


TRIGGERS = {
    "T1": {"source": {"class": "standalone_support.Recorder"}, "devices": ["R2"]},
    "F": {"source": {"class": "standalone_support.Failing"}},
    "S": {"source": {"class": "test_standalone_sdk.Signalling"}},
    "both": {"source": {"class": "standalone_support.Recorder"}},
}
VERIFICATIONS = {"V1": {"command": "show version"}, "both": {"command": "show version"}}


@pytest.fixture
def section(argv, datafiles, script):
    t, v = datafiles(TRIGGERS, VERIFICATIONS)
    argv("-trigger_datafile", t, "-verification_datafile", v)
    return Section(uid="tc", parent=script, parameters={"testbed": script.parameters["testbed"]})


@pytest.fixture
def loads(monkeypatch):
    """The container the call builds, recording each load's arguments."""
    seen = []

    class Traced(OrvaneStandalones):
        def _load_trigger(self, name, params=None):
            seen.append(("trigger", name, params))
            return super()._load_trigger(name, params)

        def _load_verification(self, name, params=None):
            seen.append(("verification", name, params))
            return super()._load_verification(name, params)
    monkeypatch.setattr(standalone, "OrvaneStandalones", Traced)
    return seen


def steps_of(section):
    return [(s.name, s.result) for s in section.steps]


def test_runs_each_test_case_as_a_step(section, script):
    run_orvane_sdk(section, section.steps, ["V1", "T1"], uut="R1")
    # the completed "devices" reach every test, over the entry's own
    assert steps_of(section) == [("V1.R1", results.Passed), ("T1.R1", results.Passed)]
    assert [uid for uid, _, _ in Recorder.built] == ["T1.R1"]
    assert script.parameters["testbed"].devices["R1"].is_connected()
    assert "R1" in script.verf["V1"]


@pytest.mark.parametrize("given", [None, {}])
def test_no_parameters(section, loads, given):
    run_orvane_sdk(section, section.steps, ["both"], parameters=given, uut="R1")
    assert loads == [("trigger", "both", {"devices": ["R1"]})]
    assert given in (None, {}) and not given


def test_completion_in_place_and_overlay(section, loads, testbed):
    parameters = {"devices": ["R2"], "V1": {"extra": 1}, "common": {"x": 1}, "T1": {"devices": ["R1"]}}
    run_orvane_sdk(section, section.steps, ["V1", "T1", "both"], uut="R1", parameters=parameters)
    assert parameters == {"devices": ["R2"], "V1": {"extra": 1, "devices": ["R1"]},
                          "common": {"x": 1, "devices": ["R1"]}, "T1": {"devices": ["R1"]}}
    (_, _, v1), (_, _, t1), (_, _, both) = loads
    assert v1["devices"] == ["R1"] and v1["extra"] == 1 and v1["common"] is parameters["common"]
    assert v1 is not parameters and t1["devices"] == ["R1"] and both["devices"] == ["R2"]
    assert [s[0] for s in steps_of(section)] == ["V1.R1", "T1.R1", "both.R2"]


def test_a_device_object_as_uut(section, loads, monkeypatch):
    r1 = section.parameters["testbed"].devices["R1"]
    made = []
    real = standalone.OrvaneStandalones

    class Kept(real):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            made.append(self)
    monkeypatch.setattr(standalone, "OrvaneStandalones", Kept)
    parameters = {"V1": {"devices": ["R1"]}, "other": {}}
    run_orvane_sdk(section, section.steps, ["V1"], uut=r1, parameters=parameters)
    assert parameters["devices"] == [r1] and parameters["other"] == {"devices": [r1]}
    (c,) = made
    assert c.uut == "R1" and c.parameters["uut"] is r1 and c._cls is section and c.parent is section
    assert steps_of(section) == [("V1.R1", results.Passed)]


def test_errors_fail_the_step_after_every_section(section, caplog):
    with caplog.at_level(logging.ERROR, logger="orvane.harness.standalone"):
        run_orvane_sdk(section, section.steps, ["F"], uut="R1",
                       parameters={"F": {"devices": ["R1", "R2"]}})
    assert Failing.ran == [("F.R1", "first"), ("F.R1", "second"), ("F.R2", "first"),
                           ("F.R2", "second")]
    first, second = section.steps.details
    assert first.result == results.Failed and second.result == results.Passed
    assert [type(e) for e in first.reason] == [ValueError] and str(first.reason[0]) == "broken on R1"
    assert [(r.levelno, r.getMessage()) for r in caplog.records] == [(logging.ERROR, "broken on R1")]


def test_signals_are_not_failures_and_steps_nest(section):
    run_orvane_sdk(section, section.steps, ["S"], uut="R1")
    (step,) = section.steps.details
    assert step.result == results.Passed
    assert [(s.name, s.result) for s in step.substeps] == [("inner", results.Passed)]


def test_step_calls_and_section_parameters(section, monkeypatch):
    calls = []
    real_start = section.steps.start

    def start(*args, **kwargs):
        calls.append((args, kwargs))
        return real_start(*args, **kwargs)
    monkeypatch.setattr(section.steps, "start", start)
    handed = Seen.handed = []
    run_orvane_sdk(section, section.steps, ["V1"], uut="R1")
    section.parent.triggers["seen"] = {"source": {"class": "test_standalone_sdk.Seen"}}
    run_orvane_sdk(section, section.steps, ["seen"], uut="R1")
    assert calls == [(("V1.R1",), {"continue_": True}), (("seen.R1",), {"continue_": True})]
    (inner,) = handed
    step = section.steps.details[-1]
    assert inner.parameters["steps"] is step and inner.parameters.internal["steps"] is step


def test_unknown_name_stops_the_call(section):
    with pytest.raises(Exception) as err:
        run_orvane_sdk(section, section.steps, ["V1", "nope", "T1"], uut="R1")
    assert err.value.args == ("Cannot find 'nope'",)
    assert [s[0] for s in steps_of(section)] == ["V1.R1"] and Recorder.built == []


def test_bad_input(section):
    with pytest.raises(KeyError):
        run_orvane_sdk(section, section.steps, ["V1"], uut="R9")
    for entry in (None, {1: "x"}):
        with pytest.raises(TypeError):
            run_orvane_sdk(section, section.steps, ["V1"], uut="R1", parameters={"V1": entry})
    bare = Section(uid="bare", parent=section.parent)
    with pytest.raises(KeyError):
        run_orvane_sdk(bare, bare.steps, ["V1"], uut="R1")     # no testbed on the section
    assert bare.steps.details == []
