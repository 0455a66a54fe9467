"""The reporter: one JSON record a line per ended section, appended to
"report.jsonl" of its directory (the job's run directory by default).

Sections nest: a section's id is its parent's id, "/", its uid. Entering an
id that is open or already recorded is a `DuplicateIDError`. A child process
forked while sections are open keeps their ids and appends its own records,
which the parent reads back in `get_section`."""
import json
import os
import tempfile

from kestro.runvel import runtime
from kestro.trelvo.signals import SEVERITY, worst

from .exceptions import DuplicateIDError

_BY_NAME = {r.name: r for r in SEVERITY}


class Reporter(object):

    FILENAME = "report.jsonl"

    def __init__(self, directory=None):
        if directory is None:
            directory = runtime.directory or tempfile.mkdtemp(prefix="kestro-report-")
        self.path = os.path.join(os.fspath(directory), self.FILENAME)
        self._open = []  # ids of the open sections, outermost first

    def records(self):
        """Every record so far, in the order written."""
        try:
            with open(self.path, encoding="utf-8") as f:
                lines = f.read().splitlines()
        except FileNotFoundError:
            return []
        return [json.loads(line) for line in lines if line.strip()]

    def start_section(self, uid):
        parent = self._open[-1] if self._open else None
        full = "%s/%s" % (parent, uid) if parent else str(uid)
        if full in self._open or any(r["id"] == full for r in self.records()):
            raise DuplicateIDError("Section id '%s' is already reported" % full)
        self._open.append(full)
        return full

    def stop_section(self, result, reason=None):
        """End the current section with `result`, rolled up with its
        children's (worst wins)."""
        full = self._open.pop()
        rolled = worst(result, *self._children(full))
        record = {"id": full, "parent": self._open[-1] if self._open else None,
                  "result": rolled.name, "reason": None if reason is None else str(reason)}
        line = json.dumps(record) + "\n"
        fd = os.open(self.path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o666)
        try:
            os.write(fd, line.encode("utf-8"))
        finally:
            os.close(fd)
        return rolled

    def _children(self, full):
        return [_BY_NAME[r["result"]] for r in self.records() if r["parent"] == full]

    def get_section(self):
        """The current section's record: its id and, once a child has ended,
        its children's results rolled up under "result"."""
        full = self._open[-1]
        record = {"id": full}
        children = self._children(full)
        if children:
            record["result"] = worst(*children)
        return record


_reporter = None


def get_reporter():
    """The process-wide reporter."""
    global _reporter
    if _reporter is None:
        _reporter = Reporter()
    return _reporter
