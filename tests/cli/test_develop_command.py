"""DevelopCommand as a class: bindings, texts, construction, options, selection."""
import copy
import inspect
import pickle
import sys
import types

import pytest

from cli_support import develop_args, messages

DESCRIPTION = (
    "\nPuts listed kestro packages into development mode. Listed packages will have \n"
    "their repositories downloaded from Github if required and 'make develop' will be \n"
    "run for each package. By default, internal Brenlo repos will be cloned if the \n"
    "kestro installation is internal, otherwise external repos will be cloned instead. \n"
    "Github SSH keys are required to clone internal Brenlo packages.")
USAGE = (
    "kestro develop [packages...] [options]\n  \nUsage Examples:\n  kestro develop all\n"
    "  kestro develop orvane.libs.sdk --skip-version-check\n"
    "  kestro develop orvane.libs.parser orvane.trafficgen --external\n"
    "  kestro develop vantor.plugins orvane.libs --delete-repos --directory my_repos\n"
    "  kestro develop kestro.config --clone-only")

OPERATIONS = [
    "__init__", "parse_args", "is_internal_installation", "rebuild_pkg_data",
    "check_requested_packages_validity", "rebuild_package_list", "check_version",
    "install_upgrade_pip_setuptools", "create_directory", "delete_directory",
    "package_is_in_dev_mode", "prepare_repo", "clone_repo", "is_pkg_part_of_orvanelibs",
    "check_git_repo_validity", "run_make_develop", "install_orvanelibs_dependencies",
    "show_keyboard_interrupt_warning_and_wait", "reinsert_orvanelibs_pkgs", "show_results",
    "show_outdated_dev_mode_packages", "run",
]


def test_module_bindings_in_order(develop):
    names = [n for n in vars(develop) if not n.startswith("__")]
    assert names == [
        "os", "re", "sys", "copy", "json", "time", "yaml", "shutil", "logging", "Path",
        "working_set", "PrettyTable", "cmd", "banner", "Command", "Palette", "Style",
        "FgColour", "log", "INTERNAL_MARKER_DISTRIBUTION", "INTERNAL_METADATA_MODULE",
        "INTERNAL_METADATA_FUNCTION", "DevelopCommand"]
    import kestro.cli.base
    import kestro.cli.utils
    assert develop.cmd is kestro.cli.utils.cmd
    assert develop.log.name == "orvane.cli.commands.develop"
    assert develop.DevelopCommand.__bases__ == (kestro.cli.base.Command,)


def test_class_attributes_and_texts(develop):
    cls = develop.DevelopCommand
    own = [n for n in vars(cls) if not n.startswith("__") or n == "__init__"]
    assert own == ["name", "help", "description", "usage", "KEYBOARD_INTERRUPT_WAIT_TIME",
                   "ORVANELIBS_FLAGS"] + OPERATIONS
    assert cls.__doc__ == "Command to put kestro packages into development mode"
    assert cls.name == "develop"
    assert cls.help == "Puts desired kestro packages into development mode"
    assert cls.description == DESCRIPTION
    assert cls.usage == USAGE
    assert cls.KEYBOARD_INTERRUPT_WAIT_TIME == 5
    assert list(cls.ORVANELIBS_FLAGS.items()) == [
        ("dir_deleted", False), ("repo_cloned", False), ("deps_installed", False)]
    assert cls.__module__ == "orvane.cli.commands.develop"


def test_signatures_are_the_python_parameter_lists(develop):
    cls = develop.DevelopCommand
    sig = {n: list(inspect.signature(getattr(cls, n)).parameters)[1:] for n in OPERATIONS}
    assert sig["__init__"] == ["args", "kwargs"]
    assert sig["prepare_repo"] == ["pkg", "pkg_data", "repo_dir", "delete_repos_flag"]
    assert sig["show_results"] == ["sucessful_package_list", "failed_package_list"]
    assert sig["reinsert_orvanelibs_pkgs"] == ["cur_pkg", "packages", "successful_packages"]
    assert sig["run"] == ["args"]


def test_orvanelibs_flags_one_shared_dict(develop):
    cls = develop.DevelopCommand

    class Sub(cls):
        pass

    a, b = cls(prog="kestro develop"), Sub(prog="kestro revert")
    flags = cls.ORVANELIBS_FLAGS
    assert a.ORVANELIBS_FLAGS is flags and b.ORVANELIBS_FLAGS is flags and Sub.ORVANELIBS_FLAGS is flags
    assert "ORVANELIBS_FLAGS" not in vars(a)
    flags["deps_installed"] = True
    assert a.ORVANELIBS_FLAGS["deps_installed"] is True
    assert cls(prog="kestro develop").ORVANELIBS_FLAGS is flags  # construction never resets


