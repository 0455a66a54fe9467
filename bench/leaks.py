"""Repeats every hot operation of the compiled modules, and its error paths,
many times and prints what stays behind: objects the collector tracks,
allocated memory blocks and resident memory.

Run by hand: scripts/python bench/leaks.py [--size ROUNDS (30000)] [--only NAME]
A row is marked LEAK? when the blocks grow by more than 1 per 100 rounds.
It compares nothing, so it prints no ratio lines.
"""
import benchkit  # first: puts the clone on sys.path

import copy  # noqa: E402
import importlib.util  # noqa: E402
import gc  # noqa: E402
import os  # noqa: E402
import sys  # noqa: E402

import logging  # noqa: E402

from kestro.datastructures.listdict import IndexMarker  # noqa: E402
from orvane.abstract.token import VersionRange  # noqa: E402
from orvane.decorator import managedattribute  # noqa: E402
from orvane.harvester.util.conformity import Any, Optional, Or, Schema, SchemaError, Use  # noqa: E402
from orvane.harvester.util.keytrail import KeyTrail  # noqa: E402
from orvane.ops.base import maker as mk  # noqa: E402
from orvane.ops.base.deltamap import DeltaMap  # noqa: E402
from orvane.utils.brenlo_collections.typology import Range  # noqa: E402
from orvane.utils.diff import Diff  # noqa: E402
from orvane.utils.dotpath import str_to_list  # noqa: E402
from orvane.utils.sieve import Sieve  # noqa: E402
from orvane.utils.summary import Summary  # noqa: E402
from orvane.verdicts import flatten  # noqa: E402

logging.getLogger().addHandler(logging.NullHandler())
PAGE = os.sysconf("SC_PAGE_SIZE")


def rss_kb():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE // 1024


def raises(fn, *exc):
    def run():
        try:
            fn()
        except exc or Exception:
            return
        raise AssertionError("expected an error")
    return run


# ---------------------------------------------------------------- fixtures

DATA = {"intf": {f"Gi{i}": {"mtu": 1500 + i, "status": "up" if i % 2 else "down",
                            "addr": [{"ip": f"10.0.0.{i}"}]} for i in range(8)}}
SIEVE = Sieve(DATA)
KeyTrail.tracer["leaks"] = set()
TRAIL = KeyTrail.convert(DATA, "leaks")
SCHEMA = Schema({"intf": {Any(): {"mtu": int, "status": Or("up", "down"), Optional("x"): str,
                                  "addr": list}}})
BAD = copy.deepcopy(DATA)
BAD["intf"]["Gi3"]["mtu"] = "big"
RANGE = VersionRange("1.0", "2.0")


class Box:
    size = managedattribute(name="size", default=1, type=int)


BOX = Box()


HERE = os.path.dirname(os.path.abspath(__file__))


def _bench_module(name):
    spec = importlib.util.spec_from_file_location("bench_" + name, os.path.join(HERE, name + ".py"))
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod


Arith = _bench_module("utils").concrete(Range)
R1, R2 = Arith(0, 10, 2), Arith(0, 10, 2)


class Ops:
    pass


LEAF = mk.Leaf(parent=Ops(), cmd="c", device=None, src="", dest="x", attributes=[], outputs={})
LEAF.monitor_groups = set()
DEST = mk.Leaf._str_to_list(LEAF, "[(?P<i>.*)][mtu]")
OLD, NEW = copy.deepcopy(DATA), copy.deepcopy(DATA)
NEW["intf"]["Gi2"]["mtu"] = 1
NEW["intf"]["Gi9"] = {"mtu": 9}


def summary():
    s = Summary("t", 60)
    s.add_message("a line that wraps " * 3)
    s.add_sep_line()


def hostile_trail_read():
    class K:
        def __hash__(self):
            return 1

        def __eq__(self, other):
            t.key_map = {}
            return isinstance(other, K)

    t = KeyTrail.convert({K(): 1}, "leaks")
    t[K()]


