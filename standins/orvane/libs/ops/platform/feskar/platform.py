"""Platform ops of the Feskar network OS."""
from ..platform import Platform as PlatformBase


class Platform(PlatformBase):
    """Learns the common platform keys; Feskar reports no serial number."""

    exclude = PlatformBase.exclude + ["serial_number"]
