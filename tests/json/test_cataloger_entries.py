"""API function, clean-stage and ops feature entries of orvane.json.cataloger,
get_mod_name and the token-package test."""
import importlib
import inspect
import os
import sys

import pytest

import library_checkout
from orvane.json import cataloger as c
from orvane.json.exceptions import ApiImportError

from catalog_fixtures import run_fresh, tree  # noqa: F401  (fixture)
from test_cataloger_walk import walker as walk_test_walker

LINK = "https://h/{branch}/"


def token(**matches):
    return "from orvane.abstract import declare_token\ndeclare_token(__name__, %s)\n" % ", ".join(
        "%s=%r" % kv for kv in matches.items())


ORDER = ("from orvane.abstract import declare_package\n"
         "declare_package(__name__, order=['os', 'platform'])\n")


def walker(cls, pkg, style="github", **url):
    """A walker of the tree package `pkg` (link "https://h/{branch}/", branch
    "dev" unless `url` says otherwise); links relative to the folder above it."""
    w = walk_test_walker(cls, pkg, style)
    settings = w.datafile["root_directories"]["lib"]["url"]
    settings.update(url)
    for key in [k for k, v in settings.items() if v is None]:
        del settings[key]  # None: the setting is missing
    w.package_location = os.path.dirname(pkg.root)
    return w


def catalogue(cls, pkg, extend_info=False, **url):
    w = walker(cls, pkg, **url)
    if extend_info:
        w.output["extend_info"] = []
    w.make()
    return w.output


def fill(value, pkg):
    """`value` with "{P}" in every text replaced by the package name."""
    if isinstance(value, dict):
        return {fill(k, pkg): fill(v, pkg) for k, v in value.items()}
    if isinstance(value, list):
        return [fill(v, pkg) for v in value]
    return value.replace("{P}", pkg.name) if isinstance(value, str) else value


def api_leaf(module_name, uid, doc, line, path=None):
    path = path or module_name.replace(".", "/") + ".py"
    return {"module_name": module_name, "package": "{P}", "doc": doc, "uid": uid,
            "url": "https://h/dev/{P}/%s#L%d" % (path, line)}


def ops_leaf(module_name, cls, doc, line):
    return {"module_name": module_name, "class": cls, "package": "{P}", "doc": doc,
            "uid": cls.lower(), "url": "https://h/dev/{P}/%s.py#L%d" % (
                module_name.replace(".", "/"), line)}


FN = "def {n}(device):\n    '''{d}'''\n"

# ---------------------------------------------------------------- API function entries

