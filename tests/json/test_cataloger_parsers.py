"""Parser entries and schema text of orvane.json.cataloger."""
import inspect
import os

import pytest

import library_checkout
from orvane.harvester import Harvester
from orvane.harvester.util.conformity import Any, ListOf, Optional, Or, Use
from orvane.json import cataloger as c

from catalog_fixtures import run_fresh, tree  # noqa: F401  (fixture)

# ---------------------------------------------------------------- schema text


def fmt(d, **kw):
    return c.MakeParsers({})._format_schema(d, **kw)


def test_schema_text_worked_example():
    assert fmt({"version": {"os": str, Optional("uptime"): int}}) == (
        "{\n"
        "    'version': {\n"
        "        'os': str,\n"
        "        Optional('uptime'): int,\n"
        "    },\n"
        "}")


class Loud(object):
    """A key whose `schema` cannot be read."""

    def __init__(self, exc):
        self.exc = exc

    @property
    def schema(self):
        raise self.exc

    def __str__(self):
        return "loud"


class Named(object):
    """A key whose `schema` is there."""
    schema = 7


@pytest.mark.parametrize("d, text", [
    (None, None),
    ({}, "{\n}"),
    ({"a": {}}, "{\n    'a': {\n    },\n}"),
    ({"a": dict, "b": "x", 3: None, "c": [1]}, "{\n    'a': dict,\n    'b': 'x',\n    '3': None,\n"
                                               "    'c': [1],\n}"),
    ({"z": int, "a": int}, "{\n    'z': int,\n    'a': int,\n}"),
    ({Any(): str}, "{\n    Any('*'): str,\n}"),
    ({Loud(ValueError()): int, Loud(RuntimeError()): int, Loud(KeyError("k")): int},
     "{\n    'loud': int,\n    'loud': int,\n    'loud': int,\n}"),
    ({Named(): len}, "{\n    Named('7'): len,\n}"),
])
def test_schema_text_cases(d, text):
    assert fmt(d) == text


def test_schema_text_indentation_and_values():
    assert fmt({"a": {"b": int}}, tab=0) == "{\n'a': {\n    'b': int,\n},\n}"
    d = {"u": Use(int), "l": ListOf({"x": int}), "o": Or(int, str)}
    text = fmt(d)
    for key, value in d.items():
        assert "    '%s': %s,\n" % (key, repr(value)) in text

    class Sub(dict):
        pass
    assert fmt({"s": Sub(x=int)}) == "{\n    's': {\n        'x': int,\n    },\n}"
    with pytest.raises(AttributeError):
        fmt(Use(int))


# ---------------------------------------------------------------- the stand-in parser library

def stand_in_catalogue():
    (df, _), = c.DATAFILES["parsers"].items()
    w = c.MakeParsers(df)
    assert w.make() is None
    return w, w.output


def test_parser_catalogue_of_the_stand_in_library():
    w, out = stand_in_catalogue()
    assert out["token_order"] == ["os", "platform"]
    assert out["tokens"] == {"os": ["kolu", "velox"], "platform": ["vx4400"]}
    assert set(out) == {"tokens", "token_order", "show version", "show interfaces",
                        "show interfaces {interface}", "show bgp summary",
                        "show bgp summary vrf {vrf}", "show platform",
                        # the controller's REST paths (intent_api)
                        "/qorvel/intent/api/v1/interface", "/qorvel/intent/api/v1/interface/isis",
                        "/qorvel/intent/api/v1/interface/ospf"}
    bgp = out["show bgp summary"]
    assert set(bgp["folders"]) == {"velox", "kolu"}  # the legacy folder names its os
    assert bgp["folders"]["kolu"]["tokens"] == {"os": "kolu"}
    velox = bgp["folders"]["velox"]
    assert (velox["class"], velox["module_name"], velox["package"], velox["uid"]) == (
        "ShowBgpSummary", "velox.show_bgp", "orvane.libs.parser", "show_bgp_summary")
    from orvane.libs.parser.velox import show_bgp
    assert velox["doc"] == show_bgp.ShowBgpSummary.__doc__
    assert velox["schema"].startswith("{\n    'vrf': {\n        Any('*'): {\n")
    line = inspect.getsourcelines(show_bgp.ShowBgpSummary)[1]
    assert velox["url"] == "https://git.example.invalid/orvane/parser/tree/main/src/%s#L%d" % (
        show_bgp.__file__.replace(w.package_location + "/", ""), line)
    plat = out["show platform"]["folders"]["velox"]
    assert plat["tokens"] == {"os": "velox"} and list(plat) == ["tokens", "folders"]
    assert plat["folders"]["vx4400"]["module_name"] == "velox.vx4400.show_platform"
    version = out["show version"]
    assert version["folders"] == {} and version["module_name"] == "show_version"
    assert version["uid"] == "show_version" and version["class"] == "ShowVersion"
    assert list(version) == ["folders", "class", "module_name", "package", "doc", "schema",
                             "uid", "url"]
    two = [out["show interfaces"], out["show interfaces {interface}"]]
    assert [e["uid"] for e in two] == ["show_interfaces", "show_interfaces_interface"]
    for k in ("class", "module_name", "package", "doc", "schema", "url"):
        assert two[0][k] == two[1][k]


