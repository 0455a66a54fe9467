"""The module body of orvane.json.cataloger: tables, class statements,
the environment path, live names."""
import inspect
import json
import logging
import os
import pickle
import sys
import types

import pytest

import library_checkout
from orvane.json import cataloger as c

from catalog_fixtures import run_fresh

STANDIN_PKGS = os.path.join(os.path.dirname(os.path.abspath(library_checkout.__file__)), "pkgs")


def test_package_locations_come_from_the_distribution_records():
    loc = c.PACKAGE_LOCATIONS
    assert list(loc) == ["parsers", "apis", "ops", "models", "trigger", "verification", "clean"]
    for key, folder in [("parsers", "parser-pkg"), ("apis", "sdk-pkg"), ("ops", "ops-pkg"),
                        ("clean", "clean-pkg")]:
        assert loc[key] == os.path.join(STANDIN_PKGS, folder, "src")
    assert loc["apis"] == loc["models"] == loc["trigger"] == loc["verification"]


def test_datafiles_append_the_suffixes_as_text():
    loc = c.PACKAGE_LOCATIONS
    assert list(c.DATAFILES) == ["parsers", "apis", "ops", "models", "triggers", "verifications",
                                 "clean"]
    assert c.DATAFILES["parsers"] == {
        loc["parsers"] + "/../sdk_generator/github/parser_datafile.yaml":
            loc["parsers"] + "/../sdk_generator/outputs/github_parser.json"}
    assert c.DATAFILES["clean"] == {
        loc["clean"] + "/../../clean-pkg/sdk_generator/github/clean_datafile.yaml":
            loc["clean"] + "/../../clean-pkg/sdk_generator/output/github_clean.json"}
    (src, out), = c.DATAFILES["verifications"].items()
    assert src == loc["verification"] + "/../../sdk-pkg/sdk_generator/github/verification_datafile.yaml"
    assert out.endswith("/../../sdk-pkg/sdk_generator/output/github_verifications.json")
    with pytest.raises(KeyError):
        c.DATAFILES["trigger"]
    # the walkers' datafiles of the stand-in distributions are real files
    for kind in ("parsers", "apis", "ops", "clean"):
        (src, _), = c.DATAFILES[kind].items()
        assert os.path.isfile(src), src
    assert c.JSON_VERSIONS == dict.fromkeys(
        ["parsers", "apis", "ops", "models", "trigger", "verification", "clean"], "v1.0")


def test_module_binds_its_names_in_order():
    for name in ("os", "sys", "json", "yaml", "logging", "pathlib", "inspect", "itertools",
                 "importlib", "pkg_resources"):
        assert isinstance(getattr(c, name), types.ModuleType), name
    from orvane.abstract.token import VersionRange
    from orvane.harvester import Harvester
    from orvane.json.exceptions import ApiImportError
    from orvane.libs.sdk.orvane_yamls import datafile
    from kestro.async_ import pcall
    assert (c.Harvester, c.VersionRange, c.ApiImportError, c.datafile, c.pcall) == (
        Harvester, VersionRange, ApiImportError, datafile, pcall)
    assert c.log is logging.getLogger("orvane.json.cataloger")
    assert issubclass(c.OrvaneJsonEncoder, json.JSONEncoder)
    public = [n for n in vars(c) if n in (
        "OrvaneJsonEncoder", "PACKAGE_LOCATIONS", "DATAFILES", "JSON_VERSIONS",
        "get_environment_path", "get_mod_name", "MakeParsers", "MakeApis", "MakeClean", "MakeOps",
        "MakeModels", "MakeTriggersVerifications", "_convert_format", "convert_to_old_format",
        "_worker", "make_orvaneparser", "make_orvanelibs", "make_orvane", "make_all")]
    assert public == [
        "OrvaneJsonEncoder", "PACKAGE_LOCATIONS", "DATAFILES", "JSON_VERSIONS",
        "get_environment_path", "get_mod_name", "MakeParsers", "MakeApis", "MakeClean", "MakeOps",
        "MakeModels", "MakeTriggersVerifications", "_convert_format", "convert_to_old_format",
        "_worker", "make_orvaneparser", "make_orvanelibs", "make_orvane", "make_all"]


CLASSES = {
    "MakeParsers": ["IGNORE_DIR", "IGNORE_FILE", "TAB_WIDTH", "__init__", "output",
                    "_format_schema", "_find_parsers", "_add_parser", "_add_parsers",
                    "_recursive_find", "make"],
    "MakeApis": ["IGNORE_DIR", "IGNORE_FILE", "__init__", "output", "_expand", "_find_functions",
                 "_is_abstract_dir", "_add_functions", "_recursive_find", "make"],
    "MakeClean": ["__init__", "_find_functions"],
    "MakeOps": ["IGNORE_DIR", "IGNORE_FILE", "__init__", "output", "_expand", "_find_ops",
                "_add_ops", "_recursive_find", "make"],
    "MakeModels": ["AVAILABLE_OPS_CONF_FEATURES", "MODELS_ONLY", "ONLY_CONF", "ONLY_OPS",
                   "__init__", "output", "make"],
    "MakeTriggersVerifications": ["CONTEXTS", "IGNORE_DIR", "IGNORE_FILE", "__init__", "output",
                                  "_find_diff", "_expand", "make"],
}


