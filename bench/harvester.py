"""KeyTrail reads against plain dict reads, and the overhead of Harvester.parse.

Prints ratios measured in one run.
"""
import os
import sys
import timeit

_here = os.path.dirname(os.path.abspath(__file__))
sys.path[0:1] = [os.path.join(_here, ".."), os.path.join(_here, "..", "standins")]

from orvane.harvester import Harvester  # noqa: E402
from orvane.harvester.util.conformity import Optional, Schema  # noqa: E402
from orvane.harvester.util.keytrail import KeyTrail  # noqa: E402


def best(stmt, env, number=200000, repeat=9):
    return min(timeit.repeat(stmt, globals=env, number=number, repeat=repeat)) / number


def keytrail():
    data = {"a": {"aa": "x", "ab": 1}, "b": 2, "c": 3, "e": 4}
    KeyTrail.tracer["bench.P"] = set()
    trail = KeyTrail.convert(data, "bench.P")
    print("KeyTrail reads (ns per read; ratio to a plain dict):")
    for stmt in ('d["b"]', 'd["a"]', 'd["a"]["aa"]', 'd["b"]; d["c"]; d["e"]',
                 'd["a"]["aa"]; d["a"]["ab"]', 'd.get("b")'):
        # take turns so that load on the machine hits both alike
        dt = kt = float("inf")
        for _ in range(3):
            dt = min(dt, best(stmt, {"d": data}))
            kt = min(kt, best(stmt, {"d": trail}))
        print("  %-28s dict %6.1f  KeyTrail %6.1f  x%.2f" % (stmt, dt * 1e9, kt * 1e9, kt / dt))


OUT = {"a": 1, "b": {"c": 2}}
SCHEMA = {"a": int, "b": {"c": int}, Optional("d"): str}


class P(Harvester):
    cli_command = "show p"

    def cli(self, **kw):
        return OUT


class V(P):
    schema = SCHEMA


def parse_overhead():
    print("Harvester.parse overhead (everything but the context method and validation):")
    p, v = P(), V()
    cli = best("p.cli()", {"p": p})
    plain = best("p.parse()", {"p": p})
    print("  no schema:   parse %6.2f us, cli %5.2f us -> overhead %5.2f us" % (
        plain * 1e6, cli * 1e6, (plain - cli) * 1e6))
    val = best("Schema(s).validate(o, command=None, warn_unsupported_keys=False)",
               {"Schema": Schema, "s": SCHEMA, "o": OUT})
    full = best("v.parse()", {"v": v})
    print("  with schema: parse %6.2f us, cli+validate %5.2f us -> overhead %5.2f us" % (
        full * 1e6, (cli + val) * 1e6, (full - cli - val) * 1e6))
    class Offline(object):
        connected = False
    p.device = Offline()
    raw = best("p.parse(raw_data=True, output='x')", {"p": p})
    print("  raw_data on a disconnected device: overhead %5.2f us" % ((raw - cli) * 1e6))


if __name__ == "__main__":
    keytrail()
    parse_overhead()
