"""Version ranges, module tokens and token chains."""
import re
import sys
import types

import pytest
from packaging.version import InvalidVersion, Version, parse

import orvane.abstract
from orvane.abstract import token as tk
from orvane.abstract.token import AbstractToken, LegacyToken, TokenChain, VersionRange


# ---------------------------------------------------------------- VersionRange

def test_package_reexports_the_class_and_pattern_is_compiled():
    assert orvane.abstract.VersionRange is VersionRange
    assert tk.VERSION_PATTERN.pattern == r"VersionRange (?P<min>\S+)<=VER<(?P<max>\S+)"
    assert VersionRange.__bases__ == (object,)


def test_construction_keeps_arguments_and_attribute_order():
    r = VersionRange("1.0", max="2.0")
    assert list(vars(r)) == ["_min", "_max", "min", "max"]
    assert (r._min, r._max) == ("1.0", "2.0")
    assert r.min == Version("1.0") and r.max == Version("2.0")
    whole = VersionRange()
    assert whole._min is None and whole.min is tk.NegativeInfinity and whole.max is tk.Infinity


def test_open_end_texts_belong_to_their_own_end():
    r = VersionRange("-Infinity", "Infinity")
    assert r.min is tk.NegativeInfinity and r.max is tk.Infinity
    with pytest.raises(InvalidVersion):
        VersionRange("Infinity")
    with pytest.raises(InvalidVersion):
        VersionRange(None, "-Infinity")


@pytest.mark.parametrize("lo, hi, text", [
    (None, None, "VersionRange -Infinity<=VER<Infinity"),
    ("1.0", "2.0", "VersionRange 1.0<=VER<2.0"),
    ("1.0", None, "VersionRange 1.0<=VER<Infinity"),
    ("01.2.0", "3!1.0rc1", "VersionRange 1.2.0<=VER<3!1.0rc1"),
])
def test_text_form_and_round_trips(lo, hi, text):
    r = VersionRange(lo, hi)
    assert repr(r) == str(r) == text
    assert VersionRange.from_string(text) == r
    assert VersionRange.from_dict({"min": str(r.min), "max": str(r.max)}) == r


@pytest.mark.parametrize("value, inside", [
    ("1.0", True), ("1.9.9", True), ("1.5.dev1", True), ("2.0", False), ("0.9", False),
    ("2.0rc1", True),
])
def test_membership_and_equality_with_versions(value, inside):
    r = VersionRange("1.0", "2.0")
    assert (value in r) is inside
    assert (r == value) is inside
    assert (r != value) is (not inside)


VERSIONS = ["0", "1.0.dev1", "1.0a1", "1.0rc2", "1.0", "1.0.post1", "1.0+local.7", "1.0.0",
            "1.1", "1!0.5", "2.0b1", "2.0", "10.3"]


def test_membership_agrees_with_the_library_ordering():
    for lo in [None] + VERSIONS[::3]:
        for hi in VERSIONS[1::3] + [None]:
            r = VersionRange(lo, hi)
            low = parse(lo) if lo else None
            high = parse(hi) if hi else None
            for v in VERSIONS:
                pv = parse(v)
                want = (low is None or low <= pv) and (high is None or pv < high)
                assert (v in r) is want and (r == v) is want, (lo, hi, v)
                assert (r < v) is (low is None or low < pv)
            sub = VersionRange(VERSIONS[4], VERSIONS[8])
            assert (sub in r) is ((low is None or low <= sub.min) and (high is None or high >= sub.max))


def test_constructor_arguments_and_a_replaced_init(monkeypatch):
    with pytest.raises(TypeError, match=r"^VersionRange.__init__\(\) takes from 1 to 3 positional "
                                        r"arguments but 4 were given$"):
        VersionRange("1", "2", "3")
    with pytest.raises(TypeError, match="unexpected keyword argument 'low'"):
        VersionRange(low="1")
    calls = []
    original = VersionRange.__init__

    def init(self, *args, **kwargs):
        calls.append((args, kwargs))
        original(self, *args, **kwargs)

    monkeypatch.setattr(VersionRange, "__init__", init)
    assert VersionRange("1") == "1.5"
    VersionRange.from_string("VersionRange 1<=VER<2")
    assert calls == [(("1",), {}), ((), {"min": "1", "max": "2"})]


