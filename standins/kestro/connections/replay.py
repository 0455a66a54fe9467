"""A connection that answers commands from recorded device output.

The recording is a YAML mapping of command text to output text, either a file
path or an already loaded mapping. As a testbed connection class it takes the
framework's ``device=, alias=, via=`` keywords and the connection's settings
(``recording: <file>``).
"""
import yaml

from vantor.core.errors import SubCommandFailure


class ReplayConnection(object):

    def __init__(self, recording, hostname=None, device=None, alias=None, via=None, **kwargs):
        if isinstance(recording, dict):
            outputs = recording
        else:
            with open(recording) as f:
                outputs = yaml.safe_load(f) or {}
            if not isinstance(outputs, dict):
                raise ValueError("%s: expected a mapping of command to output" % recording)
        self.outputs = {" ".join(str(k).split()): v for k, v in outputs.items()}
        self.device = device
        self.alias = alias
        self.via = via
        self.hostname = hostname or getattr(device, "name", None)
        self.connected = False
        self.history = []

    def connect(self):
        self.connected = True

    def disconnect(self):
        self.connected = False

    def execute(self, command, **kwargs):
        key = " ".join(str(command).split())
        self.history.append(key)
        try:
            output = self.outputs[key]
        except KeyError:
            raise SubCommandFailure("%s: no recorded output for %r" % (self.hostname or "device", command)) from None
        return "" if output is None else str(output)
