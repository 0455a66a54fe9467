"""Stand-in for the framework's credentials."""


class Credentials(dict):
    """Named credentials (``{"default": {"username": ..., "password": ...}}``)
    with the object they belong to as `parent`. Its text form names the
    entries only, so secrets never reach a log."""

    def __init__(self, *args, parent=None, **kwargs):
        super().__init__(*args, **kwargs)
        self.parent = parent

    def __repr__(self):
        return "%s(%r)" % (type(self).__name__, sorted(map(str, self)))

    __str__ = __repr__

    def __reduce__(self):
        return (type(self), (dict(self),), {"parent": self.parent})
