"""Stand-in for the framework's topology base containers."""


class TopologyDict(dict):
    """Name to topology object, in insertion order.

    Item access also finds an object by its ``alias`` (membership, ``get``
    and iteration stay by name)."""

    def __missing__(self, key):
        for value in self.values():
            if getattr(value, "alias", None) == key:
                return value
        raise KeyError(key)

    def __repr__(self):
        return "%s(%s)" % (type(self).__name__, list(self))


class LinkSet(object):
    """The links of a testbed, in the order they joined, answering membership
    by link object or by link name (the name a link had when it joined)."""

    def __init__(self):
        self._links = {}     # id(link) -> link, insertion order
        self._names = {}     # name when added -> {id(link): link}

    def add(self, link):
        if id(link) in self._links:
            return
        self._links[id(link)] = link
        try:
            self._names.setdefault(link.name, {})[id(link)] = link
        except TypeError:
            pass

    def discard(self, link):
        if self._links.pop(id(link), None) is None:
            return
        for name, group in list(self._names.items()):
            if group.pop(id(link), None) is not None and not group:
                del self._names[name]

    def remove(self, link):
        if id(link) not in self._links:
            raise KeyError(link)
        self.discard(link)

    def names(self):
        return [link.name for link in self]

    def __contains__(self, item):
        if isinstance(item, str):
            return any(link.name == item for link in self._names.get(item, {}).values())
        return self._links.get(id(item)) is item

    def __iter__(self):
        return iter(list(self._links.values()))

    def __len__(self):
        return len(self._links)

    def __repr__(self):
        return "%s(%s)" % (type(self).__name__, self.names())