API_LAYOUTS = {
    "outside every token folder: the leaf sits in the entry": (
        {"m.py": "import os\nfrom os.path import join\n\n\ndef get_a(device):\n    '''A.'''\n\n\n"
                 "def _hidden():\n    pass\n\n\nclass NotAFunction(object):\n    pass\n\n\n"
                 "def Get_b(device):\n    pass\n"},
        {"tokens": {},
         "Get_b": dict({"folders": {}}, **api_leaf("m", "Get_b", None, 17)),
         "get_a": dict({"folders": {}}, **api_leaf("m", "get_a", "A.", 5))}),
    "one name in two OS folders: one entry, a branch per token path": (
        {"__init__.py": ORDER,
         "beta/__init__.py": token(os="beta"), "beta/intf.py": FN.format(n="shut", d="Beta."),
         "alpha/__init__.py": token(os="alpha"), "alpha/intf.py": FN.format(n="shut", d="Alpha.")},
        {"tokens": {"os": ["alpha", "beta"]}, "token_order": ["os", "platform"],
         "shut": {"folders": {
             "alpha": dict({"tokens": {"os": "alpha"}}, **api_leaf("alpha.intf", "shut", "Alpha.", 1)),
             "beta": dict({"tokens": {"os": "beta"}}, **api_leaf("beta.intf", "shut", "Beta.", 1))}}}),
    "OS and platform folders nest; a plain folder adds no level": (
        {"alpha/__init__.py": token(os="alpha"),
         "alpha/big/__init__.py": token(platform="big"),
         "alpha/big/plat.py": "\n" + FN.format(n="get_slots", d="Slots."),
         "alpha/plain/p.py": FN.format(n="get_p", d="P.")},
        {"tokens": {"os": ["alpha"], "platform": ["big"]},
         "get_slots": {"folders": {"alpha": {"tokens": {"os": "alpha"}, "folders": {
             "big": dict({"tokens": {"platform": "big"}},
                         **api_leaf("alpha.big.plat", "get_slots", "Slots.", 2))}}}},
         "get_p": {"folders": {"alpha": dict({"tokens": {"os": "alpha"}},
                                             **api_leaf("alpha.plain.p", "get_p", "P.", 1))}}}),
    "a module of imports only, and an empty token folder, record nothing": (
        {"alpha/__init__.py": token(os="alpha"),
         "alpha/imp.py": "from json import dumps, loads\nfrom {pkg}.helpers import helper\n",
         "helpers.py": FN.format(n="helper", d="H."), "gamma/__init__.py": token(os="gamma")},
        {"tokens": {}, "helper": dict({"folders": {}}, **api_leaf("helpers", "helper", "H.", 1))}),
    "the same value under two token names stands in both lists": (
        {"x/__init__.py": token(os="x"), "x/y/__init__.py": token(platform="x"),
         "x/y/m.py": FN.format(n="f", d="F.")},
        {"tokens": {"os": ["x"], "platform": ["x"]},
         "f": {"folders": {"x": {"tokens": {"os": "x"}, "folders": {
             "y": dict({"tokens": {"platform": "x"}}, **api_leaf("x.y.m", "f", "F.", 1))}}}}}),
}


@pytest.mark.parametrize("files, expected", list(API_LAYOUTS.values()), ids=list(API_LAYOUTS))
def test_api_layouts(tree, files, expected):
    pkg = tree(files)
    out = catalogue(c.MakeApis, pkg)
    assert out == fill(expected, pkg)
    # leaf fields in their order, after the entry's folders
    for name, entry in out.items():
        if name not in ("tokens", "token_order") and "uid" in entry:
            assert list(entry) == ["folders", "module_name", "package", "doc", "uid", "url"]


def test_selection_keeps_adopted_and_skips_lent_functions(tree):
    pkg = tree({
        "other.py": "def adopted(device):\n    pass\n",
        "m.py": "from {pkg}.other import adopted\nadopted.__module__ = __name__\n\n\n"
                "def lent(device):\n    pass\n\n\nlent.__module__ = 'elsewhere'\n",
    })
    mod = importlib.import_module(pkg.name + ".m")
    w = walker(c.MakeApis, pkg)
    w.root, w.package = w.datafile["root_directories"]["lib"], pkg.name
    w._find_functions(mod, [])
    # adopted: defined in other.py, but its module says m; its link points at its own file
    assert set(w.output) == {"tokens", "adopted"}
    assert w.output["adopted"]["url"] == "https://h/dev/{P}/m.py#L1".replace("{P}", pkg.name)


def test_doc_is_the_raw_docstring_and_a_decorator_line_starts_the_source(tree):
    pkg = tree({"m.py": (
        "import functools\n\n\n"
        "def logged(fn):\n"
        "    @functools.wraps(fn)\n"
        "    def call(*a):\n"
        "        return fn(*a)\n"
        "    return call\n\n\n"
        "@logged\n"
        "@logged\n"
        "def wrapped(device):\n"
        "    '''First line.\n\n        Indented rest.\n    '''\n")})
    out = catalogue(c.MakeApis, pkg)
    # the docstring as the function holds it (3.13's compiler strips its common indentation)
    raw = ("First line.\n\n        Indented rest.\n    " if sys.version_info < (3, 13)
           else "First line.\n\nIndented rest.\n")
    assert out["wrapped"]["doc"] == raw
    assert out["wrapped"]["url"].endswith("/m.py#L11")
    assert out["logged"]["doc"] is None


