"""Stand-in for the device connection library."""
from pkgutil import extend_path

__path__ = extend_path(__path__, __name__)

from . import core  # noqa: E402
from .core.errors import ConnectionError, SubCommandFailure  # noqa: E402,F401