def test_none_is_never_member_or_equal_but_open_range_holds_everything():
    r = VersionRange("1.0", "2.0")
    assert None not in r and (r == None) is False  # noqa: E711
    whole = VersionRange()
    assert all(v in whole for v in ("0", "1.0", "99999.1.post3"))
    assert whole == VersionRange() and VersionRange() in whole


def test_sub_ranges_include_both_ends():
    r = VersionRange("1.0", "2.0")
    assert r in r
    assert VersionRange("1.2", "2.0") in r
    assert VersionRange("1.0", "2.1") not in r
    assert VersionRange("1.0") not in r and r in VersionRange("1.0")
    assert VersionRange("1.0", "2.0") != VersionRange("1.0", "2.1")


def test_equality_hands_the_value_to_the_parser_unchanged(monkeypatch):
    seen = []

    def spy(value):
        seen.append(value)
        return parse(str(value))

    r = VersionRange("1.0", "2.0")
    monkeypatch.setattr(tk, "parse", spy)
    marker = Version("1.5")
    assert r == marker and marker in r
    assert seen == [marker, marker]
    seen.clear()
    assert r < 3
    assert seen == ["3"]  # less-than hands over the text


def test_less_than_orders_by_lower_bound_only():
    assert VersionRange("1.0", "3.0") < VersionRange("1.1", "2.0")
    a, b = VersionRange("1.0", "2.0"), VersionRange("1.0", "5.0")
    assert not a < b and not b < a
    assert VersionRange("1.0") < "1.1" and not VersionRange("1.0") < "1.0"
    ranges = [VersionRange("3"), VersionRange("1", "9"), VersionRange("2", "2.5")]
    assert [str(r.min) for r in sorted(ranges)] == ["1", "2", "3"]
    # reflected: r > other is other < r
    assert VersionRange("2") > VersionRange("1")
    with pytest.raises(TypeError):
        VersionRange("1") <= VersionRange("2")
    with pytest.raises(InvalidVersion):
        VersionRange("1") < None


def test_unhashable():
    assert VersionRange.__hash__ is None
    with pytest.raises(TypeError):
        hash(VersionRange())
    with pytest.raises(TypeError):
        {VersionRange()}


def test_parser_errors_reach_the_caller():
    r = VersionRange("1.0", "2.0")
    for call in (lambda: "bogus" in r, lambda: r == "bogus", lambda: r < "bogus",
                 lambda: VersionRange("bogus")):
        with pytest.raises(InvalidVersion):
            call()


@pytest.mark.parametrize("text, lo, hi", [
    ("VersionRange 1.0<=VER<2.0 and some words", "1.0", "2.0"),
    ("VersionRange 1.0<=VER<2.0<=VER<3.0", "1.0<=VER<2.0", "3.0"),
    ("VersionRange -Infinity<=VER<Infinity", "-Infinity", "Infinity"),
])
def test_from_string_matches_at_the_start(text, lo, hi):
    m = tk.VERSION_PATTERN.match(text)
    assert (m["min"], m["max"]) == (lo, hi)
    if "<=VER<" in lo:
        with pytest.raises(InvalidVersion):
            VersionRange.from_string(text)
    else:
        assert VersionRange.from_string(text) == VersionRange(lo, hi)


class Text(str):
    pass


