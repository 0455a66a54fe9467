"""Sieve against a hand-written loop and jmespath, on the same data and query.

    bash scripts/python bench/sieve.py [--size ENTRIES] [--repeat K]
    bash scripts/python bench/sieve.py --sweep 1000,8000,64000,200000

Data: interface parser output of 16 entries per interface (--size entries),
and a recorded-parser-like route table (records holding dictionaries and
lists) for get_values. Every comparison first checks that both sides give
the same answer, then times the same work: the loop does what the Sieve call
does on the same entries; jmespath runs only where its query gives the same
answer (checked). A ratio above 1 means Sieve is faster.

The query text is timed end to end (Sieve.str_to_sieve_query on the parser
output) and split into the time spent in ListDict (building the entries) and
the rest. --sweep prints the time per entry of each operation at each size.
"""
import re

import benchkit

import jmespath

from kestro.datastructures.listdict import IndexMarker, ListDict
from orvane.utils.sieve import Sieve

PER_INTERFACE = 16
QUERY = "contains('down', level=2).value_operator('mtu', '>', 1600).get_values('mtu')"


def parser_output(entries):
    """Interface parser output of about `entries` leaf entries."""
    intf = {}
    for i in range(max(1, entries // PER_INTERFACE)):
        intf["GigabitEthernet1/0/%d" % i] = {
            "oper_status": "up" if i % 3 else "down",
            "admin_status": "up",
            "mtu": 1500 if i % 2 else 9000,
            "bandwidth": 1000000,
            "description": "link %d" % i,
            "mac_address": "00aa.bb%02x.%04x" % (i % 256, i % 65536),
            "duplex_mode": "full",
            "port_speed": "1000",
            "encapsulation": "arpa",
            "counters": {"in_pkts": i * 10, "out_pkts": i * 7, "in_errors": i % 5},
            "ipv4": [{"ip": "10.%d.%d.1" % (i // 256 % 256, i % 256), "prefix_length": 24}],
            "vlans": [10, 20],
        }
    return {"interfaces": intf}


def route_table(entries):
    """Routes as a recorded routing-table parser gives them (about 15 entries
    a route): next hops keyed by number, tags as a list."""
    routes = {}
    for i in range(max(1, entries // 15)):
        prefix = "10.%d.%d.0/24" % (i // 256 % 256, i % 256) if i < 65536 else "11.%d.0.0/16" % i
        hops = {}
        for j in range(1, 2 + i % 2):
            hops[j] = {"index": j, "next_hop": "10.%d.%d.%d" % (j, i // 256 % 256, i % 256),
                       "outgoing_interface": "GigabitEthernet0/0/%d" % (i % 48),
                       "updated": "%dw%dd" % (i % 9, i % 7)}
        routes[prefix] = {"route": prefix, "active": True, "source_protocol_codes": "O",
                          "source_protocol": "ospf", "metric": 20 + i % 5,
                          "route_preference": 110, "tags": [i % 7, 100 + i % 3],
                          "next_hop": {"next_hop_list": hops}}
    return {"vrf": {"default": {"address_family": {"ipv4": {"routes": routes}}}}}


# ---- hand-written loops over the same entries, filters giving ListDicts

def loop_contains(paths, value, keep=True):
    out = ListDict()
    for e in paths:
        if (value in e.path or value == e.value) == keep:
            out.append(e)
    return out


def loop_contains_regex(paths, pattern):
    pat = re.compile(pattern)
    out = ListDict()
    for e in paths:
        for x in e.path + (e.value,):
            if not isinstance(x, IndexMarker) and pat.fullmatch(str(x)):
                out.append(e)
                break
    return out


def loop_key_value(paths, key, value, keep=True):
    out = ListDict()
    for e in paths:
        fp = e.path + (e.value,)
        found = False
        for i in range(len(fp) - 1):
            if fp[i] == key and fp[i + 1] == value:
                found = True
                break
        if found == keep:
            out.append(e)
    return out


def loop_level(paths, value, level=2):
    """Every entry holding the level key of an entry holding value, grouped
    by level key, through an index of the texts of the full paths."""
    keys, known = [], set()
    for e in loop_contains(paths, value):
        prefix = e.path[:level]
        key = prefix[-1] if prefix else e.path[-1]
        if key not in known:
            known.add(key)
            keys.append(key)
    where = {}
    for i, e in enumerate(paths):
        for x in e.path + (e.value,):
            if type(x) is str:
                at = where.setdefault(x, [])
                if not at or at[-1] != i:
                    at.append(i)
    out, taken = ListDict(), set()
    for key in keys:
        for i in where.get(key, ()):
            if i not in taken:
                taken.add(i)
                out.append(paths[i])
    return out


def loop_value_operator(paths, key, limit):
    out = ListDict()
    for e in paths:
        if e.path and e.path[-1] == key and float(e.value) > limit:
            out.append(e)
    return out


def loop_sum(paths, key, limit):
    total, any_ = 0.0, False
    for e in paths:
        if e.path and e.path[-1] == key:
            total += float(e.value)
            any_ = True
    out = ListDict()
    if any_ and total > limit:
        out.append(((key,), total))
    return out


def loop_values(paths, key):
    return [e.value for e in paths if e.path[-1] == key]


def loop_list_values(paths, key):
    """The elements of the lists held at key, in entry order."""
    return [e.value for e in paths if len(e.path) > 1 and e.path[-2] == key]


def loop_reconstruct(paths):
    """A nested dictionary again: lists by marker position."""
    root = {}
    for path, value in paths:
        node = root
        for i in range(len(path) - 1):
            k = path[i].index if type(path[i]) is IndexMarker else path[i]
            want = list if type(path[i + 1]) is IndexMarker else dict
            cur = node.get(k) if type(node) is dict else (node[k] if k < len(node) else None)
            if type(cur) is not want:
                cur = want()
                if type(node) is dict:
                    node[k] = cur
                else:
                    node.append(cur)
            node = cur
        k = path[-1]
        if type(k) is IndexMarker:
            node.append(value)
        else:
            node[k] = value
    return root


def loop_chain(paths):
    """The query text's three steps on built entries."""
    wide = loop_level(paths, "down")
    return [e.value for e in wide if e.path[-1] == "mtu" and float(e.value) > 1600.0]


def loop_query(data):
    return loop_chain(ListDict(data))


# ---- the rows: (what, ours, [(against, theirs)], answer of ours, of theirs)

def interface_rows(data, s):
    paths = s.paths
    n = len(paths) // PER_INTERFACE
    j = lambda text: jmespath.compile(text).search  # noqa: E731
    q_down = j("interfaces.* | [?oper_status=='down']")
    q_kv = j("interfaces.* | [?oper_status=='up'].oper_status")
    q_mtu = j("interfaces.*.mtu")
    q_big = j("interfaces.* | [?mtu > `1600`].mtu")
    q_chain = j("interfaces.* | [?oper_status=='down'] | [?mtu > `1600`].mtu")
    rx = "GigabitEthernet1/0/1\\d*"
    ld = lambda r: list(r.paths)  # noqa: E731
    inner = lambda r: list(r["interfaces"].values())  # noqa: E731
    return [
        ("contains('down')", lambda: s.contains("down"), ld,
         [("loop", lambda: loop_contains(paths, "down"), list)]),
        ("not_contains('down')", lambda: s.not_contains("down"), ld,
         [("loop", lambda: loop_contains(paths, "down", False), list)]),
        ("contains(regex)", lambda: s.contains(rx, regex=True), ld,
         [("loop", lambda: loop_contains_regex(paths, rx), list)]),
        ("contains(level=2)", lambda: s.contains("down", level=2), ld,
         [("loop", lambda: loop_level(paths, "down"), list)]),
        ("contains(level=2).reconstruct()", lambda: s.contains("down", level=2).reconstruct(),
         inner, [("loop", lambda: loop_reconstruct(loop_level(paths, "down")), inner),
                 ("jmespath", lambda: q_down(data), None)]),
        ("contains_key_value", lambda: s.contains_key_value("oper_status", "up"), ld,
         [("loop", lambda: loop_key_value(paths, "oper_status", "up"), list)]),
        ("contains_key_value.get_values", lambda: s.contains_key_value(
            "oper_status", "up").get_values("oper_status"), None,
         [("jmespath", lambda: q_kv(data), None)]),
        ("not_contains_key_value", lambda: s.not_contains_key_value("oper_status", "up"), ld,
         [("loop", lambda: loop_key_value(paths, "oper_status", "up", False), list)]),
        ("value_operator('mtu','>',1600)", lambda: s.value_operator("mtu", ">", 1600), ld,
         [("loop", lambda: loop_value_operator(paths, "mtu", 1600.0), list)]),
        ("value_operator.get_values", lambda: s.value_operator(
            "mtu", ">", 1600).get_values("mtu"), None,
         [("jmespath", lambda: q_big(data), None)]),
        ("sum_value_operator('mtu')", lambda: s.sum_value_operator("mtu", ">", 1), ld,
         [("loop", lambda: loop_sum(paths, "mtu", 1.0), list)]),
        ("get_values('mtu')", lambda: s.get_values("mtu"), None,
         [("loop", lambda: loop_values(paths, "mtu"), None), ("jmespath", lambda: q_mtu(data), None)]),
        ("reconstruct()", lambda: s.reconstruct(), None,
         [("loop", lambda: loop_reconstruct(paths), None)]),
        ("3-step chain on a built Sieve", lambda: s.contains("down", level=2).value_operator(
            "mtu", ">", 1600).get_values("mtu"), None,
         [("loop", lambda: loop_chain(paths), None), ("jmespath", lambda: q_chain(data), None)]),
        ("3-step query text end to end", lambda: Sieve.str_to_sieve_query(data, QUERY), None,
         [("loop", lambda: loop_query(data), None), ("jmespath", lambda: q_chain(data), None)]),
    ], n


def route_rows(data, s):
    paths = s.paths
    base = "vrf.default.address_family.ipv4.routes.*"
    j = lambda text: jmespath.compile(base + text).search  # noqa: E731
    q_metric = j(".metric")
    q_tags = j(".tags[]")
    return [
        ("routes get_values('outgoing_interface')", lambda: s.get_values("outgoing_interface"), None,
         [("loop", lambda: loop_values(paths, "outgoing_interface"), None)]),
        ("routes get_values('metric')", lambda: s.get_values("metric"), None,
         [("loop", lambda: loop_values(paths, "metric"), None), ("jmespath", lambda: q_metric(data), None)]),
        ("routes get_values('tags')", lambda: s.get_values("tags"), None,
         [("loop", lambda: loop_list_values(paths, "tags"), None), ("jmespath", lambda: q_tags(data), None)]),
    ]


def compare(rows, size, repeat):
    times = {}
    for what, ours, shape, against in rows:
        benchkit.progress("%s, %s entries" % (what, size))
        mine = ours()
        for name, theirs, their_shape in against:
            got = (shape or (lambda r: r))(mine)
            want = (their_shape or (lambda r: r))(theirs())
            benchkit.same(got, want, "%s against %s" % (what, name))
        t_ours = benchkit.best(ours, repeat)
        times[what] = t_ours
        for name, theirs, _ in against:
            benchkit.ratio(what, size, t_ours, name, benchkit.best(theirs, repeat))
    return times


def query_share(data, size, repeat):
    """The end-to-end query text split into ListDict time and the rest; the
    two are timed in turns so that both see the same load."""
    benchkit.progress("query text: time in ListDict, %s entries" % size)
    t_all, t_ld = [], []
    for _ in range(2 * repeat):
        t_all.append(benchkit.best(lambda: Sieve.str_to_sieve_query(data, QUERY), 1))
        t_ld.append(benchkit.best(lambda: ListDict(data), 1))
    t_all, t_ld = min(t_all), min(t_ld)
    outside = max(t_all - t_ld, 1e-9)
    print("query text end to end: %.3f ms, ListDict %.3f ms, outside ListDict %.3f ms = %.0f%%"
          % (t_all * 1e3, t_ld * 1e3, outside * 1e3, 100.0 * outside / t_all))
    benchkit.ratio("query text outside ListDict", size, outside, "ListDict/3", t_ld / 3)


def run(size, repeat):
    data = parser_output(size)
    s = Sieve(data)
    rows, n = interface_rows(data, s)
    benchkit.progress("interfaces: %d entries (%d interfaces)" % (len(s), n))
    times = compare(rows, len(s), repeat)
    query_share(data, len(s), repeat)
    routes = route_table(size)
    r = Sieve(routes)
    benchkit.progress("route table: %d entries" % len(r))
    times.update(compare(route_rows(routes, r), len(r), repeat))
    return len(s), len(r), times


def sweep(sizes, repeat):
    """Time per entry of each operation at each size."""
    table = {}
    for size in sizes:
        n_if, n_rt, times = run(size, repeat)
        for what, t in times.items():
            n = n_rt if what.startswith("routes") else n_if
            table.setdefault(what, []).append((n, t / n))
    print("time per entry (ns) at each size; spread = slowest / fastest per entry")
    for what, row in table.items():
        per = [t for _, t in row]
        print("  %-40s %s  spread %.2fx" % (what, "  ".join(
            "%d:%.0f" % (n, t * 1e9) for n, t in row), max(per) / min(per)))


def main():
    args = benchkit.options(__doc__, size=32000, repeat=7, sweep="")
    if args.sweep:
        sweep([int(x) for x in args.sweep.split(",")], args.repeat)
    else:
        run(args.size, args.repeat)


if __name__ == "__main__":
    main()
