"""Parser for 'show version' of the Velox network OS."""
import re

from orvane.harvester import Harvester
from orvane.harvester.util.conformity import Any, Default, Optional


class ShowVersionSchema(object):
    schema = {
        "version": {
            "os": str,
            "version": str,
            Optional("build"): int,
            "hostname": str,
            "platform": str,
            Optional("chassis"): str,
            Optional("serial_number"): str,
            "uptime": str,
            Optional("boot_image"): str,
            "last_reboot_reason": Default(str, "unknown"),
            Optional("memory"): {"total_kb": int, "free_kb": int},
            Optional("interfaces"): {Any(): {"count": int, "first": str, "last": str}},
        }
    }


class ShowVersion(ShowVersionSchema, Harvester):
    """Parser for 'show version'."""

    cli_command = "show version"
    # keys a profile comparison leaves out
    exclude = ["uptime"]
    schema = ShowVersionSchema.schema

    # Velox Network OS, version 4.2.1 (build 1187, release)
    p_version = re.compile(r"^(?P<os>.+?), version (?P<version>\S+)(?: \(build (?P<build>\d+))?")
    # Hostname: PE1
    p_field = re.compile(r"^(?P<key>Hostname|Serial number|System uptime|Boot image|"
                         r"Last reboot reason): +(?P<value>.+)$")
    # Platform: VX-4400, 1RU chassis
    p_platform = re.compile(r"^Platform: +(?P<platform>[^,]+)(?:, (?P<chassis>.+))?$")
    # Memory: 8388608 kB total, 6291456 kB free
    p_memory = re.compile(r"^Memory: +(?P<total>\d+) kB total, (?P<free>\d+) kB free$")
    #   ge-0/0/0 .. ge-0/0/3   4 x 1G
    p_intf = re.compile(r"^(?P<first>\S+) \.\. (?P<last>\S+) +(?P<count>\d+) x (?P<speed>\S+)$")

    FIELDS = {"Hostname": "hostname", "Serial number": "serial_number",
              "System uptime": "uptime", "Boot image": "boot_image",
              "Last reboot reason": "last_reboot_reason"}

    def cli(self, output=None):
        if output is None:
            output = self.device.execute(self.cli_command)
        ret = {}
        for line in output.splitlines():
            line = line.strip()
            m = self.p_version.match(line)
            if m:
                ver = ret.setdefault("version", {})
                ver["os"] = m.group("os")
                ver["version"] = m.group("version")
                if m.group("build"):
                    ver["build"] = int(m.group("build"))
                continue
            m = self.p_field.match(line)
            if m:
                ret.setdefault("version", {})[self.FIELDS[m.group("key")]] = m.group("value")
                continue
            m = self.p_platform.match(line)
            if m:
                ver = ret.setdefault("version", {})
                ver["platform"] = m.group("platform")
                if m.group("chassis"):
                    ver["chassis"] = m.group("chassis")
                continue
            m = self.p_memory.match(line)
            if m:
                ret.setdefault("version", {})["memory"] = {
                    "total_kb": int(m.group("total")), "free_kb": int(m.group("free"))}
                continue
            m = self.p_intf.match(line)
            if m:
                intfs = ret.setdefault("version", {}).setdefault("interfaces", {})
                intfs[m.group("speed")] = {"count": int(m.group("count")),
                                           "first": m.group("first"), "last": m.group("last")}
        return ret
