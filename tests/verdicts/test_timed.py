import logging

import pytest

from orvane.verdicts import _verdicts as v
from verdicts_fixtures import clock  # noqa: F401  (fixture)


class Flag(v.Predicate):
    """True from the n-th test on (n=None: never); each test costs `cost` seconds."""

    def __init__(self, clock, true_from=1, cost=0.0, name="flag"):
        self.clock, self.true_from, self.cost, self.name = clock, true_from, cost, name
        self.tested_at = []

    def test(self):
        self.tested_at.append(self.clock.now - 1000.0)
        self.clock.now += self.cost
        return self.true_from is not None and len(self.tested_at) >= self.true_from

    def dump(self):
        return "Flag({})".format(self.name)


def test_construction_options(caplog):
    t = v.TimedPredicate(1, [2, "ab"], timeout=5, other=1)
    assert (t._timeout, t._interval, t.object_list, t.last_elapsed_time) == (5, 2, [1, 2, "ab"], None)
    assert not hasattr(t, "_iterations")
    t = v.TimedPredicate(iterations=3, interval=1)
    assert (t._timeout, t._interval, t._iterations) == (3, 1, 3)
    t = v.TimedPredicate(timeout=5, iterations=0)
    assert t._timeout == 5
    assert not caplog.records
    assert bool(t) is False  # no test of its own


@pytest.mark.parametrize(
    "kwargs,message",
    [
        ({"timeout": 1, "iterations": 2}, "timeout and iterations are mutually exclusive, yet they were both specified."),
        ({}, "Neither timeout nor iterations were specified.  Please specify at least one."),
        ({"timeout": 0}, "Neither timeout nor iterations were specified.  Please specify at least one."),
        ({"iterations": 0}, "Neither timeout nor iterations were specified.  Please specify at least one."),
    ],
)
def test_construction_errors(kwargs, message):
    with pytest.raises(ValueError) as ei:
        v.Prerequisite(**kwargs)
    assert str(ei.value) == message


@pytest.mark.parametrize(
    "kwargs,interval,warnings",
    [
        ({"timeout": 1}, 1, 2),
        ({"timeout": 1, "interval": 2}, 1, 2),
        ({"timeout": 1, "interval": 3}, 3, 1),
        ({"timeout": 5, "interval": 3}, 3, 0),
    ],
)
def test_short_timeout_warnings(caplog, kwargs, interval, warnings):
    caplog.set_level(logging.WARNING, logger="orvane.verdicts._verdicts")
    t = v.TimedPredicate(**kwargs)
    assert t._interval == interval
    msgs = [r.getMessage() for r in caplog.records]
    assert len(msgs) == warnings
    if warnings:
        assert msgs[0] == (
            "The timeout was specified as 1, which being less than the interval value {} could lead to "
            "unnecessary waiting.".format(kwargs.get("interval", 2))
        )
    if warnings == 2:
        assert msgs[1] == "Reassigning the default interval value to 1."
        assert all(r.levelno == logging.WARNING for r in caplog.records)


def test_timed_iterate_loop(clock):
    t = v.TimedPredicate(timeout=5)
    calls = []
    assert t.timed_iterate(lambda: calls.append(clock.now - 1000.0), "end") == "end"
    assert calls == [0, 2, 4]
    assert clock.now - 1000.0 == 6  # the last interval is slept out
    assert t.last_elapsed_time == 6
    assert t.time_remaining == 0


def test_timed_iterate_reads_interval_and_end_once(clock):
    t = v.TimedPredicate(timeout=4)
    calls = []

    def fn():
        calls.append(clock.now - 1000.0)
        t._interval = 100
        t._timeout = 100

    t.timed_iterate(testFunction=fn, valToReturnOnTimeout=None)
    assert calls == [0, 2]


def test_timed_iterate_slow_test_no_pause(clock):
    t = v.TimedPredicate(timeout=5)
    calls = []

    def slow():
        calls.append(clock.now - 1000.0)
        clock.now += 3

    t.timed_iterate(slow, False)
    assert calls == [0, 3]
    assert clock.sleeps == []


