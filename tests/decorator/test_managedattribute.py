"""managedattribute: class shape, constructor checks, storage and access."""
import enum
import inspect
import pickle

import pytest

import orvane.decorator as dec
from orvane.decorator import managedattribute, mixedmethod

NS = managedattribute.not_specified


def test_module_and_class_shape():
    assert dec.__all__ == ("mixedmethod", "managedattribute")
    assert type(managedattribute) is type and managedattribute.__bases__ == (object,)
    assert managedattribute.__module__ == "orvane.decorator"
    names = list(vars(managedattribute))
    order = ["Constants", "not_specified", "DefaultActions", "test_is", "test_auto_ref",
             "auto_ref", "auto_unref", "_transform", "_default_getter", "_default_deleter",
             "__init__", "copy", "__copy__", "getter", "initter", "__get__", "__set__",
             "__delete__", "__isabstractmethod__", "_inherit"]
    assert [n for n in names if n in order] == order
    assert isinstance(vars(managedattribute)["test_in"], staticmethod)


def test_enumerations():
    C, A = managedattribute.Constants, managedattribute.DefaultActions
    assert issubclass(C, enum.Enum) and issubclass(A, enum.Enum)
    assert NS is C.not_specified and NS.value == 1
    assert C.__doc__ == "Internal contants."
    assert A.__doc__.startswith("Possible actions to take when a default attribute value is required.")
    assert [(m.name, m.value) for m in A] == [
        ("function_return_default", "fdef"), ("function_set_init", "finit"),
        ("method_return_default", "fdef_method"), ("method_set_init", "finit_method"),
        ("value_return_default", "default"), ("value_set_init", "init")]
    assert C.__qualname__ == "managedattribute.Constants"
    assert pickle.loads(pickle.dumps(NS)) is NS
    assert not hasattr(managedattribute, "value_set_init")


def test_constructor_signature():
    sig = inspect.signature(managedattribute)
    assert list(sig.parameters) == [
        "fget", "fset", "fdel", "fdef", "fdef_method", "default", "finit", "finit_method",
        "init", "name", "attr", "type", "gettype", "read_only", "doc"]
    assert sig.parameters["fget"].default is NS
    assert sig.parameters["read_only"].default is False
    assert list(inspect.signature(managedattribute.__init__).parameters)[:2] == ["self", "fget"]

    class Own(managedattribute):
        def __init__(self, extra, **kwargs):
            super().__init__(**kwargs)

    assert str(inspect.signature(Own)) == "(extra, **kwargs)"
    assert Own(1, name="x").__name__ == "x"
    # fifteen positional arguments at most
    with pytest.raises(TypeError):
        managedattribute(*([NS] * 9), "x", None, None, None, False, None, 1)


class StrSub(str):
    pass


@pytest.mark.parametrize("kwargs, message", [
    ({}, "name argument missing"),
    (dict(name=StrSub("x")), "name argument not a str"),
    (dict(name=1), "name argument not a str"),
    (dict(name="x", doc=StrSub("d")), "doc argument not a str"),
    (dict(name="x", read_only=True, fset=lambda i, v: None), "read-only attributes cannot have a setter"),
    (dict(name="x", read_only=True, fdel=lambda i: None), "read-only attributes cannot have a deleter"),
    (dict(name="x", read_only=True, type=int), "read-only attributes cannot have a type"),
    (dict(name="x", fget=1), "fget argument not callable"),
    (dict(name="x", fset=1), "fset argument not callable"),
    (dict(name="x", fdel=1), "fdel argument not callable"),
    (dict(name="x", fdef=None, default=1), "fdef, fdef_method, default, finit, finit_method and init arguments are all mutually exclusive"),
    (dict(name="x", init=1, finit_method=int), "fdef, fdef_method, default, finit, finit_method and init arguments are all mutually exclusive"),
    (dict(name="x", fdef=1), "fdef argument not callable"),
    (dict(name="x", fdef_method=1), "fdef_method argument not callable"),
    (dict(name="x", finit="a"), "finit argument not callable"),
    (dict(name="x", finit_method=3), "finit_method argument not callable"),
    (dict(name="x", type=[int, str]), "type argument not callable"),
    (dict(name="x", gettype=(int, 5)), "gettype argument not callable"),
])
def test_constructor_errors(kwargs, message):
    with pytest.raises(TypeError) as err:
        managedattribute(**kwargs)
    assert str(err.value) == message


def test_constructor_check_order_and_getter_name():
    # the read-only checks run before the callable checks
    with pytest.raises(TypeError, match="^read-only attributes cannot have a setter$"):
        managedattribute(name="x", read_only=True, fset=1)
    # a getter without __name__ fails on the name before the callable check
    with pytest.raises(AttributeError):
        managedattribute(fget=object())
    with pytest.raises(TypeError, match="^fget argument not callable$"):
        managedattribute(fget=object(), name="x")


