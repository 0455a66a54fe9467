"""VersionRange against the same work done with packaging.version in Python.

Run by hand: /usr/bin/python3 bench/token.py
Prints, for each task, the time per call of the compiled class and of the
hand-written Python, and their ratio (Python / compiled), from one run.
"""
import os
import re
import sys
import time

sys.path[:0] = [os.path.join(os.path.dirname(__file__), ".."),
                os.path.join(os.path.dirname(__file__), "..", "standins")]

from packaging.version import Infinity, NegativeInfinity, parse  # noqa: E402

from orvane.abstract.token import VersionRange  # noqa: E402

PATTERN = re.compile(r"VersionRange (?P<min>\S+)<=VER<(?P<max>\S+)")


class PyVersionRange:
    """The hand-written equivalent."""

    def __init__(self, min=None, max=None):
        self._min = min
        self._max = max
        self.min = NegativeInfinity if min is None or min == "-Infinity" else parse(min)
        self.max = Infinity if max is None or max == "Infinity" else parse(max)

    @classmethod
    def from_string(cls, s):
        m = PATTERN.match(s)
        if not m:
            raise ValueError(s)
        return cls(min=m.group("min"), max=m.group("max"))

    def __contains__(self, other):
        if isinstance(other, PyVersionRange):
            return self.min <= other.min and self.max >= other.max
        if other is None:
            return False
        v = parse(other)
        return self.min <= v and self.max > v


def best(make, work, repeat=5):
    """Least time per item of work(items) over `repeat` runs; make(run)
    builds the run's items outside the timing."""
    times = []
    for run in range(repeat):
        items = make(run)
        t0 = time.perf_counter()
        work(items)
        times.append((time.perf_counter() - t0) / len(items))
    return min(times)


def catalogue_texts(n):
    """Range texts as a catalogue holds them: a few dozen distinct versions."""
    vers = ["%d.%d" % (a, b) for a in range(1, 9) for b in range(0, 6)]
    out = []
    for i in range(n):
        lo, hi = vers[i % len(vers)], vers[(i * 7 + 5) % len(vers)]
        out.append("VersionRange %s<=VER<%s" % (lo, hi) if i % 5 else
                   "VersionRange %s<=VER<Infinity" % lo)
    return out


def unique_texts(n, run):
    return ["VersionRange %d.%d.%d<=VER<%d.%d" % (i, run, 1, i + 1, run) for i in range(n)]


def main():
    n = 20000
    rows = []

    def task(name, make, c_work, p_work):
        rows.append((name, best(make, c_work), best(lambda r: make(r + 1000), p_work)))

    texts = catalogue_texts(n)
    task("from_string, catalogue texts", lambda r: texts,
         lambda items: [VersionRange.from_string(s) for s in items],
         lambda items: [PyVersionRange.from_string(s) for s in items])
    task("from_string, every text new", lambda r: unique_texts(n, r),
         lambda items: [VersionRange.from_string(s) for s in items],
         lambda items: [PyVersionRange.from_string(s) for s in items])
    pairs = [("1.2", "3.4")] * n
    task("constructor, two bound texts", lambda r: pairs,
         lambda items: [VersionRange(a, b) for a, b in items],
         lambda items: [PyVersionRange(a, b) for a, b in items])

    c_range, p_range = VersionRange("2.1", "6.3"), PyVersionRange("2.1", "6.3")
    members = ["%d.%d.%d" % (i % 9, i % 7, i % 3) for i in range(n)]
    task("text in range, repeated versions", lambda r: members,
         lambda items: [v in c_range for v in items],
         lambda items: [v in p_range for v in items])
    task("text in range, every version new",
         lambda r: ["%d.%d.%d" % (i % 9, r, i) for i in range(n)],
         lambda items: [v in c_range for v in items],
         lambda items: [v in p_range for v in items])
    c_subs = [VersionRange("%d" % (i % 5), "%d" % (i % 5 + 3)) for i in range(n)]
    p_subs = [PyVersionRange("%d" % (i % 5), "%d" % (i % 5 + 3)) for i in range(n)]
    rows.append(("range in range",
                 best(lambda r: c_subs, lambda items: [s in c_range for s in items]),
                 best(lambda r: p_subs, lambda items: [s in p_range for s in items])))

    # both sides give the same answers
    assert [v in c_range for v in members] == [v in p_range for v in members]
    assert [s in c_range for s in c_subs] == [s in p_range for s in p_subs]
    for s in texts[:50]:
        c, p = VersionRange.from_string(s), PyVersionRange.from_string(s)
        assert (c.min, c.max) == (p.min, p.max)

    print("%-36s %12s %12s %8s" % ("task", "compiled us", "python us", "ratio"))
    for name, c, p in rows:
        print("%-36s %12.3f %12.3f %7.1fx" % (name, c * 1e6, p * 1e6, p / c))


if __name__ == "__main__":
    main()
