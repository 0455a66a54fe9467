"""Helpers shared by the Velox parsers."""
import re

_NUMBER = re.compile(r"^\d+$")


def to_int(text):
    """The number of `text`, or `text` itself when it is not one."""
    return int(text) if _NUMBER.match(text) else text
