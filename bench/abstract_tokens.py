"""VersionRange against the same work done with packaging.version in Python.

Run by hand: bash scripts/python bench/abstract_tokens.py [--size N] [--repeat K]
--size is the number of texts, pairs or versions of each task (default
20,000). Ratios: Python time over compiled time (above 1: compiled faster),
from one run; each task's answers are compared first.
"""
import benchkit

import re  # noqa: E402
import time  # noqa: E402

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


def best(make, work, repeat):
    """The least time of work(items) over `repeat` runs; make(run) builds the
    run's items outside the timing."""
    times = []
    for run in range(repeat):
        items = make(run)
        t0 = time.perf_counter()
        work(items)
        times.append(time.perf_counter() - t0)
    return min(times)


def bounds(ranges):
    return [(r.min, r.max) for r in ranges]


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
    args = benchkit.options(__doc__, size=20000)
    n, repeat = args.size, args.repeat

    def task(name, make, c_work, p_work, answer=lambda out: out):
        """Time c_work and p_work on make(run)'s items; p_work gets other runs'
        items where they differ by run (texts never seen before)."""
        benchkit.progress(name)
        benchkit.same(answer(c_work(make(0))), answer(p_work(make(0))), name)
        benchkit.ratio(name, n, best(make, c_work, repeat), "packaging", best(lambda r: make(r + 1000), p_work, repeat))

    texts = catalogue_texts(n)
    task("from_string, catalogue texts", lambda r: texts,
         lambda items: [VersionRange.from_string(s) for s in items],
         lambda items: [PyVersionRange.from_string(s) for s in items], bounds)
    task("from_string, every text new", lambda r: unique_texts(n, r),
         lambda items: [VersionRange.from_string(s) for s in items],
         lambda items: [PyVersionRange.from_string(s) for s in items], bounds)
    pairs = [("1.2", "3.4")] * n
    task("constructor, two bound texts", lambda r: pairs,
         lambda items: [VersionRange(a, b) for a, b in items],
         lambda items: [PyVersionRange(a, b) for a, b in items], bounds)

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
    benchkit.progress("range in range")
    benchkit.same([s in c_range for s in c_subs], [s in p_range for s in p_subs], "range in range")
    benchkit.ratio("range in range", n, best(lambda r: c_subs, lambda items: [s in c_range for s in items], repeat),
                   "packaging", best(lambda r: p_subs, lambda items: [s in p_range for s in items], repeat))


if __name__ == "__main__":
    main()
