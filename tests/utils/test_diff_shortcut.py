"""The walk's short cut over equal branches of plain data: taken where nothing
the walk does below can be seen, and giving the walk's own items and text."""
from copy import deepcopy
import random
import sys
import time
from collections import OrderedDict

import pytest

import orvane.utils.diff as dmod
from orvane.utils.diff import Diff, DiffList, ModifiedItem


class General(Diff):
    """Diff with an overridden hook: the walk never takes the short cut."""

    def _is_recursive(self, obj1, obj2):
        return Diff._is_recursive(self, obj1, obj2)


NAN = float("nan")
# an exclusion that matches no key here and runs no Python code, but that the
# short cut cannot see through: the walk stays the general one
OPAQUE = [type("Text", (str,), {})("no such key")]


def shape(items):
    out = []
    for i in items:
        if isinstance(i, ModifiedItem):
            out.append(("M", type(i.items).__name__, i.path, i.item, i.config, i.keep_order, shape(i.items)))
        else:
            out.append((type(i).__name__, i.sign, i.path, i.item, repr(i.value), i.config))
    return out


def outcome(cls, old, new, **kw):
    """Everything a run shows: items, texts, errors, and the inputs afterwards
    (order-insensitive lists are sorted in place)."""
    old, new = deepcopy((old, new))  # parts shared between the two stay shared
    try:
        d = cls(old, new, **kw)
        d.findDiff()
        shown = (shape(d.diffs), str(d), d.diff_string("+"), d.diff_string("-"))
    except Exception as e:  # noqa: BLE001 - the error is part of the outcome
        shown = ("raised", type(e), str(e))
    return shown + (repr(old), repr(new))


# ---------------------------------------------------------------- random data

LEAVES = [0, 1, 2, -1, 10 ** 20, True, False, 1.0, 0.0, -0.0, 2.5, None, "", "a", "b", "1", "a\nb", NAN]
KEYS = ["a", "b", "c", "ab", 1, 2, True, 0, False]
ODD_KEYS = [1.5, None, (1,)]


def leaf(rng):
    if rng.random() < 0.05:
        return float("nan")  # a NaN of its own
    return rng.choice(LEAVES)


def tree(rng, depth):
    r = rng.random()
    if depth <= 0 or r < 0.3:
        return leaf(rng)
    n = rng.randint(0, 4)
    if r < 0.7:
        keys = KEYS + (ODD_KEYS if rng.random() < 0.1 else [])
        d = {rng.choice(keys): tree(rng, depth - 1) for _ in range(n)}
        return OrderedDict(d) if rng.random() < 0.05 else d
    items = [tree(rng, depth - 1) for _ in range(n)]
    return tuple(items) if r < 0.8 else items


def equal_copy(rng, value):
    """A value equal to `value` by ==: sometimes itself, sometimes a copy with
    leaves of another type (1, 1.0, True)."""
    if rng.random() < 0.2:
        return value
    if isinstance(value, dict):
        return type(value)((k, equal_copy(rng, v)) for k, v in value.items())
    if isinstance(value, (list, tuple)):
        return type(value)(equal_copy(rng, v) for v in value)
    swaps = {1: [1.0, True], 0: [0.0, False, -0.0], True: [1, 1.0], False: [0, 0.0]}
    if type(value) in (int, bool, float) and value in swaps and rng.random() < 0.5:
        return rng.choice(swaps[value])
    return value


def changed(rng, value):
    """An equal copy of `value` with a few changes."""
    value = equal_copy(rng, value)
    if isinstance(value, dict) and value is not None:
        value = type(value)(value)
        for k in list(value):
            r = rng.random()
            if r < 0.1:
                del value[k]
            elif r < 0.2:
                value[k] = tree(rng, 2)
            elif r < 0.6:
                value[k] = changed(rng, value[k])
        if rng.random() < 0.1:
            value[rng.choice(KEYS)] = tree(rng, 2)
    elif isinstance(value, list) and value and rng.random() < 0.3:
        value = list(value)
        value[rng.randrange(len(value))] = leaf(rng)
    return value


