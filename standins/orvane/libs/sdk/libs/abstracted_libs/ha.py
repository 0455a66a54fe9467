"""High-availability library of the SDK: the debug plug-in of a device."""
import os


class HA(object):
    """HA operations on one device through its file-transfer object."""

    def __init__(self, device=None, filetransfer=None, **kwargs):
        self.device = device
        self.filetransfer = filetransfer

    def get_debug_plugin(self, debug_plugin):
        """Copy the local plug-in file `debug_plugin` to the device's
        "bootflash:" and return its path there."""
        name = os.path.basename(os.fspath(debug_plugin))
        destination = "bootflash:" + name
        self.filetransfer.copyfile(source=debug_plugin, destination=destination, device=self.device)
        return destination
