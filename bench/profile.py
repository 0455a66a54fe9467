"""The profile module against hand-written Python doing the same work.

Run by hand: bash scripts/python bench/profile.py [--size N] [--repeat K]
    [--features N] [--devices N] [--rows N] [--nodes N]
Three tasks, each checked for equal results first, timed in one run (best
of --repeat), ratio printed as Python / compiled (above 1: compiled faster):
  compare  Profile.compare of two profiles (features x devices, each learnt
           object ~size leaves, default 5,000, 1% changed) against the same
           algorithm in Python calling the same Diff.
  traffic  unpickle_traffic of a table file of --rows rows (default 2 x size)
           against the same loop in Python, and against add_row alone on
           ready rows.
  pickle   pickle of a one-feature, one-device profile of --nodes nodes
           (default 10 x size) against calling dill, jsonpickle, json and
           recursive_trim directly.
"""
import benchkit

import json  # noqa: E402
import os  # noqa: E402
import tempfile  # noqa: E402
import time  # noqa: E402

import dill  # noqa: E402
import jsonpickle  # noqa: E402
from prettytable import PrettyTable  # noqa: E402

import orvane.utils.profile as prof  # noqa: E402
from orvane.harness.utils import recursive_trim  # noqa: E402
from orvane.libs.parser.utils import get_parser_exclude  # noqa: E402
from orvane.ops.utils import get_ops_exclude  # noqa: E402
from orvane.utils.diff import Diff  # noqa: E402


def duel(first, second, repeat):
    """Least times of two workloads run in turns, so drift hits both alike."""
    t1, t2 = [], []
    for _ in range(repeat):
        for work, times in ((first, t1), (second, t2)):
            t0 = time.perf_counter()
            work()
            times.append(time.perf_counter() - t0)
    return min(t1), min(t2)


# ---------------------------------------------------------------- compare

