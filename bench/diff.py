"""Diff.findDiff + its text against a hand-written Python walk, DeltaMap and deepdiff.

Learnt-feature dictionaries of 12.5k leaves up to --size leaves (doubling),
1% of the leaves changed (values changed, keys added and removed), and
running-configuration snapshots of 2,500 and 10,000 lines with 1% of the lines
changed. Each size is compared twice: with the two sides built apart, as two
learns of a device are (equal values are objects of their own), and with the
second side a changed deep copy of the first (its texts and numbers are the
first side's very objects). The Python walk skips an equal sub-dictionary with one `==` and
otherwise builds the same items and the same text as Diff; both are checked
equal before they are timed, then take turns for --repeat rounds and for more
until a second has passed (the best time of each kept). DeltaMap and deepdiff
write reports of their own: for them the set of changed leaf paths is checked
equal, not the text.

    bash scripts/python bench/diff.py [--size 200000] [--repeat 9]
"""
import copy

import benchkit

from deepdiff import DeepDiff  # noqa: E402

from orvane.ops.base.deltamap import DeltaMap  # noqa: E402
from orvane.utils.config import Config  # noqa: E402
from orvane.utils.diff import BaseItem, Diff, ModifiedItem  # noqa: E402



# ---------------------------------------------------------------- data

