"""Trigger and verification entries into test cases."""
from collections import ChainMap

import pytest

from orvane.harness import standalone
from orvane.harness.base import Template, TestcaseVerificationOps
from orvane.harness.standalone import OrvaneStandalone, OrvaneStandalones, Standalone

from standalone_support import recording, reporter, script, testbed  # noqa: F401
from standalone_support import MappedRecorder, Recorder, _fresh_records  # noqa: F401

RECORDER = {"class": "standalone_support.Recorder"}


class User(OrvaneStandalone):
    uut = "R1"


@pytest.fixture
def task(script):
    script.triggers = {}
    script.verifications = {}
    return script


@pytest.fixture
def make(task, testbed):
    def make(cls=User, triggers=None, verifications=None):
        task.triggers.update(triggers or {})
        task.verifications.update(verifications or {})
        return OrvaneStandalones(cls, uid="c", parameters={"uut": testbed.devices["R1"]}, parent=task)
    return make


@pytest.mark.parametrize("devices, count, uids", [
    (["R1"], None, ["reload.R1"]),
    (["R1"], 1, ["reload.R1"]),
    (["R1", "R2"], 2, ["reload.R1.1", "reload.R1.2", "reload.R2.1", "reload.R2.2"]),
    (["R2"], 3, ["reload.R2.1", "reload.R2.2", "reload.R2.3"]),
    (["R1"], 0, []),
    ([], 2, []),
])
@pytest.mark.parametrize("kind", ["trigger", "verification"])
def test_ids_per_device_and_repetition(make, kind, devices, count, uids):
    entry = {"source": RECORDER, "devices": devices}
    if count is not None:
        entry["count"] = count
    c = make(**{kind + "s": {"reload": entry}})
    tests = getattr(c, "_load_" + kind)("reload")
    assert [t.uid for t in tests] == uids
    assert all(t.parent is c for t in tests)
    if kind == "verification":
        assert all(type(t) is TestcaseVerificationOps and t.child is Template
                   and t.verification == "reload" for t in tests)


def test_one_mapping_for_every_test_case_and_each_keeps_its_device(make, testbed):
    c = make(triggers={"T": {"source": RECORDER, "devices": ["R1", "R2"], "count": 2}})
    tests = c._load_trigger("T")
    given = [p for _, p, _ in Recorder.built]
    assert all(p is given[0] for p in given)                  # one shared mapping
    assert given[0]["uut"] is testbed.devices["R2"]           # the last device
    assert [t.parameters["uut"].name for t in tests] == ["R1", "R1", "R2", "R2"]


def test_management_addresses_and_class_per_device(make, testbed, monkeypatch):
    calls = []
    real = standalone.load_class
    monkeypatch.setattr(standalone, "load_class",
                        lambda entry, device: calls.append(("load", device.name)) or real(entry, device))
    for name in ("R1", "R2"):
        dev = testbed.devices[name]
        learn = dev.learn_management
        monkeypatch.setattr(dev, "learn_management",
                            lambda ips, learn=learn, n=name: calls.append(("learn", n, ips)) or learn(ips))
    c = make(triggers={"T": {"source": RECORDER, "devices": ["R1", "R2"], "count": 0}})
    assert c._load_trigger("T") == []
    assert [tuple(map(str, call[2])) if call[0] == "learn" else call for call in calls] == [
        ("10.1.1.1", "10.9.9.1"), ("load", "R1"), ("10.1.1.2",), ("load", "R2")]
    assert testbed.devices["R1"].management_interface == "mgmt0"
    assert testbed.devices["R2"].management_interface == "mgmt0"


def test_learn_management_with_an_empty_list(make, testbed):
    dev = testbed.devices["R2"]
    dev.connections = {"vty": {"protocol": "ssh"}}
    c = make(triggers={"T": {"source": RECORDER, "devices": ["R2"]}})
    assert len(c._load_trigger("T")) == 1
    assert not hasattr(dev, "management_interface")


class Custom(OrvaneStandalone):
    uut = "R1"
    weight = "class"
    groups = ["from-class"]
    custom_arguments = {"T": {"weight": "custom", "groups": ["custom"], "source": "skipped",
                              "extra": 1}}


@pytest.mark.parametrize("cls, entry, params, expected", [
    (User, {"level": "entry"}, None, "entry"),
    (User, {"level": "entry", "devices_attributes": True}, None, "attributes"),
    (Custom, {"weight": "entry"}, None, "custom"),
    (Custom, {"level": "entry"}, {"level": "params"}, "params"),
])
def test_where_a_value_comes_from(make, testbed, cls, entry, params, expected):
    base = {"source": RECORDER, "devices": ["R1"], "processors": {"pre": []}, "parameters": {"x": 1}}
    base.update(entry)
    if "devices_attributes" in entry:
        base["devices_attributes"] = {testbed.devices["R1"]: {"level": "attributes"}}
    c = make(cls=cls, triggers={"T": base})
    c._load_trigger("T", params)
    _, parameters, _ = Recorder.built[-1]
    assert parameters["weight" if "weight" in entry else "level"] == expected
    assert not {"source", "processors", "parameters", "devices_attributes"} & set(parameters)
    assert parameters["devices"] == ["R1"]
    if cls is Custom:
        assert parameters["extra"] == 1 and parameters["groups"] == ["custom"]


