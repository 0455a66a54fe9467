"""The engine's container of sections."""
from kestro import results

from .testcase import _reporter_of


class TestContainer(object):
    """A container: `uid`, a copy of its `parameters`, its `parent`, the
    `reporter` it reports to (its own, else its parent's, else the
    process-wide one) and its `result`. Further keywords become attributes.
    As a context it is one section of the report; the results of the
    sections run inside it roll up into its record."""

    __test__ = False

    def __init__(self, uid=None, parameters=None, parent=None, reporter=None, **kwargs):
        self.uid = uid if uid is not None else type(self).__name__
        self.parameters = dict(parameters or {})
        self.parent = parent
        if reporter is not None:
            self.reporter = reporter
        self.result = None
        for key, value in kwargs.items():
            setattr(self, key, value)

    def __getattr__(self, name):
        if name == "reporter":
            return _reporter_of(self.parent)
        raise AttributeError(name)

    def __enter__(self):
        self.reporter.start_section(self.uid)
        return self

    def __exit__(self, exc_type, exc, tb):
        result = self.result if exc is None and self.result is not None else \
            (results.Errored if exc is not None else results.Passed)
        self.reporter.stop_section(result)
        return False
