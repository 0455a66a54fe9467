"""Compiled predicates against plain Python doing the same work.

Run by hand: /usr/bin/python3 bench/verdicts.py
Prints, for each case, the time of the Python equivalent divided by the
time of the compiled version (higher is better), all from this one run.
"""
import collections.abc
import logging
import os
import sys
import time

sys.path[:0] = [os.path.join(os.path.dirname(__file__), ".."), os.path.join(os.path.dirname(__file__), "..", "standins")]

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


def best(fn, repeat=5):
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return min(times)


def ratio(name, py_fn, c_fn, repeat=5):
    tp, tc = best(py_fn, repeat), best(c_fn, repeat)
    print("{:<44} python {:9.2f} ms  compiled {:9.2f} ms  ratio {:6.2f}x".format(name, tp * 1e3, tc * 1e3, tp / tc))
    return tp / tc


def main():
    # 900k leaves, three levels deep: 100 x 100 x 90
    nested = [[[i * 9000 + j * 90 + k for k in range(90)] for j in range(100)] for i in range(100)]
    assert list(py_flatten(nested)) == list(v.flatten(nested))
    ratio("flatten, 900k leaves, 3 levels", lambda: sum(1 for _ in py_flatten(nested)),
          lambda: sum(1 for _ in v.flatten(nested)))

    a = list(range(100_000))
    e = list(reversed(a))
    ratio("ListEqualPredicate, 100k items", lambda: py_list_equal(a, e)[0], lambda: bool(v.ListEqualPredicate(a, e)))

    da = {"k%d" % i: i for i in range(100_000)}
    de = {"k%d" % i: i for i in reversed(range(100_000))}
    ratio("DictEqualPredicate, 100k items", lambda: py_dict_equal(da, de), lambda: bool(v.DictEqualPredicate(da, de)))

    # AND over nested predicates: 1000 ANDs of one leaf each, then 4x as many
    for n in (1000, 4000):
        inner_c = [v.AndPredicate(Leaf()) for _ in range(n)]
        c_and = v.AndPredicate(inner_c)
        p_and = PyAnd([PyAnd(PyLeaf()) for _ in range(n)])
        ratio("AndPredicate.test, %d nested predicates" % n, p_and.test, c_and.test, repeat=20)

    t1 = best(v.AndPredicate([v.AndPredicate(Leaf()) for _ in range(1000)]).test, 20)
    t4 = best(v.AndPredicate([v.AndPredicate(Leaf()) for _ in range(4000)]).test, 20)
    print("AndPredicate.test time for 4x predicates: {:.2f}x the time for 1x (linear: ~4x)".format(t4 / t1))


if __name__ == "__main__":
    main()
