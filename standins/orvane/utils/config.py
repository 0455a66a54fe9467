"""Stand-in for the outside running-configuration snapshot."""


class Config(object):
    """A running configuration, as a device prints it.

    ``tree()`` turns the text into ``config``: each configuration line maps
    to the mapping of the lines indented below it (empty for a leaf line).
    Blank lines and ``!`` comment lines are left out; a line met twice at one
    level merges its children.
    """

    def __init__(self, output):
        self.output = output
        self.config = {}

    def tree(self):
        config = {}
        stack = [(-1, config)]
        for raw in self.output.splitlines():
            line = raw.rstrip()
            text = line.strip()
            if not text or text.startswith('!'):
                continue
            indent = len(line) - len(line.lstrip())
            while stack[-1][0] >= indent:
                stack.pop()
            children = stack[-1][1].setdefault(text, {})
            stack.append((indent, children))
        self.config = config
        return config

    def __eq__(self, other):
        if not isinstance(other, Config):
            return NotImplemented
        return self.config == other.config

    __hash__ = None

    def __repr__(self):
        return '<Config of {} lines>'.format(len(self.config))
