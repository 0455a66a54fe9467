"""Fixtures and classes for the topology tests; the classes named Other*
stand for classes from outside the framework and orvane."""
import os
import warnings

import pytest

from kestro.topology.device import Device as FDevice
from kestro.topology.interface import Interface
from kestro.topology.link import Link
from orvane.conf.base.base import LinkFeature
from orvane.conf.base.device import Device
from orvane.conf.base.interface import BaseInterface, LoopbackInterface


class OtherDevice(FDevice):
    """A device class named explicitly in a testbed file."""


class OtherInterface(Interface):
    """An interface class of a foreign package."""


class OtherLink(Link):
    """A link class of a foreign package."""


class EchoConnection(object):
    """A connection that answers each command with its text."""

    def __init__(self, device, alias, via, **settings):
        self.device, self.alias, self.via, self.settings = device, alias, via, settings
        self.connected = False
        self.sent = []

    def connect(self):
        self.connected = True

    def execute(self, command, **kwargs):
        self.sent.append((command, kwargs))
        return "out: %s" % command

    def disconnect(self):
        self.connected = False

HERE = os.path.dirname(os.path.abspath(__file__))
TESTBED_FILE = os.path.join(HERE, "testbed.yaml")


class Recorder(LinkFeature):
    """A link feature that records its hook calls."""

    def __init__(self, register_name=None, **kwargs):
        self.calls = []
        if register_name is not None:
            self.register_name = register_name
        super().__init__(**kwargs)

    def _on_added_from_link(self, link):
        self.calls.append(("added", link))

    def _on_removed_from_link(self, link):
        self.calls.append(("removed", link))


@pytest.fixture
def topo():
    """A configuration testbed: r1 (i1, i2, lo0) and r2 (j1), link l1 = i1-j1."""
    from orvane.conf.base.link import Link
    from orvane.conf.base.testbed import Testbed
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        tb = Testbed("tb")
    r1 = Device("r1", testbed=tb)
    r2 = Device("r2", testbed=tb)
    i1 = BaseInterface(name="i1", device=r1)
    i2 = BaseInterface(name="i2", device=r1)
    lo0 = LoopbackInterface(name="lo0", device=r1)
    j1 = BaseInterface(name="j1", device=r2)
    l1 = Link("l1", (), [i1, j1], testbed=tb)
    return type("Topo", (), dict(tb=tb, r1=r1, r2=r2, i1=i1, i2=i2, lo0=lo0, j1=j1, l1=l1))
