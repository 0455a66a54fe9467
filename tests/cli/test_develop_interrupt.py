"""Keyboard interrupts during a package's steps: restart, hand-back, end.

The in-process tests raise KeyboardInterrupt from a step; the child tests run
the command in a child interpreter whose make target sleeps, and send SIGINT
to that interpreter.
"""
import json
import os
import signal
import subprocess
import sys
import textwrap
import time
import types

import pytest

from cli_support import child_env, develop_args, messages

INTERRUPT = ("\n\nKeyboardInterrupt detected!\n\nForcefully exiting program now could result in a "
             "corrupted kestro installation!\n\nDevelopment mode process will restart interrupted "
             "step in %s seconds\n\nIf you're sure you want to exit, then press Ctrl+C again before "
             "execution resumes.\n\n")


def record(url, repo_name):
    return {"url": url, "repo_name": repo_name, "related_pkgs": []}


@pytest.fixture
def sleeps(develop, monkeypatch):
    """The module's time.sleep, recorded instead of slept."""
    seen = []
    monkeypatch.setattr(develop, "time", types.SimpleNamespace(sleep=seen.append))
    return seen


def interrupting(develop, plan):
    """A DevelopCommand whose run_make_develop raises plan[pkg] (a list, one a call)."""
    class Interrupting(develop.DevelopCommand):
        calls = []

        def prepare_repo(self, pkg, pkg_data, repo_dir, delete_repos_flag):
            self.calls.append(("prepare", pkg))

        def check_git_repo_validity(self, repo_dir):
            pass

        def run_make_develop(self, pkg, repo_dir):
            self.calls.append(("make", pkg))
            pending = plan.get(pkg)
            if pending:
                raise pending.pop(0)

    return Interrupting


def data(*names):
    return {n: record("https://git.example.org/x.git", "libs" if n.startswith("orvane.libs") else n)
            for n in names}


def run_plan(develop, tools, names, plan, **args):
    cls = interrupting(develop, plan)
    c = cls(prog="kestro develop")
    c.pkg_data = data(*names)
    c.run(develop_args(packages=list(names), skip_version_check=True, **args))
    return c, cls.calls


def test_restarts_without_limit(develop, tools, sleeps, log_records):
    c, calls = run_plan(develop, tools, ["pkg.a", "pkg.b"],
                        {"pkg.a": [KeyboardInterrupt(), KeyboardInterrupt(), KeyboardInterrupt()]})
    assert calls == [("prepare", "pkg.a"), ("make", "pkg.a")] * 4 + [("prepare", "pkg.b"), ("make", "pkg.b")]
    assert sleeps == [5, 5, 5]
    assert messages(log_records, "WARNING") == [INTERRUPT % 5] * 3
    done = [m for m in messages(log_records, "INFO") if "has been put" in m]
    assert done == ["\npkg.a has been put into development mode\n", "\npkg.b has been put into development mode\n"]


def test_wait_time_is_read_from_the_instance(develop, tools, sleeps, log_records):
    cls = interrupting(develop, {"pkg.a": [KeyboardInterrupt()]})
    c = cls(prog="kestro develop")
    c.pkg_data = data("pkg.a")
    c.KEYBOARD_INTERRUPT_WAIT_TIME = 0.25
    c.run(develop_args(packages=["pkg.a"], skip_version_check=True))
    assert sleeps == [0.25]
    assert messages(log_records, "WARNING") == [INTERRUPT % 0.25]


@pytest.mark.parametrize("delete_repos", [False, True])
def test_shared_package_hands_back(develop, tools, sleeps, delete_repos):
    flags = develop.DevelopCommand.ORVANELIBS_FLAGS
    flags.update(dir_deleted=True, repo_cloned=True, deps_installed=True)
    names = ["orvane.libs.a", "orvane.libs.b", "orvane.libs.c", "pkg.z"]
    c, calls = run_plan(develop, tools, names, {"orvane.libs.c": [KeyboardInterrupt()]},
                        delete_repos=delete_repos)
    made = [p for step, p in calls if step == "make"]
    assert made == ["orvane.libs.a", "orvane.libs.b", "orvane.libs.c",
                    "orvane.libs.a", "orvane.libs.b", "orvane.libs.c", "pkg.z"]
    assert flags == {"dir_deleted": not delete_repos, "repo_cloned": False, "deps_installed": True}
    assert c.ORVANELIBS_FLAGS is flags


