"""Trigger: set an interface description and check the running
configuration shows it, then take it away again."""
from kestro.trelvo import Testcase, cleanup, setup, test


class TriggerInterfaceDescription(Testcase):
    """Configure `description` on `interface` of the device under test."""

    # what the trigger needs of the device, read by the harness
    mapping = {"requirements": {"interface": "a configurable interface"}}

    @staticmethod
    def _block(uut, interface):
        lines = uut.execute("show running-config").splitlines()
        if "interface %s" % interface not in lines:
            return None
        start = lines.index("interface %s" % interface) + 1
        block = []
        for line in lines[start:]:
            if not line[:1].isspace():
                break
            block.append(line.strip())
        return block

    @setup
    def check_interface(self, section, uut, interface):
        if self._block(uut, interface) is None:
            section.skipped("'%s' has no interface '%s'" % (uut.name, interface))

    @test
    def configure(self, uut, interface, description):
        uut.configure(["interface %s" % interface, " description %s" % description])

    @test
    def verify_configured(self, section, uut, interface, description):
        if "description %s" % description not in self._block(uut, interface):
            section.failed("description '%s' not configured on '%s'" % (description, interface))

    @cleanup
    def remove(self, section, uut, interface, description):
        uut.configure(["interface %s" % interface, " no description"])
        if "description %s" % description in self._block(uut, interface):
            section.failed("description '%s' still on '%s'" % (description, interface))
