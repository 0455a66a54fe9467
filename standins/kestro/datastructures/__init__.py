"""Stand-in for the framework's data structures."""
import importlib

_HOME = {
    "ListDict": "listdict",
    "IndexMarker": "listdict",
    "WeakList": "weaklist",
    "AttrDict": "attrdict",
}


def __getattr__(name):
    try:
        home = _HOME[name]
    except KeyError:
        raise AttributeError(name) from None
    return getattr(importlib.import_module("." + home, __name__), name)
