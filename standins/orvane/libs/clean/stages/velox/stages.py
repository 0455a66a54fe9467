"""Clean stages of the Velox network OS."""
from ..stages import ConnectStage


class WriteEraseStage(object):
    """Erase the startup configuration of the device."""

    def __call__(self, device):
        device.execute("write erase")
        return True


__all__ = ["ConnectStage", "WriteEraseStage"]
