"""Creating a user's OrvaneStandalone class: the run's preparation and the
container handed back in place of an instance."""
import inspect
import sys

import pytest

from kestro import results
from kestro.trelvo import Testcase, executer, test
from orvane.abstract import Lookup
from orvane.conf.base.testbed import Testbed as ConfTestbed
from orvane.harness import standalone
from orvane.harness import script as harness_script
from orvane.harness.standalone import OrvaneStandalone, OrvaneStandalones, Standalone

from standalone_support import argv, datafiles, recording, reporter, script, testbed  # noqa: F401
from standalone_support import Recorder

pytestmark = pytest.mark.filterwarnings("ignore::UserWarning")


class Run(OrvaneStandalone):
    uut = "R1"
    triggers = ["T1"]
    verifications = ["V1"]

    @test
    def own(self):
        pass


@pytest.fixture
def loaded(argv, datafiles):
    t, v = datafiles()
    argv("-trigger_datafile", t, "-verification_datafile", v, "user-arg")
    return t, v


def test_module_frame():
    names = [n for n in vars(standalone) if not n.startswith("__")]
    assert names == ["os", "sys", "logging", "argparse", "partial", "ChainMap", "Orvane", "Lookup",
                     "load_class", "Testbed", "conf", "ops", "sdk", "parser", "Timeout",
                     "TestScript", "TestcaseVerificationOps", "Template", "Testcase",
                     "TrelvoInternalSignals", "log", "LEGACY_CLI", "run_orvane_sdk", "Standalone",
                     "OrvaneStandalones", "OrvaneStandalone", "CmdArgs"]
    assert standalone.Testbed is ConfTestbed and standalone.log.name == "orvane.harness.standalone"
    assert Standalone.__bases__ == (object,)
    assert OrvaneStandalones.__bases__ == OrvaneStandalone.__bases__ == (Testcase, Standalone)
    assert Standalone.__doc__ == "Class containing useful funcs for Orvane Standalone mode"
    assert OrvaneStandalones.__doc__ == ("New class with __iter__ modification so we can add the\n"
                                         "Triggers and Verifications")
    assert OrvaneStandalone.__doc__ == ("We need to modify the __iter__ but also keep track of the "
                                        "orignal\nclass,  so this temporary class play this role")
    assert [n for n in Standalone.__dict__ if n.startswith("_") and not n.startswith("__")] == \
        ["_new_check_datafile", "_update_parameters", "_add_parameters"]
    assert isinstance(OrvaneStandalone.__dict__["__new__"], staticmethod)
    assert str(inspect.signature(OrvaneStandalone.__new__)) == "(cls, _default=False, *args, **kwargs)"
    assert str(inspect.signature(Standalone._new_check_datafile)) == "(cls, parent)"


def test_creation_prepares_the_run(loaded, script, testbed):
    device = testbed.devices["R1"]
    c = Run(parent=script)
    assert type(c) is OrvaneStandalones and c._cls is Run and c.uid == "Run"
    assert c.parent is script and c.triggers == ["T1"] and c.verifications == ["V1"] and c.order == []
    organised = script.parameters["testbed"]
    assert isinstance(organised, ConfTestbed) and organised is not testbed
    uut = organised.devices["R1"]
    assert c.parameters == {"uut": uut} and Run.uut == "R1"
    assert uut.is_connected() and uut.alias == "edge"
    assert isinstance(script.parameters["abstract"], Lookup)
    assert set(script.triggers) == {"T1", "T2"} and set(script.verifications) == {"V1", "V2"}
    # the datafile options left the program's arguments
    assert sys.argv == ["run.py", "user-arg"]
    assert script._load.func is harness_script.TestScript._load and script._load.args == (script,)
    assert script._validate_datafiles.func is harness_script.TestScript._validate_datafiles


def test_the_whole_run(loaded, script, reporter):
    c = Run(parent=script)
    c.order = ["V1", "T1", "own", "V1"]
    ran = []
    for section in c:
        with section:
            executer.execute(section)
        ran.append((section.uid, section.result))
    assert ran == [("V1.R1_verify.1", results.Passed),
                   ("T1.R1_prepare.2", results.Passed), ("T1.R1_act.3", results.Passed),
                   ("T1.R1_undo.4", results.Passed), ("own.5", results.Passed),
                   ("V1.R1_verify.6", results.Passed)]
    assert list(script.verf["V1"]) == ["R1"]


def test_default_creation_is_an_ordinary_instance(argv):
    argv("-trigger_datafile", "t.yaml")
    parent = object()
    run = Run(_default=True, parent=parent, uid="x")
    assert type(run) is Run and run.parent is parent and run.uid == "x"
    assert [s.uid for s in run] == ["own"]
    assert sys.argv == ["run.py", "-trigger_datafile", "t.yaml"]  # not parsed


@pytest.mark.parametrize("default", [False, True])
def test_parent_is_required(default):
    with pytest.raises(KeyError) as err:
        Run(_default=default)
    assert err.value.args == ("parent",)