def test_construction_loads_data_file_and_adds_options(develop):
    c = develop.DevelopCommand(prog="kestro develop")
    assert c.pip_data is None
    assert "orvane.libs" in c.pkg_data and "kestro" in c.pkg_data and "tessal" in c.pkg_data
    shared = {c.pkg_data[p]["repo_name"] for p in c.pkg_data if c.is_pkg_part_of_orvanelibs(p)}
    assert len(shared) == 1
    assert all(set(r) == {"url", "repo_name", "related_pkgs"} for r in c.pkg_data.values())
    actions = [a for a in c.parser._actions if a.dest != "help"]
    assert [(a.dest, a.option_strings) for a in actions] == [
        ("packages", []), ("external", ["-e", "--external"]),
        ("directory", ["-d", "--directory"]), ("force_develop", ["-f", "--force-develop"]),
        ("skip_version_check", ["-s", "--skip-version-check"]),
        ("delete_repos", ["--delete-repos"]), ("clone_only", ["-c", "--clone-only"])]
    packages = actions[0]
    assert packages.nargs == "*" and packages.default == [] and packages.type is str
    assert packages.help == ("Packages to put into development mode. Available choices:\nall, "
                             + ", ".join(c.pkg_data))
    assert actions[2].default == "" and actions[2].type is str
    groups = c.parser._mutually_exclusive_groups
    assert len(groups) == 1 and not groups[0].required
    assert [a.dest for a in groups[0]._group_actions] == ["delete_repos", "clone_only"]


@pytest.mark.parametrize("prog", ["kestro revert", "kestro develop ", "Kestro develop"])
def test_other_prog_gets_no_options(develop, prog):
    c = develop.DevelopCommand(prog=prog)
    assert [a.dest for a in c.parser._actions] == ["help"]
    assert c.pip_data is None and c.pkg_data


def test_default_prog_is_the_develop_subcommand(develop):
    assert develop.DevelopCommand().parser.prog == "kestro develop"
    assert any(a.dest == "packages" for a in develop.DevelopCommand().parser._actions)


@pytest.mark.parametrize("content, error", [
    (None, FileNotFoundError),
    ("a: [1, 2\n", "YAMLError"),
    ("- a\n- b\n", AttributeError),
])
def test_bad_data_file_leaves_the_constructor(develop, tmp_path, monkeypatch, content, error):
    import yaml
    if content is not None:
        (tmp_path / "git_repo_data.yaml").write_text(content)
    monkeypatch.setattr(develop, "__file__", str(tmp_path / "develop.so"))
    with pytest.raises(yaml.YAMLError if error == "YAMLError" else error):
        develop.DevelopCommand(prog="kestro develop")


def test_data_is_loaded_unchecked(develop, tmp_path, monkeypatch):
    (tmp_path / "git_repo_data.yaml").write_text("- a\n- b\n")
    monkeypatch.setattr(develop, "__file__", str(tmp_path / "develop.so"))
    assert develop.DevelopCommand(prog="kestro revert").pkg_data == ["a", "b"]


def test_parse_args_keeps_unknown_in_sys_argv(develop, monkeypatch):
    monkeypatch.setattr(sys, "argv", ["/bin/kestro", "develop", "x"])
    c = develop.DevelopCommand(prog="kestro develop")
    args = c.parse_args(["orvane.libs.sdk", "tessal", "--zap", "-d", "repos", "-v", "-q", "--x=1"])
    assert args.packages == ["orvane.libs.sdk", "tessal"]
    assert args.directory == "repos" and args.verbose == 1 and args.quiet == 1
    assert not (args.external or args.force_develop or args.skip_version_check
                or args.delete_repos or args.clone_only)
    assert sys.argv == ["/bin/kestro", "--zap", "--x=1"]


def test_parse_args_calls_add_general_opts_once(develop, monkeypatch):
    monkeypatch.setattr(sys, "argv", ["kestro"])
    seen = []

    class Counting(develop.DevelopCommand):
        def add_general_opts(self, parser):
            seen.append(parser)
            return super().add_general_opts(parser)

    c = Counting(prog="kestro develop")
    c.parse_args([])
    assert seen == [c.parser]


@pytest.mark.parametrize("argv", [["--delete-repos", "-c"], ["-d"]])
def test_parser_errors_exit(develop, monkeypatch, capsys, argv):
    monkeypatch.setattr(sys, "argv", ["kestro"])
    c = develop.DevelopCommand(prog="kestro develop")
    with pytest.raises(SystemExit) as e:
        c.parse_args(argv)
    assert e.value.code == 2
    assert "error:" in capsys.readouterr().err


# ---------------------------------------------------------------- selection


