"""Caches of the modules that trust a dictionary while its stamp is unchanged:
each sees a change made behind its back at the next call, on every interpreter
(version tags on 3.11, dictionary watchers from 3.12 on)."""
import abc
import collections.abc

import pytest

from orvane.harvester.util.keytrail import KeyTrail
from orvane.verdicts import _verdicts as v


@pytest.fixture
def record():
    KeyTrail.tracer["watch"] = set()
    yield KeyTrail.tracer["watch"]
    KeyTrail.tracer.pop("watch", None)


@pytest.mark.parametrize("change, read, path", [
    (lambda t: t.key_map.__setitem__("b", ("moved",)), "b", ("moved",)),
    (lambda t: setattr(t, "key_map", {"a": ("z",), "b": ("y",)}), "a", ("z",)),
    (lambda t: vars(t).__setitem__("key_map", {"a": ("w",), "b": ("v",)}), "a", ("w",)),
], ids=["key_map item", "key_map attribute", "instance dict item"])
def test_keytrail_last_read_follows_the_key_map(record, change, read, path):
    t = KeyTrail.convert({"a": 1, "b": 2}, "watch")
    for _ in range(2):  # the second read comes from the last-read cache
        t["a"], t["b"]
    assert record == {("a",), ("b",)}
    record.clear()
    change(t)
    t[read]
    assert path in record


def test_keytrail_last_read_follows_the_tracer(record):
    t = KeyTrail.convert({"a": 1}, "watch")
    t["a"], t["a"]
    fresh = KeyTrail.tracer["watch"] = set()
    t["a"]
    assert fresh == {("a",)}


class OnlyLists(abc.ABC):
    @classmethod
    def __subclasshook__(cls, c):
        return issubclass(c, list)


def test_flatten_follows_collections_abc_iterable(monkeypatch):
    data = [(1, 2), [3, [4]]]
    assert list(v.flatten(data)) == [1, 2, 3, 4]
    assert list(v.flatten(data)) == [1, 2, 3, 4]  # resolved names cached
    monkeypatch.setattr(collections.abc, "Iterable", OnlyLists)
    assert list(v.flatten(data)) == [(1, 2), 3, 4]
    monkeypatch.undo()
    assert list(v.flatten(data)) == [1, 2, 3, 4]


def test_flatten_follows_its_module_globals(monkeypatch):
    data = ["ab", ["cd"]]
    assert list(v.flatten(data)) == ["ab", "cd"]
    monkeypatch.setattr(v, "isstr", lambda s: False)  # text is then iterated too
    with pytest.raises(RecursionError):
        list(v.flatten(data))
