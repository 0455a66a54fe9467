"""Diff and DeltaMap against deepdiff and a hand-written recursive diff.

Two learnt-feature dictionaries of ~50k leaves differing in 1% of them, and a
5,000-line running configuration with 10 changed lines. Prints time ratios
measured in this one run; run with /usr/bin/python3 bench/diff.py.
"""
import copy
import gc
import os
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# replaces the script folder, whose module names would shadow the standard ones
sys.path[0:1] = [ROOT, os.path.join(ROOT, "standins")]

from deepdiff import DeepDiff  # noqa: E402

from orvane.ops.base.deltamap import DeltaMap  # noqa: E402
from orvane.utils.config import Config  # noqa: E402
from orvane.utils.diff import Diff  # noqa: E402


def learnt(n_intf):
    """A learnt interface feature: n_intf interfaces of 50 leaves each."""
    out = {}
    for i in range(n_intf):
        name = "Ethernet1/%d" % i
        out[name] = {
            "enabled": True, "mtu": 1500, "description": "link %d" % i, "oper_status": "up",
            "bandwidth": 1000000, "mac_address": "00:11:22:33:%02x:%02x" % (i // 256 % 256, i % 256),
            "ipv4": {"10.%d.%d.1/24" % (i // 256 % 256, i % 256): {"ip": "10.0.0.1", "prefix_length": 24,
                                                                     "secondary": False}},
            "counters": {"in_pkts": i * 7, "out_pkts": i * 9, "in_octets": i * 700, "out_octets": i * 900,
                         "in_errors": 0, "out_errors": 0, "in_crc_errors": 0, "last_clear": "never",
                         "rate": {"load_interval": 300, "in_rate": i, "out_rate": i * 2,
                                  "in_rate_pkts": i, "out_rate_pkts": i}},
            "vlans": "%d" % (i % 4000),
            "flags": {"f%d" % k: k for k in range(22)},
        }
    return out


def leaves(d):
    return sum(leaves(v) if type(v) is dict else 1 for v in d.values())


def changed(d, every):
    out = copy.deepcopy(d)
    n = 0
    for name, intf in out.items():
        for key in ("counters", "flags"):
            for k in list(intf[key])[:3]:
                if n % every == 0 and not isinstance(intf[key][k], dict):
                    intf[key][k] = "changed"
                n += 1
    return out


def config_text(lines):
    rows = ["hostname R1", "!"]
    i = 0
    while len(rows) < lines:
        rows += ["interface Ethernet1/%d" % i, " description link %d" % i, " mtu 9216",
                 " ip address 10.%d.%d.1/24" % (i // 256 % 256, i % 256), " no shutdown", "!"]
        i += 1
    return "\n".join(rows[:lines])


def py_diff(new, old, path=()):
    """A plain recursive diff: added, removed and changed leaves."""
    out = []
    for k in new.keys() - old.keys():
        out.append(("+", path + (k,), new[k]))
    for k in old.keys() - new.keys():
        out.append(("-", path + (k,), old[k]))
    for k in new.keys() & old.keys():
        a, b = new[k], old[k]
        if type(a) is dict and type(b) is dict:
            out.extend(py_diff(a, b, path + (k,)))
        elif a != b:
            out.append(("-", path + (k,), b))
            out.append(("+", path + (k,), a))
    return out


def py_text(old, new):
    return "\n".join("%s%s: %s" % (s, "/".join(map(str, p)), v) for s, p, v in py_diff(new, old))


def race(fns, rounds):
    """Best time of each function over `rounds` rounds that take turns, so
    that a change of machine load touches every contender alike; the
    collector is off, as timeit has it."""
    best = [float("inf")] * len(fns)
    gc.collect()
    gc.disable()
    try:
        for _ in range(rounds):
            for i, fn in enumerate(fns):
                start = time.perf_counter()
                fn()
                best[i] = min(best[i], time.perf_counter() - start)
    finally:
        gc.enable()
    return best


def run_diff(old, new):
    d = Diff(old, new)
    d.findDiff()
    return str(d)


def run_deltamap(old, new):
    d = DeltaMap(old, new)
    d.findDiff()
    return str(d)


def compare(title, old, new, rounds=25, deep_rounds=2):
    t_diff, t_dm, t_py = race([lambda: run_diff(old, new), lambda: run_deltamap(old, new),
                               lambda: py_text(old, new)], rounds)
    (t_deep,) = race([lambda: DeepDiff(old, new)], deep_rounds)
    report(title, t_diff, t_dm, t_py, t_deep)
    return t_diff, t_dm


def report(title, t_diff, t_dm, t_py, t_deep):
    print(title)
    print("  Diff.findDiff + str:     deepdiff/Diff %7.1fx   python/Diff %5.2fx" % (t_deep / t_diff, t_py / t_diff))
    print("  DeltaMap.findDiff + str: deepdiff/DeltaMap %5.1fx   python/DeltaMap %5.2fx"
          % (t_deep / t_dm, t_py / t_dm))
    print("  (ms: Diff %.1f, DeltaMap %.1f, python %.1f, deepdiff %.0f)"
          % (t_diff * 1e3, t_dm * 1e3, t_py * 1e3, t_deep * 1e3))


def main():
    small, big = learnt(500), learnt(1000)
    small_new, big_new = changed(small, 30), changed(big, 30)
    print("learnt feature: %d leaves, %d changed lines of Diff text"
          % (leaves(big), str(run_diff(big, big_new)).count("\n") + 1))
    half = compare("learnt feature, half size", small, small_new)
    full = compare("learnt feature, full size", big, big_new)
    print("  scaling (full/half time, 2.0 is linear): Diff %.2f  DeltaMap %.2f"
          % (full[0] / half[0], full[1] / half[1]))

    def snapshot(text):
        c = Config(text)
        c.tree()
        return c

    for lines in (2500, 5000):
        text = config_text(lines)
        rows = text.split("\n")
        for k in range(10):
            j = 3 + k * (lines // 10)
            rows[j] = rows[j].rstrip() + " changed"
        old, new = snapshot(text), snapshot("\n".join(rows))
        t_diff, t_dm, t_py = race([lambda: run_diff(old, new), lambda: run_deltamap(old.config, new.config),
                                   lambda: py_text(old.config, new.config)], 25)
        (t_deep,) = race([lambda: DeepDiff(old.config, new.config)], 2)
        report("running configuration, %d lines, 10 changed (%d Diff lines)"
               % (lines, str(run_diff(old, new)).count("\n") + 1), t_diff, t_dm, t_py, t_deep)
        if lines == 2500:
            cfg_half = (t_diff, t_dm)
        else:
            print("  scaling (5000/2500 time, 2.0 is linear): Diff %.2f  DeltaMap %.2f"
                  % (t_diff / cfg_half[0], t_dm / cfg_half[1]))


if __name__ == "__main__":
    main()
