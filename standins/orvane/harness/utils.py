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


def connect_device(device, pool_size, netconf_pool_size, info):
    """Open the connections that ``device.mapping`` names and record them.

    Each mapping entry (connection kind -> connection) opens one connection:
    a text value is both the testbed connection used and the alias; a list
    opens one connection under the kind's name, through its first entry.
    The 'netconf' kind gets a pool of ``netconf_pool_size`` connections and
    every other kind one of ``pool_size``, where that size is not None.
    ``info['connected']`` becomes the list of ``(alias, via, pool size)``
    triples in the order opened; a connection that cannot be opened raises.
    """
    connected = []
    for kind, target in dict(device.mapping).items():
        if isinstance(target, (list, tuple)):
            if not target:
                raise ValueError("device %r: the mapping of %r names no connection"
                                 % (device.name, kind))
            alias, via = kind, target[0]
        else:
            alias = via = target
        size = netconf_pool_size if kind == "netconf" else pool_size
        device.connect(via=via, alias=alias, pool_size=size)
        connected.append((alias, via, size))
    info["connected"] = connected
