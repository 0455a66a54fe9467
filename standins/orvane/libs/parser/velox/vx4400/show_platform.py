"""Parser for 'show platform' of the VX-4400."""
import re

from orvane.harvester import Harvester


class ShowPlatform(Harvester):
    """Parser for 'show platform'."""

    cli_command = "show platform"
    schema = {"slot": {str: {"card": str, "state": str}}}

    # 1   VX-LC48   ok
    p_slot = re.compile(r"^(?P<slot>\d+) +(?P<card>\S+) +(?P<state>\S+)$")

    def cli(self, output=None):
        if output is None:
            output = self.device.execute(self.cli_command)
        ret = {}
        for line in output.splitlines():
            m = self.p_slot.match(line.strip())
            if m:
                ret.setdefault("slot", {})[m.group("slot")] = {
                    "card": m.group("card"), "state": m.group("state")}
        return ret
