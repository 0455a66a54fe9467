"""KeyTrail reads against plain dict reads, and the overhead of Harvester.parse.

The sweep reads every leaf of a --size x 20 parse result once (a fresh trail
and a fresh record each timed run, so every read adds a new path), against
the same reads of the plain result; then the same sweep over a trail built by
the constructor (no paths, no name) against the traced one, and against the
floor of a traced read: a plain dict read plus one new entry in the record
(the sweep of the plain result and the adds of every path to a fresh set,
timed apart; a dict subclass's read is shown on its own). Repeated reads of a
few keys and the parse overhead follow.

Run: bash scripts/python bench/harvester.py [--size N] [--repeat K]
"""
import benchkit

import timeit

from orvane.harvester import Harvester
from orvane.harvester.util.conformity import Schema
from orvane.harvester.util.keytrail import KeyTrail

FIELDS = ["f%02d" % i for i in range(20)]
NAME = "bench.Sweep"


def result(n):
    return {"Ethernet%d" % i: {f: i * 20 + j for j, f in enumerate(FIELDS)} for i in range(n)}


def sweep(tree):
    # every leaf read once, through the level read as a parser's user would
    total = 0
    for k in tree:
        row = tree[k]
        for f in FIELDS:
            total += row[f]
    return total


def traced(data):
    KeyTrail.tracer[NAME] = set()
    return KeyTrail.convert(data, NAME)


def built(data):
    return KeyTrail({k: KeyTrail(v) for k, v in data.items()})


class Sub(dict):
    pass


def subclassed(data):
    # what any dictionary subclass costs: its reads miss the exact-dict fast path
    return Sub({k: Sub(v) for k, v in data.items()})


def timed_sweeps(make, data, repeat):
    """The best sweep over a fresh tree each run (made outside the timing)."""
    best = float("inf")
    for _ in range(repeat):
        tree = make(data)
        best = min(best, benchkit.best(lambda: sweep(tree), 1))
    return best


def timed_adds(paths, repeat):
    """The best time to add `paths` to a fresh set, as the traced sweep adds
    them to its record (the set made and dropped outside the timing, as the
    record is)."""
    best = float("inf")
    for _ in range(repeat):
        used = set()
        best = min(best, benchkit.best(lambda: used.update(paths), 1))
        del used
    return best


def sweeps(args):
    data = result(args.size)
    size = "%dx%d" % (args.size, len(FIELDS))
    benchkit.progress("sweep: checking answers and record")
    expect = sweep(data)
    benchkit.same(sweep(traced(data)), expect, "traced sweep")
    benchkit.same(KeyTrail.tracer[NAME], {(k, f) for k in data for f in FIELDS}, "traced record")
    benchkit.same(sweep(built(data)), expect, "constructor-built sweep")
    benchkit.same(sweep(subclassed(data)), expect, "dict subclass sweep")
    paths = [(k, f) for k in data for f in FIELDS]
    plain_t = trail_t = built_t = sub_t = adds_t = float("inf")
    # take turns so that load on the machine hits every side alike
    for turn in range(3):
        benchkit.progress("sweep: turn %d of 3" % (turn + 1))
        plain_t = min(plain_t, timed_sweeps(lambda d: d, data, args.repeat))
        trail_t = min(trail_t, timed_sweeps(traced, data, args.repeat))
        built_t = min(built_t, timed_sweeps(built, data, args.repeat))
        sub_t = min(sub_t, timed_sweeps(subclassed, data, args.repeat))
        adds_t = min(adds_t, timed_adds(paths, args.repeat))
    benchkit.ratio("KeyTrail traced sweep", size, trail_t, "dict", plain_t)
    benchkit.ratio("KeyTrail constructor-built sweep", size, built_t, "traced", trail_t)
    benchkit.ratio("dict subclass sweep", size, sub_t, "dict", plain_t)
    # the floor of a traced read: what no trail can leave out, a dict read and
    # one new entry in the record (a Python dict subclass's read is no floor:
    # it costs more than the trail's own read slot)
    benchkit.ratio("set adds of the paths (floor part)", size, adds_t, "dict", plain_t)
    benchkit.ratio("KeyTrail traced sweep", size, trail_t, "floor", plain_t + adds_t)
    KeyTrail.tracer.pop(NAME, None)


def repeated(args):
    data = {"a": {"aa": "x", "ab": 1}, "b": 2, "c": 3, "e": 4}
    KeyTrail.tracer["bench.P"] = set()
    trail = KeyTrail.convert(data, "bench.P")
    number = 20000
    for stmt in ('d["b"]', 'd["a"]["aa"]', 'd["b"]; d["c"]; d["e"]', 'd.get("b")'):
        benchkit.progress("repeated reads: " + stmt)
        benchkit.same(eval(stmt.split(";")[0], {"d": trail}), eval(stmt.split(";")[0], {"d": data}), stmt)
        dt = kt = float("inf")
        for _ in range(3):
            dt = min(dt, min(timeit.repeat(stmt, globals={"d": data}, number=number, repeat=args.repeat)))
            kt = min(kt, min(timeit.repeat(stmt, globals={"d": trail}, number=number, repeat=args.repeat)))
        benchkit.ratio("KeyTrail repeated %s" % stmt, number, kt, "dict", dt)


OUT = {"a": 1, "b": {"c": 2}}
SCHEMA = {"a": int, "b": {"c": int}}


class P(Harvester):
    cli_command = "show p"

    def cli(self, **kw):
        return OUT


class V(P):
    schema = SCHEMA


def parse_overhead(args):
    number = 20000

    def best(stmt, env):
        return min(timeit.repeat(stmt, globals=env, number=number, repeat=args.repeat))

    p, v = P(), V()
    benchkit.progress("parse overhead")
    benchkit.same(p.parse(), p.cli(), "parse without a schema")
    benchkit.same(v.parse(), Schema(SCHEMA).validate(OUT, command=None), "parse with a schema")
    cli = best("p.cli()", {"p": p})
    plain = best("p.parse()", {"p": p})
    benchkit.ratio("Harvester.parse, no schema", number, plain, "cli()", cli)
    val = best("Schema(s).validate(o, command=None, warn_unsupported_keys=False)",
               {"Schema": Schema, "s": SCHEMA, "o": OUT})
    full = best("v.parse()", {"v": v})
    benchkit.ratio("Harvester.parse, with a schema", number, full, "cli+validate", cli + val)


if __name__ == "__main__":
    args = benchkit.options(__doc__, size=2000)
    sweeps(args)
    repeated(args)
    parse_overhead(args)
