"""Sections of a test script: the plain section and the common setup and
common cleanup sections."""
from kestro import results

from .signals import ResultCalls
from .steps import Steps


class Section(ResultCalls):
    """A running section: its `uid`, its `parent` (the script object), its
    own `parameters`, its `steps` and, once run, its `result`, `reason`,
    `goto` and `exception`."""

    default_uid = "section"

    def __init__(self, uid=None, parent=None, parameters=None):
        self.uid = uid if uid is not None else self.default_uid
        self.parent = parent
        self.parameters = dict(parameters or {})
        self.steps = Steps(self)
        self.result = results.Passed
        self.reason = None
        self.goto = None
        self.exception = None

    def __repr__(self):
        return "<%s %r>" % (type(self).__name__, self.uid)


class CommonSetup(Section):
    default_uid = "common_setup"


class CommonCleanup(Section):
    default_uid = "common_cleanup"
