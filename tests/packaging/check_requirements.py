"""The runtime requirements pyproject.toml keeps out of `dependencies`
(`[tool.orvane] unlisted-dependencies`): each must be installed at a version
it allows, and each must still be one pip would refuse to resolve (one of its
own requirements is unmet here); once that no longer holds it belongs in
`dependencies`. Run by scripts/test-installed in the virtual environment:
    check_requirements.py PYPROJECT"""
import importlib.metadata as md
import sys
import tomllib

from packaging.markers import default_environment
from packaging.requirements import Requirement


def unmet(req):
    """Why `req` is not met by what is installed, or None."""
    try:
        version = md.version(req.name)
    except md.PackageNotFoundError:
        return f"{req} is not installed"
    if not req.specifier.contains(version, prereleases=True):
        return f"{req} is not met: {req.name} {version} is installed"
    return None


def problems(pyproject):
    with open(pyproject, "rb") as f:
        unlisted = tomllib.load(f).get("tool", {}).get("orvane", {}).get("unlisted-dependencies", [])
    env = dict(default_environment(), extra="")
    found = []
    for text in unlisted:
        req = Requirement(text)
        why = unmet(req)
        if why:
            found.append(why)
            continue
        own = [Requirement(r) for r in md.distribution(req.name).requires or ()]
        if not any(unmet(r) for r in own if r.marker is None or r.marker.evaluate(env)):
            found.append(f"{req.name}: its own requirements are met here; list it in dependencies")
    return found


if __name__ == "__main__":
    found = problems(sys.argv[1])
    for line in found:
        print("unlisted requirement:", line, file=sys.stderr)
    sys.exit(1 if found else 0)
