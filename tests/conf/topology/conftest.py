import os
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
if HERE not in sys.path:
    sys.path.insert(0, HERE)  # topology_helpers, named by testbed files

from orvane.conf.base.device import Device  # noqa: E402
from orvane.conf.base.interface import BaseInterface, LoopbackInterface  # noqa: E402
from orvane.conf.base.base import LinkFeature  # noqa: E402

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
    import warnings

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
