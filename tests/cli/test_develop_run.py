"""The develop run end to end: fake pip and kestro, real git and make."""
import logging
import os
import sys
import types

import pytest

from cli_support import develop_args, messages

GREEN, RED, BOLD, RESET = "\033[32m", "\033[31m", "\033[1m", "\033[0m"


def record(url, repo_name, related=()):
    return {"url": url, "repo_name": repo_name, "related_pkgs": list(related)}


def command(develop, pkg_data, cls=None):
    c = (cls or develop.DevelopCommand)(prog="kestro develop")
    c.pkg_data = pkg_data
    return c


@pytest.fixture
def libs(repos, tools):
    """Package data over local repositories: a shared library repository
    (orvane.libs.ops, orvane.libs.sdk), one of its own (pkg.one) and tessal."""
    shared = repos("libs")
    data = {
        "orvane.libs.ops": record(shared, "libs"),
        "orvane.libs.sdk": record(shared, "libs"),
        "pkg.one": record(repos("one"), "one"),
        "tessal": record(repos("tessal", subdir="connector"), "tessal"),
    }
    for name in data:
        tools.add_package(name)
    return data


def test_full_run(develop, libs, tools, tmp_path, log_records):
    dev = tmp_path / "dev"
    c = command(develop, libs)
    assert c.run(develop_args(packages=["tessal", "orvane.libs.sdk", "pkg.one", "orvane.libs.ops"],
                              directory=str(dev))) is None
    ext = lambda name: str(dev / ("ext_" + name))
    assert tools.made() == [
        ("dependencies", ext("libs")), ("develop-ops", ext("libs")), ("develop-sdk", ext("libs")),
        ("develop", ext("one")), ("develop", os.path.join(ext("tessal"), "connector"))]
    assert tools.calls("kestro") == [["kestro", "version", "check", "--outdated"]]
    assert tools.calls("pip") == [
        ["pip", "install", "--upgrade", "pip", "setuptools"],
        ["pip", "list", "-e", "--format", "json"],
        ["pip", "list", "--format", "json", "-v"],
        ["pip", "list", "--outdated", "-e"]]
    assert c.ORVANELIBS_FLAGS == {"dir_deleted": False, "repo_cloned": True, "deps_installed": True}
    info = messages(log_records, "INFO")
    assert info[0].startswith("\n++++") and "kestro development mode tool" in info[0]
    assert info[1] == "Installation mode: External"
    assert "Ensuring you have the latest kestro version. Please be patient...\n" in info
    assert [m for m in info if m.startswith("Cloning ")] == [
        "Cloning orvane.libs.ops from " + libs["orvane.libs.ops"]["url"],
        "Cloning pkg.one from " + libs["pkg.one"]["url"],
        "Cloning tessal from " + libs["tessal"]["url"]]
    debug = messages(log_records, "DEBUG")
    assert "libs repository cloned successfully" in debug  # the plain repo_name
    assert "Repo Directory: %s" % dev in debug
    done = [m for m in info if m.endswith("has been put into development mode\n")]
    assert done == ["\n%s has been put into development mode\n" % p
                    for p in ["orvane.libs.ops", "orvane.libs.sdk", "pkg.one", "tessal"]]
    head = info.index("This tool's execution has put the following packages into development mode:\n")
    assert "kestro development mode tool results" in info[head - 1]
    table = info[head + 1]
    rows = [line for line in table.splitlines() if "SUCCESS" in line]
    assert [r.split("|")[1].strip() for r in rows] == list(libs)  # pip's order
    assert GREEN + "SUCCESS" + RESET in table
    assert not messages(log_records, "ERROR")


def test_already_in_dev_mode_is_skipped(develop, libs, tools, tmp_path, log_records):
    for name in ("pkg.one", "tarno"):
        tools.add_package(name, editable=True)
    data = dict(libs, kestro=record(libs["pkg.one"], "kestro"))
    c = command(develop, data)
    c.run(develop_args(packages=["pkg.one", "kestro"], directory=str(tmp_path / "dev")))
    assert tools.made() == [] and os.listdir(tmp_path / "dev") == []
    warnings = messages(log_records, "WARNING")
    assert warnings == ["Skipping %s package as it is already in development mode\n" % p
                        for p in ("kestro", "pkg.one")]
    info = messages(log_records, "INFO")
    head = info.index("This tool's execution has put the following packages into development mode:\n")
    assert info[head + 1] == ("This tool's execution has not put any packages into or removed any "
                              "packages from development mode.")
    assert len(tools.calls("pip")) == 3  # upgrade, one dev-mode listing, outdated listing


