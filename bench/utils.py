"""General utilities against plain-Python equivalents on the same data.

- str_to_list: query paths split by the compiled module vs the same rules
  written with `re` and `str` methods;
- Summary: boxes of wrapped lines built (and printed to a disabled logger)
  vs a plain-Python box over `textwrap`;
- Range: equality and hashing of a concrete subclass vs a Python twin.

Prints the time per run and the ratios, measured in one run.
"""
import os
import sys

# the repository instead of this folder (whose scripts could shadow modules)
_here = os.path.dirname(os.path.abspath(__file__))
sys.path[0:1] = [os.path.join(_here, ".."), os.path.join(_here, "..", "standins"),
                 os.path.join(_here, "..", "tests", "utils")]

import logging  # noqa: E402
import random  # noqa: E402
import textwrap  # noqa: E402
import time  # noqa: E402
from collections.abc import Sequence  # noqa: E402

from orvane.utils.brenlo_collections.typology import Range  # noqa: E402
from orvane.utils.dotpath import str_to_list  # noqa: E402
from orvane.utils.summary import Summary  # noqa: E402

from dotpath_reference import reference_str_to_list as py_str_to_list  # noqa: E402


def best(fn, repeat=7):
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def report(name, ours, theirs):
    print("%-44s ours %9.2f ms   python %9.2f ms   python/ours %5.2fx"
          % (name, ours * 1e3, theirs * 1e3, theirs / ours))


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
    for a, b in pairs:
        a == b
        a != b
        hash(a)


def main():
    paths = make_paths(20000)
    assert [str_to_list(p) for p in paths[:2000]] == [py_str_to_list(p) for p in paths[:2000]]
    report("str_to_list, 20000 query paths", best(lambda: [str_to_list(p) for p in paths]),
           best(lambda: [py_str_to_list(p) for p in paths]))
    long_path = "".join("[key %d][%d][(e[0-9]+)]" % (i, i) for i in range(2000))
    assert str_to_list(long_path) == py_str_to_list(long_path)
    report("str_to_list, one path of 6000 keys", best(lambda: str_to_list(long_path)),
           best(lambda: py_str_to_list(long_path)))

    messages = make_messages(2000)
    a, b = Summary("t", 150), PySummary("t", 150)
    for m in messages[:200]:
        a.add_message(m, level="warning")
        b.add_message(m, level="warning")
    assert [m.msg for m in a.summary_msgs] == [m.msg for m in b.summary_msgs]
    report("Summary, 2000 messages at width 150 + print", best(lambda: build(Summary, messages)),
           best(lambda: build(PySummary, messages)))
    short = [m[:30] for m in messages]
    report("Summary, 2000 short messages + print", best(lambda: build(Summary, short)),
           best(lambda: build(PySummary, short)))

    ours, theirs = ranges(concrete(Range), 5000), ranges(concrete(PyRange), 5000)
    report("Range ==, != and hash, 5000 pairs", best(lambda: compare(ours)),
           best(lambda: compare(theirs)))


if __name__ == "__main__":
    main()
