"""Learning a feature into an ops object: Maker.make against the parser
output's own schema validation and against a plain-Python copy on plain
dicts that builds the same values and commands.

One parser output of N interfaces x 20 fields; 20 rules, one a field,
"[interface][(?P<intf>.*)][field]" -> "info[(?P<intf>.*)][field]". Both sides
are checked to give the same ops attribute (values and command tags) before
timing. Sizes N/4, N/2 and N show how the time grows; the sides are timed in
turn, best of --repeat rounds.

At N the same 20 fields are also copied into several attributes: 40 rules
taking turns between two attributes (info, counters, info, ...), the same 40
grouped by attribute, and 60 rules taking turns between three, best of half
as many rounds. Their "per rule" rows compare the time per rule with that of
the 20 rules on one attribute: 1x is a cost linear in the number of rules.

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


def rules(attrs, grouped=False):
    """(attribute, field) of every rule: each field into each attribute,
    taking turns between the attributes or grouped by attribute."""
    if grouped:
        return [(a, f) for a in attrs for f in FIELDS]
    return [(a, f) for f in FIELDS for a in attrs]


def prepared(parser, rule_list):
    """An ops object and its Maker with the rules, not made yet."""
    ops = Ops()
    m = Maker(ops)
    for a, f in rule_list:
        m.add_leaf(cmd=parser, device=None, src="[interface][(?P<intf>.*)][%s]" % f,
                   dest="%s[(?P<intf>.*)][%s]" % (a, f))
    return ops, m


def ours(parser, rule_list):
    ops, m = prepared(parser, rule_list)
    m.make()
    return {a: getattr(ops, a) for a, _ in rule_list}


def plain(data, parser, rule_list):
    """The same by hand on plain dicts: per attribute a dict of the
    interfaces, each a pair of dicts, its values and each value's command."""
    interfaces = data["interface"]
    attrs = {}
    for a, f in rule_list:
        nodes = attrs.get(a)
        if nodes is None:
            nodes = attrs[a] = {}
        for name, entry in interfaces.items():
            pair = nodes.get(name)
            if pair is None:
                pair = nodes[name] = ({}, {})
            pair[0][f] = entry[f]
            pair[1][f] = parser
    return attrs


def shape(attrs):
    """Our attributes in the plain copy's form, once their levels are
    checked to be CmdDicts with no tags above the fields."""
    out = {}
    for a, tree in attrs.items():
        assert type(tree) is CmdDict and tree.leaf_dict == {}, a
        assert all(type(node) is CmdDict for node in tree.values()), a
        out[a] = {name: (dict(node), dict(node.leaf_dict)) for name, node in tree.items()}
    return out


def timed(fn):
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


def best_of_rounds(sides, repeat):
    """Best time of each side; a side is a function making what it times
    and returning the call to time. The sides take turns each round, so
    that all of them meet the same load on the machine."""
    best = [float("inf")] * len(sides)
    for _ in range(repeat):
        for i, side in enumerate(sides):
            best[i] = min(best[i], timed(side()))
    return best


def make_side(parser, rule_list):
    return lambda: prepared(parser, rule_list)[1].make


def one_attribute(n, data, parser, repeat):
    """The 20 rules on one attribute against the plain copy and the
    validation; returns the time of the make."""
    one = rules(["info"])
    benchkit.progress("%d interfaces x %d rules: building and checking" % (n, len(one)))
    benchkit.same(shape(ours(parser, one)), plain(data, parser, one), "learned tree")
    schema = Schema(SCHEMA)
    benchkit.same(schema.validate(data), data, "validated output")
    benchkit.progress("%d interfaces: timing, best of %d rounds" % (n, repeat))
    make, copy, val = best_of_rounds([make_side(parser, one), lambda: lambda: plain(data, parser, one),
                                      lambda: lambda: schema.validate(data)], repeat)
    what = "Maker.make %d rules" % len(one)
    benchkit.ratio(what, n, make, "plain copy", copy)
    benchkit.ratio(what, n, make, "validation", val)
    return make


CASES = [("40 rules, 2 attrs in turn", ["info", "counters"], False),
         ("40 rules, 2 attrs grouped", ["info", "counters"], True),
         ("60 rules, 3 attrs in turn", ["info", "counters", "state"], False)]


def several_attributes(n, data, parser, repeat):
    """The rules into several attributes, against the plain copy of the same
    rules and, per rule, against the 20 rules on one attribute."""
    one = rules(["info"])
    lists = [rules(attrs, grouped) for _, attrs, grouped in CASES]
    for (what, _, _), rule_list in zip(CASES, lists):
        benchkit.progress("%d interfaces, %s: building and checking" % (n, what))
        benchkit.same(shape(ours(parser, rule_list)), plain(data, parser, rule_list), what)
    benchkit.progress("%d interfaces, several attributes: timing, best of %d rounds" % (n, repeat))
    sides = [make_side(parser, one)]
    for rule_list in lists:
        sides += [make_side(parser, rule_list), lambda r=rule_list: lambda: plain(data, parser, r)]
    times = best_of_rounds(sides, repeat)
    base = times[0]
    for k, ((what, _, _), rule_list) in enumerate(zip(CASES, lists)):
        make, copy = times[1 + 2 * k], times[2 + 2 * k]
        benchkit.ratio(what, n, make, "plain copy", copy)
        benchkit.ratio(what + ", per rule", n, make / len(rule_list), "20 on 1 attr", base / len(one))
        print("%s: x%.2f the time of the 20 rules on one attribute" % (what, make / base))


def main():
    args = benchkit.options(__doc__, size=2000, repeat=100)
    sizes = sorted({max(1, args.size // 4), max(1, args.size // 2), args.size})
    per = []
    for n in sizes:
        data = output(n)
        parser = parser_for(data)
        per.append((n, one_attribute(n, data, parser, args.repeat) / n))
    for (n1, t1), (n2, t2) in zip(per, per[1:]):
        print("per-interface time %d -> %d interfaces: x%.2f" % (n1, n2, t2 / t1))
    data = output(args.size)
    several_attributes(args.size, data, parser_for(data), max(1, args.repeat // 2))


if __name__ == "__main__":
    main()
