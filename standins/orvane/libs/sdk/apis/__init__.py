"""Stand-in API functions of the SDK library."""
from pkgutil import extend_path
from orvane.abstract import declare_package

__path__ = extend_path(__path__, __name__)

declare_package(__name__, order=["os", "platform"])
