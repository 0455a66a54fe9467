"""Stand-in for the configuration method decorator."""
import functools
import logging

log = logging.getLogger(__name__)


def log_it(func):
    """Wrap `func` so each call is traced at debug level (by name only: the
    arguments may hold credentials); arguments, result and exceptions pass
    through unchanged."""
    name = getattr(func, "__qualname__", None) or getattr(func, "__name__", repr(func))

    @functools.wraps(func)
    def wrapper(*args, **kwargs):
        if log.isEnabledFor(logging.DEBUG):
            log.debug("Calling %s", name)
        return func(*args, **kwargs)

    wrapper.__log_it__ = True
    return wrapper
