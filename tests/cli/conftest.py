"""Fixtures of the command-line subcommand tests.

`tools`: fake `pip` and `kestro` first on PATH (see cli_support.FakeTools);
git and make are the real programs. `repos`: a factory of local git
repositories whose Makefile targets append to the make log. `develop`: the
develop module, its ORVANELIBS_FLAGS false during the test. `log_records`:
caplog at debug level for the develop logger.
"""
import logging

import pytest

from cli_support import DEVELOP_LOGGER, MAKEFILE, FakeTools, git


@pytest.fixture
def tools(tmp_path, monkeypatch):
    t = FakeTools(str(tmp_path / "tools"))
    for key, value in t.env().items():
        monkeypatch.setenv(key, value)
    return t


@pytest.fixture
def repos(tmp_path, tools):
    """make_repo(name, makefile=MAKEFILE, subdir=None) -> the repository's url (a path)."""
    root = tmp_path / "origin"
    root.mkdir()

    def make_repo(name, makefile=MAKEFILE, subdir=None):
        path = root / name
        (path / (subdir or "")).mkdir(parents=True)
        (path / (subdir or "") / "Makefile").write_text(makefile)
        git("init", "-q", "-b", "main", str(path))
        git("add", "-A", cwd=str(path))
        git("commit", "-q", "-m", "library " + name, cwd=str(path))
        return str(path)

    return make_repo


@pytest.fixture
def develop():
    """The develop module with ORVANELIBS_FLAGS false again after the test."""
    import orvane.cli.commands.develop as module
    flags = module.DevelopCommand.ORVANELIBS_FLAGS
    saved = dict(flags)
    for key in flags:
        flags[key] = False
    yield module
    flags.update(saved)


@pytest.fixture
def log_records(caplog):
    """The develop logger's records, at every level."""
    caplog.set_level(logging.DEBUG, logger=DEVELOP_LOGGER)
    return caplog




@pytest.fixture
def revert(monkeypatch, develop):
    """The revert module; its working_set is `site`'s when a test asks for it."""
    import orvane.cli.commands.revert as module
    return module


@pytest.fixture
def site(tmp_path, revert, monkeypatch):
    """Installed distributions over Makefile folders, as the revert module's working_set."""
    from revert_support import Site
    s = Site(tmp_path / "site packages")

    class Live:
        # the working set is rebuilt from the folders whenever it is walked
        def __iter__(self):
            return iter(s.working_set())

    monkeypatch.setattr(revert, "working_set", Live())
    return s


@pytest.fixture
def revert_log(caplog):
    caplog.set_level(logging.DEBUG, logger="orvane.cli.commands.revert")
    caplog.set_level(logging.DEBUG, logger=DEVELOP_LOGGER)
    return caplog
