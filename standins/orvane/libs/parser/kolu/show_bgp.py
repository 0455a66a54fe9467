"""Parser for 'show bgp summary' of the Kolu network OS."""
from orvane.libs.parser.velox.show_bgp import ShowBgpSummary as _VeloxBgpSummary


class ShowBgpSummary(_VeloxBgpSummary):
    """Parser for 'show bgp summary' (Kolu prints the Velox layout)."""

    cli_command = "show bgp summary"
