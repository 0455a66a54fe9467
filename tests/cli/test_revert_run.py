"""The revert run: fake pip and kestro, real make, real pkg_resources distributions."""
import json
import os
import signal
import subprocess
import sys
import time
import types

import pytest

from cli_support import PYTHON, child_env
from dists import install
from revert_support import messages, revert_args

FAILED = "\nThe following error occurred while trying to remove the %s package from development mode.\n"
NOT_DONE = "\n%s has not been removed from development mode\n"
DONE = "\n%s has been removed from development mode. Related packages have been reinstalled\n"


@pytest.fixture
def sleeps(develop, monkeypatch):
    seen = []
    monkeypatch.setattr(develop, "time", types.SimpleNamespace(sleep=seen.append))
    return seen


@pytest.fixture
def installed(site, tools):
    """kestro (as tarno), a shared library package and a plain one, all in development mode."""
    dirs = {"kestro": site.add("tarno", up=3), "orvane.libs.sdk": site.add("orvane.libs.sdk", up=3),
            "orvane.trafficgen": site.add("orvane.trafficgen")}
    for name in ("tarno", "orvane.libs.sdk", "orvane.trafficgen"):
        tools.add_package(name, editable=True)
    return dirs


def installs(tools):
    return [c[2:] for c in tools.calls("pip") if c[1] == "install"]


def test_full_run(revert, installed, tools, revert_log):
    c = revert.RevertCommand(prog="kestro revert")
    related = c.pkg_data["kestro"]["related_pkgs"]
    assert c.run(revert_args(packages=["orvane.trafficgen", "kestro", "orvane.libs.sdk", "tessal"])) is None
    assert tools.made() == [("revert", installed["kestro"]), ("revert-sdk", installed["orvane.libs.sdk"]),
                            ("revert", installed["orvane.trafficgen"])]
    assert installs(tools) == ([["--upgrade", "pip", "setuptools"]] + [["--", n] for n in related] +
                               [["--", "orvane.libs.sdk"], ["--", "orvane.trafficgen"]])
    assert tools.calls("kestro") == [["kestro", "version", "check", "--outdated"]]
    info = messages(revert_log, "INFO")
    assert info[0].startswith("\n") and "kestro un-development mode tool" in info[0]
    assert info[1] == "Installation mode: External"
    working = [m for m in info if m.startswith("Working on")]
    assert working == ["Working on removing %s package from development mode..." % p
                       for p in ["kestro", "orvane.libs.sdk", "orvane.trafficgen", "tessal"]]
    assert [m for m in info if m.startswith("Reinstalling")] == (
        ["Reinstalling %s..." % n for n in related + ["orvane.libs.sdk", "orvane.trafficgen"]])
    assert messages(revert_log, "WARNING") == ["Package tessal is not in development mode.\n"]
    assert [m for m in info if "has been removed" in m] == [DONE % p for p in
                                                             ["kestro", "orvane.libs.sdk", "orvane.trafficgen"]]
    head = info.index("This tool's execution has removed the following packages from development mode:\n")
    assert "kestro un-development mode tool results" in info[head - 1]
    table = [m for m in messages(revert_log, "INFO", "orvane.cli.commands.develop") if "SUCCESS" in m]
    # kestro stands for its related packages, which the reinstallation listed
    assert table and table[0].count("SUCCESS") == 2 + len(related)
    assert not messages(revert_log, "ERROR")


def test_skip_version_check_still_upgrades(revert, installed, tools):
    revert.RevertCommand(prog="kestro revert").run(revert_args(packages=["orvane.trafficgen"],
                                                               skip_version_check=True))
    assert tools.calls("kestro") == []
    assert installs(tools)[0] == ["--upgrade", "pip", "setuptools"]


@pytest.fixture
def internal(revert, develop, site, monkeypatch):
    site.add("kestro-internal", makefile=None)
    meta = types.ModuleType("revert_internal_meta")
    meta.get_package_metadata = lambda: {}
    monkeypatch.setitem(sys.modules, "revert_internal_meta", meta)
    monkeypatch.setattr(develop, "INTERNAL_METADATA_MODULE", "revert_internal_meta")


