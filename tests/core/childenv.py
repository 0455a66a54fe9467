"""The environment of a child interpreter a test starts: the caller's own
(sanitizer preloads, the interpreter's package paths) with the tree's import
paths in front, so it works from any working folder. The folders a launcher
(scripts/python) put on the caller's PYTHONPATH, the ones pytest.ini lists,
are not passed on: a child sees the stand-in distributions only when a test
names them, however the suite was started."""
import os
import re

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def _launcher_paths():
    with open(os.path.join(ROOT, "pytest.ini")) as f:
        listed = re.search(r"^pythonpath *= *(.*)$", f.read(), re.M)
    return {os.path.normpath(os.path.join(ROOT, p)) for p in (listed.group(1).split() if listed else ())}


LAUNCHER_PATHS = _launcher_paths()


def inherited_path():
    """The caller's PYTHONPATH entries, less the tree folders a launcher added."""
    return [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep)
            if p and os.path.normpath(p) not in LAUNCHER_PATHS]


def child_env(*extra_paths):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(
        [ROOT, os.path.join(ROOT, "standins"), *map(str, extra_paths), *inherited_path()])
    return env