@pytest.mark.parametrize("name", list(CLASSES))
def test_class_statements(name):
    cls = getattr(c, name)
    own = [k for k in vars(cls) if k not in (
        "__module__", "__qualname__", "__doc__", "__dict__", "__weakref__")]
    assert own == CLASSES[name]
    assert cls.__module__ == "orvane.json.cataloger"
    assert cls.__bases__ == ((c.MakeApis,) if name == "MakeClean" else (object,))
    prop = inspect.getattr_static(cls, "output")
    assert isinstance(prop, property) and prop.fset is not None


def test_lists_signatures_and_static_members():
    assert c.MakeParsers.IGNORE_DIR == [".git", "__pycache__", "template", "tests"]
    assert c.MakeParsers.IGNORE_FILE == ["__init__.py", "base.py", "utils.py"]
    assert c.MakeApis.IGNORE_DIR == [".git", "__pycache__", "tests"]
    assert c.MakeApis.IGNORE_FILE == ["__init__.py", "base.py", "common.py"]
    assert c.MakeOps.IGNORE_DIR == [".git", "__pycache__", "template", "tests", "utils"]
    assert c.MakeClean.IGNORE_DIR is c.MakeApis.IGNORE_DIR
    assert c.MakeClean.IGNORE_FILE is c.MakeApis.IGNORE_FILE
    assert len(c.MakeModels.AVAILABLE_OPS_CONF_FEATURES) == 28 and c.MakeModels.MODELS_ONLY == []
    assert (c.MakeModels.ONLY_CONF, c.MakeModels.ONLY_OPS) == (
        ["l2vpn", "segment_routing"], ["lag", "platform"])
    assert c.MakeTriggersVerifications.CONTEXTS == ["cli", "yang", "xml", "rest"]
    assert c.MakeTriggersVerifications.IGNORE_FILE == ["__init__.py"]
    for cls, name in [(c.MakeParsers, "_find_parsers"), (c.MakeTriggersVerifications, "_find_diff")]:
        assert isinstance(inspect.getattr_static(cls, name), staticmethod)
    assert c.MakeTriggersVerifications._find_diff.__doc__ == "Difference between list1 and list2"
    sig = {
        c.MakeParsers._format_schema: "(self, /, d, tab=4)",
        c.MakeParsers._find_parsers: "(mod)",
        c.MakeParsers._add_parser: "(self, /, parser, cli, tokens, mod)",
        c.MakeParsers._add_parsers: "(self, /, item, tokens)",
        c.MakeParsers._recursive_find: "(self, /, item, tokens=None)",
        c.MakeClean.__init__: "(self, /, *args, **kwargs)",
        c.MakeOps.__init__: "(self, /, datafile)",
        c.MakeTriggersVerifications.__init__: "(self, /, datafile, type_)",
        c.get_mod_name: "(mod, root)",
        c.convert_to_old_format: "(file_path)",
        c._worker: "(payload)",
        c.get_environment_path: "()",
    }
    for fn, text in sig.items():
        assert str(inspect.signature(fn)) == text, fn


def test_tab_width_default_is_fixed_at_class_creation():
    class Wide(c.MakeParsers):
        TAB_WIDTH = 2

    w = Wide({})
    assert inspect.signature(Wide._format_schema).parameters["tab"].default == 4
    # the default tab stays 4; nested levels and the closing indent follow TAB_WIDTH
    assert w._format_schema({"a": {"b": int}}) == "{\n    'a': {\n      'b': int,\n    },\n  }"


@pytest.mark.parametrize("attrs, environ, expected", [
    ({"real_prefix": "/r", "base_prefix": "/p", "prefix": "/p"}, {"VIRTUAL_ENV": "/venv"}, "/venv"),
    ({"base_prefix": "/p", "prefix": "/p"}, {"VIRTUAL_ENV": "/venv"}, "/p"),
    ({"prefix": "/p"}, {"VIRTUAL_ENV": "/venv"}, "/p"),
    ({"base_prefix": "/base", "prefix": "/env"}, {"VIRTUAL_ENV": "/venv"}, "/venv"),
    ({"base_prefix": "/base", "prefix": "/env"}, {}, KeyError),
])
def test_environment_path_reads_sys_and_environ_each_call(monkeypatch, attrs, environ, expected):
    monkeypatch.setattr(c, "sys", types.SimpleNamespace(**attrs))
    monkeypatch.delenv("VIRTUAL_ENV", raising=False)
    for k, v in environ.items():
        monkeypatch.setenv(k, v)
    if expected is KeyError:
        with pytest.raises(KeyError, match="VIRTUAL_ENV"):
            c.get_environment_path()
    else:
        assert c.get_environment_path() == expected
        w = c.MakeApis({})
        assert w._expand("$env(VIRTUAL_ENV)/lib:$env(VIRTUAL_ENV)") == "%s/lib:%s" % (
            expected, expected)


