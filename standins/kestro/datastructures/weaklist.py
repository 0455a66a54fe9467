"""Stand-in for the framework's list of weak references."""
import weakref


class WeakList(list):
    """A list that holds its elements weakly: an element that dies elsewhere
    leaves the list. Iteration, indexing and membership (by identity) see the
    live elements, in insertion order."""

    def __init__(self, iterable=()):
        super().__init__()
        self_ref = weakref.ref(self)

        def _drop(ref, self_ref=self_ref):
            wl = self_ref()
            if wl is not None:
                try:
                    list.remove(wl, ref)
                except ValueError:
                    pass

        self._drop = _drop
        self.extend(iterable)

    def _ref(self, obj):
        return weakref.ref(obj, self._drop)

    def _live(self):
        return [o for o in (r() for r in list.__iter__(self)) if o is not None]

    def __iter__(self):
        return iter(self._live())

    def __reversed__(self):
        return reversed(self._live())

    def __len__(self):
        return len(self._live())

    def __bool__(self):
        return any(r() is not None for r in list.__iter__(self))

    def __contains__(self, obj):
        return any(r() is obj for r in list.__iter__(self))

    def __getitem__(self, index):
        live = self._live()
        if isinstance(index, slice):
            return WeakList(live[index])
        return live[index]

    def __setitem__(self, index, obj):
        self._compact()
        if isinstance(index, slice):
            list.__setitem__(self, index, [self._ref(o) for o in obj])
        else:
            list.__setitem__(self, index, self._ref(obj))

    def __delitem__(self, index):
        self._compact()
        list.__delitem__(self, index)

    def _compact(self):
        list.__setitem__(self, slice(None), [self._ref(o) for o in self._live()])

    def append(self, obj):
        list.append(self, self._ref(obj))

    def extend(self, iterable):
        for obj in iterable:
            self.append(obj)

    def insert(self, index, obj):
        self._compact()
        list.insert(self, index, self._ref(obj))

    def index(self, obj, start=0, stop=None):
        live = self._live()
        stop = len(live) if stop is None else stop
        for i in range(*slice(start, stop).indices(len(live))):
            if live[i] is obj:
                return i
        self._missing(obj)

    def _missing(self, obj):
        raise ValueError("%r is not in list" % (obj,))

    def count(self, obj):
        return sum(1 for o in self._live() if o is obj)

    def remove(self, obj):
        for i, r in enumerate(list.__iter__(self)):
            if r() is obj:
                list.__delitem__(self, i)
                return
        self._missing(obj)

    def pop(self, index=-1):
        self._compact()
        return list.pop(self, index)()

    def clear(self):
        list.clear(self)

    def copy(self):
        return WeakList(self._live())

    def __eq__(self, other):
        if isinstance(other, list):
            return self._live() == list(other)
        return NotImplemented

    def __ne__(self, other):
        eq = self.__eq__(other)
        return eq if eq is NotImplemented else not eq

    __hash__ = None

    def __add__(self, other):
        return WeakList(self._live() + list(other))

    def __iadd__(self, other):
        self.extend(other)
        return self

    def __reduce__(self):
        return (WeakList, (self._live(),))

    def sort(self, *args, **kwargs):
        live = self._live()
        live.sort(*args, **kwargs)
        list.__setitem__(self, slice(None), [self._ref(o) for o in live])

    def reverse(self):
        self._compact()
        list.reverse(self)

    def __repr__(self):
        return "WeakList(%r)" % (self._live(),)
