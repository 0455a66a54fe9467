"""Learning a feature into an ops object: Maker.make against the parser
output's own schema validation and against a plain-Python copy that builds
the same tagged tree.

One parser output of N interfaces x 20 fields; 20 rules, one a field,
"[interface][(?P<intf>.*)][field]" -> "info[(?P<intf>.*)][field]". Both sides
are checked to give the same ops attribute (values and command tags) before
timing. Sizes N/4, N/2 and N show how the time grows; the three sides are
timed in turn, best of --repeat rounds.

Run: bash scripts/python bench/maker.py [--size N] [--repeat K]
"""
import benchkit

import time

from orvane.harvester.util.conformity import Any, Optional, Schema
from orvane.ops.base.maker import CmdDict, Maker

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


def parser_for(data):
    class Parser(object):
        def __init__(self, device=None, context="cli", command=None):
            pass

        def parse(self, **kwargs):
            return data
    return Parser


class Ops(object):
    callables = {}
    context_manager = {}


def prepared(parser):
    """An ops object and its Maker with the 20 rules, not made yet."""
    ops = Ops()
    m = Maker(ops)
    for f in FIELDS:
        m.add_leaf(cmd=parser, device=None, src="[interface][(?P<intf>.*)][%s]" % f,
                   dest="info[(?P<intf>.*)][%s]" % f)
    return ops, m


def ours(data, parser):
    ops, m = prepared(parser)
    m.make()
    return ops.info


def plain(data, parser):
    """The same tree by hand: a CmdDict a level, each copied value tagged."""
    interfaces = data["interface"]
    info = CmdDict()
    for f in FIELDS:
        for name, entry in interfaces.items():
            node = info.get(name)
            if node is None:
                node = info[name] = CmdDict()
            node[f] = entry[f]
            node.leaf_dict[f] = parser
    return info


def shape(tree):
    """Values, levels and tags of a tagged tree, in comparable form."""
    if not isinstance(tree, dict):
        return tree
    return ({k: shape(v) for k, v in tree.items()}, dict(getattr(tree, "leaf_dict", {})),
            type(tree).__name__)


def timed(fn):
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


def best_of_rounds(data, parser, schema, repeat):
    """Best times of Maker.make (its ops object and rules made beforehand),
    the plain copy and the validation, taken in turn each round so that all
    three meet the same load on the machine."""
    make = copy = val = float("inf")
    for _ in range(repeat):
        ops, m = prepared(parser)
        make = min(make, timed(m.make))
        copy = min(copy, timed(lambda: plain(data, parser)))
        val = min(val, timed(lambda: schema.validate(data)))
    return make, copy, val


def main():
    args = benchkit.options(__doc__, size=2000, repeat=100)
    sizes = sorted({max(1, args.size // 4), max(1, args.size // 2), args.size})
    per = []
    for n in sizes:
        benchkit.progress("%d interfaces x %d rules: building and checking" % (n, len(FIELDS)))
        data = output(n)
        parser = parser_for(data)
        benchkit.same(shape(ours(data, parser)), shape(plain(data, parser)), "learned tree")
        schema = Schema(SCHEMA)
        benchkit.same(schema.validate(data), data, "validated output")
        benchkit.progress("%d interfaces: timing, best of %d rounds" % (n, args.repeat))
        make, copy, val = best_of_rounds(data, parser, schema, args.repeat)
        what = "Maker.make %d rules" % len(FIELDS)
        benchkit.ratio(what, n, make, "plain copy", copy)
        benchkit.ratio(what, n, make, "validation", val)
        per.append((n, make / n))
    for (n1, t1), (n2, t2) in zip(per, per[1:]):
        print("per-interface time %d -> %d interfaces: x%.2f" % (n1, n2, t2 / t1))


if __name__ == "__main__":
    main()
