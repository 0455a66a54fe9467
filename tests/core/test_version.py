"""The version helpers of oc: what the caches and fast paths of the modules
stand on, checked on whichever interpreter runs the suite."""
import os
import random
import subprocess
import sys
import weakref
from collections import OrderedDict

import pytest

import _octest as t
from childenv import ROOT, child_env

PY312 = sys.version_info >= (3, 12)


def test_stamps_use_what_the_interpreter_offers():
    assert t.stamp_kind() == ("watchers" if PY312 else "version tags")


class Plain:
    pass


@pytest.mark.parametrize("change", [
    lambda d: d.__setitem__("k", 2),
    lambda d: d.__setitem__("new", 1),
    lambda d: d.__delitem__("k"),
    lambda d: d.pop("k"),
    lambda d: d.update({"u": 1}),
    lambda d: d.clear(),
    lambda d: d.setdefault("s", 1),
    lambda d: d.popitem(),
], ids=["set", "add", "del", "pop", "update", "clear", "setdefault", "popitem"])
def test_every_change_gives_a_newer_stamp(change):
    d = {"k": 1}
    s1 = t.dict_stamp(d)
    assert t.dict_stamp(d) == s1  # unchanged: the same stamp
    mark = t.stamp_now()
    assert t.dict_stamp(d) <= mark
    change(d)
    s2 = t.dict_stamp(d)
    assert s2 != s1 and s2 > mark
    assert t.dict_stamp({}) > mark  # a dictionary seen later counts as changed


@pytest.mark.parametrize("write", [
    lambda o: setattr(o, "a", 2),
    lambda o: setattr(o, "b", 3),
    lambda o: delattr(o, "a"),
    lambda o: o.__dict__.__setitem__("a", 4),
], ids=["attr", "new attr", "delattr", "dict item"])
def test_attribute_writes_reach_the_instance_dict_stamp(write):
    # 3.13 keeps attributes beside the dictionary unless it is set apart
    o = Plain()
    o.a = 1
    d = t.instance_dict(o)
    assert d is o.__dict__ and d == {"a": 1}
    s1 = t.dict_stamp(d)
    write(o)
    assert t.instance_dict(o) is d and t.dict_stamp(d) != s1
    assert d == vars(o)


def test_a_dead_dictionary_address_reused_gets_a_new_stamp():
    stamps = set()
    for _ in range(200):
        d = {"x": 1}
        stamps.add((id(d), t.dict_stamp(d)))
        del d
    assert len({s for _, s in stamps}) == 200


@pytest.mark.parametrize("cls", [Plain, type("D", (dict,), {}), type("L", (list,), {})])
def test_weak_references_are_seen(cls):
    o = cls()
    assert t.has_weakrefs(o) == 0  # a layout this build reads, not "cannot tell"
    r = weakref.ref(o)
    assert t.has_weakrefs(o) == 1
    del r
    assert t.has_weakrefs(o) == 0


def test_types_without_weak_references():
    assert t.has_weakrefs(1) == 0 and t.has_weakrefs(object()) == 0


@pytest.mark.parametrize("cls, name", [(object, "__init__"), (dict, "items"), (Plain, "__module__")])
def test_type_dict_of_static_and_heap_types(cls, name):
    d = t.type_dict(cls)
    assert type(d) is dict and d[name] is cls.__dict__[name]


def test_type_version_changes_with_the_class():
    class C:
        x = 1

    v = t.type_version(C)
    assert v and t.type_version(C) == v
    C.x = 2
    assert t.type_version(C) not in (0, v)


def test_optional_attribute_lookup():
    assert t.lookup_attr(Plain, "__module__") == (1, __name__)
    assert t.lookup_attr(Plain(), "missing") == (0, None)

    class Boom:
        @property
        def bad(self):
            raise KeyError("x")

    with pytest.raises(KeyError):
        t.lookup_attr(Boom(), "bad")