def test_the_next_constructors_are_called_with_the_class_alone(loaded, script):
    calls = []

    class AfterEntry(Testcase):
        def __new__(cls, *args, **kwargs):
            calls.append(("after OrvaneStandalone", cls, args, kwargs))
            return super().__new__(cls)

    class AfterTestcase(Standalone):
        def __new__(cls, *args, **kwargs):
            calls.append(("after Testcase", cls, args, kwargs))
            return super().__new__(cls)

    class Mixed(OrvaneStandalone, AfterEntry, AfterTestcase):
        uut = "R1"
        triggers = ["T1"]

    assert Mixed.__mro__[1:5] == (OrvaneStandalone, AfterEntry, Testcase, AfterTestcase)
    Mixed(_default=True, parent=script)
    assert calls == [("after OrvaneStandalone", Mixed, (), {}), ("after Testcase", Mixed, (), {})]
    del calls[:]
    assert type(Mixed(parent=script)) is OrvaneStandalones
    assert calls == [("after Testcase", Mixed, (), {})]


@pytest.mark.parametrize("args, kwargs, text, prepared", [
    ((), {"uid": "u"}, "got multiple values for keyword argument 'uid'", True),
    ((), {"parameters": {}}, "got multiple values for keyword argument 'parameters'", True),
    ((False, "extra"), {}, "got multiple values for argument 'cls'", True),
    # `cls` is also the entry's own first parameter
    ((), {"cls": Run}, r"__new__\(\) got multiple values for argument 'cls'", False),
])
def test_colliding_arguments(loaded, script, args, kwargs, text, prepared):
    with pytest.raises(TypeError, match=text):
        Run(*args, parent=script, **kwargs)
    assert ("abstract" in script.parameters) is prepared


def test_keyword_collision_names_the_container(loaded, script):
    with pytest.raises(TypeError) as err:
        Run(parent=script, uid="u")
    assert str(err.value) == ("orvane.harness.standalone.OrvaneStandalones() got multiple values "
                              "for keyword argument 'uid'")


def test_missing_testbed(argv):
    task = harness_script.TestScript(module="m")
    with pytest.raises(Exception) as err:
        Run(parent=task)
    assert err.value.args == ("Orvane Verification requires a Testbed",)


def test_missing_device_fails_before_loading(loaded, script, monkeypatch):
    class Elsewhere(Run):
        uut = "R9"
    monkeypatch.setattr(harness_script.TestScript, "load_orvane_datafiles", None)  # would fail if called
    with pytest.raises(Exception) as err:
        Elsewhere(parent=script)
    assert err.value.args == ("Device 'R9' does not exists",)
    assert isinstance(script.parameters["testbed"], ConfTestbed)


def test_class_without_uut_uses_the_device_named_uut(loaded, script):
    class Default(OrvaneStandalone):
        triggers = ["T1"]
    with pytest.raises(Exception) as err:
        Default(parent=script)
    assert err.value.args == ("Device 'uut' does not exists",)
    assert Default.__dict__.get("uut") is None


def test_neither_triggers_nor_verifications(loaded, script):
    class Empty(OrvaneStandalone):
        uut = "R1"
    with pytest.raises(Exception) as err:
        Empty(parent=script)
    assert err.value.args == ("Need to provided 'triggers' or 'verifications'",)
    assert "abstract" in script.parameters and script.parameters["testbed"].devices["R1"].is_connected()
    assert Empty.uut == "R1" and "T1" in script.triggers


def test_alias_is_restored_when_loading_fails(loaded, script, monkeypatch):
    seen = []

    def broken(self, testbed, *args):
        seen.append(testbed.devices["R1"].alias)
        raise RuntimeError("unreadable datafile")
    monkeypatch.setattr(harness_script.TestScript, "load_orvane_datafiles", broken)
    with pytest.raises(RuntimeError):
        Run(parent=script)
    assert seen == ["uut"] and script.parameters["testbed"].devices["R1"].alias == "edge"


def test_loaded_parent_is_prepared_without_loading(loaded, script, monkeypatch):
    Run(parent=script)
    abstract = script.parameters["abstract"]
    organised = script.parameters["testbed"]
    organised.devices["R1"].disconnect()
    organised.devices["R1"].alias = "changed"
    monkeypatch.setattr(harness_script.TestScript, "load_orvane_datafiles", None)
    Run(parent=script)
    assert script.parameters["abstract"] is abstract
    device = script.parameters["testbed"].devices["R1"]
    assert device.alias == "changed" and device.is_connected()


def test_check_is_a_plain_function(loaded, script):
    Run._new_check_datafile(Run, script)
    assert "abstract" in script.parameters
    c = Run(parent=script)
    c.uut = "R2"
    c._new_check_datafile(script)   # binds the container as `cls`
    assert script.parameters["testbed"].devices["R2"].is_connected()
    with pytest.raises(TypeError):
        Standalone._new_check_datafile(Run)


def test_the_check_reads_the_options_through_the_module(loaded, script, monkeypatch):
    class Options(object):
        @classmethod
        def get_argument(cls):
            return ({}, None)
    monkeypatch.setattr(standalone, "CmdArgs", Options)
    seen = []
    monkeypatch.setattr(harness_script.TestScript, "load_orvane_datafiles",
                        lambda self, tb, m, t, v, *rest: seen.append((m, t, v, rest)))
    Run._new_check_datafile(Run, script)
    assert seen == [({}, {}, None, (None, {}, None))]
