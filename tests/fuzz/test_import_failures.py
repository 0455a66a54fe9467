"""Every extension module's import lets its own failure through unchanged: a
module it imports that is missing ends the import with that
ModuleNotFoundError (naming the missing module, not wrapped in another
ImportError), and a KeyboardInterrupt raised during the import stays a
KeyboardInterrupt. Each import runs in a child interpreter, with an
import hook acting only on what the extension's own init asks for."""
import json
import os
import subprocess
import sys

import pytest

from childenv import ROOT, child_env
from test_abuse import MODULES

CHILD = r"""
import builtins, importlib, json, sys
module, how, name = sys.argv[1], sys.argv[2], sys.argv[3]
real_import = builtins.__import__
seen = []

def hooked(wanted, *args, **kwargs):
    # a name asked for by this extension's own init: called from C, so the
    # frame below is the loader's, holding the module's spec
    caller = sys._getframe(1)
    spec = caller.f_locals.get("args", (None,))[0] if caller.f_code.co_name == "_call_with_frames_removed" else None
    if getattr(spec, "name", None) == module:
        if how == "record" and wanted not in seen:
            seen.append(wanted)
        if wanted == name and how == "hide":
            sys.modules[wanted] = None
        if wanted == name and how == "interrupt":
            raise KeyboardInterrupt("pressed during the import of " + wanted)
    return real_import(wanted, *args, **kwargs)

builtins.__import__ = hooked
try:
    importlib.import_module(module)
    report = {"imported": True, "seen": seen}
except BaseException as e:
    chain, link = [], e
    while link is not None:
        chain.append([type(link).__name__, str(link)])
        link = link.__cause__ or link.__context__
    report = {"imported": False, "chain": chain, "name": getattr(e, "name", None)}
print(json.dumps(report))
"""
# the tree's paths as this run has them (pytest.ini adds the stand-in distributions)
TREE = [p for p in sys.path if os.path.realpath(p).startswith(ROOT + os.sep)]


def child(module, how, name=""):
    run = subprocess.run([sys.executable, "-c", CHILD, module, how, name], capture_output=True,
                         text=True, timeout=120, env=child_env(*TREE), stdin=subprocess.DEVNULL)
    assert run.returncode == 0, f"{module} ({how} {name}): exit {run.returncode}\n{run.stderr[-3000:]}"
    return json.loads(run.stdout.strip().splitlines()[-1])


def outside_imports(module):
    """The modules the extension's init imports, those outside the standard
    library first."""
    report = child(module, "record")
    assert report["imported"], report
    stdlib = sys.stdlib_module_names
    names = report["seen"]
    return [n for n in names if n.partition(".")[0] not in stdlib] + [
        n for n in names if n.partition(".")[0] in stdlib]


@pytest.mark.parametrize("module", MODULES)
def test_a_missing_import_and_an_interrupt_come_through_unchanged(module):
    names = outside_imports(module)
    if not names:
        pytest.skip("its init imports nothing")
    # a name the init can do without (it falls back to another) leaves the
    # import working: the first one it cannot do without must fail it as is
    for name in names:
        report = child(module, "hide", name)
        if not report["imported"]:
            break
    else:
        pytest.fail(f"{module}: imported with each of {names} missing")
    assert report["chain"] == [["ModuleNotFoundError", f"import of {name} halted; None in sys.modules"]], report
    assert report["name"] == name

    report = child(module, "interrupt", names[0])
    assert report["chain"] == [["KeyboardInterrupt", f"pressed during the import of {names[0]}"]], report
