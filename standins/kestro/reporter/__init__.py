"""Stand-in for the engine's reporter: section results as records of a file
in the run directory, so forked children report to the same place."""
from pkgutil import extend_path

__path__ = extend_path(__path__, __name__)

from .reporter import Reporter, get_reporter  # noqa: E402,F401