def test_timed_iterate_elapsed_updated_on_error(clock):
    t = v.TimedPredicate(timeout=5)

    def fails():
        clock.now += 1.5
        raise KeyError("x")

    with pytest.raises(KeyError):
        t.timed_iterate(fails, False)
    assert t.last_elapsed_time == 1.5


def test_timed_iterate_not_callable(caplog):
    caplog.set_level(logging.DEBUG, logger="orvane.verdicts._verdicts")
    with pytest.raises(ValueError, match=r"^testFunction must be a callable\.$"):
        v.TimedPredicate(timeout=10).timed_iterate(5, False)
    assert not caplog.records


def test_timed_iterate_debug_lines(clock, caplog):
    caplog.set_level(logging.DEBUG, logger="orvane.verdicts._verdicts")
    v.TimedPredicate(iterations=2, interval=1).timed_iterate(lambda: None, False)
    msgs = [r.getMessage() for r in caplog.records]
    assert msgs == [
        "TimedPredicate is checking predicates over 2.0s at 1.0s intervals.",
        "Elapsed time [0.0s of 2.0s] ",
        "Sleeping remaining 1.0 seconds in interval",
        "Elapsed time [1.0s of 2.0s] ",
        "Sleeping remaining 1.0 seconds in interval",
    ]


def test_sleep_until_interval_expired(clock):
    assert clock.now == 1000.0
    assert v.TimedPredicate.sleepUntilCheckIntervalExpired(999.5, 2) == 1001.5
    assert clock.sleeps == [1.5]
    assert v.TimedPredicate.sleepUntilCheckIntervalExpired(cstime=990, interval=2) == 1001.5
    assert clock.sleeps == [1.5]


def test_sleep_hook_looked_up_on_object(clock):
    class Fast(v.Prerequisite):
        seen = []

        def sleepUntilCheckIntervalExpired(self, cstime, interval):
            Fast.seen.append(interval)
            clock.now = cstime + interval
            return clock.now

    p = Fast(Flag(clock, None), iterations=3, interval=1)
    assert p() is False
    assert Fast.seen == [1, 1, 1]
    assert clock.sleeps == []


def test_time_remaining_before_any_run():
    assert v.TimedPredicate(timeout=7).time_remaining == 7


def test_prerequisite_true_at_once(clock):
    f = Flag(clock)
    p = v.Prerequisite(f, timeout=10)
    assert p.andPredicate is None
    assert p.dump() == "Prerequisite (max wait time: 10, last elapsed: None)"
    assert p() is True
    assert clock.sleeps == []
    assert p.last_elapsed_time == 0
    assert p.time_remaining == 10
    assert p.dump() == "Prerequisite (max wait time: 10, last elapsed: None, \n" + p.andPredicate.dump() + ")"


def test_prerequisite_drops_passed_objects(clock, caplog):
    caplog.set_level(logging.INFO, logger="orvane.verdicts._verdicts")
    a, b, c = Flag(clock, 1, name="a"), Flag(clock, 2, name="b"), Flag(clock, 1, name="c")
    p = v.Prerequisite(a, [b, c], timeout=10)
    assert p.object_list == [a, b, c]
    assert p() is True
    assert a.tested_at == [0]
    assert b.tested_at == [0, 2]
    assert c.tested_at == [2]
    infos = [r for r in caplog.records if r.levelno == logging.INFO]
    assert [r.getMessage() for r in infos] == [
        "AndPredicate (\npassed  : Flag(a),\n\nfailed  : Flag(b),\n\nuntested: Flag(c))"
    ]
    # the prerequisite's own list is untouched; a new test starts over
    assert p.object_list == [a, b, c]
    p()
    assert a.tested_at == [0, 2]