@pytest.mark.parametrize("external", [False, True])
def test_installation_mode_decides_the_index(revert, internal, installed, tools, revert_log, external):
    revert.RevertCommand(prog="kestro revert").run(
        revert_args(packages=["orvane.trafficgen"], skip_version_check=True, external=external))
    index = [] if external else ["--index-url", revert.INTERNAL_INDEX_URL]
    assert installs(tools)[1:] == [index + ["--", "orvane.trafficgen"]]
    mode = "Installation mode: External" if external else "Installation mode: Internal"
    assert messages(revert_log, "INFO")[1] == mode


def test_failures_count_and_the_run_goes_on(revert, installed, site, tools, revert_log):
    site.add("pkg.broken", makefile="revert:\n\texit 2\n")
    tools.add_package("pkg.broken", editable=True)
    tools.add_package("pkg.absent", editable=True)  # no distribution, so no Makefile
    c = revert.RevertCommand(prog="kestro revert")
    c.pkg_data.update({n: {"url": "https://git.example.org/x.git", "repo_name": n, "related_pkgs": []}
                       for n in ("pkg.broken", "pkg.absent")})
    c.run(revert_args(packages=["pkg.broken", "pkg.absent", "orvane.trafficgen"], skip_version_check=True))
    errors = [r for r in revert_log.records if r.levelname == "ERROR" and r.name == revert.log.name]
    texts = [r.getMessage() for r in errors]
    # sorted: pkg.absent first (lookup failure: the run's text only), then pkg.broken (two texts)
    assert texts[0] == FAILED % "pkg.absent"
    assert "Cannot find Makefile for pkg.absent package" in revert_log.text
    assert texts[1].startswith("\nAn error occurred during 'make revert' command for pkg.broken.\n")
    assert texts[2] == FAILED % "pkg.broken"
    assert len(texts) == 3 and all(r.exc_info for r in errors)
    info = messages(revert_log, "INFO")
    assert NOT_DONE % "pkg.absent" in info and NOT_DONE % "pkg.broken" in info
    assert DONE % "orvane.trafficgen" in info
    assert installs(tools)[1:] == [["--", "orvane.trafficgen"]]
    assert [t for t, _ in tools.made()] == ["revert"]  # broken's target failed before logging


def test_pip_failure_fails_the_package(revert, installed, tools, revert_log):
    c = revert.RevertCommand(prog="kestro revert")
    related = c.pkg_data["kestro"]["related_pkgs"]
    tools.fail("pip install -- " + related[1])
    c.run(revert_args(packages=["kestro", "orvane.trafficgen"], skip_version_check=True))
    assert installs(tools)[1:] == [["--", related[0]], ["--", related[1]], ["--", "orvane.trafficgen"]]
    texts = [m for m in messages(revert_log, "ERROR")]
    assert texts[0].startswith("\nAn error occured during pip installation of kestro package.\n")
    assert texts[0].endswith("manually reinstall the %s package.\n" % related[1])
    assert texts[1] == FAILED % "kestro"