class Weighted(OrvaneStandalone):
    uut = "R1"
    weight = "class"


class Inherited(Weighted):
    pass


@pytest.mark.parametrize("cls", [Weighted, Inherited])
def test_a_class_attribute_wins_only_for_keys_the_entry_has(make, cls):
    c = make(cls=cls, triggers={"T": {"source": RECORDER, "devices": ["R1"], "weight": "e"},
                                     "U": {"source": RECORDER, "devices": ["R1"]}})
    c._load_trigger("T")
    assert Recorder.built[-1][1]["weight"] == "class"
    c._load_trigger("U")
    assert "weight" not in Recorder.built[-1][1]


def test_custom_arguments_replace_the_class_and_params_replace_both(make):
    c = make(cls=Custom, triggers={"T": {"source": RECORDER, "devices": ["R1"], "weight": "entry"}})
    c._load_trigger("T")
    assert Recorder.built[-1][1]["weight"] == "custom"
    c._load_trigger("T", {"weight": "params", "devices": ["R2", "R1"], "count": 2})
    uids = [uid for uid, _, _ in Recorder.built[-4:]]
    assert uids == ["T.R2.1", "T.R2.2", "T.R1.1", "T.R1.2"]
    assert Recorder.built[-1][1]["weight"] == "params"


def test_groups_go_on_the_container(make):
    c = make(verifications={"V": {"devices": ["R1"], "groups": ["g"]}})
    tests = c._load_verification("V")
    assert c.groups == ["g"] and "groups" not in tests[0].parameters
    c2 = make(cls=Custom, verifications={"W": {"devices": ["R1"], "groups": ["entry"]}})
    c2._load_verification("W")
    assert c2.groups == ["from-class"]      # the class attribute wins, set on the container
    assert "groups" not in vars(Custom) or Custom.groups == ["from-class"]


def test_device_attributes_layer(make, testbed):
    c = make()
    data = {"a": 1, "devices_attributes": {testbed.devices["R1"]: {"a": 2}}}
    layered = c._update_parameters(data, testbed.devices["R1"])
    assert isinstance(layered, ChainMap) and len(layered.maps) == 2 and layered["a"] == 2
    for settings in ({}, None):
        plain = c._update_parameters({"a": 1, "devices_attributes": {"R1": settings or {}}}, "R1")
        assert plain.maps == [{"a": 1, "devices_attributes": {"R1": {}}}]
    assert Standalone._update_parameters(c, {"a": 1}, "R1").maps == [{"a": 1}]


def test_standalone_version_of_add_parameters(make):
    class Base(Standalone):
        weight = "own"
    holder = Base()
    data = {"source": 1, "devices": ["R1"], "count": 2, "parameters": {}, "processors": {},
            "devices_attributes": {}, "weight": "entry", "groups": ["g"], "other": 3}
    out = {}
    assert holder._add_parameters(data, out) is out
    assert out == {"weight": "own", "other": 3} and holder.groups == ["g"]
    with pytest.raises(TypeError):
        holder._add_parameters(data, out, "name")


def test_static_and_num_values_written_back_for_a_mapped_trigger(make, task):
    entry = {"source": {"class": "standalone_support.MappedRecorder"}, "devices": ["R1"],
             "static": {"a": 1}}
    c = make(triggers={"M": entry, "P": dict(entry, source=RECORDER)})
    c._load_trigger("M", {"static": {"a": 2}, "num_values": {"a": 5}})
    assert task.triggers["M"]["static"] == {"a": 2} and task.triggers["M"]["num_values"] == {"a": 5}
    c._load_trigger("P", {"static": {"a": 2}})
    assert task.triggers["P"]["static"] == {"a": 1}
    assert MappedRecorder.mapping


def test_unknown_names_and_bad_entries(make, task):
    c = make(triggers={"T": {"source": RECORDER, "devices": ["R1"], "count": "2"}},
             verifications={"V": {}})
    for method, kind in (("_load_trigger", "trigger"), ("_load_verification", "verification")):
        with pytest.raises(Exception) as err:
            getattr(c, method)("missing")
        assert err.value.args == ("'missing' is not a valid %s" % kind,)
    assert not hasattr(task, "verf")
    with pytest.raises(TypeError):
        c._load_trigger("T")                    # a count that is no integer
    with pytest.raises(KeyError):
        c._load_verification("V")               # no devices
    assert task.verf == {}
    del c.parameters["uut"]
    with pytest.raises(KeyError):
        c._load_trigger("missing")              # the uut is read first


def test_the_loaders_call_through_the_instance(task, testbed):
    seen = []

    class Traced(OrvaneStandalones):
        def _update_parameters(self, data, dev):
            seen.append(("update", dev.name))
            return super()._update_parameters(data, dev)

        def _add_parameters(self, data, parameters, name=None):
            seen.append(("add", name))
            return super()._add_parameters(data, parameters, name)

    task.triggers = {"T": {"source": RECORDER, "devices": ["R1"]}}
    task.verifications = {"V": {"devices": ["R1"]}}
    c = Traced(User, uid="c", parameters={"uut": testbed.devices["R1"]}, parent=task)
    c._load_trigger("T")
    c._load_verification("V")
    assert seen == [("update", "R1"), ("add", "T"), ("update", "R1"), ("add", "V")]
