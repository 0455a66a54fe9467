"""Stand-in for the framework's warnings module: forwards to the host's."""
import warnings as _warnings


def warn(message, category=None, stacklevel=1):
    _warnings.warn(message, category, stacklevel=stacklevel + 1)
