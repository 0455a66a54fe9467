"""Property fuzzers of the compiled modules against plain-Python references
and invariants. CI runs a few dozen examples per test; a long run by hand:

    ORVANE_FUZZ_SECONDS=600 bash scripts/test tests/fuzz

(the number of examples grows with the seconds; runs are then random, not
derandomized)."""
import copy
import math
import os
import sys

import pytest
from hypothesis import HealthCheck, assume, given, settings
from hypothesis import strategies as st

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "utils"))

from dotpath_reference import reference_str_to_list  # noqa: E402
from test_sieve_reference import KEYS, LEAVES, QUERIES, Ref, agree, same, values_equal  # noqa: E402
from test_typology import Arith  # noqa: E402

from kestro.datastructures.listdict import IndexMarker  # noqa: E402
from orvane.abstract.token import VersionRange, parse  # noqa: E402
from orvane.harvester.util.conformity import Any, Path, Schema, SchemaError  # noqa: E402
from orvane.harvester.util.keytrail import KeyTrail  # noqa: E402
from orvane.utils.diff import Diff  # noqa: E402
from orvane.utils.dotpath import str_to_list  # noqa: E402
from orvane.utils.sieve import Sieve  # noqa: E402
from orvane.verdicts import flatten  # noqa: E402

SECONDS = float(os.environ.get("ORVANE_FUZZ_SECONDS", "0") or 0)
FUZZ = settings(
    max_examples=int(SECONDS * 40) if SECONDS else 40,
    deadline=None,
    database=None,
    derandomize=not SECONDS,
    suppress_health_check=list(HealthCheck),
)


def no_system_error(fn):
    """fn() returns, or raises an ordinary exception that is no SystemError."""
    try:
        return fn()
    except SystemError:
        raise
    except Exception as e:
        assert not isinstance(e.__context__, SystemError), repr(e)
        return e


# ---------------------------------------------------------------- shared data

leaves = st.sampled_from(LEAVES)
keys = st.sampled_from(KEYS)
nested = st.recursive(
    leaves,
    lambda kids: st.one_of(st.lists(kids, min_size=1, max_size=3),
                           st.dictionaries(keys, kids, min_size=1, max_size=4)),
    max_leaves=12,
)
data_dicts = st.dictionaries(keys, nested, min_size=1, max_size=4)

json_leaves = st.one_of(st.none(), st.booleans(), st.integers(-5, 5), st.text("abxy", max_size=3),
                        st.floats(allow_nan=False, allow_infinity=False, width=16))
json_like = st.recursive(
    json_leaves,
    lambda kids: st.one_of(st.lists(kids, max_size=3),
                           st.dictionaries(st.text("abcxy", min_size=1, max_size=2), kids, max_size=3)),
    max_leaves=10,
)


# ---------------------------------------------------------------- Sieve

@FUZZ
@given(data_dicts, st.sampled_from(QUERIES), st.booleans(), st.sampled_from([None, 1, 2, -1, 5]))
def test_sieve_value_filter_agrees_with_reference(data, value, keep, level):
    s = Sieve(data)
    agree(lambda: s.contains(value, _contains=keep, level=level),
          lambda: Ref(s.paths).contains(value, keep=keep, level=level), same)


@FUZZ
@given(data_dicts, st.sampled_from(KEYS + [IndexMarker(0)]), st.sampled_from(QUERIES[:10] + [IndexMarker(1)]),
       st.sampled_from([".*", "u.", "1", "[ab]", "G.*1"]))
def test_sieve_key_value_and_regex_filters_agree(data, key, value, pattern):
    s = Sieve(data)
    ref = Ref(s.paths)
    agree(lambda: s.contains_key_value(key, value), lambda: ref.contains_key_value(key, value), same)
    agree(lambda: s.not_contains_key_value(key, value),
          lambda: ref.contains_key_value(key, value, keep=False), same)
    agree(lambda: s.contains(pattern, regex=True), lambda: ref.contains(pattern, regex=True), same)


@FUZZ
@given(data_dicts, st.sampled_from(KEYS + ["[0]", "[1]", True]),
       st.sampled_from([None, {"up": "down"}, {1: True}, {"mtu": []}]))
def test_sieve_extraction_agrees_with_reference(data, key, cond):
    s = Sieve(data)
    ref = Ref(s.paths)
    agree(lambda: s.get_values(key, conditions_key_value=cond) if cond else s.get_values(key),
          lambda: ref.get_values(key, conditions=cond), values_equal)
    agree(lambda: s.value_operator(key, ">", 0), lambda: ref.value_operator(key, 0), same)


