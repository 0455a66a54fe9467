"""Stand-in for the outside configuration base classes."""
import types
import weakref

# Every Base instance, weakly, in creation order; dead references are
# dropped whenever the list has doubled since the last sweep.
_instances = []
_sweep_at = [1024]


def _register(obj):
    _instances.append(weakref.ref(obj))
    if len(_instances) >= _sweep_at[0]:
        _instances[:] = [r for r in _instances if r() is not None]
        _sweep_at[0] = max(1024, 2 * len(_instances))

_MISSING = object()


class Base(object):
    """A configuration object with a name."""

    def __init__(self, name=None, **kwargs):
        if name is not None:
            self.name = name
        _register(self)
        super().__init__(**kwargs)

    @classmethod
    def _Base_instances(cls, testbed=None, subclasses=True):
        """The live instances of `cls` (of derived classes too when
        `subclasses`), limited to those of `testbed` when it is given."""
        found = []
        for obj in [r() for r in _instances]:
            if obj is None:
                continue
            if subclasses:
                if not isinstance(obj, cls):
                    continue
            elif type(obj) is not cls:
                continue
            if testbed is not None and _testbed_of(obj) is not testbed:
                continue
            found.append(obj)
        return found

    def _find_objects(self, *rs, iterable=None, count=None, cls=None,
                      obj_state="active", **filters):
        """The objects of `iterable` that meet every requirement of `rs`, are
        instances of `cls`, are in `obj_state` and pass the attribute
        filters; at most `count` of them."""
        found = []
        if iterable is None or count is not None and count <= 0:
            return found
        tests = [(name.split("__"), want) for name, want in filters.items()]
        for obj in iterable:
            if cls is not None and not isinstance(obj, cls):
                continue
            if not _matches(getattr(obj, "obj_state", _MISSING), obj_state):
                continue
            if not all(_requirement_holds(r, obj) for r in rs):
                continue
            if not all(_matches(_get_path(obj, path), want)
                       for path, want in tests):
                continue
            found.append(obj)
            if count is not None and len(found) >= count:
                break
        return found


class ConfigurableBase(Base):
    """A configuration object that builds configuration."""


class FeatureBase(ConfigurableBase):
    """A configuration feature."""

    obj_state = "active"


class DeviceFeature(FeatureBase):
    """A feature configured on devices."""


class InterfaceFeature(FeatureBase):
    """A feature configured on interfaces."""


class LinkFeature(FeatureBase):
    """A feature carried by links; keeps the links it was added to."""

    def __init__(self, *args, **kwargs):
        self.links = weakref.WeakSet()
        super().__init__(*args, **kwargs)

    def _on_added_from_link(self, link):
        self.links.add(link)

    def _on_removed_from_link(self, link):
        self.links.discard(link)


def _testbed_of(obj):
    tb = getattr(obj, "testbed", None)
    if isinstance(tb, (types.MethodType, types.BuiltinMethodType)):
        tb = tb()
    return tb


def _get_path(obj, path):
    for name in path:
        obj = getattr(obj, name, _MISSING)
        if obj is _MISSING:
            break
    return obj


def _is_test(want):
    return callable(want) and not isinstance(want, type)


def _matches(value, want):
    """A filter value: a callable deciding, a collection that must be held by
    a collection value, or a value to equal (or be held by a collection)."""
    if value is _MISSING:
        return False
    if _is_test(want):
        return bool(want(value))
    if value == want:
        return True
    if isinstance(value, (list, tuple, set, frozenset)):
        if isinstance(want, (list, tuple, set, frozenset)):
            return all(w in value for w in want)
        try:
            return want in value
        except TypeError:
            return False
    return False


def _requirement_holds(r, obj):
    """A requirement is an `R`, a callable taking the object, a collection of
    requirements (any of them holds) or an object the candidate must be."""
    test = getattr(r, "test", None)
    if test is not None and not isinstance(r, type):
        return bool(test(obj))
    if _is_test(r):
        return bool(r(obj))
    if isinstance(r, (list, tuple, set, frozenset)):
        return any(_requirement_holds(x, obj) for x in r)
    return obj is r
