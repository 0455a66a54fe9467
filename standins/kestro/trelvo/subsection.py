"""Running one subsection body on a section, as the engine does."""
import inspect

from kestro import results

from .signals import ResultSignal, worst

_EMPTY = inspect.Parameter.empty


def _arguments(section, function, provided):
    """Keyword arguments for `function` after its first parameter (the
    section): by name from the section (`steps`, `section`, `testscript`
    and its own parameters), then `provided`, then the script's
    parameters; a parameter found nowhere keeps its default."""
    own = dict(section.parameters)
    own.update(steps=section.steps, section=section, testscript=section.parent)
    if getattr(section, "testscript", None) is not None:  # the engine's own script object
        own["testscript"] = section.testscript
    script = getattr(section.parent, "parameters", None) or {}
    params = list(inspect.signature(function).parameters.values())[1:]
    kwargs = {}
    for p in params:
        if p.kind in (p.VAR_POSITIONAL, p.VAR_KEYWORD, p.POSITIONAL_ONLY):
            continue
        for source in (own, provided, script):
            if p.name in source:
                kwargs[p.name] = source[p.name]
                break
    return kwargs


def run_subsection(section, function, end_on_failed_step=None, **provided):
    """Call `function(section, ...)` with its parameters filled by name and
    record the outcome on the section: the result signal it raised (result,
    reason, goto, exception), errored for an escaping error, else passed;
    the steps it ran roll up into the result (worst wins). Returns the
    result. `end_on_failed_step`, when given, sets whether a failed step
    also ends the subsection (the steps' `end_on_failure`)."""
    if end_on_failed_step is not None:
        section.steps.end_on_failure = bool(end_on_failed_step)
    kwargs = _arguments(section, function, provided)
    outcome = results.Passed
    try:
        function(section, **kwargs)
    except ResultSignal as signal:
        outcome = signal.result
        section.reason = signal.reason
        section.goto = signal.goto
        section.exception = signal.from_exception
    except Exception as exc:
        outcome = results.Errored
        section.reason = str(exc)
        section.exception = exc
    section.result = worst(outcome, section.steps.result)
    return section.result
