"""Stand-in clean library: the stages that bring a device to a known state."""
from pkgutil import extend_path

from orvane.abstract import declare_package

__path__ = extend_path(__path__, __name__)

declare_package(__name__, order=["os", "platform"])
