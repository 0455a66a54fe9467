"""The catalogue writer and the parallel build of orvane.json.cataloger."""
import json
import os
import stat

import pytest

import library_checkout
from orvane.abstract.token import VersionRange
from orvane.json import cataloger as c

from catalog_fixtures import run_fresh


# ---------------------------------------------------------------- encoder

class Range(VersionRange):
    pass


@pytest.mark.parametrize("value, written", [
    (VersionRange("1.2"), {"max": "Infinity", "min": "1.2"}),
    (VersionRange(), {"max": "Infinity", "min": "-Infinity"}),
    (Range("1.02", "2.0.0"), {"max": "2.0.0", "min": "1.2"}),
])
def test_version_ranges_are_written_as_their_bounds(value, written):
    text = json.dumps({"v": value}, cls=c.OrvaneJsonEncoder, sort_keys=True)
    assert json.loads(text) == {"v": written}
    assert text.index('"max"') < text.index('"min"')
    back = VersionRange.from_dict(written)
    assert (str(back.min), str(back.max)) == (str(value.min), str(value.max))
    assert list(c.OrvaneJsonEncoder().default(value)) == ["min", "max"]


def test_encoder_rejects_everything_else():
    enc = c.OrvaneJsonEncoder()
    for value in ({1}, object(), b"x"):
        with pytest.raises(TypeError, match="is not JSON serializable"):
            enc.default(value)
    fake = type("Fake", (), {"min": "1", "max": "2"})()
    with pytest.raises(TypeError):
        enc.default(fake)


# ---------------------------------------------------------------- worker

class Builder(object):
    """A builder whose make fills its catalogue; `fail` names the step that raises."""

    def __init__(self, catalogue, fail=None):
        self.catalogue, self.fail, self.calls = catalogue, fail, []

    def make(self):
        self.calls.append("make")
        if self.fail == "make":
            raise RuntimeError("make failed")

    @property
    def output(self):
        self.calls.append("output")
        if self.fail == "output":
            raise RuntimeError("output failed")
        return self.catalogue


CATALOGUE = {"b": {"z": [], "a": {}, "r": VersionRange("1.2")}, "a": ["caf\u00e9", 1.5, None, True],
             "tokens": {"os": ["x"]}}
EXPECTED = ('{\n  "a": [\n    "caf\\u00e9",\n    1.5,\n    null,\n    true\n  ],\n'
            '  "b": {\n    "a": {},\n    "r": {\n      "max": "Infinity",\n      "min": "1.2"\n'
            '    },\n    "z": []\n  },\n  "tokens": {\n    "os": [\n      "x"\n    ]\n  }\n}')


def test_worker_writes_the_catalogue_file_form(tmp_path):
    path = tmp_path / "new" / "deeper" / "github_x.json"
    b = Builder(CATALOGUE)
    assert c._worker((b, str(path))) is None
    assert b.calls == ["make", "output"]
    assert path.read_bytes() == EXPECTED.encode("ascii")
    mask = os.umask(0)
    os.umask(mask)
    assert stat.S_IMODE(path.stat().st_mode) == 0o666 & ~mask
    # an existing file is replaced whole, an existing directory used as it is
    c._worker(payload=[Builder({"k": 1}), str(path)])
    assert path.read_text() == '{\n  "k": 1\n}'
    assert os.listdir(path.parent) == ["github_x.json"]


@pytest.mark.parametrize("builder, error", [
    (Builder({}, fail="make"), RuntimeError),
    (Builder({}, fail="output"), RuntimeError),
    (Builder({"s": {1, 2}}), TypeError),
    (Builder({1: "a", "b": 2}), TypeError),
])
def test_worker_failure_keeps_the_previous_file(tmp_path, builder, error):
    path = tmp_path / "github_x.json"
    path.write_text("previous")
    with pytest.raises(error):
        c._worker((builder, str(path)))
    assert path.read_text() == "previous" and os.listdir(tmp_path) == ["github_x.json"]


def test_worker_unwritable_path(tmp_path):
    (tmp_path / "file").write_text("x")
    with pytest.raises(OSError):
        c._worker((Builder({}), str(tmp_path / "file" / "out.json")))
    locked = tmp_path / "locked"
    locked.mkdir()
    (locked / "out.json").write_text("previous")
    locked.chmod(0o500)
    try:
        if os.access(str(locked), os.W_OK):
            pytest.skip("running with rights that ignore directory modes")
        with pytest.raises(PermissionError):
            c._worker((Builder({}), str(locked / "out.json")))
        assert (locked / "out.json").read_text() == "previous"
    finally:
        locked.chmod(0o700)