@pytest.mark.parametrize("flag, on", [([], True), (["-O"], False)])
def test_assertions_follow_the_optimisation_flag(flag, on):
    out = subprocess.run([sys.executable, *flag, "-c", "import _octest; print(_octest.assertions_on())"],
                         capture_output=True, text=True, env=child_env(os.path.join(ROOT, "tests", "core")))
    assert out.stdout.strip() == str(on), out.stderr


def test_c_slots_written_on_a_class_are_what_the_interpreter_calls():
    s = t.Slotted()
    assert s[1] == ("slot", 1) and s.__getitem__(1) == ("dunder", 1)

    class Owner:
        attr = t.Slotted()

    assert Owner().attr == "slot"

    class Sub(t.Slotted):
        pass

    assert Sub()[2] == ("dunder", 2)  # a subclass goes through the dunder

    class Own(t.Slotted):
        def __getitem__(self, key):
            return ("own", key)

    assert Own()[3] == ("own", 3)


def test_a_dunder_replaced_on_the_class_replaces_its_slot(monkeypatch):
    monkeypatch.setattr(t.Slotted, "__getitem__", lambda self, key: ("replaced", key))
    assert t.Slotted()[4] == ("replaced", 4)


class Outer:
    class Inner:
        pass


@pytest.mark.parametrize(
    "cls, name",
    [(int, "int"), (weakref.ref, "ReferenceType"), (Outer.Inner, "Inner"),
     (type("a.b.c", (), {}), "c"), (type(os), "module")],
)
def test_type_name_is_the_part_after_the_last_dot(cls, name):
    assert t.type_name(cls) == name


class Base:
    def m(self):
        pass


class Derived(Base):
    x = 1


def test_type_lookup_follows_the_mro_without_binding():
    assert t.type_lookup(Derived, "m") is Base.__dict__["m"]
    assert t.type_lookup(Derived, "x") == 1
    assert t.type_lookup(Derived, "__init__") is object.__dict__["__init__"]
    assert t.type_lookup(Derived, "missing") is None
    assert t.type_lookup(Derived, "__name__") is None  # the metatype's attribute is not looked at


def _shuffled_dicts():
    """Dicts built in many ways, each with whether it only ever held text
    keys: grown, shrunk, with slots left by deletions, copied."""
    rng = random.Random(5)
    out = [({}, True), ({"a": 1}, True), ({1: "a"}, False), (dict.fromkeys("abc"), True), ({"x": 1, 2: 3}, False)]
    for _ in range(60):
        d = {}
        text = rng.random() < 0.5
        for _ in range(rng.randint(0, 40)):
            k = "k%d" % rng.randint(0, 30)
            if not text and rng.random() < 0.5:
                k = rng.randint(0, 30)
            r = rng.random()
            if r < 0.25 and d:
                del d[rng.choice(list(d))]
            elif r < 0.3 and d:
                d.popitem()
            else:
                d[k] = object()
        out.append((d, text))
        if rng.random() < 0.3:
            out.append((dict(d), text))
    return out


@pytest.mark.parametrize("d, text", _shuffled_dicts())
def test_dict_tables_read_what_iteration_gives(d, text):
    text_keys, live = t.dict_table(d)
    assert live == list(d.items())
    if text:
        assert text_keys
    if not all(type(k) is str for k in d):
        assert not text_keys


class _Attrs:
    pass


def _split():
    # instances of one class share the keys of their attribute dicts
    a, b = _Attrs(), _Attrs()
    a.x, a.y = 1, 2
    b.x, b.y = 3, 4
    return vars(b)


@pytest.mark.parametrize("make", [
    _split,
    lambda: type("D", (dict,), {})(a=1),
    lambda: OrderedDict(a=1),
    lambda: [("a", 1)],
], ids=["split instance dict", "dict subclass", "OrderedDict", "not a dict"])
def test_only_combined_tables_of_exact_dicts_are_read(make):
    assert t.dict_table(make()) is None
