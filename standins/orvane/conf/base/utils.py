"""Stand-in for the configuration utilities: requirements and address caches."""
from .base import _MISSING, _get_path, _matches, _requirement_holds


class R(object):
    """A requirement for the topology queries: every positional requirement
    and every attribute filter (``a__b`` reaches nested attributes, a
    callable decides) must hold."""

    def __init__(self, *rs, **filters):
        self.rs = rs
        self.filters = [(name.split("__"), want) for name, want in filters.items()]

    def test(self, obj):
        if not all(_requirement_holds(r, obj) for r in self.rs):
            return False
        return all(_matches(_get_path(obj, path), want) for path, want in self.filters)

    __call__ = test

    def __repr__(self):
        parts = [repr(r) for r in self.rs]
        parts += ["%s=%r" % ("__".join(p), w) for p, w in self.filters]
        return "R(%s)" % ", ".join(parts)


class _AddressCache(object):
    """Addresses handed out on one testbed."""

    def __init__(self):
        self.reserved = {}

    def reserve(self, key, value):
        self.reserved[key] = value
        return value

    def get(self, key, default=None):
        return self.reserved.get(key, default)

    def __len__(self):
        return len(self.reserved)


class IPv4InterfaceCache(_AddressCache):
    """IPv4 interface addresses in use on a testbed."""


class IPv6InterfaceCache(_AddressCache):
    """IPv6 interface addresses in use on a testbed."""


class MACCache(_AddressCache):
    """MAC addresses in use on a testbed."""


__all__ = ["R", "IPv4InterfaceCache", "IPv6InterfaceCache", "MACCache", "_MISSING"]


class QDict(dict):
    """A parser result: a plain dictionary that can carry extra attributes
    (such as the parser's `raw_output` records) and queries itself."""

    @property
    def q(self):
        from orvane.utils import Sieve
        return Sieve(self)
