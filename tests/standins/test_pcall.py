"""The parallel-call stand-in really forks and carries results back."""
import os

import pytest

from kestro.async_ import pcall
from kestro.connections.pool import ConnectionPool


def _where(x, y=0):
    return (os.getpid(), x + y)


def test_one_child_per_call_results_in_order():
    results = pcall(_where, x=[1, 2, 3], ckwargs={"y": 10})
    assert [r[1] for r in results] == [11, 12, 13]
    pids = {r[0] for r in results}
    assert os.getpid() not in pids and len(pids) == 3


def test_ikwargs_and_large_results():
    results = pcall(lambda n: "x" * n, ikwargs=[{"n": 5}, {"n": 300000}])
    assert results[0] == "xxxxx" and len(results[1]) == 300000


def test_child_exception_is_raised_in_parent():
    def fail(v):
        if v == 2:
            raise KeyError("bad %d" % v)
        return v

    with pytest.raises(KeyError, match="bad 2"):
        pcall(fail, v=[1, 2])


def test_lengths_must_agree():
    with pytest.raises(ValueError):
        pcall(_where, x=[1, 2], y=[1])


def test_pool_lends_distinct_connections():
    made = []

    def factory():
        made.append(object())
        return made[-1]

    pool = ConnectionPool("dev", factory, size=2)
    with pool.allocate() as a, pool.allocate() as b:
        assert a is not b and {a, b} == set(made)
    with pool.allocate() as c:
        assert c in made
