"""Stage building blocks; a module below a plain package is not a stage module."""


class StageTimer(object):
    """How long a stage may run, in seconds."""

    def __init__(self, limit=600):
        self.limit = limit
