"""The native short cuts against the general answers: contains(level=...)
takes each entry once (the table for entries of plain data against the
Python set), and a key is found in a path as tuple.index finds it."""
import os
import random
import subprocess
import sys
import textwrap

import pytest

from kestro.datastructures.listdict import IndexMarker, ListDict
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


@pytest.mark.parametrize("seed", range(40))
def test_membership_pass_equals_the_overridable_test(seed):
    rng = random.Random(seed)
    odd = seed % 3 == 0
    value = rng.choice(["down", "".join(list("down")), "mtu", Texty("up"), 10, 10.0, True, 1,
                        None, 1500, IndexMarker(0), Loud("up")])
    keep = rng.choice([True, False])
    got = random_sieve(Sieve, random.Random(seed), odd).contains(value, _contains=keep)
    want = random_sieve(OneByOne, random.Random(seed), odd).contains(value, _contains=keep)
    assert [tuple(e) for e in got] == [tuple(e) for e in want]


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
    from kestro.datastructures.listdict import IndexMarker, ListDict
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


class FindInPython(Sieve):
    """An override of the key look-up: every entry takes the general steps."""

    def _find_item_value(self, *a, **k):
        return super()._find_item_value(*a, **k)


def copy(x):
    """Equal to x, another object."""
    return "".join(list(x)) if type(x) is str else type(x)(str(x))


def random_leaves(rng):
    """Entries whose keys and values meet the path in every way: equal texts
    of other objects, a text subclass, numbers equal to path elements (1,
    True, 1.0), None, markers, values equal to the key, containers; many
    under the prefix or beside the path of an entry before."""
    keys = ["mtu", "name", 1, True, None, 1.0, "a", "up", 1500]
    values = ["mtu", "up", "x", 1, True, 1.0, 0, None, 2.5, [], {}, "name", 1500]
    entries = [(("first",), 0)]
    for _ in range(rng.randint(1, 40)):
        roll = rng.random()
        before = rng.choice(entries)[0]
        if roll < 0.3:
            path = list(before[:rng.randint(0, len(before))])
        elif roll < 0.6:
            path = list(before[:-1])
        else:
            path = []
        for _ in range(1 if 0.3 <= roll < 0.6 else rng.randint(1, 4)):
            roll = rng.random()
            if roll < 0.15:
                path.append(IndexMarker(rng.randint(0, 2)))
            elif roll < 0.25:
                path.append(Texty(rng.choice(["mtu", "name"])))
            elif roll < 0.35:
                path.append("".join(list(rng.choice(["mtu", "name", "up"]))))
            else:
                path.append(rng.choice(keys))
        value = rng.choice(values)
        if rng.random() < 0.5 and type(value) in (str, int):
            value = copy(value)
        entries.append((tuple(path), value))
    return entries


@pytest.mark.parametrize("seed", range(200))
def test_leaf_values_read_from_the_path_equal_the_general_steps(seed):
    rng = random.Random(seed)
    entries = random_leaves(rng)
    key = rng.choice(["mtu", "".join(list("mtu")), "name", 1, True])
    cond = rng.choice([None, None, {"name": "x"}])
    made = []
    for cls in (Sieve, FindInPython):
        s = cls({})
        for e in entries:
            s.paths.append(e)
        made.append(s)
    given = [v for _, v in entries]
    got = []
    for s in made:
        try:
            # each value with its type and whether it is an entry's very value
            got.append([(type(x), x, any(x is v for v in given))
                        for x in s.get_values(key, conditions_key_value=cond)])
        except Exception as e:
            got.append((type(e), str(e)))
    assert got[0] == got[1]


@pytest.mark.parametrize("entries, want", [
    # a value equal to an element of its path covers the entries under it
    ([(("x", "up", "mtu"), copy("up")), (("x", "up", "z", "mtu"), 5)], [copy("up")]),
    ([(("x", 1, "mtu"), True), (("x", 1, "z", "mtu"), 5)], [True]),
    ([(("x", 1500, "mtu"), copy(1500)), (("x", 1500, "z", "mtu"), 5)], [1500]),
    # the key inside the path, and a leaf equal to the key
    ([(("mtu", "a"), 1), (("mtu", "b"), 2)], ["a", "b"]),
    ([(("x", "mtu"), copy("x")), (("x", "sub", "mtu"), "q")], ["x"]),
    ([(("x", "mtu"), "mtu"), (("x", "sub", "mtu"), "q")], ["mtu", "q"]),
    # leaves that are containers, an element that answers for itself
    ([(("x", "mtu"), []), (("y", "mtu"), 3)], [[], 3]),
    ([(("x", SaysEqual("mtu")), 4), (("y", "mtu"), 3)], [4, 3]),
    ([(("x", "mtu"), {})], IndexError),
])
def test_leaf_values_beside_the_general_steps(entries, want):
    for cls in (Sieve, FindInPython):
        s = cls({})
        for e in [(("first",), 0)] + entries:
            s.paths.append(e)
        if want is IndexError:
            with pytest.raises(IndexError):
                s.get_values("mtu")
            continue
        got = s.get_values("mtu")
        assert got == want and [type(x) for x in got] == [type(x) for x in want]
        if got and got[0] == []:
            assert got[0] is not entries[0][1]  # a new list, as the one-entry rebuild gives