def learnt_object(leaves, seed, changed=()):
    """~`leaves` leaves in groups of 50; the leaves numbered in `changed` differ."""
    groups = {}
    for i in range(leaves):
        g = groups.setdefault("group%03d" % (i // 50), {})
        g["leaf%02d" % (i % 50)] = (seed + i) if i not in changed else -i
    return {"info": groups, "maker": object(), "counters": {"in_pkts": seed}}


def profiles(features, devices, leaves):
    one, two = {}, {}
    step = 100  # 1% of the leaves changed
    for f in range(features):
        name = ("show feature %d" % f) if f % 2 else "feature%d" % f
        one[name], two[name] = {}, {}
        for d in range(devices):
            key = "R%d" % d
            one[name][key] = learnt_object(leaves, d)
            two[name][key] = learnt_object(leaves, d, changed=set(range(d % step, leaves, step)))
    return one, two


class Bed(object):
    def __init__(self, devices):
        self.devices = {"R%d" % d: type("Dev", (), {"name": "R%d" % d, "os": "velox"})()
                        for d in range(devices)}


FIXED = ["device", "maker", "diff_ignore", "callables", "(Current configuration.*)", "ops_schema"]


def py_compare(compare1, compare2, pts_data, testbed):
    common = set(compare1) & set(compare2)
    result = {"not_compared": (set(compare1) - set(compare2)) | (set(compare2) - set(compare1))}
    for feature in common:
        failed, passed = [], []
        for key in sorted(compare2[feature]):
            exclude = list(FIXED)
            device = testbed.devices[key]
            try:
                exclude.extend(get_ops_exclude(feature, device))
            except Exception:
                try:
                    exclude.extend(get_parser_exclude(feature, device))
                except Exception:
                    pass
            try:
                exclude.extend(pts_data[feature]["exclude"])
            except KeyError:
                pass
            try:
                exclude.extend(pts_data["exclude"])
            except KeyError:
                pass
            diff = Diff(compare1[feature][key], compare2[feature][key], exclude=exclude)
            diff.findDiff()
            if len(diff.diffs):
                failed.append((key, diff))
                prof.log.info("Verify '{f}' snapshot with initial snapshot for device '{d}'\n"
                              "    Failed".format(f=feature, d=key))
            else:
                passed.append(key)
        entry = result.setdefault(feature, {"failed": {}, "passed": {}})
        for key, diff in failed:
            entry["failed"][key] = diff
        for key in passed:
            entry["passed"][key] = {}
        prof.log.info("\n")
    return result


def shape(result):
    return {f: v if f == "not_compared" else
            {"failed": {d: str(x) for d, x in v["failed"].items()}, "passed": v["passed"]}
            for f, v in result.items()}


def bench_compare(args):
    benchkit.progress("Profile.compare, %d features x %d devices x %d leaves" % (args.features, args.devices, args.size))
    one, two = profiles(args.features, args.devices, args.size)
    bed = Bed(args.devices)
    pts = {"exclude": ["age"], "feature0": {"exclude": ["counters"]}}
    ours = prof.Profile.compare(one, two, pts_data=pts, testbed=bed)
    benchkit.same(shape(ours), shape(py_compare(one, two, pts, bed)), "Profile.compare")
    t_c, t_p = duel(lambda: prof.Profile.compare(one, two, pts_data=pts, testbed=bed),
                    lambda: py_compare(one, two, pts, bed), args.repeat)
    benchkit.ratio("Profile.compare (%dx%d, leaves)" % (args.features, args.devices), args.size, t_c, "python", t_p)


# ---------------------------------------------------------------- traffic

COLUMNS = ["Source/Dest Port Pair", "Traffic Item", "Tx Frames", "Rx Frames", "Frames Delta",
           "Tx Frame Rate", "Rx Frame Rate", "Loss %", "Outage (seconds)"]


def py_unpickle_traffic(file):
    table = PrettyTable()
    table.field_names = COLUMNS
    with open(file) as f:
        text = f.read()
    for line in text.splitlines():
        if "--------" in line or "Outage (seconds)" in line:
            continue
        table.add_row([p.strip() for p in line.strip().split("|") if p])
    table.align = "l"
    return table


def add_rows_only(rows):
    table = PrettyTable()
    table.field_names = COLUMNS
    for row in rows:
        table.add_row(row)
    table.align = "l"
    return table


def bench_traffic(args, tmp):
    table = PrettyTable()
    table.field_names = COLUMNS
    rows = [["%d/1 - %d/2" % (i, i), "flow %d" % i, str(1000 + i), str(999 + i), "1", "100",
             "99", "0.1", "" if i % 3 else "0.5"] for i in range(args.rows)]
    for row in rows:
        table.add_row(row)
    benchkit.progress("unpickle_traffic, %d rows" % args.rows)
    path = prof.pickle_traffic(table, location=tmp, tgn_profile_name="golden")
    benchkit.same(prof.unpickle_traffic(path).rows, py_unpickle_traffic(path).rows, "unpickle_traffic")
    benchkit.same(prof.unpickle_traffic(path).rows, rows, "unpickle_traffic rows")
    t_c, t_p = duel(lambda: prof.unpickle_traffic(path), lambda: py_unpickle_traffic(path),
                    max(args.repeat, 5))
    t_a = benchkit.best(lambda: add_rows_only(rows), max(args.repeat, 5))
    benchkit.ratio("unpickle_traffic, rows", args.rows, t_c, "python", t_p)
    benchkit.ratio("unpickle_traffic against add_row alone", args.rows, t_c, "add_row", t_a)


# ---------------------------------------------------------------- pickle

def tree(nodes):
    """A learnt object of about `nodes` nodes: groups of dicts and lists."""
    out, count = {}, 0
    g = 0
    while count < nodes:
        group = {}
        for i in range(20):
            group["k%02d" % i] = {"value": i, "text": "v%d" % i, "list": [i, i + 1]}
            count += 6
        out["group%04d" % g] = group
        count += 1
        g += 1
    return out


def py_pickle(pts, location, pts_name):
    path = os.path.join(location, pts_name)
    with open(path, "wb") as f:
        dill.dump(pts, f)
    for feature, devices in pts.items():
        for key, obj in devices.items():
            path = os.path.join(location, "{l}_{d}_{f}_pts.json".format(l=pts_name, d=key, f=feature))
            value = recursive_trim(json.loads(jsonpickle.dumps({feature: {key: obj}})),
                                   keys=["py/object", "__dict__"])
            with open(path, "w") as f:
                json.dump(value, f, indent=4)
    return path


def bench_pickle(args, tmp):
    pts = {"interface": {"uut": tree(args.nodes)}}
    a, b = os.path.join(tmp, "c"), os.path.join(tmp, "p")
    os.mkdir(a)
    os.mkdir(b)
    benchkit.progress("pickle, %d nodes" % args.nodes)
    prof.pickle(pts, location=a, pts_name="pts")
    py_pickle(pts, b, "pts")
    benchkit.same(sorted(os.listdir(a)), sorted(os.listdir(b)), "pickle files")
    for name in os.listdir(a):
        with open(os.path.join(a, name), "rb") as f1, open(os.path.join(b, name), "rb") as f2:
            benchkit.same(f1.read(), f2.read(), "pickle file " + name)
    t_c, t_p = duel(lambda: prof.pickle(pts, location=a, pts_name="pts"),
                    lambda: py_pickle(pts, b, "pts"), max(args.repeat, 3))
    benchkit.ratio("pickle, nodes", args.nodes, t_c, "direct", t_p)


def main():
    args = benchkit.options(__doc__, size=5000, repeat=2, features=10, devices=50, rows=0, nodes=0)
    args.rows = args.rows or 2 * args.size
    args.nodes = args.nodes or 10 * args.size
    with tempfile.TemporaryDirectory() as tmp:
        bench_compare(args)
        bench_traffic(args, tmp)
        bench_pickle(args, tmp)


if __name__ == "__main__":
    main()
