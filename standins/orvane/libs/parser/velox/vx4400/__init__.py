"""Parsers of the VX-4400 platform of the Velox network OS."""
from orvane.abstract import declare_token

declare_token(__name__, platform="vx4400")
