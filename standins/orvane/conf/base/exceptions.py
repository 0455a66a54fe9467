"""Stand-in for the configuration exceptions."""


class UnknownLinkError(Exception):
    """A link not known to the testbed."""


class SingleLoopbackConnectionError(Exception):
    """A loopback link holds one interface at most."""


class LoopbackConnectionTypeError(TypeError):
    """Only loopback interfaces connect to a loopback link."""
