"""The walker frame and the package walks of orvane.json.cataloger."""
import logging
import os
import pathlib
import re
import sys

import textwrap

import pytest
import yaml

from orvane.abstract.token import AbstractToken
from orvane.json import cataloger as c

from catalog_fixtures import tree  # noqa: F401  (fixture)

WALKERS = [c.MakeParsers, c.MakeApis, c.MakeClean, c.MakeOps]
HANDLER = {c.MakeParsers: "_add_parsers", c.MakeApis: "_add_functions",
           c.MakeClean: "_add_functions", c.MakeOps: "_add_ops"}

ORDER_PKG = textwrap.dedent("""
    from orvane.abstract import declare_package
    import {log}
    {log}.events.append(("dir", __name__))
    declare_package(__name__, order=%r)
""")


def token_pkg(**matches):
    return textwrap.dedent("""
        from orvane.abstract import declare_token
        import {log}
        {log}.events.append(("dir", __name__))
        declare_token(__name__, %s)
    """) % ", ".join("%s=%r" % kv for kv in matches.items())


LOGGED = textwrap.dedent("""
    import {log}
    {log}.events.append(("dir", __name__))
""")


def recording(cls):
    """`cls` whose file handler records (file name, token dirs, list) calls."""
    class Recording(cls):
        def __init__(self, *a, **kw):
            super().__init__(*a, **kw)
            self.calls = []

    def handler(self, item, tokens):
        self.calls.append((item, tokens))
        sys.modules[self._log].events.append(("file", item.name, [s["dir"] for s in tokens]))
    setattr(Recording, HANDLER[cls], handler)
    return Recording


def walker(cls, pkg, style="github"):
    """A walker of `pkg` (made by the tree fixture) with its datafile as a mapping."""
    df = {"root_directories": {"lib": {"root": pkg.name, "url": {
        "style": style, "link": "https://h/{branch}/", "branch": "dev"}}}}
    if cls is c.MakeOps or issubclass(cls, c.MakeOps):
        path = os.path.join(pkg.root, "..", pkg.name + ".yaml")
        with open(path, "w") as f:
            yaml.safe_dump(df, f)
        w = cls(path)
    else:
        w = cls(df)
    w._log = pkg.log.__name__
    return w


# ---------------------------------------------------------------- constructors

def test_constructor_argument_kinds(tmp_path):
    path = tmp_path / "df.yaml"
    path.write_text("root_directories: {}\n")
    for cls in (c.MakeParsers, c.MakeApis, c.MakeClean):
        mapping = {"root_directories": {}}
        assert cls(mapping).datafile is mapping
        assert cls(datafile=str(path)).datafile == {"root_directories": {}}
        w = cls(path)  # a path object is neither text nor mapping: not stored
        assert not hasattr(w, "datafile") and w.output == {"tokens": {}}
        with pytest.raises(AttributeError):
            w.make()
    assert c.MakeOps(path).datafile == {"root_directories": {}}  # opened whatever its kind
    assert c.MakeOps(str(path)).package == "orvane.libs.ops"
    with pytest.raises(TypeError):
        c.MakeOps({"root_directories": {}})


@pytest.mark.parametrize("cls", [c.MakeParsers, c.MakeApis, c.MakeClean, c.MakeOps])
def test_bad_datafiles_fail_in_the_constructor(tmp_path, cls):
    with pytest.raises(FileNotFoundError):
        cls(str(tmp_path / "missing.yaml"))
    bad = tmp_path / "bad.yaml"
    bad.write_text("root_directories: [unclosed\n")
    with pytest.raises(yaml.YAMLError):
        cls(str(bad))
    empty = tmp_path / "empty.yaml"
    empty.write_text("")
    w = cls(str(empty))
    assert w.datafile is None
    with pytest.raises(TypeError):
        w.make()


@pytest.mark.parametrize("location, trimmed", [
    ("/r/pkgs/sdk-pkg/src", "/r"), ("/r/site-packages", "/r/site-packages"),
    ("a/src", ""), ("/a/b/mysrc", ""), ("/x/y/z/w/src", "/x/y"),
])
def test_source_tree_trim(monkeypatch, location, trimmed):
    monkeypatch.setattr(c, "PACKAGE_LOCATIONS", dict.fromkeys(
        ["parsers", "apis", "ops", "clean"], location))
    assert c.MakeApis({}).package_location == trimmed
    assert c.MakeClean({}).package_location == trimmed
    assert c.MakeParsers({}).package_location == location
    monkeypatch.setattr(c, "yaml", type("Y", (), {"safe_load": staticmethod(lambda f: {})}))
    assert c.MakeOps(__file__).package_location == trimmed


# ---------------------------------------------------------------- output and make

