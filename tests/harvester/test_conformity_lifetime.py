"""Validation and the process around it: the cyclic collector's state, and the
schema-key cache living and dying with the schemas it describes."""
import gc
import weakref

import pytest

from orvane.harvester.util.conformity import Default, Optional, Schema, Use
from orvane.harvester.util.exceptions import SchemaMissingKeyError


@pytest.fixture
def gc_state():
    was = gc.isenabled()
    yield
    (gc.enable if was else gc.disable)()


@pytest.mark.parametrize("before, during, after", [
    (True, gc.disable, False),   # a callable's gc.disable() holds after the validation
    (False, gc.enable, True),    # and so does its gc.enable()
    (True, None, True),
    (False, None, False),
])
def test_validation_leaves_the_collector_state_alone(gc_state, before, during, after):
    (gc.enable if before else gc.disable)()
    seen = []

    def use(x):
        seen.append(gc.isenabled())  # what validation runs under
        if during:
            during()
        return x

    assert Schema({"a": Use(use), "b": {"c": int}}).validate({"a": 1, "b": {"c": 2}}) == {"a": 1, "b": {"c": 2}}
    assert seen == [before] and gc.isenabled() is after


def test_a_validated_schema_and_its_keys_are_freed():
    d = Default("b", 1)
    s = Schema({"a": int, d: int})
    assert s.validate({"a": 1}) == {"a": 1}
    refs = weakref.ref(d), weakref.ref(s)
    del d, s
    gc.collect()
    assert [r() for r in refs] == [None, None]


def test_a_schema_reaching_itself_is_collected():
    # the schema's values reach the schema: only the collector frees it, which
    # a cache holding those values would prevent
    s = Schema({"a": int})
    s.schema[Optional("self")] = Use(lambda x: s.validate(x))
    assert s.validate({"a": 1, "self": {"a": 2}}) == {"a": 1, "self": {"a": 2}}
    ref = weakref.ref(s)
    del s
    gc.collect()
    assert ref() is None


def test_fresh_schemas_leave_nothing_behind():
    def round_():
        Schema({"a": int, Default("b", 1): int, "c": {"d": str}}).validate({"a": 1, "c": {"d": "x"}})

    for _ in range(200):
        round_()
    gc.collect()
    before = len(gc.get_objects())
    for _ in range(5000):
        round_()
    gc.collect()
    assert len(gc.get_objects()) - before < 50


class CountingKey(Optional):
    """A key that counts how often the schema's key table is built over it."""
    hashes = 0

    def __hash__(self):
        CountingKey.hashes += 1
        return super().__hash__()

    __eq__ = Optional.__eq__


@pytest.fixture
def counting():
    CountingKey.hashes = 0
    return CountingKey


def test_key_table_is_kept_while_the_schema_is_unchanged(counting):
    schema = {counting("a"): int, "b": {"c": int}}
    s = Schema(schema)
    assert s.validate({"a": 1, "b": {"c": 2}}) == {"a": 1, "b": {"c": 2}}
    built = counting.hashes
    assert built > 0
    for _ in range(3):
        assert s.validate({"b": {"c": 3}}) == {"b": {"c": 3}}
    assert counting.hashes == built  # taken from the cache
    # changed behind the cache's back: the next call sees the new key
    schema["d"] = str
    with pytest.raises(SchemaMissingKeyError):
        s.validate({"b": {"c": 3}})
    assert counting.hashes > built
    assert s.validate({"b": {"c": 3}, "d": "x"}) == {"b": {"c": 3}, "d": "x"}


def test_key_table_follows_a_nested_level_and_a_marker_changed_in_place(counting):
    inner = {"c": int}
    marker = counting("m")
    s = Schema({"b": inner, marker: int})
    assert s.validate({"b": {"c": 1}, "m": 2}) == {"b": {"c": 1}, "m": 2}
    inner["e"] = int
    with pytest.raises(SchemaMissingKeyError):
        s.validate({"b": {"c": 1}})
    marker.schema = "n"  # an attribute of a key, not the dictionary
    assert s.validate({"b": {"c": 1, "e": 2}, "n": 3}) == {"b": {"c": 1, "e": 2}, "n": 3}
