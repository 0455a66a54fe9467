"""orvane.catalog_fetch: the catalogue readers and yaml_to_json."""
import inspect
import json
import logging
import os
import sys
import types

import pytest

from orvane import catalog_fetch as f

from catalog_fixtures import run_fresh

READERS = [("parsers", "get_parsers_json", "orvane.libs.parser", "parsers.json"),
           ("ops", "get_ops_json", "orvane.libs.ops", "ops.json"),
           ("triggers", "get_triggers_json", "orvane.libs.sdk.triggers", "triggers.json"),
           ("verifications", "get_verifications_json", "orvane.libs.sdk.verifications",
            "verifications.json"),
           ("apis", "get_apis_json", "orvane.libs.sdk.apis", "apis.json")]


def test_module_names_and_signatures():
    from kestro.utils.yaml.loader import Loader
    assert f.Loader is Loader and f.log is logging.getLogger("orvane.catalog_fetch")
    names = [n for n in vars(f) if n.startswith(("_catalog", "get_", "yaml_to"))]
    assert names == ["_catalog_fetch", "get_parsers_json", "get_ops_json", "get_triggers_json",
                     "get_verifications_json", "get_apis_json", "yaml_to_json"]
    assert f._catalog_fetch.__doc__ == "get all json data"
    assert str(inspect.signature(f._catalog_fetch)) == "(arg)"
    assert str(inspect.signature(f.yaml_to_json)) == "(paths)"
    doc = f.yaml_to_json.__doc__
    assert doc.startswith("takes multiple yaml files and converts to json")
    assert "path to yaml file(s) seperated by ':'" in doc
    assert "/path/to/yaml.yaml:/path/to/another/yaml.yaml" in doc
    for _, reader, _, _ in READERS:
        assert getattr(f, reader).__doc__ is None
        assert str(inspect.signature(getattr(f, reader))) == "()"
    with pytest.raises(TypeError):
        f._catalog_fetch()
    with pytest.raises(TypeError):
        f._catalog_fetch("parsers", "ops")


class Packages(object):
    """Packages at folders of tmp_path, handed out by the module's importlib."""

    def __init__(self, tmp_path, monkeypatch):
        self.tmp, self.imported = tmp_path, []
        monkeypatch.setattr(f, "importlib", self)

    def import_module(self, name):
        self.imported.append(name)
        if name == "orvane.libs.ops":
            raise ModuleNotFoundError("No module named 'orvane.libs.ops'", name=name)
        return types.SimpleNamespace(__path__=[str(self.dir(name)), "/elsewhere"])

    def dir(self, name):
        d = self.tmp / name
        d.mkdir(exist_ok=True)
        return d


@pytest.mark.parametrize("arg", ["models", "clean", "Parsers", 1, None])
def test_invalid_kind_before_any_import(tmp_path, monkeypatch, caplog, arg):
    pk = Packages(tmp_path, monkeypatch)
    with pytest.raises(Exception) as e:
        f._catalog_fetch(arg)
    assert type(e.value) is Exception and str(e.value) == "%s is not a valid type." % arg
    assert pk.imported == [] and caplog.records == []


def test_catalogue_text_in_file_order_ascii(tmp_path, monkeypatch):
    pk = Packages(tmp_path, monkeypatch)
    data = {"z": {"b": [1, 2.5, None], "a": "caf\u00e9 \U0001f600"}, "a": True}
    (pk.dir("orvane.libs.parser") / "parsers.json").write_text(
        json.dumps(data, indent=2, sort_keys=True, ensure_ascii=False), encoding="utf-8")
    text = f.get_parsers_json()
    assert text == ('{"a": true, "z": {"a": "caf\\u00e9 \\ud83d\\ude00", "b": [1, 2.5, null]}}')
    assert f._catalog_fetch(arg="parsers") == text and pk.imported[0] == "orvane.libs.parser"


@pytest.mark.parametrize("case", ["missing", "directory"])
def test_missing_catalogue_file_warns_once(tmp_path, monkeypatch, caplog, case):
    pk = Packages(tmp_path, monkeypatch)
    if case == "directory":
        (pk.dir("orvane.libs.sdk.triggers") / "triggers.json").mkdir()
    with caplog.at_level(logging.WARNING, logger="orvane.catalog_fetch"):
        assert f.get_triggers_json() == {}
    assert [(r.levelno, r.getMessage()) for r in caplog.records] == [(
        logging.WARNING, "triggers.json does not exist, make sure you are running with latest "
        "version of orvane.libs.sdk.triggers")]


