"""Stand-in for the configuration interfaces."""
from kestro.topology.interface import Interface as _FrameworkInterface

from .base import ConfigurableBase


class BaseInterface(ConfigurableBase, _FrameworkInterface):
    """A configuration interface: a framework interface that carries
    features and is connected to configuration links."""

    obj_state = "active"

    def __init__(self, name=None, **kwargs):
        self.features = set()
        super().__init__(name=name, **kwargs)

    @property
    def devices(self):
        """The devices the interface lies on."""
        device = self.device
        return [] if device is None else [device]

    @property
    def testbed(self):
        """The testbed of the interface's device."""
        return getattr(self.device, "testbed", None)


class LoopbackInterface(BaseInterface):
    """A loopback interface; its soft link is a loopback link."""