OPTIONS = [
    {}, {"verbose": True}, {"list_order": True}, {"verbose": True, "list_order": True},
    {"mode": "add"}, {"mode": "remove"}, {"mode": "modified"},
    {"exclude": "b"}, {"exclude": ["(a.*)", "c"]}, {"exclude": [type("Text", (str,), {})("a")]},
    {"exclude": lambda key, _path: key == "c"}, {"verbose": 0}, {"list_order": 1},
]


@pytest.mark.parametrize("seed", range(6))
def test_random_pairs_match_the_general_walk(seed):
    rng = random.Random(seed)
    for _ in range(120):
        old = {rng.choice(KEYS): tree(rng, 4) for _ in range(rng.randint(1, 5))}
        new = changed(rng, old)
        kw = rng.choice(OPTIONS)
        assert outcome(Diff, old, new, **kw) == outcome(General, old, new, **kw), (old, new, kw)


# ---------------------------------------------------------------- chosen pairs

@pytest.mark.parametrize("old, new, kw", [
    # one NaN object on both sides: == holds, != holds too, so the walk reports it
    ({"x": {"v": NAN}}, {"x": {"v": NAN}}, {}),
    ({"x": [NAN]}, {"x": [NAN]}, {}),
    ({"x": {"v": 1, "w": [0]}}, {"x": {"v": True, "w": [0.0]}}, {}),
    ({"x": {"v": 1, "w": [0]}}, {"x": {"v": 1.0, "w": [False]}}, {"verbose": True}),
    # equal branches whose keys cannot be ordered: sorting them raises
    ({"x": {None: 1, 1.5: 2}}, {"x": {None: 1, 1.5: 2}}, {}),
    # order-insensitive lists below an equal branch are sorted in place, or raise
    ({"x": {"l": [3, 1, 2]}, "y": 1}, {"x": {"l": [3, 1, 2]}, "y": 2}, {"list_order": True}),
    ({"x": {"l": [None, 1.5]}}, {"x": {"l": [None, 1.5]}}, {"list_order": True}),
    ({"x": {"d": {"e": 1}}}, {"x": {"d": {"e": 1}}}, {"list_order": True}),
    # verbose keeps unchanged entries of lists beside a change
    ({"x": [1, {"a": 1}, 3]}, {"x": [1, {"a": 1}, 4]}, {"verbose": True}),
    # a dict against an equal OrderedDict, a list against an equal tuple
    ({"x": {"a": {"b": 1}}}, {"x": {"a": OrderedDict(b=1)}}, {}),
    ({"x": [1, 2]}, {"x": (1, 2)}, {}),
    ({"x": {"a": "a"}}, {"x": {"a": type("S", (str,), {})("a")}}, {}),
    # same sizes and values, other keys or another key order
    ({"x": {"a": 1, "b": 2}}, {"x": {"c": 1, "d": 2}}, {}),
    ({"x": {"a": 1, "b": 2}}, {"x": {"b": 2, "a": 1}}, {}),
    ({"x": {"a": 1, "b": {"c": 3}}}, {"x": {"b": {"c": 3}, "a": 1.0}}, {}),
])
def test_chosen_pairs_match_the_general_walk(old, new, kw):
    assert outcome(Diff, old, new, **kw) == outcome(General, old, new, **kw)


def test_nan_of_one_object_is_still_reported():
    d = Diff({"x": {"v": NAN}}, {"x": {"v": NAN}})
    d.findDiff()
    assert str(d) == " x:\n- v: nan\n+ v: nan"


# ---------------------------------------------------------------- what the walk lets outside code see

def _frames():
    f, n = sys._getframe(), 0
    while f:
        n, f = n + 1, f.f_back
    return n