def test_find_parsers_keeps_own_harvester_classes_with_a_command():
    from orvane.libs.parser.velox import show_bgp
    # ShowVersion is imported, Harvester has no source file, the schema class no command
    assert c.MakeParsers._find_parsers(show_bgp) == [show_bgp.ShowBgpSummary]
    assert c.MakeParsers({})._find_parsers(show_bgp) == [show_bgp.ShowBgpSummary]


MODULES = {
    "__init__.py": "",
    "base_cmds.py": """
        from orvane.harvester import Harvester

        class WithCommand(Harvester):
            cli_command = "show inherited"
    """,
    "sample.py": """
        from orvane.harvester import Harvester
        from {pkg}.base_cmds import WithCommand
        import collections

        class Inherits(WithCommand):
            pass

        class NoCommand(Harvester):
            '''Has no command.'''

        class _Hidden(Harvester):
            cli_command = "show hidden"

        class Plain(object):
            cli_command = "show plain"

        class Beta(Harvester):
            '''Beta.'''
            cli_command = "show same"
            schema = {"b": int}

        class Alpha(Harvester):
            '''Alpha.'''
            cli_command = "show same"

        class Several(Harvester):
            cli_command = ["show interfaces | include {x}", "show a"]

        OrderedDict = collections.OrderedDict
        Compiled = Harvester
    """,
}


def sample_walker(pkg, **url):
    url = dict({"style": "github", "link": "https://h/{branch}/", "branch": "dev"}, **url)
    w = c.MakeParsers({"root_directories": {"lib": {"root": pkg.name, "url": url}}})
    w.package_location = os.path.dirname(pkg.root)
    return w


def test_entries_of_one_module(tree):
    pkg = tree(MODULES)
    w = sample_walker(pkg)
    w.make()
    out = w.output
    assert set(out) == {"tokens", "show inherited", "show same", "show interfaces | include {x}",
                        "show a"}
    # WithCommand (its module) and Inherits (inherited command) share the entry: the module
    # walked later, in the file system's order, wins
    listing = os.listdir(pkg.root)
    later = "Inherits" if listing.index("sample.py") > listing.index("base_cmds.py") else "WithCommand"
    assert out["show inherited"]["class"] == later
    same = out["show same"]  # Alpha, then Beta in name order: Beta wins
    assert (same["class"], same["doc"], same["schema"]) == ("Beta", "Beta.", "{\n    'b': int,\n}")
    assert out["show interfaces | include {x}"]["uid"] == "show_interfaces___include_x"
    assert out["show a"]["doc"] is None and out["show a"]["schema"] is None
    mod = __import__(pkg.name + ".sample", fromlist=["x"])
    assert same["url"] == "https://h/dev/src/%s/sample.py#L%d" % (
        pkg.name, inspect.getsourcelines(mod.Beta)[1])


