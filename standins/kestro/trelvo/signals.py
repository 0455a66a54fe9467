"""Result signals of the test-script engine.

A section's or a step's result call (`passed`, `failed`, ...) raises a
`ResultSignal` naming its origin; the origin's runner catches it and records
the result, reason, goto list and exception it carries."""
from kestro import results


class ResultSignal(Exception):
    """A result reported from inside a section or a step."""

    def __init__(self, result, reason=None, goto=None, from_exception=None, origin=None):
        super().__init__(reason)
        self.result = result
        self.reason = reason
        self.goto = goto
        self.from_exception = from_exception
        self.origin = origin


# The engine's internal control-flow signals, as a section's caller tells them
# from the section's own errors.
TrelvoInternalSignals = ResultSignal


# From least to most severe: a section or step rolls up to its worst entry.
SEVERITY = (results.Passed, results.Skipped, results.Passx, results.Failed,
            results.Blocked, results.Aborted, results.Errored)


def worst(*outcomes):
    """The most severe of the given results (`Passed` for none)."""
    found = results.Passed
    for outcome in outcomes:
        if SEVERITY.index(outcome) > SEVERITY.index(found):
            found = outcome
    return found


class ResultCalls(object):
    """The result calls of a section or step: each raises its signal."""

    def _signal(self, result, reason, goto, from_exception):
        raise ResultSignal(result, reason=reason, goto=goto,
                           from_exception=from_exception, origin=self)

    def passed(self, reason=None, goto=None, from_exception=None):
        self._signal(results.Passed, reason, goto, from_exception)

    def failed(self, reason=None, goto=None, from_exception=None):
        self._signal(results.Failed, reason, goto, from_exception)

    def errored(self, reason=None, goto=None, from_exception=None):
        self._signal(results.Errored, reason, goto, from_exception)

    def skipped(self, reason=None, goto=None, from_exception=None):
        self._signal(results.Skipped, reason, goto, from_exception)

    def passx(self, reason=None, goto=None, from_exception=None):
        self._signal(results.Passx, reason, goto, from_exception)