def test_fields_and_rules_storage():
    d = managedattribute(name="x", type=int, gettype=(None, str), read_only=False)
    assert d.__name__ == "x" and d.__doc__ is None
    assert d._managedattribute__type == (int,)
    assert d._managedattribute__gettype == (None, str)
    assert d._managedattribute__attr is None
    assert d._managedattribute__def is None and d._managedattribute__def_action is None
    assert managedattribute(name="x", type=())._managedattribute__type == ()
    ro = managedattribute(name="x", read_only=True, gettype=int, default=1)
    assert ro._managedattribute__set is None and ro._managedattribute__del is None
    assert ro._managedattribute__type is None


def test_getter_gives_name_and_doc():
    def speed(self):
        """The speed."""
        return 10

    d = managedattribute(speed)
    assert (d.__name__, d.__doc__, d._managedattribute__getter_doc) == ("speed", "The speed.", True)
    d = managedattribute(speed, name="rate", doc="Rate.")
    assert (d.__name__, d.__doc__, d._managedattribute__getter_doc) == ("rate", "Rate.", False)
    d = managedattribute(lambda self: 1, name="n")
    assert d.__doc__ is None and d._managedattribute__getter_doc is False


class Owner:
    x = managedattribute(name="x")
    a = managedattribute(name="a", attr="store")
    e = managedattribute(name="e", attr="")


def test_basic_storage_cycle():
    o = Owner()
    assert Owner.x is vars(Owner)["x"]
    with pytest.raises(AttributeError) as err:
        o.x
    assert err.value.args == ("x",)
    assert isinstance(err.value.__context__, AttributeError)
    o.x = 5
    assert vars(o) == {"_x": 5} and o.x == 5
    del o.x
    assert vars(o) == {}
    with pytest.raises(AttributeError) as err:
        del o.x
    assert err.value.args == ("x",)
    o.a = 1
    o.e = 2
    assert vars(o) == {"store": 1, "_e": 2}


def test_storage_through_the_instance_attribute_protocol():
    class Slotted:
        __slots__ = ("_x",)
        x = managedattribute(name="x")

    class ClassLevel:
        _x = "class value"
        x = managedattribute(name="x")

    s = Slotted()
    s.x = 3
    assert s.x == 3 and s._x == 3
    assert ClassLevel().x == "class value"

    class Refusing:
        __slots__ = ()
        x = managedattribute(name="x")

    with pytest.raises(AttributeError) as err:
        Refusing().x = 1
    assert err.value.args == ("x",)


def test_default_kinds():
    calls = []
    shared = []

    class K:
        d = managedattribute(name="d", default=shared)
        i = managedattribute(name="i", init=shared)
        fi = managedattribute(name="fi", finit=list)
        fd = managedattribute(name="fd", fdef=lambda: calls.append("fd") or len(calls))
        fm = managedattribute(name="fm", fdef_method=lambda inst: ("fm", inst))
        im = managedattribute(name="im", finit_method=lambda inst: calls.append("im") or [inst])
        n = managedattribute(name="n", default=None)
        none_fn = managedattribute(name="none_fn", fdef=None)
        none_init = managedattribute(name="none_init", finit=None)

    a, b = K(), K()
    assert a.d is shared and b.d is shared and "_d" not in vars(a)
    assert a.i is shared and b.i is shared and vars(a)["_i"] is shared
    assert a.fi == [] and a.fi is a.fi and a.fi is not b.fi
    first = a.fi
    del a.fi
    assert a.fi is not first
    assert (a.fd, a.fd) == (1, 2) and "_fd" not in vars(a)
    assert a.fm == ("fm", a)
    assert a.im == [a] and a.im == [a] and calls.count("im") == 1
    assert a.n is None
    for name in ("none_fn", "none_init"):
        with pytest.raises(AttributeError) as err:
            getattr(a, name)
        assert err.value.args == (name,)
    assert K.none_fn._managedattribute__def_action is None


def test_missing_value_is_read_once():
    reads = []

    class Fallback:
        x = managedattribute(name="x")
        y = managedattribute(name="y", default="d")

        def __getattr__(self, name):
            reads.append(name)
            if reads.count(name) > 1:
                return "second read"
            raise AttributeError(name)

    f = Fallback()
    with pytest.raises(AttributeError):
        f.x
    assert reads.count("_x") == 1
    assert f.y == "d" and reads.count("_y") == 1


def test_unknown_default_action_is_the_only_argument():
    class FalsyCallable(tuple):  # callable but false: kept as the action itself
        def __call__(self):
            return 1

    source = FalsyCallable()

    class K:
        x = managedattribute(name="x", fdef=source)

    assert K.x._managedattribute__def_action is source
    with pytest.raises(ValueError) as err:
        K().x
    assert err.value.args == (source,)