literals = st.sampled_from(["'up'", "'a'", "1", "0", "True", "None", "''", "'Gi1'", "2.5", "[1, 2]"])
calls = st.one_of(
    st.tuples(st.just("contains"), literals, st.sampled_from(["", ", level=1", ", level=-1"])),
    st.tuples(st.just("not_contains"), literals, st.just("")),
    st.tuples(st.just("contains_key_value"), literals, st.sampled_from([", 'up'", ", 1", ", 'u.*', value_regex=True"])),
)
terminal = st.sampled_from(["", ".count()", ".get_values('a')", ".get_values('mtu', index=0)",
                            ".get_values(1, index='0:2')"])


@FUZZ
@given(data_dicts, st.lists(calls, min_size=1, max_size=3), terminal)
def test_sieve_query_text_agrees_with_method_calls(data, chain, last):
    text = ".".join(f"{name}({arg}{rest})" for name, arg, rest in chain) + last

    def direct():
        cur = Sieve(data)
        for name, arg, rest in chain:
            cur = eval(f"cur.{name}({arg}{rest})", {"cur": cur})  # the test's own literal texts
        if last:
            return eval("cur" + last, {"cur": cur})
        return cur.reconstruct()

    agree(lambda: Sieve.str_to_sieve_query(data, text), direct,
          lambda a, b: a == b or repr(a) == repr(b))


@FUZZ
@given(data_dicts, st.text(alphabet="contais_gevlu()'[]{}:;.,=0123 ab-", max_size=40))
def test_sieve_query_junk_fails_plainly(data, text):
    no_system_error(lambda: Sieve.query_validator(text))
    no_system_error(lambda: Sieve.str_to_sieve_query(data, text))


# ---------------------------------------------------------------- Schema and Path

def shape_of(value):
    """The schema a value satisfies: types for leaves, dicts entered."""
    if isinstance(value, dict):
        return {k: shape_of(v) for k, v in value.items()}
    return None if value is None else type(value)


@FUZZ
@given(st.dictionaries(st.text("abc", min_size=1, max_size=2), json_like, min_size=1, max_size=4))
def test_schema_of_the_data_accepts_it_and_a_changed_leaf_fails(data):
    schema = shape_of(data)
    out = Schema(schema).validate(copy.deepcopy(data))
    assert out == data
    key = sorted(data)[0]
    changed = dict(data)
    changed[key] = object()
    assume(isinstance(schema[key], type))
    with pytest.raises(SchemaError):
        Schema(schema).validate(changed)


@FUZZ
@given(st.lists(st.one_of(st.sampled_from(["a", "ab", "x", ""]), st.integers(0, 3)), max_size=4),
       st.lists(st.booleans(), max_size=4),
       st.lists(st.sampled_from(["a", ".*", "b$", "a.", "(", "*", 1, None]), max_size=4))
def test_path_equality_against_wildcards(elems, wild, texts):
    plain = Path(tuple(elems))
    assert plain == Path(tuple(elems)) and hash(plain) == hash(tuple(elems))
    masked = tuple(Any() if w else e for e, w in zip(elems, wild)) + tuple(elems[len(wild):])
    assert Path(masked) == plain
    # patterns, bad ones included, compare or fail plainly
    no_system_error(lambda: Path(tuple(texts)) == Path(tuple(elems)))
    no_system_error(lambda: Path(tuple(texts)).is_dynamic())


# ---------------------------------------------------------------- VersionRange

release = st.lists(st.integers(0, 12), min_size=1, max_size=3).map(lambda p: ".".join(map(str, p)))
suffix = st.sampled_from(["", "a1", "b2", "rc1", ".post1", ".dev3", "+local.1"])
versions = st.tuples(st.sampled_from(["", "1!"]), release, suffix).map("".join)


@FUZZ
@given(st.one_of(st.none(), versions), st.one_of(st.none(), versions), versions)
def test_version_range_membership_agrees_with_the_library(lo, hi, v):
    r = VersionRange(lo, hi)
    low = parse(lo) if lo else None
    high = parse(hi) if hi else None
    pv = parse(v)
    want = (low is None or low <= pv) and (high is None or pv < high)
    assert (v in r) is want and (r == v) is want
    assert VersionRange.from_string(str(r)) == r


@FUZZ
@given(st.text(alphabet="0123456789.!+-abcdepilnorstuvxyIfty<=VER ", max_size=30), st.text(max_size=8))
def test_version_range_texts_fail_plainly(text, other):
    no_system_error(lambda: VersionRange.from_string(text))
    no_system_error(lambda: VersionRange(text, other))
    no_system_error(lambda: text in VersionRange("1.0", "2.0"))


# ---------------------------------------------------------------- Range

ranges = st.tuples(st.integers(-6, 6), st.integers(-6, 6), st.integers(-3, 3).filter(bool))


@FUZZ
@given(ranges, ranges, st.integers(-8, 8))
def test_range_agrees_with_builtin_range(a, b, x):
    ra, rb = Arith(*a), Arith(*b)
    pa, pb = range(*a), range(*b)
    assert (ra == rb) is (pa == pb) and (ra != rb) is (pa != pb)
    if pa == pb:
        assert hash(ra) == hash(rb)
    assert list(ra) == list(pa) and ra.count(x) == pa.count(x) and (x in ra) is (x in pa)


