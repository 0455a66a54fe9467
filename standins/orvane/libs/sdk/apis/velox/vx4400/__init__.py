"""API functions of the Velox VX4400 platform."""
from pkgutil import extend_path
from orvane.abstract import declare_token

__path__ = extend_path(__path__, __name__)

declare_token(__name__, platform="vx4400")
