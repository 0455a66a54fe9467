import pytest

from orvane.harvester.util.keytrail import KeyTrail


class Name(str):
    """A parser name that counts how often the record is searched for it."""

    def __new__(cls, text):
        self = super().__new__(cls, text)
        self.hashes = 0
        return self

    def __hash__(self):
        self.hashes += 1
        return str.__hash__(self)

    __eq__ = str.__eq__


@pytest.fixture
def trail():
    t = KeyTrail(a=1, b={"c": 2})
    t.dictname = Name("tests.NoEntry")
    yield t
    KeyTrail.tracer.pop("tests.NoEntry", None)


def test_reads_of_a_trail_without_record_entry_look_the_name_up_once(trail):
    for _ in range(3):
        assert trail["a"] == 1 and trail.get("b") == {"c": 2} and trail.get("zz") is None
    # the first read found no entry; the later ones knew nothing had changed
    assert trail.dictname.hashes == 1
    assert "tests.NoEntry" not in KeyTrail.tracer


def general_path_answer(change):
    """What a trail read for the first time gives after `change`."""
    t = KeyTrail(a=1)
    t.dictname = Name("tests.NoEntry")
    change(t)
    try:
        return ("value", t["a"], sorted(KeyTrail.tracer.get("tests.NoEntry", ())))
    except KeyError as e:
        return ("KeyError", e.args)
    finally:
        KeyTrail.tracer.pop("tests.NoEntry", None)
        KeyTrail.tracer.pop("tests.Other", None)


def gain_path(t):
    t.key_map["a"] = ("a",)


def gain_entry_and_path(t):
    KeyTrail.tracer["tests.NoEntry"] = set()
    t.key_map["a"] = ("a",)


def new_key_map(t):
    t.key_map = {"a": ("x", "a")}


def new_name(t):
    KeyTrail.tracer["tests.Other"] = set()
    t.dictname = "tests.Other"
    t.key_map["a"] = ("a",)


@pytest.mark.parametrize("change", [gain_path, gain_entry_and_path, new_key_map, new_name])
def test_a_change_after_the_first_read_gives_the_general_answer(change):
    expected = general_path_answer(change)
    t = KeyTrail(a=1)
    t.dictname = Name("tests.NoEntry")
    assert t["a"] == 1  # remembered: no entry for the name
    change(t)
    try:
        got = ("value", t["a"], sorted(KeyTrail.tracer.get("tests.NoEntry", ())))
    except KeyError as e:
        got = ("KeyError", e.args)
    finally:
        other = KeyTrail.tracer.pop("tests.Other", None)
        KeyTrail.tracer.pop("tests.NoEntry", None)
    assert got == expected
    if change is new_name:
        assert other == {("a",)}
