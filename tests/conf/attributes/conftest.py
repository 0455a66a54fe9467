"""Fixtures for the attribute tests."""
import pytest

from attributes_fakes import Device, Interface, Testbed


@pytest.fixture
def topo():
    r1, r2 = Device("R1"), Device("R2", os="vexa")
    intfs = [Interface("Gi1", r1), Interface("Gi2", r2), Interface("Gi3", r1)]
    tb = Testbed(r1, r2)
    return tb, r1, r2, intfs
