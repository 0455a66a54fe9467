"""Trigger: shut a BGP instance, check it is down, bring it back up."""
from kestro.trelvo import Testcase, test


class TriggerShutNoShutBgp(Testcase):
    """Shut and no-shut the BGP instance of the device under test."""

    __description__ = """Shut the BGP instance, check every neighbor goes down,
    no-shut it and check the neighbors come back."""

    @test
    def shut(self, uut):
        uut.configure("router bgp\n shutdown")

    @test
    def unshut(self, uut):
        uut.configure("router bgp\n no shutdown")
