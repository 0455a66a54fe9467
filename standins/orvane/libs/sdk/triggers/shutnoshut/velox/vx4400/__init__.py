"""Velox vx4400 platform triggers."""
from pkgutil import extend_path

__path__ = extend_path(__path__, __name__)
from orvane.abstract import declare_token

declare_token(__name__, platform="vx4400")
