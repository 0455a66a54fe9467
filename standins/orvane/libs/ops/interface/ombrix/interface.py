"""Interface ops of the Ombrix network OS: the common feature, refined."""
from ..interface import Interface as InterfaceBase


class Interface(InterfaceBase):
    """Learns `info` like every OS; Ombrix counters also move while idle."""

    exclude = InterfaceBase.exclude + ["in_errors"]