@pytest.mark.parametrize("payload, error, text", [
    ((), ValueError, "not enough values to unpack (expected 2, got 0)"),
    (("only",), ValueError, "not enough values to unpack (expected 2, got 1)"),
    (("a", "b", "c"), ValueError, "too many values to unpack (expected 2)"),
    (5, TypeError, "cannot unpack non-iterable int object"),
])
def test_worker_payload_must_be_a_pair(payload, error, text):
    with pytest.raises(error) as e:
        c._worker(payload)
    assert str(e.value) == text
    b = Builder({})
    with pytest.raises(ValueError, match="too many values"):
        c._worker((b, "out.json", "extra"))
    assert b.calls == []


def test_worker_bare_file_name_goes_to_the_working_directory(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    c._worker((Builder([]), "out.json"))
    assert (tmp_path / "out.json").read_text() == "[]"


# ---------------------------------------------------------------- entry points

ENTRY = """
    import json, os, sys
    from orvane.json import cataloger as c
    parent = os.getpid()
    seen, real_pcall, real_worker = [], c.pcall, c._worker

    def pcall(target, **kw):
        seen.append([(type(b).__name__, getattr(b, "type_", None), out) for b, out in kw["payload"]])
        # the builders in this process are never filled
        seen.append([b.output for b, out in kw["payload"]])
        return real_pcall(target, **kw)

    def worker(payload):
        assert os.getpid() != parent
        real_worker(payload)
        with open(payload[1] + ".pid", "w") as f:
            f.write(str(os.getpid()))

    c.pcall, c._worker = pcall, worker
    getattr(c, sys.argv[1])()
    print(json.dumps(seen))
"""


def checkout(tmp_path, **kw):
    co = library_checkout.write_checkout(tmp_path / "co", modules=2)
    library_checkout.write_catalogue_datafiles(co, **kw)
    return co


def outputs(co):
    found = {}
    for top, dirs, files in os.walk(os.path.join(co.directory, "pkgs")):
        for f in files:
            if f.startswith("github_") and f.endswith(".json"):
                found[f] = os.path.join(top, f)
    return found


def run_entry(co, name):
    code = ENTRY.replace("getattr(c, sys.argv[1])()", "getattr(c, %r)()" % name)
    return run_fresh(code, co.env())


def test_make_orvane_builds_three_catalogues_in_children(tmp_path):
    co = checkout(tmp_path, testcases=3, modules=2, tokens=2)
    rc, out, err = run_entry(co, "make_orvane")
    assert rc == 0, err
    kinds, before = json.loads(out)
    sdk = co.locations["apis"]
    assert kinds == [
        ["MakeModels", None, sdk + "/../../sdk-pkg/sdk_generator/output/github_models.json"],
        ["MakeTriggersVerifications", "triggers",
         sdk + "/../../sdk-pkg/sdk_generator/output/github_triggers.json"],
        ["MakeTriggersVerifications", "verifications",
         sdk + "/../../sdk-pkg/sdk_generator/output/github_verifications.json"]]
    assert before == [{}, {"tokens": [], "testcases": []}, {"tokens": [], "testcases": []}]
    files = outputs(co)
    assert sorted(files) == ["github_models.json", "github_triggers.json",
                             "github_verifications.json"]
    pids = set()
    for path in files.values():
        with open(path + ".pid") as f:
            pids.add(f.read())
    assert len(pids) == 3
    models = json.load(open(files["github_models.json"]))
    assert len(models) == 32 and list(models["bgp"]) == ["conf", "file", "ops"]
    triggers = json.load(open(files["github_triggers.json"]))
    assert triggers["testcases"] == co.testcases["triggers"]
    assert triggers["tokens"] == ["newos", "tok0", "tok1"]
    assert triggers["Trigger1"]["tok0"]["groups"] == ["g0"]
    assert triggers["Trigger1"]["newos"]["url"] == (
        "https://git.example.invalid/sdk/tree/main/sdk-pkg/src/gensdk/triggers/feature/%s/trig1.py"
        % triggers["Trigger1"]["newos"]["url"].split("/")[-2])
    verifs = json.load(open(files["github_verifications.json"]))
    assert verifs["Verify0"]["top"]["schema"] == "{'verify0': <class 'int'>}"
    with open(files["github_triggers.json"], "rb") as f:
        raw = f.read()
    assert raw == json.dumps(triggers, sort_keys=True, indent=2,
                             separators=(",", ": ")).encode("ascii")


def test_make_orvaneparser_writes_only_the_parser_catalogue(tmp_path):
    co = checkout(tmp_path)
    rc, out, err = run_entry(co, "make_orvaneparser")
    assert rc == 0, err
    assert json.loads(out)[0] == [["MakeParsers", None, co.locations["parsers"] +
                                   "/../sdk_generator/outputs/github_parser.json"]]
    files = outputs(co)
    assert list(files) == ["github_parser.json"]
    parsers = json.load(open(files["github_parser.json"]))
    assert parsers["tokens"] == {"os": ["os0"], "platform": ["plat0", "plat1"]}


@pytest.mark.parametrize("broken", ["models.yaml", "verification_datafile.yaml", "missing"])
def test_bad_datafile_fails_before_any_child(tmp_path, broken):
    co = checkout(tmp_path)
    github = os.path.join(co.directory, "pkgs", "sdk-pkg", "sdk_generator", "github")
    out_dir = os.path.join(co.directory, "pkgs", "sdk-pkg", "sdk_generator", "output")
    os.makedirs(out_dir)
    for name in ("github_models.json", "github_triggers.json", "github_verifications.json"):
        with open(os.path.join(out_dir, name), "w") as f:
            f.write("previous")
    if broken == "missing":
        os.remove(os.path.join(github, "trigger_datafile.yaml"))
    else:
        with open(os.path.join(github, broken), "w") as f:
            f.write("root_directories: [\n")
    rc, out, err = run_entry(co, "make_orvane")
    assert rc == 1 and out == ""
    assert ("FileNotFoundError" if broken == "missing" else "yaml.parser.ParserError") in err
    for name in os.listdir(out_dir):
        assert name.endswith(".json")
        with open(os.path.join(out_dir, name)) as f:
            assert f.read() == "previous"


def test_failed_child_reaches_the_caller(tmp_path):
    co = checkout(tmp_path)
    github = os.path.join(co.directory, "pkgs", "sdk-pkg", "sdk_generator", "github")
    with open(os.path.join(github, "models.yaml"), "a") as f:
        f.write("style: GitHub\n")
    rc, out, err = run_entry(co, "make_orvane")
    assert rc == 1
    assert err.rstrip().splitlines()[-1] == (
        "ValueError: Unknown url style 'GitHub' for 'Models': expected 'github' or 'bitbucket'")
    assert "github_models.json" not in outputs(co)


def test_make_orvane_documents_why_it_stays():
    assert "backwards compatibility" in c.make_orvane.__doc__
    for name in ("make_orvaneparser", "make_orvanelibs", "make_orvane", "make_all"):
        assert str(__import__("inspect").signature(getattr(c, name))) == "()"


@pytest.mark.parametrize("entry, kinds", [
    ("make_all", ["parsers", "apis", "ops", "clean", "models", "triggers", "verifications"]),
    ("make_orvanelibs", ["apis", "ops", "clean", "models", "triggers", "verifications"]),
])
def test_make_all_and_libs_build_every_kind_of_their_row(tmp_path, entry, kinds):
    co = checkout(tmp_path)
    rc, out, err = run_entry(co, entry)
    assert rc == 0, err
    built = json.loads(out)[0]
    classes = {"parsers": "MakeParsers", "apis": "MakeApis", "ops": "MakeOps",
               "clean": "MakeClean", "models": "MakeModels"}
    assert [b[0] for b in built] == [classes.get(k, "MakeTriggersVerifications") for k in kinds]
    # each output path: the checkout's location of the kind and the suffix of its table row
    where = {"models": "apis", "triggers": "apis", "verifications": "apis"}
    expected = []
    for k in kinds:
        here = c.PACKAGE_LOCATIONS[{"triggers": "trigger", "verifications": "verification"}.get(k, k)]
        suffix = list(c.DATAFILES[k].values())[0][len(here):]
        expected.append(co.locations[where.get(k, k)] + suffix)
    assert [b[2] for b in built] == expected
    names = {"parsers": "github_parser.json"}
    assert sorted(outputs(co)) == sorted(names.get(k, "github_%s.json" % k) for k in kinds)
    for path in outputs(co).values():
        with open(path, "rb") as fh:
            raw = fh.read()
        assert raw == json.dumps(json.loads(raw), sort_keys=True, indent=2,
                                 separators=(",", ": ")).encode("ascii")
