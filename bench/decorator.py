"""managedattribute and a compiled method against their Python equivalents.

Run by hand: /usr/bin/python3 bench/decorator.py
Prints, for each case, Python time / compiled time (above 1: compiled faster).
"""
import os
import sys
import timeit
import weakref

sys.path[:0] = [os.path.join(os.path.dirname(__file__), ".."),
                os.path.join(os.path.dirname(__file__), "..", "standins")]

from orvane.decorator import managedattribute  # noqa: E402


class Managed:
    x = managedattribute(name="x", default=None)


def _fget(self):
    return getattr(self, "_x", None)


def _fset(self, value):
    setattr(self, "_x", value)


class Plain:
    x = property(_fget, _fset)

    @staticmethod
    def auto_unref(value):
        if isinstance(value, weakref.ReferenceType):
            return value()
        return value


def pair(py_stmt, c_stmt, py_ns, c_ns, number=500_000, repeat=7):
    """Best time per run of each statement, the two timed in turn."""
    py_t, c_t = [], []
    for _ in range(repeat):
        py_t.append(timeit.timeit(py_stmt, globals=py_ns, number=number))
        c_t.append(timeit.timeit(c_stmt, globals=c_ns, number=number))
    return min(py_t) / number, min(c_t) / number


def main():
    m, p = Managed(), Plain()
    m.x = p.x = 1
    # a trivial compiled method (auto_unref returns a non-reference as it is)
    # called through an instance, against the same method written in Python
    desc = Managed.__dict__["x"]
    rows = [
        ("read, stored value",) + pair("o.x", "o.x", {"o": p}, {"o": m}),
        ("read, default (nothing stored)",) + pair("o.x", "o.x", {"o": Plain()}, {"o": Managed()}),
        ("write",) + pair("o.x = 2", "o.x = 2", {"o": p}, {"o": m}),
        ("trivial method call",) + pair("o.auto_unref(1)", "o.auto_unref(1)", {"o": p}, {"o": desc}),
    ]
    print("%-34s %10s %10s %8s" % ("case", "python us", "compiled us", "ratio"))
    for name, py_t, c_t in rows:
        print("%-34s %10.4f %10.4f %8.2f" % (name, py_t * 1e6, c_t * 1e6, py_t / c_t))


if __name__ == "__main__":
    main()
