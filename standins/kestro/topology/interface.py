"""Stand-in for the framework interface."""


class Interface(object):
    """A port of a device; it names the device it belongs to and the link it
    is connected to."""

    name = None
    alias = None
    _device = None

    def __init__(self, name=None, type=None, alias=None, device=None, link=None,
                 **kwargs):
        if name is not None:
            self.name = name
        self.type = type
        self.alias = alias
        self.link = link
        for key, value in kwargs.items():
            setattr(self, key, value)
        if device is not None:
            self.device = device

    @property
    def device(self):
        return self._device

    @device.setter
    def device(self, device):
        """Attach the interface to `device` (under its name); the previous
        device keeps its entry."""
        if device is not None:
            device.add_interface(self)
        self._device = device

    def __repr__(self):
        return "<%s %r>" % (type(self).__name__, self.name)
