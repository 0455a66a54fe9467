"""The models catalogue and the trigger and verification catalogues of
orvane.json.cataloger."""
import logging
import os

import pytest
import yaml

from orvane.json import cataloger as c

from catalog_fixtures import tree  # noqa: F401  (fixture)


def write_yaml(path, data):
    path.write_text(yaml.safe_dump(data, sort_keys=False))
    return str(path)


# ---------------------------------------------------------------- MakeModels

MODELS = {"repo_path_conf": "cfg/tree/{branch}", "repo_path_ops": "ops/tree/{branch}",
          "branch": "main", "style": "github"}


def models(tmp_path, **changes):
    data = dict(MODELS, **changes)
    return c.MakeModels(write_yaml(tmp_path / "models.yaml", data))


def test_models_github_catalogue(tmp_path, caplog):
    m = models(tmp_path, extra="kept")
    assert m.output == {} and m.datafile["extra"] == "kept"
    assert (m.conf_repo, m.ops_repo, m.branch, m.style) == (
        "cfg/tree/{branch}", "ops/tree/{branch}", "main", "github")
    with caplog.at_level(logging.INFO, logger="orvane.json.cataloger"):
        assert m.make() is None
    assert caplog.messages == ["Learning 'Models'"]
    out = m.output
    names = (c.MakeModels.AVAILABLE_OPS_CONF_FEATURES + c.MakeModels.MODELS_ONLY +
             c.MakeModels.ONLY_CONF + c.MakeModels.ONLY_OPS)
    assert len(out) == 32 and list(out) == names
    assert out["bgp"] == {"file": "_models/bgp.pdf", "conf": "cfg/tree/main/conf/bgp",
                          "ops": "ops/tree/main/ops/bgp"}
    assert list(out["bgp"]) == ["file", "conf", "ops"]
    assert out["prefix_list"]["file"] == "_models/prefix_list.pdf"
    assert out["l2vpn"]["ops"] == out["segment_routing"]["ops"] == ""
    assert out["lag"]["conf"] == out["platform"]["conf"] == ""
    assert all(r["conf"] and r["ops"] for n, r in out.items()
               if n not in ("l2vpn", "segment_routing", "lag", "platform"))
    # the substitution is stored back; output is the same object, unchanged
    assert (m.conf_repo, m.ops_repo) == ("cfg/tree/main", "ops/tree/main")
    assert m.output is out and "tokens" not in out and "extend_info" not in out


def test_models_bitbucket_links_append_the_branch(tmp_path):
    m = models(tmp_path, style="bitbucket", branch="?at=dev")
    m.make()
    assert m.output["bgp"]["conf"] == "cfg/tree/{branch}/conf/bgp?at=dev"
    assert m.output["lag"] == {"file": "_models/lag.pdf", "conf": "",
                               "ops": "ops/tree/{branch}/ops/lag?at=dev"}
    assert m.conf_repo == "cfg/tree/{branch}"


def test_models_lists_are_read_through_the_instance(tmp_path):
    class Few(c.MakeModels):
        AVAILABLE_OPS_CONF_FEATURES = ["bgp", "x"]
        ONLY_OPS = ["x"]          # a later list replaces the record

    m = Few(write_yaml(tmp_path / "m.yaml", MODELS))
    m.MODELS_ONLY = ["doc_only"]
    m.make()
    assert list(m.output) == ["bgp", "x", "doc_only", "l2vpn", "segment_routing"]
    assert m.output["x"] == {"file": "_models/x.pdf", "conf": "", "ops": "ops/tree/main/ops/x"}
    assert m.output["doc_only"] == {"file": "_models/doc_only.pdf", "conf": "", "ops": ""}


@pytest.mark.parametrize("changes, error, text", [
    ({"style": "GitHub"}, ValueError,
     "Unknown url style 'GitHub' for 'Models': expected 'github' or 'bitbucket'"),
    ({"repo_path_ops": "ops/{tree}/{branch}"}, KeyError, "'tree'"),
])
def test_models_make_fails_before_any_record(tmp_path, changes, error, text):
    m = models(tmp_path, **changes)
    with pytest.raises(error) as e:
        m.make()
    assert str(e.value) == text
    assert m.output == {}


