"""Named steps of a running section."""
from kestro import results

from .signals import ResultCalls, ResultSignal, worst


class Step(ResultCalls):
    """One named step: a context whose result calls end the step.

    Leaving the block through the step's own signal records that result and
    goes on after the block (with the container's `end_on_failure`, a
    failed result is recorded and leaves the block too, ending the
    subsection); any other error is recorded (errored) and leaves the
    block; a signal of the section passes through unrecorded.
    With `continue_`, an ordinary error is recorded and the run goes on
    after the block too. `start` opens a step nested in this one."""

    def __init__(self, steps, name, continue_=False):
        self.steps = steps
        self.name = name
        self.continue_ = continue_
        self.substeps = Steps(steps.section)
        self.result = None
        self.reason = None
        self.goto = None
        self.exception = None

    def __enter__(self):
        return self

    def __exit__(self, exc_type, exc, tb):
        if exc is None:
            self.result = results.Passed
            return False
        if isinstance(exc, ResultSignal):
            if exc.origin is not self:
                return False
            self.result = exc.result
            self.reason = exc.reason
            self.goto = exc.goto
            self.exception = exc.from_exception
            return not (self.steps.end_on_failure and exc.result is results.Failed)
        self.result = results.Errored
        self.reason = str(exc)
        self.exception = exc
        return bool(self.continue_) and isinstance(exc, Exception)

    def start(self, text, continue_=False):
        return self.substeps.start(text, continue_=continue_)

    def __repr__(self):
        return "<Step %r %s>" % (self.name, self.result)


class Steps(object):
    """The step container of a section (`steps` of its subsections).
    `end_on_failure`: a failed step also ends the subsection."""

    def __init__(self, section=None, end_on_failure=False):
        self.section = section
        self.end_on_failure = end_on_failure
        self.details = []

    def start(self, text, continue_=False):
        step = Step(self, text, continue_=continue_)
        self.details.append(step)
        return step

    @property
    def result(self):
        """The worst result of the steps run so far."""
        return worst(*[s.result for s in self.details if s.result is not None])

    def __iter__(self):
        return iter(self.details)

    def __len__(self):
        return len(self.details)
