"""Compiled loops over big input stop for a signal as Python code does: an
alarm (or Ctrl+C) that comes while one runs raises in it at once instead of
waiting for the loop to end. Each input below keeps its callable busy for
seconds; where a set of builtin scalars gives a membership test the same
answers, the work is linear and the call ends by itself."""
import os
import signal
import subprocess
import sys
import time

import pytest

from childenv import child_env
from orvane.cli.commands import develop, templater
from orvane.harvester.util.conformity import Any, Path
from orvane.ops.base import maker
from orvane.utils import dotpath
from orvane.utils.diff import Diff
from orvane.utils.sieve import Sieve

DUE = 0.1  # seconds until the alarm
# how late the alarm may be raised: the loops poll within milliseconds; the
# rest is room for a loaded machine
LATE = 1.5


class Alarm(Exception):
    pass


def _raise_alarm(*_):
    raise Alarm()


def seconds_to_stop(call):
    """Seconds from the alarm's due time until `call` raised it, or None when
    the call ended first."""
    old = signal.signal(signal.SIGALRM, _raise_alarm)
    signal.setitimer(signal.ITIMER_REAL, DUE)
    start = time.monotonic()
    try:
        call()
    except Alarm:
        return time.monotonic() - start - DUE
    else:
        return None
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)


def sieve_of_paths(paths):
    s = Sieve({})
    s.paths = paths
    return s


def texts(prefix, n):
    return tuple("%s%d" % (prefix, i) for i in range(n))


# Each factory builds its input before the clock starts and returns the call.
# An unhashable item keeps a membership test on the sequence's own scan.
BUSY = {
    "templater.string_in": lambda: (
        lambda s, charset: lambda: templater.string_in(s, charset))(
            list(range(40_000)), list(range(40_000))[::-1] + [[]]),
    "DevelopCommand.check_requested_packages_validity": lambda: (
        lambda cmd, names, data: lambda: cmd.check_requested_packages_validity(names, data))(
            object.__new__(develop.DevelopCommand), ["all"] * 20_000, list(range(20_000)) + [[]]),
    "maker._merge_dict": lambda: (
        lambda a, b: lambda: maker._merge_dict(a, b))(list(range(40_000)), [39_999] * 40_000),
    "maker._list_to_dict": lambda: (
        lambda path: lambda: maker._list_to_dict(path, 1, "cmd"))([list(range(8_000))] * 8_000),
    "Diff._diff_list_ignoring_index": lambda: (
        lambda d, old, new: lambda: d._diff_list_ignoring_index(old, new, "p"))(
            Diff({}, {}), [[i] for i in range(12_000)], [[-i] for i in range(1, 12_001)]),
    # each "(" looks for its ")" up to the end of the text
    "dotpath.str_to_list": lambda: (lambda text: lambda: dotpath.str_to_list(text))("(" * 150_000),
    "dotpath.structure_verifier": lambda: (
        lambda text: lambda: dotpath.structure_verifier(text, {}))("(" * 150_000),
    "Sieve.raw": lambda: (lambda s, text: lambda: s.raw(text))(Sieve({}), "(" * 150_000),
    # every matched entry's level key tested on every entry
    "Sieve.contains": lambda: (
        lambda s: lambda: s.contains(0, level=1))(Sieve({i: 0 for i in range(15_000)})),
    # each position of the key found again from every other (and no entry
    # kept, which would run the entry list's Python code)
    "Sieve.contains_key_value": lambda: (
        lambda s: lambda: s.contains_key_value("a", 2))(sieve_of_paths([(("a",) * 2_000, 1)] * 200)),
    "Sieve._item_matched_full_path": lambda: (
        lambda s, path: lambda: s._item_matched_full_path("k.*", path, True))(Sieve({}), texts("k", 40_000)),
    # each path the wildcard stands for looked for among all the known ones
    "Path.missing_from": lambda: (
        lambda path, known: lambda: path.missing_from(known))(
            Path(("a", Any(), "b")), [("a", "k%d" % i, "c") for i in range(12_000)]),
    # a pass over the whole text for each special character
    "Sieve._escape_special_chars": lambda: (
        lambda s, text, chars: lambda: s._escape_special_chars(text, chars))(
            Sieve({}), "x" * 10_000_000, list(texts("y", 3_000))),
}


@pytest.mark.parametrize("name", sorted(BUSY))
def test_an_alarm_stops_a_long_loop(name):
    late = seconds_to_stop(BUSY[name]())
    assert late is not None, "%s ended before the alarm: the input is too small to show anything" % name
    assert late < LATE, "%s raised the alarm %.2f s after it was due" % (name, late)