def test_extend_info_lines(tree):
    pkg = tree({"a/__init__.py": token(os="a"), "a/m.py": FN.format(n="f", d="F."),
                "top.py": FN.format(n="g", d="G.")})
    out = catalogue(c.MakeApis, pkg, extend_info=True)
    assert out["extend_info"] == ["api name: 'g', tokens {}, module name: top",
                                  "api name: 'f', tokens {'os': 'a'}, module name: a.m"]
    assert "extend_info" not in catalogue(c.MakeApis, pkg)


@pytest.mark.parametrize("url, expected", [
    ({"style": "bitbucket", "link": "https://b/{branch}/"}, "https://b/{branch}/{P}/m.py#1"),
    ({"style": "bitbucket", "link": "https://b/", "branch": None}, "https://b/{P}/m.py#1"),
    ({"style": "github", "link": "https://g/{branch}/x/{branch}/", "branch": "rel"},
     "https://g/rel/x/rel/{P}/m.py#L1"),
])
def test_link_styles(tree, url, expected):
    pkg = tree({"m.py": FN.format(n="f", d="F."), "o.py": "class O(object):\n    pass\n",
                "stages/stages.py": "class S(object):\n    pass\n"})
    assert catalogue(c.MakeApis, pkg, **url)["f"]["url"] == expected.replace("{P}", pkg.name)
    ops = catalogue(c.MakeOps, pkg, **url)
    assert ops["o"]["url"] == expected.replace("{P}", pkg.name).replace("m.py", "o.py")
    stages = catalogue(c.MakeClean, pkg, **url)
    assert stages["S"]["url"] == expected.replace("{P}", pkg.name).replace("m.py", "stages/stages.py")


def test_every_package_location_is_removed_from_the_path(tree):
    pkg = tree({"m.py": FN.format(n="f", d="F.")})
    w = walker(c.MakeApis, pkg)
    w.package_location = pkg.root + "/.."  # never in the path: the whole path stays
    w.make()
    assert w.output["f"]["url"] == "https://h/dev/%s/m.py#L1" % pkg.root
    w = walker(c.MakeApis, pkg)
    w.package_location = pkg.name
    w.make()  # "<name>/" taken out wherever it stands
    assert w.output["f"]["url"] == "https://h/dev/%s#L1" % os.path.join(pkg.root, "m.py").replace(
        pkg.name + "/", "")


# ---------------------------------------------------------------- failures

@pytest.mark.parametrize("body, error", [
    ("def broken(:\n", SyntaxError),
    ("import no_such_module_for_the_api_walk\n", ModuleNotFoundError),
    ("raise ValueError('bad body')\n", ValueError),
])
def test_api_and_stage_import_failures_become_api_import_error(tree, body, error):
    pkg = tree({"a/__init__.py": token(os="a"), "a/good.py": FN.format(n="f", d="F."),
                "b/__init__.py": token(os="b"), "b/stages.py": body,
                "stages/stages.py": "class Early(object):\n    pass\n"})
    listing = os.listdir(pkg.root)
    for cls, early, before in [(c.MakeApis, "f", "a"), (c.MakeClean, "Early", "stages")]:
        w = walker(cls, pkg)
        with pytest.raises(ApiImportError) as info:
            w.make()
        err = info.value
        assert type(err) is ApiImportError and err.args == ()
        assert isinstance(err.__context__, error) and err.__cause__ is None
        assert not err.__suppress_context__
        # what was walked before the failure, in listing order, stays
        assert (early in w.output) == (listing.index(before) < listing.index("b"))


@pytest.mark.parametrize("exc", [KeyboardInterrupt, SystemExit])
def test_interrupts_pass_through_unwrapped(tree, exc):
    pkg = tree({"m.py": "raise %s()\n" % exc.__name__})
    with pytest.raises(exc) as info:
        walker(c.MakeApis, pkg).make()
    assert type(info.value) is exc