@pytest.mark.parametrize("text", [
    "VersionRange 1<=VER<2\t3", "VersionRange 1<=VER<2\xa0x", "VersionRange 1<=VER<2\u2003",
    "VersionRange 1<=VER<2\n", "VersionRange a<=VER<b<=VER<c", "VersionRange a<=VER<<=VER<",
    "VersionRange <=VER<b", "VersionRange x<=VER<", "VersionRange\t1<=VER<2", "versionrange 1<=VER<2",
    "VersionRange 1<=ver<2", "VersionRange 1<=VER<2\u00e9", "VersionRange \u00e91<=VER<\U0001f600",
    Text("VersionRange 3<=VER<4 x"), "VersionRange", "VersionRange 1<=VER<2 <=VER<3",
])
def test_from_string_splits_as_the_pattern_does(monkeypatch, text):
    m = re.compile(tk.VERSION_PATTERN.pattern).match(text)
    monkeypatch.setattr(tk, "parse", lambda v: v)
    if m is None:
        with pytest.raises(ValueError, match="^Not a VersionRange"):
            VersionRange.from_string(text)
    else:
        r = VersionRange.from_string(text)
        assert (r._min, r._max) == (m["min"], m["max"])


def test_a_replaced_pattern_takes_effect(monkeypatch):
    monkeypatch.setattr(tk, "VERSION_PATTERN", re.compile(r"(?P<min>\S+)-(?P<max>\S+)"))
    assert VersionRange.from_string("1.0-2.0") == VersionRange("1.0", "2.0")
    with pytest.raises(ValueError, match=r'^Not a VersionRange - "x" does not match "\(\?P'):
        VersionRange.from_string("x")


@pytest.mark.parametrize("text", [
    "x VersionRange 1.0<=VER<2.0", "VersionRange  1.0<=VER<2.0", "VersionRange 1.0<=VER<", "",
])
def test_from_string_refuses_other_texts(text):
    with pytest.raises(ValueError) as err:
        VersionRange.from_string(text)
    assert str(err.value) == ('Not a VersionRange - "%s" does not match '
                              '"VersionRange (?P<min>\\S+)<=VER<(?P<max>\\S+)"' % text)


def test_from_dict_forms():
    assert VersionRange.from_dict({}) == VersionRange()
    r = VersionRange.from_dict({"min": "-Infinity", "max": "Infinity", "other": 1})
    assert r == VersionRange() and r._min is None and r._max is None
    assert VersionRange.from_dict({"min": "1.0"}) == VersionRange("1.0")
    with pytest.raises(AttributeError):
        VersionRange.from_dict(["min"])


def test_class_methods_build_the_callers_class():
    class Mine(VersionRange):
        pass

    assert type(Mine.from_string("VersionRange 1<=VER<2")) is Mine
    assert type(Mine.from_dict({"max": "3"})) is Mine
    assert Mine("1", "2") == "1.5" and "1.5" in Mine("1", "2")


def test_repeated_texts_parse_to_equal_fresh_versions(monkeypatch):
    # the same text parsed again gives an equal version, and a replaced
    # parser takes effect at once
    a, b = VersionRange("1.4"), VersionRange("1.4")
    assert a.min == b.min == Version("1.4")
    calls = []
    monkeypatch.setattr(tk, "parse", lambda v: calls.append(v) or Version("7"))
    assert VersionRange("1.4").min == Version("7") and calls == ["1.4"]


# ---------------------------------------------------------------- tokens

@pytest.fixture
def make_module():
    made = []

    def make(name, token=None):
        mod = types.ModuleType(name)
        if token is not None:
            setattr(mod, "__abstract_token", token(mod) if callable(token) else token)
        sys.modules[name] = mod
        made.append(name)
        return mod

    yield make
    for name in made:
        sys.modules.pop(name, None)


def test_legacy_token():
    assert vars(LegacyToken("a.b.c")) == {"module_name": "a.b.c", "val": "c"}
    assert LegacyToken("solo").val == "solo"
    t = LegacyToken("x.y")
    assert hash(t) == hash(t) and t != LegacyToken("x.y")
    with pytest.raises(AttributeError):
        LegacyToken(5)


