"""Template a new parser module starts from (filled in by hand, not imported)."""
from orvane.harvester import Harvester


class {{ParserClass}}(Harvester):
    cli_command = "{{command}}"