@pytest.mark.parametrize("missing", ["repo_path_conf", "repo_path_ops", "branch", "style"])
def test_models_constructor_needs_each_key(tmp_path, missing):
    data = {k: v for k, v in MODELS.items() if k != missing}
    with pytest.raises(KeyError, match=missing):
        c.MakeModels(write_yaml(tmp_path / "m.yaml", data))


def test_models_constructor_errors(tmp_path):
    with pytest.raises(FileNotFoundError):
        c.MakeModels(str(tmp_path / "none.yaml"))
    bad = tmp_path / "bad.yaml"
    bad.write_text("a: [\n")
    with pytest.raises(yaml.YAMLError):
        c.MakeModels(str(bad))


# ---------------------------------------------------------------- MakeTriggersVerifications set-up

def tv(tmp_path, kind="triggers", roots=None):
    data = {"root_directories": roots} if roots is not None else {"other": 1}
    return c.MakeTriggersVerifications(write_yaml(tmp_path / "tv.yaml", data), kind)


def test_new_builder_state(tmp_path):
    b = tv(tmp_path)
    assert list(b.output.items()) == [("tokens", []), ("testcases", [])]
    assert b.datafile == {"other": 1} and b.type_ == "triggers" and b.mode == "trigger"
    # no root_directories: an empty mapping, output unchanged
    assert b.make() == {} and b.output == {"tokens": [], "testcases": []}
    empty = tmp_path / "empty.yaml"
    empty.write_text("")
    e = c.MakeTriggersVerifications(str(empty), "verifications")
    assert e.datafile is None
    with pytest.raises(TypeError):
        e.make()


@pytest.mark.parametrize("location, trig, verif", [
    ("/w/repo/pkg/src", "/w/repo", "/w/repo/pkg"),
    ("/w/repo/pkg", "/w/repo/pkg", "/w/repo/pkg"),
    ("/w/lib/mysrc", "/w", "/w/lib"),
])
def test_package_location_by_kind(tmp_path, monkeypatch, location, trig, verif):
    monkeypatch.setattr(c, "PACKAGE_LOCATIONS", {"apis": location, "parsers": location})
    assert (tv(tmp_path, "triggers").mode, tv(tmp_path, "triggers").package_location) == (
        "trigger", trig)
    for kind in ("verifications", "Triggers"):
        b = tv(tmp_path, kind)
        assert (b.mode, b.package_location, b.type_) == ("verification", verif, kind)


def test_output_sorts_tokens_and_extend_info_in_place(tmp_path):
    b = tv(tmp_path)
    store = {"tokens": ["beta", "alpha", "beta"], "extend_info": ["a", "c", "b"],
             "testcases": ["z", "a"]}
    b.output = store
    out = b.output
    assert out is store and out["tokens"] == ["alpha", "beta", "beta"]
    assert out["extend_info"] == ["c", "b", "a"] and out["testcases"] == ["z", "a"]
    b.output = {"testcases": []}
    assert b.output == {"testcases": []}
    b.output = {"tokens": ["a", None]}
    with pytest.raises(TypeError):
        b.output


@pytest.mark.parametrize("l1, l2, diff", [
    ("abc", "axcd", ["x", "d"]),
    ("abc", "a", [None, None]),
    ("ab", "ba", ["b", "a"]),
    ("abc", "abc", []),
    ("", "", []),
    ("ab", "abab", ["a", "b"]),
])
def test_find_diff(l1, l2, diff):
    assert c.MakeTriggersVerifications._find_diff(list(l1), list(l2)) == diff
    assert c.MakeTriggersVerifications._find_diff.__doc__ == "Difference between list1 and list2"


def test_expand(tmp_path, monkeypatch):
    b = tv(tmp_path)
    calls = []
    monkeypatch.setattr(c, "get_environment_path", lambda: calls.append(1) or "/venv")
    assert b._expand("$env(VIRTUAL_ENV)/lib/x") == "/venv/lib/x" and calls == [1]
    assert b._expand("$env(VIRTUAL_ENV):$env(VIRTUAL_ENV)") == "/venv:/venv"
    assert b._expand("$ENV(virtual_env)/x") == "$ENV(virtual_env)/x" and len(calls) == 2
    with pytest.raises(TypeError):
        b._expand(None)


