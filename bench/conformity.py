"""Schema.validate of routing-table-sized output against a hand-written Python copy.

N interfaces x 10 counters, with Any keys, Optional, Default and Fallback, at
N = --size/16, /8, /4, /2 and --size (default 32,000): the time against the
hand-written copy, the result's memory against the copy's, and the time per
interface across the sizes; then the `schema` library (up to --schema-upto
interfaces, it is slow) and a `fastjsonschema` validator on the completed data.

Run: bash scripts/python bench/conformity.py [--size N] [--repeat K]
"""
import benchkit

import copy
import gc
import sys
import tracemalloc

import fastjsonschema
import schema as schemalib

from orvane.harvester.util.conformity import Any, Default, Fallback, Optional, Schema

COUNTERS = ["in_pkts", "out_pkts", "in_octets", "out_octets", "in_errors", "out_errors",
            "in_discards", "out_discards", "crc", "collisions"]


def make_data(n):
    intfs = {}
    for i in range(n):
        d = {"counters": {c: i * 10 + j for j, c in enumerate(COUNTERS)},
             "oper_status": "up", "description": "link %d" % i}
        if i % 2:
            d["mtu"] = 9000
        if i % 3:
            d["bandwidth"] = 1000000
        intfs["GigabitEthernet0/0/%d" % i] = d
    return {"default_mtu": 1500, "interfaces": intfs}


OURS = {
    "default_mtu": int,
    "interfaces": {
        Any(): {
            "counters": {Any(): int},
            "oper_status": str,
            Optional("description"): str,
            Optional("mtu"): Fallback(int, "default_mtu"),
            Optional("bandwidth"): Default(int, 0),
        }
    },
}


class Invalid(Exception):
    pass


def need(ok, what):
    if not ok:
        raise Invalid(what)


# The hand-written copy: the same checks, defaults and fallback, written for
# this one schema; every level of the result is a new dictionary.
def hand_counters(counters):
    need(type(counters) is dict, "counters")
    out = {}
    for k, v in counters.items():
        need(isinstance(v, int), k)
        out[k] = v
    return out


def hand_interface(d, default_mtu):
    need(type(d) is dict, "interface")
    out = {}
    for k, v in d.items():
        if k == "counters":
            out[k] = hand_counters(v)
        elif k in ("oper_status", "description"):
            need(isinstance(v, str), k)
            out[k] = v
        elif k in ("mtu", "bandwidth"):
            need(isinstance(v, int), k)
            out[k] = v
        else:
            raise Invalid("unsupported key %r" % k)
    need("counters" in out and "oper_status" in out, "missing key")
    if "mtu" not in out:
        out["mtu"] = default_mtu
    if "bandwidth" not in out:
        out["bandwidth"] = 0
    return out


def hand_validate(data):
    need(type(data) is dict and data, "empty")
    out = {}
    for k, v in data.items():
        if k == "default_mtu":
            need(isinstance(v, int), k)
            out[k] = v
        elif k == "interfaces":
            need(type(v) is dict, k)
            out[k] = {}
        else:
            raise Invalid("unsupported key %r" % k)
    need("default_mtu" in out and "interfaces" in out, "missing key")
    intfs = out["interfaces"]
    for name, d in data["interfaces"].items():
        intfs[name] = hand_interface(d, data["default_mtu"])
    return out


def apply_missing(data):
    # what the other validators need done by hand to produce the same output
    out = copy.deepcopy(data)
    for v in out["interfaces"].values():
        v.setdefault("bandwidth", 0)
        v.setdefault("mtu", out["default_mtu"])
    return out


THEIRS = schemalib.Schema({
    "default_mtu": int,
    "interfaces": {
        str: {
            "counters": {str: int},
            "oper_status": str,
            schemalib.Optional("description"): str,
            schemalib.Optional("mtu"): int,
            schemalib.Optional("bandwidth"): int,
        }
    },
})

JSON_SCHEMA = {
    "type": "object",
    "required": ["default_mtu", "interfaces"],
    "additionalProperties": False,
    "properties": {
        "default_mtu": {"type": "integer"},
        "interfaces": {
            "type": "object",
            "additionalProperties": {
                "type": "object",
                "required": ["counters", "oper_status"],
                "additionalProperties": False,
                "properties": {
                    "counters": {"type": "object", "additionalProperties": {"type": "integer"}},
                    "oper_status": {"type": "string"},
                    "description": {"type": "string"},
                    "mtu": {"type": "integer"},
                    "bandwidth": {"type": "integer"},
                },
            },
        },
    },
}
FAST = fastjsonschema.compile(JSON_SCHEMA)


