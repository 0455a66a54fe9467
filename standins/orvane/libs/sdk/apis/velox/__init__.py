"""API functions of the Velox network OS."""
from orvane.abstract import declare_token

declare_token(__name__, os="velox")