@pytest.mark.parametrize("body, error", [
    ("def broken(:\n", SyntaxError),
    ("import no_such_module_for_the_ops_walk\n", ModuleNotFoundError),
    ("raise ValueError('bad body')\n", ValueError),
])
def test_ops_import_failures_pass_unchanged(tree, body, error):
    pkg = tree({"bad.py": body})
    with pytest.raises(error) as info:
        walker(c.MakeOps, pkg).make()
    assert type(info.value) is error


def test_import_error_class_is_read_at_call_time(tree, monkeypatch):
    class Mine(Exception):
        pass
    monkeypatch.setattr(c, "ApiImportError", Mine)
    pkg = tree({"m.py": "raise LookupError('x')\n"})
    with pytest.raises(Mine):
        walker(c.MakeApis, pkg).make()


@pytest.mark.parametrize("url, error, text", [
    (None, KeyError, "'url'"),
    ({"link": LINK, "branch": "dev"}, KeyError, "'style'"),
    ({"style": "github", "branch": "dev"}, KeyError, "'link'"),
    ({"style": "github", "link": LINK}, KeyError, "'branch'"),
    ({"style": "github", "link": "https://g/{branch}/{user}/", "branch": "b"}, KeyError, "'user'"),
    ({"style": "github", "link": "https://g/{branch/", "branch": "b"}, ValueError, "expected '}'"),
    ({"style": "Github", "link": LINK, "branch": "b"}, ValueError,
     "Unknown url style 'Github' for '{P}': expected 'github' or 'bitbucket'"),
])
@pytest.mark.parametrize("cls, files", [
    (c.MakeApis, {"m.py": FN.format(n="f", d="F.")}),
    (c.MakeClean, {"stages/stages.py": "class S(object):\n    '''S.'''\n"}),
    (c.MakeOps, {"m.py": "class M(object):\n    '''M.'''\n"}),
])
def test_bad_url_settings_fail_at_the_first_member(tree, cls, files, url, error, text):
    pkg = tree(dict(files, **{"nothing.py": "x = 1\n"}))
    root = {"root": pkg.name, "url": url} if url else {"root": pkg.name}
    w = walker(cls, pkg)
    w.datafile = {"root_directories": {"lib": root}}
    with pytest.raises(error) as info:
        w.make()
    assert text.replace("{P}", pkg.name) in str(info.value)
    (entry,) = [v for k, v in w.output.items() if k != "tokens"]
    # the fields before the link are written, the link is not
    assert "url" not in entry and entry["uid"] and entry["package"] == pkg.name


@pytest.mark.parametrize("cls", [c.MakeApis, c.MakeClean, c.MakeOps])
def test_url_settings_are_not_read_without_a_member(tree, cls):
    pkg = tree({"stages/stages.py": "import os\nfrom json import dumps\n", "m.py": "x = 1\n"})
    w = walker(cls, pkg)
    w.datafile = {"root_directories": {"lib": {"root": pkg.name}}}
    w.make()
    assert w.output == {"tokens": {}}


@pytest.mark.skipif(sys.version_info >= (3, 13),
                    reason="on 3.13 the source look-up depends on what earlier tests of the same "
                           "worker imported; it passes run alone")
def test_a_member_without_source_fails_with_the_source_error(tree):
    pkg = tree({"stages/stages.py": "Made = type('Made', (), {'__module__': __name__})\n",
                "m.py": "exec('def f(device):\\n    pass\\n')\n"})
    for cls in (c.MakeApis, c.MakeClean, c.MakeOps):
        with pytest.raises(OSError):
            walker(cls, pkg).make()


@pytest.mark.parametrize("cls, files, key", [
    (c.MakeApis, {"m.py": "def tokens(device):\n    pass\n"}, "tokens"),
    (c.MakeClean, {"stages/stages.py": "class token_order(object):\n    pass\n"}, "token_order"),
    (c.MakeOps, {"extend_info.py": "class Info(object):\n    pass\n"}, "extend_info"),
])
def test_names_clashing_with_the_catalogue_keys_are_refused(tree, cls, files, key):
    pkg = tree(files)
    w = walker(cls, pkg)
    with pytest.raises(ValueError) as info:
        w.make()
    module = pkg.name + "." + list(files)[0][:-3].replace("/", ".")
    assert str(info.value) == (
        "Catalogue entry '%s' from %s clashes with the catalogue's own key" % (key, module))
    assert w.output == {"tokens": {}}


