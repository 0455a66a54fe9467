"""Fixtures shared by the predicate tests (imported by the test modules)."""
import pytest

from orvane.verdicts import _verdicts


class FakeClock:
    """Stands in for the time module: sleeping moves the clock."""

    def __init__(self, start=1000.0):
        self.now = start
        self.sleeps = []

    def time(self):
        return self.now

    def sleep(self, seconds):
        self.sleeps.append(seconds)
        self.now += seconds


@pytest.fixture
def clock(monkeypatch):
    c = FakeClock()
    monkeypatch.setattr(_verdicts, "time", c)
    return c

