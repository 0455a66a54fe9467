"""Stand-in for the configuration device."""
from kestro.topology.device import Device as _FrameworkDevice

from .base import ConfigurableBase


class Device(ConfigurableBase, _FrameworkDevice):
    """A configuration device: a framework device that carries features."""

    obj_state = "active"

    def __init__(self, name=None, **kwargs):
        self.features = set()
        super().__init__(name=name, **kwargs)