def walked(d):
    """findDiff's result at its top level, or its error (the text of a diff
    this deep would meet the limit first)."""
    try:
        d.findDiff()
    except RecursionError as e:
        return ("raised", str(e))
    return [(type(i).__name__, i.path.count("\n")) for i in d.diffs]


def nested(depth, bottom):
    d = {"v": bottom}
    for _ in range(depth):
        d = {"k": d}
    return {"top": d, "t": 1}


def _first_failing_depth(bottom_new, **kw):
    """The smallest nesting at which findDiff meets the recursion limit (the
    interpreter's frame limit on 3.11, its C-level limit from 3.12 on)."""
    def fails(depth):
        return isinstance(walked(Diff(nested(depth, 1), nested(depth, bottom_new), **kw)), tuple)

    hi = 64
    while not fails(hi):
        hi *= 2
        assert hi < 1 << 17, "findDiff never met the recursion limit"
    lo = hi // 2
    while hi - lo > 1:
        mid = (lo + hi) // 2
        lo, hi = (lo, mid) if fails(mid) else (mid, hi)
    return hi


# From 3.12 the limit that stops the walk is a C-level one, which also counts
# the short calls the walk makes at every level and the short cut does not
# make (and sits thousands of levels deep, where the walk takes minutes).
@pytest.mark.skipif(sys.version_info >= (3, 12), reason="the C-level recursion limit counts calls apart")
@pytest.mark.parametrize("bottom_new", [1, 2])
def test_recursion_limit_is_met_at_the_same_depth(bottom_new):
    # an exclusion the short cut cannot see through, matching no key and
    # running no Python code: the general walk
    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(_frames() + 200)
    try:
        edge = _first_failing_depth(bottom_new, exclude=OPAQUE)
        assert _first_failing_depth(bottom_new) == edge
        seen = []
        for depth in range(max(1, edge - 12), edge + 12):
            old, new = nested(depth, 1), nested(depth, bottom_new)
            fast = walked(Diff(old, new))
            slow = walked(Diff(old, new, exclude=OPAQUE))
            assert fast == slow, depth
            seen.append(isinstance(slow, tuple))
    finally:
        sys.setrecursionlimit(limit)
    assert True in seen and False in seen  # the window spans the limit


class _Recorder:
    def __init__(self):
        self.seen = []


def _callable_exclusion(rec):
    return {"exclude": lambda key, _path: rec.seen.append((key, _path)) or False}, Diff


def _key_exclusion(rec):
    class Key:
        def __eq__(self, other):
            rec.seen.append(other)
            return False
        __hash__ = object.__hash__

        def startswith(self, prefix):
            return False
    return {"exclude": [Key()]}, Diff


def _read_fields(rec):
    class Watched(Diff):
        @property
        def verbose(self):
            rec.seen.append("verbose")
            return False

        @verbose.setter
        def verbose(self, value):
            pass
    return {}, Watched


def _getattribute(rec):
    class Watched(Diff):
        def __getattribute__(self, name):
            if name in ("exclude", "_callables", "list_order"):
                rec.seen.append(name)
            return super().__getattribute__(name)
    return {}, Watched


def _verbose_truth(rec):
    class Loud:
        def __bool__(self):
            rec.seen.append("bool")
            return False
    return {"verbose": Loud()}, Diff


@pytest.mark.parametrize("watch", [_callable_exclusion, _key_exclusion, _read_fields, _getattribute,
                                   _verbose_truth])
def test_outside_code_sees_the_whole_walk(watch):
    old = {"a": {"b": {"c": 1, "d": [1, 2]}}, "e": 1}
    new = {"a": {"b": {"c": 1, "d": [1, 2]}}, "e": 2}
    seen = []
    for base in (Diff, General):
        rec = _Recorder()
        kw, cls = watch(rec)
        cls = type("Run", (cls,), {"_is_recursive": General._is_recursive}) if base is General else cls
        d = cls(old, new, **kw)
        d.findDiff()
        seen.append((rec.seen, str(d)))
    assert seen[0] == seen[1] and seen[0][0]


