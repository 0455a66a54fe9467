"""Stand-in for the framework's result objects."""


class TestResult(object):
    """One result kind; the module holds one instance of each."""

    def __init__(self, name, value, reason=None):
        self.name = name
        self.value = value
        self.reason = reason

    def clone(self, reason=None):
        """The same result carrying `reason`."""
        return type(self)(self.name, self.value, reason=reason)

    def __str__(self):
        return self.name

    def __repr__(self):
        return "<TestResult %s>" % self.name

    def __eq__(self, other):
        if isinstance(other, TestResult):
            return self.value == other.value
        return NotImplemented

    def __hash__(self):
        return hash(self.value)


Passed = TestResult("passed", 1)
Failed = TestResult("failed", 2)
Aborted = TestResult("aborted", 3)
Blocked = TestResult("blocked", 4)
Skipped = TestResult("skipped", 5)
Errored = TestResult("errored", 6)
Passx = TestResult("passx", 7)
