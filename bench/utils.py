"""General utilities against plain-Python equivalents on the same data.

- str_to_list: query paths split by the compiled module vs the same rules
  written with `re` and `str` methods;
- Summary: boxes of wrapped lines built (and printed to a disabled logger)
  vs a plain-Python box over `textwrap`;
- Range: equality and hashing of a concrete subclass vs a Python twin.

Run by hand: bash scripts/python bench/utils.py [--size N] [--repeat K]
--size is the number of query paths (default 20,000); the long path has
3 x size / 10 keys, the boxes size / 10 messages and the Range test size / 4
pairs. Prints the ratios (Python time over ours: above 1, ours is faster),
measured in one run after checking both sides give the same answer.
"""
import benchkit

import logging  # noqa: E402
import os  # noqa: E402
import random  # noqa: E402
import sys  # noqa: E402
import textwrap  # noqa: E402
from collections.abc import Sequence  # noqa: E402

sys.path.insert(0, os.path.join(benchkit.ROOT, "tests", "utils"))

from orvane.utils.brenlo_collections.typology import Range  # noqa: E402
from orvane.utils.dotpath import str_to_list  # noqa: E402
from orvane.utils.summary import Summary  # noqa: E402

from dotpath_reference import reference_str_to_list as py_str_to_list  # noqa: E402


# ---------------------------------------------------------------- str_to_list

def make_paths(n):
    rnd = random.Random(5)
    keys = ["info", "interfaces", "GigabitEthernet0/0/%d", "ipv4", "neighbors", "(.*)",
            "(Eth[0-9]+)", "vrf default", "address family ipv4 unicast", "%d", "counters",
            "in_pkts", "route~table"]
    paths = []
    for _ in range(n):
        parts = []
        for _ in range(rnd.randint(2, 7)):
            k = rnd.choice(keys)
            parts.append("[%s]" % (k % rnd.randint(0, 48) if "%d" in k else k))
        paths.append("".join(parts))
    return paths


# ---------------------------------------------------------------- Summary

class PySummary(object):
    """The same box in plain Python."""

    def __init__(self, title, width):
        self.lenght = 4
        self.title = title
        self.width = width
        self.summary_msgs = []
        self.title_line = "+%s+" % ("=" * (width - 2))
        self.sep_line = "|%s|" % ("-" * (width - 2))
        self.summary_msgs.append(PyMsg(self.title_line))
        self.add_message(title)
        self.summary_msgs.append(PyMsg(self.title_line))

    def add_sep_line(self):
        self.summary_msgs.append(PyMsg(self.sep_line))

    def add_message(self, msg, indent=False, level="info"):
        if len(level) > self.lenght:
            self.lenght = len(level)
        if isinstance(msg, list):
            lines = []
            for m in msg:
                lines.extend(textwrap.wrap(m, self.width - 4))
        else:
            lines = textwrap.wrap(msg, self.width - 4)
        for line in lines:
            self.summary_msgs.append(PyMsg(
                "| {msg} {l:>{width}}".format(msg=line, l="|", width=self.width - len(line) - 3),
                level))

    def print(self):
        for m in self.summary_msgs:
            if len(m.level) < self.lenght:
                m.msg = " " * (self.lenght - len(m.level)) + m.msg
            getattr(pylogger, m.level)(m.msg)


class PyMsg(object):
    def __init__(self, msg, level="info"):
        self.msg = msg
        self.level = level


pylogger = logging.getLogger("bench.summary")
pylogger.disabled = True
logging.getLogger("orvane.utils.summary").disabled = True


def make_messages(n):
    rnd = random.Random(9)
    words = ["interface", "GigabitEthernet0/0/1", "up", "down", "configured", "-", "ok",
             "route", "10.0.0.1/32", "neighbor", "established"]
    return [" ".join(rnd.choice(words) for _ in range(rnd.randint(1, 40))) for _ in range(n)]


