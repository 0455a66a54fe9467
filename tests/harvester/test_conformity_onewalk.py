"""Schema.validate of plain data with defaults and fallbacks in wildcard
levels, validated and filled in one walk: the same result (key order, types,
shared objects), the same errors, and the same calls of the caller's code as
putting every default and fallback first and validating afterwards."""
import copy
import logging
import random

import pytest

from orvane.harvester.util import conformity
from orvane.harvester.util.conformity import Any, Default, Fallback, Optional, Schema


class General(Schema):
    """A subclass: validate takes the steps one after another."""


class Key(str):
    pass


def schema_for(rng):
    inner = {Optional("a") if rng.random() < 0.3 else "a": int, Optional("b"): Default(int, 7), Optional("c"): Fallback(int, "top")}
    extra = [
        (Optional("s"), Default(str, "x")),
        (Optional("n"), Default(int, None)),
        (Optional("d"), dict),
        (Optional("l"), list),
        (Optional("w"), Any()),
        (Optional("sub"), {Optional("x"): Default(str, "d"), Optional("y"): int}),
        (Optional("e"), Fallback(int, "groups.g0.a")),
        (Optional("f"), Fallback(str, "name")),
        (Optional("t"), Default(tuple, (1, 2))),
        (Optional("o"), Schema(int)),
    ]
    for k, v in extra:
        # a default below a nested level is put by the steps only
        if rng.random() < (0.15 if k.schema == "sub" else 0.4):
            inner[k] = v
    groups = {Any(): Schema(inner) if rng.random() < 0.1 else inner}
    if rng.random() < 0.15:
        groups[Optional("fixed")] = {"a": int}
    schema = {Optional("top"): int, Optional("name"): str, "groups": groups}
    if rng.random() < 0.3:
        schema[Optional("more")] = {Any(): {Optional("q"): Default(int, 1), Optional("a"): int}}
    return schema


LEAVES = [0, 1, 7, -3, True, "w", "", None, 1.5, (1,), [], {}]


def value_for(rng, key, bad):
    if rng.random() < bad:
        return rng.choice(LEAVES)
    if key in ("a", "b", "c", "e", "n", "q", "o", "top"):
        return rng.randrange(100)
    if key in ("s", "f", "name"):
        return "v%d" % rng.randrange(5)
    if key == "d":
        return rng.choice([{}, {"k": 1}, {"k": {"z": [1, {"y": 2}]}}, {1: "one"}])
    if key == "l":
        return rng.choice([[], [1], [{"k": 1}, [2]]])
    if key == "sub":
        return {k: ("t" if k == "x" else 1) for k in rng.sample(["x", "y"], rng.randrange(0, 3))}
    if key == "t":
        return (3,)
    return rng.choice(LEAVES)


def group_for(rng, names, i, key, bad):
    r = rng.random()
    if r < bad:
        return rng.choice([[], [1], 5, "g", None])
    if r < 0.05:
        return {}
    if r < 0.1:
        return {key("sub"): {"x": "t"}}  # no leaf: nothing is put here
    g = {}
    for k in rng.sample(names, rng.randrange(0, len(names) + 1)):
        g[key(k)] = value_for(rng, k, bad)
    if "a" not in g and rng.random() > bad:
        g[key("a")] = i
    if rng.random() < bad:
        g[rng.choice([3, Key("a2"), "zz"])] = 1
    return g


def data_for(rng, schema, key=str):
    # mostly valid data: some runs with an error here and there
    bad = 0.0 if rng.random() < 0.6 else 0.05
    inner = next(v for k, v in schema["groups"].items() if isinstance(k, Any))
    inner = inner.schema if isinstance(inner, Schema) else inner
    # the keys the schema has, and now and then one it lacks
    names = [k.schema if isinstance(k, Optional) else k for k in inner]
    if rng.random() < bad * 4:
        names.append("zz")
    groups = {}
    for i in range(rng.randrange(0 if bad else 1, 10)):
        name = "g0" if i == 0 and rng.random() >= bad * 4 else "g%d" % rng.randrange(8)
        if rng.random() < 0.05:
            name = "fixed"
        groups[key(name) if rng.random() >= bad else 17] = group_for(rng, names, i, key, bad)
    data = {"groups": groups if rng.random() >= bad else [groups]}
    if rng.random() < 0.95:
        data["top"] = rng.randrange(1000) if rng.random() >= bad else {"x": 1}
    if rng.random() >= bad * 3:
        data["name"] = "n"
    if any(getattr(k, "schema", None) == "more" for k in schema) and rng.random() < 0.8:
        data["more"] = {"m%d" % j: group_for(rng, ["q", "a"], j, str, bad) for j in range(rng.randrange(0, 4))}
    return data