def learnt(n_intf):
    """A learnt interface feature: n_intf interfaces of 45 leaves each."""
    out = {}
    for i in range(n_intf):
        out["Ethernet1/%d" % i] = {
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
    return sum(leaves(v) if type(v) is dict and v else 1 for v in d.values())


def changed(out, every=100):
    """`out` with one leaf in `every` changed in place: mostly new values, some
    keys removed and some added (a leaf dictionary in place of a value)."""
    n = 0

    def visit(node):
        nonlocal n
        for k in list(node):
            v = node[k]
            if type(v) is dict and v:
                visit(v)
                continue
            n += 1
            if n % every:
                continue
            kind = n // every % 10
            if kind == 7:
                del node[k]
            elif kind == 8:
                node[k + "_new"] = {"since": n, "state": "new"}
            else:
                node[k] = "changed %d" % n

    visit(out)
    return out


def config_text(lines):
    rows = ["hostname R1", "!"]
    i = 0
    while len(rows) < lines:
        rows += ["interface Ethernet1/%d" % i, " description link %d" % i, " mtu 9216",
                 " ip address 10.%d.%d.1/24" % (i // 256 % 256, i % 256), " no shutdown", "!"]
        i += 1
    return "\n".join(rows[:lines])


def config_pair(lines):
    text = config_text(lines)
    rows = text.split("\n")
    for j in range(3, lines, 100):
        rows[j] = rows[j].rstrip() + " changed"

    def snapshot(t):
        c = Config(t)
        c.tree()
        return c

    return snapshot(text), snapshot("\n".join(rows))


# ---------------------------------------------------------------- the Python walk

# Items: ("+"|"-", path, item, value) for an entry, ("M", path, items) for a
# changed leaf or branch; a ModifiedItem's path is what its items share.

def mod_path(items):
    first = items[0][1]
    if all(s[1] == first for s in items):
        return first
    a, b = first.split("\n"), items[1][1].split("\n")
    k = 0
    while k < len(a) and k < len(b) and a[k] == b[k]:
        k += 1
    return "\n".join(a[:k])


def py_walk(new, old, path=""):
    """Differences of two nested dictionaries, as Diff's walk reports them
    (no exclusions, no mode, not verbose)."""
    out = []
    if new is old:
        return out
    added = sorted(new.keys() - old.keys())
    removed = sorted(old.keys() - new.keys())
    common = sorted(new.keys() & old.keys())
    out += [("+", path, k, new[k]) for k in added]
    out += [("-", path, k, old[k]) for k in removed]
    for k in common:
        a, b = new[k], old[k]
        if type(a) is dict and type(b) is dict:
            if a == b:
                continue
            sub = py_walk(a, b, path + "\n" + k if path else k)
            if sub:
                out.append(("M", mod_path(sub), sub))
        elif a != b:
            out.append(("M", path, [("-", path, k, b), ("+", path, k, a)]))
    return out


def py_expand(d, indent, sign, colon):
    c = ":" if colon else ""
    if isinstance(d, dict):
        return "".join("\n%s%s%s%s%s" % (sign, " " * indent, k, c, py_expand(v, indent + 1, sign, colon))
                       for k, v in sorted(d.items(), key=str))
    t = str(d)
    return " " + t if t else ""


def py_lines(item, skip, c):
    """Display lines of one item without its first `skip` (shared path) lines."""
    sign, path = item[0], item[1]
    plines = path.split("\n") if path else []
    if sign == "M":
        out = [" %s%s%s" % (" " * i, line, c) for i, line in enumerate(plines)][skip:]
        r = len(plines)
        for sub in sorted(item[2], key=lambda s: "" if s[0] == "M" else str(s[2])):
            out.extend(py_lines(sub, r, c))
        return out
    out = ["%s%s%s%s" % (sign, " " * i, line, c) for i, line in enumerate(plines)][skip:]
    n = len(plines)
    out.append("%s%s%s%s%s" % (sign, " " * n, item[2], c, py_expand(item[3], n + 1, sign, not c == "")))
    return out


def py_text(new, old, config=False):
    items = py_walk(new, old)
    c = "" if config else ":"
    return items, "\n".join("\n".join(py_lines(i, 0, c)) for i in items)


# ---------------------------------------------------------------- the sides

def run_diff(old, new):
    d = Diff(old, new)
    d.findDiff()
    return d, str(d)


def diff_items(items):
    """Diff's items in the Python walk's form."""
    out = []
    for i in items:
        if isinstance(i, ModifiedItem):
            out.append(("M", i.path, diff_items(i.items)))
        else:
            assert isinstance(i, BaseItem)
            out.append((i.sign, i.path, i.item, i.value))
    return out


def changed_leaves(items, out=None):
    """{(kind, key path)} of the leaves the items report."""
    out = set() if out is None else out
    for i in items:
        if i[0] == "M" and i[2][0][0] != "M" and len(i[2]) == 2 and i[2][0][2] == i[2][1][2] \
                and i[2][0][0] == "-":
            out.add(("changed", tuple(i[1].split("\n")) + (i[2][0][2],) if i[1] else (i[2][0][2],)))
        elif i[0] == "M":
            changed_leaves(i[2], out)
        else:
            path = tuple(i[1].split("\n")) + (i[2],) if i[1] else (i[2],)
            out.add(({"+": "added", "-": "removed"}[i[0]], path))
    return out


def run_deltamap(old, new):
    d = DeltaMap(old, new)
    d.findDiff()
    return d, str(d)


def bracket(path):
    return path[0] + "".join("['%s']" % k for k in path[1:])


def deltamap_leaves(d):
    kinds = {"DictDiffAddItem": "added", "DictDiffRemoveItem": "removed", "DictDiffDiffItem": "changed"}
    return {(kinds[type(i).__name__], i.path) for i in d.diffs}


def deep_leaves(old, new):
    kinds = {"values_changed": "changed", "type_changes": "changed",
             "dictionary_item_added": "added", "dictionary_item_removed": "removed"}
    tree = DeepDiff(old, new, view="tree")
    unknown = set(tree) - set(kinds)
    if unknown:
        raise SystemExit("deepdiff reported %s" % sorted(unknown))
    return {(kinds[k], tuple(level.path(output_format="list"))) for k in tree for level in tree[k]}


# ---------------------------------------------------------------- runs

def race(ours, theirs, repeat):
    """Best times of the two sides, taking turns for a second at least, with
    the collector off as timeit has it: a collection would walk the compared
    data too."""
    return benchkit.turns([ours, theirs], repeat, collect=False, least=1.0)


def compare(what, size, old, new, plain_old, plain_new, config, repeat, others):
    benchkit.progress("%s, size %s: checking" % (what, size))
    d, text = run_diff(old, new)
    items, py = py_text(plain_new, plain_old, config)
    benchkit.same(diff_items(d.diffs), items, what + " items")
    benchkit.same(text, py, what + " text")
    if not items:
        raise SystemExit("benchmark data without differences")
    benchkit.progress("%s, size %s: timing" % (what, size))
    ours, theirs = race(lambda: run_diff(old, new), lambda: py_text(plain_new, plain_old, config), repeat)
    benchkit.ratio(what, size, ours, "python ==", theirs)
    if others:
        benchkit.progress("%s, size %s: DeltaMap and deepdiff" % (what, size))
        leaves_ = changed_leaves(items)
        benchkit.same(deep_leaves(plain_old, plain_new), leaves_, what + " deepdiff changed leaves")
        dm, _ = run_deltamap(plain_old, plain_new)
        benchkit.same(deltamap_leaves(dm), {(k, bracket(p)) for k, p in leaves_}, what + " DeltaMap changed leaves")
        t_deep = benchkit.best(lambda: DeepDiff(plain_old, plain_new), 1)
        benchkit.ratio("Diff, leaves checked, own report", size, ours, "deepdiff", t_deep)
        benchkit.ratio("DeltaMap, leaves checked, own report", size,
                       benchkit.best(lambda: run_deltamap(plain_old, plain_new), repeat), "deepdiff", t_deep)
    return ours, theirs


def main():
    args = benchkit.options(__doc__, size=200000, repeat=9)
    sizes = [s for s in (12500, 25000, 50000, 100000, 200000) if s < args.size] + [args.size]
    per_leaf = {}
    for n, size in enumerate(sizes):
        # two learns of the same device: equal values, but objects of their own
        old = learnt(max(1, size // 45))
        new = changed(learnt(max(1, size // 45)))
        size = leaves(old)
        t, t_py = compare("Diff.findDiff + text, 1% changed", size, old, new, old, new, False, args.repeat, n == 0)
        per_leaf.setdefault("built apart", []).append((size, t / size, t_py / size))
        # the second side a changed deep copy: equal leaves are one object
        new = changed(copy.deepcopy(old))
        t, t_py = compare("Diff.findDiff + text, deep copy 1% changed", size, old, new, old, new, False,
                          args.repeat, False)
        per_leaf.setdefault("deep copy", []).append((size, t / size, t_py / size))
        del old, new
    for case, rows in per_leaf.items():
        (n0, d0, p0), (n1, d1, p1) = rows[0], rows[-1]
        print("linearity (%s): time per leaf at %d leaves / at %d leaves: Diff %.2f, python == %.2f (1.00 is linear)"
              % (case, n1, n0, d1 / d0, p1 / p0))
    for lines in (2500, 10000):
        old, new = config_pair(lines)
        compare("Diff of configuration snapshots", "%d lines" % lines, old, new, old.config, new.config,
                True, args.repeat, False)


if __name__ == "__main__":
    main()
