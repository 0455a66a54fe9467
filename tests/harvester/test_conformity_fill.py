"""Defaults and fallbacks put into wildcard levels while the data is walked:
the same tree, key order and errors as planning every put first."""
import gc
import random
import tracemalloc

import pytest

from orvane.harvester.util.conformity import Any, Default, Fallback, Optional, Schema
from collectors import collector_on  # noqa: F401


class Key(str):
    # a text key of another type: as a wildcard's key its puts wait until
    # every path is found; inside a level, that level's leaf test is not
    # skipped
    pass


class General(Schema):
    # validate takes the steps one after another
    pass


class Steps(Schema):
    # the two steps through the methods, each on its own rebuilt copy
    def apply_defaults(self, data):
        return super().apply_defaults(data)


def schema_for(rng):
    inner = {"a": int, Optional("b"): Default(int, 7), Optional("c"): Fallback(int, "top")}
    if rng.random() < 0.5:
        inner[Optional("sub")] = {Optional("x"): Default(str, "d"), Optional("y"): int}
    if rng.random() < 0.3:
        inner[Optional("l")] = Default(list, [1, 2])
    if rng.random() < 0.3:
        inner[Optional("e")] = Fallback(int, "groups.g0.a")
    return {Optional("top"): int, "groups": {Any(): inner}}


def data_for(rng, schema, key, inner=str):
    # mostly the schema's own keys and types: errors stay the exception
    names = [str(k.schema) if isinstance(k, Optional) else k for k in next(iter(schema["groups"].values()))]
    names = [k for k in names if isinstance(k, str)]
    if rng.random() < 0.05:
        names.append("z")
    groups = {}
    for i in range(rng.randrange(0, 12)):
        g = {}
        for k in rng.sample(names, rng.randrange(0, len(names) + 1)):
            g[k] = "w" if rng.random() < 0.01 else rng.randrange(100)
            if k == "sub" and rng.random() < 0.9:
                g[k] = {"x": "t", "y": 1}
                for x in rng.sample(["x", "y"], rng.randrange(0, 3)):
                    del g[k][x]
            if k == "l" and rng.random() < 0.9:
                g[k] = [rng.randrange(5)]
        if "a" not in g and rng.random() < 0.9:
            g["a"] = i
        g = {inner(k): v for k, v in g.items()}
        name = "g0" if i == 0 and rng.random() < 0.8 else "g%d" % rng.randrange(8)
        groups[key(name)] = g
    data = {"groups": groups}
    if rng.random() < 0.9:
        data["top"] = rng.randrange(1000)
    return data


def outcome(schema_cls, schema, data):
    try:
        return "ok", as_items(schema_cls(schema).validate(data))
    except Exception as e:  # the error's type and text are what must agree
        return type(e).__name__, str(e)


def as_items(o):
    # the tree with key order and the keys' own text
    if isinstance(o, dict):
        return [(str(k), as_items(v)) for k, v in o.items()]
    if isinstance(o, list):
        return [as_items(v) for v in o]
    return o


@pytest.mark.parametrize("seed", range(120))
def test_puts_while_walking_give_the_planned_tree(seed):
    rng = random.Random(seed)
    schema = schema_for(rng)
    state = rng.getstate()
    data = data_for(rng, schema, str)
    got = outcome(Schema, schema, data)
    for key, inner in [(Key, str), (str, Key)]:
        rng.setstate(state)
        assert got == outcome(Schema, schema, data_for(rng, schema, key, inner))
    assert got == outcome(Steps, schema, data)


def peak_of(fn):
    tracemalloc.start()
    try:
        fn()
        return tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()


def test_puts_are_made_while_walking():
    # planned first, every concrete path of a wildcard default is held as a
    # tuple until the puts start; made at once, none is held
    n = 20000
    schema = {"groups": {Any(): {"a": int, Optional("b"): Default(int, 0)}}}
    data = {"groups": {"g%d" % i: {"a": i} for i in range(n)}}
    keyed = {"groups": {Key("g%d" % i): {"a": i} for i in range(n)}}
    s = Schema(schema)
    assert s.apply_defaults(data) == s.apply_defaults(keyed)
    walking = peak_of(lambda: s.apply_defaults(data))
    planned = peak_of(lambda: s.apply_defaults(keyed))
    # a tuple of three is 64 bytes on 64-bit builds
    assert planned - walking > n * 40


def test_one_walk_copies_no_level_that_gets_puts():
    # the steps one after another hold a copy of every group that gets a
    # default until validation ends; validating as the puts are made, none
    n = 20000
    schema = {"top": int, "groups": {Any(): {"a": int, Optional("b"): Default(int, 0), Optional("c"): Fallback(int, "top")}}}
    data = {"top": 3, "groups": {"g%d" % i: {"a": i} for i in range(n)}}
    got = Schema(schema).validate(data)
    assert got == General(schema).validate(data)
    assert got["groups"]["g5"] == {"a": 5, "b": 0, "c": 3}
    walking = peak_of(lambda: Schema(schema).validate(data))
    stepping = peak_of(lambda: General(schema).validate(data))
    # a copy of a group of three keys is over 150 bytes
    assert stepping - walking > n * 100


@pytest.mark.parametrize("watched", [False, True])
@pytest.mark.parametrize("warn", [False, True])
def test_one_walk_only_while_no_collection_can_run(collector_on, watched, warn):
    # the walk holds borrowed references: with gc callbacks a collection
    # could run code that changes the data meanwhile, so the steps (which
    # hold what they read) run instead, each group copied once
    schema = {"top": int, "groups": {Any(): {"a": int, Optional("b"): Default(int, 0)}}}
    data = {"top": 1, "groups": {"g%d" % i: {"a": i} for i in range(5000)}}

    def run(cls):
        return cls(schema).validate(data, warn_unsupported_keys=warn)

    if watched:
        gc.callbacks.append(lambda phase, info: None)
    try:
        assert run(Schema) == run(General)
        walked, stepped = peak_of(lambda: run(Schema)), peak_of(lambda: run(General))
    finally:
        if watched:
            gc.callbacks.pop()
    if watched:
        assert abs(walked - stepped) < stepped / 50
    else:
        assert stepped - walked > 5000 * 100