def shape(o, inputs):
    """The tree with key order, the keys' and leaves' types, and which
    containers are the input's own objects."""
    shared = any(o is x for x in inputs)
    if isinstance(o, dict):
        return ("dict", shared, [(type(k).__name__, k, shape(v, inputs)) for k, v in o.items()])
    if isinstance(o, list):
        return ("list", shared, [shape(v, inputs) for v in o])
    return (type(o).__name__, repr(o) if type(o).__module__ == "builtins" else None)


def containers(o, out):
    if isinstance(o, (dict, list)):
        out.append(o)
        for v in (o.values() if isinstance(o, dict) else o):
            containers(v, out)
    return out


class Records(logging.Handler):
    def __init__(self):
        super().__init__()
        self.seen = []

    def emit(self, record):
        self.seen.append(record.getMessage())


def outcome(cls, schema, data, warn=False):
    """The result or error, and the warnings logged."""
    before = copy.deepcopy(data)
    inputs = containers(data, [])
    records = Records()
    conformity.log.addHandler(records)
    try:
        got = ("ok", shape(cls(schema).validate(data, warn_unsupported_keys=warn), inputs))
    except Exception as e:  # the error's type and text are what must agree
        got = (type(e).__name__, str(e))
    finally:
        conformity.log.removeHandler(records)
    assert data == before
    return got, records.seen


@pytest.mark.parametrize("seed", range(300))
def test_random_data_gives_what_the_steps_give(seed):
    rng = random.Random(seed)
    schema = schema_for(rng)
    data = data_for(rng, schema, Key if rng.random() < 0.05 else str)
    warn = rng.random() < 0.2
    assert outcome(Schema, schema, data, warn) == outcome(General, schema, data, warn)


PORTS = {
    "speed": int,
    "ports": {Any(): {"stats": {Any(): int}, Optional("vlan"): Default(int, 1), Optional("speed"): Fallback(int, "speed")}},
}


def ports(n):
    return {"speed": 100, "ports": {"p%d" % i: {"stats": {"c": i}, "vlan": 5 + i % 2} for i in range(n)}}


class Logged(str):
    """A text key that logs every hash and compare."""

    log = []

    def __hash__(self):
        Logged.log.append(("hash", str(self)))
        return str.__hash__(self)

    def __eq__(self, other):
        Logged.log.append(("eq", str(self), str(other)))
        return str.__eq__(self, other)


class Counter:
    """A value that logs every read of its class."""

    log = []

    @property
    def __class__(self):
        Counter.log.append("class")
        return int


@pytest.mark.parametrize("where", ["group key", "leaf key", "value", "none"])
def test_the_callers_code_runs_as_in_the_steps(where):
    def run(cls):
        Logged.log.clear()
        Counter.log.clear()
        data = ports(5)
        g = data["ports"]
        if where == "group key":
            g[Logged("p9")] = {"stats": {}}
        elif where == "leaf key":
            g["p2"][Logged("speed")] = 10
        elif where == "value":
            g["p3"]["stats"]["c"] = Counter()
        try:
            r = ("ok", shape(cls(PORTS).validate(data), []))
        except Exception as e:
            r = (type(e).__name__, str(e))
        return r, list(Logged.log), list(Counter.log)

    walked, stepped = run(Schema), run(General)
    assert walked == stepped
    assert walked[0][0] == "ok"
    # the watched code did run
    assert bool(walked[1] or walked[2]) == (where != "none")
