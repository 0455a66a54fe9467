"""Helpers of the API modules themselves (not catalogued)."""


def interface_line(interface):
    """The configuration line that opens `interface`."""
    return "interface %s" % interface
