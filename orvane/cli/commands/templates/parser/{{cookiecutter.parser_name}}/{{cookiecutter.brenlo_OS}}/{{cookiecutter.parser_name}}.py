"""{{ cookiecutter.parser_name }} parser for {{ cookiecutter.brenlo_OS }}."""
import re

PARSER_NAME = {{ cookiecutter.parser_name | tojson }}
OS = {{ cookiecutter.brenlo_OS | tojson }}


class ParserSchema:
    """The structure the parser returns."""

    schema = {"lines": {int: {"text": str}}}


class Parser(ParserSchema):
    """Parse the device output of the command."""

    cli_command = PARSER_NAME.replace("_", " ")

    def __init__(self, device=None, output=None):
        self.device = device
        self.output = output

    def cli(self, output=None):
        if output is None:
            output = self.output if self.output is not None else self.device.execute(self.cli_command)
        parsed = {}
        pattern = re.compile(r"^(?P<text>\S.*)$")
        for number, line in enumerate(output.splitlines(), 1):
            m = pattern.match(line.strip())
            if m:
                parsed.setdefault("lines", {})[number] = {"text": m.group("text")}
        return parsed
