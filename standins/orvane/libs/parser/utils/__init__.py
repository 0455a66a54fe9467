"""Stand-in parser-library utilities."""


def get_parser_exclude(command, device):
    """The comparison exclusions of the parser of `command` on `device`;
    LookupError when no parser matches."""
    from .common import get_parser

    cls, _ = get_parser(command, device)
    return list(getattr(cls, "exclude", []))
