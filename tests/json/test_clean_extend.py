"""orvane.clean.extend: the clean-stage catalogue of an outside package."""
import inspect
import os
import pathlib
import sys

import pytest

import library_checkout
from orvane.clean import extend as e
from orvane.json import cataloger as c
from orvane.json.exceptions import ApiImportError

from catalog_fixtures import run_fresh, tree  # noqa: F401  (fixture)

STAGE = "class {n}(object):\n    '''{d}'''\n"
TOKEN = "from orvane.abstract import declare_token\ndeclare_token(__name__, %s)\n"


def test_module_names_and_class_statement():
    assert [n for n in vars(e) if not n.startswith("__")] == [
        "pathlib", "importlib", "OrvaneMakeClean", "LINK_TEMPLATE", "ExtendClean"]
    assert e.pathlib is pathlib and e.importlib is __import__("importlib")
    assert e.OrvaneMakeClean is c.MakeClean
    assert e.ExtendClean.__mro__ == (e.ExtendClean, c.MakeClean, c.MakeApis, object)
    assert e.ExtendClean.__doc__ is None and e.ExtendClean.__module__ == "orvane.clean.extend"
    assert [k for k in vars(e.ExtendClean) if not k.startswith("__") or k == "__init__"] == [
        "__init__", "extend"]
    assert str(inspect.signature(e.ExtendClean.__init__)) == "(self, /, package)"
    assert str(inspect.signature(e.ExtendClean.extend)) == "(self, /)"
    assert e.ExtendClean.extend.__doc__ == "Recursively find the clean stages in the external package"
    link = e.LINK_TEMPLATE
    assert "{branch}" in link and link.endswith("/") and link.format(branch="b")


def user_package(tree):
    """An outside package of clean stages: token folders, a tests/ and a
    .hidden/ folder whose stages must never be walked, a base.py."""
    return tree({
        "__init__.py": "from orvane.abstract import declare_package\n"
                       "declare_package(__name__, order=['os', 'platform'])\n",
        "base.py": "raise RuntimeError('base.py is never handed over')\n",
        "stages/stages.py": STAGE.format(n="Reboot", d="Reboot the device."),
        "stages/alpha/__init__.py": TOKEN % "os='alpha'",
        "stages/alpha/stages.py": "from ..stages import Reboot\n\n\n"
                                  + STAGE.format(n="Format", d="Alpha format."),
        "stages/alpha/big/__init__.py": TOKEN % "platform='big'",
        "stages/alpha/big/stages.py": STAGE.format(n="Format", d="Big format."),
        "stages/alpha/notes.txt": "not a module\n",
        "tests/stages/stages.py": "raise RuntimeError('tests/ is never walked')\n",
        ".hidden/stages/stages.py": "raise RuntimeError('.hidden/ is never walked')\n",
        "helpers.py": STAGE.format(n="Helper", d="Not in a stage module."),
    }, bare=(".hidden",))


def test_extend_catalogues_the_package(tree):
    pkg = user_package(tree)
    w = e.ExtendClean(pkg.name)
    assert w.extend() is None
    link = "https://example.com/dev/stages/"
    assert w.output == {
        "tokens": {"os": ["alpha"], "platform": ["big"]},
        "token_order": ["os", "platform"],
        "Reboot": {"folders": {}, "module_name": "stages.stages", "package": pkg.name,
                   "doc": "Reboot the device.", "uid": "Reboot", "url": link + "stages.py#L1"},
        "Format": {"folders": {"alpha": {
            "tokens": {"os": "alpha"},
            "module_name": "stages.alpha.stages", "package": pkg.name, "doc": "Alpha format.",
            "uid": "Format", "url": link + "alpha/stages.py#L4",
            "folders": {"big": {
                "tokens": {"platform": "big"}, "module_name": "stages.alpha.big.stages",
                "package": pkg.name, "doc": "Big format.", "uid": "Format",
                "url": link + "alpha/big/stages.py#L1"}}}}},
    }
    again = e.ExtendClean(pkg.name)
    assert again.output == {"tokens": {}} and again.output is not w.output
    before = repr(w.output)
    w.extend()  # walks again into the same catalogue
    assert repr(w.output) == before


