"""Helpers of the command-line subcommand tests (fixtures in conftest.py).

`FakeTools`: fake `pip` and `kestro` programs (fake_tool.py) first on PATH,
answering from a JSON state file, and the make log that the test
repositories' Makefile targets append to.
"""
import argparse
import json
import os
import subprocess
import sys

from childenv import child_env as tree_env

HERE = os.path.dirname(os.path.abspath(__file__))
FAKE_TOOL = os.path.join(HERE, "fake_tool.py")
DEVELOP_LOGGER = "orvane.cli.commands.develop"

# Every target appends its name and working directory; nothing of either is
# evaluated by the shell.
MAKEFILE = """\
.PHONY: develop dependencies revert
develop dependencies revert:
\t@printf '%s %s\\n' "$@" "$$(pwd)" >> "$$DEVELOP_LOG"
develop-% revert-%:
\t@printf '%s %s\\n' "$@" "$$(pwd)" >> "$$DEVELOP_LOG"
"""

GIT_ENV = {
    "GIT_CONFIG_NOSYSTEM": "1",
    "GIT_TERMINAL_PROMPT": "0",
    "GIT_AUTHOR_NAME": "tester",
    "GIT_AUTHOR_EMAIL": "tester@example.invalid",
    "GIT_COMMITTER_NAME": "tester",
    "GIT_COMMITTER_EMAIL": "tester@example.invalid",
}


class FakeTools:
    """The fake programs' state file, the make log and the environment."""

    def __init__(self, root):
        self.root = root
        self.bin = os.path.join(root, "bin")
        self.state_path = os.path.join(root, "tools-state.json")
        self.make_log = os.path.join(root, "make.log")
        os.makedirs(self.bin)
        for prog in ("pip", "kestro"):
            os.symlink(FAKE_TOOL, os.path.join(self.bin, prog))
        self.write({"packages": [], "outdated": "", "notice": False, "fail": {},
                    "kestro_outdated": False, "calls": []})
        open(self.make_log, "w").close()

    def env(self):
        env = dict(GIT_ENV)
        env["PATH"] = self.bin + os.pathsep + os.environ.get("PATH", "")
        env["FAKE_TOOLS_STATE"] = self.state_path
        env["DEVELOP_LOG"] = self.make_log
        env["HOME"] = self.root
        return env

    def read(self):
        with open(self.state_path, encoding="utf-8") as f:
            return json.load(f)

    def write(self, state):
        with open(self.state_path, "w", encoding="utf-8") as f:
            json.dump(state, f)

    def update(self, **changes):
        state = self.read()
        state.update(changes)
        self.write(state)

    def add_package(self, name, editable=False, version="1.0", location=None):
        state = self.read()
        state["packages"].append({"name": name, "version": version,
                                  "location": location or "/site/" + name,
                                  "editable": editable})
        self.write(state)

    def fail(self, prefix, stderr="ERROR: failed on request\n", status=1):
        state = self.read()
        state["fail"][prefix] = {"stderr": stderr, "status": status}
        self.write(state)

    def calls(self, prog=None):
        return [c for c in self.read()["calls"] if prog is None or c[0] == prog]

    def made(self):
        """The make log: (target, directory) per line."""
        with open(self.make_log, encoding="utf-8") as f:
            return [tuple(line.rstrip("\n").split(" ", 1)) for line in f]


def git(*args, cwd=None):
    subprocess.run(["git", *args], cwd=cwd, check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)


def develop_args(**overrides):
    """The parsed arguments of `kestro develop`, defaults as its parser gives them."""
    values = dict(packages=[], external=False, directory="", force_develop=False,
                  skip_version_check=False, delete_repos=False, clone_only=False,
                  verbose=0, quiet=0)
    values.update(overrides)
    return argparse.Namespace(**values)


def messages(caplog, level=None):
    return [r.getMessage() for r in caplog.records
            if r.name == DEVELOP_LOGGER and (level is None or r.levelname == level)]


def child_env(tools):
    """The environment for a child interpreter that imports the tree."""
    env = tree_env()
    env.update(tools.env())
    return env


PYTHON = sys.executable