# ---------------------------------------------------------------- make

MOD = """
    import {log}
    {log}.events.append(__name__)


    class T(object):
        %s
"""
NEVER = """raise ImportError("never imported: " + __name__)\n"""


def mod(body='"""Plain."""'):
    return MOD % body


class Lib(object):
    """A library package on disk, the lookup of its datafiles and a builder."""

    def __init__(self, tree, tmp_path, monkeypatch, files, bare=()):
        self.pkg = tree(files, bare=bare)
        self.tmp = tmp_path
        self.files = {}
        self.lookups = []
        monkeypatch.setattr(c, "datafile", self.lookup)

    def lookup(self, mode, name):
        self.lookups.append((mode, name))
        return self.files[name]

    def yamls(self, **named):
        for name, data in named.items():
            self.files[name] = write_yaml(self.tmp / ("%s.yaml" % name), data)

    def builder(self, kind="triggers", style="github", extra=None, **entry):
        if style == "github":
            url = {"style": "github", "link": "repo/tree/{branch}/", "branch": "main"}
        else:
            url = {"style": style, "link": "repo/browse/", "branch": "?at=main"}
        root = dict({"root": self.pkg.name, "yaml": "cases", "url": url}, **entry)
        if extra:
            root["extra_yamls"] = extra
        b = tv(self.tmp, kind, {"lib": root})
        b.package_location = os.path.dirname(self.pkg.root)
        return b

    def cls(self, path):
        return "%s.%s" % (self.pkg.name, path)


def tree_files():
    return {"a/b/mod.py": mod('"""Generic."""\n        schema = {"k": int}'),
            "a/b/alpha/mod.py": mod('"""Alpha."""\n        __description__ = "Alpha tc"'),
            "a/b/alpha/x7qd/mod.py": mod(),
            "a/b/tests/mod.py": NEVER,
            "a/b/.cache/mod.py": NEVER,
            "a/b/beta/gamma/mod.py": mod('pass'),
            "a/b/beta/unrelated.py": NEVER,
            "a/b/alpha/tests/mod.py": NEVER,
            "a/b/alpha/__pycache__/mod.py": NEVER}


def test_make_walks_the_token_directories(tree, tmp_path, monkeypatch, caplog):
    lib = Lib(tree, tmp_path, monkeypatch, tree_files(),
              bare=("a/b/.cache", "a/b/alpha/__pycache__"))
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    (elsewhere / "mod.py").write_text(NEVER)
    os.symlink(str(elsewhere), os.path.join(lib.pkg.root, "a", "b", "alpha", "linked"))
    lib.yamls(cases={"Tc": {"source": {"class": lib.cls("a.b.mod.T")}, "other": 1},
                     "NoSource": {"devices": ["uut"]}})
    b = lib.builder()
    with caplog.at_level(logging.INFO, logger="orvane.json.cataloger"):
        assert b.make() is None
    assert caplog.messages == ["Learning 'lib'", "'NoSource' is missing 'source'"]
    assert lib.lookups == [("trigger", "cases")]
    out = b.output
    p = lib.pkg.name
    assert out["tokens"] == ["alpha", "beta", "gamma", "x7qd"] and out["testcases"] == ["Tc"]
    assert sorted(lib.pkg.log.events) == sorted(
        [p + ".a.b.mod", p + ".a.b.alpha.mod", p + ".a.b.alpha.x7qd.mod", p + ".a.b.beta.gamma.mod"])
    tc = out["Tc"]
    source = {"class": p + ".a.b.mod.T"}
    link = "repo/tree/main/%s/a/b/" % p
    assert tc["top"] == {"doc": "Generic.", "contribute": False, "url": link + "mod.py",
                         "schema": "{'k': <class 'int'>}", "source": source}
    assert set(tc) == {"top", "alpha", "beta"}
    assert tc["alpha"] == {"doc": "Alpha tc", "source": source, "url": link + "alpha/mod.py",
                           "groups": [],
                           "x7qd": {"doc": "Plain.", "source": source, "groups": [],
                                    "url": link + "alpha/x7qd/mod.py"}}
    # beta has no module of its own: an empty mapping holding gamma's entry
    assert tc["beta"] == {"gamma": {"doc": None, "source": source, "groups": [],
                                    "url": link + "beta/gamma/mod.py"}}
    # a second make merges: each name once, entries replaced
    b.make()
    assert b.output["testcases"] == ["Tc"] and b.output["tokens"] == ["alpha", "beta", "gamma", "x7qd"]


