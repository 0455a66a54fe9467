"""The compiled core of orvane."""
# The system and the platform stand-ins share this package across two trees.
from pkgutil import extend_path

__path__ = extend_path(__path__, __name__)
