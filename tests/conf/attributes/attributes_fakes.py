"""Small testbed, device and interface objects for the attribute tests."""
from orvane.conf.base.base import Base


class Device(Base):
    def __init__(self, name, os="kolu"):
        super().__init__(name=name)
        self.os = os
        self.interfaces = {}


class Interface(Base):
    def __init__(self, name, device):
        super().__init__(name=name)
        self.device = device
        device.interfaces[name] = self


class Testbed:
    def __init__(self, *devices):
        self.devices = {d.name: d for d in devices}


class Feature:
    """A feature: holds a testbed and a list of interfaces."""

    def __init__(self, testbed, interfaces=()):
        self.testbed = testbed
        self.interfaces = list(interfaces)
