"""Polling deadline and deferred section results."""
import logging
import time as real_time

import pytest

from kestro import results
from orvane.utils import timeout as timeout_mod
from orvane.utils.timeout import TempResult, Timeout


class Clock(object):
    """A wall clock that moves only when slept on; like a real sleep, a
    sleep returns a little late."""

    def __init__(self, now=1000.0):
        self.now = now
        self.waits = []

    def time(self):
        return self.now

    def sleep(self, seconds):
        if seconds < 0:
            raise ValueError("sleep length must be non-negative")
        self.waits.append(seconds)
        self.now += seconds + LATE


@pytest.fixture
def clock(monkeypatch):
    c = Clock()
    monkeypatch.setattr(timeout_mod, "time", c)
    return c


@pytest.fixture
def lines(caplog):
    caplog.set_level(logging.INFO, logger="orvane.utils.timeout")

    def get():
        out = [r.getMessage() for r in caplog.records if r.name == "orvane.utils.timeout"]
        assert all(r.levelname == "INFO" for r in caplog.records if r.name == "orvane.utils.timeout")
        caplog.clear()
        return out
    return get


LATE = 0.001
START = ("Starting a timeout with maximum time of {} seconds with interval of {} seconds, "
         "Test case will fail after the maximum time set")


def attempts(t):
    """Run the usual retry loop with an attempt that never succeeds."""
    n = 0
    while t.iterate():
        n += 1
        t.sleep()
    return n


def sleeping(remaining, wait, count):
    return ("%.2f seconds remaining; Sleeping for %.2f seconds. '%d' attempt(s) have been performed"
            % (remaining, wait, count))


def test_construction(clock, lines):
    t = Timeout(60, 2.5)
    assert list(vars(t)) == ["max_time", "interval", "snapshot_time", "one_more_time", "count",
                             "disable_log"]
    assert (t.max_time, t.interval, t.snapshot_time, t.one_more_time, t.count, t.disable_log) == \
        (60, 2.5, 1000.0, False, 1, False)
    assert t.timeout == 1060.0
    t.max_time = 10
    assert t.timeout == 1010.0
    with pytest.raises(AttributeError):
        t.timeout = 5
    assert lines() == [START.format(60, 2.5)]


@pytest.mark.parametrize("max_time, interval, disable", [
    (0, 5, False), (5, 0, False), (None, 5, False), (5, None, False), (5, 5, True), (0, 0, False),
])
def test_start_line_only_with_both_times_set(clock, lines, max_time, interval, disable):
    Timeout(max_time, interval, disable_log=disable)
    assert lines() == []


def test_real_wall_clock_is_the_default():
    before = real_time.time()
    t = Timeout(max_time=5, interval=1)
    assert before <= t.snapshot_time <= real_time.time()
    assert timeout_mod.time is real_time


def test_interval_longer_than_max_time_grants_one_last_attempt(clock, lines):
    t = Timeout(5, 10)
    assert attempts(t) == 2
    assert clock.waits == [5.0]
    assert lines() == [START.format(5, 10), sleeping(5, 5, 1), "Performing the last attempt",
                       "0 second remaining; Will not sleep", "Ran out of time for this timeout"]
    assert t.count == 2
    assert not t.iterate() and lines() == ["Ran out of time for this timeout"]


def test_regular_loop_counts_attempts(clock, lines):
    t = Timeout(10, 3)
    n = attempts(t)
    # attempts at 0, 3, 6, 9 and a last one at 10
    assert clock.waits == [3, 3, 3, pytest.approx(1 - 3 * LATE)]
    assert n == 5
    assert lines()[1:5] == [sleeping(10, 3, 1), sleeping(7, 3, 2), sleeping(4, 3, 3),
                            sleeping(1, 1, 4)]
    assert t.count == 5


def test_remaining_equal_to_interval_is_waited_in_full(clock, lines):
    t = Timeout(4, 2)
    clock.now += 2  # 2 left, equal to the interval
    t.sleep()
    assert clock.waits == [2] and t.one_more_time is False
    clock.now = t.timeout  # exactly at the deadline: not before it
    assert t.iterate() is False


def test_zero_remaining_sleeps_zero_and_grants_last_attempt(clock, lines):
    t = Timeout(4, 2)
    clock.now += 4
    lines()
    t.sleep()
    assert clock.waits == [0.0] and t.one_more_time is True and t.count == 2
    assert lines() == [sleeping(0, 0, 1)]
    assert t.iterate() is True and t.one_more_time is False
    assert lines() == ["Performing the last attempt"]


def test_past_deadline_sleep_returns_at_once(clock, lines):
    t = Timeout(4, 2)
    clock.now += 4.5
    lines()
    t.sleep()
    assert clock.waits == [] and t.count == 1 and t.one_more_time is False
    assert lines() == ["0 second remaining; Will not sleep"]


