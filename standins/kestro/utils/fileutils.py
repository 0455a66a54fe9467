"""Stand-in for the framework's file-transfer utilities."""


class FileUtils(object):
    """File operations against one device."""

    def __init__(self, device=None, **kwargs):
        self.device = device
        for key, value in kwargs.items():
            setattr(self, key, value)

    @classmethod
    def from_device(cls, device, **kwargs):
        """The file-transfer object for `device`."""
        return cls(device=device, **kwargs)