@pytest.mark.parametrize("name", ["sorter", "DiffList"])
def test_replaced_module_names_see_the_whole_walk(monkeypatch, name):
    seen = []
    if name == "sorter":
        def replacement(item, sorter=dmod.sorter):
            seen.append(item)
            return sorter(item)
    else:
        class replacement(DiffList):
            def __init__(self, *args):
                seen.append(args)
                super().__init__(*args)
    old = {"a": {"b": {"c": 1}}, "e": 1}
    new = {"a": {"b": {"c": 1}}, "e": 2}
    monkeypatch.setattr(dmod, name, replacement)
    runs = []
    for cls in (Diff, General):
        seen.clear()
        runs.append((outcome(cls, old, new), list(seen)))
    assert runs[0] == runs[1] and runs[0][1]


def test_equal_branches_are_skipped():
    old = {"i%d" % i: {"a": {"b": i, "c": [1, 2, {"d": "x"}]}, "e": "y", "f": (1, "z")} for i in range(2000)}
    new = deepcopy(old)
    new["i7"]["e"] = "z"

    def best(**kw):
        times = []
        for _ in range(5):
            t0 = time.perf_counter()
            d = Diff(old, new, **kw)
            d.findDiff()
            times.append(time.perf_counter() - t0)
        return min(times), str(d)

    fast, fast_text = best()
    slow, slow_text = best(exclude=OPAQUE)
    assert fast_text == slow_text == " i7:\n- e: y\n+ e: z"
    assert fast * 3 < slow, (fast, slow)


def test_direct_walk_in_a_list_with_order_insensitive_lists():
    # inside a list every branch goes to the order-insensitive comparison
    shown = []
    for cls in (Diff, General):
        old, new = {"a": {"b": {"c": 1}}}, {"a": {"b": {"c": 1}}}
        d = cls(old, new, list_order=True)
        items = d._findDiff_obj(new, old, iterable_parent=True)
        shown.append((shape(items), repr(old), repr(new)))
    assert shown[0] == shown[1]


# ---------------------------------------------------------------- items and text built straight

def _passthrough_classes():
    """Item classes whose constructors and text go through Python: the
    module then builds and prints every item the general way."""
    made = {}
    for name in ("UnchangedItem", "AddedItem", "RemovedItem", "ModifiedItem"):
        base = getattr(dmod, name)
        made[name] = type(name, (base,), {
            "__init__": lambda self, *a, _b=base, **k: _b.__init__(self, *a, **k),
            "__str__": lambda self, _b=base: _b.__str__(self),
        })
    return made


def ref_text(item):
    """str() of an item, the ModifiedItem text written out in Python."""
    if not isinstance(item, ModifiedItem):
        return str(item)
    c = "" if item.config else ":"
    lines, r = [], 0
    if item.path:
        path_lines = item.path.splitlines()
        r = len(path_lines)
        lines += [" %s%s%s" % (" " * i, line, c) for i, line in enumerate(path_lines)]
    subs = list(item.items) if item.keep_order else sorted(item.items, key=lambda s: str(s.item))
    lines += ["\n".join(ref_text(s).splitlines()[r:]) for s in subs]
    return "\n".join(lines)


def plain_shape(items):
    """shape() with the class names left out."""
    out = []
    for i in items:
        if isinstance(i, ModifiedItem):
            out.append(("M", i.path, i.item, i.config, i.keep_order, plain_shape(i.items)))
        else:
            out.append((i.sign, i.path, i.item, repr(i.value), i.config, i.exclude))
    return out