@pytest.mark.parametrize("option", ["force_develop", "clone_only", "delete_repos"])
def test_options_disable_the_skip(develop, libs, tools, tmp_path, option):
    tools.add_package("pkg.one", editable=True)
    tools.add_package("tessal", editable=True)
    c = command(develop, libs)
    c.run(develop_args(packages=["pkg.one", "tessal"], directory=str(tmp_path / "dev"),
                       **{option: True}))
    assert sorted(os.listdir(tmp_path / "dev")) == ["ext_one", "ext_tessal"]
    assert tools.calls("pip").count(["pip", "list", "-e", "--format", "json"]) == 1
    made = [t for t, _ in tools.made()]
    assert made == ([] if option == "clone_only" else ["develop", "develop"])


def test_clone_only(develop, libs, tools, tmp_path, log_records):
    (tmp_path / "dev" / "ext_one").mkdir(parents=True)
    (tmp_path / "dev" / "ext_one" / "stray").write_text("x")
    c = command(develop, libs)
    c.run(develop_args(packages=["pkg.one", "orvane.libs.sdk"], directory=str(tmp_path / "dev"),
                       clone_only=True))
    assert tools.made() == []
    assert os.path.isdir(tmp_path / "dev" / "ext_libs" / ".git")
    # the unprepared directory fails; the clone alone is no result
    assert "\npkg.one has not been put into development mode\n" in messages(log_records, "INFO")
    table = [m for m in messages(log_records, "INFO") if "FAILURE" in m]
    assert len(table) == 1 and RED in table[0] and BOLD in table[0] and "SUCCESS" not in table[0]
    assert messages(log_records, "ERROR")[-1] == "Please refer to above log for error details of failures"


def test_version_check(develop, libs, tools, tmp_path, log_records):
    tools.update(kestro_outdated=True)
    c = command(develop, libs)
    with pytest.raises(Exception) as e:
        c.run(develop_args(packages=["pkg.one"], directory=str(tmp_path / "dev")))
    assert type(e.value) is Exception
    assert e.value.args == ("\nERROR: Not all kestro packages are up to date. Please run "
                            "'kestro version update' before using this tool.",)
    assert e.value.__cause__ is None and e.value.__suppress_context__ is True
    assert tools.calls("pip") == [] and not (tmp_path / "dev").exists()
    c = command(develop, libs)
    c.run(develop_args(packages=["pkg.one"], directory=str(tmp_path / "dev"), skip_version_check=True))
    assert len(tools.calls("kestro")) == 1 and tools.made() != []


def test_default_directory_below_the_prefix(develop, libs, tools, tmp_path, monkeypatch):
    monkeypatch.setattr(develop, "sys", types.SimpleNamespace(prefix=str(tmp_path / "venv"), argv=["x"]))
    created = []

    class Recording(develop.DevelopCommand):
        def create_directory(self, directory):
            created.append(directory)
            return super().create_directory(directory)

    c = command(develop, libs, Recording)
    c.run(develop_args(packages=["pkg.one"]))
    assert created == []
    assert tools.made() == [("develop", str(tmp_path / "venv" / "pypi" / "ext_one"))]


def test_internal_mode(develop, libs, tools, tmp_path, monkeypatch, log_records):
    meta = types.ModuleType("internal_meta_for_tests")
    meta.get = lambda: {"pkg.one": {"repo_name": "one-internal"}}
    monkeypatch.setitem(sys.modules, "internal_meta_for_tests", meta)
    monkeypatch.setattr(develop, "INTERNAL_METADATA_MODULE", "internal_meta_for_tests")
    monkeypatch.setattr(develop, "INTERNAL_METADATA_FUNCTION", "get")
    dist = lambda name: types.SimpleNamespace(project_name=name)
    monkeypatch.setattr(develop, "working_set", [dist("pip"), dist(develop.INTERNAL_MARKER_DISTRIBUTION)])
    c = command(develop, libs)
    c.run(develop_args(packages=["pkg.one"], directory=str(tmp_path / "dev")))
    assert "Installation mode: Internal" in messages(log_records, "INFO")
    assert tools.made() == [("develop", str(tmp_path / "dev" / "one-internal"))]
    c = command(develop, libs)
    c.run(develop_args(packages=["pkg.one"], directory=str(tmp_path / "dev2"), external=True))
    assert tools.made()[-1] == ("develop", str(tmp_path / "dev2" / "ext_one"))


