"""The native short cuts against the general answers: contains(level=...)
takes each entry once (the table for entries of plain data against the
Python set), and a key is found in a path as tuple.index finds it."""
import os
import random
import subprocess
import sys
import textwrap

import pytest

from kestro.datastructures.listdict import IndexMarker
from orvane.utils.sieve import Sieve

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


class OneByOne(Sieve):
    """An override of the match test: the widening tests every pair and keeps
    its entries through the Python set."""

    def _contains(self, *a, **k):
        return super()._contains(*a, **k)


class Loud:
    """Equal to the text it carries, hashed as that text."""

    def __init__(self, text):
        self.text = text

    def __eq__(self, other):
        return other == self.text

    def __hash__(self):
        return hash(self.text)


def random_sieve(cls, rng, odd):
    names = ["Gi%d" % i for i in range(rng.randint(5, 14))]
    data = {"intf": {}}
    for n in names:
        data["intf"][n] = {
            "status": rng.choice(["up", "down"]),
            "mtu": rng.choice([1500, 9000, 1.5, True]),
            "peer": rng.choice(names),
            "vlans": [rng.choice([10, 20, None]) for _ in range(rng.randint(1, 3))],
        }
    s = cls(data)
    entries = list(s.paths)
    for e in rng.sample(entries, len(entries) // 3):
        # equal again: fresh markers, texts and numbers of other objects
        path = tuple(IndexMarker(x.index) if type(x) is IndexMarker else "".join(list(x))
                     if type(x) is str else x for x in e.path)
        value = {True: 1, 1500: 1500.0, 9000: 9000}.get(e.value, e.value) \
            if type(e.value) in (int, bool) else e.value
        s.paths.append((path, value))
    if odd:
        s.paths.append((("intf", Loud(names[0]), "status"), "down"))
    rng.shuffle(s.paths)
    return s


@pytest.mark.parametrize("seed", range(40))
def test_plain_table_and_python_set_take_the_same_entries(seed):
    rng = random.Random(seed)
    odd = seed % 4 == 0
    value = rng.choice(["down", "up", 10, None, 1500])
    keep = rng.random() < 0.8
    level = rng.choice([1, 2, 3, -1])
    got = random_sieve(Sieve, random.Random(seed), odd).contains(value, _contains=keep, level=level)
    want = random_sieve(OneByOne, random.Random(seed), odd).contains(value, _contains=keep, level=level)
    assert [tuple(e) for e in got] == [tuple(e) for e in want]
    assert len(set(map(repr, got))) <= len(got)


def test_duplicates_are_taken_once():
    s = Sieve({"intf": {"Gi%d" % i: {"s": "down", "v": [1, 2]} for i in range(6)}})
    for e in list(s.paths):
        s.paths.append((tuple(IndexMarker(x.index) if type(x) is IndexMarker else x
                              for x in e.path), float(e.value) if type(e.value) is int else e.value))
    wide = s.contains("down", level=2)
    assert len(wide) == 6 * 3
    assert [tuple(e) for e in wide] == [tuple(e) for e in OneByOne(s.var).contains("down", level=2)]


COUNT_HASHES = textwrap.dedent("""
    import sys
    from kestro.datastructures.listdict import IndexMarker
    calls = [0]
    original = IndexMarker.__hash__
    def counted(self):
        calls[0] += 1
        return original(self)
    IndexMarker.__hash__ = counted
    from orvane.utils.sieve import Sieve
    class OneByOne(Sieve):
        def _contains(self, *a, **k):
            return super()._contains(*a, **k)
    data = {"intf": {"Gi%d" % i: {"s": "down", "v": [1, 2]} for i in range(20)}}
    results = []
    for cls in (Sieve, OneByOne):
        before = calls[0]
        wide = cls(data).contains("down", level=2)
        results.append([tuple(e) for e in wide])
        print(calls[0] - before)
    assert results[0] == results[1] and len(results[0]) == 60
""")


def test_plain_table_asks_no_marker_for_its_hash():
    # the marker class as the module loads it has the counting hash
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(
        [ROOT, os.path.join(ROOT, "standins"), os.environ.get("PYTHONPATH", "")]))
    out = subprocess.run([sys.executable, "-c", COUNT_HASHES], env=env, cwd=ROOT,
                         capture_output=True, text=True, check=True).stdout.split()
    fast, general = int(out[0]), int(out[1])
    assert fast == 0 and general > 0


def test_a_replaced_marker_hash_is_asked(monkeypatch):
    calls = []
    original = IndexMarker.__hash__

    def counted(self):
        calls.append(self)
        return original(self)

    monkeypatch.setattr(IndexMarker, "__hash__", counted)
    data = {"intf": {"Gi%d" % i: {"s": "down", "v": [1, 2]} for i in range(20)}}
    wide = Sieve(data).contains("down", level=2)
    assert len(wide) == 60 and calls


class Texty(str):
    pass


class SaysEqual:
    """Equal to one text, and to nothing else."""

    def __init__(self, text):
        self.text = text

    def __eq__(self, other):
        return other == self.text

    __hash__ = None


@pytest.mark.parametrize("seed", range(30))
def test_key_position_in_a_path_is_the_first_equal_element(seed):
    # contains tests membership and _find_item_value finds the key as the
    # tuple's own `in` and index() would, whatever the kinds
    rng = random.Random(seed)
    texts = ["mtu", "name", "vrf", "1", ""]
    pool = [lambda t: t, lambda t: "".join(list(t)), Texty, SaysEqual,
            lambda t: IndexMarker(len(t)), lambda t: len(t), lambda t: float(len(t)),
            lambda t: bool(len(t) % 2), lambda t: None]
    path = tuple(rng.choice(pool)(rng.choice(texts)) for _ in range(rng.randint(1, 8)))
    key = "".join(list(rng.choice(texts)))
    s = Sieve({})
    item = (path, 1)
    s.paths.append(item)
    assert len(s.contains(key)) == (key in path + (1,))
    if key in path:
        got = s._find_item_value(item, key)
        at = path.index(key)
        want = 1 if at == len(path) - 1 else path[at + 1]
        if type(want) is IndexMarker:
            want = []
        assert got == want
    else:
        with pytest.raises(ValueError):
            s._find_item_value(item, key)
