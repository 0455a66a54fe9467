"""Query-path splitting, regex-item checks and loading by dotted name."""
import random
import re
import sys
import textwrap
from collections import deque

import pytest

from orvane.utils import dotpath
from orvane.utils.dotpath import load_attribute, str_to_list, structure_verifier

from dotpath_reference import reference_str_to_list


@pytest.mark.parametrize("path, items", [
    ("", []),
    ("   ", []),
    ("a", ["a"]),
    ("a.b.c", ["a.b.c"]),
    ("[a][b c][0]", ["a", "b c", 0]),
    ("a[b][c]", ["a", "b", "c"]),
    ("[a][b][c]", ["a", "b", "c"]),
    ("a[b c d]", ["a", "b c d"]),
    ("a[b  c]", ["a", "b  c"]),
    ("[a][ b c ]", ["a", "b c "]),
    ("a[b\tc]", ["a", "b", "c"]),
    ("x[a b].y a b", ["x", "a b", ".y", "a b"]),
    ("[a b][x a b c]", ["a b", "x", "a b", "c"]),
    ("[x a b c][a b]", ["x a b c", "a b"]),
    ("a b[c]", ["a b", "c"]),
    ("a b", ["a", "b"]),
    ("[a][(e[0-9]+)][b]", ["a", "(e[0-9]+)", "b"]),
    ("[a][(x y)][b]", ["a", "(x", "y)", "b"]),
    ("[a][(x~y)][b]", ["a", "(x y)", "b"]),
    ("(a)(a)", ["(a)(a)"]),
    ("((a)b)", ["((a)b)"]),
    ("a[b (c) d]", ["a", "b (c) d"]),
    ("[(a) b]", ["(a)", "b"]),
    ("[a][(x\ny)]", ["a", "(x", "y)"]),
    ("[a][b~c]", ["a", "b c"]),
    ("[info][interfaces][GigabitEthernet0/0/1][ipv4 address]",
     ["info", "interfaces", "GigabitEthernet0/0/1", "ipv4 address"]),
    ("é[ü ö][ß]", ["é", "ü ö", "ß"]),
    ("[日本 語][0]", ["日本 語", 0]),
])
def test_str_to_list_items(path, items):
    result = str_to_list(path)
    assert type(result) is deque
    assert list(result) == items
    assert [type(i) for i in result] == [type(i) for i in items]


@pytest.mark.parametrize("key, value", [
    ("007", 7), ("-3", -3), ("+3", 3), ("1_000", 1000), ("~5~", 5), ("٣", 3),
    ("1.0", "1.0"), ("0x10", "0x10"), ("1 2", "1 2"), ("1__0", "1__0"), ("_1", "_1"),
    ("1_", "1_"), ("+", "+"), ("-", "-"), ("9" * 5000, "9" * 5000),
])
def test_integer_items_read_as_int_does(key, value):
    assert list(str_to_list("[k][%s]" % key)) == ["k", value]


def test_fresh_queue_each_call_and_keyword_argument():
    first = str_to_list(string="[a][b]")
    first.append("x")
    assert list(str_to_list("[a][b]")) == ["a", "b"]


@pytest.mark.parametrize("bad, text", [
    (None, "expected string or bytes-like object, got 'NoneType'"),
    (b"[a]", "cannot use a string pattern on a bytes-like object"),
    (["a"], "expected string or bytes-like object, got 'list'"),
])
def test_str_to_list_refuses_non_text(bad, text):
    with pytest.raises(TypeError, match=re.escape(text)):
        str_to_list(bad)


def test_str_to_list_matches_reference_on_random_paths():
    rnd = random.Random(1234)
    alphabet = "ab1_0 ()[]~\t\n.-+é\x1c\xa0\u2003٣𝟘ª"
    for _ in range(20000):
        path = "".join(rnd.choice(alphabet) for _ in range(rnd.randint(0, 14)))
        assert str_to_list(path) == reference_str_to_list(path), repr(path)


def test_deque_is_read_from_the_module(monkeypatch):
    class Recorder(deque):
        pass
    monkeypatch.setattr(dotpath, "deque", Recorder)
    result = str_to_list("[a][1]")
    assert type(result) is Recorder and list(result) == ["a", 1]


# ---------------------------------------------------------------- structure_verifier

@pytest.mark.parametrize("path", [
    "[a][(.*)][b]", "[a][(x|y)][(]", "[a][(x~y)]", "[a][b]", "", "[a][0]",
])
def test_structure_verifier_accepts(path):
    assert structure_verifier(path, {"any": "data"}) is None


@pytest.mark.parametrize("path, key", [
    ("[a][(x][b]", "(x"),
    ("[a][(.*)][(]", "("),
    ("[a][0][(]", "("),
    ("[a][(x y)]", "(x"),
])
def test_structure_verifier_rejects_bad_regex(path, key):
    with pytest.raises(ValueError) as err:
        structure_verifier(string=path, data=None)
    assert str(err.value) == "'%s' is not a valid regex expression" % key
    assert isinstance(err.value.__cause__, re.error)


def test_structure_verifier_errors_pass_through():
    with pytest.raises(TypeError):
        structure_verifier("[a]")
    with pytest.raises(TypeError, match="expected string"):
        structure_verifier(None, {})


# ---------------------------------------------------------------- load_attribute

