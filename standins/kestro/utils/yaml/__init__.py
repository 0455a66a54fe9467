"""Stand-in for the framework's YAML utilities."""
from pkgutil import extend_path

__path__ = extend_path(__path__, __name__)