def test_chain_rule_drops_the_element_before_a_repeated_x7qd(tree, tmp_path, monkeypatch):
    # alpha/x7qd/beta/x7qd: the running list repeats x7qd, the chain is alpha, x7qd
    lib = Lib(tree, tmp_path, monkeypatch, {
        "m/alpha/x7qd/beta/x7qd/mod.py": mod('"""Deep."""'),
        "m/alpha/x7qd/mod.py": mod('"""Shallow."""')})
    lib.yamls(cases={"Tc": {"source": {"class": lib.cls("m.mod.T")}}})
    b = lib.builder()
    diffs = []

    def find_diff(l1, l2):
        diffs.append(l2[len(l1):])
        return c.MakeTriggersVerifications._find_diff(l1, l2)
    b._find_diff = find_diff
    b.make()
    assert diffs == [[], ["x7qd"], ["x7qd", "beta"], ["x7qd", "beta", "x7qd"]]
    p = lib.pkg.name
    # the deep folder imports the module of its chain, alpha.x7qd, whose entry
    # replaces the first one (and anything nested in it)
    assert lib.pkg.log.events == [p + ".m.alpha.x7qd.mod"]
    assert b.output["tokens"] == ["alpha", "x7qd"]
    assert b.output["Tc"] == {"alpha": {"x7qd": {
        "doc": "Shallow.", "source": {"class": p + ".m.mod.T"}, "groups": [],
        "url": "repo/tree/main/%s/m/alpha/x7qd/mod.py" % p}}}


def test_template_verification_catalogues_the_cmd_parser(tree, tmp_path, monkeypatch):
    lib = Lib(tree, tmp_path, monkeypatch, {
        "q/x/y.py": mod('"""Generic parser."""').replace("class T", "class ShowThing"),
        "q/x/velox/y.py": mod('"""Velox parser."""').replace("class T", "class ShowThing"),
        "harness/base.py": "class Template(object):\n    '''The template.'''\n"})
    p = lib.pkg.name
    template = {"class": "orvane.harness.base.Template"}
    lib.yamls(cases={
        "Verify_Thing": {"source": template, "cmd": {"class": "x.y.ShowThing", "pkg": p + ".q"}},
        "Verify_NoCmd": {"source": template},
        "Verify_CmdNoClass": {"source": template, "cmd": {"pkg": p}}})
    b = lib.builder("verifications", style="bitbucket")
    b.make()
    out = b.output
    assert out["testcases"] == ["Verify_Thing"] and out["tokens"] == ["velox"]
    assert out["Verify_Thing"]["top"]["source"] is not template
    assert out["Verify_Thing"]["top"] == {
        "doc": "Generic parser.", "contribute": False, "source": template,
        "url": "repo/browse/%s/q/x/y.py?at=main" % p}
    assert out["Verify_Thing"]["velox"]["url"] == "repo/browse/%s/q/x/velox/y.py?at=main" % p
    assert lib.lookups == [("verification", "cases")]


def test_contrib_path_and_link_path_from_package_location(tree, tmp_path, monkeypatch):
    lib = Lib(tree, tmp_path, monkeypatch, {"contrib/t.py": mod(), "contrib/os1/t.py": mod()})
    lib.yamls(cases={"Tc": {"source": {"class": lib.cls("contrib.t.T")}}})
    b = lib.builder()
    b.package_location = "/nowhere"
    b.make()
    top, token = b.output["Tc"]["top"], b.output["Tc"]["os1"]
    assert top["contribute"] is True and "contribute" not in token and "groups" not in top
    assert top["url"] == "repo/tree/main/" + os.path.join(lib.pkg.root, "contrib", "t.py")


def merge_lib(tree, tmp_path, monkeypatch):
    lib = Lib(tree, tmp_path, monkeypatch, {"f/t.py": mod(), "f/alpha/t.py": mod(),
                                            "f/u.py": mod()})
    lib.yamls(cases={"Tc": {"source": {"class": lib.cls("f.t.T")}},
                     "Other": {"source": {"class": lib.cls("f.u.T")}}})
    return lib


