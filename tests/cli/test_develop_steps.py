"""The develop steps one by one: directories, clone, make, listings, results."""
import logging
import os
import types

import pytest

from cli_support import messages
from kestro.cli.utils import CommandError

PIP_EDITABLE = ("pip", "list", "-e", "--format", "json")
PIP_RESULTS = ("pip", "list", "--format", "json", "-v")
PIP_OUTDATED = ("pip", "list", "--outdated", "-e")


class FakeCmd:
    """Stands for the module's cmd: records the calls, answers from `answers`."""

    def __init__(self, answers=None):
        self.answers = answers or {}
        self.calls = []

    def __call__(self, command, incl_stderr=True):
        self.calls.append((list(command), incl_stderr))
        answer = self.answers.get(tuple(command), "")
        if isinstance(answer, BaseException):
            raise answer
        return answer


@pytest.fixture
def fake_cmd(develop, monkeypatch):
    fake = FakeCmd()
    monkeypatch.setattr(develop, "cmd", fake)
    return fake


@pytest.fixture
def bare(develop):
    """A DevelopCommand made without its constructor."""
    return develop.DevelopCommand.__new__(develop.DevelopCommand)


def records_with(caplog, text):
    return [r for r in caplog.records if r.getMessage() == text]


# ---------------------------------------------------------------- create_directory


