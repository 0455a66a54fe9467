"""Shut and no-shut triggers of the Velox network OS."""
from pkgutil import extend_path

__path__ = extend_path(__path__, __name__)
from orvane.abstract import declare_token

declare_token(__name__, os="velox")
