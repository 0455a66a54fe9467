"""managedattribute copies, redefinition decorators, abstractness, _inherit."""
import abc
import copy

import pytest

from orvane.decorator import managedattribute as M

NS = M.not_specified
EXCL = "fdef, fdef_method, default, finit, finit_method and init arguments are all mutually exclusive"


def fields(d):
    return dict(vars(d))


class O:
    pass


def test_copy_and_copy_module_reproduce_settings():
    d = M(name="x", attr="store", init=[1], type=int, gettype=(None, int), doc="Doc.")
    for c in (d.copy(), copy.copy(d), d.__copy__()):
        assert c is not d and type(c) is M
        assert fields(c) == fields(d)
    before = fields(d)
    d.copy(default=2)
    assert fields(d) == before


def test_copy_default_overrides():
    d = M(name="x", init="i")
    c = d.copy(default=5)
    o = O()
    assert c.__get__(o) == 5 and vars(o) == {}
    with pytest.raises(TypeError) as err:
        d.copy(default=1, init=2)
    assert str(err.value) == EXCL
    for c in (d.copy(fdef=None), d.copy(default=NS), M(name="y").copy()):
        with pytest.raises(AttributeError):
            c.__get__(O())
        assert c._managedattribute__def_action is None


@pytest.mark.parametrize("kwargs, message", [
    (dict(fget=1), "fget argument not callable"),
    (dict(bogus=1), None),
])
def test_copy_errors(kwargs, message):
    with pytest.raises(TypeError) as err:
        M(name="x").copy(**kwargs)
    if message:
        assert str(err.value) == message


def test_copy_read_only_and_names():
    ro = M(name="x", read_only=True)
    c = ro.copy()
    with pytest.raises(AttributeError, match="^can't set attribute$"):
        c.__set__(O(), 1)
    with pytest.raises(TypeError, match="^read-only attributes cannot have a setter$"):
        M(name="x", fset=lambda i, v: None).copy(read_only=True)
    o = O()
    M(name="x").copy(name="y").__set__(o, 1)
    M(name="x", attr="s").copy(name="y").__set__(o, 2)
    assert vars(o) == {"_y": 1, "s": 2}


def test_redefinition_decorators():
    class K:
        @M
        def speed(self):
            """Old doc."""
            return 1

        @speed.getter
        def speed(self):
            """New doc."""
            return 2

        rate = M(name="rate", doc="Fixed.")

        @rate.getter
        def other_name(self):
            """Ignored."""
            return 3

        level = M(name="level")

        @level.defaulter
        def _level_default(self):
            return ("default for", self)

        count = M(name="count")

        @count.initter
        def _count_init(self):
            return 7

    k = K()
    assert k.speed == 2 and K.speed.__doc__ == "New doc."
    assert K.other_name.__name__ == "rate" and K.other_name.__doc__ == "Fixed." and k.other_name == 3
    assert K._level_default.__name__ == "level" and k._level_default == ("default for", k)
    assert k._count_init == 7 and vars(k) == {"_count": 7}


@pytest.mark.parametrize("op", ["getter", "setter", "deleter", "defaulter", "initter"])
def test_redefinition_rejects_non_callables(op):
    with pytest.raises(TypeError) as err:
        getattr(M(name="x"), op)(5)
    assert str(err.value) == "%s argument not callable" % op


def test_redefinition_with_none():
    d = M(name="x", default=1)
    with pytest.raises(AttributeError, match="^unreadable attribute$"):
        d.getter(None).__get__(O())
    with pytest.raises(AttributeError, match="^can't set attribute$"):
        d.setter(None).__set__(O(), 1)
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        d.deleter(None).__delete__(O())
    for op in ("defaulter", "initter"):
        assert getattr(d, op)(None)._managedattribute__def_action is None


def test_subclass_copy_override_is_used_by_redefinitions():
    seen = []

    class Sub(M):
        def copy(self, **kwargs):
            seen.append(kwargs)
            return super().copy(**kwargs)

    d = Sub(name="x")
    g = d.getter(lambda i: 1)
    assert type(g) is Sub and list(seen[0]) == ["fget"]
    assert type(d._inherit(O())) is Sub and seen[-1] == {"default": NS}


def test_isabstractmethod():
    @abc.abstractmethod
    def abstract(*a):
        pass

    class Marked:
        __isabstractmethod__ = True

    for kw in ("fget", "fset", "fdel"):
        assert M(name="x", **{kw: abstract}).__isabstractmethod__ is True
    for kw in ("fdef", "finit", "fdef_method", "finit_method"):
        assert M(name="x", **{kw: abstract}).__isabstractmethod__ is True
    assert M(name="x", default=Marked()).__isabstractmethod__ is False
    assert M(name="x").__isabstractmethod__ is False
    assert M(name="x", fget=lambda i: 1).__isabstractmethod__ is False

    class Base(abc.ABC):
        @M
        @abc.abstractmethod
        def value(self):
            pass

    with pytest.raises(TypeError):
        Base()


def test_inherit_chain_and_snapshot():
    d = M(name="x")
    p, i1, leaf = O(), O(), O()
    p._x = "p"
    before = fields(d)
    c1 = d._inherit(p)
    assert fields(d) == before and list(fields(c1)) == list(before)
    assert c1.__get__(leaf) == "p"
    p._x = "q"
    assert c1.__get__(leaf) == "p"  # read when _inherit ran
    i1._x = "i1"
    assert c1._inherit(i1).__get__(leaf) == "i1"
    assert c1._inherit(O()).__get__(leaf) == "p"
    unreadable = M(name="x", fget=None)
    assert unreadable._inherit(p) is unreadable


def test_inherit_without_value_and_rejected_value():
    d = M(name="x")
    with pytest.raises(AttributeError):
        d._inherit(O()).__get__(O())
    g = M(name="x", gettype=int)
    p = O()
    p._x = "not a number"
    assert g._inherit(p)._managedattribute__def_action is None


def test_inherit_initialiser_and_custom_getter():
    d = M(name="x", finit=list)
    p = O()
    c = d._inherit(p)
    assert vars(p) == {"_x": []} and c.__get__(O()) is p._x
    custom = M(name="x", fget=lambda inst: "custom")
    assert custom._inherit(p).__get__(O()) == "custom"

    def boom():
        raise KeyError("boom")

    with pytest.raises(KeyError):
        M(name="x", fdef=boom)._inherit(O())


def test_inherit_keeps_rules_and_doc():
    def fget(inst):
        """Getter doc."""
        return inst._x

    d = M(fget, type=int, gettype=str, attr="s")
    p = O()
    p._x = 1
    c = d._inherit(p)
    assert c.__doc__ == "Getter doc." and c._managedattribute__getter_doc is True
    assert c._managedattribute__type == (int,) and c._managedattribute__attr == "s"
    plain = M(name="x", type=int, gettype=str, attr="s")
    p.s = 4
    c = plain._inherit(p)
    assert c._managedattribute__def == "4"
    o = O()
    assert c.__get__(o) == "4"  # the value default passes no rules again
    c.__set__(o, "5")
    assert o.s == 5