def test_token_attributes_and_module_lookup(make_module):
    mod = make_module("tokpkg.a.b.c")
    matches = {"os": "vexa"}
    t = AbstractToken(mod, matches)
    assert list(vars(t)) == ["modulename", "name", "matches", "legacy"]
    assert (t.modulename, t.name, t.legacy) == ("tokpkg.a.b.c", "c", None)
    assert t.matches is matches
    assert t.module is mod
    replacement = types.ModuleType("tokpkg.a.b.c")
    sys.modules["tokpkg.a.b.c"] = replacement
    assert t.module is replacement
    del sys.modules["tokpkg.a.b.c"]
    with pytest.raises(KeyError):
        t.module
    with pytest.raises(KeyError):
        t == AbstractToken(mod)
    with pytest.raises(AttributeError):
        t.module = mod
    for bad in (types.SimpleNamespace(), types.SimpleNamespace(__name__=7)):
        with pytest.raises(AttributeError):
            AbstractToken(bad)


@pytest.mark.parametrize("matches, legacy, text", [
    ({"a": 1, "b": 2}, None, "AbstractToken pkg.alpha.beta {a: 1, b: 2}"),
    ({"a": 1}, LegacyToken("pkg.x.y"), "AbstractToken pkg.alpha.beta {a: 1}"),
    ({}, LegacyToken("pkg.x.y"), "LegacyToken(y)"),
    (None, None, "AbstractToken(?)"),
    ({"v": VersionRange("1.0")}, None, "AbstractToken pkg.alpha.beta {v: VersionRange 1.0<=VER<Infinity}"),
])
def test_token_text_forms(matches, legacy, text):
    t = AbstractToken(types.SimpleNamespace(__name__="pkg.alpha.beta"), matches, legacy)
    assert repr(t) == str(t) == text


def test_token_containment():
    mod = types.SimpleNamespace(__name__="m")
    A = AbstractToken(mod, {"x": 1})
    B = AbstractToken(mod, {"x": 1, "y": 2})
    assert A in B and B not in A and A in A
    empty = AbstractToken(mod, {})
    bare = AbstractToken(mod)
    for t in (empty, bare):
        assert t not in t and t not in B and B not in t
    assert AbstractToken(mod, {"x": None}) in AbstractToken(mod, {"y": 2})
    ranged = AbstractToken(mod, {"v": VersionRange("1.0", "2.0")})
    assert AbstractToken(mod, {"v": "1.5"}) in ranged
    assert AbstractToken(mod, {"v": "2.0"}) not in ranged
    assert ranged in AbstractToken(mod, {"v": "1.5"})
    with pytest.raises(InvalidVersion):
        AbstractToken(mod, {"v": "junk"}) in ranged


def test_containment_stops_at_first_mismatch():
    class Loud:
        def __eq__(self, other):
            raise AssertionError("compared")

    mod = types.SimpleNamespace(__name__="m")
    container = AbstractToken(mod, {"a": 1, "b": 2})
    assert AbstractToken(mod, {"a": 0, "b": Loud()}) not in container


def test_containment_of_a_non_token_is_a_type_error():
    t = AbstractToken(types.SimpleNamespace(__name__="m"), {"a": 1})
    with pytest.raises(TypeError, match=r"^<class 'str'> is not AbstractToken$"):
        "a" in t


def test_token_indexing_and_equality(make_module):
    mod, other = make_module("tokpkg.one"), make_module("tokpkg.two")
    t = AbstractToken(mod, {"os": "vexa"})
    assert t["os"] == "vexa"
    with pytest.raises(KeyError):
        t["platform"]
    with pytest.raises(TypeError):
        AbstractToken(mod)["os"]
    assert t == AbstractToken(mod, {"os": "other"}) and not t != AbstractToken(mod)
    assert t != AbstractToken(other, {"os": "vexa"})
    with pytest.raises(AttributeError):
        t == "tokpkg.one"


def test_tokens_are_unhashable(make_module):
    t = AbstractToken(make_module("tokpkg.h"))
    assert AbstractToken.__hash__ is None
    with pytest.raises(TypeError):
        hash(t)
    with pytest.raises(TypeError):
        hash((1, t))


# ---------------------------------------------------------------- chains

