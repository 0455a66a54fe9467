"""Stand-in for the framework's topology: testbeds, devices, interfaces,
links and credentials, and a loader from testbed YAML files."""
from pkgutil import extend_path

__path__ = extend_path(__path__, __name__)


def load(source):
    """The framework testbed described by `source` (see `loader.load`)."""
    from .loader import load as _load
    return _load(source)
