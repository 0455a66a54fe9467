"""The compiled Sieve against a plain-Python transcription of its algorithms,
on seeded random nested data full of awkward values."""
import random
import re

import pytest

from kestro.datastructures.listdict import IndexMarker, ListDict
from orvane.utils.sieve import Sieve

NAN = float("nan")
KEYS = ["a", "b", "up", "Gi1", "1", 1, 0, 2.5, None, "", "x.y", "mtu"]
LEAVES = ["up", "down", "a", "1", 1, 0, 1.0, True, False, None, NAN, 2.5, "", "Gi1", "mtu",
          [], {}, (1, 2)]


def build(rng, depth):
    if depth == 0 or rng.random() < 0.25:
        return rng.choice(LEAVES)
    if rng.random() < 0.3:
        return [build(rng, depth - 1) for _ in range(rng.randint(1, 3))]
    return {rng.choice(KEYS): build(rng, depth - 1) for _ in range(rng.randint(1, 4))}


def datasets():
    for seed in range(60):
        rng = random.Random(seed)
        d = {rng.choice(KEYS): build(rng, 4) for _ in range(rng.randint(1, 4))}
        yield seed, d


class Ref:
    """The algorithms as plain Python over a list of entries."""

    def __init__(self, entries):
        self.paths = list(entries)

    def reconstruct(self):
        ld = ListDict()
        for e in self.paths:
            ld.append(e)
        return ld.reconstruct()

    def _subdict(self, item, n):
        node = self.reconstruct()
        for el in item.path[:n + 1]:
            node = node[el.index] if isinstance(el, IndexMarker) else node[el]
        return node

    def _list(self, value, item, fp, regex, keep, key_indices=None):
        if regex:
            return False
        for el in fp:
            if isinstance(el, IndexMarker):
                n = item.path.index(el) - 1
                if isinstance(fp[n], IndexMarker):
                    continue
                if key_indices and n not in key_indices:
                    continue
                if value == self._subdict(item, n):
                    return bool(keep)
        return not keep

    def _contains(self, value, item, keep=False, regex=False, ignore_case=False):
        fp = item.path + (item.value,)
        if isinstance(value, (list, tuple)):
            return self._list(value, item, fp, regex, keep)
        if regex:
            flags = re.IGNORECASE if ignore_case else 0
            for el in fp:
                if not isinstance(el, IndexMarker) and re.fullmatch(str(value), str(el), flags):
                    return bool(keep)
            return not keep
        return (value in fp) == bool(keep)

    def contains(self, value, regex=False, keep=True, level=None, ignore_case=False):
        first = [e for e in self.paths if self._contains(value, e, keep, regex, ignore_case)]
        if not level:
            return first
        res = []
        for e in first:
            prefix = e.path[:level]
            key = prefix[-1] if prefix else e.path[-1]
            for c in (self.paths if keep else first):
                if self._contains(key, c, keep, regex) and c not in res:
                    res.append(c)
        return res

    def _matched(self, value, fp, regex, ignore_case=False):
        out = []
        for el in fp:
            if regex and not isinstance(el, IndexMarker):
                hit = re.fullmatch(str(value), str(el), re.IGNORECASE if ignore_case else 0)
            else:
                hit = el == value
            if hit:
                out.extend(i for i, x in enumerate(fp) if x is el or x == el)
        return out

    def contains_key_value(self, key, value, key_regex=False, value_regex=False, keep=True):
        res = []
        for e in self.paths:
            fp = e.path + (e.value,)
            keys = self._matched(key, fp, key_regex)
            if keys:
                listed = isinstance(value, (list, tuple)) and self._list(
                    value, e, fp, value_regex, keep, key_indices=keys)
                vals = self._matched(value, fp, value_regex)
                found = any(k + 1 in vals for k in keys)
                if listed or found == bool(keep):
                    res.append(e)
            elif not keep:
                res.append(e)
        return res

    def _find(self, item, key):
        k = item.path.index(key)
        node = Ref([item]).reconstruct()
        for el in item.path[:k + 1]:
            node = node[0] if isinstance(el, IndexMarker) else node[el]
        if isinstance(node, dict):
            return list(node)[0]
        if isinstance(node, list):
            if len(node) == 1 and isinstance(node[0], list) and not node[0]:
                return node
            return node[0] if len(node) > 1 else []
        return node

    def get_values(self, key, conditions=None):
        values, exclude, met = [], set(), {}
        conditions = conditions or {}
        for e in self.paths:
            parent = str(e.path[:-1])
            if not conditions:
                met[parent] = True
            elif e.path[-1] in conditions:
                if e.value != conditions[e.path[-1]]:
                    met[parent] = False
                elif met.get(parent) is not False:
                    met[parent] = True
        for e in self.paths:
            if any(e.path[:n] == p for n, p in exclude):
                continue
            if (not isinstance(key, int) and key[0] == "[" and key[-1] == "]"
                    and key[1:-1].isdecimal()):
                try:
                    nxt = e[0][int(key[1:-1])]
                except IndexError:
                    continue
            else:
                try:
                    nxt = self._find(e, key)
                except ValueError:
                    continue
            if e.value == nxt and nxt not in e.path:
                if met.get(str(e.path[:-1]), False):
                    values.append(nxt)
                continue
            try:
                n = e.path.index(nxt) + 1
            except ValueError:
                n = e.path.index(key)
                nxt = self._subdict(e, n)
            exclude.add((n, e.path[:n]))
            if met.get(str(e.path[:-1]), False):
                if isinstance(nxt, (list, tuple)):
                    values.extend(nxt)
                else:
                    values.append(nxt)
        return values

    def value_operator(self, key, threshold):
        out = []
        for e in self.paths:
            try:
                v = self._find(e, key)
            except ValueError:
                continue
            try:
                f = float(v)
            except ValueError:
                raise Exception("not a number") from None
            if f > float(threshold):
                out.append(e)
        return out


