import json

import pytest

from orvane.harvester.util.keytrail import KeyTrail

NAME = "tests.P"


@pytest.fixture
def trail():
    KeyTrail.tracer[NAME] = set()
    yield KeyTrail.convert({"a": {"aa": "x", "ab": [{"z": 1}]}, "b": 2}, NAME)
    KeyTrail.tracer.pop(NAME, None)


def used():
    return KeyTrail.tracer[NAME]


def test_convert_shape(trail):
    assert isinstance(trail, dict) and isinstance(trail["a"], KeyTrail)
    assert trail.key_map == {"a": ("a",), "b": ("b",)}
    assert trail["a"].key_map == {"aa": ("a", "aa"), "ab": ("a", "ab")}
    assert trail.dictname == NAME and trail["a"].dictname == NAME
    assert used() == set()
    assert json.loads(json.dumps(trail)) == {"a": {"aa": "x", "ab": [{"z": 1}]}, "b": 2}


def test_empty_and_constructor():
    e = KeyTrail.convert({}, NAME)
    assert e == {} and e.key_map == {} and e.dictname == NAME
    k = KeyTrail(a=1)
    assert k == {"a": 1} and k.key_map == {} and k.dictname is None


def test_leaf_reads_record_full_paths(trail):
    trail["a"]
    assert used() == set()
    trail["a"]["aa"]
    trail["a"]["aa"]
    trail["b"]
    assert used() == {("a", "aa"), ("b",)}
    lst = trail["a"]["ab"]
    assert type(lst) is list and type(lst[0]) is dict
    lst[0]["z"]
    assert used() == {("a", "aa"), ("b",), ("a", "ab")}


def test_views_record_the_level(trail):
    trail.values()
    assert used() == {("a",), ("b",)}
    assert list(trail["a"].keys()) == ["aa", "ab"]
    assert used() == {("a",), ("b",), ("a", "aa"), ("a", "ab")}
    assert "a" in trail and len(trail) == 2 and list(iter(trail)) == ["a", "b"]


def test_membership_and_iteration_record_nothing(trail):
    "b" in trail, len(trail), list(trail)
    assert used() == set()


def test_copy(trail):
    c = trail.copy()
    assert used() == set()
    assert c == trail and c["a"] is not trail["a"] and isinstance(c["a"], KeyTrail)
    c["a"]["aa"]
    assert used() == {("a", "aa")}
    sub = trail["a"].copy()
    sub["ab"]
    assert ("a", "ab") in used()


def test_added_key_reads_normally(trail):
    trail["new"] = 1
    assert trail["new"] == 1
    assert trail.get("new") == 1
    assert trail.get("absent") is None and used() == set()
    assert trail.get("b") == 2 and ("b",) in used()
    assert trail.pop("new") == 1 and "new" not in trail
    assert list(trail.keys()) == ["a", "b"]


@pytest.mark.parametrize("call, args, kwargs, text", [
    ("get", ("b", 0), {}, "takes 2 positional arguments but 3 were given"),
    ("get", ("absent", 0), {}, "takes 2 positional arguments but 3 were given"),
    ("get", (), {}, "missing 1 required positional argument: 'key'"),
    ("get", ("b",), {"default": 0}, "got an unexpected keyword argument 'default'"),
    ("pop", ("b", 0), {}, "takes 2 positional arguments but 3 were given"),
    ("pop", ("absent", 5), {}, "takes 2 positional arguments but 3 were given"),
    ("pop", (), {}, "missing 1 required positional argument: 'key'"),
])
def test_get_and_pop_take_exactly_one_key(trail, call, args, kwargs, text):
    with pytest.raises(TypeError) as info:
        getattr(trail, call)(*args, **kwargs)
    assert str(info.value) == "KeyTrail.%s() %s" % (call, text)
    # refused before anything is read, recorded or removed
    assert used() == set() and trail == {"a": {"aa": "x", "ab": [{"z": 1}]}, "b": 2}


def test_pop(trail):
    assert trail.pop("b") == 2 and ("b",) in used()
    with pytest.raises(KeyError):
        trail.pop("b")
    assert "b" not in trail


def test_missing_record_entry_raises():
    t = KeyTrail.convert({"a": 1}, "no.such.parser")
    with pytest.raises(KeyError) as ei:
        t["a"]
    assert ei.value.args == ("no.such.parser",)


def test_integer_keys_and_absent_key():
    KeyTrail.tracer["int"] = set()
    t = KeyTrail.convert({1: {2: "x"}}, "int")
    t[1][2]
    assert KeyTrail.tracer.pop("int") == {(1, 2)}
    with pytest.raises(KeyError):
        t[3]


def test_tracer_replaced_entry_is_used():
    KeyTrail.tracer["swap"] = set()
    t = KeyTrail.convert({"a": 1, "b": 2}, "swap")
    t["a"]
    fresh = KeyTrail.tracer["swap"] = set()
    t["b"]
    assert fresh == {("b",)}
    KeyTrail.tracer.pop("swap")