def test_rules_on_set_and_get():
    class R:
        t = managedattribute(name="t", type=int, default="5")
        g = managedattribute(name="g", init="5", gettype=int)
        bad = managedattribute(name="bad", init="x", gettype=int)
        empty = managedattribute(name="empty", type=())

    r = R()
    assert r.t == "5"  # defaults pass no rules
    r.t = "7"
    assert r.t == 7 and vars(r)["_t"] == 7
    with pytest.raises(ValueError):
        r.t = "x"
    assert r.t == 7
    assert r.g == 5 and vars(r)["_g"] == "5"
    for _ in range(2):  # stored before the rules reject it: fails every time
        with pytest.raises(AttributeError) as err:
            r.bad
        assert err.value.args == ("bad",) and isinstance(err.value.__context__, ValueError)
    assert vars(r)["_bad"] == "x"
    with pytest.raises(AttributeError, match="^can't set attribute$"):
        r.empty = 1


def test_read_only():
    class RO:
        x = managedattribute(name="x", read_only=True, gettype=int)

        def __init__(self):
            self._x = "4"

    o = RO()
    assert o.x == 4
    with pytest.raises(AttributeError, match="^can't set attribute$"):
        o.x = 1
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        del o.x


def test_own_accessors_and_error_naming():
    log = []

    def fget(inst):
        raise AttributeError

    def fget_msg(inst):
        raise AttributeError("own message")

    class A:
        x = managedattribute(name="x", fget=fget, fset=lambda i, v: log.append(v),
                             fdel=lambda i: log.append("del"))
        m = managedattribute(name="m", fget=fget_msg)
        unreadable = managedattribute(name="u", fget=None)
        k = managedattribute(name="k", fget=lambda i: {}["missing"])

    a = A()
    with pytest.raises(AttributeError) as err:
        a.x
    assert err.value.args == ("x",)
    with pytest.raises(AttributeError, match="^own message$"):
        a.m
    with pytest.raises(AttributeError, match="^unreadable attribute$"):
        a.unreadable
    with pytest.raises(KeyError):
        a.k
    a.x = 3
    del a.x
    assert log == [3, "del"] and vars(a) == {}


def test_descriptor_protocol_called_directly():
    d = managedattribute(name="x", default=1)
    o = Owner()
    assert d.__get__(None, Owner) is d
    assert d.__get__(o) == 1
    d.__set__(o, 2)
    assert o._x == 2
    d.__delete__(o)
    assert not hasattr(o, "_x")
    assert not hasattr(managedattribute, "__set_name__")


class Upper(managedattribute):
    def _transform(self, value, transforms):
        return value.upper() if isinstance(value, str) else value


class Loud(managedattribute):
    def _default_getter(self, inst):
        return "loud " + self.__name__

    def _default_setter(self, inst, value):
        inst.seen = value


class Wrapped(managedattribute):
    def __get__(self, inst, cls=None):
        if inst is None:
            return self
        return ("wrapped", super().__get__(inst, cls))


def test_python_subclass_overrides_take_effect():
    class S:
        u = Upper(name="u")
        l = Loud(name="l")
        w = Wrapped(name="w", default=2)

    s = S()
    s.u = "abc"
    assert s.u == "ABC" and s._u == "ABC"
    assert s.l == "loud l"
    s.l = 9
    assert s.seen == 9 and "_l" not in vars(s)
    assert s.w == ("wrapped", 2)
    assert type(S.u.copy()) is Upper


def test_instance_and_class_level_overrides_take_effect(monkeypatch):
    d = managedattribute(name="x", default=1)

    class T:
        x = d

    t = T()
    assert t.x == 1
    d._default_getter = lambda inst: "from instance"
    assert t.x == "from instance"
    del d._default_getter
    assert t.x == 1
    monkeypatch.setattr(managedattribute, "_transform", staticmethod(lambda v, r: ("patched", v)))
    assert t.x == 1  # defaults bypass the get rules
    t.x = 5
    assert t._x == ("patched", 5)
    monkeypatch.undo()
    t.x = 6
    assert t.x == 6


def test_pickling_owner_and_descriptor():
    o = Owner()
    o.x = [1]
    again = pickle.loads(pickle.dumps(o))
    assert again.x == [1]
    d = pickle.loads(pickle.dumps(managedattribute(name="x", default=3, type=int)))
    assert d.__name__ == "x" and d._managedattribute__def == 3 and d._managedattribute__type == (int,)


def test_mixedmethod_is_exported_and_ordinary():
    assert type(mixedmethod) is type and mixedmethod.__bases__ == (object,)


def test_reads_follow_changes_to_the_descriptors_own_fields():
    d = managedattribute(name="x", default="d")

    class T:
        x = d

    t = T()
    t._x, t.other = "stored", "other store"
    assert t.x == "stored"
    d._managedattribute__attr = "other"  # not done by the class itself, but must not be stale
    assert t.x == "other store"
    d._managedattribute__gettype = (str.upper,)
    assert t.x == "OTHER STORE"
    del t.other
    assert t.x == "d"


def test_many_descriptors_keep_their_own_settings():
    descs = [managedattribute(name="f%d" % i, default=i) for i in range(3000)]
    cls = type("Many", (), {d.__name__: d for d in descs})
    obj = cls()
    assert [getattr(obj, d.__name__) for d in descs] == list(range(3000))
    obj.f7 = "seven"
    assert obj.f7 == "seven" and obj._f7 == "seven" and obj.f8 == 8