def texts(old, new, kw):
    old, new = deepcopy((old, new))
    d = Diff(old, new, **kw)
    try:
        d.findDiff()
    except TypeError as e:  # keys that cannot be ordered
        return str(e)
    nested = [str(i) for i in d.diffs] + [str(s) for i in d.diffs if isinstance(i, ModifiedItem) for s in i.items]
    assert str(d) == "\n".join(ref_text(i) for i in d.diffs)
    return plain_shape(d.diffs), str(d), d.diff_string("+"), d.diff_string("-"), nested


@pytest.mark.parametrize("seed", range(3))
def test_items_and_text_match_items_built_through_python(monkeypatch, seed):
    rng = random.Random(100 + seed)
    cases = []
    for _ in range(80):
        old = {rng.choice(KEYS): tree(rng, 4) for _ in range(rng.randint(1, 5))}
        cases.append((old, changed(rng, old), rng.choice(OPTIONS)))
    cases.append(({"a": {"b": "x\ry", "c": "1\n"}}, {"a": {"b": "x\r\ny", "c": "\u2028"}}, {}))
    cases.append(({"a": {"b": {"c": {}}}}, {"a": {"b": {"c": {"": ""}}}}, {}))
    ours = [texts(*c) for c in cases]
    for name, cls in _passthrough_classes().items():
        monkeypatch.setattr(dmod, name, cls)
    assert [texts(*c) for c in cases] == ours


def test_replaced_item_constructor_and_text_are_used():
    class Loud(dmod.ModifiedItem):
        def __str__(self):
            return "<" + super().__str__() + ">"

    d = Diff({"a": {"b": 1}}, {"a": {"b": 2}})
    d.findDiff()
    inner = d.diffs[0].items[0]
    inner.__class__ = Loud
    # its text, less its first (path) line
    assert str(d) == " a:\n- b: 1\n+ b: 2>"


class _OddPath(str):
    def splitlines(self):
        return ["one\ntwo", "three"]


def _built(classes, case):
    """An item tree built by hand (the comparison never makes these shapes)."""
    A, M = classes["AddedItem"], classes["ModifiedItem"]
    if case == "short rest last":
        inner = M([A(item="b", path="a\nb", value=1, config=False), A(item="c", path="a\nc", value=2, config=False),
                   A(item="z", path="", value=3, config=False)])
    elif case == "short rest first":
        inner = M([A(item="b", path="a\nb", value=1, config=False), A(item="c", path="a\nc", value=2, config=False),
                   A(item="", path="", value=3, config=False)])
    elif case == "line breaks in the value":
        inner = M([A(item="b", path="a", value="x\n\n", config=False), A(item="c", path="a", value="y\r", config=False)])
    else:
        inner = M([A(item="b", path=_OddPath("p"), value=1, config=False)])
        inner.path = _OddPath("p")
    return M([M([inner], keep_order=True)])


@pytest.mark.parametrize("case", ["short rest last", "short rest first", "line breaks in the value", "odd path"])
def test_hand_built_items_print_as_through_python(case):
    own = _built({n: getattr(dmod, n) for n in ("AddedItem", "ModifiedItem")}, case)
    assert str(own) == ref_text(own) == str(_built(_passthrough_classes(), case))


@pytest.mark.parametrize("change", ["append", "replace", "verbose"])
def test_fields_changed_during_the_walk_are_seen(change):
    # a value's != changes the Diff's fields half-way through a level
    shown = []
    for cls in (Diff, General):
        class Changer:
            def __ne__(self, other):
                if change == "append":
                    d.exclude.append("z")
                elif change == "replace":
                    d.exclude = dmod.ExcludeList(["z"])
                else:
                    d.verbose = True
                return False

        old = {"a": Changer(), "b": {"z": 1, "y": [1, 2]}, "z": 1, "zz": {"q": [1]}}
        new = {"a": Changer(), "b": {"z": 2, "y": [1, 3]}, "z": 2, "zz": {"q": [1]}}
        d = cls(old, new)
        d.findDiff()
        shown.append((plain_shape(d.diffs), str(d)))
    assert shown[0] == shown[1]


