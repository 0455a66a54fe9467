"""Classes from outside the framework and orvane, for the topology tests."""
from kestro.topology.device import Device
from kestro.topology.interface import Interface
from kestro.topology.link import Link


class OtherDevice(Device):
    """A device class named explicitly in a testbed file."""


class OtherInterface(Interface):
    """An interface class of a foreign package."""


class OtherLink(Link):
    """A link class of a foreign package."""
