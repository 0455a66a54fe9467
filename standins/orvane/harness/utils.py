"""Helpers of the harness: feature classes from datafile records, trimming."""
import importlib


def _import_dotted(path):
    module, _, name = str(path).rpartition(".")
    if not module:
        raise ValueError("'%s' is not a dotted class path" % path)
    return getattr(importlib.import_module(module), name)


def load_class(record, device):
    """The class a datafile record names for a device.

    The record names it as ``{"source": {"class": "pkg.module.Class"}}``; an
    entry under the device's OS (``{"iosxe": {"source": {...}}}``) overrides
    it for devices of that OS.
    """
    source = record.get("source")
    os_name = getattr(device, "os", None)
    override = record.get(os_name) if os_name is not None else None
    if isinstance(override, dict) and "source" in override:
        source = override["source"]
    if not isinstance(source, dict) or "class" not in source:
        raise KeyError("record names no source class: %r" % (record,))
    return _import_dotted(source["class"])


def recursive_trim(value, keys=()):
    """A copy of ``value`` in which no mapping, at any depth, holds one of ``keys``."""
    keys = set(keys)
    if isinstance(value, dict):
        return {k: recursive_trim(v, keys) for k, v in value.items() if k not in keys}
    if isinstance(value, list):
        return [recursive_trim(v, keys) for v in value]
    if isinstance(value, tuple):
        return tuple(recursive_trim(v, keys) for v in value)
    return value
