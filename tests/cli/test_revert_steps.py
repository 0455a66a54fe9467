"""Revert's own steps: options, Makefile lookup, make, pip (fake pip, real make)."""
import inspect
import os
import sys

import pytest

from cli_support import MAKEFILE
from revert_support import messages

PIP_ERROR = ("\nAn error occured during pip installation of %s package.\nIt's possible that this "
             "error has corrupted your kestro installation!\nIf necessary, then please use pip to "
             "manually reinstall the %s package.\n")
MAKE_ERROR = ("\nAn error occurred during 'make revert' command for %s.\nIt's possible that this "
              "error has corrupted your kestro installation!\nIf necessary, please clone the %s "
              "repo and run 'make develop' within the repo directory to manually repair.\n")


def test_module_and_class(revert):
    import kestro.cli.utils
    import pkg_resources
    from orvane.cli.commands.develop import DevelopCommand
    assert revert.DevelopCommand is DevelopCommand and issubclass(revert.RevertCommand, DevelopCommand)
    assert revert.cmd is kestro.cli.utils.cmd and revert.working_set is pkg_resources.working_set
    assert revert.log.name == "orvane.cli.commands.revert"
    assert revert.INTERNAL_INDEX_URL.startswith("https://") and revert.INTERNAL_INDEX_URL.endswith("/simple")
    cls = revert.RevertCommand
    assert cls.name == "revert" and cls.help == "Removes desired kestro packages from development mode "
    assert cls.usage.startswith("kestro revert [packages...] [options]\n  \nUsage Examples:\n")
    own = [k for k in vars(cls) if callable(vars(cls)[k])]
    assert own == ["__init__", "get_package_makefile_directory", "run_make_revert",
                   "reinstall_pip_package", "run"]
    params = {name: list(inspect.signature(getattr(cls, name)).parameters) for name in own[1:]}
    assert params == {"get_package_makefile_directory": ["self", "package_name"],
                      "run_make_revert": ["self", "pkg"],
                      "reinstall_pip_package": ["self", "pkg", "internal_installation"],
                      "run": ["self", "args"]}


def test_only_its_three_options(revert, monkeypatch):
    monkeypatch.setattr(sys, "argv", ["kestro"])
    c = revert.RevertCommand(prog="kestro revert")
    dests = [a.dest for a in c.parser._actions]
    assert dests == ["help", "packages", "skip_version_check", "external"]
    packages = c.parser._actions[1]
    assert packages.nargs == "*" and packages.help == (
        "Packages to remove from development mode. Available choices:\nall, " + ", ".join(c.pkg_data))
    args = c.parse_args(["kestro", "orvane.libs", "-s", "--directory", "x"])
    assert (args.packages, args.skip_version_check, args.external) == (["kestro", "orvane.libs"], True, False)
    assert sys.argv == ["kestro", "--directory", "x"]  # develop's options are not revert's


@pytest.mark.parametrize("pkg, dist, up", [
    ("kestro", "tarno", 3),
    ("orvane.libs.sdk", "orvane.libs.sdk", 3),
    ("orvane.libs.parser", "orvane.libs.parser", 1),
    ("orvane.trafficgen", "orvane.trafficgen", 1),
])
def test_makefile_directory(revert, site, revert_log, pkg, dist, up):
    top = site.add(dist, up=up)
    site.add("decoy")
    c = revert.RevertCommand(prog="kestro revert")
    assert c.get_package_makefile_directory(pkg) == top
    assert c.get_package_makefile_directory(package_name=pkg) == top
    assert messages(revert_log, "DEBUG") == ["Makefile location: %s" % top] * 2


@pytest.mark.parametrize("pkg, looked_up", [("kestro", "tarno"), ("Orvane.trafficgen", "Orvane.trafficgen"),
                                            ("orvane.traffic", "orvane.traffic")])
def test_makefile_directory_missing(revert, site, pkg, looked_up):
    site.add("orvane.trafficgen")
    site.add("kestro")  # only "tarno" stands for the framework
    c = revert.RevertCommand(prog="kestro revert")
    with pytest.raises(Exception) as info:
        c.get_package_makefile_directory(pkg)
    assert type(info.value) is Exception
    assert str(info.value) == "Cannot find Makefile for %s package" % looked_up


def test_first_distribution_of_the_name_wins(revert, site):
    first = site.add("pkg.one", folder="first")
    site.add("pkg.one", folder="second")
    assert revert.RevertCommand(prog="kestro revert").get_package_makefile_directory("pkg.one") == first


@pytest.mark.parametrize("pkg, dist, up, target", [
    ("orvane.libs.sdk", "orvane.libs.sdk", 3, "revert-sdk"),
    ("orvane.libs.parser", "orvane.libs.parser", 1, "revert"),
    ("kestro", "tarno", 3, "revert"),
    ("vantor.plugins", "vantor.plugins", 1, "revert"),
])
def test_make_target_and_directory(revert, site, tools, revert_log, pkg, dist, up, target):
    top = site.add(dist, up=up, folder="with blanks " + dist)
    c = revert.RevertCommand(prog="kestro revert")
    assert c.run_make_revert(pkg) is None
    assert tools.made() == [(target, top)]
    assert messages(revert_log, "INFO") == ["Running 'make revert' for %s" % pkg]
    assert messages(revert_log, "DEBUG")[-1] == "'make revert' for %s package completed successfully" % pkg


