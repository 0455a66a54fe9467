"""orvane.conf.base.attributes against plain Python doing the same lookups.

Run by hand: /usr/bin/python3 bench/attributes.py
Prints, for each case, Python time / compiled time (above 1: compiled faster).
"""
import inspect
import os
import sys
import timeit

sys.path[:0] = [os.path.join(os.path.dirname(__file__), ".."),
                os.path.join(os.path.dirname(__file__), "..", "standins")]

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


# --- formatting 10,000 attributes, by hand in Python

N = 10_000
NAMES = ["a%d" % i for i in range(N)]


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


def pair(py_fn, c_fn, number, repeat=7):
    """Best time per call of each, the two timed in turn so load hits both."""
    py_t, c_t = [], []
    for _ in range(repeat):
        py_t.append(timeit.timeit(py_fn, number=number))
        c_t.append(timeit.timeit(c_fn, number=number))
    return min(py_t) / number, min(c_t) / number


def main():
    top = Feature()
    c_low = AttributesInheriter(AttributesInheriter(AttributesInheriter(top)))
    py_low = PyInheriter(PyInheriter(PyInheriter(top)))
    assert c_low.mtu == py_low.mtu == 9000

    wide = Wide()
    for i, n in enumerate(NAMES):
        setattr(wide, n, i)
    allowed = {n: None for n in NAMES}
    helper = AttributesHelper(wide, allowed)
    templates = ["set %s {%s}" % (n, n) for n in NAMES]
    pairs = list(zip(templates, NAMES))
    assert [helper.format(t) for t in templates] == [py_format(wide, allowed, t, n) for t, n in pairs]

    rows = [
        ("inherited read, 3 levels",) + pair(lambda: py_low.mtu, lambda: c_low.mtu, 20_000),
        ("format x 10,000 attributes",)
        + pair(lambda: [py_format(wide, allowed, t, n) for t, n in pairs],
               lambda: [helper.format(t) for t in templates], 2),
    ]
    print("%-30s %12s %12s %8s" % ("case", "python us", "compiled us", "ratio"))
    for name, py_t, c_t in rows:
        print("%-30s %12.2f %12.2f %8.2f" % (name, py_t * 1e6, c_t * 1e6, py_t / c_t))


if __name__ == "__main__":
    main()