def test_expand_fetches_the_path_only_for_the_marker(monkeypatch):
    calls = []
    monkeypatch.setattr(c, "get_environment_path", lambda: calls.append(1) or "/E")
    for cls in (c.MakeApis, c.MakeOps, c.MakeTriggersVerifications):
        expand = object.__new__(cls)._expand
        assert expand("a/$ENV(VIRTUAL_ENV)/b") == "a/$ENV(VIRTUAL_ENV)/b"
        assert calls == []
        assert expand("$env(VIRTUAL_ENV)/x") == "/E/x"
        assert calls == [1]
        calls.clear()
        with pytest.raises(TypeError):
            expand(None)


def test_constructors_read_module_names_at_call_time(monkeypatch):
    monkeypatch.setattr(c, "PACKAGE_LOCATIONS", {
        "parsers": "/x/src", "apis": "/r/pkgs/sdk-pkg/src", "ops": "/r/site-packages",
        "clean": "/a/b/mysrc"})
    loaded = []
    monkeypatch.setattr(c, "yaml", types.SimpleNamespace(
        safe_load=lambda f: loaded.append(f.name) or {"k": 1}))
    assert c.MakeParsers({}).package_location == "/x/src"
    assert c.MakeApis({}).package_location == "/r"
    assert c.MakeClean({}).package_location == ""
    ops = c.MakeOps(__file__)
    assert (ops.package_location, ops.datafile, loaded) == ("/r/site-packages", {"k": 1}, [__file__])


def test_instances_are_ordinary_objects():
    w = c.MakeParsers({"root_directories": {}})
    w.output["tokens"]["os"] = ["b", "a"]
    back = pickle.loads(pickle.dumps(w))
    assert back.output == {"tokens": {"os": ["a", "b"]}} and back.datafile == w.datafile

    class Mine(c.MakeClean):
        pass
    assert Mine({}).package_location == c.MakeClean({}).package_location


# ---------------------------------------------------------------- fresh interpreters

SHOW_TABLES = """
    from orvane.json import cataloger as c
    print(repr(c.PACKAGE_LOCATIONS))
    print(repr(c.DATAFILES))
"""


def test_fresh_import_takes_the_first_distribution_on_the_path(tmp_path):
    first = library_checkout.write_checkout(tmp_path / "a", modules=1)
    second = library_checkout.write_checkout(tmp_path / "b", modules=1, src=False)
    rc, out, err = run_fresh(SHOW_TABLES, second.env(extra=first.sys_path))
    assert rc == 0, err
    lines = out.splitlines()
    locations = eval(lines[0])
    assert locations["parsers"] == first.locations["parsers"]
    assert locations["clean"] == first.locations["clean"]
    datafiles = eval(lines[1])
    src = first.locations["parsers"] + "/../sdk_generator/github/parser_datafile.yaml"
    assert list(datafiles["parsers"]) == [src]
    assert os.path.samefile(src, first.datafiles["parsers"])


@pytest.mark.parametrize("missing", [("parsers",), ("apis",), ("ops",), ("clean",), ("ops", "clean")])
def test_fresh_import_fails_with_index_error_for_a_missing_distribution(tmp_path, missing):
    co = library_checkout.write_checkout(tmp_path / "co", modules=1, missing=missing)
    rc, out, err = run_fresh(SHOW_TABLES, co.env())
    assert rc == 1 and out == ""
    assert err.rstrip().splitlines()[-1] == "IndexError: list index out of range"


@pytest.mark.parametrize("src", [True, False])
def test_fresh_walkers_trim_a_source_tree_location(tmp_path, src):
    co = library_checkout.write_checkout(tmp_path / "co", modules=1, src=src)
    code = """
        from orvane.json import cataloger as c
        print(repr([c.MakeParsers({}).package_location, c.MakeApis({}).package_location,
                    c.MakeClean({}).package_location]))
    """
    rc, out, err = run_fresh(code, co.env())
    assert rc == 0, err
    parsers, apis, clean = eval(out)
    assert parsers == co.locations["parsers"]
    if src:  # <dir>/pkgs/sdk-pkg/src loses its last three parts
        assert apis == clean == os.path.dirname(str(tmp_path / "co" / "x"))
    else:
        assert (apis, clean) == (co.locations["apis"], co.locations["clean"])