def test_output_normalises_in_place_and_returns_the_stored_object():
    w = c.MakeParsers({})
    stored = {"tokens": {"k": ["b", "a"]}, "extend_info": ["x", "z", "y"], "token_order": ["b", "a"]}
    w.output = stored
    assert w.output is stored
    assert stored == {"tokens": {"k": ["a", "b"]}, "extend_info": ["z", "y", "x"],
                      "token_order": ["b", "a"]}
    plain = {"other": [3, 1]}
    w.output = plain
    assert w.output is plain and plain == {"other": [3, 1]}
    w.output = {"tokens": {"k": ["a", None]}}
    with pytest.raises(TypeError):
        w.output


def test_make_without_root_directories_returns_a_new_empty_mapping(caplog):
    w = c.MakeApis({"other": 1})
    caplog.set_level(logging.INFO, "orvane.json.cataloger")
    first, second = w.make(), w.make()
    assert first == {} and first is not second
    assert caplog.records == [] and w.output == {"tokens": {}}
    w = c.MakeApis({"root_directories": {}})
    assert w.make() is None and w.output == {"tokens": {}}


def test_make_walks_every_entry_into_one_catalogue(tree, caplog):
    a = tree({"__init__.py": ORDER_PKG % ["os"], "x/__init__.py": token_pkg(os="b"), "x/f.py": ""})
    b = tree({"__init__.py": "", "y/__init__.py": token_pkg(os="a"), "y/g.py": ""})
    w = recording(c.MakeApis)({"root_directories": {
        "second": {"root": a.name}, "first": {"root": b.name}}})
    w._log = a.log.__name__
    b.log.events = a.log.events
    caplog.set_level(logging.INFO, "orvane.json.cataloger")
    assert w.make() is None
    assert [r.getMessage() for r in caplog.records] == ["Learning 'second'", "Learning 'first'"]
    assert (w.root, w.package, w.module_loc) == ({"root": b.name}, b.name, b.root)
    assert w.output == {"tokens": {}, "token_order": ["os"]}  # the handler recorded nothing
    assert [(call[0].name, call[1]) for call in w.calls] == [
        ("f.py", [{"dir": "x", "tokens": {"os": "b"}}]),
        ("g.py", [{"dir": "y", "tokens": {"os": "a"}}])]


@pytest.mark.parametrize("entry, error", [
    ({"url": {}}, KeyError),
    ({"root": "no_such_package_for_the_walk"}, ModuleNotFoundError),
    ({"root": "json.decoder"}, AttributeError),
])
def test_make_errors_keep_the_earlier_entries(tree, entry, error):
    pkg = tree({"p.py": ""})
    w = recording(c.MakeApis)({"root_directories": {"ok": {"root": pkg.name}, "bad": entry}})
    w._log = pkg.log.__name__
    w.output["tokens"]["t"] = ["b", "a"]
    with pytest.raises(error):
        w.make()
    assert [item.name for item, _ in w.calls] == ["p.py"]
    assert w.output["tokens"] == {"t": ["a", "b"]}


# ---------------------------------------------------------------- the walk

def layout():
    return {
        "__init__.py": ORDER_PKG % ["os", "series", "platform", "model"],
        "top.py": "",
        "alpha/__init__.py": token_pkg(os="alpha"),
        "alpha/a1.py": "", "alpha/a2.py": "",
        "alpha/big/__init__.py": token_pkg(platform="big"),
        "alpha/big/b.py": "",
        "alpha/big/old/__init__.py": LOGGED + "\nfrom orvane.abstract import declare_token\n"
                                              "declare_token(__name__, legacy=True)\n",
        "alpha/big/old/o.py": "",
        "alpha/plain/p.py": "",
        "beta/__init__.py": token_pkg(os="beta"),
        "beta/c.py": "",
    }


def test_walk_hands_on_files_with_their_token_levels(tree):
    pkg = tree(layout())
    w = walker(recording(c.MakeParsers), pkg)
    w.make()
    files = {item.name: tokens for item, tokens in w.calls}
    assert files["top.py"] == []
    assert files["a1.py"] == [{"dir": "alpha", "tokens": {"os": "alpha"}}]
    assert files["b.py"] == [{"dir": "alpha", "tokens": {"os": "alpha"}},
                             {"dir": "big", "tokens": {"platform": "big"}}]
    # a legacy token takes the name after the greatest position above (platform: 2)
    assert files["o.py"][-1] == {"dir": "old", "tokens": {"model": "old"}}
    assert files["p.py"] == files["a1.py"]  # a folder without token adds no level
    assert files["c.py"] == [{"dir": "beta", "tokens": {"os": "beta"}}]
    assert w.output["token_order"] == ["os", "series", "platform", "model"]
    # lists are copies: siblings and parents never see a level of another folder
    lists = {item.name: tokens for item, tokens in w.calls}
    assert lists["a1.py"] is lists["a2.py"]
    assert lists["a1.py"] is not lists["b.py"] and lists["b.py"][0] is lists["a1.py"][0]