def shared_prefix_entries(rng):
    """Entries as a flattened dictionary gives them (runs of paths holding
    the very element objects of the path before), then entries that reuse
    those objects and differ after them: the key, a text equal to it of
    another object, a text subclass, an element that answers for itself,
    a marker, a number; shorter and longer paths than the one before."""
    words = ["mtu", "name", "up", "vrf", "a", "b"]
    def node(depth):
        out = {}
        for _ in range(rng.randint(1, 5)):
            k = rng.choice(words + [1, 2, "x%d" % rng.randint(0, 9)])
            roll = rng.random()
            if depth < 4 and roll < 0.45:
                out[k] = node(depth + 1)
            elif depth < 4 and roll < 0.55:
                out[k] = [node(depth + 1) if rng.random() < 0.5 else rng.randint(0, 3)
                          for _ in range(rng.randint(1, 3))]
            else:
                out[k] = rng.choice([1500, "up", "mtu", None, True, 2.5, "z"])
        return out
    s = Sieve({"top": node(0), "more": node(0)})
    entries = [tuple(e) for e in s.paths]
    for _ in range(rng.randint(0, 12)):
        at = rng.randrange(len(entries))
        before = entries[at][0]
        tail = rng.choice([(), ("mtu",), ("".join(list("mtu")),), (Texty("mtu"),),
                           (SaysEqual("mtu"),), (IndexMarker(0), "mtu"), (7, "name"),
                           ("mtu", "name"), ("q",)])
        path = before[:rng.randint(0, len(before))] + tail
        entries.insert(at + 1, (path, rng.choice([1, "up", "mtu", None, 2.5])))
    return entries


def holding(cls, entries):
    """A `cls` instance holding exactly `entries`, in order."""
    s = cls({})
    for e in entries:
        s.paths.append(e)
    return s


def outcome(call):
    """What call() gives, or its error's type and text."""
    try:
        return call()
    except Exception as e:
        return type(e), str(e)


@pytest.mark.parametrize("seed", range(120))
def test_leaf_values_along_shared_prefixes_equal_the_general_steps(seed):
    rng = random.Random(seed)
    entries = shared_prefix_entries(rng)
    got = []
    for cls in (Sieve, FindInPython):
        s = holding(cls, entries)
        got.append([outcome(lambda: [(type(x), x) for x in s.get_values(key)])
                    for key in ("mtu", "name", "up", "a", "x3")])
    assert got[0] == got[1]


class Backwards(ListDict):
    """An entry list walked in its own order: last entry first."""

    def __iter__(self):
        return list.__reversed__(self)


@pytest.mark.parametrize("key", ["mtu", "name", "vlans"])
def test_leaf_values_follow_an_entry_list_with_its_own_walk(key):
    data = {"intf": {"Gi%d" % i: {"mtu": 1500 + i, "name": "n%d" % i, "vlans": [i, i + 1]}
                     for i in range(30)}}
    entries = list(Sieve(data).paths)
    want = Sieve({})
    for e in reversed(entries):
        want.paths.append(e)
    s = Sieve({})
    s.paths = Backwards()
    list.extend(s.paths, entries)
    assert s.get_values(key) == want.get_values(key)
    assert s.get_values(key) != Sieve(data).get_values(key)


@pytest.mark.parametrize("seed", range(80))
def test_text_membership_along_shared_prefixes_equals_the_overridable_test(seed):
    rng = random.Random(seed)
    entries = shared_prefix_entries(rng)
    for at in rng.sample(range(len(entries)), min(3, len(entries))):
        # values that answer for themselves, or equal a text of another object
        entries[at] = (entries[at][0], rng.choice([SaysEqual("up"), Texty("up"), "".join(list("up"))]))
    got = []
    for cls in (Sieve, OneByOne):
        s = holding(cls, entries)
        got.append([[tuple(e) for e in s.contains(text, _contains=keep)]
                    for text in ("mtu", "up", "name", "".join(list("mtu")), "x3")
                    for keep in (True, False)])
    assert got[0] == got[1]


@pytest.mark.parametrize("seed", range(80))
def test_value_comparisons_along_shared_prefixes_equal_the_general_steps(seed):
    rng = random.Random(seed)
    entries = shared_prefix_entries(rng)
    nan = float("nan")
    under_key = [i for i, (path, _) in enumerate(entries) if path and path[-1] == "mtu"]
    for at in rng.sample(under_key, min(8, len(under_key))):
        # the very threshold object, a number too big for a float, numbers of other kinds
        entries[at] = (entries[at][0], rng.choice([nan, nan, 10 ** 400, 1500.0, True, "1e3", -3]))
    got = []
    for cls in (Sieve, FindInPython):
        s = holding(cls, entries)
        got.append([outcome(lambda: [tuple(e) for e in s.value_operator(key, oper, limit)])
                    for key, oper, limit in [("mtu", ">", 1000), ("mtu", "==", nan),
                                             ("name", "<=", 2), ("mtu", "!=", 1500),
                                             ("x3", ">=", 0), ("mtu", "<>", 1)]])
    assert repr(got[0]) == repr(got[1])


def test_value_comparison_of_the_very_threshold_object_is_the_comparison_itself():
    nan = float("nan")
    for cls in (Sieve, FindInPython):
        s = holding(cls, [(("a", "mtu"), 1.0), (("b", "mtu"), nan), (("c", "mtu"), 2.0)])
        assert len(s.value_operator("mtu", "==", nan)) == 0
        kept = s.value_operator("mtu", "!=", nan)
        assert [e.path for e in kept] == [("a", "mtu"), ("b", "mtu"), ("c", "mtu")]