# ---------------------------------------------------------------- get_mod_name, _is_abstract_dir

MOD_NAMES = {
    "stages/__init__.py": "", "stages/vexa/__init__.py": token(os="vexa"),
    "stages/vexa/stages.py": "", "stages/vexa/big/__init__.py": token(platform="big"),
    "stages/vexa/big/stages.py": "", "a/b.py": "", "stages/x/stages.py": "",
    "quiet/__init__.py": "def __getattr__(name):\n    raise AttributeError(name)\n",
    "quiet/m.py": "",
}


@pytest.mark.parametrize("module, expected", [
    ("stages.vexa.stages", "stages.stages"),          # the worked example
    ("stages.vexa.big.stages", "stages.stages"),
    ("stages.x.stages", "stages.x.stages"),
    ("stages.vexa", "stages"),
    ("a.b", "a.b"),
    ("quiet.m", "quiet.m"),
    ("", ""),                                        # the root package
])
def test_get_mod_name(tree, module, expected):
    pkg = tree(MOD_NAMES)
    mod = importlib.import_module(pkg.name + ("." + module if module else ""))
    assert c.get_mod_name(mod, pkg.name) == expected
    assert c.get_mod_name(mod=mod, root=pkg.name) == expected


def test_get_mod_name_imports_each_level(tree):
    pkg = tree({"a/b/c.py": "", "a/__init__.py": "import {log}\n{log}.events.append('a')\n"})
    mod = importlib.import_module(pkg.name + ".a.b.c")
    del sys.modules[pkg.name + ".a"]
    assert c.get_mod_name(mod, pkg.name) == "a.b.c"
    assert pkg.log.events == ["a", "a"]  # the level was imported anew


def test_is_abstract_dir(tree):
    pkg = tree(MOD_NAMES)
    w = walker(c.MakeApis, pkg)
    w.root = w.datafile["root_directories"]["lib"]
    w.module_loc = pkg.root
    from pathlib import Path
    assert w._is_abstract_dir(Path(pkg.root, "stages", "vexa")) is True
    assert w._is_abstract_dir(os.path.join(pkg.root, "stages", "vexa", "big")) is True
    assert w._is_abstract_dir(os.path.join(pkg.root, "stages")) is False
    assert w._is_abstract_dir(os.path.join(pkg.root, "quiet")) is False
    with pytest.raises(ModuleNotFoundError):
        w._is_abstract_dir(os.path.join(pkg.root, "missing"))
    assert c.MakeClean._is_abstract_dir is c.MakeApis._is_abstract_dir


# ---------------------------------------------------------------- clean-stage entries

STAGE = "class {n}(object):\n    '''{d}'''\n"

