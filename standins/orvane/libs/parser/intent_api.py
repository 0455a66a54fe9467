"""Parsers of the controller's intent REST API (interface, OSPF and IS-IS
settings), read over the device's REST connection.

The controller answers ``{"items": [...]}``, one object per interface."""
from orvane.harvester import Harvester
from orvane.harvester.util.conformity import Any, Optional


class _IntentParser(Harvester):
    """GET the parser's path over the REST connection `alias`; each item
    becomes ``interfaces[<name>]`` with the `FIELDS` it has."""

    cli_command = None
    # output key -> (item key, type, required)
    FIELDS = {}

    def cli(self, alias="rest", output=None):
        if output is None:
            conn = self.device.connectionmgr.connections[alias]
            output = conn.get(self.cli_command).json()
        ret = {}
        for item in (output or {}).get("items") or []:
            entry = {}
            for key, (src, kind, required) in self.FIELDS.items():
                if required or item.get(src) not in (None, ""):
                    entry[key] = kind(item[src])
            ret.setdefault("interfaces", {})[str(item.get("name") or item["interface"])] = entry
        return ret


def _up(state):
    return state == "up"


class IntentInterface(_IntentParser):
    """Parser for the controller's interface settings."""

    cli_command = "/qorvel/intent/api/v1/interface"
    FIELDS = {"enabled": ("adminState", _up, True), "mtu": ("mtu", int, False),
              "description": ("description", str, False)}
    schema = {"interfaces": {Any(): {"enabled": bool, Optional("mtu"): int,
                                     Optional("description"): str}}}


class IntentOspf(_IntentParser):
    """Parser for the controller's OSPF interface settings."""

    cli_command = "/qorvel/intent/api/v1/interface/ospf"
    FIELDS = {"area": ("area", str, True), "cost": ("cost", int, False)}
    schema = {"interfaces": {Any(): {"area": str, Optional("cost"): int}}}


class IntentIsis(_IntentParser):
    """Parser for the controller's IS-IS interface settings."""

    cli_command = "/qorvel/intent/api/v1/interface/isis"
    FIELDS = {"level": ("level", int, True), "metric": ("metric", int, False)}
    schema = {"interfaces": {Any(): {"level": int, Optional("metric"): int}}}
