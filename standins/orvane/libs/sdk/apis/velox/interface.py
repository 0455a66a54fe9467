"""Interface API functions of the Velox network OS."""


def shut_interface(device, interface):
    """Shut down `interface` on `device`."""
    device.configure(["interface %s" % interface, "shutdown"])


def unshut_interface(device, interface):
    """Bring `interface` on `device` back up."""
    device.configure(["interface %s" % interface, "no shutdown"])
