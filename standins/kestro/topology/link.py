"""Stand-in for the framework link."""
from ..datastructures.weaklist import WeakList
from .exceptions import DuplicateInterfaceConnectionError, LinkError
from .testbed import attach_link


class Link(object):
    """A connection between interfaces, which it holds weakly."""

    name = None
    alias = None
    _testbed = None

    def __init__(self, name=None, alias=None, aliases=None, testbed=None,
                 interfaces=None, **kwargs):
        if name is not None:
            self.name = name
        self.alias = alias
        if aliases is not None:
            self.aliases = aliases
        if "interfaces" not in self.__dict__:
            self.interfaces = WeakList()
        for key, value in kwargs.items():
            setattr(self, key, value)
        if testbed is not None:
            attach_link(self, testbed)
        for intf in interfaces or ():
            Link.connect_interface(self, intf)

    @property
    def testbed(self):
        ref = self._testbed
        return ref() if ref is not None else None

    @testbed.setter
    def testbed(self, testbed):
        attach_link(self, testbed)

    def connect_interface(self, interface):
        if interface in self.interfaces:
            raise DuplicateInterfaceConnectionError(interface.name, self.name)
        self.interfaces.append(interface)
        interface.link = self

    def disconnect_interface(self, interface):
        if interface not in self.interfaces:
            raise LinkError(interface.name, self.name)
        self.interfaces.remove(interface)
        interface.link = None

    def __repr__(self):
        return "<%s %r>" % (type(self).__name__, self.name)
