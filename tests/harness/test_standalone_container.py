"""The stand-alone container: run order, section uids and iteration."""
import pytest

from kestro.trelvo import Testcase, setup, test
from orvane.harness import standalone
from orvane.harness.standalone import OrvaneStandalone, OrvaneStandalones
from orvane.utils.timeout import Timeout

from standalone_support import recording, reporter, script, testbed  # noqa: F401
from standalone_support import _fresh_records  # noqa: F401

RECORDER = {"class": "standalone_support.Recorder"}
TRIGGERS = {"T1": {"source": RECORDER, "devices": ["R1"]},
            "T2": {"source": RECORDER, "devices": ["R1", "R2"]}}
VERIFICATIONS = {"V1": {"command": "show version", "devices": ["R1"]},
                 "V2": {"command": "show version", "devices": ["R2"]}}


class Mine(OrvaneStandalone):
    uut = "R1"
    triggers = ["T1", "T2"]
    verifications = ["V1", "V2"]

    @setup
    def setup(self):
        pass

    @test
    def check(self):
        pass


@pytest.fixture
def container(script, testbed):
    script.triggers = {k: dict(v) for k, v in TRIGGERS.items()}
    script.verifications = {k: dict(v) for k, v in VERIFICATIONS.items()}

    def make(cls=Mine, *args, **kwargs):
        kwargs.setdefault("uid", "Mine")
        kwargs.setdefault("parameters", {"uut": testbed.devices["R1"]})
        return OrvaneStandalones(cls, *args, parent=script, **kwargs)
    return make


V1 = ["V1.R1_verify"]
V2 = ["V2.R2_verify"]
T1 = ["T1.R1_prepare", "T1.R1_act", "T1.R1_undo"]


def numbered(*groups):
    uids = [u for g in groups for u in g]
    return ["%s.%d" % (u, i) for i, u in enumerate(uids, 1)]


def t2():
    return [u.replace("T1.R1", "T2." + d) for d in ("R1", "R2") for u in T1]


@pytest.mark.parametrize("triggers, verifications, groups", [
    (["T1", "T2"], ["V1", "V2"], lambda: [V1, V2, T1, V1, V2, t2(), V1, V2]),
    ([], ["V1", "V2"], lambda: [V1, V2]),
    (["T1"], [], lambda: [T1]),
])
def test_default_order(container, triggers, verifications, groups):
    c = container(triggers=triggers or None, verifications=verifications or None)
    if not triggers:
        c.triggers = []
    if not verifications:
        c.verifications = []
    assert [s.uid for s in c] == numbered(*groups())


def test_nothing_to_run(container):
    class Nothing(OrvaneStandalone):
        pass
    assert list(container(Nothing)) == []


def test_explicit_order_with_local_sections(container):
    c = container(order=["check", "T1", "V2", "setup", "check"])
    sections = list(c)
    assert [s.uid for s in sections] == [
        "check.1.7", "T1.R1_prepare.2", "T1.R1_act.3", "T1.R1_undo.4", "V2.R2_verify.5", "setup.6",
        "check.1.7"]
    assert sections[0] is sections[-1]     # one object placed twice: both suffixes


def test_a_name_of_both_kinds_runs_as_a_trigger(container, script):
    script.verifications["T1"] = dict(VERIFICATIONS["V1"])
    assert [s.uid for s in container(order=["T1"])] == numbered(T1)


def test_unknown_order_item(container):
    it = iter(container(order=["T1", "nope"]))
    with pytest.raises(Exception) as err:
        next(it)
    assert err.value.args == ("No idea what is 'nope",)
    assert list(it) == []


def test_iteration_loads_at_the_first_request(container, script):
    c = container()
    it = iter(c)
    script.triggers["T1"]["devices"] = ["R2"]
    assert next(it).uid == "V1.R1_verify.1"
    assert "T1.R2_prepare.3" in [s.uid for s in it]


def test_two_iterations_make_new_sections(container):
    c = container()
    first, second = list(c), list(c)
    assert [s.uid for s in first] == [s.uid for s in second]
    assert not {id(s) for s in first} & {id(s) for s in second}


class Timed(Testcase):
    @test
    def a(self):
        pass


def test_uut_and_timeout_set_as_each_section_is_handed_out(container, testbed, monkeypatch):
    made = []

    class Recorded(Timeout):
        def __init__(self, *args, **kwargs):
            made.append(kwargs)
            super().__init__(*args, **kwargs)
    monkeypatch.setattr(standalone, "Timeout", Recorded)
    kept = Recorded(max_time=1, interval=1)
    made.clear()
    cases = [Timed(uid="a", parameters={"uut": testbed.devices["R2"], "timeout": {}}),
             Timed(uid="b", parameters={"timeout": {"max_time": 60}}),
             Timed(uid="c", parameters={"uut": testbed.devices["R1"], "timeout": kept}),
             Timed(uid="d", parameters={"timeout": 5})]

    class Fixed(OrvaneStandalones):
        def sorter(self, triggers, verifications, local, order):
            return [s for case in cases for s in self._name_expander(case)]
    c = Fixed(Mine, uid="m", parameters={"uut": "start"})
    it = iter(c)
    a = next(it)
    assert c.parameters["uut"] is testbed.devices["R2"] and made == [{"max_time": 0, "interval": 0}]
    assert isinstance(a.parameters["timeout"], Recorded) and a.uid == "a_a.1"
    b = next(it)
    assert made[-1] == {"max_time": 60, "interval": 0} and c.parameters["uut"] is testbed.devices["R2"]
    assert b.parameters["timeout"].max_time == 60
    c_section = next(it)
    assert c_section.parameters["timeout"] is kept and c.parameters["uut"] is testbed.devices["R1"]
    with pytest.raises(AttributeError):
        next(it)                                      # a timeout without get


def test_name_expander(container):
    c = container()
    case = Timed(uid="case")
    assert [s.uid for s in c._name_expander(case)] == ["case_a"]
    assert [s.uid for s in c._name_expander(case, "")] == ["case_a"]
    assert [s.uid for s in c._name_expander(case, "given")] == ["given_a"]

    class Cases(list):
        pass
    assert [s.uid for s in c._name_expander(Cases([case, Timed(uid="two")]), "ignored")] == \
        ["case_a", "two_a"]


def test_constructor_falls_back_to_the_class(container):
    c = container(verifications=[], triggers=None, order=())
    assert c.verifications == ["V1", "V2"] and c.triggers == ["T1", "T2"] and c.order == []
    c2 = container(verifications=["V2"], triggers=["T2"], order=["T2"])
    assert (c2.verifications, c2.triggers, c2.order) == (["V2"], ["T2"], ["T2"])
    assert c2._cls is Mine
    with pytest.raises(TypeError):
        OrvaneStandalones()


def test_local_sections_by_function_name(container):
    c = container()
    local = c._local_sections()
    assert list(local) == ["setup", "check"]
    assert [s.uid for s in local["setup"]] == ["setup"]
    assert local["setup"][0].parent.parent is c
    assert c._local_sections()["setup"][0] is not local["setup"][0]
