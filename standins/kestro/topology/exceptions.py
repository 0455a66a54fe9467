"""Stand-in for the framework's topology exceptions."""


class TopologyError(Exception):
    """Base of the topology errors."""


class DuplicateDeviceError(TopologyError):
    """A device name already used in the testbed."""


class UnknownDeviceError(TopologyError, LookupError):
    """A device not in the testbed."""


class DuplicateLinkError(TopologyError):
    """A link name already used in the testbed."""


class DuplicateInterfaceError(TopologyError):
    """An interface name already used on the device."""


class LinkError(TopologyError):
    """An interface that is not connected to the link (interface name, link
    name)."""


class DuplicateInterfaceConnectionError(LinkError):
    """An interface already connected to the link (interface name, link
    name)."""


class UnknownConnectionError(TopologyError, LookupError):
    """A connection the device has no settings or no live object for."""


class LoaderError(TopologyError, ValueError):
    """A testbed file that cannot be loaded."""
