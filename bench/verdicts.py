"""Compiled predicates against plain Python doing the same work.

Run by hand: bash scripts/python bench/verdicts.py [--size N] [--repeat K]
--size is the item count of the list and dict comparisons (default 100,000);
flatten walks 9 x size leaves three levels deep, and the AND runs over
size / 100 nested predicates, then four times as many.
Ratios: time of the Python equivalent over the compiled one (above 1: the
compiled code is faster), all from this one run.
"""
import benchkit

import collections.abc  # noqa: E402
import logging  # noqa: E402

from orvane.verdicts import _verdicts as v  # noqa: E402


def py_flatten(seq):
    for arg in seq:
        if isinstance(arg, collections.abc.Iterable) and not isinstance(arg, str):
            yield from py_flatten(arg)
        else:
            yield arg


def py_list_equal(actual, expected):
    a, e = set(py_flatten(actual)), set(py_flatten(expected))
    return a == e, a & e


def py_dict_equal(actual, expected):
    a, e = set(py_flatten(actual)), set(py_flatten(expected))
    both = a & e
    changed = {k for k in both if actual[k] != expected[k]}
    return a == e and not changed


class PyPredicate:
    last_result = None

    def test(self):
        return False

    def __bool__(self):
        self.last_result = bool(self.test())
        return self.last_result


class PyAnd(PyPredicate):
    def __init__(self, *objs):
        self.object_list = list(py_flatten(objs))
        self.last_passed, self.last_failed = [], []
        self.last_untested = self.object_list

    def test(self):
        self.last_untested = list(self.object_list)
        self.last_failed = []
        self.last_passed = []
        debug = v.logger.isEnabledFor(logging.DEBUG)
        while self.last_untested:
            obj = self.last_untested.pop(0)
            if debug:
                v.logger.debug("AndPredicate is checking predicate: {}".format(obj))
            if obj:
                self.last_passed.append(obj)
            else:
                self.last_failed.append(obj)
                return False
        return True


class Leaf(v.Predicate):
    def test(self):
        return True


class PyLeaf(PyPredicate):
    def test(self):
        return True


def main():
    args = benchkit.options(__doc__, size=100_000)
    n, repeat = args.size, args.repeat

    outer = max(1, n // 1000)
    nested = [[[i * 9000 + j * 90 + k for k in range(90)] for j in range(100)] for i in range(outer)]
    leaves = outer * 100 * 90
    benchkit.progress("flatten, %d leaves" % leaves)
    benchkit.same(list(v.flatten(nested)), list(py_flatten(nested)), "flatten")
    benchkit.ratio("flatten, 3 levels", leaves, benchkit.best(lambda: sum(1 for _ in v.flatten(nested)), repeat),
                   "generator", benchkit.best(lambda: sum(1 for _ in py_flatten(nested)), repeat))

    a = list(range(n))
    e = list(reversed(a))
    benchkit.progress("ListEqualPredicate, %d items" % n)
    benchkit.same(bool(v.ListEqualPredicate(a, e)), py_list_equal(a, e)[0], "ListEqualPredicate")
    benchkit.ratio("ListEqualPredicate", n, benchkit.best(lambda: bool(v.ListEqualPredicate(a, e)), repeat),
                   "sets", benchkit.best(lambda: py_list_equal(a, e)[0], repeat))

    da = {"k%d" % i: i for i in range(n)}
    de = {"k%d" % i: i for i in reversed(range(n))}
    benchkit.progress("DictEqualPredicate, %d items" % n)
    benchkit.same(bool(v.DictEqualPredicate(da, de)), py_dict_equal(da, de), "DictEqualPredicate")
    benchkit.ratio("DictEqualPredicate", n, benchkit.best(lambda: bool(v.DictEqualPredicate(da, de)), repeat),
                   "sets", benchkit.best(lambda: py_dict_equal(da, de), repeat))

    # AND over nested predicates: one leaf each, then 4x as many
    times = {}
    for count in (max(1, n // 100), max(4, 4 * (n // 100))):
        benchkit.progress("AndPredicate.test, %d nested predicates" % count)
        c_and = v.AndPredicate([v.AndPredicate(Leaf()) for _ in range(count)])
        p_and = PyAnd([PyAnd(PyLeaf()) for _ in range(count)])
        benchkit.same(c_and.test(), p_and.test(), "AndPredicate.test")
        benchkit.same([len(c_and.last_passed), len(c_and.last_untested)],
                      [len(p_and.last_passed), len(p_and.last_untested)], "AndPredicate.test state")
        times[count] = benchkit.best(c_and.test, 4 * repeat)
        benchkit.ratio("AndPredicate.test, nested", count, times[count], "loop", benchkit.best(p_and.test, 4 * repeat))
    small, big = sorted(times)
    print("AndPredicate.test time for 4x predicates: %.2fx the time for 1x (linear: ~4x)"
          % (times[big] / times[small]))


if __name__ == "__main__":
    main()
