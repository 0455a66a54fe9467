"""Platform ops: software and hardware of the device, from 'show version'."""
from orvane.libs.parser.show_version import ShowVersion

from ..base import Base


class Platform(Base):
    """Learns `os`, `version`, `hostname`, `chassis`, `serial_number` and `uptime`."""

    # keys that comparisons of two learnt platforms leave out
    exclude = ["uptime", "maker"]

    def learn(self):
        for src, dest in (("os", "os"), ("version", "version"), ("hostname", "hostname"),
                          ("platform", "chassis"), ("serial_number", "serial_number"),
                          ("uptime", "uptime")):
            self.add_leaf(cmd=ShowVersion, src="[version][%s]" % src, dest=dest)
        self.make(final_call=True)