def test_prerequisite_times_out(clock):
    p, q = Flag(clock, 1, name="p"), Flag(clock, None, name="q")
    pre = v.Prerequisite(p, q, iterations=3)
    assert pre._timeout == 6
    assert pre() is False
    assert q.tested_at == [0, 2, 4]
    assert p.tested_at == [0]
    assert pre.last_elapsed_time == 6
    assert pre.dump() == (
        "Prerequisite (max wait time: 6, last elapsed: 6.0, \n"
        "AndPredicate (\npassed  : ,\n\nfailed  : Flag(q),\n\nuntested: ))"
    )


def test_prerequisite_elapsed_rounded(clock):
    f = Flag(clock, 1, cost=3.456)
    p = v.Prerequisite(f, timeout=10)
    p()
    assert p.dump().startswith("Prerequisite (max wait time: 10, last elapsed: 3.46, \n")


def test_prerequisite_no_time(clock):
    f = Flag(clock, 1)
    assert v.Prerequisite(f, timeout=-1)() is False
    assert v.PrerequisiteWhile(f, timeout=-1)() is True
    assert v.Prerequisite(f, iterations=2, interval=0)() is False
    assert f.tested_at == []


def test_prerequisite_signal_passes_false_signal(clock):
    class Raiser(v.Predicate):
        def test(self):
            raise v.PredicateTestedFalseSignal("inner")

    with pytest.raises(v.PredicateTestedFalseSignal):
        v.Prerequisite(Raiser(), timeout=4)()

    class TrueRaiser(v.Predicate):
        def test(self):
            raise v.PredicateTestedTrueSignal

    assert v.Prerequisite(TrueRaiser(), timeout=4)() is True
    with pytest.raises(v.PredicateTestedTrueSignal):
        v.PrerequisiteWhile(TrueRaiser(), timeout=4)()


def test_prerequisite_while(clock):
    f = Flag(clock, 1)
    w = v.PrerequisiteWhile(f, timeout=4)
    assert w() is True
    assert f.tested_at == [0, 2]
    assert clock.now - 1000.0 == 4

    turns = iter([True, False])

    class Turn(v.Predicate):
        def test(self):
            return next(turns)

    w = v.PrerequisiteWhile(Turn(), timeout=40)
    start = clock.now
    assert w() is False
    assert clock.now - start == 2
    assert w.dump().startswith("PrerequisiteWhile (max wait time: 40, last elapsed: 2.0, \nAndPredicate (")


def test_prerequisite_while_false_at_once(clock, caplog):
    caplog.set_level(logging.INFO, logger="orvane.verdicts._verdicts")
    w = v.PrerequisiteWhile(Flag(clock, None), timeout=4)
    assert w() is False
    assert clock.sleeps == []
    assert not [r for r in caplog.records if r.levelno >= logging.INFO]


def test_test_during_iteration_overridable(clock):
    class Counting(v.Prerequisite):
        passes = 0

        def test_during_iteration(self):
            Counting.passes += 1
            if Counting.passes == 2:
                raise v.PredicateTestedTrueSignal

    assert Counting(timeout=10)() is True
    assert Counting.passes == 2


def test_prerequisite_error_propagates(clock):
    class Boom(v.Predicate):
        def test(self):
            clock.now += 0.5
            raise OSError("device gone")

    p = v.Prerequisite(Boom(), timeout=10)
    with pytest.raises(OSError):
        p()
    assert p.last_result is None
    assert p.last_elapsed_time == 0.5


def test_docstrings():
    assert v.TimedPredicate.__doc__ == "This base class provides basic predicate timing services."
    assert "You must specify either `timeout` or `iterations`" in v.TimedPredicate.__init__.__doc__
    assert v.Prerequisite.__doc__.startswith("Periodically test a series of objects for truth until they all test\n")
    assert "test() method of this class" in v.Prerequisite.test_during_iteration.__doc__
    assert "this class' test() method" in v.PrerequisiteWhile.test_during_iteration.__doc__
    assert v.TimedPredicate.time_remaining.__doc__.startswith("Calculate the time remaining in the predicate.")