def containers_size(o):
    """sys.getsizeof of every dictionary and list of a result tree."""
    total = 0
    stack = [o]
    while stack:
        x = stack.pop()
        if type(x) is dict:
            total += sys.getsizeof(x)
            stack.extend(x.values())
        elif type(x) is list:
            total += sys.getsizeof(x)
            stack.extend(x)
    return total


def allocated(fn, data):
    """Bytes the result of fn(data) still holds when the call returns."""
    fn(data)  # warm caches first: only the result counts
    gc.collect()
    tracemalloc.start()
    base = tracemalloc.get_traced_memory()[0]
    result = fn(data)
    gc.collect()  # what the call left as garbage is not the result's
    held = tracemalloc.get_traced_memory()[0] - base
    tracemalloc.stop()
    del result
    return held


def ours_validate(data):
    return Schema(OURS).validate(data)


def main():
    args = benchkit.options(__doc__, size=32000, repeat=3, schema_upto=4000)
    sizes = [args.size // 16, args.size // 8, args.size // 4, args.size // 2, args.size]
    per_intf, hand_per_intf = {}, {}
    for n in sizes:
        data = make_data(n)
        benchkit.progress("%d interfaces: checking answers" % n)
        got = ours_validate(data)
        benchkit.same(got, hand_validate(data), "Schema.validate at %d" % n)
        expect = apply_missing(data)
        benchkit.same(got, expect, "completed data at %d" % n)
        benchkit.progress("%d interfaces: timing" % n)
        ours_t = hand_t = fj_t = float("inf")
        # take turns so that load on the machine hits every side alike
        for _ in range(3):
            ours_t = min(ours_t, benchkit.best(lambda: ours_validate(data), args.repeat))
            hand_t = min(hand_t, benchkit.best(lambda: hand_validate(data), args.repeat))
            fj_t = min(fj_t, benchkit.best(lambda: FAST(copy.copy(expect)), args.repeat))
        per_intf[n] = ours_t / n
        hand_per_intf[n] = hand_t / n
        benchkit.ratio("Schema.validate", n, ours_t, "hand-written", hand_t)
        benchkit.ratio("Schema.validate (completed data)", n, ours_t, "fastjsonschema", fj_t)
        if n <= args.schema_upto:
            benchkit.same(THEIRS.validate(expect), expect, "schema library at %d" % n)
            sch_t = benchkit.best(lambda: THEIRS.validate(expect), 2)
            benchkit.ratio("Schema.validate (completed data)", n, ours_t, "schema", sch_t)
        benchkit.progress("%d interfaces: result memory" % n)
        ours_s, hand_s = containers_size(got), containers_size(hand_validate(data))
        ours_b, hand_b = allocated(ours_validate, data), allocated(hand_validate, data)
        print("memory: %-40s size %-8s ours %10d B   hand-written %10d B  %6.2fx"
              % ("result getsizeof total", n, ours_s, hand_s, hand_s / ours_s))
        print("memory: %-40s size %-8s ours %10d B   hand-written %10d B  %6.2fx"
              % ("result tracemalloc total", n, ours_b, hand_b, hand_b / ours_b))
        # as a ratio line too: kB in the columns that hold milliseconds elsewhere
        benchkit.ratio("result memory (kB, not ms)", n, ours_b / 1e6, "hand-written", hand_b / 1e6)
    lo, hi = sizes[0], sizes[-1]
    # per 1,000 interfaces, so the columns show enough digits
    benchkit.ratio("Schema.validate time per 1k interfaces", "%d/%d" % (hi, lo),
                   per_intf[hi] * 1e3, "at %d" % lo, per_intf[lo] * 1e3)
    # the hand-written copy's own growth: what the machine's caches and the
    # garbage collector add at the larger sizes
    benchkit.ratio("hand-written time per 1k interfaces", "%d/%d" % (hi, lo),
                   hand_per_intf[hi] * 1e3, "at %d" % lo, hand_per_intf[lo] * 1e3)
    worst = max(per_intf.values()) / min(per_intf.values())
    print("per-interface time, us: %s; largest over smallest %.2fx"
          % (", ".join("%d: %.2f" % (n, t * 1e6) for n, t in per_intf.items()), worst))


if __name__ == "__main__":
    main()
