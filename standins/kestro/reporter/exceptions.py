"""Errors of the reporter."""


class DuplicateIDError(Exception):
    """A section id that is already in the report."""