def test_hand_back_keeps_other_successes(develop, tools, sleeps, log_records):
    tools.add_package("a.pkg")
    tools.add_package("orvane.libs.a")
    tools.add_package("orvane.libs.b")
    c, calls = run_plan(develop, tools, ["a.pkg", "orvane.libs.a", "orvane.libs.b"],
                        {"orvane.libs.b": [KeyboardInterrupt()]})
    made = [p for step, p in calls if step == "make"]
    assert made == ["a.pkg", "orvane.libs.a", "orvane.libs.b", "orvane.libs.a", "orvane.libs.b"]
    table = [m for m in messages(log_records, "INFO") if "SUCCESS" in m][0]
    assert table.count("SUCCESS") == 3


class Custom(BaseException):
    pass


@pytest.mark.parametrize("exc", [SystemExit(3), GeneratorExit(), Custom()])
def test_only_exceptions_are_failures(develop, tools, sleeps, exc):
    with pytest.raises(type(exc)):
        run_plan(develop, tools, ["pkg.a", "pkg.b"], {"pkg.a": [exc]})


def test_exception_subclass_is_a_failure(develop, tools, sleeps, log_records):
    c, calls = run_plan(develop, tools, ["pkg.a", "pkg.b"], {"pkg.a": [OSError("disk")]})
    assert [p for s, p in calls if s == "make"] == ["pkg.a", "pkg.b"]
    assert "\npkg.a has not been put into development mode\n" in messages(log_records, "INFO")


def test_interrupt_outside_the_steps_ends_the_run(develop, tools, sleeps):
    class Stop(develop.DevelopCommand):
        def package_is_in_dev_mode(self, package_name):
            raise KeyboardInterrupt

    c = Stop(prog="kestro develop")
    c.pkg_data = data("pkg.a")
    with pytest.raises(KeyboardInterrupt):
        c.run(develop_args(packages=["pkg.a"], skip_version_check=True))
    assert sleeps == []


# ---------------------------------------------------------------- child interpreter

DRIVER = textwrap.dedent("""\
    import argparse, json, logging, signal, sys
    # a parent that ignores SIGINT hands that on: Ctrl+C raises here whatever started the test
    signal.signal(signal.SIGINT, signal.default_int_handler)
    cfg = json.load(open(sys.argv[1]))
    logging.basicConfig(filename=cfg["log"], level=logging.DEBUG, format="%(levelname)s %(message)s")
    import orvane.cli.commands.develop as develop
    c = develop.DevelopCommand(prog="kestro develop")
    c.pkg_data = cfg["pkg_data"]
    c.KEYBOARD_INTERRUPT_WAIT_TIME = cfg["wait"]
    try:
        c.run(argparse.Namespace(**cfg["args"]))
    finally:
        with open(cfg["flags"], "w") as f:
            json.dump(develop.DevelopCommand.ORVANELIBS_FLAGS, f)
    print("RUN RETURNED")
""")

# develop targets sleep while their counter file in $SLEEP_DIR holds a number
# above 0 (counting down), then log as the plain Makefile does.
SLEEPY_MAKEFILE = """\
.PHONY: develop dependencies sleepy
dependencies:
\t@printf '%s %s\\n' "$@" "$$(pwd)" >> "$$DEVELOP_LOG"
develop:
\t@$(MAKE) -s sleepy T=$@
develop-%:
\t@$(MAKE) -s sleepy T=$@
sleepy:
\t@printf '%s %s\\n' "start-$(T)" "$$(pwd)" >> "$$DEVELOP_LOG"; \\
\tf="$$SLEEP_DIR/$(T)"; n=$$(cat "$$f" 2>/dev/null || echo 0); \\
\tif [ "$$n" -gt 0 ]; then echo $$((n - 1)) > "$$f"; exec sleep 20; fi; \\
\tprintf '%s %s\\n' "$(T)" "$$(pwd)" >> "$$DEVELOP_LOG"
"""