def test_queued_name_without_data_is_refused_first(develop, libs, tools, tmp_path):
    data = dict(libs)
    data["orvane.libs"] = record(libs["orvane.libs.sdk"]["url"], "libs",
                                 ["orvane.libs.sdk", "orvane.libs.gone"])
    c = command(develop, data)
    with pytest.raises(Exception) as e:
        c.run(develop_args(packages=["orvane.libs"], directory=str(tmp_path / "dev")))
    assert type(e.value) is Exception
    assert e.value.args[0].startswith("Package orvane.libs.gone is not an available choice")
    assert e.value.args[0].endswith("\n\n    all\n    " + "\n    ".join(data))
    assert tools.calls() == [] and tools.made() == []


def test_empty_and_unknown_requests_run_nothing(develop, libs, tools, tmp_path):
    for packages in ([], ["nope"]):
        with pytest.raises(Exception):
            command(develop, libs).run(develop_args(packages=packages, directory=str(tmp_path / "d")))
    assert tools.calls() == [] and not (tmp_path / "d").exists()


def test_failed_package_and_the_run_goes_on(develop, libs, tools, tmp_path, log_records):
    (tmp_path / "dev" / "ext_one").mkdir(parents=True)
    (tmp_path / "dev" / "ext_one" / "mine.txt").write_text("keep")
    c = command(develop, libs)
    c.run(develop_args(packages=["pkg.one", "tessal"], directory=str(tmp_path / "dev")))
    assert (tmp_path / "dev" / "ext_one" / "mine.txt").read_text() == "keep"
    failures = [r for r in log_records.records if r.getMessage().startswith("\nThe following error")]
    assert len(failures) == 1
    assert failures[0].getMessage() == ("\nThe following error occurred while trying to put the pkg.one "
                                        "package into development mode.\n")
    assert failures[0].levelname == "ERROR" and failures[0].exc_info[0] is Exception
    assert "is a directory but it is not empty" in str(failures[0].exc_info[1])
    assert "is a directory but it is not empty" in logging.Formatter().format(failures[0])
    assert [t for t, _ in tools.made()] == ["develop"]  # tessal still ran
    table = [m for m in messages(log_records, "INFO") if "FAILURE" in m][0]
    assert "pkg.one" in table and "tessal" in table


BAD_VALUES = [
    ("repo_name", "../outside"), ("repo_name", "a/b"), ("repo_name", "a\\b"), ("repo_name", ""),
    ("repo_name", "."), ("repo_name", ".."), ("repo_name", None), ("repo_name", "a\0b"),
    ("url", "--upload-pack=touch pwned"), ("url", "-q"), ("url", "ext::sh -c touch% pwned"),
    ("url", "fd::3"), ("url", 42),
    ("name", "-rf"), ("name", "bad.-name"), ("name", "a=b"), ("name", "x y"), ("name", "a."),
    ("name", ".a"), ("name", "a;touch pwned"),
]


@pytest.mark.parametrize("field, value", BAD_VALUES)
def test_bad_values_fail_only_that_package(develop, libs, tools, tmp_path, monkeypatch, field, value,
                                           log_records):
    monkeypatch.chdir(tmp_path)
    data = dict(libs)
    bad = dict(libs["pkg.one"])
    name = "pkg.bad"
    if field == "name":
        name = value
    else:
        bad[field] = value
    data[name] = bad
    (tmp_path / "dev" / "ext_one").mkdir(parents=True)
    (tmp_path / "dev" / "ext_one" / "work").write_text("mine")  # the bad package's directory
    (tmp_path / "outside").mkdir()
    (tmp_path / "outside" / "keep").write_text("x")
    c = command(develop, data)
    c.run(develop_args(packages=[name, "tessal"], directory=str(tmp_path / "dev"), delete_repos=True))
    failures = [r for r in log_records.records if r.getMessage().startswith("\nThe following error")]
    assert len(failures) == 1 and name in failures[0].getMessage()
    assert failures[0].exc_info[0] is ValueError
    assert [t for t, _ in tools.made()] == ["develop"]
    assert sorted(os.listdir(tmp_path / "dev")) == ["ext_one", "ext_tessal"]
    assert (tmp_path / "dev" / "ext_one" / "work").read_text() == "mine"  # checked before deleting
    assert (tmp_path / "outside" / "keep").exists()
    assert not list(tmp_path.rglob("pwned"))


