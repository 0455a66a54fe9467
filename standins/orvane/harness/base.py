"""The harness's verification test case and its template section class.

A verification parses the show command its entry names ("command") on the
device under test and keeps the result, less the entry's "exclude" keys, in
the running script's `verf` under the verification's name and the device's
name; when a result was kept before, the new one must equal it."""
from kestro.trelvo import Testcase, test

from .utils import recursive_trim


def _task(obj):
    while getattr(obj, "parent", None):
        obj = obj.parent
    return obj


class Template(Testcase):
    """The sections of one verification, run for its test case (`parent`)."""

    @test
    def verify(self, section, uut, command, exclude=()):
        name = self.parent.verification
        snapshots = _task(self).verf.setdefault(name, {})
        current = recursive_trim(uut.parse(command), exclude)
        before = snapshots.get(uut.name)
        snapshots[uut.name] = current
        if before is not None and before != current:
            section.failed("'%s' changed on '%s'" % (name, uut.name))


class TestcaseVerificationOps(Testcase):
    """A verification test case: its sections are those of `child` (the
    template class) built for it, named by `verification`."""

    child = None
    verification = None

    def __iter__(self):
        return iter(self.child(uid=self.verification, parameters=self.parameters, parent=self))
