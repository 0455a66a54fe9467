"""Stand-in ops library: feature classes learned through the maker."""
from pkgutil import extend_path
import importlib

__path__ = extend_path(__path__, __name__)


def get_ops(feature, device=None):
    """The ops class of `feature` (module `orvane.libs.ops.<feature>`)."""
    module = importlib.import_module("orvane.libs.ops." + feature)
    return getattr(module, feature.title().replace("_", ""))