def test_trigger_extra_datafiles_update_and_add(tree, tmp_path, monkeypatch):
    lib = merge_lib(tree, tmp_path, monkeypatch)
    p = lib.pkg.name
    lib.yamls(alpha={"Tc": {"groups": ["g1"], "timeout": 3}},
              beta={"Tc": {"extra": 1, "doc": "Beta doc"},
                    "Other": {"source_old": os.path.dirname(lib.pkg.root) + "/old/u.py",
                              "source": {"contrib": True}, "url": "dropped"},
                    "NotListed": {}})
    b = lib.builder(extra=["alpha", "beta", "alpha"])
    b.make()
    assert lib.lookups == [("trigger", "cases"), ("trigger", "alpha"), ("trigger", "beta"),
                           ("trigger", "alpha")]
    out = b.output
    assert out["tokens"] == ["alpha", "beta"] and out["testcases"] == ["Tc", "Other"]
    alpha = out["Tc"]["alpha"]
    assert alpha["groups"] == ["g1"] and alpha["timeout"] == 3 and alpha["doc"] == "Plain."
    # the most recent link path: the alpha module Tc's walk recorded last
    assert out["Tc"]["beta"] == {
        "doc": "Beta doc", "source": {"class": p + ".f.t.T"}, "extra": 1, "groups": [],
        "contribute": False, "url": "repo/tree/main/%s/f/alpha/t.py" % p}
    assert out["Other"]["beta"] == {
        "doc": "", "source": {"contrib": True}, "source_old": os.path.dirname(lib.pkg.root) +
        "/old/u.py", "url": "repo/tree/main/old/u.py", "groups": [], "contribute": True}
    assert "NotListed" not in out


def test_trigger_merge_errors(tree, tmp_path, monkeypatch):
    lib = merge_lib(tree, tmp_path, monkeypatch)
    lib.yamls(cases={"Gone": {"source": {"class": lib.cls("f.none.T")}}},
              beta={"Gone": {}})
    with pytest.raises(KeyError, match="Gone"):
        lib.builder(extra=["beta"]).make()
    # token entries but no top entry: the new entry has no source to copy
    lib = Lib(tree, tmp_path, monkeypatch, {"g/t.py": "x = 1\n", "g/alpha/t.py": mod()})
    lib.yamls(cases={"Tc": {"source": {"class": lib.cls("g.t.T")}}}, beta={"Tc": {}})
    b = lib.builder(extra=["beta"])
    with pytest.raises(KeyError, match="top"):
        b.make()
    assert list(b.output["Tc"]) == ["alpha"]


def test_trigger_merge_without_a_link_path(tree, tmp_path, monkeypatch):
    lib = Lib(tree, tmp_path, monkeypatch, {"f/t.py": mod()})
    lib.yamls(cases={"Tc": {"source": {"class": lib.cls("f.none.T")}}}, beta={"Tc": {}})
    b = lib.builder(extra=["beta"])
    b.output["Tc"] = {"top": {"source": "s"}}
    with pytest.raises(ValueError) as e:
        b.make()
    assert "'Tc'" in str(e.value) and "'beta'" in str(e.value)
    assert "beta" not in b.output["Tc"]


def test_verification_extra_datafiles(tree, tmp_path, monkeypatch):
    lib = merge_lib(tree, tmp_path, monkeypatch)
    lib.yamls(alpha={"Tc": {"groups": ["g"], "exclude": ["x"]}})
    b = lib.builder("verifications", extra=["alpha"])
    b.make()
    assert b.output["Tc"]["alpha"]["groups"] == ["g"] and b.output["tokens"] == ["alpha"]
    lib.yamls(beta={"Tc": {}})
    with pytest.raises(Exception) as e:
        lib.builder("verifications", extra=["beta"]).make()
    assert type(e.value) is Exception and str(e.value) == (
        "\n  The beta verification_datafile cannot have 'Tc'.\n"
        "  Details: The parser used by 'Tc' does not exist for beta\n")
    lib.yamls(cases={"Gone": {"source": {"class": lib.cls("f.none.T")}}}, beta={"Gone": {}})
    with pytest.raises(Exception) as e:
        lib.builder("verifications", extra=["beta"]).make()
    assert type(e.value) is Exception and str(e.value) == (
        "\n  The class used for 'Gone' does not exist.\n"
        "  Most likely scenario is it was renamed without updating the verification_datafiles.")