def test_empty_chain():
    c = TokenChain()
    assert c.latest is None and c.to_tuple() == () and str(c) == repr(c) == "()"
    assert list(c) == [] and "x" not in c and None not in c


def test_chain_adopts_a_non_empty_list_only(make_module):
    mod = make_module("tokpkg.adopt", lambda m: AbstractToken(m))
    seed = [AbstractToken(make_module("tokpkg.seed"))]
    c = TokenChain(seed)
    with c.track(mod):
        assert len(seed) == 2
        seed.append("extra")
        assert c.latest == "extra"
    assert len(seed) == 2  # the newest element was popped: "extra"
    empty = []
    c2 = TokenChain(empty)
    with c2.track(mod):
        assert empty == []


@pytest.mark.parametrize("token", [None, "absent"])
def test_track_without_token_changes_nothing(make_module, token):
    mod = make_module("tokpkg.plain")
    if token is None:
        setattr(mod, "__abstract_token", None)
    c = TokenChain()
    with c.track(mod) as got:
        assert got is c and c.to_tuple() == ()
    assert c.to_tuple() == ()


def test_track_reraises_other_attribute_errors():
    class Broken:
        def __getattr__(self, name):
            raise RuntimeError("bad module")

    c = TokenChain()
    with pytest.raises(RuntimeError, match="bad module"):
        with c.track(Broken()):
            pass
    assert c.to_tuple() == ()


def test_nested_tracking(make_module):
    A = make_module("tokpkg.A", lambda m: AbstractToken(m, {"os": "vexa"}))
    B = make_module("tokpkg.B")
    C = make_module("tokpkg.C", lambda m: AbstractToken(m))
    ta, tc = getattr(A, "__abstract_token"), getattr(C, "__abstract_token")
    chain = TokenChain()
    with chain.track(A):
        assert chain.latest is ta
        with chain.track(B):
            with chain.track(C):
                assert chain.to_tuple() == (ta, tc)
                assert chain.to_tuple()[1] is tc
                assert str(chain) == "(AbstractToken tokpkg.A {os: vexa}, AbstractToken(?))"
                assert [t for t in chain] == [ta, tc]
            assert chain.to_tuple() == (ta,)
            assert str(chain) == "(AbstractToken tokpkg.A {os: vexa},)"
    assert chain.to_tuple() == ()


def test_exception_in_block_propagates_and_pops(make_module):
    mod = make_module("tokpkg.err", lambda m: AbstractToken(m))
    chain = TokenChain()
    with pytest.raises(ZeroDivisionError):
        with chain.track(mod):
            1 / 0
    assert chain.to_tuple() == ()


def test_copy_is_independent(make_module):
    A = make_module("tokpkg.cA", lambda m: AbstractToken(m))
    B = make_module("tokpkg.cB", lambda m: AbstractToken(m))

    class MyChain(TokenChain):
        pass

    chain = MyChain()
    with chain.track(A):
        dup = chain.copy()
        assert type(dup) is MyChain and dup.to_tuple()[0] is chain.latest
        with dup.track(B):
            assert len(chain.to_tuple()) == 1 and len(dup.to_tuple()) == 2
    assert dup.to_tuple() == (getattr(A, "__abstract_token"),)
    assert TokenChain().copy()._chain is not TokenChain()._chain


def test_chain_membership(make_module):
    A = make_module("tokpkg.mA", lambda m: AbstractToken(m, {"os": "vexa"}))
    other = make_module("tokpkg.mB")
    chain = TokenChain()
    with chain.track(A):
        assert getattr(A, "__abstract_token") in chain
        assert AbstractToken(A) in chain
        assert AbstractToken(other) not in chain
        assert "mA" in chain and "mB" not in chain and None not in chain
    gone = AbstractToken(make_module("tokpkg.gone"))
    chain2 = TokenChain([gone])
    assert gone in chain2  # identity first
    del sys.modules["tokpkg.gone"]
    with pytest.raises(KeyError):
        AbstractToken(A) in chain2
