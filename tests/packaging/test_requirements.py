"""The requirements pyproject.toml cannot list: installed, and still unlistable."""
from pathlib import Path

import pytest

from check_requirements import problems

ROOT = Path(__file__).resolve().parents[2]


def test_the_projects_unlisted_requirements_hold():
    assert problems(ROOT / "pyproject.toml") == []


@pytest.mark.parametrize("listed, expected", [
    (["jsonpickle>=3.0"], []),
    (["jsonpickle>=99"], ["jsonpickle>=99 is not met: jsonpickle {jsonpickle} is installed"]),
    (["no-such-distribution-here"], ["no-such-distribution-here is not installed"]),
    # PyYAML asks for nothing pip could not give: it can be listed
    (["PyYAML"], ["PyYAML: its own requirements are met here; list it in dependencies"]),
])
def test_each_unlisted_requirement_is_checked(tmp_path, listed, expected):
    import importlib.metadata as md
    pyproject = tmp_path / "pyproject.toml"
    pyproject.write_text("[tool.orvane]\nunlisted-dependencies = %s\n" % ", ".join(map(repr, listed)).join("[]"))
    assert problems(pyproject) == [e.format(jsonpickle=md.version("jsonpickle")) for e in expected]
