"""Stand-in for the test-script engine's utilities."""
import os
import traceback

# frames of the stand-ins themselves are left out of a failure's traceback
_STANDINS = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def _kept(tb):
    frames = traceback.extract_tb(tb)
    return traceback.StackSummary.from_list(
        [f for f in frames if not os.path.abspath(f.filename).startswith(_STANDINS + os.sep)])


def format_filter_exception(exc_type, exc_value, tb):
    """The text of a failure: its traceback without the stand-ins' frames,
    then the class and message, as ``traceback`` prints them (chained causes
    included)."""
    parts = []
    seen = set()

    def one(exc, etype, etb):
        seen.add(id(exc))
        if exc is not None:
            cause = exc.__cause__
            context = exc.__context__
            if cause is not None and id(cause) not in seen:
                one(cause, type(cause), cause.__traceback__)
                parts.append("\nThe above exception was the direct cause of the following "
                             "exception:\n\n")
            elif context is not None and not exc.__suppress_context__ and id(context) not in seen:
                one(context, type(context), context.__traceback__)
                parts.append("\nDuring handling of the above exception, another exception "
                             "occurred:\n\n")
        frames = _kept(etb)
        if frames:
            parts.append("Traceback (most recent call last):\n")
            parts.extend(frames.format())
        parts.extend(traceback.format_exception_only(etype, exc))

    one(exc_value, exc_type, tb)
    return "".join(parts)
