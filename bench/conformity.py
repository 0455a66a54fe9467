"""Schema validation of routing-table-sized output: conformity vs `schema` and `fastjsonschema`.

N interfaces x 10 counters, with Any keys, Optional, Default and Fallback.
Prints the time per run and the ratios, measured in one run.
"""
import copy
import os
import sys
import time

# the repository instead of this folder (whose scripts could shadow modules)
_here = os.path.dirname(os.path.abspath(__file__))
sys.path[0:1] = [os.path.join(_here, ".."), os.path.join(_here, "..", "standins")]

import fastjsonschema  # noqa: E402
import schema as schemalib  # noqa: E402

from orvane.harvester.util.conformity import Any, Default, Fallback, Optional, Schema  # noqa: E402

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


ours = {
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


def apply_missing(data):
    # what the other validators need done by hand to produce the same output
    out = copy.deepcopy(data)
    for v in out["interfaces"].values():
        v.setdefault("bandwidth", 0)
        v.setdefault("mtu", out["default_mtu"])
    return out


theirs = schemalib.Schema({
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

json_schema = {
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
                    "mtu": {"type": "integer", "default": 1500},
                    "bandwidth": {"type": "integer", "default": 0},
                },
            },
        },
    },
}
fast = fastjsonschema.compile(json_schema)


def best(fn, data, reps):
    t = []
    for _ in range(reps):
        t0 = time.perf_counter()
        fn(data)
        t.append(time.perf_counter() - t0)
    return min(t)


def main():
    print("%6s %12s %12s %12s %10s %10s" % ("N", "ours ms", "schema ms", "fastjs ms", "schema/us", "fastjs/us"))
    prev = None
    for n in (1000, 2000, 4000, 8000):
        data = make_data(n)
        expect = apply_missing(data)
        got = Schema(ours).validate(data)
        assert got == expect, "outputs differ"
        assert theirs.validate(expect) == expect
        # the others validate the already completed data (they would need the
        # defaults and fallbacks done by hand); ours and fastjsonschema take
        # turns so that load on the machine hits both alike
        ours_t = fj_t = float("inf")
        for _ in range(9):
            ours_t = min(ours_t, best(lambda d: Schema(ours).validate(d), data, 1))
            fj_t = min(fj_t, best(lambda d: fast(copy.copy(d)), expect, 1))
        sch_t = best(theirs.validate, expect, 2 if n > 2000 else 3)
        grow = "" if prev is None else "  x%.2f per doubling" % (ours_t / prev)
        prev = ours_t
        print("%6d %12.2f %12.2f %12.2f %10.1f %10.2f%s" % (
            n, ours_t * 1e3, sch_t * 1e3, fj_t * 1e3, sch_t / ours_t, fj_t / ours_t, grow))


if __name__ == "__main__":
    main()