def test_make_failure_logs_and_passes_on(revert, site, tools, revert_log):
    site.add("pkg.one", makefile="revert:\n\t@echo broken >&2; exit 3\n")
    c = revert.RevertCommand(prog="kestro revert")
    with pytest.raises(Exception) as info:
        c.run_make_revert("pkg.one")
    assert "broken" in str(info.value)
    errors = [r for r in revert_log.records if r.levelname == "ERROR"]
    assert [r.getMessage() for r in errors] == [MAKE_ERROR % ("pkg.one", "pkg.one")]
    assert errors[0].exc_info[1] is info.value


def test_make_never_runs_without_a_distribution(revert, site, tools, revert_log):
    c = revert.RevertCommand(prog="kestro revert")
    with pytest.raises(Exception, match="^Cannot find Makefile for pkg.one package$"):
        c.run_make_revert("pkg.one")
    assert tools.made() == [] and not messages(revert_log, "ERROR")


@pytest.mark.parametrize("pkg", ["orvane.libs.-x", "-C", "pkg one", "pkg/../x", "", "x.", ".x"])
def test_bad_package_name_never_reaches_make(revert, site, tools, pkg):
    site.add(pkg.strip("./ ") or "empty")
    c = revert.RevertCommand(prog="kestro revert")
    with pytest.raises(ValueError, match="Invalid package name"):
        c.run_make_revert(pkg)
    assert tools.made() == []


def installs(tools):
    return [c[2:] for c in tools.calls("pip") if c[1] == "install"]


@pytest.mark.parametrize("internal", [False, True])
def test_reinstall_one_package(revert, tools, revert_log, internal):
    c = revert.RevertCommand(prog="kestro revert")
    c.reinstall_pip_package("orvane.libs.sdk", internal)
    index = ["--index-url", revert.INTERNAL_INDEX_URL] if internal else []
    assert installs(tools) == [index + ["--", "orvane.libs.sdk"]]
    assert messages(revert_log, "INFO") == ["Reinstalling orvane.libs.sdk..."]


def test_reinstall_kestro_runs_one_command_per_related_package(revert, tools, revert_log):
    c = revert.RevertCommand(prog="kestro revert")
    c.pkg_data["kestro"]["related_pkgs"] = ["kestro.cli", "kestro.log", "kestro.topology"]
    tools.fail("pip install -- kestro.log")
    with pytest.raises(Exception) as info:
        c.reinstall_pip_package("kestro", False)
    assert installs(tools) == [["--", "kestro.cli"], ["--", "kestro.log"]]
    assert messages(revert_log, "INFO") == ["Reinstalling kestro.cli...", "Reinstalling kestro.log..."]
    errors = [r for r in revert_log.records if r.levelname == "ERROR"]
    assert [r.getMessage() for r in errors] == [PIP_ERROR % ("kestro", "kestro.log")]
    assert errors[0].exc_info[1] is info.value


@pytest.mark.parametrize("bad", ["-r requirements.txt", "--index-url=https://evil.example/simple",
                                 "https://evil.example/x.tar.gz", "../pkg", "./pkg.whl", "pkg\n", "", 3])
def test_bad_related_name_runs_no_pip_at_all(revert, tools, bad):
    c = revert.RevertCommand(prog="kestro revert")
    c.pkg_data["kestro"]["related_pkgs"] = ["kestro.cli", bad]
    with pytest.raises(ValueError, match="Invalid package name"):
        c.reinstall_pip_package("kestro", True)
    assert installs(tools) == []


@pytest.mark.parametrize("url", ["http://pypi.example.org/simple", "https:///simple", "ftp://x/simple",
                                 " https://x/simple", None])
def test_internal_index_must_be_https(revert, tools, monkeypatch, url):
    monkeypatch.setattr(revert, "INTERNAL_INDEX_URL", url)
    c = revert.RevertCommand(prog="kestro revert")
    with pytest.raises(ValueError, match="INTERNAL_INDEX_URL"):
        c.reinstall_pip_package("pkg.one", True)
    c.reinstall_pip_package("pkg.one", False)  # the public index needs no address
    assert installs(tools) == [["--", "pkg.one"]]


def test_no_trusted_host_ever(revert, tools, monkeypatch):
    monkeypatch.setattr(revert, "INTERNAL_INDEX_URL", "https://mirror.example.net:8443/simple")
    c = revert.RevertCommand(prog="kestro revert")
    c.reinstall_pip_package("kestro", True)
    related = c.pkg_data["kestro"]["related_pkgs"]
    assert installs(tools) == [["--index-url", "https://mirror.example.net:8443/simple", "--", n]
                               for n in related]
    assert not any("--trusted-host" in w for call in tools.calls() for w in call)


def test_missing_kestro_entry_fails(revert, tools):
    c = revert.RevertCommand(prog="kestro revert")
    del c.pkg_data["kestro"]
    with pytest.raises(KeyError):
        c.reinstall_pip_package("kestro", False)
    assert installs(tools) == []


def test_module_names_are_read_when_used(revert, site, monkeypatch):
    site.add("pkg.one")
    seen = []
    monkeypatch.setattr(revert, "cmd", lambda argv: seen.append(list(argv)) or "")
    monkeypatch.setattr(revert, "Path", lambda p: __import__("pathlib").Path(p) / "deeper")
    c = revert.RevertCommand(prog="kestro revert")
    c.run_make_revert("pkg.one")
    c.reinstall_pip_package("pkg.one", True)
    assert seen == [["make", "revert", "-C", site.entries[0]],
                    ["pip", "install", "--index-url", revert.INTERNAL_INDEX_URL, "--", "pkg.one"]]
