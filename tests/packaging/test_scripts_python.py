"""scripts/python: the clone's package and the stand-ins on the path from any folder."""
import json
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


CHILD = """
import json, subprocess, sys
{setup}
code = ("import pkg_resources, json; print(json.dumps(sorted(d.project_name for d in pkg_resources.working_set"
        " if d.project_name.startswith('orvane.libs'))))")
r = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True)
print(r.stdout.strip())
"""


@pytest.mark.skipif("ASAN_OPTIONS" in os.environ,
                    reason="scripts/python starts Debian's own interpreter, which cannot load sanitizer builds")
@pytest.mark.parametrize("setup, expected", [
    # the tree's own child environment: the stand-in records only where a test names them
    ("sys.path.insert(0, {core!r}); from childenv import child_env; env = child_env()", []),
    # a library checkout without the parser library: only its own records
    ("import library_checkout; co = library_checkout.write_checkout({tmp!r}, modules=1, missing=('parsers',));"
     " env = co.env()", ["orvane.libs.clean", "orvane.libs.ops", "orvane.libs.sdk"]),
], ids=["child_env", "checkout"])
def test_children_do_not_inherit_the_launchers_paths(tmp_path, setup, expected):
    code = CHILD.format(setup=setup.format(core=str(ROOT / "tests" / "core"), tmp=str(tmp_path / "co")))
    r = run(["-c", code], tmp_path)
    assert r.returncode == 0, r.stderr
    assert json.loads(r.stdout) == expected