class Child:
    def __init__(self, tmp_path, tools, pkg_data, args, wait, sleeps):
        self.tmp = tmp_path
        self.log = tmp_path / "child.log"
        self.flags_file = tmp_path / "flags.json"
        sleep_dir = tmp_path / "sleeps"
        sleep_dir.mkdir()
        for target, count in sleeps.items():
            (sleep_dir / target).write_text(str(count))
        self.tools = tools
        args = dict({"packages": list(pkg_data)}, **args)
        cfg = {"log": str(self.log), "pkg_data": pkg_data, "wait": wait, "flags": str(self.flags_file),
               "args": vars(develop_args(skip_version_check=True, directory=str(tmp_path / "dev"), **args))}
        (tmp_path / "cfg.json").write_text(json.dumps(cfg))
        (tmp_path / "driver.py").write_text(DRIVER)
        env = child_env(tools)
        env["SLEEP_DIR"] = str(sleep_dir)
        self.proc = subprocess.Popen([sys.executable, str(tmp_path / "driver.py"), str(tmp_path / "cfg.json")],
                                     env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def log_text(self):
        return self.log.read_text() if self.log.exists() else ""

    def wait_for(self, what, timeout=30):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if what():
                return
            if self.proc.poll() is not None:
                raise AssertionError("child ended early: %s" % (self.proc.communicate(),))
            time.sleep(0.05)
        self.proc.kill()
        raise AssertionError("timed out; log:\n" + self.log_text())

    def starts(self, target):
        return [t for t, _ in self.tools.made()].count("start-" + target)

    def interrupt(self):
        self.proc.send_signal(signal.SIGINT)

    def finish(self, timeout=60):
        out, err = self.proc.communicate(timeout=timeout)
        return self.proc.returncode, out, err


@pytest.fixture
def child(tmp_path, tools, repos):
    started = []

    def start(pkg_data, args=None, wait=1, sleeps=None):
        c = Child(tmp_path, tools, pkg_data, args or {}, wait, sleeps or {})
        started.append(c)
        return c

    yield start
    for c in started:
        if c.proc.poll() is None:
            c.proc.kill()
            c.proc.wait()


def test_child_sigint_restarts_the_package(child, repos, tools):
    url = repos("one", makefile=SLEEPY_MAKEFILE)
    c = child({"pkg.one": record(url, "one")}, sleeps={"develop": 3})
    for n in (1, 2, 3):
        c.wait_for(lambda: c.starts("develop") == n)
        time.sleep(0.2)
        c.interrupt()
    status, out, err = c.finish()
    assert status == 0, err
    assert "RUN RETURNED" in out
    made = [t for t, _ in tools.made()]
    assert made == ["start-develop"] * 4 + ["develop"]
    log = c.log_text()
    assert log.count("KeyboardInterrupt detected!") == 3
    assert log.count("restart interrupted step in 1 seconds") == 3
    assert "\npkg.one has been put into development mode\n" in log


def test_child_second_sigint_in_the_wait_ends_the_run(child, repos, tools):
    url = repos("one", makefile=SLEEPY_MAKEFILE)
    c = child({"pkg.one": record(url, "one")}, wait=30, sleeps={"develop": 1})
    c.wait_for(lambda: c.starts("develop") == 1)
    time.sleep(0.2)
    began = time.monotonic()
    c.interrupt()
    c.wait_for(lambda: "KeyboardInterrupt detected!" in c.log_text())
    time.sleep(0.2)
    c.interrupt()
    status, out, err = c.finish()
    assert time.monotonic() - began < 20
    assert status != 0 and "KeyboardInterrupt" in err and "RUN RETURNED" not in out
    assert [t for t, _ in tools.made()] == ["start-develop"]
    assert "has been put into development mode" not in c.log_text()
    assert "development mode tool results" not in c.log_text()


@pytest.mark.parametrize("delete_repos", [False, True])
def test_child_sigint_hands_back_shared_packages(child, repos, tools, delete_repos):
    shared = repos("libs", makefile=SLEEPY_MAKEFILE)
    pkg_data = {n: record(shared, "libs") for n in ("orvane.libs.a", "orvane.libs.b", "orvane.libs.c")}
    pkg_data["pkg.one"] = record(repos("one"), "one")
    for name in pkg_data:
        tools.add_package(name)
    c = child(pkg_data, args={"packages": list(pkg_data), "delete_repos": delete_repos},
              sleeps={"develop-c": 1})
    c.wait_for(lambda: c.starts("develop-c") == 1)
    time.sleep(0.2)
    c.interrupt()
    status, out, err = c.finish()
    assert status == 0, err
    made = [t for t, _ in tools.made()]
    assert made == ["dependencies", "start-develop-a", "develop-a", "start-develop-b", "develop-b",
                    "start-develop-c", "start-develop-a", "develop-a", "start-develop-b", "develop-b",
                    "start-develop-c", "develop-c", "develop"]
    flags = json.loads(c.flags_file.read_text())
    log = c.log_text()
    if delete_repos:
        # the hand-back reset both flags: the shared repository is deleted and cloned again once
        assert flags == {"dir_deleted": True, "repo_cloned": True, "deps_installed": True}
        assert log.count("Cloning orvane.libs.a from") == 2
    else:
        assert flags == {"dir_deleted": False, "repo_cloned": False, "deps_installed": True}
        assert log.count("Cloning orvane.libs.a from") == 1
    assert log.count("SUCCESS") == 4
