"""Stand-in for the ops package's exceptions."""


class InvalidDest(Exception):
    """A leaf's destination path cannot hold what its source path selects."""
