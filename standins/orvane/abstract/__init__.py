"""Stand-in for the outside abstraction package."""
from pkgutil import extend_path
import importlib

__path__ = extend_path(__path__, __name__)

# name -> submodule that defines it; loaded on first use
_HOME = {
    "Lookup": "lookup",
    "VersionRange": "token",
    "AbstractTree": "package",
    "declare_package": "declare",
    "declare_token": "declare",
}


def __getattr__(name):
    if name in _HOME:
        return getattr(importlib.import_module("." + _HOME[name], __name__), name)
    try:
        return importlib.import_module("." + name, __name__)
    except ModuleNotFoundError as exc:
        if exc.name != __name__ + "." + name:
            raise
        raise AttributeError(name) from None