# Membership in long lists of builtin scalars: answered from a set, the same
# answers as the scan (which would compare about 1e9 pairs here).
N = 80_000
SCALAR_LISTS = [
    ("string_in: all in", lambda: templater.string_in(list(range(N)), list(range(N))[::-1]), True),
    ("string_in: the last one out", lambda: templater.string_in(list(range(N)) + ["x"], list(range(N))),
     False),
    ("string_in: a text", lambda: templater.string_in("ab" * N, list(range(N)) + ["a", "b"]), True),
    ("check_requested: all known", lambda: develop.DevelopCommand.check_requested_packages_validity(
        object.__new__(develop.DevelopCommand), list(range(N)) + ["all"], list(range(N))[::-1]), None),
    ("diff: one position each side", lambda: [
        (type(i).__name__, i.item, i.value)
        for i in Diff({}, {})._diff_list_ignoring_index(list(range(1, N + 1)), list(range(N)), "p")],
     [("RemovedItem", "index[0]", 0), ("AddedItem", "index[%d]" % (N - 1), N)]),
]


@pytest.mark.parametrize("label, call, expected", SCALAR_LISTS, ids=[c[0] for c in SCALAR_LISTS])
def test_long_scalar_lists_take_a_set(label, call, expected):
    start = time.monotonic()
    assert call() == expected
    assert time.monotonic() - start < 5


class _AlwaysEqual:
    def __eq__(self, other):
        return True

    __hash__ = object.__hash__


_NAN = float("nan")


class _Counted(int):
    """An int whose == is counted: a set look-up would skip the calls."""
    calls = 0

    def __eq__(self, other):
        _Counted.calls += 1
        return int.__eq__(self, other)

    __hash__ = int.__hash__


@pytest.mark.parametrize("s, charset, expected", [
    # an item whose == is its own answers for itself
    (list(range(30)) + ["zz"], list(range(30)) + [_AlwaysEqual()], True),
    ("abc", list("xyz") * 10 + [_AlwaysEqual()], True),
    # an unhashable item: still the list's own test
    (list(range(30)) + [[1]], list(range(30)) + [[1]], True),
    (list(range(30)) + [1.0, True, float(2 ** 70)], list(range(30)) + [2 ** 70], True),
    (list(range(30)) + [float("nan")], list(range(30)) + [float("nan")], False),
    (list(range(30)) + [_NAN], list(range(30)) + [_NAN], True),
])
def test_string_in_answers_as_the_scan(s, charset, expected):
    assert all(c in charset for c in s) is expected
    assert templater.string_in(s, charset) is expected


def test_items_with_their_own_equality_are_still_asked():
    charset = [_Counted(i) for i in range(40)]
    _Counted.calls = 0
    assert templater.string_in(list(range(40)) * 3, charset) is True
    assert _Counted.calls == 3 * sum(range(1, 41))


class _KnownAndAdding:
    """Equal to what the list holds, adding "late" to it on the way."""

    def __init__(self, data):
        self.data = data

    def __eq__(self, other):
        if "late" not in self.data:
            self.data.append("late")
        return True

    __hash__ = object.__hash__


def test_a_package_list_changed_while_checked_is_read_again():
    pkg_data = list(range(40))
    names = list(range(40)) * 2 + [_KnownAndAdding(pkg_data), "late"]
    cmd = object.__new__(develop.DevelopCommand)
    assert cmd.check_requested_packages_validity(names, pkg_data) is None
    assert pkg_data[-1] == "late"


CTRL_C_CHILD = r"""
import sys
from orvane.cli.commands import templater
s, charset = list(range(60_000)), list(range(60_000))[::-1] + [[]]
print("go", flush=True)
try:
    templater.string_in(s, charset)
except KeyboardInterrupt:
    print("interrupted", flush=True)
    sys.exit(3)
print("ended", flush=True)
"""


def test_ctrl_c_interrupts_a_long_loop():
    child = subprocess.Popen([sys.executable, "-c", CTRL_C_CHILD], stdout=subprocess.PIPE, text=True,
                             env=child_env(), cwd=os.path.dirname(os.path.abspath(__file__)))
    try:
        assert child.stdout.readline() == "go\n"
        time.sleep(0.2)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        out, _ = child.communicate(timeout=60)
        took = time.monotonic() - sent
    finally:
        child.kill()
    assert (out, child.returncode) == ("interrupted\n", 3)
    assert took < LATE + 1  # the child's exit included
