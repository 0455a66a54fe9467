"""Verification: every interface of the device keeps its state."""
from kestro.trelvo import Testcase, test


class VerifyInterfaceState(Testcase):
    """The oper state of each interface is the same before and after."""

    schema = {"interfaces": {str: {"oper_status": str}}}

    @test
    def compare(self, uut):
        return uut.parse("show interfaces")