def test_parent_key_is_deep_copied():
    parent = [("x",)]
    KeyTrail.tracer["pk"] = set()
    t = KeyTrail.convert({"k": 1}, "pk", parent)
    assert t.key_map == {"k": (("x",), "k")} and parent == [("x",)]
    t2 = KeyTrail.convert({"k": 1}, "pk", [["m"]])
    assert t2.key_map["k"] == (["m"], "k")
    with pytest.raises(AttributeError):
        KeyTrail.convert([1], "pk")
    KeyTrail.tracer.pop("pk")


def test_repeated_reads_follow_changes():
    KeyTrail.tracer["rep"] = set()
    t = KeyTrail.convert({"a": 1, "b": {"c": 2}}, "rep")
    u = KeyTrail.convert({"a": 1}, "rep", ["other"])
    t["a"]
    t.key_map["a"] = ("moved",)
    t["a"]
    u["a"]
    t["a"]
    t.dictname = "rep2"
    KeyTrail.tracer["rep2"] = set()
    t["a"]
    key = "".join(["b", ""])  # an equal key that is another object
    t[key]["c"]
    # the nested level keeps its own name
    assert KeyTrail.tracer.pop("rep") == {("a",), ("moved",), ("other", "a"), ("b", "c")}
    assert KeyTrail.tracer.pop("rep2") == {("moved",)}


class Hostile:
    """Keys equal to their kind; the n-th comparison among keys sharing `script`
    (a dict: {"calls": 0, "at": n, "act": fn}) runs its act first."""

    def __init__(self, script):
        self.script = script

    def __hash__(self):
        return 1

    def __eq__(self, other):
        sc = self.script
        sc["calls"] += 1
        if sc["calls"] == sc["at"]:
            sc["act"]()
        return isinstance(other, Hostile)


def test_key_eq_dropping_key_map_mid_read():
    KeyTrail.tracer["h"] = set()
    script = {"calls": 0, "at": 2}  # 1st compare: in the trail, 2nd: in key_map
    stored = Hostile(script)
    t = KeyTrail.convert({stored: 1}, "h")
    path = t.key_map[stored]

    def act():
        t.key_map = {}
        script["reuse"] = [{i: i} for i in range(8)]  # take the freed memory over

    script["act"] = act
    assert t[Hostile(script)] == 1
    assert script["calls"] == 2
    assert KeyTrail.tracer.pop("h") == {path}


@pytest.mark.parametrize("drop, recorded", [("record set", False), ("name", True)])
def test_key_eq_dropping_record_or_name_mid_read(drop, recorded):
    KeyTrail.tracer["h2"] = set()
    script = {"calls": 0, "at": 2}
    stored = Hostile(script)
    t = KeyTrail.convert({stored: 1}, "h2")
    path = t.key_map[stored]

    def act():
        if drop == "name":
            t.dictname = "h2-other"
        else:
            KeyTrail.tracer["h2"] = set()  # frees the set the read is adding to
        script["reuse"] = [{i} for i in range(8)] + [{i: i} for i in range(8)]

    script["act"] = act
    assert t.get(Hostile(script)) == 1
    assert script["calls"] == 2
    # the path went into the set the read started with
    assert KeyTrail.tracer.pop("h2") == ({path} if recorded else set())


def test_copy_survives_name_dropped_while_converting():
    t = KeyTrail.convert({"a": 1}, "h3")
    t.dictname = "".join(["h3", "-copy"])  # only the instance holds this name

    class Step:
        def __deepcopy__(self, memo):  # copying the parent path drops the name
            t.dictname = None
            return self

    t.key_map = {"a": (Step(), "a")}
    c = t.copy()
    assert c.dictname == "h3-copy" and c == {"a": 1}


@pytest.mark.parametrize("parent, kind", [(("x",), "tuple"), ("ab", "str"), (5, "int"), (b"x", "bytes")])
def test_convert_parent_key_that_cannot_be_appended_to(parent, kind):
    with pytest.raises(AttributeError, match=f"^'{kind}' object has no attribute 'append'$"):
        KeyTrail.convert({"a": 1}, "p", parent)
    # it fails at the first key: an empty level converts
    assert KeyTrail.convert({}, "p", parent) == {}


def test_convert_parent_key_list_subclass_uses_its_append():
    import copy

    class Path(list):
        def append(self, k):
            list.append(self, f"<{k}>")

    def expected(parent, key):
        p = copy.deepcopy(parent)
        p.append(key)
        return tuple(p)

    root = Path(["r"])
    t = KeyTrail.convert({"a": {"b": 1}}, "p", root)
    assert t.key_map == {"a": expected(root, "a")}
    assert t["a"].key_map == {"b": expected(Path(expected(root, "a")), "b")}


def test_record_through_mapping_key_map_and_non_set_record():
    class Record(list):
        add = list.append

    KeyTrail.tracer["h4"] = Record()
    t = KeyTrail.convert({"a": 1, "b": 2}, "h4")
    from collections import UserDict

    t.key_map = UserDict({"a": ("A",)})
    assert t["a"] == 1 and t["b"] == 2  # "b" has no path: recorded nothing
    assert KeyTrail.tracer.pop("h4") == [("A",)]
