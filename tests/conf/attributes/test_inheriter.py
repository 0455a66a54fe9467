"""AttributesInheriter: values read from a chain of parents."""
import pytest

import orvane.conf.base.attributes as attrs
from orvane.conf.base.attributes import AttributesInheriter
from orvane.decorator import managedattribute


class A:
    a = 1


def test_plain_value_follows_parent_until_set_locally():
    parent = A()
    b = AttributesInheriter(parent)
    assert b.a == 1 and b.isinherited("a") is True
    parent.a = 2
    assert b.a == 2
    b.a = 3
    assert (parent.a, b.a, b.isinherited("a")) == (2, 3, False)
    del b.a
    assert b.a == 2 and b.isinherited("a") is True


def test_without_parent():
    b = AttributesInheriter(parent=None)
    assert b.parent is None and "parent" not in vars(b)
    with pytest.raises(AttributeError) as err:
        b.anything
    assert str(err.value) == "'AttributesInheriter' object has no attribute 'anything'"
    assert b.isinherited("anything") is False
    assert repr(b).endswith(" w/ parent None>") and repr(b).startswith("<AttributesInheriter object at 0x")

    class VeryLongClassNameThatGoesOnAndOnForMoreThanFiftyCharactersInTotal(AttributesInheriter):
        pass

    with pytest.raises(AttributeError) as err:
        VeryLongClassNameThatGoesOnAndOnForMoreThanFiftyCharactersInTotal(None).x
    assert str(err.value) == "'%s' object has no attribute 'x'" % (
        "VeryLongClassNameThatGoesOnAndOnForMoreThanFiftyCharactersInTotal"[:50])


def test_methods_private_names_and_none_class_entries():
    class P:
        _private = "p"

        def meth(self):
            return self

    p = P()
    p.func = len
    p.public_none = "from parent"

    class Child(AttributesInheriter):
        public_none = None

    c = Child(p)
    with pytest.raises(AttributeError):
        c.meth
    assert c.isinherited("meth") is False
    assert c.func is len
    with pytest.raises(AttributeError):
        c._private
    assert c.isinherited("_private") is False and c.isinherited("parent") is False
    assert c.public_none == "from parent"
    del p.public_none
    with pytest.raises(AttributeError):
        c.public_none


class Feature:
    speed = managedattribute(name="speed", type=int)
    ro = managedattribute(name="ro", read_only=True, default="r")
    stored = managedattribute(name="stored", attr="store_here")


def test_inherited_managed_attribute_validates_and_stores_locally():
    f = Feature()
    f.speed = "10"
    c = AttributesInheriter(f)
    assert c.speed == 10 and c.isinherited("speed") is True
    c.speed = "20"
    assert vars(c)["_speed"] == 20 and f.speed == 10 and c.isinherited("speed") is False
    with pytest.raises(ValueError):
        c.speed = "fast"
    assert c.speed == 20
    del c.speed
    assert c.speed == 10
    with pytest.raises(AttributeError, match="^can't set attribute$"):
        c.ro = 1
    assert c.ro == "r"


def test_isinherited_uses_the_real_storage_name():
    f = Feature()
    f.stored = "parent"
    c = AttributesInheriter(f)
    assert c.isinherited("stored") is True
    c.stored = "own"
    assert vars(c)["store_here"] == "own" and c.isinherited("stored") is False


def test_managed_attribute_without_value_and_default():
    c = AttributesInheriter(Feature())
    with pytest.raises(AttributeError) as err:
        c.speed
    assert err.value.args == ("speed",)
    assert c.isinherited("speed") is True


def test_three_level_chain():
    top = Feature()
    top.speed = 1
    mid = AttributesInheriter(top)
    low = AttributesInheriter(mid)
    assert low.speed == 1
    mid.speed = 2
    assert low.speed == 2 and top.speed == 1
    del mid.speed
    assert low.speed == 1
    top.speed = 3
    assert low.speed == 3  # nothing is cached


def test_own_class_declaration_cuts_inheritance():
    class Own(AttributesInheriter):
        speed = managedattribute(name="speed", default="own default")

    f = Feature()
    f.speed = 5
    o = Own(f)
    assert o.speed == "own default" and o.isinherited("speed") is False


def test_dir_lists_parent_public_names():
    class P:
        visible = 1
        _hidden = 2

    c = AttributesInheriter(P())
    names = dir(c)
    assert "visible" in names and "_hidden" not in names and "isinherited" in names

    class BadDir:
        def __dir__(self):
            raise RuntimeError("no")

    assert "isinherited" in dir(AttributesInheriter(BadDir()))


def test_delete_missing_name():
    c = AttributesInheriter(None)
    with pytest.raises(AttributeError) as err:
        del c.missing
    assert err.value.args == ("missing",) and isinstance(err.value.__context__, KeyError)


def test_cooperates_through_super():
    seen = []

    class Mixin:
        def __init__(self, **kwargs):
            seen.append(kwargs)
            super().__init__()

    class Both(AttributesInheriter, Mixin):
        pass

    b = Both(parent=A(), extra=1)
    assert seen == [{"extra": 1}] and b.a == 1
    with pytest.raises(TypeError):
        AttributesInheriter(A(), A())


def test_subclass_overrides_are_used():
    class Traced(AttributesInheriter):
        def __getattribute_inherit__(self, name, test_inherit):
            if name == "magic":
                return "test" if test_inherit else "value"
            return super().__getattribute_inherit__(name, test_inherit)

    t = Traced(A())
    assert t.magic == "value" and t.isinherited("magic") == "test" and t.a == 1


def test_pytype_lookup_function():
    class B(A):
        b = None

    assert attrs._PyType_Lookup(B, "a") == 1
    assert attrs._PyType_Lookup(B, "b") is None
    assert attrs._PyType_Lookup(B, "zz") is None
    assert attrs._PyType_Lookup(5, "a") is None
    assert isinstance(attrs._PyType_Lookup(B, "__init__"), type(object.__init__))


def test_class_lookup_goes_through_the_module_function(monkeypatch):
    seen = []
    own = attrs._PyType_Lookup

    def spy(cls, name):
        seen.append(name)
        return own(cls, name)

    monkeypatch.setattr(attrs, "_PyType_Lookup", spy)
    c = AttributesInheriter(A())
    assert c.a == 1
    c.b = 2
    del c.b
    assert seen == ["a", "b", "b"]