WEIRD = "we ird 'q\" $(touch pwned) ; `touch pwned2` x"


def test_directory_with_shell_characters(develop, repos, tools, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    data = {"orvane.libs.sdk": record(repos("libs " + WEIRD), "libs"),
            "tessal": record(repos("t", subdir="connector"), "t")}
    assert ";" in data["orvane.libs.sdk"]["url"]
    dev = tmp_path / WEIRD
    c = command(develop, data)
    c.run(develop_args(packages=list(data), directory=WEIRD))
    assert tools.made() == [("dependencies", str(dev / "ext_libs")), ("develop-sdk", str(dev / "ext_libs")),
                            ("develop", str(dev / "ext_t" / "connector"))]
    assert os.path.isdir(dev / "ext_libs" / ".git")
    assert not list(tmp_path.rglob("pwned*")) and not os.path.exists("pwned")


def test_no_credentials_in_logs(develop, libs, tools, tmp_path, log_records):
    data = dict(libs)
    data["pkg.two"] = record("https://user:s3cret@127.0.0.1:9/two.git", "two")
    data["pkg.three"] = record("https://t0ken@127.0.0.1:9/three.git", "three")
    data["pkg.four"] = record("git@127.0.0.1:four.git", "four")
    c = command(develop, data)
    c.run(develop_args(packages=["pkg.two", "pkg.three"], directory=str(tmp_path / "dev")))
    fmt = logging.Formatter()
    texts = [fmt.format(r) for r in log_records.records]
    joined = "\n".join(texts)
    assert "s3cret" not in joined and "t0ken" not in joined
    assert "Cloning pkg.two from https://***@127.0.0.1:9/two.git" in joined
    assert "Cloning pkg.three from https://***@127.0.0.1:9/three.git" in joined
    clone_errors = [r for r in log_records.records if r.getMessage() == "Error during 'git clone' process"]
    assert len(clone_errors) == 2
    assert all("https://***@127.0.0.1:9" in str(r.exc_info[1]) for r in clone_errors)
    assert develop.cmd.__module__ == "kestro.cli.utils"


def test_scp_form_address_is_logged_as_given(develop, tools, tmp_path, log_records, monkeypatch):
    monkeypatch.setattr(develop, "cmd", lambda command, incl_stderr=True: "")
    c = develop.DevelopCommand.__new__(develop.DevelopCommand)
    c.clone_repo("pkg.four", {"pkg.four": record("git@host.example:four.git", "four")}, str(tmp_path / "r"))
    assert "Cloning pkg.four from git@host.example:four.git" in messages(log_records, "INFO")


def test_notice_lines_on_stderr_do_not_spoil_listings(develop, libs, tools, tmp_path, log_records):
    tools.update(notice=True)
    tools.add_package("pkg.one", editable=True)
    c = command(develop, libs)
    c.run(develop_args(packages=["pkg.one", "tessal"], directory=str(tmp_path / "dev")))
    assert c.pip_data and [r["name"] for r in c.pip_data] == ["pkg.one"]
    assert [t for t, _ in tools.made()] == ["develop"]
    tables = [m for m in messages(log_records, "INFO") if "SUCCESS" in m]
    assert len(tables) == 1
    # the outdated listing keeps pip's error stream
    assert any("[notice]" in m for m in messages(log_records, "ERROR"))


def test_make_failure_record_carries_the_traceback(develop, repos, tools, tmp_path, log_records):
    broken = repos("broken", makefile="develop:\n\t@echo nope >&2; exit 3\n")
    c = command(develop, {"pkg.broken": record(broken, "broken")})
    c.run(develop_args(packages=["pkg.broken"], directory=str(tmp_path / "dev")))
    failure = [r for r in log_records.records if r.getMessage().startswith("\nThe following error")][0]
    text = logging.Formatter().format(failure)
    assert "Traceback (most recent call last)" in text and "kestro/cli/utils.py" in text
    assert "CommandError: Command ['make', 'develop', '-C', " in text and "nope" in text
    assert "exit status 2" in text
