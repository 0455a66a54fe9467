"""Verification functions of the SDK library, named by dotted path in
configuration datafiles."""
from .apis.device import running_config_has


def verify_running_config(device, lines=(), **kwargs):
    """True when the device's running configuration holds every line of `lines`."""
    return running_config_has(device, lines)
