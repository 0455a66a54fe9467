"""mixedmethod: a method receiving the instance (or None) and the class."""
import abc
import functools

import pytest

from orvane.decorator import mixedmethod


class K:
    @mixedmethod
    def who(inst, cls, *args, **kwargs):
        """Who is calling."""
        return inst, cls, args, kwargs


class Sub(K):
    pass


def test_through_class_and_instance():
    assert K.who(1, a=2) == (None, K, (1,), {"a": 2})
    assert Sub.who() == (None, Sub, (), {})
    s = Sub()
    assert s.who(3) == (s, Sub, (3,), {})


def test_result_is_a_fresh_partial():
    k = K()
    a, b = k.who, k.who
    assert a is not b and isinstance(a, functools.partial)
    assert a.func is vars(K)["who"].func and a.args == (k, K)
    assert vars(K)["who"].__doc__ == "Who is calling."


def test_abstract_flag_and_non_data_descriptor():
    @abc.abstractmethod
    def f(inst, cls):
        pass

    assert mixedmethod(f).__isabstractmethod__ is True
    assert mixedmethod(lambda i, c: 0).__isabstractmethod__ is False
    k = K()
    k.who = "own"
    assert k.who == "own"


def test_non_callable_fails_on_access():
    class Bad:
        m = mixedmethod(5)

    with pytest.raises(TypeError):
        Bad.m


def test_direct_get_requires_both_arguments():
    m = vars(K)["who"]
    assert m.__get__(None, K)() == (None, K, (), {})
    with pytest.raises(TypeError):
        m.__get__(None)


def test_python_subclass():
    class Traced(mixedmethod):
        def __get__(self, inst, cls):
            return ("traced", super().__get__(inst, cls)())

    class T:
        @Traced
        def m(inst, cls):
            return cls

    assert T.m == ("traced", T) and T().m == ("traced", T)
