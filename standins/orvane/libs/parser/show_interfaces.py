"""Parser for 'show interfaces' of the Velox network OS."""
import re

from orvane.harvester import Harvester
from orvane.harvester.util.conformity import Any, Optional


class ShowInterfacesSchema(object):
    schema = {
        "interfaces": {
            Any(): {
                "enabled": bool,
                "oper_status": str,
                Optional("description"): str,
                Optional("mac_address"): str,
                "mtu": int,
                Optional("speed"): int,
                Optional("duplex"): str,
                "counters": {
                    "in_pkts": int, "in_octets": int, "in_errors": int,
                    "out_pkts": int, "out_octets": int, "out_errors": int,
                },
            }
        }
    }


class ShowInterfaces(ShowInterfacesSchema, Harvester):
    """Parser for 'show interfaces' and 'show interfaces {interface}'."""

    cli_command = ["show interfaces", "show interfaces {interface}"]
    schema = ShowInterfacesSchema.schema

    # ge-0/0/0 is up, line protocol is up
    p_head = re.compile(r"^(?P<name>\S+) is (?P<admin>administratively down|up|down), "
                        r"line protocol is (?P<oper>\S+)$")
    #   Description: uplink to P1
    p_desc = re.compile(r"^Description: (?P<desc>.*)$")
    #   Hardware: gigabit ethernet, address 00:11:22:33:44:00
    p_hw = re.compile(r"^Hardware: .*, address (?P<mac>\S+)$")
    #   MTU 1500 bytes, speed 1000 Mb/s, duplex full
    p_mtu = re.compile(r"^MTU (?P<mtu>\d+) bytes(?:, speed (?P<speed>\d+) Mb/s)?(?:, duplex (?P<duplex>\S+))?$")
    #   Input: 123456 packets, 98765432 bytes, 0 errors
    p_count = re.compile(r"^(?P<dir>Input|Output): (?P<pkts>\d+) packets, (?P<octets>\d+) bytes, "
                         r"(?P<errors>\d+) errors$")

    def cli(self, interface=None, output=None):
        if output is None:
            cmd = self.cli_command[1].format(interface=interface) if interface else self.cli_command[0]
            output = self.device.execute(cmd)
        ret = {}
        intf = None
        for line in output.splitlines():
            line = line.strip()
            m = self.p_head.match(line)
            if m:
                intf = ret.setdefault("interfaces", {}).setdefault(m.group("name"), {})
                intf["enabled"] = m.group("admin") == "up"
                intf["oper_status"] = m.group("oper")
                intf["counters"] = {}
                continue
            if intf is None:
                continue
            m = self.p_desc.match(line)
            if m:
                intf["description"] = m.group("desc")
                continue
            m = self.p_hw.match(line)
            if m:
                intf["mac_address"] = m.group("mac")
                continue
            m = self.p_mtu.match(line)
            if m:
                intf["mtu"] = int(m.group("mtu"))
                if m.group("speed"):
                    intf["speed"] = int(m.group("speed"))
                if m.group("duplex"):
                    intf["duplex"] = m.group("duplex")
                continue
            m = self.p_count.match(line)
            if m:
                side = "in" if m.group("dir") == "Input" else "out"
                intf["counters"].update({
                    side + "_pkts": int(m.group("pkts")),
                    side + "_octets": int(m.group("octets")),
                    side + "_errors": int(m.group("errors"))})
        return ret