def test_inherited_command_and_own_doc(tree):
    pkg = tree(MODULES)
    mod = __import__(pkg.name + ".sample", fromlist=["x"])
    found = c.MakeParsers._find_parsers(mod)
    assert [k.__name__ for k in found] == ["Alpha", "Beta", "Inherits", "Several"]
    w = sample_walker(pkg)
    w.root = w.datafile["root_directories"]["lib"]
    w.package = pkg.name
    w._add_parser(mod.Inherits, "show inherited", [], mod)
    assert w.output["show inherited"]["doc"] is None  # the base class's doc is not its own


def test_one_call_per_listed_command_and_a_tuple_is_one(tree):
    pkg = tree({"m.py": """
        from orvane.harvester import Harvester

        class Listed(Harvester):
            cli_command = ["a", "b"]

        class Tupled(Harvester):
            cli_command = ("c", "d")
    """})
    calls = []

    class Recording(c.MakeParsers):
        def _add_parser(self, parser, cli, tokens, mod):
            calls.append((parser.__name__, cli))
    w = Recording({"root_directories": {"lib": {"root": pkg.name}}})
    w.make()
    assert calls == [("Listed", "a"), ("Listed", "b"), ("Tupled", ("c", "d"))]
    with pytest.raises(AttributeError):  # the uid rule needs text
        sample_walker(pkg).make()


def test_token_folders_and_extend_info(tree):
    pkg = tree({
        "__init__.py": "from orvane.abstract import declare_package\n"
                       "declare_package(__name__, order=['os', 'platform'])\n",
        "x/__init__.py": "from orvane.abstract import declare_token\n"
                         "declare_token(__name__, os='x')\n",
        "x/y/__init__.py": "from orvane.abstract import declare_token\n"
                           "declare_token(__name__, platform='y')\n",
        "x/y/p.py": "from orvane.harvester import Harvester\n\n"
                    "class P(Harvester):\n    cli_command = 'show p'\n",
        "x/q.py": "from orvane.harvester import Harvester\n\n"
                  "class Q(Harvester):\n    cli_command = 'show p'\n",
    })
    w = sample_walker(pkg)
    w.output["extend_info"] = []
    w.make()
    entry = w.output["show p"]
    node = entry["folders"]["x"]
    assert node["tokens"] == {"os": "x"} and node["class"] == "Q"
    assert node["folders"]["y"]["class"] == "P" and node["folders"]["y"]["tokens"] == {"platform": "y"}
    assert node["module_name"] == "x.q" and node["folders"]["y"]["module_name"] == "x.y.p"
    lines = w.output["extend_info"]
    assert sorted(lines, reverse=True) == lines and len(lines) == 2
    assert "cli: 'show p', tokens [{'dir': 'x', 'tokens': {'os': 'x'}}], class: Q" in lines
    assert ("cli: 'show p', tokens [{'dir': 'x', 'tokens': {'os': 'x'}}, "
            "{'dir': 'y', 'tokens': {'platform': 'y'}}], class: P") in lines


@pytest.mark.parametrize("key", ["tokens", "token_order", "extend_info"])
def test_an_entry_clashing_with_the_catalogue_keys_is_refused(tree, key):
    pkg = tree({
        "t/__init__.py": "from orvane.abstract import declare_token\ndeclare_token(__name__, os='t')\n",
        "t/m.py": "from orvane.harvester import Harvester\n\n"
                  "class M(Harvester):\n    cli_command = %r\n" % key,
    })
    w = sample_walker(pkg)
    w.output = {"tokens": {}, "extend_info": []}
    before = {"tokens": {}, "extend_info": []}
    with pytest.raises(ValueError) as err:
        w.make()
    assert str(err.value) == ("Catalogue entry '%s' from %s.t.m clashes with the catalogue's own "
                              "key" % (key, pkg.name))
    assert w.output == before


@pytest.mark.parametrize("url, expected", [
    ({"style": "bitbucket", "link": "https://b/{branch}/"}, "https://b/{branch}/%s#%d"),
    ({"style": "github", "link": "https://g/{branch}/x/", "branch": "rel"}, "https://g/rel/x/src/%s#L%d"),
])
def test_link_styles(tree, url, expected):
    pkg = tree({"m.py": "from orvane.harvester import Harvester\n\n\n"
                        "class M(Harvester):\n    cli_command = 'show m'\n"})
    w = c.MakeParsers({"root_directories": {"lib": {"root": pkg.name, "url": url}}})
    w.package_location = os.path.dirname(pkg.root)
    w.make()
    assert w.output["show m"]["url"] == expected % (pkg.name + "/m.py", 4)