def test_walk_imports_a_folder_before_its_entries_in_listing_order(tree):
    pkg = tree(layout())
    w = walker(recording(c.MakeApis), pkg)
    w.make()
    events = pkg.log.events
    for i, ev in enumerate(events):
        if ev[0] == "file" and ev[2]:
            where = pkg.name + "." + ".".join(ev[2])
            assert ("dir", where) in events[:i]
    # entries of one folder in the file system's order, unsorted
    handed = [item for item, _ in w.calls if item.parent.name == "alpha"]
    listed = [p for p in pathlib.Path(pkg.root, "alpha").iterdir() if p.suffix == ".py"
              and p.name != "__init__.py"]
    assert handed == listed


@pytest.mark.parametrize("cls, handed", [
    (c.MakeParsers, {"a.py", "common.py", ".hidden.py", "..py", "u.py", "l.py"}),
    (c.MakeApis, {"a.py", "utils.py", ".hidden.py", "..py", "u.py", "t.py", "l.py"}),
    (c.MakeClean, {"a.py", "utils.py", ".hidden.py", "..py", "u.py", "t.py", "l.py"}),
    (c.MakeOps, {"a.py", "utils.py", ".hidden.py", "..py", "l.py"}),
])
def test_ignore_lists_and_dot_names_per_walker(tree, cls, handed):
    pkg = tree({"a.py": "", "utils.py": "", "common.py": "", "base.py": "", ".hidden.py": "",
                "..py": "", ".py": "", "X.PY": "", "x.pyc": "", "notes.txt": "",
                "utils/u.py": "", "template/t.py": "", "tests/s.py": "", "deep/tests/s2.py": "",
                ".git/g.py": "", ".dot/d.py": "", "__pycache__/c.py": ""},
               bare=(".git", ".dot", "__pycache__"))
    os.symlink(os.path.join(pkg.root, "deep"), os.path.join(pkg.root, "linked"))
    with open(os.path.join(pkg.root, "deep", "l.py"), "w"):
        pass
    w = walker(recording(cls), pkg)
    w.make()
    names = [item.name for item, _ in w.calls]
    assert set(names) == handed
    assert names.count("l.py") == 2  # deep/ and the link to it


def test_per_walker_lists_are_read_from_the_instance(tree):
    pkg = tree({"a.py": "", "skip/b.py": "", "keep.py": ""})
    w = walker(recording(c.MakeParsers), pkg)
    w.IGNORE_DIR = ["skip"]
    w.IGNORE_FILE = ["keep.py"]
    w.make()
    assert {item.name for item, _ in w.calls} == {"a.py", "__init__.py"}
    assert c.MakeParsers.IGNORE_DIR == [".git", "__pycache__", "template", "tests"]


BROKEN = {
    "__init__.py": "",
    "gone/__init__.py": token_pkg(os="gone") + "\nimport no_such_module_of_the_walk\n",
    "gone/g.py": "",
    "gone/inner/__init__.py": token_pkg(platform="p"),
    "gone/inner/i.py": "",
}


@pytest.mark.parametrize("cls", [c.MakeApis, c.MakeClean, c.MakeOps])
def test_apis_and_ops_walk_on_past_a_missing_module(tree, cls):
    pkg = tree(BROKEN)
    w = walker(recording(cls), pkg)
    w.make()
    files = {item.name: tokens for item, tokens in w.calls}
    # inner/ imports its failing parent first, so it adds no level either
    assert files == {"g.py": [], "i.py": []}


def test_parser_walk_ends_at_a_missing_module(tree):
    pkg = tree(BROKEN)
    w = walker(recording(c.MakeParsers), pkg)
    with pytest.raises(ModuleNotFoundError, match="no_such_module_of_the_walk"):
        w.make()
    assert w.calls == []


@pytest.mark.parametrize("cls", WALKERS)
def test_other_import_errors_end_every_walk(tree, cls):
    pkg = tree({"bad/__init__.py": "raise ValueError('broken folder')", "bad/x.py": ""})
    w = walker(recording(cls), pkg)
    with pytest.raises(ValueError, match="broken folder"):
        w.make()


LEGACY_NO_ORDER = {
    "__init__.py": "",
    "old/__init__.py": "from orvane.abstract import declare_token\n"
                       "declare_token(__name__, legacy=True)\n",
    "old/o.py": "",
}


@pytest.mark.parametrize("cls", WALKERS)
def test_legacy_token_without_order_is_a_key_error(tree, cls):
    pkg = tree(LEGACY_NO_ORDER)
    w = walker(recording(cls), pkg)
    with pytest.raises(KeyError) as err:
        w.make()
    text = err.value.args[0]
    assert re.fullmatch(
        r"Abstract package not found before abstract module %s\.old - no token_order available "
        r"for legacy token <orvane\.abstract\.token\.LegacyToken object at 0x[0-9a-f]+>"
        % pkg.name, text), text


