"""Test cases of a test script: classes whose methods, marked `setup`,
`test` or `cleanup`, each run as one section.

Iterating a test case yields one `TestSection` per marked method: the setup
sections, then the tests, then the cleanup sections, each kind in the
order the methods were defined."""
import inspect
import itertools
from collections import ChainMap

from kestro import results
from kestro.reporter import get_reporter

from .sections import Section
from .signals import worst

_order = itertools.count()
KINDS = ("setup", "test", "cleanup")


def _mark(kind):
    def decorate(function):
        function.__trelvo_section__ = (KINDS.index(kind), next(_order))
        return function
    decorate.__name__ = kind
    decorate.__test__ = False  # not a test of pytest's
    return decorate


setup = _mark("setup")
test = _mark("test")
cleanup = _mark("cleanup")


class ParameterMap(ChainMap):
    """A section's parameters: its own entries over its test case's; the
    engine's own values (`steps`, ...) under `internal`."""

    def __init__(self, *maps):
        super().__init__(*maps)
        self.internal = {}


def _reporter_of(obj):
    while obj is not None:
        reporter = obj.__dict__.get("reporter") if hasattr(obj, "__dict__") else None
        if reporter is not None:
            return reporter
        obj = getattr(obj, "parent", None)
    return get_reporter()


class TestSection(Section):
    """One marked method of a test case. Calling it runs the method on the
    test case, its arguments filled by name: from `internal`, then the
    parameters; `section` and `steps` are the section's own; a name found
    nowhere keeps its default. As a context it is one section of the
    report."""

    __test__ = False

    def __init__(self, function, parent, uid=None):
        super().__init__(uid=uid if uid is not None else function.__name__, parent=parent)
        self.function = function
        self.parameters = ParameterMap({}, parent.parameters)
        self.result = None

    @property
    def reporter(self):
        return _reporter_of(self.parent)

    def _arguments(self):
        own = {"section": self, "steps": self.steps}
        kwargs = {}
        params = list(inspect.signature(self.function).parameters.values())[1:]
        for p in params:
            if p.kind in (p.VAR_POSITIONAL, p.VAR_KEYWORD, p.POSITIONAL_ONLY):
                continue
            for source in (self.parameters.internal, self.parameters, own):
                if p.name in source:
                    kwargs[p.name] = source[p.name]
                    break
        return kwargs

    def __call__(self):
        return self.function(self.parent, **self._arguments())

    def __enter__(self):
        self.reporter.start_section(self.uid)
        return self

    def __exit__(self, exc_type, exc, tb):
        if exc is not None:
            self.result = results.Errored
            self.reason = str(exc)
        elif self.result is None:
            self.result = worst(results.Passed, self.steps.result)
        self.reporter.stop_section(self.result, self.reason)
        return False


class Testcase(object):
    """A test case: `uid` (default the class name), a copy of the
    `parameters` it is given, its `parent`; further keywords become
    attributes. `_default` is taken and ignored."""

    __test__ = False

    def __init__(self, uid=None, parameters=None, parent=None, _default=False, **kwargs):
        self.uid = uid if uid is not None else type(self).__name__
        self.parameters = dict(parameters or {})
        self.parent = parent
        self.result = None
        for key, value in kwargs.items():
            setattr(self, key, value)

    @classmethod
    def _marked(cls):
        found = {}
        for klass in reversed(cls.__mro__):
            for name, value in vars(klass).items():
                if callable(value) and hasattr(value, "__trelvo_section__"):
                    found[name] = value
                elif name in found:
                    del found[name]
        return sorted(found.values(), key=lambda f: f.__trelvo_section__)

    def __iter__(self):
        for function in self._marked():
            yield TestSection(function, parent=self)

    def __repr__(self):
        return "<%s %r>" % (type(self).__name__, self.uid)
