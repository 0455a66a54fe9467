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


def best(stmt, number=1_000_000, repeat=7, **ns):
    return min(timeit.repeat(stmt, globals=ns, number=number, repeat=repeat)) / number


def main():
    m, p = Managed(), Plain()
    m.x = p.x = 1
    # a trivial compiled method (auto_unref returns a non-reference as it is)
    # called through an instance, against the same method written in Python
    desc = Managed.__dict__["x"]
    rows = [
        ("read, stored value", best("o.x", o=p), best("o.x", o=m)),
        ("read, default (nothing stored)",
         best("o.x", o=Plain()), best("o.x", o=Managed())),
        ("write", best("o.x = 2", o=p), best("o.x = 2", o=m)),
        ("trivial method call", best("o.auto_unref(1)", o=p), best("o.auto_unref(1)", o=desc)),
    ]
    print("%-34s %10s %10s %8s" % ("case", "python us", "compiled us", "ratio"))
    for name, py_t, c_t in rows:
        print("%-34s %10.4f %10.4f %8.2f" % (name, py_t * 1e6, c_t * 1e6, py_t / c_t))


if __name__ == "__main__":
    main()
