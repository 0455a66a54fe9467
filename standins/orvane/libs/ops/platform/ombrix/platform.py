"""Platform ops of the Ombrix network OS."""
from orvane.libs.parser.show_version import ShowVersion

from ..platform import Platform as PlatformBase


class Platform(PlatformBase):
    """Learns the common platform keys of an Ombrix device."""


class PlatformSlots(PlatformBase):
    """Learns only `chassis` and `serial_number`, for slot inventories."""

    def learn(self):
        for src, dest in (("platform", "chassis"), ("serial_number", "serial_number")):
            self.add_leaf(cmd=ShowVersion, src="[version][%s]" % src, dest=dest)
        self.make(final_call=True)