def same(got, expected):
    """Same entries in the same order (the very objects)."""
    return [id(e) for e in got] == [id(e) for e in expected]


def outcome(fn):
    try:
        return "ok", fn()
    except Exception as e:  # the kind of failure must agree too
        return "raised", type(e)


def agree(mine, ref, compare):
    a, b = outcome(mine), outcome(ref)
    assert a[0] == b[0], (a, b)
    if a[0] == "raised":
        assert a[1] is b[1]
    else:
        assert compare(a[1], b[1])


QUERIES = ["up", "a", 1, 0, True, "1", None, NAN, "", [1, 2], [], ("up",), "Gi1", 2.5]


@pytest.mark.parametrize("seed, data", list(datasets()))
def test_value_filters_agree(seed, data):
    s = Sieve(data)
    ref = Ref(s.paths)
    rng = random.Random(seed)
    for value in QUERIES:
        for keep in (True, False):
            for level in (None, 1, 2, -1, 9):
                agree(lambda: s.contains(value, _contains=keep, level=level),
                      lambda: ref.contains(value, keep=keep, level=level), same)
        pattern = rng.choice([".*", "u.", "1", "G.*1", "[ab]"])
        agree(lambda: s.contains(pattern, regex=True), lambda: ref.contains(pattern, regex=True),
              same)
        agree(lambda: s.not_contains(pattern, regex=True, level=2),
              lambda: ref.contains(pattern, regex=True, keep=False, level=2), same)


@pytest.mark.parametrize("seed, data", list(datasets()))
def test_key_value_filters_agree(seed, data):
    s = Sieve(data)
    ref = Ref(s.paths)
    for key in KEYS[:8] + [IndexMarker(0)]:
        for value in QUERIES[:10] + ["a", IndexMarker(1)]:
            agree(lambda: s.contains_key_value(key, value),
                  lambda: ref.contains_key_value(key, value), same)
            agree(lambda: s.not_contains_key_value(key, value),
                  lambda: ref.contains_key_value(key, value, keep=False), same)
        agree(lambda: s.contains_key_value(".*", "u.*", key_regex=True, value_regex=True),
              lambda: ref.contains_key_value(".*", "u.*", key_regex=True, value_regex=True),
              same)


def values_equal(a, b):
    return len(a) == len(b) and all(x is y or x == y for x, y in zip(a, b))


@pytest.mark.parametrize("seed, data", list(datasets()))
def test_extraction_and_numbers_agree(seed, data):
    s = Sieve(data)
    ref = Ref(s.paths)
    for key in KEYS + ["[0]", "[1]", "[2]", "[3]", True]:
        agree(lambda: s.get_values(key), lambda: ref.get_values(key), values_equal)
        for cond in ({"up": "down"}, {1: True}, {"a": NAN}, {"mtu": []}):
            agree(lambda: s.get_values(key, conditions_key_value=cond),
                  lambda: ref.get_values(key, conditions=cond), values_equal)
        agree(lambda: s.value_operator(key, ">", 0), lambda: ref.value_operator(key, 0), same)
    # a filter result with gaps in its lists
    kept = s.contains(1)
    kref = Ref(kept.paths)
    for key in KEYS:
        agree(lambda: kept.get_values(key), lambda: kref.get_values(key), values_equal)
        agree(lambda: kept.contains([1, 2]), lambda: kref.contains([1, 2]), same)
