"""managedattribute and a compiled method against their Python equivalents.

Run by hand: bash scripts/python bench/decorator.py [--size N] [--repeat K]
--size is the number of reads, writes or calls a timed run makes (default
500,000). Ratios: Python time over compiled time (above 1: compiled faster).
"""
import benchkit

import timeit  # noqa: E402
import weakref  # noqa: E402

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


def pair(what, stmt, answer, ours, theirs, number, repeat):
    """Time `stmt` on object `o` of each side in turns (drift hits both alike),
    after checking that answer(o) agrees; one ratio line."""
    benchkit.progress(what)
    benchkit.same(answer(ours), answer(theirs), what)
    c_t, py_t = [], []
    for _ in range(repeat):
        c_t.append(timeit.timeit(stmt, globals={"o": ours}, number=number))
        py_t.append(timeit.timeit(stmt, globals={"o": theirs}, number=number))
    benchkit.ratio(what, number, min(c_t), "python", min(py_t))


def written(o):
    o.x = 2
    return o.x


def main():
    args = benchkit.options(__doc__, size=500_000, repeat=7)
    n, repeat = args.size, args.repeat
    m, p = Managed(), Plain()
    m.x = p.x = 1
    # a trivial compiled method (auto_unref returns a non-reference as it is)
    # called through an instance, against the same method written in Python
    desc = Managed.__dict__["x"]
    pair("read, stored value", "o.x", lambda o: o.x, m, p, n, repeat)
    pair("read, default (nothing stored)", "o.x", lambda o: o.x, Managed(), Plain(), n, repeat)
    pair("write", "o.x = 2", written, m, p, n, repeat)
    pair("trivial method call", "o.auto_unref(1)", lambda o: o.auto_unref(1), desc, Plain(), n, repeat)


if __name__ == "__main__":
    main()
