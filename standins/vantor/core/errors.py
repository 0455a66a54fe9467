"""Errors of the connection library."""


class ConnectionError(Exception):
    """The connection to a device failed or was lost."""


class SubCommandFailure(Exception):
    """A command sent to the device failed."""