@pytest.mark.parametrize("package, related", [
    ("kestro", ["kestro.cli", "../evil-1.0.tar.gz"]),
    ("kestro", ["-r requirements.txt", "kestro.cli"]),
    ("kestro", ["kestro.cli", "https://evil.example/kestro-9.tar.gz"]),
    ("kestro", ["kestro.cli", "./kestro_log-1.0-py3-none-any.whl"]),
    ("pkg.bad-", []),  # the package's own name
])
def test_refused_name_starts_no_program_for_the_package(revert, installed, tools, revert_log, monkeypatch,
                                                        package, related):
    if package != "kestro":
        tools.add_package(package, editable=True)
    started = []
    real_cmd = revert.cmd

    def recording_cmd(argv, *args, **kwargs):
        started.append(list(argv))
        return real_cmd(argv, *args, **kwargs)

    monkeypatch.setattr(revert, "cmd", recording_cmd)
    c = revert.RevertCommand(prog="kestro revert")
    c.pkg_data.setdefault(package, {"url": "https://git.example.org/x.git", "repo_name": "x",
                                    "related_pkgs": []})
    c.pkg_data["kestro"]["related_pkgs"] = related if package == "kestro" else ["kestro.cli"]
    c.run(revert_args(packages=[package, "orvane.trafficgen"], skip_version_check=True))
    # neither make nor pip started for the refused package; the next one was reverted
    here = installed["orvane.trafficgen"]
    assert started == [["make", "revert", "-C", here], ["pip", "install", "--", "orvane.trafficgen"]]
    assert tools.made() == [("revert", here)]
    assert installs(tools) == [["--upgrade", "pip", "setuptools"], ["--", "orvane.trafficgen"]]
    errors = [r for r in revert_log.records if r.levelname == "ERROR" and r.name == revert.log.name]
    assert [r.getMessage() for r in errors] == [FAILED % package]
    assert errors[0].exc_info[0] is ValueError and "Invalid package name" in str(errors[0].exc_info[1])
    info = messages(revert_log, "INFO")
    assert NOT_DONE % package in info and DONE % "orvane.trafficgen" in info


def test_refused_index_starts_no_make(revert, internal, installed, tools, revert_log, monkeypatch):
    monkeypatch.setattr(revert, "INTERNAL_INDEX_URL", "http://pypi.example.org/simple")
    revert.RevertCommand(prog="kestro revert").run(
        revert_args(packages=["orvane.trafficgen"], skip_version_check=True))
    assert tools.made() == [] and installs(tools) == [["--upgrade", "pip", "setuptools"]]
    assert messages(revert_log, "ERROR") == [FAILED % "orvane.trafficgen"]
    assert "INTERNAL_INDEX_URL 'http://pypi.example.org/simple' is refused" in revert_log.text


@pytest.mark.parametrize("packages", [[], ["nope"], ["kestro", "all", "Kestro"]])
def test_bad_request_uses_develops_messages(revert, installed, tools, packages):
    c = revert.RevertCommand(prog="kestro revert")
    with pytest.raises(Exception) as info:
        c.run(revert_args(packages=packages))
    if packages:
        assert str(info.value).startswith("Package %s is not an available choice" % packages[-1])
    else:
        assert "'kestro develop --help'" in str(info.value)
    assert tools.calls() == [] and tools.made() == []


def test_nothing_in_development_mode(revert, site, tools, revert_log):
    revert.RevertCommand(prog="kestro revert").run(revert_args(packages=["all"], skip_version_check=True))
    assert tools.made() == [] and installs(tools) == [["--upgrade", "pip", "setuptools"]]
    assert "This tool's execution has not put any packages into or removed any packages from " \
           "development mode." in messages(revert_log, "INFO", "orvane.cli.commands.develop")


def interrupting(revert, fail_make, fail_pip):
    class Interrupting(revert.RevertCommand):
        calls = []

        def run_make_revert(self, pkg):
            self.calls.append(("make", pkg))
            if fail_make:
                raise fail_make.pop(0)

        def reinstall_pip_package(self, pkg, internal_installation):
            self.calls.append(("pip", pkg))
            if fail_pip:
                raise fail_pip.pop(0)

    return Interrupting


@pytest.mark.parametrize("make_plan, pip_plan, expected", [
    ([KeyboardInterrupt(), KeyboardInterrupt()], [], ["make", "make", "make", "pip"]),
    ([], [KeyboardInterrupt()], ["make", "pip", "make", "pip"]),
    ([KeyboardInterrupt()], [OSError("disk")], ["make", "make", "pip"]),
])
def test_interrupt_restarts_the_attempt_at_make(revert, installed, tools, sleeps, revert_log,
                                                make_plan, pip_plan, expected):
    cls = interrupting(revert, make_plan, pip_plan)
    cls(prog="kestro revert").run(revert_args(packages=["orvane.trafficgen"], skip_version_check=True))
    assert [s for s, _ in cls.calls] == expected
    assert sleeps == [5] * (expected.count("make") - 1)
    assert len([m for m in messages(revert_log, "INFO") if m.startswith("Working on")]) == 1
    assert [c for c in tools.calls("pip") if c[1] == "list" and "-e" in c and "json" in c] == [
        ["pip", "list", "-e", "--format", "json"]]
    ends = [m for m in messages(revert_log, "INFO") if m in (DONE % "orvane.trafficgen",
                                                              NOT_DONE % "orvane.trafficgen")]
    assert len(ends) == 1