def test_create_directory(bare, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    assert bare.create_directory("my_repos") == str(tmp_path / "my_repos")
    assert (tmp_path / "my_repos").is_dir()
    assert bare.create_directory("my_repos") == str(tmp_path / "my_repos")
    assert bare.create_directory(str(tmp_path / "a" / "b")) == str(tmp_path / "a" / "b")
    assert bare.create_directory("../x/..") == os.path.join(str(tmp_path), "../x/..")  # joined, not normalised


@pytest.mark.parametrize("error, denied", [
    (PermissionError(13, "Permission denied"), True),
    (FileExistsError(17, "File exists"), False),
])
def test_create_directory_failure(bare, tmp_path, monkeypatch, log_records, error, denied):
    def refuse(path, exist_ok=False):
        raise error

    monkeypatch.setattr(os, "makedirs", refuse)
    with pytest.raises(type(error)) as e:
        bare.create_directory(str(tmp_path / "d"))
    assert e.value is error
    errors = [r for r in log_records.records if r.levelname == "ERROR"]
    assert errors[0].getMessage() == "Error during directory creation"
    assert errors[0].exc_info[1] is error
    expected = 2 if denied else 1
    assert len(errors) == expected
    if denied:
        assert errors[1].getMessage() == (
            "\nAn error has occured during creation of the following directory:\n%s\nThis is likely "
            "due to incorrect/insuffient directory permissions. \nPlease ensure that you have the "
            "correct permissions to access this directory" % (tmp_path / "d"))


def test_keyboard_interrupt_passes_create_directory(bare, tmp_path, monkeypatch, log_records):
    def interrupted(path, exist_ok=False):
        raise KeyboardInterrupt

    monkeypatch.setattr(os, "makedirs", interrupted)
    with pytest.raises(KeyboardInterrupt):
        bare.create_directory(str(tmp_path / "d"))
    assert not log_records.records


# ---------------------------------------------------------------- delete_directory


def filled(path):
    path.mkdir(parents=True, exist_ok=True)
    (path / "f").write_text("x")
    return str(path)


def test_delete_directory_own_repository_every_time(develop, bare, tmp_path, log_records):
    for _ in range(2):
        bare.delete_directory(filled(tmp_path / "r"), "orvane.libs.parser")
        assert not (tmp_path / "r").exists()
    assert develop.DevelopCommand.ORVANELIBS_FLAGS["dir_deleted"] is False
    assert messages(log_records, "DEBUG") == ["%s deleted successfully.\n" % (tmp_path / "r")] * 2


def test_delete_directory_shared_once(develop, bare, tmp_path, log_records):
    flags = develop.DevelopCommand.ORVANELIBS_FLAGS
    bare.delete_directory(filled(tmp_path / "r"), "orvane.libs.sdk")
    assert flags["dir_deleted"] is True
    bare.delete_directory(filled(tmp_path / "r"), "orvane.libs.ops")
    assert (tmp_path / "r" / "f").exists()
    assert messages(log_records, "DEBUG")[-1] == (
        "Orvane.libs repo has already been deleted. Skipping deletion of directory: %s" % (tmp_path / "r"))


def test_delete_directory_keeps_a_cloned_shared_repository(develop, bare, tmp_path):
    develop.DevelopCommand.ORVANELIBS_FLAGS["repo_cloned"] = True
    bare.delete_directory(filled(tmp_path / "r"), "orvane.libs.sdk")
    assert (tmp_path / "r" / "f").exists()
    bare.delete_directory(filled(tmp_path / "r"), "orvane.libs.parser")
    assert not (tmp_path / "r").exists()


def test_delete_directory_refuses_a_link(bare, tmp_path, log_records):
    target = filled(tmp_path / "precious")
    os.symlink(target, tmp_path / "link")
    with pytest.raises(OSError):
        bare.delete_directory(str(tmp_path / "link"), "pkg.one")
    assert (tmp_path / "precious" / "f").exists()
    assert records_with(log_records, "Error during directory deletion")[0].exc_info is not None


def test_delete_directory_permission_denied(develop, bare, tmp_path, monkeypatch, log_records):
    def refuse(path):
        raise PermissionError(13, "Permission denied", path)

    monkeypatch.setattr(develop, "shutil", types.SimpleNamespace(rmtree=refuse))
    with pytest.raises(PermissionError):
        bare.delete_directory("/some/repo", "orvane.libs.sdk")
    assert develop.DevelopCommand.ORVANELIBS_FLAGS["dir_deleted"] is False
    assert messages(log_records, "ERROR")[1] == (
        "\nAn error has occured during deletion of the following directory:\n/some/repo\nThis is "
        "likely due to incorrect/insuffient directory permissions. \nPlease ensure that you have "
        "the correct permissions to permanently delete this directory")


# ---------------------------------------------------------------- prepare_repo and clone_repo


class Steps:
    def __init__(self, develop):
        self.calls = []
        outer = self

        class Recording(develop.DevelopCommand):
            def delete_directory(self, directory, pkg):
                outer.calls.append(("delete", directory, pkg))

            def clone_repo(self, pkg, pkg_data, repo_dir):
                outer.calls.append(("clone", pkg, repo_dir))

        self.command = Recording.__new__(Recording)


@pytest.mark.parametrize("state, flag, expected", [
    ("missing", False, ["clone"]),
    ("empty", True, ["clone"]),
    ("filled", False, []),
    ("filled", True, ["delete", "clone"]),
    ("file", False, ["clone"]),
])
def test_prepare_repo(develop, tmp_path, fake_cmd, state, flag, expected):
    steps = Steps(develop)
    repo = tmp_path / "repo"
    if state == "empty":
        repo.mkdir()
    elif state == "filled":
        filled(repo)
    elif state == "file":
        repo.write_text("x")
    steps.command.prepare_repo("pkg.one", {}, str(repo), flag)
    assert [c[0] for c in steps.calls] == expected
    assert fake_cmd.calls == []


URL_DATA = {"orvane.libs.sdk": {"url": "u", "repo_name": "libs"},
            "orvane.libs.ops": {"url": "u", "repo_name": "libs"},
            "orvane.libs.parser": {"url": "p", "repo_name": "parser"}}


def test_clone_repo_shared_once(develop, bare, fake_cmd, log_records):
    assert bare.clone_repo("orvane.libs.sdk", URL_DATA, "/r/libs") is True
    assert fake_cmd.calls == [(["git", "clone", "--", "u", "/r/libs"], True)]
    assert bare.clone_repo("orvane.libs.ops", URL_DATA, "/r/libs") is False
    assert len(fake_cmd.calls) == 1
    assert messages(log_records, "DEBUG") == [
        "libs repository cloned successfully",
        "Orvane.libs repo has already been cloned. Skipping clone step for orvane.libs.ops"]
    for _ in range(2):
        assert bare.clone_repo("orvane.libs.parser", URL_DATA, "/r/parser") is True
    assert len(fake_cmd.calls) == 3


def test_clone_repo_permission_denied(develop, bare, fake_cmd, log_records):
    failure = CommandError(["git", "clone", "--", "u", "/r/libs"], 128, "",
                           "git@host: Permission denied (publickey).\n")
    fake_cmd.answers[("git", "clone", "--", "u", "/r/libs")] = failure
    with pytest.raises(CommandError) as e:
        bare.clone_repo("orvane.libs.sdk", URL_DATA, "/r/libs")
    assert e.value is failure
    assert develop.DevelopCommand.ORVANELIBS_FLAGS["repo_cloned"] is False
    errors = [r for r in log_records.records if r.levelname == "ERROR"]
    assert errors[0].getMessage() == "Error during 'git clone' process" and errors[0].exc_info[1] is failure
    assert errors[1].getMessage() == (
        "\nAn error has occured during the repository cloning process for the orvane.libs.sdk package "
        "due to denied permission.\nThis could be due to incorrect or missing Github SSH credentials or "
        "due to directory permission issues.\nPlease ensure that:\n  -your Github profile has the "
        "correct public SSH key for the device you are currently using\n  -proper permissions exist "
        "for the /r/libs directory.\n")


def test_clone_failure_text_is_masked_on_the_same_object(develop, bare, fake_cmd, log_records):
    url = "https://me:hunter2@git.example.org/libs.git"
    failure = CommandError(["git", "clone", "--", url, "/r"], 128, "fatal: could not read from " + url)
    fake_cmd.answers[("git", "clone", "--", url, "/r")] = failure
    with pytest.raises(CommandError) as e:
        bare.clone_repo("pkg.x", {"pkg.x": {"url": url, "repo_name": "x"}}, "/r")
    assert e.value is failure
    assert "hunter2" not in str(failure) and str(failure).count("https://***@git.example.org/libs.git") == 2
    text = "\n".join(logging.Formatter().format(r) for r in log_records.records)
    assert "hunter2" not in text and "Cloning pkg.x from https://***@git.example.org/libs.git" in text


@pytest.mark.parametrize("url", [
    "/srv/git/libs.git", "file:///srv/libs.git", "ssh://git@host.example/libs.git",
    "git@host.example:libs.git", "https://host.example/a::b.git", "host.example:path/x.git", "",
])
def test_clone_repo_allows_ordinary_addresses(bare, fake_cmd, url):
    assert bare.clone_repo("pkg.x", {"pkg.x": {"url": url, "repo_name": "x"}}, "/r") is True
    assert fake_cmd.calls == [(["git", "clone", "--", url, "/r"], True)]


@pytest.mark.parametrize("url", ["ext::sh -c 'touch pwned'", "fd::0", "-uupload-pack=x", "EXT::x", 3])
def test_clone_repo_refuses_option_and_transport_forms(bare, fake_cmd, url):
    with pytest.raises(ValueError):
        bare.clone_repo("pkg.x", {"pkg.x": {"url": url, "repo_name": "x"}}, "/r")
    assert fake_cmd.calls == []


# ---------------------------------------------------------------- check_git_repo_validity

NOT_A_REPO = (
    "\n%s is a directory but it is not empty and it is not an existing repository.\nGit repos can only "
    "be cloned into an existing directory if the directory is empty.\n\nPlease empty the directory, "
    "specify a different directory using the --directory \nargument, or use the --delete-repos "
    "argument to permanently delete the directory before cloning.\n\n")


@pytest.mark.parametrize("layout, ok", [
    ("git-dir", True), ("files", False), ("git-file", False), ("missing", False)])
def test_check_git_repo_validity(bare, tmp_path, log_records, layout, ok):
    repo = tmp_path / "repo"
    if layout != "missing":
        filled(repo)
    if layout == "git-dir":
        (repo / ".git").mkdir()
    elif layout == "git-file":
        (repo / ".git").write_text("gitdir: elsewhere")
    if ok:
        assert bare.check_git_repo_validity(str(repo)) is None
        assert messages(log_records, "INFO") == ["Repository location: %s" % repo]
    else:
        with pytest.raises(Exception) as e:
            bare.check_git_repo_validity(str(repo))
        assert type(e.value) is Exception and e.value.args == (NOT_A_REPO % repo,)
    assert messages(log_records, "DEBUG") == ["Checking if .git folder exists in %s" % repo]


# ---------------------------------------------------------------- make


@pytest.mark.parametrize("pkg, commands", [
    ("orvane.libs.parser", [["make", "develop", "-C", "/r"]]),
    ("tessal", [["make", "develop", "-C", os.path.join("/r", "connector")]]),
    ("orvane.libs.sdk", [["make", "dependencies", "-C", "/r"], ["make", "develop-sdk", "-C", "/r"]]),
    ("orvane.libsx", [["make", "dependencies", "-C", "/r"], ["make", "develop-libsx", "-C", "/r"]]),
])
def test_run_make_develop(bare, fake_cmd, log_records, pkg, commands):
    assert bare.run_make_develop(pkg, "/r") is None
    assert [c for c, _ in fake_cmd.calls] == commands
    assert messages(log_records, "INFO")[-1] == "Running 'make develop' for %s" % pkg


def test_dependencies_once_and_retried_after_failure(develop, bare, fake_cmd, log_records):
    deps = ("make", "dependencies", "-C", "/r")
    fake_cmd.answers[deps] = CommandError(list(deps), 2, "no rule")
    with pytest.raises(CommandError):
        bare.run_make_develop("orvane.libs.sdk", "/r")
    assert develop.DevelopCommand.ORVANELIBS_FLAGS["deps_installed"] is False
    del fake_cmd.answers[deps]
    bare.run_make_develop("orvane.libs.ops", "/r")
    bare.run_make_develop("orvane.libs.conf", "/r")
    assert [c for c, _ in fake_cmd.calls] == [
        list(deps), list(deps), ["make", "develop-ops", "-C", "/r"], ["make", "develop-conf", "-C", "/r"]]
    assert ("Dependencies for orvane.libs packages have already been installed. Skipping 'make "
            "dependencies' for orvane.libs") in messages(log_records, "INFO")


# ---------------------------------------------------------------- dev-mode listing


@pytest.mark.parametrize("output, present", [
    ('[{"name": "a", "version": "1"}]', {"a"}),
    ('[{"name": "a"}, {"name": "tarno"}]\n', {"a", "kestro", "tarno"}),
    ('[{"name": "kestro"}]', set()),
    ('noise [{"name": "a"}]\n[notice] A new release [x]', set()),  # the array is not JSON then
    ('header\n[{"name": "a"}]', set()),
    ("", set()),
    ("[]", set()),
])
def test_package_is_in_dev_mode_listing(bare, fake_cmd, output, present):
    fake_cmd.answers[PIP_EDITABLE] = output
    bare.pip_data = None
    if output.startswith("noise"):
        with pytest.raises(ValueError):
            bare.package_is_in_dev_mode("a")
        return
    for name in ("a", "kestro", "tarno", "A"):
        assert bare.package_is_in_dev_mode(name) is (name in present)
    assert fake_cmd.calls == [(list(PIP_EDITABLE), False)]


def test_package_is_in_dev_mode_failure_leaves_empty(bare, fake_cmd):
    fake_cmd.answers[PIP_EDITABLE] = CommandError(list(PIP_EDITABLE), 1, "boom")
    bare.pip_data = None
    with pytest.raises(CommandError):
        bare.package_is_in_dev_mode("a")
    assert bare.pip_data == {}
    assert bare.package_is_in_dev_mode("a") is False
    assert len(fake_cmd.calls) == 1


def test_package_is_in_dev_mode_empty_before_the_command(develop, bare, monkeypatch):
    seen = []

    def cmd(command, incl_stderr=True):
        seen.append(bare.pip_data)
        return '[{"name": "a"}]'

    monkeypatch.setattr(develop, "cmd", cmd)
    bare.pip_data = None
    assert bare.package_is_in_dev_mode("a") is True
    assert seen == [{}]


def test_package_is_in_dev_mode_generic_records(bare):
    class Rec(dict):
        pass

    class Name(str):
        pass

    bare.pip_data = ({"name": "x"}, Rec(name=Name("a")))
    assert bare.package_is_in_dev_mode("a") is True
    bare.pip_data = [{"version": "1"}]
    with pytest.raises(KeyError):
        bare.package_is_in_dev_mode("a")
    bare.pip_data = [{"name": "a"}, {"version": "1"}]
    assert bare.package_is_in_dev_mode("a") is True  # found before the record without a name
    bare.pip_data = [{"name": 1}, {"name": "b"}]
    assert bare.package_is_in_dev_mode("b") is True
    assert bare.package_is_in_dev_mode(1) is True


def test_package_is_in_dev_mode_follows_the_listing_object(bare):
    bare.pip_data = [{"name": "a"}]
    assert bare.package_is_in_dev_mode("a") is True and bare.package_is_in_dev_mode("b") is False
    bare.pip_data.append({"name": "b"})
    assert bare.package_is_in_dev_mode("b") is True
    bare.pip_data = [{"name": "c"}]
    assert bare.package_is_in_dev_mode("a") is False and bare.package_is_in_dev_mode("c") is True


# ---------------------------------------------------------------- version check, installer


def test_check_version_texts_and_stderr(bare, fake_cmd, log_records):
    bare.check_version()
    assert fake_cmd.calls == [(["kestro", "version", "check", "--outdated"], False)]
    assert messages(log_records, "INFO") == [
        "Ensuring you have the latest kestro version. Please be patient...\n",
        "All packages are up to date!\n"]


def test_installer_upgrade_failure_propagates(bare, fake_cmd, log_records):
    failure = CommandError(["pip"], 1, "no")
    fake_cmd.answers[("pip", "install", "--upgrade", "pip", "setuptools")] = failure
    with pytest.raises(CommandError) as e:
        bare.install_upgrade_pip_setuptools()
    assert e.value is failure
    assert messages(log_records, "INFO") == ["Upgrading pip and setuptools..."]


# ---------------------------------------------------------------- results


LISTING = ('[{"name": "b", "version": "2", "location": "/s/b"}, {"name": "k1", "version": "1", '
           '"location": "/s/k1"}, {"name": "a", "version": "1", "location": "/s/a"}, '
           '{"name": "z", "version": "9", "location": "/s/z"}]')


def test_show_results_table(bare, fake_cmd, log_records):
    fake_cmd.answers[PIP_RESULTS] = LISTING
    bare.pkg_data = {"kestro": {"related_pkgs": ["k1", "k2"]}}
    successful, failed = ["a", "kestro", "b"], ["b", "z"]
    bare.show_results(successful, failed)
    assert successful == ["a", "b", "k1", "k2"]
    assert fake_cmd.calls == [(list(PIP_RESULTS), False)]
    table = messages(log_records, "INFO")[0]
    lines = table.splitlines()
    assert lines[1].split("|")[1:5] == [" Package ", " Version ", " Location ", " Status  "]
    rows = [[cell.strip() for cell in line.split("|")[1:5]] for line in lines[3:-1]]
    assert rows == [["b", "2", "/s/b", "\033[32mSUCCESS\033[0m"], ["k1", "1", "/s/k1", "\033[32mSUCCESS\033[0m"],
                    ["a", "1", "/s/a", "\033[32mSUCCESS\033[0m"], ["z", "9", "/s/z", "\033[1m\033[31mFAILURE\033[0m"]]
    assert "| b       |" in table  # aligned left
    assert messages(log_records, "ERROR") == ["Please refer to above log for error details of failures"]


def test_show_results_without_listing_or_packages(bare, fake_cmd, log_records):
    fake_cmd.answers[PIP_RESULTS] = "pip is broken"
    bare.show_results([], ["x"])
    assert messages(log_records, "INFO") == []
    assert messages(log_records, "ERROR") == ["Please refer to above log for error details of failures"]
    bare.show_results([], [])
    assert messages(log_records, "INFO") == [
        "This tool's execution has not put any packages into or removed any packages from development mode."]
    assert len(fake_cmd.calls) == 1


def test_show_results_reads_table_and_palette_from_the_module(develop, bare, fake_cmd, monkeypatch, log_records):
    fake_cmd.answers[PIP_RESULTS] = LISTING
    painted = []

    class Palette:
        @staticmethod
        def paint(text, colour, style=None):
            painted.append((text, colour, style))
            return "<%s>" % text

    class Table:
        def __init__(self, columns):
            self.rows, self.align = [], {}
            self.columns = columns

        def add_row(self, row):
            self.rows.append(row)

        def __str__(self):
            return "TABLE %r %r %r" % (self.columns, self.align, self.rows)

    monkeypatch.setattr(develop, "Palette", Palette)
    monkeypatch.setattr(develop, "PrettyTable", Table)
    monkeypatch.setattr(develop, "FgColour", types.SimpleNamespace(GREEN="g", RED="r"))
    monkeypatch.setattr(develop, "Style", types.SimpleNamespace(BOLD="bold"))
    bare.show_results(["a"], ["z"])
    assert painted == [("SUCCESS", "g", None), ("FAILURE", "r", "bold")]
    assert messages(log_records, "INFO") == [
        "TABLE ['Package', 'Version', 'Location', 'Status'] {'Package': 'l', 'Version': 'l', "
        "'Location': 'l', 'Status': 'l'} [['a', '1', '/s/a', '<SUCCESS>'], ['z', '9', '/s/z', '<FAILURE>']]"]


@pytest.mark.parametrize("output, logged", [
    ("WARNING: You are using pip version 21; however\nx 1 2\n", "WARNING: You are using pip version 21; however\nx 1 2\n"),
    ("Package Version Latest\nx 1 2\n",
     "\nThe following development mode packages are outdated. \nPull the latest code from git and if "
     "applicable, merge it into your branch. \n\nPackage Version Latest\nx 1 2\n"),
    ("", None),
])
def test_show_outdated_dev_mode_packages(bare, fake_cmd, log_records, output, logged):
    fake_cmd.answers[PIP_OUTDATED] = output
    bare.show_outdated_dev_mode_packages()
    assert fake_cmd.calls == [(list(PIP_OUTDATED), True)]
    assert messages(log_records, "ERROR") == ([logged] if logged else [])


# ---------------------------------------------------------------- names read when used


def test_run_reads_module_names_when_used(develop, fake_cmd, monkeypatch, log_records, tmp_path):
    monkeypatch.setattr(develop, "banner", lambda text: "<<%s>>" % text)
    monkeypatch.setattr(develop, "working_set", [types.SimpleNamespace(project_name="only")])
    monkeypatch.setattr(develop, "sys", types.SimpleNamespace(prefix=str(tmp_path), argv=["prog"]))
    seen = []

    class Sub(develop.DevelopCommand):
        def is_internal_installation(self, working_set_list):
            seen.append(working_set_list)
            return False

    c = Sub.__new__(Sub)
    c.pkg_data = {}
    c.pip_data = None
    from cli_support import develop_args
    c.run(develop_args(packages=["all"], skip_version_check=True))
    info = messages(log_records, "INFO")
    assert info[0] == "\n<<kestro development mode tool>>"
    assert "<<kestro development mode tool results>>" in info
    assert seen == [["only"]]
    assert [c for c, _ in fake_cmd.calls] == [["pip", "install", "--upgrade", "pip", "setuptools"],
                                              list(PIP_OUTDATED)]


def test_parse_args_replaces_the_module_sys_argv(develop, monkeypatch):
    fake_sys = types.SimpleNamespace(argv=["kestro-tool", "develop"])
    monkeypatch.setattr(develop, "sys", fake_sys)
    c = develop.DevelopCommand(prog="kestro develop")
    c.parse_args(["a", "--unknown", "v"])
    assert fake_sys.argv == ["kestro-tool", "--unknown", "v"]
