"""get_values on keys holding lists or dictionaries: the sub-trees rebuilt
from the entries under them give the answer of the whole rebuilt
dictionary, also where appended entries put leaves over containers, lists
over dictionaries, or equal keys of other types."""
import random

import pytest

import kestro.datastructures.listdict as listdict
from kestro.datastructures.listdict import IndexMarker
from orvane.utils.sieve import Sieve


class Whole(Sieve):
    """An override of the sub-tree read: every sub-tree from the whole
    rebuilt dictionary."""

    def _subdict(self, *a, **k):
        return super()._subdict(*a, **k)


KEYS = ["tags", "hops", "r", 1, True, 0]


def random_data(rng, depth=0):
    node = {}
    for _ in range(rng.randint(1, 4)):
        k = rng.choice(KEYS + ["a%d" % rng.randint(0, 3)])
        roll = rng.random()
        if depth < 3 and roll < 0.35:
            node[k] = random_data(rng, depth + 1)
        elif depth < 3 and roll < 0.6:
            node[k] = [random_data(rng, depth + 1) if rng.random() < 0.3 else rng.randint(0, 5)
                       for _ in range(rng.randint(0, 3))]
        else:
            node[k] = rng.choice([1, 2.0, "x", None, [], {}])
    return node


def random_pair(seed):
    rng = random.Random(seed)
    data = {"top": random_data(rng), "other": random_data(rng)}
    extra = []
    entries = list(Sieve(data).paths)
    for _ in range(rng.randint(0, 4)):
        e = rng.choice(entries)
        cut = rng.randint(1, len(e.path))
        path = e.path[:cut]
        roll = rng.random()
        if roll < 0.3:
            path = path + (IndexMarker(rng.randint(0, 2)), )  # a list where a dictionary was
        elif roll < 0.5:
            path = path + ("tags",)
        extra.append((path, rng.choice([7, "y", [], None])))
    drop = rng.random() < 0.5
    made = []
    for cls in (Sieve, Whole):
        s = cls(data)
        if drop:
            del s.paths[::3]  # gaps in the lists
        for path, value in extra:
            s.paths.append((path, value))
        made.append(s)
    return made


def outcome(s, key):
    """The values, or the error's type and text."""
    try:
        return s.get_values(key)
    except Exception as e:
        return type(e), str(e)


@pytest.mark.parametrize("seed", range(150))
def test_sub_trees_equal_the_whole_rebuild(seed):
    fast, whole = random_pair(seed)
    for key in ["tags", "hops", "r", "top", 1, True, 0]:
        assert outcome(fast, key) == outcome(whole, key), key


def test_only_the_entries_under_the_sub_trees_are_rebuilt(monkeypatch):
    data = {"routes": {"r%d" % i: {"tags": [i, i + 1], "metric": i} for i in range(5)},
            "big": {"x%d" % i: i for i in range(50)}}
    tops = []
    finish = listdict._finish

    def recorded(node):
        if not tops:
            tops.append(list(node))
        return finish(node)

    monkeypatch.setattr(listdict, "_finish", recorded)
    got = Sieve(data).get_values("tags")
    assert got == [0, 1, 1, 2, 2, 3, 3, 4, 4, 5]
    assert len(tops[0]) == 5 and "big" not in tops[0]
    tops.clear()
    assert Whole(data).get_values("tags") == got
    assert tops[0] == ["routes", "big"]


@pytest.mark.parametrize("extra", [
    [(("a", "b"), "leaf"), (("a", "b", "tags", IndexMarker(0)), 9)],
    [(("a", IndexMarker(0)), 5)],
    [(("a", "b", "tags", IndexMarker(4)), 6), (("a", "c"), [])],
])
def test_replaced_containers_above_give_the_whole_answer(extra):
    data = {"a": {"b": {"tags": [1, 2]}, "c": {"tags": [3]}}}
    got = []
    for cls in (Sieve, Whole):
        s = cls(data)
        for path, value in extra:
            s.paths.append((path, value))
        got.append(outcome(s, "tags"))
    assert got[0] == got[1]
