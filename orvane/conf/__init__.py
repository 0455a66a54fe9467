from pkgutil import extend_path
import importlib

__path__ = extend_path(__path__, __name__)

# re-exports, loaded on first use
_HOME = {"Orvane": "testbed_loader"}


def __getattr__(name):
    try:
        home = _HOME[name]
    except KeyError:
        raise AttributeError("module %r has no attribute %r" % (__name__, name)) from None
    return getattr(importlib.import_module("." + home, __name__), name)
