"""Sieve against jmespath and a hand-written loop on one parser output.

Run by hand: /usr/bin/python3 bench/sieve.py
Prints, per operation, the best time of each side and the ratios
(other side / Sieve; above 1 means Sieve is faster).
"""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
# other benchmarks here are named like standard modules
sys.path[:] = [ROOT, os.path.join(ROOT, "standins")] + [
    p for p in sys.path if os.path.abspath(p or ".") != HERE]

import re  # noqa: E402
import timeit  # noqa: E402

import jmespath  # noqa: E402

from kestro.datastructures.listdict import IndexMarker, ListDict  # noqa: E402
from orvane.utils.sieve import Sieve  # noqa: E402

N = 2000


def parser_output(n=N):
    intf = {}
    for i in range(n):
        intf["GigabitEthernet1/0/%d" % i] = {
            "oper_status": "up" if i % 3 else "down",
            "admin_status": "up",
            "mtu": 1500 if i % 2 else 9000,
            "bandwidth": 1000000,
            "description": "link %d" % i,
            "mac_address": "00aa.bb%02x.%04x" % (i % 256, i),
            "duplex_mode": "full",
            "port_speed": "1000",
            "encapsulation": "arpa",
            "counters": {"in_pkts": i * 10, "out_pkts": i * 7, "in_errors": i % 5},
            "ipv4": [{"ip": "10.%d.%d.1" % (i // 256, i % 256), "prefix_length": 24}],
            "vlans": [10, 20],
        }
    return {"interfaces": intf}


def best(fn, repeat=7):
    """Best time of one call, over `repeat` runs of at least 0.1 s each."""
    number = 1
    while timeit.timeit(fn, number=number) < 0.1:
        number *= 2
    return min(timeit.repeat(fn, number=number, repeat=repeat)) / number


# ---- the hand-written loops over the same entries, results as ListDicts

def loop_contains(paths, value):
    out = ListDict()
    for e in paths:
        if value in e.path or value == e.value:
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


def loop_key_value(paths, key, value):
    out = ListDict()
    for e in paths:
        fp = e.path + (e.value,)
        for i in range(len(fp) - 1):
            if fp[i] == key and fp[i + 1] == value:
                out.append(e)
                break
    return out


def loop_level(paths, value, level=2):
    """contains(value, level=level): every entry holding the level key of a
    matched entry, grouped by matched entry, through an index of texts."""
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


def loop_values(paths, key):
    return [e.value for e in paths if e.path[-1] == key]


def loop_query(data):
    """contains('down', level=2).value_operator('mtu', '>', 1600).get_values('mtu')"""
    wide = loop_level(ListDict(data), "down")
    return [e.value for e in wide if e.path[-1] == "mtu" and float(e.value) > 1600.0]


def main():
    data = parser_output()
    s = Sieve(data)
    paths = s.paths
    print("entries: %d (%d interfaces)" % (len(s), N))

    q_up = jmespath.compile("interfaces.* | [?oper_status=='up']")
    q_any_up = jmespath.compile("interfaces.* | [?contains(values(@), 'up')]")
    q_rx = jmespath.compile("keys(interfaces) | [?starts_with(@, 'GigabitEthernet1/0/1')]")
    q_mtu = jmespath.compile("interfaces.*.mtu")
    q_down = jmespath.compile("interfaces.* | [?oper_status=='down']")
    q_chain = jmespath.compile("interfaces.* | [?oper_status=='down'] | [?mtu > `1600`].mtu")
    query = "contains('down', level=2).value_operator('mtu', '>', 1600).get_values('mtu')"

    # the same answers, checked once
    assert len(s.contains("down")) == len(loop_contains(paths, "down"))
    assert len(s.contains("GigabitEthernet1/0/1\\d*", regex=True)) == len(
        loop_contains_regex(paths, "GigabitEthernet1/0/1\\d*"))
    assert len(s.contains_key_value("oper_status", "up")) == len(q_up.search(data))
    assert sorted(s.get_values("mtu")) == sorted(q_mtu.search(data))
    assert len(s.contains("down", level=2)) == len(loop_level(paths, "down"))
    assert Sieve.str_to_sieve_query(data, query) == loop_query(data) == q_chain.search(data)

    rows = [
        ("Sieve(d)", lambda: Sieve(data), lambda: ListDict(data), None),
        ("contains('down')", lambda: s.contains("down"),
         lambda: loop_contains(paths, "down"), lambda: q_any_up.search(data)),
        ("contains(regex)", lambda: s.contains("GigabitEthernet1/0/1\\d*", regex=True),
         lambda: loop_contains_regex(paths, "GigabitEthernet1/0/1\\d*"),
         lambda: q_rx.search(data)),
        ("contains_key_value", lambda: s.contains_key_value("oper_status", "up"),
         lambda: loop_key_value(paths, "oper_status", "up"), lambda: q_up.search(data)),
        ("contains(level=2)", lambda: s.contains("down", level=2),
         lambda: loop_level(paths, "down"), lambda: q_down.search(data)),
        ("get_values('mtu')", lambda: s.get_values("mtu"), lambda: loop_values(paths, "mtu"),
         lambda: q_mtu.search(data)),
        ("3-step query text", lambda: Sieve.str_to_sieve_query(data, query),
         lambda: loop_query(data), lambda: q_chain.search(data)),
    ]
    print("%-20s %12s %12s %12s %10s %10s" % (
        "operation", "sieve", "python loop", "jmespath", "loop/sieve", "jmes/sieve"))
    for name, mine, loop, jmes in rows:
        t_mine, t_loop = best(mine), best(loop)
        t_jmes = best(jmes) if jmes else None
        print("%-20s %10.2fms %10.2fms %12s %10.2f %10s" % (
            name, t_mine * 1e3, t_loop * 1e3,
            "%.2fms" % (t_jmes * 1e3) if t_jmes else "-",
            t_loop / t_mine, "%.2f" % (t_jmes / t_mine) if t_jmes else "-"))


if __name__ == "__main__":
    main()
