"""Errors of the harness."""


class OrvaneTgnError(Exception):
    """A traffic-generator operation failed."""

    def __init__(self, message=""):
        super().__init__(message)
        self.message = message