OPS = [
    ("Sieve(data)", lambda: Sieve(DATA)),
    ("Sieve.contains", lambda: SIEVE.contains("up")),
    ("Sieve.contains_key_value", lambda: SIEVE.contains_key_value("mtu", 1503)),
    ("Sieve.get_values", lambda: SIEVE.get_values("mtu", index="1:3")),
    ("Sieve query text", lambda: Sieve.str_to_sieve_query(DATA, "contains('up').get_values('mtu')")),
    ("Sieve bad index (error)", raises(lambda: SIEVE.get_values("mtu", index="a"), ValueError)),
    ("Sieve bad query (error)", raises(lambda: Sieve.str_to_sieve_query(DATA, "bogus()"))),
    ("Sieve short full path (error)", raises(lambda: SIEVE._contains_value_is_list(
        [1], (("a", "b", IndexMarker(0)), 1), (IndexMarker(0),), False, True), IndexError)),
    ("KeyTrail.convert", lambda: KeyTrail.convert(DATA, "leaks")),
    ("KeyTrail read", lambda: TRAIL["intf"]["Gi1"]["mtu"]),
    ("KeyTrail items/copy", lambda: (TRAIL["intf"].items(), TRAIL.copy())),
    ("KeyTrail missing (error)", raises(lambda: TRAIL["nope"], KeyError)),
    ("KeyTrail bad parent (error)", raises(lambda: KeyTrail.convert({"a": 1}, "leaks", ("x",)),
                                          AttributeError)),
    ("KeyTrail hostile key", hostile_trail_read),
    ("Schema.validate", lambda: SCHEMA.validate(DATA)),
    ("Schema.validate (error)", raises(lambda: SCHEMA.validate(BAD), SchemaError)),
    ("Use/Or (error)", raises(lambda: Schema(Or(Use(int), None)).validate("x"), SchemaError)),
    ("Diff", lambda: Diff(OLD, NEW).findDiff()),
    ("Diff str", lambda: str(_diff())),
    ("DeltaMap", lambda: DeltaMap(OLD, NEW).findDiff()),
    ("str_to_list", lambda: str_to_list("[info][(?P<vrf>.*)][neighbor][(?P<nb>.*)][a b]")),
    ("VersionRange in", lambda: "1.5" in RANGE),
    ("VersionRange bad (error)", raises(lambda: VersionRange("not a version"))),
    ("managedattribute get/set", lambda: (BOX.size, setattr(BOX, "size", 3))),
    ("managedattribute bad set (error)", raises(lambda: setattr(BOX, "size", "x"), ValueError, TypeError)),
    ("Range eq/hash", lambda: (R1 == R2, hash(R1))),
    ("flatten", lambda: list(flatten([1, [2, (3, [4])], "xy"]))),
    ("flatten cyclic (error)", raises(lambda: list(flatten(_cyclic)), RecursionError)),
    ("maker walk", lambda: LEAF._parse_single_src(DATA, mk.Leaf._str_to_list(LEAF, "[intf][Gi1][mtu]"))),
    ("maker build_dest", lambda: LEAF._build_dest(copy.copy(DEST), _opts())),
    ("maker len (error)", raises(lambda: LEAF._parse_single_src(DATA, 5), TypeError)),
    ("maker lying dest", lambda: LEAF._build_dest(_Lying(["a", "b"]), 1)),
    ("Summary", summary),
]

_cyclic = [1]
_cyclic.append(_cyclic)


class _Lying(list):
    def __len__(self):
        return 64


def _diff():
    d = Diff(OLD, NEW)
    d.findDiff()
    return d


def _opts():
    return LEAF._parse_single_src(DATA, mk.Leaf._str_to_list(LEAF, "[intf][(?P<i>.*)][mtu]"))


def measure(fn, n):
    for _ in range(min(2000, n)):  # warm caches, interned texts, free lists
        fn()
    gc.collect()
    objs, blocks, rss = len(gc.get_objects()), sys.getallocatedblocks(), rss_kb()
    for _ in range(n):
        fn()
    gc.collect()
    return (len(gc.get_objects()) - objs, sys.getallocatedblocks() - blocks, rss_kb() - rss)


def main():
    args = benchkit.options(__doc__, size=30_000, only="")
    ops = [(name, fn) for name, fn in OPS if args.only.lower() in name.lower()]
    benchkit.progress(f"{len(ops)} operations, {args.size} rounds each")
    print(f"{'operation':36} {'rounds':>8} {'objects':>9} {'blocks':>9} {'RSS KB':>8}")
    leaks = 0
    for name, fn in ops:
        d_obj, d_blocks, d_rss = measure(fn, args.size)
        flag = " LEAK?" if d_blocks > args.size // 100 else ""
        leaks += bool(flag)
        print(f"{name:36} {args.size:>8} {d_obj:>+9} {d_blocks:>+9} {d_rss:>+8}{flag}", flush=True)
    print(f"{leaks} operation(s) flagged")


if __name__ == "__main__":
    main()
