"""scripts/python: the clone's package and the stand-ins on the path from any folder."""
import os
import subprocess

import pytest
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
SCRIPT = ROOT / "scripts" / "python"


def run(args, cwd, stdin=None):
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "ORVANE_PYTHON")}
    return subprocess.run([str(SCRIPT), *args], cwd=cwd, env=env, input=stdin,
                          capture_output=True, text=True, timeout=120)


@pytest.mark.skipif("ASAN_OPTIONS" in os.environ,
                    reason="scripts/python starts Debian's own interpreter, which cannot load sanitizer builds")
def test_imports_compiled_and_standin_modules_from_another_folder(tmp_path):
    code = ("import orvane.utils.sieve, kestro.topology, orvane.conf.base.base, pkg_resources, sys;"
            "print(orvane.utils.sieve.__file__); print(kestro.topology.__file__);"
            "print(sorted(d.project_name for d in pkg_resources.working_set"
            " if d.project_name.startswith('orvane.libs')))")
    r = run(["-c", code], tmp_path)
    assert r.returncode == 0, r.stderr
    sieve, topology, libs = r.stdout.splitlines()
    assert Path(sieve).parent == ROOT / "orvane" / "utils"
    assert Path(topology).is_relative_to(ROOT / "standins")
    assert libs == str(["orvane.libs.clean", "orvane.libs.ops", "orvane.libs.parser", "orvane.libs.sdk"])


@pytest.mark.skipif("ASAN_OPTIONS" in os.environ,
                    reason="scripts/python starts Debian's own interpreter, which cannot load sanitizer builds")
def test_runs_an_example_and_an_interactive_session(tmp_path):
    r = run([str(ROOT / "examples" / "parse_show_version.py")], tmp_path)
    assert r.returncode == 0, r.stderr
    assert '"version"' in r.stdout
    r = run(["-i"], tmp_path, stdin="import orvane.decorator\nprint('ok', orvane.decorator.managedattribute.__name__)\n")
    assert r.returncode == 0, r.stderr
    assert "ok managedattribute" in r.stdout


def test_unsupported_interpreter_is_named(tmp_path):
    env = dict(os.environ, ORVANE_PYTHON=str(tmp_path / "nope"))
    r = subprocess.run([str(SCRIPT), "-c", "pass"], cwd=tmp_path, env=env, capture_output=True, text=True)
    assert r.returncode == 2
    assert "cannot run the interpreter" in r.stderr and "nope" in r.stderr
