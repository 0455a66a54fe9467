"""A replay connection that also takes configuration.

"show running-config" answers from a running configuration that starts as
the recording's answer to it and changes with each `configure`: a top-level
line opens (or adds) its block, an indented line replaces the line of the
same keyword in the open block, "no ..." removes a block or a line."""
from .replay import ReplayConnection

RUNNING = "show running-config"


class ConfiguredReplayConnection(ReplayConnection):

    def __init__(self, recording, **kwargs):
        super().__init__(recording, **kwargs)
        self.running = str(self.outputs.get(RUNNING) or "").splitlines()

    def _block(self, header):
        """(start, end) of the block under `header`, or None."""
        if header not in self.running:
            return None
        start = self.running.index(header)
        end = start + 1
        while end < len(self.running) and self.running[end][:1].isspace():
            end += 1
        return start, end

    def configure(self, config, **kwargs):
        lines = config.splitlines() if isinstance(config, str) else list(config)
        self.history.extend(lines)
        header = None
        for line in lines:
            text = line.strip()
            if not text:
                continue
            if not line[:1].isspace():
                if text.startswith("no "):
                    found = self._block(text[3:])
                    if found:
                        del self.running[found[0]:found[1]]
                    header = None
                else:
                    if text not in self.running:
                        self.running.append(text)
                    header = text
                continue
            if header is None:
                raise ValueError("configuration line %r outside a block" % line)
            start, end = self._block(header)
            removing = text.startswith("no ")
            keyword = (text[3:] if removing else text).split()[0]
            for i in range(start + 1, end):
                if self.running[i].split()[0] == keyword:
                    del self.running[i]
                    end -= 1
                    break
            if not removing:
                self.running.insert(end, " " + text)
        return ""

    def execute(self, command, **kwargs):
        if " ".join(str(command).split()) == RUNNING:
            self.history.append(RUNNING)
            return "\n".join(self.running)
        return super().execute(command, **kwargs)
