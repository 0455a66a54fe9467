"""Flat list of the leaf entries of a nested dictionary."""
from collections import namedtuple

__all__ = ("ListDict", "IndexMarker")


class IndexMarker(object):
    """Stands for a list position inside an entry path."""

    __slots__ = ("index",)

    def __init__(self, index):
        self.index = index

    def __eq__(self, other):
        if type(other) is IndexMarker:
            return self.index == other.index
        return NotImplemented

    def __ne__(self, other):
        if type(other) is IndexMarker:
            return self.index != other.index
        return NotImplemented

    def __hash__(self):
        return hash((IndexMarker, self.index))

    def __repr__(self):
        return "IndexMarker(%r)" % (self.index,)

    def __reduce__(self):
        return (IndexMarker, (self.index,))


class Entry(namedtuple("Entry", "path value")):
    """One leaf: `path` (tuple of keys and markers) and `value`."""

    __slots__ = ()


class ListDict(list):
    """Entries of a nested dictionary, depth first, in insertion order.

    Dictionaries are entered by key and lists by position (an
    `IndexMarker` in the path); empty dictionaries and lists, and every
    other value, are leaves.
    """

    def __init__(self, data=None):
        super().__init__()
        if data is None:
            return
        if not isinstance(data, dict):
            raise TypeError("ListDict needs a dictionary, not %r" % type(data).__name__)
        _flatten(data, (), super().append)

    def append(self, item):
        if type(item) is not Entry:
            path, value = item
            item = Entry(tuple(path), value)
        super().append(item)

    def extend(self, items):
        for item in items:
            self.append(item)

    def __repr__(self):
        return "ListDict(%s)" % list.__repr__(self)

    def reconstruct(self):
        """A new nested dictionary of the entries; lists are compacted in
        the order of their markers."""
        root = _DictNode()
        for path, value in self:
            if not path:
                continue
            node = root
            last = len(path) - 1
            for i in range(last):
                node = _child(node, path[i], type(path[i + 1]) is IndexMarker)
            key = path[last]
            node[key.index if type(key) is IndexMarker else key] = value
        return _finish(root)


class _ListNode(dict):
    """A list being rebuilt: marker index -> element."""

    __slots__ = ()


def _child(node, key, want_list):
    # a leaf already standing where a container is needed is replaced
    k = key.index if type(key) is IndexMarker else key
    cur = node.get(k)
    kind = _ListNode if want_list else _DictNode
    if type(cur) is not kind:
        cur = node[k] = kind()
    return cur


class _DictNode(dict):
    """A dictionary being rebuilt."""

    __slots__ = ()


def _finish(node):
    if type(node) is _ListNode:
        return [_finish(v) if type(v) in _NODES else v
                for v in (node[i] for i in sorted(node))]
    return {k: _finish(v) if type(v) in _NODES else v for k, v in node.items()}


_NODES = (_ListNode, _DictNode)


def _flatten(node, path, add, _new=tuple.__new__):
    if isinstance(node, dict):
        items = node.items()
    else:
        items = [(IndexMarker(i), value) for i, value in enumerate(node)]
    for key, value in items:
        sub = path + (key,)
        if isinstance(value, (dict, list)) and len(value):
            _flatten(value, sub, add)
        else:
            add(_new(Entry, (sub, value)))
