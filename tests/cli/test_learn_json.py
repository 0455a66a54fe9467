"""Data files hold exactly what json.dumps(sort_keys=True, indent=2,
separators=(",", ": ")) makes of the value, or fail as it fails."""
import collections
import enum
import json
import os
import tempfile

import pytest
from hypothesis import given, settings, strategies as st

import orvane.cli.commands.learn as learn
import orvane.cli.commands.talvik as talvik
from learn_fixtures import FakeDevice

cmd = learn.LearnCommand()


def reference(value):
    return json.dumps(value, sort_keys=True, indent=2, separators=(",", ": "))


def written(value):
    with tempfile.TemporaryDirectory() as d:
        rec = cmd._retrieve_ops(FakeDevice("R1", config=value), "config", d)
        with open(rec[0], encoding="ascii") as f:
            return f.read()


scalars = st.one_of(st.none(), st.booleans(), st.integers(), st.integers(-2**200, 2**200),
                    st.floats(allow_nan=True, allow_infinity=True), st.text())
values = st.recursive(
    scalars,
    lambda kids: st.one_of(st.lists(kids, max_size=5), st.tuples(kids, kids),
                           st.dictionaries(st.text(), kids, max_size=5)),
    max_leaves=40)


@settings(max_examples=300, deadline=None, database=None)
@given(values)
def test_same_text_as_json_dumps(value):
    assert written(value) == reference(value)


class Color(enum.IntEnum):
    RED = 1


class Text(str):
    def __str__(self):
        return "other"


@pytest.mark.parametrize("value", [
    {"b": 1, "a": [1.5, -0.0, 1e300, float("nan"), float("inf"), -float("inf")]},
    {"\ud800 lone": "\U0001f600 \x7f \x00 \x1f \"quoted\" back\\slash \u2028"},
    {1: "int key", 2.5: "float key"},
    {True: 1, 5: 2},
    {"x": Color.RED, "y": Text("sub"), "z": collections.OrderedDict(b=1, a=2)},
    {"deep": [[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]},
    [10 ** 300, -10 ** 300],
    [], {}, "top", 3, None,
])
def test_values_outside_the_plain_subset(value):
    assert written(value) == reference(value)


def deep(n):
    v = []
    for _ in range(n):
        v = [v]
    return v


def test_very_deep_values_match_too():
    v = deep(300)
    assert written(v) == reference(v)


@pytest.mark.parametrize("make, error", [
    (lambda: {"a": object()}, TypeError),
    (lambda: {"a": 1, 2: "b"}, TypeError),
    (lambda: {(1, 2): 1}, TypeError),
    (lambda: {True: 1, None: 2}, TypeError),
    (lambda: {"a": 10 ** 5000}, ValueError),
])
def test_same_failures(make, error, tmp_path):
    with pytest.raises(error) as ours:
        cmd._retrieve_ops(FakeDevice("R1", config=make()), "config", str(tmp_path))
    with pytest.raises(error) as theirs:
        reference(make())
    assert str(ours.value) == str(theirs.value)
    assert not os.path.exists(tmp_path / "config_vexa_R1_ops.txt")


def test_circular_value(tmp_path):
    loop = {"a": []}
    loop["a"].append(loop)
    with pytest.raises(ValueError, match="Circular reference detected"):
        cmd._retrieve_ops(FakeDevice("R1", config=loop), "config", str(tmp_path))


def test_a_replaced_json_module_is_used(monkeypatch, tmp_path):
    class MyJson(object):
        @staticmethod
        def dumps(value, **kw):
            return "custom %s" % sorted(kw)

    monkeypatch.setattr(talvik, "json", MyJson)
    dev = FakeDevice("R1")
    dev.parse = lambda path, alias: {"a": 1}
    t = talvik.TalvikCommand()
    t.vias = {}
    rec = t._retrieve_feature(dev, "ospf", str(tmp_path))
    assert open(rec[0]).read() == "custom ['indent', 'separators', 'sort_keys']"