# ---------------------------------------------------------------- str_to_list

@FUZZ
@given(st.text(alphabet="ab1 []()(?P<x>.*)~.", max_size=30))
def test_str_to_list_agrees_with_reference(text):
    agree(lambda: list(str_to_list(text)), lambda: list(reference_str_to_list(text)),
          lambda a, b: a == b)


# ---------------------------------------------------------------- Diff

def diff_lines(a, b):
    d = Diff(a, b)
    d.findDiff()
    return d


def swapped(text):
    flip = {"+": "-", "-": "+"}
    return sorted(flip.get(line[:1], line[:1]) + line[1:] for line in text.splitlines())


dict_data = st.recursive(json_leaves, lambda kids: st.dictionaries(st.text("abc", min_size=1, max_size=2),
                                                                    kids, max_size=3), max_leaves=10)


@FUZZ
@given(st.dictionaries(st.text("abc", min_size=1, max_size=2), json_like, max_size=4))
def test_diff_of_itself_and_its_deep_copy_is_empty(x):
    assert len(diff_lines(x, x).diffs) == 0
    assert len(diff_lines(x, copy.deepcopy(x)).diffs) == 0


@FUZZ
@given(st.dictionaries(st.text("abc", min_size=1, max_size=2), dict_data, max_size=4),
       st.dictionaries(st.text("abc", min_size=1, max_size=2), dict_data, max_size=4))
def test_diff_is_empty_exactly_when_equal_and_both_directions_agree(x, y):
    forward, backward = diff_lines(x, y), diff_lines(y, x)
    assert (len(forward.diffs) == 0) is (x == y)
    assert (len(backward.diffs) == 0) is (x == y)
    # what one direction adds the other removes: the same lines, signs swapped
    assert swapped(str(forward)) == sorted(str(backward).splitlines())


# ---------------------------------------------------------------- KeyTrail

class Key:
    """Keys equal by name; on comparison they may rebind the trail's
    key_map, name or record, or empty the data they sit in."""

    def __init__(self, name, act):
        self.name, self.act = name, act

    def __hash__(self):
        return hash(self.name) & 3  # collisions, so comparisons happen

    def __eq__(self, other):
        if self.act:
            self.act()
        return isinstance(other, Key) and other.name == self.name


@FUZZ
@given(st.lists(st.text("abcd", min_size=1, max_size=2), min_size=1, max_size=6, unique=True),
       st.lists(st.tuples(st.integers(0, 5), st.sampled_from(["key_map", "dictname", "record", "data", None])),
                max_size=8))
def test_keytrail_reads_with_hostile_keys(names, reads):
    KeyTrail.tracer["fuzz"] = set()
    box = {}

    def acting(what):
        def act():
            t = box.get("t")
            if t is None:
                return
            if what == "key_map":
                t.key_map = {}
            elif what == "dictname":
                t.dictname = "fuzz"
            elif what == "record":
                KeyTrail.tracer["fuzz"] = set()
            elif what == "data":
                dict.clear(t)
        return act

    source = {Key(n, None): i for i, n in enumerate(names)}
    t = box["t"] = KeyTrail.convert(source, "fuzz")
    for idx, what in reads:
        probe = Key(names[idx % len(names)], acting(what) if what else None)
        no_system_error(lambda: t[probe])
        no_system_error(lambda: t.get(probe))
        no_system_error(lambda: list(t.items()))
        no_system_error(lambda: t.copy())
    KeyTrail.tracer.pop("fuzz", None)


# ---------------------------------------------------------------- flatten

def reference_flatten(seq):
    for item in seq:
        if isinstance(item, (list, tuple, set, range)) or (hasattr(item, "__iter__") and not isinstance(item, str)):
            yield from reference_flatten(item)
        else:
            yield item


flat_data = st.recursive(st.one_of(st.integers(), st.text("ab", max_size=2)),
                         lambda kids: st.one_of(st.lists(kids, max_size=3), st.tuples(kids, kids)),
                         max_leaves=15)


@FUZZ
@given(st.lists(flat_data, max_size=4))
def test_flatten_agrees_with_reference(seq):
    assert list(flatten(seq)) == list(reference_flatten(seq))


@FUZZ
@given(st.integers(1, 3000), st.booleans())
def test_flatten_deep_and_cyclic_input_fails_plainly(depth, cyclic):
    x = [1]
    for _ in range(depth):
        x = [x]
    if cyclic:
        inner = [2]
        inner.append(inner)
        x = [x, inner]
    result = no_system_error(lambda: list(flatten(x)))
    if cyclic or depth >= sys.getrecursionlimit():
        assert isinstance(result, RecursionError)
    else:
        assert result == [1]