CLEAN_LAYOUTS = {
    "stages/stages.py without tokens: leaves in the entries": (
        {"stages/stages.py": STAGE.format(n="Zap", d="Z.") + "\n\n" + STAGE.format(n="Boot", d="B.")
         + "\n\nclass _Hidden(object):\n    pass\n\n\ndef not_a_stage():\n    pass\n"},
        {"tokens": {},
         "Boot": dict({"folders": {}}, **api_leaf("stages.stages", "Boot", "B.", 5)),
         "Zap": dict({"folders": {}}, **api_leaf("stages.stages", "Zap", "Z.", 1))}),
    "a stage in two OS folders; an imported stage is not the module's": (
        {"__init__.py": ORDER, "stages/stages.py": STAGE.format(n="Common", d="C."),
         "stages/a/__init__.py": token(os="a"),
         "stages/a/stages.py": "from ..stages import Common\n" + STAGE.format(n="Erase", d="A."),
         "stages/b/__init__.py": token(os="b"),
         "stages/b/stages.py": STAGE.format(n="Erase", d="B."),
         "stages/b/big/__init__.py": token(platform="big"),
         "stages/b/big/stages.py": STAGE.format(n="Erase", d="Big.")},
        {"tokens": {"os": ["a", "b"], "platform": ["big"]}, "token_order": ["os", "platform"],
         "Common": dict({"folders": {}}, **api_leaf("stages.stages", "Common", "C.", 1)),
         "Erase": {"folders": {
             "a": dict({"tokens": {"os": "a"}}, **api_leaf("stages.a.stages", "Erase", "A.", 2)),
             "b": dict({"tokens": {"os": "b"}, "folders": {"big": dict(
                 {"tokens": {"platform": "big"}},
                 **api_leaf("stages.b.big.stages", "Erase", "Big.", 1))}},
                 **api_leaf("stages.b.stages", "Erase", "B.", 1))}}}),
    "only stages.stages counts, token folders left out wherever they stand": (
        {"stages.py": STAGE.format(n="Top", d="T."),
         "stages/other.py": STAGE.format(n="Other", d="O."),
         "stages/x/stages.py": STAGE.format(n="Plain", d="P."),
         "more/stages/stages.py": STAGE.format(n="Deep", d="D."),
         "a/__init__.py": token(os="a"), "a/stages/stages.py": STAGE.format(n="Under", d="U.")},
        {"tokens": {"os": ["a"]}, "Under": {"folders": {"a": dict(
            {"tokens": {"os": "a"}}, **api_leaf("a.stages.stages", "Under", "U.", 1))}}}),
    "no stage module at all": ({"x.py": STAGE.format(n="X", d="X.")}, {"tokens": {}}),
}


@pytest.mark.parametrize("files, expected", list(CLEAN_LAYOUTS.values()), ids=list(CLEAN_LAYOUTS))
def test_clean_layouts(tree, files, expected):
    pkg = tree(files)
    out = catalogue(c.MakeClean, pkg, extend_info=True)
    assert out.pop("extend_info") == []
    assert out == fill(expected, pkg)


def test_stage_doc_is_the_class_own(tree):
    pkg = tree({"stages/stages.py": "class Base(object):\n    '''Base.'''\n\n\n"
                                    "class Child(Base):\n    pass\n"})
    out = catalogue(c.MakeClean, pkg)
    assert (out["Base"]["doc"], out["Child"]["doc"]) == ("Base.", None)


def test_clean_reads_get_mod_name_at_call_time(tree, monkeypatch):
    pkg = tree({"odd.py": STAGE.format(n="Odd", d="O.")})
    seen = []
    monkeypatch.setattr(c, "get_mod_name", lambda mod, root: seen.append((mod.__name__, root))
                        or "stages.stages")
    out = catalogue(c.MakeClean, pkg)
    assert seen == [(pkg.name + ".odd", pkg.name)] and out["Odd"]["module_name"] == "odd"


# ---------------------------------------------------------------- ops feature entries

OPS_LAYOUTS = {
    "one entry per module, named after its last component": (
        {"bgp/__init__.py": "", "bgp/bgp.py": "class Bgp(object):\n    '''BGP.'''\n",
         "misc/static.py": "import collections\n\n\nclass StaticRouting(object):\n    pass\n\n\n"
                           "def helper():\n    pass\n",
         "funcs.py": "def only_functions():\n    pass\n"},
        {"tokens": {},
         "bgp": dict({"folders": {}}, **ops_leaf("bgp.bgp", "Bgp", "BGP.", 1)),
         "static": dict({"folders": {}}, **ops_leaf("misc.static", "StaticRouting", None, 4))}),
    "the class sorting last fills the leaf; an imported base is skipped": (
        {"__init__.py": ORDER, "base.py": "class Base(object):\n    '''Base.'''\n",
         "vrf/__init__.py": "",
         "vrf/a/__init__.py": token(os="a"),
         "vrf/a/vrf.py": "from ...base import Base\n\n\nclass alpha(Base):\n    '''a.'''\n\n\n"
                         "class Zeta(Base):\n    '''Z.'''\n",
         "vrf/b/__init__.py": token(os="b"),
         "vrf/b/vrf.py": "class Vrf(object):\n    '''B.'''\n"},
        {"tokens": {"os": ["a", "b"]}, "token_order": ["os", "platform"],
         "vrf": {"folders": {
             "a": dict({"tokens": {"os": "a"}}, **ops_leaf("vrf.a.vrf", "alpha", "a.", 4)),
             "b": dict({"tokens": {"os": "b"}}, **ops_leaf("vrf.b.vrf", "Vrf", "B.", 1))}}}),
}