# ---------------------------------------------------------------- child interpreter

SLEEPY = """\
revert:
\t@printf '%s %s\\n' start-revert "$$(pwd)" >> "$$DEVELOP_LOG"; \\
\tf="$$SLEEP_DIR/revert"; n=$$(cat "$$f" 2>/dev/null || echo 0); \\
\tif [ "$$n" -gt 0 ]; then echo $$((n - 1)) > "$$f"; exec sleep 20; fi; \\
\tprintf '%s %s\\n' revert "$$(pwd)" >> "$$DEVELOP_LOG"
"""


def test_child_tool_run_with_real_distributions(tmp_path, tools):
    """`kestro revert` in a child: pkg_resources' own working_set sees the folders."""
    from revert_support import Site
    site = Site(tmp_path / "sp")
    tarno = site.add("tarno", up=3)
    plain = site.add("orvane.trafficgen")
    for name in ("tarno", "orvane.trafficgen"):
        tools.add_package(name, editable=True)
    env = child_env(tools)
    env["PYTHONPATH"] = os.pathsep.join([env["PYTHONPATH"]] + site.entries)
    proc = subprocess.run([PYTHON, "-m", "kestro.cli", "revert", "kestro", "orvane.trafficgen", "-s"],
                          env=env, capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert tools.made() == [("revert", tarno), ("revert", plain)]
    assert "\nkestro has been removed from development mode." in proc.stderr
    assert "Makefile location" not in proc.stderr  # debug records stay out at INFO


def test_child_sigint_during_make_restarts_at_make(tmp_path, tools):
    from revert_support import Site
    site = Site(tmp_path / "sp")
    top = site.add("orvane.trafficgen", makefile=SLEEPY)
    tools.add_package("orvane.trafficgen", editable=True)
    (tmp_path / "sleeps").mkdir()
    (tmp_path / "sleeps" / "revert").write_text("1")
    driver = tmp_path / "driver.py"
    driver.write_text(
        "import argparse, logging, signal, sys\n"
        # a parent that ignores SIGINT hands that on: Ctrl+C raises here whatever started the test
        "signal.signal(signal.SIGINT, signal.default_int_handler)\n"
        "logging.basicConfig(level=logging.DEBUG, format='%(levelname)s %(message)s')\n"
        "import orvane.cli.commands.revert as r\n"
        "c = r.RevertCommand(prog='kestro revert')\n"
        "c.KEYBOARD_INTERRUPT_WAIT_TIME = 1\n"
        "c.run(argparse.Namespace(packages=['orvane.trafficgen'], skip_version_check=True, external=False))\n"
        "print('RUN RETURNED')\n")
    env = child_env(tools)
    env["PYTHONPATH"] = os.pathsep.join([env["PYTHONPATH"]] + site.entries)
    env["SLEEP_DIR"] = str(tmp_path / "sleeps")
    proc = subprocess.Popen([PYTHON, str(driver)], env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    try:
        end = time.monotonic() + 30
        while [t for t, _ in tools.made()] != ["start-revert"]:
            assert time.monotonic() < end and proc.poll() is None
            time.sleep(0.05)
        time.sleep(0.2)
        status = open("/proc/%d/status" % proc.pid).read()
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode == 0, err
    assert "RUN RETURNED" in out
    assert [t for t, _ in tools.made()] == ["start-revert", "start-revert", "revert"], status
    assert err.count("Running 'make revert' for orvane.trafficgen") == 2
    assert err.count("Working on removing orvane.trafficgen package") == 1
    assert err.count("KeyboardInterrupt detected!") == 1
    assert installs(tools)[1:] == [["--", "orvane.trafficgen"]]
    assert err.count("has been removed from development mode") == 1
