"""Errors of the test-script engine."""


class DatafileError(Exception):
    """A datafile could not be loaded."""