def test_token_levels_from_odd_tokens(tree):
    pkg = tree({
        "__init__.py": ORDER_PKG % ["os", "platform"],
        "first/__init__.py": "from orvane.abstract import declare_token\n"
                             "declare_token(__name__, legacy=True)\n",
        "first/f.py": "",
        "both/__init__.py": "import sys\nfrom orvane.abstract.token import AbstractToken, "
                            "LegacyToken\nsetattr(sys.modules[__name__], '__abstract_token', "
                            "AbstractToken(sys.modules[__name__], {'os': 'm'}, LegacyToken(__name__)))\n",
        "both/b.py": "",
        "none/__init__.py": "import sys\nfrom orvane.abstract.token import AbstractToken\n"
                            "setattr(sys.modules[__name__], '__abstract_token', "
                            "AbstractToken(sys.modules[__name__], {}))\n",
        "none/n.py": "",
    })
    w = walker(recording(c.MakeApis), pkg)
    w.make()
    files = {item.name: tokens for item, tokens in w.calls}
    assert files["f.py"] == [{"dir": "first", "tokens": {"os": "first"}}]
    assert files["b.py"] == [{"dir": "both", "tokens": {"os": "m"}}]  # matches win
    assert files["n.py"] == [{"dir": "none", "tokens": {}}]


@pytest.mark.parametrize("above, error", [
    ("AbstractToken(sys.modules[__name__], {})", "max\\(\\) arg is an empty sequence"),
    ("AbstractToken(sys.modules[__name__], {'model': 'x'})", "'model' is not in list"),
    ("AbstractToken(sys.modules[__name__], {'platform': 'x'})", "list index out of range"),
])
def test_legacy_position_failures(tree, above, error):
    pkg = tree({
        "__init__.py": ORDER_PKG % ["os", "platform"],
        "up/__init__.py": "import sys\nfrom orvane.abstract.token import AbstractToken\n"
                          "setattr(sys.modules[__name__], '__abstract_token', %s)\n" % above,
        "up/old/__init__.py": "from orvane.abstract import declare_token\n"
                              "declare_token(__name__, legacy=True)\n",
    })
    w = walker(recording(c.MakeParsers), pkg)
    with pytest.raises((ValueError, IndexError), match=error):
        w.make()


def test_ops_walk_logs_every_entry(tree, caplog):
    pkg = tree({"a.py": "", "tests/t.py": ""})
    w = walker(recording(c.MakeOps), pkg)
    caplog.set_level(logging.DEBUG, "orvane.json.cataloger")
    w.make()
    debug = sorted(r.getMessage() for r in caplog.records if r.levelno == logging.DEBUG)
    assert debug == sorted("Learning " + os.path.join(pkg.root, n)
                           for n in ("__init__.py", "a.py", "tests"))


def test_a_linked_loop_ends_in_recursion_error(tree):
    pkg = tree({"a/x.py": ""})
    os.symlink(os.path.join(pkg.root, "a"), os.path.join(pkg.root, "a", "loop"))
    w = walker(recording(c.MakeApis), pkg)
    depth = len(__import__("inspect").stack(0))
    old = sys.getrecursionlimit()
    sys.setrecursionlimit(depth + 30)
    try:
        with pytest.raises(RecursionError):
            w.make()
    finally:
        sys.setrecursionlimit(old)
    assert [item.parent.name for item, _ in w.calls][:2] == ["a", "loop"]



def test_make_logs_through_the_module_logger_of_the_moment(tree, monkeypatch):
    pkg = tree({"a.py": ""})
    lines = []
    monkeypatch.setattr(c, "log", type("L", (), {
        "info": staticmethod(lines.append), "debug": staticmethod(lambda m: lines.append("d " + m))})())
    walker(recording(c.MakeOps), pkg).make()
    assert lines[0] == "Learning 'lib'" and all(x.startswith("d Learning ") for x in lines[1:])
    monkeypatch.setattr(c, "pathlib", None)
    with pytest.raises(AttributeError):
        walker(recording(c.MakeParsers), pkg).make()


@pytest.mark.parametrize("cls, extra", [(c.MakeParsers, ()), (c.MakeApis, ([],)),
                                        (c.MakeClean, ([],)), (c.MakeOps, ([],))])
def test_make_starts_each_walk_at_the_package_folder(tree, cls, extra):
    pkg = tree({"a.py": ""})
    starts = []

    class Start(cls):
        def _recursive_find(self, *args):
            starts.append(args)
    walker(Start, pkg).make()
    assert starts == [(pathlib.Path(pkg.root),) + extra]
