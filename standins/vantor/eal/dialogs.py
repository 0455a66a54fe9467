"""Stand-in for the connection library's dialogs: the prompts a command may
meet and the answers to give."""
import re


class Statement(object):
    """One prompt (a regular expression) and its action: a text to send or a
    callable; `loop_continue` keeps the dialog going after a match."""

    def __init__(self, pattern, action=None, args=None, loop_continue=False,
                 continue_timer=True, trim_buffer=True):
        self.pattern = pattern
        self.action = action
        self.args = args
        self.loop_continue = loop_continue
        self.continue_timer = continue_timer
        self.trim_buffer = trim_buffer

    def matches(self, text):
        return re.search(self.pattern, text) is not None

    def __repr__(self):
        return "Statement(pattern=%r, action=%r)" % (self.pattern, self.action)


class Dialog(object):
    """An ordered list of statements."""

    def __init__(self, statements=None):
        self.statements = []
        for statement in statements or ():
            self.append(statement)

    def append(self, statement):
        if not isinstance(statement, Statement):
            raise TypeError("a dialog holds Statement objects, not %s" % type(statement).__name__)
        self.statements.append(statement)

    def __iter__(self):
        return iter(self.statements)

    def __len__(self):
        return len(self.statements)
