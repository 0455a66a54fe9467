"""Stand-in for the connection library's core."""
from pkgutil import extend_path

__path__ = extend_path(__path__, __name__)

from . import errors  # noqa: E402,F401
