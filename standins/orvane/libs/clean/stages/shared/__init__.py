"""Pieces the OS clean stages share (no token: not a stage package)."""
from pkgutil import extend_path

__path__ = extend_path(__path__, __name__)
