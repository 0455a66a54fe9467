"""Stand-in parser look-up: finds the parser class for a show command.

Parser classes live in the modules of `orvane.libs.parser.<os>` (looked at
first) and of `orvane.libs.parser` itself; each declares the command(s) it
parses in `cli_command`, with `{name}` fields for arguments
("show interface {interface}").
"""
import importlib
import pkgutil
import re

_FIELD = re.compile(r"\{(\w+)\}")
_cache = {}


def _modules(package_name):
    """The package and its direct submodules, or [] when there is none."""
    try:
        package = importlib.import_module(package_name)
    except ModuleNotFoundError as exc:
        if exc.name and package_name.startswith(exc.name):
            return []
        raise
    modules = [package]
    for info in pkgutil.iter_modules(getattr(package, "__path__", [])):
        if not info.ispkg:
            modules.append(importlib.import_module(package.__name__ + "." + info.name))
    return modules


def _parser_classes(os_name):
    if os_name in _cache:
        return _cache[os_name]
    found = []
    for module in _modules("orvane.libs.parser." + os_name) + _modules("orvane.libs.parser"):
        for value in vars(module).values():
            if isinstance(value, type) and value.__module__ == module.__name__ \
                    and getattr(value, "cli_command", None) and value not in found:
                found.append(value)
    _cache[os_name] = found
    return found


def _match(template, command):
    """Keyword arguments when `command` is an instance of `template`."""
    parts = _FIELD.split(" ".join(template.split()))
    pattern = "".join(
        "(?P<%s>\\S+)" % p if i % 2 else re.escape(p) for i, p in enumerate(parts))
    m = re.fullmatch(pattern, " ".join(command.split()))
    return None if m is None else m.groupdict()


def get_parser(command, device, abstract=None):
    """Return (parser class, keyword arguments) for `command` on `device`."""
    os_name = getattr(device, "os", None)
    if not os_name:
        raise LookupError("device %r has no os to find a parser for" %
                          getattr(device, "name", device))
    for cls in _parser_classes(os_name):
        commands = cls.cli_command
        if isinstance(commands, str):
            commands = [commands]
        for template in commands:
            kwargs = _match(template, command)
            if kwargs is not None:
                return cls, kwargs
    raise LookupError("Could not find a parser for '%s' on os '%s'" % (command, os_name))
