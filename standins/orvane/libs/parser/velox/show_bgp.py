"""Parsers for 'show bgp summary' of the Velox network OS."""
import re

from orvane.harvester import Harvester
from orvane.harvester.util.conformity import Any, Optional
from orvane.libs.parser.show_version import ShowVersion  # noqa: F401  (catalogued where it is defined)

from .utils import to_int


class ShowBgpSummarySchema(Harvester):
    """Schema for 'show bgp summary'."""

    schema = {
        "vrf": {
            Any(): {
                "router_id": str,
                "local_as": int,
                "neighbors": {
                    Any(): {"remote_as": int, "state": str, Optional("prefixes_received"): int},
                },
            },
        },
    }


class ShowBgpSummary(ShowBgpSummarySchema):
    """Parser for 'show bgp summary' and 'show bgp summary vrf {vrf}'."""

    cli_command = ["show bgp summary", "show bgp summary vrf {vrf}"]

    # BGP router identifier 10.0.0.1, local AS number 65000
    p_head = re.compile(r"^BGP router identifier (?P<rid>\S+), local AS number (?P<asn>\d+)$")
    # 10.0.0.2   65001   Established   120
    p_nbr = re.compile(r"^(?P<nbr>\d+\.\d+\.\d+\.\d+) +(?P<asn>\d+) +(?P<state>\S+)(?: +(?P<pfx>\d+))?$")

    def cli(self, vrf="default", output=None):
        if output is None:
            cmd = self.cli_command[1].format(vrf=vrf) if vrf != "default" else self.cli_command[0]
            output = self.device.execute(cmd)
        ret = {}
        entry = None
        for line in output.splitlines():
            line = line.strip()
            m = self.p_head.match(line)
            if m:
                entry = ret.setdefault("vrf", {}).setdefault(vrf, {})
                entry["router_id"] = m.group("rid")
                entry["local_as"] = int(m.group("asn"))
                entry["neighbors"] = {}
                continue
            m = self.p_nbr.match(line)
            if m and entry is not None:
                nbr = entry["neighbors"].setdefault(m.group("nbr"), {})
                nbr["remote_as"] = int(m.group("asn"))
                nbr["state"] = m.group("state")
                if m.group("pfx"):
                    nbr["prefixes_received"] = to_int(m.group("pfx"))
        return ret