@pytest.mark.parametrize("change", ["replace", "delete", "add"])
def test_values_changed_during_a_level_are_seen(change):
    # a value's != changes the compared dicts half-way through a level whose
    # keys both sides hold in the same order: the later keys see the change
    shown = []
    for cls in (Diff, General):
        class Changer:
            def __ne__(self, other):
                if change == "replace":
                    old["c"] = {"q": 2}
                    new["d"] = 3
                elif change == "delete":
                    del new["c"]
                else:
                    old["e"] = 1
                return False

        old = {"a": Changer(), "b": 1, "c": {"q": 1}, "d": 1}
        new = {"a": Changer(), "b": 2, "c": {"q": 1}, "d": 1}
        d = cls(old, new)
        try:
            d.findDiff()
            shown.append((plain_shape(d.diffs), str(d)))
        except Exception as e:  # noqa: BLE001 - the error is part of the outcome
            shown.append(("raised", type(e), str(e)))
    assert shown[0] == shown[1]
    if change == "replace":
        assert "q: 2" in shown[0][1] and "d: 3" in shown[0][1]


class Reread(Diff):
    """Diff with overridden key and value reads: every level finds its keys
    as sets and reads each value by key."""

    def _get_keys(self, obj):
        return Diff._get_keys(self, obj)

    def _get_attr(self, obj, name):
        return Diff._get_attr(self, obj, name)


