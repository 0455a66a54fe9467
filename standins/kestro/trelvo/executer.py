"""The engine's section executer."""
from kestro import results
from kestro.reporter.exceptions import DuplicateIDError

from .signals import ResultSignal, worst


def execute(section):
    """Run `section` (a call with no arguments) and set its result: the
    result signal it raised, errored for an error, else passed rolled up
    with its steps. Reporter errors pass on."""
    try:
        section()
    except ResultSignal as signal:
        section.result = signal.result
        section.reason = signal.reason
        section.exception = signal.from_exception
    except DuplicateIDError:
        raise
    except Exception as exc:
        section.result = results.Errored
        section.reason = str(exc)
        section.exception = exc
    else:
        steps = getattr(section, "steps", None)
        section.result = worst(results.Passed, steps.result) if steps is not None else results.Passed