@pytest.mark.parametrize("files, expected", list(OPS_LAYOUTS.values()), ids=list(OPS_LAYOUTS))
def test_ops_layouts(tree, files, expected):
    pkg = tree(files)
    out = catalogue(c.MakeOps, pkg, extend_info=True)
    assert out.pop("extend_info") == []  # ops write no line
    assert out == fill(expected, pkg)
    for name, entry in out.items():
        for leaf in [entry] + list(entry.get("folders", {}).values()) if name not in (
                "tokens", "token_order") else []:
            if "uid" in leaf:
                assert [k for k in leaf if k not in ("folders", "tokens")] == [
                    "module_name", "class", "package", "doc", "uid", "url"]


def test_ops_walk_hands_each_file_to_find_ops(tree):
    pkg = tree({"a/__init__.py": token(os="a"), "a/x.py": "",
                "y.py": "import {log}\n{log}.events.append(__name__)\n"})
    calls = []

    class Spy(c.MakeOps):
        def _find_ops(self, mod, tokens):
            calls.append((mod.__name__, tokens))
    importlib.import_module(pkg.name + ".y")
    walker(Spy, pkg).make()
    assert sorted(calls) == [(pkg.name + ".a.x", [{"dir": "a", "tokens": {"os": "a"}}]),
                             (pkg.name + ".y", [])]
    assert pkg.log.events == [pkg.name + ".y"]  # a loaded module is not run again


# ---------------------------------------------------------------- the stand-in libraries

def stand_in(cls, kind):
    (df, _), = c.DATAFILES[kind].items()
    w = cls(df)
    w.output["extend_info"] = []
    assert w.make() is None
    return w, w.output


def test_stand_in_api_catalogue():
    w, out = stand_in(c.MakeApis, "apis")
    assert out["tokens"] == {"os": ["kolu", "velox"], "platform": ["vx4400"]}
    assert set(out) == {"tokens", "token_order", "extend_info", "shut_interface",
                        "unshut_interface", "get_interface_config", "clear_interface_counters",
                        "get_slot_count", "get_config_dict",
                        # the generic device API (apis/device.py) the harness uses
                        "load_jinja_template", "running_config_has"}
    assert set(out["shut_interface"]["folders"]) == {"velox", "kolu"}
    decorated = out["get_interface_config"]["folders"]["velox"]
    from orvane.libs.sdk.apis.velox import interface
    assert decorated["doc"] == interface.get_interface_config.__doc__
    assert decorated["url"] == ("https://git.example.invalid/orvane/sdk/tree/main/orvane/libs/sdk/"
                                "apis/velox/interface.py#L%d" % inspect.getsourcelines(
                                    interface.get_interface_config)[1])
    assert out["clear_interface_counters"]["folders"]["velox"]["doc"] is None
    slots = out["get_slot_count"]["folders"]["velox"]
    assert list(slots) == ["tokens", "folders"]
    assert slots["folders"]["vx4400"]["module_name"] == "velox.vx4400.platform"
    assert "api name: 'get_slot_count', tokens {'platform': 'vx4400'}, module name: " \
           "velox.vx4400.platform" in out["extend_info"]
    assert len(out["extend_info"]) == 9


def test_stand_in_clean_catalogue():
    w, out = stand_in(c.MakeClean, "clean")
    assert set(out) == {"tokens", "token_order", "extend_info", "ConnectStage",
                        "WriteEraseStage", "ReloadStage"}
    assert out["tokens"] == {"os": ["kolu", "velox"]} and out["extend_info"] == []
    assert set(out["WriteEraseStage"]["folders"]) == {"velox", "kolu"}
    assert out["ConnectStage"]["folders"] == {}  # velox only imports it
    assert out["ReloadStage"]["folders"]["kolu"]["doc"] is None


