"""Interface API functions of the Kolu network OS."""


def shut_interface(device, interface):
    """Shut down `interface` on `device` (Kolu keeps it in one line)."""
    device.configure("interface %s disable" % interface)
