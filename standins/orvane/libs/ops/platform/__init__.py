"""Platform ops feature (per-OS sub-packages may refine it)."""
from pkgutil import extend_path

__path__ = extend_path(__path__, __name__)

from .platform import Platform  # noqa: E402,F401