def test_stand_in_ops_catalogue():
    w, out = stand_in(c.MakeOps, "ops")
    assert set(out) == {"tokens", "extend_info", "interface", "platform"}
    assert out["tokens"] == {"os": ["feskar", "ombrix"]}
    plat = out["platform"]
    assert (plat["class"], plat["module_name"]) == ("Platform", "platform.platform")
    assert plat["folders"]["ombrix"]["class"] == "PlatformSlots"
    assert plat["folders"]["ombrix"]["uid"] == "platformslots"
    assert plat["url"].startswith("https://scm.example.invalid/projects/orvane/repos/ops/browse/"
                                  "orvane/libs/ops/platform/platform.py#")
    from orvane.libs.ops.interface import Interface
    from orvane.ops.utils import get_ops
    import types
    assert get_ops("interface", types.SimpleNamespace(os="velox")) is Interface
    assert get_ops("interface", types.SimpleNamespace(os="ombrix")).__mro__[1] is Interface


# ---------------------------------------------------------------- a generated checkout

def test_generated_checkout_in_a_fresh_interpreter(tmp_path):
    co = library_checkout.write_checkout(tmp_path / "co", modules=5, classes=2, levels=2, width=2,
                                         functions=2, stage_modules=4, style="bitbucket")
    code = """
        import json
        from orvane.clean.extend import ExtendClean
        from orvane.json import cataloger as c
        out = {}
        for kind, cls in (("apis", c.MakeApis), ("clean", c.MakeClean), ("ops", c.MakeOps)):
            (df, _), = c.DATAFILES[kind].items()
            w = cls(df)
            w.make()
            out[kind] = w.output
        x = ExtendClean("genclean")
        x.extend()
        out["extend"] = x.output
        print(json.dumps(out, sort_keys=True))
    """
    rc, out, err = run_fresh(code, co.env())
    assert rc == 0, err
    import json
    cat = json.loads(out)
    apis = cat["apis"]
    assert sorted(k for k in apis if k not in ("tokens", "token_order")) == [
        "get_feature0_state", "get_feature0_state_1", "get_feature1_state", "get_feature1_state_1"]
    assert apis["tokens"] == {"os": ["os0", "os1"], "platform": ["plat0", "plat1"]}
    leaf = apis["get_feature1_state_1"]["folders"]["os0"]["folders"]["plat0"]
    # sdk-pkg/src loses its last three parts: the path starts at the checkout's pkgs/
    assert leaf == {"tokens": {"platform": "plat0"}, "module_name": "os0.plat0.feature1",
                    "package": "gensdk", "doc": "The state of feature 1 on `device`.",
                    "uid": "get_feature1_state_1",
                    "url": "https://git.example.invalid/apis/tree/{branch}/pkgs/sdk-pkg/src/gensdk/"
                           "os0/plat0/feature1.py#9"}
    assert set(apis["get_feature0_state"]["folders"]["os0"]["folders"]) == {"plat0", "plat1"}
    clean = cat["clean"]
    assert set(clean) == {"tokens", "token_order", "Stage0", "Stage1"}
    assert set(clean["Stage1"]["folders"]) == {"os0", "os1"}
    assert set(clean["Stage1"]["folders"]["os1"]["folders"]) == {"plat0"}  # 4 modules in all
    assert clean["Stage0"]["module_name"] == "stages.stages"
    ops = cat["ops"]
    assert set(ops) == {"tokens", "token_order", "feature0", "feature1"}
    assert ops["feature1"]["folders"]["os0"]["folders"]["plat0"]["class"] == "Feature1"
    ext = cat["extend"]
    assert set(ext) == set(clean)
    assert ext["Stage1"]["folders"]["os0"]["folders"]["plat1"]["url"] == (
        "https://example.com/dev/stages/os0/plat1/stages.py#L11")
