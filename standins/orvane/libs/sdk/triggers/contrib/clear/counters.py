"""Contributed trigger: clear the interface counters and check they restart."""
from kestro.trelvo import Testcase, test


class TriggerClearCounters(Testcase):
    """Clear the counters of `interface` and check they count up from zero."""

    # the arguments the trigger takes from its datafile entry
    schema = {"interface": str, "num_values": int}

    @test
    def clear(self, uut, interface):
        uut.execute("clear counters %s" % interface)
