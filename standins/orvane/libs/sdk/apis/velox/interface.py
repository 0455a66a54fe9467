"""Interface API functions of the Velox network OS."""
from ..utils import get_config_dict, _retried


def shut_interface(device, interface):
    """Shut down `interface` on `device`."""
    device.configure(["interface %s" % interface, "shutdown"])


def unshut_interface(device, interface):
    """Bring `interface` on `device` back up."""
    device.configure(["interface %s" % interface, "no shutdown"])


@_retried(attempts=3)
def get_interface_config(device, interface):
    """The configuration lines of `interface` on `device`, as a nested dict.

        The device is asked again when it does not answer at once.
    """
    config = device.execute("show running-config interface %s" % interface)
    return get_config_dict(config).get("interface %s" % interface, {})


def clear_interface_counters(device, interface):
    device.execute("clear counters %s" % interface)