def test_constructor_sets_the_walk_state_and_runs_no_base_constructor(tree, monkeypatch):
    pkg = tree({"stages/stages.py": ""})

    def boom(self, *a, **kw):
        raise AssertionError("a base constructor ran")
    monkeypatch.setattr(c.MakeClean, "__init__", boom)
    monkeypatch.setattr(c.MakeApis, "__init__", boom)
    w = e.ExtendClean(package=pkg.name)
    assert not hasattr(w, "datafile")
    assert list(vars(w)) == ["_output", "package", "root", "module_loc", "package_location"]
    assert w.output == {"tokens": {}} and w.package == pkg.name
    assert w.root == {"root": pkg.name, "mod_name": "clean",
                      "url": {"link": e.LINK_TEMPLATE, "branch": "dev", "style": "github"}}
    assert list(w.root) == ["root", "mod_name", "url"]
    assert list(w.root["url"]) == ["link", "branch", "style"]
    assert w.module_loc == w.package_location == pkg.root
    assert isinstance(w.module_loc, str)


def test_link_template_is_read_when_the_constructor_runs(tree, monkeypatch):
    pkg = tree({"stages/stages.py": STAGE.format(n="S", d="S.")})
    monkeypatch.setattr(e, "LINK_TEMPLATE", "https://src.example.org/{branch}/clean/")
    w = e.ExtendClean(pkg.name)
    monkeypatch.setattr(e, "LINK_TEMPLATE", "https://later/{branch}/")
    w.extend()
    assert w.output["S"]["url"] == "https://src.example.org/dev/clean/stages/stages.py#L1"


def test_extend_starts_the_walk_without_token_levels(tree):
    pkg = tree({"a.py": ""})
    starts = []

    class Start(e.ExtendClean):
        def _recursive_find(self, *args, **kwargs):
            starts.append((args, kwargs))
    Start(pkg.name).extend()
    assert starts == [((pathlib.Path(pkg.root),), {})]


def test_a_package_without_stages(tree):
    pkg = tree({"x.py": STAGE.format(n="X", d="X."), "stages/other.py": ""})
    w = e.ExtendClean(pkg.name)
    w.extend()
    assert w.output == {"tokens": {}}


@pytest.mark.parametrize("name, error", [
    ("no_such_package_for_extend", ModuleNotFoundError),
    ("json.decoder", AttributeError),   # a plain module has no __path__
])
def test_bad_packages_fail_in_the_constructor(name, error):
    with pytest.raises(error):
        e.ExtendClean(name)


def test_a_stage_module_that_fails_to_import_ends_the_walk(tree):
    pkg = tree({"stages/stages.py": STAGE.format(n="S", d="S."),
                "stages/bad/__init__.py": TOKEN % "os='bad'",
                "stages/bad/stages.py": "import no_such_module_of_a_user_stage\n"})
    w = e.ExtendClean(pkg.name)
    with pytest.raises(ApiImportError) as info:
        w.extend()
    assert isinstance(info.value.__context__, ModuleNotFoundError)
    listing = os.listdir(os.path.join(pkg.root, "stages"))
    assert ("S" in w.output) == (listing.index("stages.py") < listing.index("bad"))


def test_import_fails_as_the_catalogue_module_does(tmp_path):
    co = library_checkout.write_checkout(tmp_path / "co", modules=1, missing=("clean",))
    rc, out, err = run_fresh("import orvane.clean.extend\n", co.env())
    assert rc == 1 and err.rstrip().splitlines()[-1] == "IndexError: list index out of range"
    ok = library_checkout.write_checkout(tmp_path / "ok", modules=1)
    code = """
        import sys
        from orvane.clean import extend
        print("orvane.json.cataloger" in sys.modules, extend.OrvaneMakeClean.__module__)
    """
    rc, out, err = run_fresh(code, ok.env())
    assert rc == 0, err
    assert out.split() == ["True", "orvane.json.cataloger"]


def test_the_stand_in_clean_library_as_an_outside_package():
    # the library's own clean package, walked as an outside package
    w = e.ExtendClean("orvane.libs.clean")
    w.extend()
    assert set(w.output) == {"tokens", "token_order", "ConnectStage", "WriteEraseStage",
                             "ReloadStage"}
    assert w.output["WriteEraseStage"]["folders"]["velox"]["url"] == (
        "https://example.com/dev/stages/velox/stages.py#L%d" % inspect.getsourcelines(
            sys.modules["orvane.libs.clean.stages.velox.stages"].WriteEraseStage)[1])
