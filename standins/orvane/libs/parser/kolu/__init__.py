"""Parsers of the Kolu network OS (a token known by its folder name)."""
from pkgutil import extend_path
from orvane.abstract import declare_token

__path__ = extend_path(__path__, __name__)

declare_token(__name__, legacy=True)
