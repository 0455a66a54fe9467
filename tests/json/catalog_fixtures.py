"""Fixtures of the catalogue tests: packages written on disk, fresh interpreters."""
import itertools
import os
import subprocess
import sys
import textwrap
import types

import pytest

_ids = itertools.count()


class Tree(object):
    """A package written into a temporary folder and put on sys.path.

    `files` maps a path relative to the package ("a/__init__.py") to its
    text; every folder of a listed file gets an empty __init__.py unless one
    is listed or `bare` names it. `{pkg}` in a text is the package name and
    `{log}` the name of an event log module whose `events` list the package
    bodies can append to.
    """

    def __init__(self, base):
        self.base = str(base)
        self.names = []

    def __call__(self, files, bare=()):
        n = next(_ids)
        name, log = "catpkg%d_%d" % (os.getpid(), n), "catlog%d_%d" % (os.getpid(), n)
        logmod = types.ModuleType(log)
        logmod.events = []
        sys.modules[log] = logmod
        root = os.path.join(self.base, name)
        dirs = {""}
        for rel in files:
            parts = rel.split("/")[:-1]
            for i in range(len(parts) + 1):
                dirs.add("/".join(parts[:i]))
        for d in sorted(dirs):
            os.makedirs(os.path.join(root, d), exist_ok=True)
            init = (d + "/__init__.py").lstrip("/")
            if init not in files and d not in bare:
                with open(os.path.join(root, init), "w") as f:
                    f.write("")
        for rel, text in files.items():
            path = os.path.join(root, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(textwrap.dedent(text).replace("{pkg}", name).replace("{log}", log))
        if self.base not in sys.path:
            sys.path.insert(0, self.base)
        self.names.append(name)
        return types.SimpleNamespace(name=name, root=root, log=logmod)

    def cleanup(self):
        for name in self.names:
            for mod in [m for m in sys.modules if m == name or m.startswith(name + ".")]:
                del sys.modules[mod]
        if self.base in sys.path:
            sys.path.remove(self.base)


@pytest.fixture
def tree(tmp_path):
    t = Tree(tmp_path / "pkgs")
    os.makedirs(t.base)
    yield t
    t.cleanup()


def run_fresh(code, env):
    """Run `code` in a fresh interpreter; (returncode, stdout, stderr)."""
    r = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env,
                       capture_output=True, text=True, timeout=120)
    return r.returncode, r.stdout, r.stderr