def test_last_attempt_does_not_read_the_clock(clock, lines, monkeypatch):
    t = Timeout(4, 2)
    t.one_more_time = True
    monkeypatch.setattr(timeout_mod, "time", None)
    assert t.iterate() is True


@pytest.mark.parametrize("max_time", [0, 0.0])
def test_zero_max_time_never_runs_the_body(clock, lines, max_time):
    t = Timeout(max_time, 5)
    assert t.iterate() is False
    assert lines() == ["Ran out of time for this timeout"]


def test_unbounded_is_silent(clock, lines):
    t = Timeout(None, None)
    assert t.iterate() is False
    t.sleep()
    assert t.count == 1 and clock.waits == [] and lines() == []


def test_disable_log_changes_nothing_but_the_lines(clock, lines):
    t = Timeout(5, 10, True)
    answers = []
    while True:
        ok = t.iterate()
        answers.append(ok)
        if not ok:
            break
        t.sleep()
    assert answers == [True, True, False] and clock.waits == [5.0] and t.count == 2
    assert lines() == []


def test_host_errors(clock, lines):
    t = Timeout(None, 5)
    with pytest.raises(TypeError):
        t.timeout
    with pytest.raises(TypeError):
        t.iterate()
    with pytest.raises(TypeError):
        t.sleep()
    t = Timeout(5, None)
    assert t.iterate() is True
    with pytest.raises(TypeError):
        t.sleep()
    clock.now += 6
    lines()
    t.sleep()
    assert lines() == ["0 second remaining; Will not sleep"]
    t = Timeout(5, -1)
    lines()
    with pytest.raises(ValueError):
        t.sleep()
    assert t.count == 2 and lines() == [sleeping(5, -1, 1)]
    with pytest.raises(TypeError):
        Timeout(5)


def test_real_sleep_waits(caplog):
    t = Timeout(0.05, 0.02)
    started = real_time.monotonic()
    while t.iterate():
        t.sleep()
    assert 0.04 <= real_time.monotonic() - started < 1


# ---------------------------------------------------------------- TempResult

class Section(object):
    def __init__(self):
        self.calls = []

    def __getattr__(self, name):
        if name not in ("passed", "failed", "aborted", "errored", "skipped", "blocked", "passx"):
            raise AttributeError(name)
        return lambda **kw: self.calls.append((name, kw))


def test_result_objects_are_distinct():
    values = [results.Passed, results.Failed, results.Aborted, results.Errored, results.Skipped,
              results.Blocked, results.Passx]
    assert all(a != b for i, a in enumerate(values) for b in values[i + 1:])


def test_new_temp_result_hands_on_passed():
    section = Section()
    r = TempResult(section)
    assert list(vars(r)) == ["container", "goto", "temp_result", "reason", "from_exception"]
    assert r.temp_result == results.Passed and r.goto is None
    r.result()
    assert section.calls == [("passed", {"reason": None, "from_exception": None})]


def test_last_recording_wins_and_each_is_logged(lines):
    section = Section()
    r = TempResult(container=section)
    err = ValueError("x")
    r.failed("broken", err, ["common_cleanup"])
    assert (r.temp_result, r.reason, r.from_exception, r.goto) == \
        (results.Failed, "broken", err, ["common_cleanup"])
    r.passed()
    r.result()
    assert section.calls == [("passed", {"reason": None, "from_exception": None})]
    assert lines() == ["broken", "None"]


@pytest.mark.parametrize("method", ["passed", "failed", "aborted", "errored", "skipped",
                                    "blocked", "passx"])
def test_each_recording_calls_its_signal(method):
    section = Section()
    r = TempResult(section)
    getattr(r, method)(reason="why", goto=["next"])
    r.result()
    r.result()
    assert section.calls == [(method, {"reason": "why", "from_exception": None,
                                       "goto": ["next"]})] * 2


@pytest.mark.parametrize("goto", [None, [], "", 0])
def test_false_goto_is_left_out(goto):
    section = Section()
    r = TempResult(section)
    r.errored("why", None, goto)
    r.result()
    assert section.calls == [("errored", {"reason": "why", "from_exception": None})]


def test_update_result_is_called_through_the_instance():
    seen = []

    class Mine(TempResult):
        def _update_result(self, temp_result, reason, from_exception, goto):
            seen.append((temp_result, reason, from_exception, goto))

    Mine().blocked(1, 2, 3)
    assert seen == [(results.Blocked, 1, 2, 3)]
    with pytest.raises(TypeError):
        TempResult()._update_result(results.Failed, "r", None)


def test_result_failures_and_unknown_results():
    r = TempResult()
    r.failed("x")
    with pytest.raises(AttributeError):
        r.result()
    section = Section()
    r.container = section
    r.temp_result = "something else"
    r.result()
    assert section.calls == []

    class Raising(object):
        def skipped(self, **kw):
            raise RuntimeError("signal")

    r = TempResult(Raising())
    r.skipped()
    with pytest.raises(RuntimeError, match="signal"):
        r.result()
