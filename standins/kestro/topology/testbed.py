"""Stand-in for the framework testbed."""
import weakref

from ..datastructures.attrdict import AttrDict
from .bases import LinkSet, TopologyDict
from .credentials import Credentials
from .exceptions import DuplicateDeviceError, DuplicateLinkError, UnknownDeviceError


class _Registry(object):
    """What the testbed tracks besides its devices (not a collection, so
    copying a testbed's attributes never shares it)."""

    __slots__ = ("links", "__weakref__")

    def __init__(self):
        self.links = LinkSet()


class Testbed(object):
    """Devices by name, the links between them, servers and credentials."""

    name = None
    alias = None

    def __init__(self, name=None, alias=None, servers=None, credentials=None,
                 custom=None, **kwargs):
        if name is not None:
            self.name = name
        self.alias = alias if alias is not None else self.name
        self.devices = TopologyDict()
        self.servers = AttrDict.nested(servers or {})
        if not isinstance(credentials, Credentials):
            credentials = Credentials(credentials or {})
        credentials.parent = self
        self.credentials = credentials
        self.custom = AttrDict.nested(custom or {})
        self._registry = _Registry()
        for key, value in kwargs.items():
            setattr(self, key, value)

    @property
    def links(self):
        return self._registry.links

    def add_device(self, device):
        """Attach `device` under its name; another device of that name is a
        `DuplicateDeviceError`."""
        self._check_free(device)
        device.testbed = self

    def _check_free(self, device):
        held = self.devices.get(device.name)
        if held is not None and held is not device:
            raise DuplicateDeviceError(device.name, self.name)

    def _adopt_device(self, device):
        self._check_free(device)
        self.devices[device.name] = device

    def remove_device(self, device):
        name = getattr(device, "name", device)
        if name not in self.devices:
            raise UnknownDeviceError(name, self.name)
        dev = self.devices.pop(name)
        if dev.__dict__.get("__testbed__") is not None and dev.testbed is self:
            dev.__dict__["__testbed__"] = None

    def add_link(self, link):
        """Attach `link`; another link of the same name is a
        `DuplicateLinkError`."""
        if link in self.links:
            return
        if link.name in self.links:
            raise DuplicateLinkError(link.name, self.name)
        self.links.add(link)

    def remove_link(self, link):
        self.links.discard(link)

    def __repr__(self):
        return "<%s %r>" % (type(self).__name__, self.name)


def attach_link(link, testbed):
    """Record `testbed` (weakly) on `link` and the link on the testbed."""
    if testbed is None:
        link._testbed = None
        return
    testbed.add_link(link)
    link._testbed = weakref.ref(testbed)
