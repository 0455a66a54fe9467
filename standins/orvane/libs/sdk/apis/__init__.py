"""Stand-in API functions of the SDK library."""
from orvane.abstract import declare_package

declare_package(__name__, order=["os", "platform"])
