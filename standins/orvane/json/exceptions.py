"""Stand-in for the catalogue exceptions of the orvane package."""


class ApiImportError(Exception):
    """An API module of the SDK library could not be imported."""
