"""orvane.conf.base.attributes against plain Python doing the same lookups.

An inherited read through three parents (class entry, own dict, a managed
attribute inherited per level, then the parent) against a Python class
written to the same rules, and AttributesHelper.format over --size
attributes (one "set NAME {NAME}" template each) against the selection test,
attribute read, None test and str.format done by hand. Both sides are
checked to give the same answer before they are timed.

    bash scripts/python bench/attributes.py [--size 10000] [--repeat 5]
"""
import inspect

import benchkit

from orvane.conf.base.attributes import AttributesHelper, AttributesInheriter  # noqa: E402
from orvane.decorator import managedattribute  # noqa: E402


class Feature:
    mtu = managedattribute(name="mtu", type=int, default=1500)

    def __init__(self):
        self.mtu = 9000


# --- inherited read through three levels, by hand in Python

class PyInheriter:
    """The same read rules written in Python: class entry, own dict, an
    inherited managed attribute (copied per level), then the parent."""

    parent = None

    def __init__(self, parent):
        object.__setattr__(self, "parent", parent)

    def _inherit_ma(self, name):
        parent = self.parent
        if parent is None:
            return None
        cand = getattr(type(parent), name, None)
        if isinstance(cand, managedattribute):
            cand = cand._inherit(parent)
        else:
            f = getattr(parent, "_inherit_ma", None)
            cand = f(name) if f else None
        return None if cand is None else cand._inherit(self)

    def __getattribute__(self, name):
        if name.startswith("_") or name == "parent":
            return object.__getattribute__(self, name)
        cls = type(self)
        entry = None
        for klass in cls.__mro__:
            if name in klass.__dict__:
                entry = klass.__dict__[name]
                break
        if entry is not None:
            getter = getattr(type(entry), "__get__", None)
            if getter is not None and hasattr(type(entry), "__set__"):
                return getter(entry, self, cls)
        d = object.__getattribute__(self, "__dict__")
        if name in d:
            return d[name]
        if entry is None:
            ma = self._inherit_ma(name)
            if ma is not None:
                return ma.__get__(self, cls)
            try:
                value = getattr(self.parent, name)
            except AttributeError:
                pass
            else:
                if not inspect.ismethod(value):
                    return value
        elif getter is not None:
            return getter(entry, self, cls)
        else:
            return entry
        raise AttributeError(name)


# --- formatting one template per attribute, by hand in Python

class Wide:
    pass


def py_format(obj, allowed, template, name):
    """Selection test, attribute read, None test, then str.format."""
    if allowed is not None and name not in allowed:
        return ""
    value = getattr(obj, name, None)
    if value is None:
        return ""
    return template.format(**{name: value})


def reads(obj, n):
    """n reads of obj.mtu."""
    def run():
        for _ in range(n):
            obj.mtu
    return run


def main():
    args = benchkit.options(__doc__, size=10_000)
    n = args.size

    benchkit.progress("inherited read, 3 levels: checking")
    top = Feature()
    c_low = AttributesInheriter(AttributesInheriter(AttributesInheriter(top)))
    py_low = PyInheriter(PyInheriter(PyInheriter(top)))
    benchkit.same(c_low.mtu, py_low.mtu, "inherited read")
    benchkit.same(c_low.mtu, 9000, "inherited read of the top value")
    benchkit.progress("inherited read, 3 levels: timing %d reads" % (2 * n))
    ours = benchkit.best(reads(c_low, 2 * n), args.repeat)
    theirs = benchkit.best(reads(py_low, 2 * n), args.repeat)
    benchkit.ratio("inherited read, 3 levels", 2 * n, ours, "python", theirs)

    benchkit.progress("format x %d attributes: checking" % n)
    names = ["a%d" % i for i in range(n)]
    wide = Wide()
    for i, name in enumerate(names):
        setattr(wide, name, i)
    allowed = {name: None for name in names}
    helper = AttributesHelper(wide, allowed)
    templates = ["set %s {%s}" % (name, name) for name in names]
    pairs = list(zip(templates, names))
    benchkit.same([helper.format(t) for t in templates],
                  [py_format(wide, allowed, t, name) for t, name in pairs], "format")
    benchkit.progress("format x %d attributes: timing" % n)
    ours = benchkit.best(lambda: [helper.format(t) for t in templates], args.repeat)
    theirs = benchkit.best(lambda: [py_format(wide, allowed, t, name) for t, name in pairs], args.repeat)
    benchkit.ratio("format, one template per attribute", n, ours, "python", theirs)


if __name__ == "__main__":
    main()
