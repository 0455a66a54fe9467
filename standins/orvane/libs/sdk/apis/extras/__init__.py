"""API functions that need the optional Velox extras distribution."""
from pkgutil import extend_path

__path__ = extend_path(__path__, __name__)

import velox_sdk_extras  # noqa: E402,F401  (not installed here)
