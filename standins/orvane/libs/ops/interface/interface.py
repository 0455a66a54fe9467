"""Interface ops: state and counters of every interface."""
from orvane.harvester.util.conformity import Any, Optional
from orvane.libs.parser.show_interfaces import ShowInterfaces

from ..base import Base

COUNTERS = ("in_pkts", "in_octets", "in_errors", "out_pkts", "out_octets", "out_errors")


class Interface(Base):
    """Learns `info`: one entry per interface."""

    # traffic counters move between two profiles of a healthy device
    exclude = ["in_pkts", "in_octets", "out_pkts", "out_octets", "maker"]

    schema = {"info": {Any(): {
        "enabled": bool, "oper_status": str, "mtu": int,
        Optional("description"): str, Optional("mac_address"): str,
        Optional("speed"): int, Optional("duplex"): str,
        "counters": {c: int for c in COUNTERS},
    }}}

    def learn(self, interface=None):
        kw = {"interface": interface} if interface else {}
        src = "[interfaces][(?P<intf>.*)]"
        dest = "info[(?P<intf>.*)]"
        for key in ("enabled", "oper_status", "description", "mac_address", "mtu", "speed",
                    "duplex"):
            self.add_leaf(cmd=ShowInterfaces, src=src + "[%s]" % key, dest=dest + "[%s]" % key, **kw)
        # by command text: the maker finds the parser class for the device
        self.add_leaf(cmd="show interfaces", src=src + "[counters]", dest=dest + "[counters]", **kw)
        self.make(final_call=True)
