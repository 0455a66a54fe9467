"""Clean stages of the Kolu network OS."""


class WriteEraseStage(object):
    """Erase the startup configuration of the device (Kolu asks to confirm)."""

    def __call__(self, device):
        device.execute("erase startup-config", reply={"[confirm]": "y"})
        return True


class ReloadStage(object):
    def __call__(self, device):
        device.execute("reload")
        return True
