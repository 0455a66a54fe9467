"""The environment of a child interpreter a test starts: the caller's own
(sanitizer preloads, the interpreter's package paths) with the tree's import
paths in front, so it works from any working folder."""
import os

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def child_env(*extra_paths):
    env = dict(os.environ)
    paths = [ROOT, os.path.join(ROOT, "standins"), *map(str, extra_paths)]
    if env.get("PYTHONPATH"):
        paths.append(env["PYTHONPATH"])
    env["PYTHONPATH"] = os.pathsep.join(paths)
    return env