@pytest.mark.parametrize("url, error, text", [
    ({"style": "gitlab", "link": "l"}, ValueError,
     "Unknown url style 'gitlab' for '{pkg}': expected 'github' or 'bitbucket'"),
    ({"style": "github", "link": "https://g/{branch}/{user}/", "branch": "b"}, KeyError, "user"),
    ({"style": "github", "link": "https://g/"}, KeyError, "branch"),
    ({"link": "https://g/"}, KeyError, "style"),
])
def test_link_errors_record_nothing(tree, url, error, text):
    pkg = tree({"m.py": "from orvane.harvester import Harvester\n\n\n"
                        "class M(Harvester):\n    cli_command = 'show m'\n"})
    w = c.MakeParsers({"root_directories": {"lib": {"root": pkg.name, "url": url}}})
    with pytest.raises(error) as err:
        w.make()
    assert text.replace("{pkg}", pkg.name) in str(err.value)
    assert w.output == {"tokens": {}}


def test_a_parser_module_that_fails_to_import(tree):
    pkg = tree({"a_good.py": "from orvane.harvester import Harvester\n\n"
                             "class G(Harvester):\n    cli_command = 'show g'\n",
                "zz_bad.py": "def broken(:\n"})
    w = sample_walker(pkg)
    with pytest.raises(Exception) as info:
        w.make()
    err = info.value
    assert type(err) is Exception
    assert str(err).startswith("Cannot import parser in %s.zz_bad with error: " % pkg.name)
    assert isinstance(err.__context__, SyntaxError) and err.__cause__ is None
    assert str(err) == "Cannot import parser in %s.zz_bad with error: %s" % (pkg.name, err.__context__)
    if os.listdir(pkg.root).index("a_good.py") < os.listdir(pkg.root).index("zz_bad.py"):
        assert "show g" in w.output  # recorded before the failure, kept


def test_module_names_are_read_at_call_time(tree, monkeypatch):
    pkg = tree(MODULES)
    seen = []
    real = c.inspect

    class Spy(object):
        def __getattr__(self, name):
            seen.append(name)
            return getattr(real, name)
    monkeypatch.setattr(c, "inspect", Spy())
    monkeypatch.setattr(c, "Harvester", object)  # every class counts as a parser class
    mod = __import__(pkg.name + ".sample", fromlist=["x"])
    found = c.MakeParsers._find_parsers(mod)
    assert {"getmembers", "isclass", "getsourcefile"} <= set(seen)
    assert "Plain" in [k.__name__ for k in found]
    imported = []
    monkeypatch.setattr(c, "importlib", type("I", (), {"import_module": staticmethod(
        lambda name: imported.append(name) or __import__(name, fromlist=["x"]))}))
    monkeypatch.setattr(c, "Harvester", Harvester)
    sample_walker(pkg).make()
    assert imported[0] == pkg.name and pkg.name + ".sample" in imported


# ---------------------------------------------------------------- a generated checkout

def test_generated_checkout_in_a_fresh_interpreter(tmp_path):
    co = library_checkout.write_checkout(tmp_path / "co", modules=8, classes=2, commands=2)
    code = """
        import json
        from orvane.json import cataloger as c
        (df, out), = c.DATAFILES["parsers"].items()
        w = c.MakeParsers(df)
        w.make()
        print(json.dumps(w.output, sort_keys=True))
    """
    rc, out, err = run_fresh(code, co.env())
    assert rc == 0, err
    import json
    cat = json.loads(out)
    assert set(cat) - {"tokens", "token_order"} == co.commands
    assert cat["tokens"] == {"os": ["os0", "os1"], "platform": ["plat0", "plat1"]}
    leaf = cat["show feature1 item0"]["folders"]["os1"]["folders"]["plat0"]
    assert leaf["url"] == ("https://git.example.invalid/parsers/tree/main/src/genparser/os1/plat0/"
                           "show_feature1.py#L6")
    assert leaf["module_name"] == "os1.plat0.show_feature1" and leaf["package"] == "genparser"