@pytest.mark.parametrize("cases, error, text", [
    ({"Tc": {"source": {"class": "nodot"}}}, ValueError, "not enough values to unpack"),
    ({"Tc": {"source": {"pkg": "x"}}}, KeyError, "class"),
    ({"tokens": {"source": {"class": "{pkg}.f.t.T"}}}, ValueError,
     "^Testcase 'tokens' clashes with the catalogue's own 'tokens' list$"),
    ({"testcases": {"source": {"class": "{pkg}.f.t.T"}}}, ValueError,
     "^Testcase 'testcases' clashes with the catalogue's own 'testcases' list$"),
    # refused even where nothing of it would be found
    ({"tokens": {"source": {"class": "{pkg}.f.none.T"}}}, ValueError,
     "^Testcase 'tokens' clashes with the catalogue's own 'tokens' list$"),
])
def test_bad_testcases(tree, tmp_path, monkeypatch, cases, error, text):
    lib = Lib(tree, tmp_path, monkeypatch, {"f/t.py": mod()})
    cases = yaml.safe_load(yaml.safe_dump(cases).replace("{pkg}", lib.pkg.name))
    lib.yamls(cases=cases)
    b = lib.builder()
    with pytest.raises(error, match=text):
        b.make()
    assert b.output == {"tokens": [], "testcases": []}


def test_module_path_without_dot_fails_after_its_top_entry(tree, tmp_path, monkeypatch):
    lib = Lib(tree, tmp_path, monkeypatch, {"f/t.py": mod()})
    flat = lib.pkg.name + "_flat"
    (tmp_path / "pkgs" / (flat + ".py")).write_text('class T(object):\n    """Flat."""\n')
    lib.yamls(cases={"Flat": {"source": {"class": flat + ".T"}}})
    b = lib.builder()
    with pytest.raises(ValueError, match="not enough values to unpack"):
        b.make()
    assert list(b.output["Flat"]) == ["top"] and b.output["Flat"]["top"]["doc"] == "Flat."


@pytest.mark.parametrize("url, error, text", [
    ({"style": "gitlab", "link": "l", "branch": "b"}, ValueError, "Unknown url style 'gitlab'"),
    ({"style": "Github", "link": "l", "branch": "b"}, ValueError, "Unknown url style 'Github'"),
    ({"style": "github", "branch": "b"}, KeyError, "link"),
    ({"link": "l", "branch": "b"}, KeyError, "style"),
    ({"style": "github", "link": "l"}, KeyError, "branch"),
    ({"style": "github", "link": "l/{tree}/", "branch": "b"}, KeyError, "tree"),
])
def test_bad_link_settings_fail_at_the_first_entry(tree, tmp_path, monkeypatch, url, error, text):
    lib = Lib(tree, tmp_path, monkeypatch, {"f/t.py": mod()})
    lib.yamls(cases={"Tc": {"source": {"class": lib.cls("f.t.T")}}})
    b = lib.builder()
    b.datafile["root_directories"]["lib"]["url"] = url
    with pytest.raises(error, match=text):
        b.make()
    assert "top" not in b.output["Tc"]


def test_missing_module_directory_and_root_without_yaml(tree, tmp_path, monkeypatch, caplog):
    lib = Lib(tree, tmp_path, monkeypatch, {"f/t.py": mod()})
    lib.yamls(cases={"Tc": {"source": {"class": lib.cls("nowhere.deep.t.T")}},
                     "Ok": {"source": {"class": lib.cls("f.t.T")}}},
              beta={"Tc": {"x": 1}})
    b = lib.builder("verifications", extra=["beta"])
    b.datafile["root_directories"]["noyaml"] = {"root": "x"}
    with caplog.at_level(logging.INFO, logger="orvane.json.cataloger"):
        b.make()
    assert b.output["testcases"] == ["Ok"] and "Tc" not in b.output
    assert caplog.messages == ["Learning 'lib'", "Learning 'noyaml'"]