def test_is_internal_installation_reads_the_setting(develop, monkeypatch):
    c = develop.DevelopCommand.__new__(develop.DevelopCommand)
    marker = develop.INTERNAL_MARKER_DISTRIBUTION
    assert c.is_internal_installation(["pip", marker]) is True
    assert c.is_internal_installation(["pip", marker.upper(), marker + "x"]) is False
    monkeypatch.setattr(develop, "INTERNAL_MARKER_DISTRIBUTION", "marker-dist")
    assert c.is_internal_installation(["marker-dist"]) is True


DATA = {
    "a": {"url": "u-a", "repo_name": "ra", "related_pkgs": []},
    "nourl": {"repo_name": "rn"},
    "empty": {"url": "", "repo_name": "re"},
    "b": {"url": "u-b", "repo_name": "rb"},
}


def test_rebuild_pkg_data_external(develop):
    c = develop.DevelopCommand.__new__(develop.DevelopCommand)
    data = copy.deepcopy(DATA)
    out = c.rebuild_pkg_data(data, False)
    assert list(out) == ["a", "empty", "b"]
    assert out["a"] == DATA["a"] and out["a"] is not data["a"]
    assert data == DATA


@pytest.fixture
def metadata(develop, monkeypatch):
    module = types.ModuleType("metadata_for_tests")
    module.calls = 0

    def package_metadata():
        module.calls += 1
        return {"nourl": {"url": "m-n"}, "a": {"url": "m-a", "extra": 1}, "new": {"url": "m-new"},
                "bare": {"repo_name": "x"}}

    module.package_metadata = package_metadata
    monkeypatch.setitem(sys.modules, "metadata_for_tests", module)
    monkeypatch.setattr(develop, "INTERNAL_METADATA_MODULE", "metadata_for_tests")
    monkeypatch.setattr(develop, "INTERNAL_METADATA_FUNCTION", "package_metadata")
    return module


def test_rebuild_pkg_data_internal_lays_metadata_over(develop, metadata):
    c = develop.DevelopCommand.__new__(develop.DevelopCommand)
    data = copy.deepcopy(DATA)
    out = c.rebuild_pkg_data(data, True)
    assert list(out) == ["a", "nourl", "empty", "b", "new"]
    assert out["a"] == {"url": "m-a", "repo_name": "ra", "related_pkgs": [], "extra": 1}
    assert out["nourl"] == {"repo_name": "rn", "url": "m-n"}
    assert out["new"] == {"url": "m-new"}
    assert data == DATA and metadata.calls == 1
    c.rebuild_pkg_data(data, False)
    assert metadata.calls == 1  # never read in external mode


def test_rebuild_pkg_data_internal_without_metadata_module(develop, monkeypatch):
    monkeypatch.setattr(develop, "INTERNAL_METADATA_MODULE", "no_such_metadata_module_xyz")
    c = develop.DevelopCommand.__new__(develop.DevelopCommand)
    with pytest.raises(ImportError):
        c.rebuild_pkg_data(DATA, True)


NOT_AVAILABLE = ("Package X is not an available choice for the current installation mode. "
                 "Please choose from one or more of the following options: \n\n    all\n    A\n    B")
NO_PACKAGES = ("Please specify at least one package to put into development mode \n"
               "For help, enter the command: 'kestro develop --help'")


@pytest.mark.parametrize("packages, pkg_data, message", [
    ([], {}, NO_PACKAGES),
    ([], {"A": {}}, NO_PACKAGES),
    (["A", "X", "Y"], {"A": {}, "B": {}}, NOT_AVAILABLE),
    (["all", "X"], {"A": {}, "B": {}}, NOT_AVAILABLE),
])
def test_request_check_messages(develop, packages, pkg_data, message):
    c = develop.DevelopCommand.__new__(develop.DevelopCommand)
    with pytest.raises(Exception) as e:
        c.check_requested_packages_validity(packages, pkg_data)
    assert type(e.value) is Exception
    assert e.value.args == (message,)


@pytest.mark.parametrize("packages", [["all"], ["A", "all", "B"], ["B"]])
def test_request_check_passes(develop, packages):
    c = develop.DevelopCommand.__new__(develop.DevelopCommand)
    assert c.check_requested_packages_validity(packages, {"A": {}, "B": {}}) is None
    assert c.check_requested_packages_validity(["all"], {}) is None


LIB = {"orvane.libs": {"related_pkgs": ["orvane.libs.sdk", "orvane.libs.ops", "orvane.libs.sdk"]},
       "orvane.libs.sdk": {}, "orvane.libs.ops": {}, "b": {}, "B": {}, "a": {}}


