"""Learning a feature into an ops object: the copy engine against the
parser output's own schema validation, at several sizes.

Run: /usr/bin/python3 bench/maker.py
"""
import os
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path[:0] = [ROOT, os.path.join(ROOT, "standins")]

from orvane.harvester.util.conformity import Any, Optional, Schema  # noqa: E402
from orvane.ops.base.maker import Maker  # noqa: E402

FIELDS = ["mtu", "bandwidth", "duplex", "speed", "mac", "description", "enabled", "oper",
          "in_pkts", "out_pkts", "in_octets", "out_octets", "in_errors", "out_errors",
          "crc", "drops", "vrf", "encap", "delay", "load"]

TEXT = ("duplex", "mac", "description", "oper", "vrf", "encap")
TYPES = {f: (bool if f == "enabled" else str if f in TEXT else int) for f in FIELDS}
INNER = dict(TYPES)
INNER[Optional("extra")] = str
SCHEMA = {"interface": {Any(): INNER}}


def output(n):
    def value(f, i):
        return {str: "v%d" % i, int: i, bool: bool(i % 2)}[TYPES[f]]
    return {"interface": {"Ethernet%d" % i: {f: value(f, i) for f in FIELDS} for i in range(n)}}


def run(n, repeat=3):
    data = output(n)

    class Parser(object):
        def __init__(self, device=None, context="cli", command=None):
            pass

        def parse(self, **kwargs):
            return data

    class Ops(object):
        callables = {}
        context_manager = {}

    best_make = best_val = float("inf")
    for _ in range(repeat):
        ops = Ops()
        m = Maker(ops)
        for f in FIELDS:
            m.add_leaf(cmd=Parser, device=None, src="[interface][(?P<intf>.*)][%s]" % f,
                       dest="info[(?P<intf>.*)][%s]" % f)
            m.add_leaf(cmd=Parser, device=None, src="[interface][(?P<intf>.*)][%s]" % f,
                       dest="counters[(?P<intf>.*)][%s]" % f)
        t0 = time.perf_counter()
        m.make()
        best_make = min(best_make, time.perf_counter() - t0)
        assert len(ops.info) == n and len(ops.info["Ethernet0"]) == len(FIELDS)
        schema = Schema(SCHEMA)
        t0 = time.perf_counter()
        schema.validate(data)
        best_val = min(best_val, time.perf_counter() - t0)
    return best_make, best_val


def main():
    rows = []
    for n in (500, 1000, 2000):
        make, val = run(n)
        rows.append((n, make, val))
        print("%5d interfaces x %d leaves, 40 leaves: make %8.1f ms   validation %7.1f ms   "
              "copy/validation %.1fx" % (n, len(FIELDS), make * 1e3, val * 1e3, make / val))
    for (n1, m1, _), (n2, m2, _) in zip(rows, rows[1:]):
        print("scaling %d -> %d interfaces: make time x%.2f" % (n1, n2, m2 / m1))


if __name__ == "__main__":
    main()
