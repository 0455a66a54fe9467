"""Platform ops of the Feskar network OS."""
from pkgutil import extend_path
from orvane.abstract import declare_token

__path__ = extend_path(__path__, __name__)

declare_token(__name__, os="feskar")

from .platform import Platform  # noqa: E402,F401