@pytest.mark.parametrize("request_, pkg_data, expected", [
    (["b", "a", "b"], LIB, ["a", "b"]),
    (["all", "b"], {"b": {}, "a": {}, "B": {}}, ["B", "a", "b"]),
    (["all"], {}, []),
    (["orvane.libs"], LIB, ["orvane.libs.ops", "orvane.libs.sdk"]),
    (["orvane.libs", "b", "orvane.libs"], LIB, ["b", "orvane.libs.ops", "orvane.libs.sdk"]),
    (["orvane.libs"], {"orvane.libs": {"related_pkgs": ["orvane.libs", "x"]}}, ["orvane.libs", "x"]),
    (["all"], LIB, ["B", "a", "b", "orvane.libs.ops", "orvane.libs.sdk"]),
])
def test_rebuild_package_list(develop, log_records, request_, pkg_data, expected):
    c = develop.DevelopCommand.__new__(develop.DevelopCommand)
    given = list(request_)
    assert c.rebuild_package_list(given, pkg_data) == expected
    assert given == request_
    assert messages(log_records, "INFO") == ["Requested packages:\n  %s\n" % ", ".join(expected)]


def test_rebuild_package_list_bundle_without_related(develop):
    c = develop.DevelopCommand.__new__(develop.DevelopCommand)
    with pytest.raises(KeyError):
        c.rebuild_package_list(["orvane.libs"], {"orvane.libs": {}})


@pytest.mark.parametrize("pkg, expected", [
    ("orvane.libs", True), ("orvane.libs.sdk", True), ("orvane.libsx", True),
    ("orvane.libs.parser", False), ("orvane.trafficgen", False), ("kestro", False),
    ("orvane.lib", False),
])
def test_is_pkg_part_of_orvanelibs(develop, pkg, expected):
    c = develop.DevelopCommand.__new__(develop.DevelopCommand)
    assert c.is_pkg_part_of_orvanelibs(pkg) is expected


def test_reinsert_orvanelibs_pkgs(develop):
    c = develop.DevelopCommand.__new__(develop.DevelopCommand)
    queue = ["orvane.libs.sdk", "tessal"]
    done = ["kestro", "orvane.libs.conf", "orvane.libs.parser", "orvane.libs.clean"]
    new_queue, new_done = c.reinsert_orvanelibs_pkgs("orvane.libs.sdk", queue, done)
    assert new_queue == ["orvane.libs.clean", "orvane.libs.conf", "orvane.libs.sdk", "tessal"]
    assert new_done == ["kestro", "orvane.libs.parser"]
    assert queue == ["orvane.libs.sdk", "tessal"] and len(done) == 4


def test_reinsert_uses_the_instance_test(develop):
    class Sub(develop.DevelopCommand):
        def is_pkg_part_of_orvanelibs(self, pkg):
            return pkg.startswith("x")

    c = Sub.__new__(Sub)
    assert c.reinsert_orvanelibs_pkgs("xc", ["xc"], ["xa", "b"]) == (["xa", "xc"], ["b"])


def test_bare_object_pickles_and_weakrefs(develop):
    import weakref
    c = develop.DevelopCommand.__new__(develop.DevelopCommand)
    c.pkg_data = {"a": {}}
    assert weakref.ref(c)() is c
    back = pickle.loads(pickle.dumps(c))
    assert back.pkg_data == {"a": {}} and type(back) is develop.DevelopCommand


def test_data_file_closed_when_loading_fails(develop, tmp_path, monkeypatch):
    import builtins
    import yaml
    (tmp_path / "git_repo_data.yaml").write_text("a: [1, 2\n")
    monkeypatch.setattr(develop, "__file__", str(tmp_path / "develop.so"))
    opened = []
    real_open = builtins.open

    def recording_open(*args, **kwargs):
        f = real_open(*args, **kwargs)
        opened.append(f)
        return f

    monkeypatch.setattr(builtins, "open", recording_open)
    with pytest.raises(yaml.YAMLError):
        develop.DevelopCommand(prog="kestro develop")
    assert len(opened) == 1 and opened[0].closed


@pytest.mark.parametrize("argv, status, stream, text", [
    (["--help"], 0, "out", "Usage Examples:\n  kestro develop all\n"),
    (["--delete-repos", "-c", "tessal"], 2, "err", "not allowed with argument"),
    (["no.such.pkg", "-s"], 1, "err", "Package no.such.pkg is not an available choice"),
    ([], 1, "err", "Please specify at least one package"),
])
def test_the_tool_runs_the_subcommand(tools, argv, status, stream, text):
    import subprocess
    from cli_support import child_env
    proc = subprocess.run([sys.executable, "-m", "kestro.cli", "develop", *argv], env=child_env(tools),
                          capture_output=True, text=True, timeout=60)
    assert proc.returncode == status
    assert text in (proc.stdout if stream == "out" else proc.stderr)
    assert tools.calls() == []