def test_empty_file_and_missing_package(tmp_path, monkeypatch, caplog):
    pk = Packages(tmp_path, monkeypatch)
    (pk.dir("orvane.libs.sdk.apis") / "apis.json").write_text("")
    with pytest.raises(json.JSONDecodeError):
        f.get_apis_json()
    with pytest.raises(ModuleNotFoundError):
        f.get_ops_json()
    assert caplog.records == []


def test_readers_read_the_files_of_the_stand_in_packages(caplog):
    # the package files as the outside copy step leaves them; the ops
    # library has none
    import importlib
    for kind, reader, module, name in READERS:
        path = os.path.join(importlib.import_module(module).__path__[0], name)
        if kind == "ops":
            assert not os.path.exists(path)
            assert getattr(f, reader)() == {} and len(caplog.records) == 1
            continue
        with open(path) as fh:
            expected = json.dumps(json.load(fh))
        assert getattr(f, reader)() == expected == f._catalog_fetch(kind), kind


def test_fresh_import_needs_the_framework_loader(tmp_path):
    # a framework without Loader: the module does not import
    fake = tmp_path / "kestro" / "utils" / "yaml"
    fake.mkdir(parents=True)
    for d in (fake.parent.parent, fake.parent, fake):
        (d / "__init__.py").write_text("")
    (fake / "loader.py").write_text("")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(tmp_path), os.getcwd()]))
    rc, out, err = run_fresh("import orvane.catalog_fetch", env)
    assert rc == 1
    assert err.rstrip().splitlines()[-1].startswith(
        "ImportError: cannot import name 'Loader' from 'kestro.utils.yaml.loader'")


# ---------------------------------------------------------------- yaml_to_json

class CountingLoader(object):
    made = []

    def __init__(self, **kw):
        from kestro.utils.yaml.loader import Loader
        self.made.append(kw)
        self.real = Loader(**kw)

    def safe_load(self, path):
        return self.real.safe_load(path)


@pytest.fixture
def loader(monkeypatch):
    CountingLoader.made = []
    monkeypatch.setattr(f, "Loader", CountingLoader)
    return CountingLoader.made


@pytest.mark.parametrize("paths", ["", None, 0])
def test_yaml_to_json_nothing_to_read(loader, paths):
    assert f.yaml_to_json(paths) == "{}" and loader == []


def test_yaml_to_json_wraps_each_value(tmp_path, loader):
    a = tmp_path / "a.yaml"
    a.write_text("k2: [1, {x: y}]\nk1: text\n2: two\ntrue: yes\nnull: ~\n")
    b = tmp_path / "b.yaml"
    b.write_text("inc: !include a.yaml\n")
    text = f.yaml_to_json("%s:%s:%s" % (b, a, b))
    assert loader == [{"enable_extensions": True}]
    assert text == json.dumps({str(b): {"inc": {"com": {
        "k2": [1, {"x": "y"}], "k1": "text", 2: "two", True: True, None: None}}},
        str(a): {"k2": {"com": [1, {"x": "y"}]}, "k1": {"com": "text"}, 2: {"com": "two"},
                 True: {"com": True}, None: {"com": None}}})
    assert list(json.loads(text)) == [str(b), str(a)]
    assert '"2": {"com": "two"}, "true": {"com": true}, "null": {"com": null}' in text


@pytest.mark.parametrize("content, paths, error", [
    ("", "{p}", TypeError),                         # null document
    ("when: 2024-01-02\n", "{p}", TypeError),       # a date has no JSON form
    ("a: [\n", "{p}", Exception),                   # the loader's own error
    ("a: 1\n", "{p}:", FileNotFoundError),          # an empty path segment
    ("a: 1\n", "{p}:{p}.missing", FileNotFoundError),
])
def test_yaml_to_json_errors(tmp_path, loader, content, paths, error):
    p = tmp_path / "x.yaml"
    p.write_text(content)
    with pytest.raises(error):
        f.yaml_to_json(paths.replace("{p}", str(p)))


def test_yaml_to_json_paths_must_be_text(loader):
    with pytest.raises(AttributeError):
        f.yaml_to_json(["a.yaml"])