def build(cls, messages):
    box = cls("Connection summary", 150)
    for i, m in enumerate(messages):
        if i % 10 == 0:
            box.add_sep_line()
        box.add_message(m, level="error" if i % 7 == 0 else "info")
    box.add_message(messages[:20])
    box.print()
    return box


# ---------------------------------------------------------------- Range

class PyRange(Sequence):
    __slots__ = ()

    def __eq__(self, other):
        if not isinstance(other, PyRange):
            return NotImplemented
        if len(self) != len(other):
            return False
        for a, b in zip(self, other):
            if not a == b:
                return False
        return True

    def __ne__(self, other):
        return not self == other

    def __hash__(self):
        n = len(self)
        if n == 0:
            return hash((0, None, None))
        if n == 1:
            return hash((1, self.start, None))
        return hash((n, self.start, self.step))


def concrete(base):
    class Concrete(base):
        __slots__ = ("_r",)

        def __init__(self, *args):
            self._r = range(*args)

        start = property(lambda self: self._r.start)
        stop = property(lambda self: self._r.stop)
        step = property(lambda self: self._r.step)

        def __len__(self):
            return len(self._r)

        def __getitem__(self, i):
            return self._r[i]

        def __iter__(self):
            return iter(self._r)
    return Concrete


def ranges(cls, n):
    return [(cls(i, i + 20, 2), cls(i, i + 21, 2)) for i in range(n)]


def compare(pairs):
    out = []
    for a, b in pairs:
        out.append((a == b, a != b, hash(a)))
    return out


def lines_of(box):
    return [(m.msg, m.level) for m in box.summary_msgs]


def main():
    args = benchkit.options(__doc__, size=20000, repeat=7)
    n, repeat = args.size, args.repeat

    def report(what, size, ours, theirs):
        benchkit.ratio(what, size, benchkit.best(ours, repeat), "python", benchkit.best(theirs, repeat))

    paths = make_paths(n)
    benchkit.progress("str_to_list, %d query paths" % n)
    benchkit.same([str_to_list(p) for p in paths], [py_str_to_list(p) for p in paths], "str_to_list")
    report("str_to_list, query paths", n, lambda: [str_to_list(p) for p in paths],
           lambda: [py_str_to_list(p) for p in paths])
    keys = max(1, n // 10)
    long_path = "".join("[key %d][%d][(e[0-9]+)]" % (i, i) for i in range(keys))
    benchkit.progress("str_to_list, one path of %d keys" % (3 * keys))
    benchkit.same(str_to_list(long_path), py_str_to_list(long_path), "str_to_list, long path")
    report("str_to_list, one long path (keys)", 3 * keys, lambda: str_to_list(long_path),
           lambda: py_str_to_list(long_path))

    messages = make_messages(max(20, n // 10))
    benchkit.progress("Summary, %d messages at width 150 + print" % len(messages))
    benchkit.same(lines_of(build(Summary, messages)), lines_of(build(PySummary, messages)), "Summary")
    report("Summary, messages at width 150 + print", len(messages), lambda: build(Summary, messages),
           lambda: build(PySummary, messages))
    short = [m[:30] for m in messages]
    benchkit.progress("Summary, %d short messages + print" % len(short))
    benchkit.same(lines_of(build(Summary, short)), lines_of(build(PySummary, short)), "Summary, short messages")
    report("Summary, short messages + print", len(short), lambda: build(Summary, short),
           lambda: build(PySummary, short))

    count = max(1, n // 4)
    ours, theirs = ranges(concrete(Range), count), ranges(concrete(PyRange), count)
    benchkit.progress("Range ==, != and hash, %d pairs" % count)
    benchkit.same(compare(ours), compare(theirs), "Range ==, != and hash")
    report("Range ==, != and hash, pairs", count, lambda: compare(ours), lambda: compare(theirs))


if __name__ == "__main__":
    main()
