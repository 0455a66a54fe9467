"""Every extension module under orvane/, found by walking the tree (so modules
that land later are covered), has each of its callables called with wrong
types, counts and keywords, None, hostile objects (values whose comparison,
hash, length or iteration changes the container holding them, values that
call the callable again from inside it) and half-built instances, in a
child process per module: a crash, a hang or a SystemError fails that
module's test and names the callable."""
import importlib.machinery
import json
import os
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CHILD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "abuse_child.py")
# seconds of random calls per module after the systematic ones; a long run by hand:
# ORVANE_FUZZ_SECONDS=600 bash scripts/test tests/fuzz
SECONDS = float(os.environ.get("ORVANE_FUZZ_SECONDS", "1"))
SEED = int(os.environ.get("ORVANE_FUZZ_SEED", "1"))


def extension_modules():
    # this interpreter's own tag (builds for other interpreters sit beside it)
    suffixes = (importlib.machinery.EXTENSION_SUFFIXES[0],)
    found = []
    for dirpath, dirnames, filenames in os.walk(os.path.join(ROOT, "orvane")):
        dirnames[:] = sorted(d for d in dirnames if not d.startswith((".", "__")))
        for f in sorted(filenames):
            for suf in suffixes:
                if f.endswith(suf):
                    rel = os.path.relpath(os.path.join(dirpath, f[: -len(suf)]), ROOT)
                    found.append(rel.replace(os.sep, "."))
                    break
    return found


MODULES = extension_modules()


def test_the_walk_finds_the_modules():
    assert "orvane.utils.sieve" in MODULES and "orvane.harvester.util.keytrail" in MODULES
    assert all(m.startswith("orvane.") for m in MODULES)


def run_child(module, cwd, extra_path=()):
    """(report or None, last call, stderr tail, hung) of one child run."""
    env = dict(os.environ)
    # the tree's paths as this run has them (pytest.ini adds the stand-in
    # distributions), then the interpreter's own package paths
    tree = [p for p in sys.path if os.path.realpath(p).startswith(ROOT + os.sep)]
    env["PYTHONPATH"] = os.pathsep.join(
        list(extra_path) + [ROOT, os.path.join(ROOT, "standins"), os.path.join(ROOT, "tests", "core")]
        + tree + ([os.environ["PYTHONPATH"]] if os.environ.get("PYTHONPATH") else []))
    env["PYTHONHASHSEED"] = "0"
    # no outside programs (pip, git, make) for hostile calls to start: only
    # interpreters started by their full path run
    env["PATH"] = str(cwd)
    budget = 60 + SECONDS * 3
    try:
        run = subprocess.run([sys.executable, CHILD, module, str(SECONDS), str(SEED)],
                             stdin=subprocess.DEVNULL, capture_output=True, cwd=str(cwd),
                             env=env, timeout=budget)
        out, err, hung = run.stdout, run.stderr, False
        err += b"\n(exit status %d)" % run.returncode
    except subprocess.TimeoutExpired as e:
        out, err, hung = e.stdout or b"", e.stderr or b"", True
    lines = out.decode("utf-8", "replace").splitlines()
    last = next((l[5:] for l in reversed(lines) if l.startswith("CALL ")), "(before any call)")
    result = next((l[7:] for l in reversed(lines) if l.startswith("RESULT ")), None)
    tail = err.decode("utf-8", "replace")[-3000:]
    return (json.loads(result) if result else None), last, tail, hung


@pytest.mark.parametrize("module", MODULES)
def test_no_crash_no_system_error(module, tmp_path):
    report, last, tail, hung = run_child(module, tmp_path)
    assert not hung, f"{module}: hung in {last}"
    assert report is not None, f"{module}: child died in {last}\n{tail}"
    assert "import" not in report, f"{module}: import failed in the child: {report.get('import')}"
    assert report["errors"] == [], f"{module}: internal errors:\n" + "\n".join(report["errors"][:20])
    assert report["calls"] > 0


def test_a_crash_and_a_system_error_are_caught_and_named(tmp_path):
    (tmp_path / "victim.py").write_text(
        "import ctypes\n"
        "def fine(*a):\n    return a\n"
        "def crash(x=0):\n    if x is None:\n        ctypes.string_at(0)\n"
        "def internal(x=0):\n    if x == 1.5:\n        raise SystemError('bad argument')\n")
    report, last, tail, hung = run_child("victim", tmp_path, [str(tmp_path)])
    assert report is None and not hung and last == "crash (x)"
    (tmp_path / "victim.py").write_text(
        "def internal(x=0):\n    if x == 1.5:\n        raise SystemError('bad argument')\n")
    report, last, tail, hung = run_child("victim", tmp_path, [str(tmp_path)])
    assert report["errors"] and all(e.startswith("internal(x): SystemError") for e in report["errors"])
