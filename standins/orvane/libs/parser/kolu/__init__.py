"""Parsers of the Kolu network OS (a token known by its folder name)."""
from orvane.abstract import declare_token

declare_token(__name__, legacy=True)