@pytest.fixture
def packages(tmp_path, monkeypatch):
    """A plain package `plainpkg` and an abstraction package `abspkg.lib`."""
    def write(rel, body=""):
        path = tmp_path / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(textwrap.dedent(body))

    write("plainpkg/__init__.py", """
        class x:
            class y:
                pass
        def f():
            return "f"
        def __getattr__(name):
            if name == "nolookup":
                raise LookupError("not here")
            if name == "boom":
                raise RuntimeError("boom")
            raise AttributeError(name)
        """)
    write("plainpkg/mod.py", "VALUE = 42\n")
    write("abspkg/__init__.py")
    write("abspkg/lib/__init__.py", "__abstract_pkg = True\n")
    write("abspkg/lib/ha.py", "class HA:\n    where = 'generic'\n")
    write("abspkg/lib/vexa/__init__.py")
    write("abspkg/lib/vexa/ha.py", "class HA:\n    where = 'vexa'\n")
    write("flagged/__init__.py", "__abstract_pkg = ''\nvalue = 'direct'\n")
    monkeypatch.syspath_prepend(str(tmp_path))
    yield
    for name in list(sys.modules):
        if name.split(".")[0] in ("plainpkg", "abspkg", "flagged"):
            del sys.modules[name]


class Device(object):
    def __init__(self, name, os=None):
        self.name = name
        self.os = os


def test_walk_of_plain_package(packages):
    import plainpkg
    assert load_attribute("plainpkg", "x.y") is plainpkg.x.y
    assert load_attribute("plainpkg", attr_name="x.missing") is plainpkg.x
    assert load_attribute("plainpkg", "missing.x") is plainpkg.x
    assert load_attribute("plainpkg", "") is plainpkg
    assert load_attribute("plainpkg", "x..y") is plainpkg.x.y
    # other errors of one name are passed over, including LookupError
    assert load_attribute("plainpkg", "nolookup.boom.f")() == "f"
    # submodules are not imported by the walk
    assert load_attribute("plainpkg", "mod") is plainpkg


def test_false_abstract_flag_walks_directly(packages):
    assert load_attribute("flagged", "value") == "direct"


def test_abstraction_package_resolved_for_device(packages, monkeypatch):
    assert load_attribute("abspkg.lib", "ha.HA", Device("R1", os="vexa")).where == "vexa"
    assert load_attribute("abspkg.lib", "ha.HA", Device("R2", os="other")).where == "generic"

    calls = []

    class Recording(object):
        def __init__(self, name):
            self.name = name

        def __getattr__(self, name):
            calls.append(name)
            return Recording(name)

    class FakeLookup(object):
        @staticmethod
        def from_device(device, **kwargs):
            calls.append((device, sorted(kwargs["packages"])))
            return Recording("root")

    monkeypatch.setattr(dotpath, "Lookup", FakeLookup)
    device = Device("R1")
    assert load_attribute("abspkg.lib", "x.y", device).name == "y"
    assert calls == [(device, ["lib"]), "lib", "x", "y"]


def test_abstraction_lookup_failure(packages):
    with pytest.raises(LookupError) as err:
        load_attribute("abspkg.lib", "nothere.HA", Device("R1", os="vexa"))
    assert str(err.value) == "Could not find abspkg.lib.nothere.HA for device R1"
    assert err.value.__cause__ is None
    assert "abstraction package" in str(err.value.__context__)
    with pytest.raises(LookupError, match="^Could not find abspkg.lib.nothere for device None$"):
        load_attribute("abspkg.lib", "nothere")


def test_lookup_error_without_the_words_is_passed_over(packages, monkeypatch):
    class Root(object):
        lib = type("Lib", (), {"y": 5})

        def __getattr__(self, name):
            raise KeyError(name)  # a LookupError, but not the lookup's failure

    monkeypatch.setattr(dotpath, "Lookup", type("L", (), {"from_device": staticmethod(
        lambda device, packages: Root())}))
    assert load_attribute("abspkg.lib", "x.y", Device("R1")) == 5


def test_interrupts_in_the_walk_pass_through(packages, monkeypatch):
    class Root(object):
        def __getattr__(self, name):
            raise KeyboardInterrupt

    monkeypatch.setattr(dotpath, "Lookup", type("L", (), {"from_device": staticmethod(
        lambda device, packages: Root())}))
    with pytest.raises(KeyboardInterrupt):
        load_attribute("abspkg.lib", "x", Device("R1"))


def test_module_mode(packages):
    import plainpkg.mod
    assert load_attribute(None, "plainpkg.mod.VALUE") == 42
    assert load_attribute("", "plainpkg.f")() == "f"
    with pytest.raises(AttributeError) as err:
        load_attribute(None, "plainpkg.mod.missing")
    assert str(err.value) == "Couldn't find 'missing' in '%s'" % plainpkg.mod
    assert isinstance(err.value.__cause__, AttributeError)


def test_module_mode_errors(packages):
    with pytest.raises(ValueError):
        load_attribute(None, "nodot")
    assert "nodot" not in sys.modules
    with pytest.raises(ModuleNotFoundError):
        load_attribute(None, "no_such_module_here.x")
    with pytest.raises(ModuleNotFoundError):
        load_attribute("no_such_pkg_here", "x")
    with pytest.raises(TypeError):
        load_attribute("plainpkg")
    with pytest.raises(TypeError):
        load_attribute("a", "b", None, None)


def test_error_of_the_pkg_truth_test_passes_through(packages):
    class Truthless(object):
        def __bool__(self):
            raise ZeroDivisionError("no truth")

    with pytest.raises(ZeroDivisionError):
        load_attribute(Truthless(), "plainpkg.f")