@pytest.mark.parametrize("seed", range(4))
@pytest.mark.parametrize("width", [31, 32, 33, 200])
def test_wide_levels_match_the_general_walk(seed, width):
    # levels of many keys on both sides, in one order or another, around the
    # size up to which a level's values are gathered with its keys
    rng = random.Random(seed)
    for _ in range(6):
        keys = ["k%d" % i for i in range(width)] + list(range(width // 4))
        rng.shuffle(keys)
        old = {k: tree(rng, 3) for k in keys}
        r = rng.random()
        if r < 0.5:  # the same keys in the same order
            new = {k: changed(rng, v) if rng.random() < 0.1 else equal_copy(rng, v) for k, v in old.items()}
        else:
            new = changed(rng, old)
        if r > 0.8:
            new = dict(sorted(new.items(), key=lambda kv: str(kv[0])))
        nest = {"x": old, "y": {k: old for k in keys[:3]}}, {"x": new, "y": {k: new for k in keys[:3]}}
        for kw in ({}, {"verbose": True}, {"exclude": ["k1.*"]}, {"list_order": True}):
            for pair in ((old, new), nest):
                assert outcome(Diff, *pair, **kw) == outcome(General, *pair, **kw), (seed, kw)
            # the wide level itself, its keys found as sets and sorted
            flat = tuple({k: repr(v) for k, v in side.items()} for side in (old, new))
            assert outcome(Diff, *flat, **kw) == outcome(Reread, *flat, **kw), (seed, kw)


class _Shown(str):
    """A text key equal to a plain one that prints otherwise."""

    __hash__ = str.__hash__

    def __str__(self):
        return "shown " + str.__str__(self)

    __format__ = lambda self, spec: str(self)  # noqa: E731


_TIED = [frozenset({i}) for i in range(8)]  # no two order against each other


@pytest.mark.parametrize("old, new, sorter", [
    # equal keys of two types: the shown key is the one the key sets hold
    ({1: {"a": 1}}, {True: {"a": 2}}, None),
    ({True: 5, 2: 1}, {1: 6, 2: 2}, None),
    ({1.0: 1, "x": 1}, {1: 2, "x": 2}, None),
    ({1: 1, 0: 3}, {1.0: 2, False: 3, "y": 1}, None),
    ({"a": 1, "b": {"c": 1}}, {_Shown("a"): 2, "b": {_Shown("c"): 2}}, None),
    # keys that tie in the order keep the order the key sets give them
    ({k: 1 for k in _TIED}, {k: 2 for k in reversed(_TIED)}, None),
    ({k: 1 for k in _TIED[:5]}, {k: 2 for k in _TIED[3:]}, None),
    ({"b": 1, "a": 1, "c": 0}, {"a": 2, "c": 0, "b": 2, "d": 1}, lambda item: 0),
    ({"b": {"x": 1, "y": 1}}, {"b": {"y": 2, "x": 2}}, lambda item: (0, 0)),
])
def test_key_sets_of_dicts_match_reading_keys_through_the_hook(monkeypatch, old, new, sorter):
    # the walk's own reading of two dicts' keys gives the key sets that
    # _get_keys and set arithmetic give
    if sorter is not None:
        monkeypatch.setattr(dmod, "sorter", sorter)
    for kw in ({}, {"verbose": True}, {"mode": "modified"}):
        shown = outcome(Diff, old, new, **kw)
        assert shown == outcome(Reread, old, new, **kw), kw
        assert shown[0] != "raised"


@pytest.mark.parametrize("sign, path, item, value", [
    ("+", "a\nb", "c", 1),
    ("+", "a\nb", "c", {"x": {"y": 1}, "z": [1, "p\nq"]}),
    ("-", "a\r\nb\x0bc", "d", "v\u2028w"),
    ("+", "\na", "b", "x\x1cy"),
    ("+", "a\nb", "c\rd", ""),
    ("+", "a\nb", 7, None),
    ("", "a\nb", "c", 1),
    ("x\ny", "a\nb", "c", 1),
    (_Shown("+"), "a\nb", "c", 1),
    ("+", _Shown("a\nb"), "c", 1),
    ("+", "", "c", "\n"),
    ("+", "a\u2029b", "c", 2),
    ("+", "a\n\nb\n", "c", 1),
    ("+", "caf\xe9\x85x\ny", "c", 1),
    ("+", "\n".join(map(str, range(40))), "c", 1),
])
@pytest.mark.parametrize("outer_path", ["a", "a\nb", "", "a\n"])
def test_entry_lines_inside_modified_items_print_as_through_python(sign, path, item, value, outer_path):
    # an entry's lines taken straight into the lines of the items around it
    # give the text that splitting its own text gives
    def build(classes):
        A, M = classes["AddedItem"], classes["ModifiedItem"]
        e = A(item=item, path=path, value=value, config=False)
        e.sign = sign
        other = A(item="k", path=path, value=0, config=False)
        inner = M([e, other])
        outer = M([inner, A(item="z", path=outer_path, value=3, config=False)], keep_order=True)
        return dmod.DiffList([outer, inner, e])

    own = build({n: getattr(dmod, n) for n in ("AddedItem", "ModifiedItem")})
    through = build(_passthrough_classes())
    assert str(own) == "\n".join(ref_text(i) for i in own) == str(through)


class _Colliding:
    """A key hashing as the text "k1" whose comparisons are counted."""

    calls = 0

    def __hash__(self):
        return hash("k1")

    def __eq__(self, other):
        type(self).calls += 1
        return other is self

    def __lt__(self, other):
        return False

    def __repr__(self):
        return "colliding"


@pytest.mark.parametrize("old, new", [
    ({"c": {"k1": 1, "k2": 2}}, {"c": {_Colliding(): 1, "k1": 1, "k2": 3}}),
    ({"k1": 1, "k2": 2}, {_Colliding(): 0, "k1": 1, "k2": 3}),
    ({_Colliding(): 0, "k1": 1}, {"k1": 2}),
    # dicts of one size below a level: a's key looked up in b would meet it
    ({"c": {"k1": 1, "k2": 2}}, {"c": {_Colliding(): 1, "k2": 2}}),
    ({"c": {_Colliding(): 1, "k2": 2}}, {"c": {"k1": 1, "k2": 2}}),
    ({"c": {"k2": 2, _Colliding(): 1}}, {"c": {"k2": 2, "k1": 1}}),
    ({"c": {_Colliding(): 1, "k2": 2}}, {"c": {"k2": 2, "k1": 1}}),
])
def test_keys_running_code_are_compared_only_as_the_key_sets_compare_them(old, new):
    # a key whose __eq__ runs Python code sends the level to the key sets
    # before any look-up could call it
    seen = []
    for cls in (Diff, Reread):
        _Colliding.calls = 0
        shown = outcome(cls, old, new)
        seen.append((_Colliding.calls, repr(shown)))
    assert seen[0] == seen[1]
    assert seen[0][0] > 0


def _shown(cls, old, new, kw):
    try:
        d = cls(old, new, **kw)
        d.findDiff()
        return shape(d.diffs), str(d)
    except Exception as e:  # noqa: BLE001 - the error is part of the outcome
        return "raised", type(e), str(e)


def _rebuilt(rng, base, keys):
    """An equal copy of the dict `base` with its keys in `keys` order and slots
    left in its table by keys deleted on the way."""
    d = {}
    for k in keys:
        if rng.random() < 0.3:
            d["gone"] = 0
            del d["gone"]
        d[k] = equal_copy(rng, base[k])
    return d


@pytest.mark.parametrize("seed", range(4))
def test_dicts_read_in_place_match_the_general_walk(seed):
    # the short cut reads equal-sized dicts below a level straight from their
    # tables (deleted slots, another key order, text or mixed keys); the
    # copies here are not deep-copied, which would close the deleted slots
    import _octest
    rng = random.Random(seed)
    for _ in range(60):
        keys = rng.sample(["k%d" % i for i in range(12)] + [1, 2, 30], rng.randint(0, 10))
        base = {k: tree(rng, 2) for k in keys}
        sides = []
        for _ in range(2):
            order = list(keys)
            if rng.random() < 0.4:
                rng.shuffle(order)
            sides.append(_rebuilt(rng, base, order))
        if keys and rng.random() < 0.3:
            sides[1][rng.choice(keys)] = leaf(rng)
        assert all(_octest.dict_table(s) is not None for s in sides)
        old, new = {"x": sides[0], "y": 1}, {"x": sides[1], "y": 1}
        for kw in ({}, {"verbose": True}, {"exclude": ["k1"]}):
            assert _shown(Diff, old, new, kw) == _shown(General, old, new, kw), (old, new, kw)


@pytest.mark.parametrize("change", ["module name", "class", "attribute dict"])
def test_names_and_classes_changed_during_the_walk_are_seen(monkeypatch, change):
    # a value's != changes, half-way through a level, what the walk reads its
    # fields and names through: the rest of the walk sees the change
    runs = []
    for cls in (Diff, General):
        seen = []

        class Recording(DiffList):
            def __init__(self, *args):
                seen.append("list")
                super().__init__(*args)

        class Changer:
            def __ne__(self, other):
                if change == "module name":
                    monkeypatch.setattr(dmod, "DiffList", Recording)
                elif change == "class":
                    verbose = property(lambda self: seen.append("verbose") or False, lambda self, v: None)
                    d.__class__ = type("Watched", (type(d),), {"verbose": verbose})
                else:
                    d.__dict__ = dict(d.__dict__, exclude=dmod.ExcludeList(["q"]))
                return False

        old = {"a": Changer(), "b": {"z": 1, "y": [1, 2]}, "z": 1, "zz": {"q": [1], "r": {"s": 1}}}
        new = {"a": Changer(), "b": {"z": 2, "y": [1, 3]}, "z": 2, "zz": {"q": [2], "r": {"s": 1}}}
        d = cls(old, new)
        d.findDiff()
        runs.append((plain_shape(d.diffs), str(d), seen))
        monkeypatch.undo()
    assert runs[0] == runs[1]
    assert runs[0][2] or change == "attribute dict"
