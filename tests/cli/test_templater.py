"""create parser: prompts, checks and real cookiecutter rendering into a temporary folder."""
import argparse
import builtins
import json
import logging
import os
import subprocess
import sys

import pytest

from cli_support import GIT_ENV, PYTHON, git

NAME_ERROR = "Please provide a parser name within the allowed character set: [A-Za-z_]+"
LOGGER = "orvane.cli.commands.templater"


@pytest.fixture
def templater(monkeypatch, tmp_path):
    import orvane.cli.commands.templater as module
    work = tmp_path / "work"
    work.mkdir()
    monkeypatch.chdir(work)
    monkeypatch.setenv("HOME", str(tmp_path / "home"))  # cookiecutter's replay and clone folders
    for key, value in GIT_ENV.items():
        monkeypatch.setenv(key, value)
    return module


@pytest.fixture
def rendered(templater, monkeypatch):
    """The render calls, recorded instead of rendered."""
    calls = []
    monkeypatch.setattr(templater, "cookiecutter", lambda *a, **k: calls.append((a, k)))
    return calls


@pytest.fixture
def answers(monkeypatch):
    """Typed lines for builtins.input; the prompts are recorded."""
    prompts, lines = [], []

    def fake_input(prompt=""):
        prompts.append(prompt)
        if not lines:
            raise EOFError
        return lines.pop(0)

    monkeypatch.setattr(builtins, "input", fake_input)
    return prompts, lines


def ns(parser_name=None, os=None):
    return argparse.Namespace(parser_name=parser_name, os=os)


def errors(caplog):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER and r.levelname == "ERROR"]


def test_module_names(templater):
    import orvane.cli.commands.create as create
    from kestro.cli.base import Subcommand
    assert templater.checkCookiecutterStatus is create.checkCookiecutterStatus
    assert templater.logger.name == LOGGER and issubclass(templater.Templater, Subcommand)
    assert templater.DEFAULT_COOKIE == os.path.join(os.path.dirname(templater.__file__), "templates", "parser")
    assert len(templater.ALLOWED_CHARSET) == 65 and type(templater.ALLOWED_CHARSET) is set
    assert templater.ALLOWED_CHARSET >= set("azAZ09_.-") and not templater.ALLOWED_CHARSET & set(" /\\")
    assert templater.Templater.description == (
        "\n    create a Orvane parser from cookiecutter template, located at:\n    %s\n    "
        % templater.DEFAULT_COOKIE)
    assert templater.Templater.name == "parser" and templater.Templater.usage is None
    t = templater.Templater(prog="kestro create parser")
    args = t.parse_args([])
    assert (args.parser_name, args.os) == (None, None)
    assert t.parse_args(["--parser-name", "my parser", "--os", "KOLU"]).os == "KOLU"


@pytest.mark.parametrize("s, expected", [("", True), ("show_ver-2.x", True), ("show ver", False),
                                         ("lab/", False), ("é", False), ("ABCxyz019", True)])
def test_string_in(templater, s, expected):
    assert templater.string_in(s, templater.ALLOWED_CHARSET) is expected
    assert templater.string_in(list(s), frozenset(templater.ALLOWED_CHARSET)) is expected


def test_string_in_stops_at_the_first_miss(templater):
    seen = []

    class Charset:
        def __contains__(self, ch):
            seen.append(ch)
            return ch != "x"

    assert templater.string_in("abxcd", Charset()) is False
    assert seen == ["a", "b", "x"]


def test_given_values_pass_unchanged(templater, rendered, answers, caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    templater.Templater(prog="kestro create parser").run(ns("my parser", "KOLU"))
    assert answers[0] == []
    assert rendered == [((templater.DEFAULT_COOKIE,),
                         {"no_input": True, "extra_context": {"parser_name": "my parser", "brenlo_OS": "KOLU"}})]
    assert list(rendered[0][1]["extra_context"]) == ["parser_name", "brenlo_OS"]
    assert [r.getMessage() for r in caplog.records if r.name == LOGGER] == ["Generating your project..."]


def test_typed_answers_checked_stripped_and_asked_again(templater, rendered, answers, caplog):
    prompts, lines = answers
    lines.extend(["", "show ver", "..", "  lab  ", "   ", "KOLU"])
    args = ns()
    templater.Templater(prog="kestro create parser").run(args)
    assert prompts == ["Parser Name: "] * 4 + ["Brenlo OS for the parser [KOLU/VEXA/QUILO/ZENTRA]: "] * 2
    assert (args.parser_name, args.os) == ("lab", "kolu")
    assert errors(caplog)[:3] == [NAME_ERROR] * 3 and len(errors(caplog)) == 4
    assert "OS" in errors(caplog)[3] and "character set" in errors(caplog)[3]
    assert rendered[0][1]["extra_context"] == {"parser_name": "lab", "brenlo_OS": "kolu"}


def test_any_allowed_os_is_accepted(templater, rendered, answers):
    answers[1].append("lab")
    args = ns("p")
    templater.Templater(prog="kestro create parser").run(args)
    assert args.os == "lab" and answers[0] == ["Brenlo OS for the parser [KOLU/VEXA/QUILO/ZENTRA]: "]


def test_input_is_looked_up_when_used(templater, rendered, monkeypatch):
    monkeypatch.setattr(builtins, "input", lambda prompt: "late")
    args = ns()
    templater.Templater(prog="kestro create parser").run(args)
    assert (args.parser_name, args.os) == ("late", "late")


def test_end_of_input_leaves_run(templater, rendered, answers):
    with pytest.raises(EOFError):
        templater.Templater(prog="kestro create parser").run(ns())
    assert rendered == []


@pytest.mark.parametrize("given", [dict(parser_name="../x"), dict(parser_name="."), dict(os=".."),
                                   dict(os="a\\b"), dict(parser_name="x\0y"), dict(parser_name="/tmp/x")])
def test_given_paths_out_of_the_folder_are_refused(templater, rendered, answers, given):
    values = dict(parser_name="p", os="kolu")
    values.update(given)
    with pytest.raises(ValueError, match="may not hold"):
        templater.Templater(prog="kestro create parser").run(ns(**values))
    assert rendered == [] and answers[0] == []


def test_status_check_runs_first_and_ends_the_command(templater, rendered, answers, monkeypatch):
    def missing():
        raise SystemExit(1)

    monkeypatch.setattr(templater, "checkCookiecutterStatus", missing)
    with pytest.raises(SystemExit):
        templater.Templater(prog="kestro create parser").run(ns())
    assert answers[0] == [] and rendered == []


def test_remote_template_needs_a_pinned_commit(templater, rendered, monkeypatch):
    monkeypatch.setattr(templater, "DEFAULT_COOKIE", "https://git.example.org/parser-template.git")
    for bad in (None, "main", "abc123", "g" * 40, "a" * 39):
        monkeypatch.setattr(templater, "DEFAULT_COOKIE_CHECKOUT", bad)
        with pytest.raises(ValueError, match="40-hex commit id"):
            templater.Templater(prog="kestro create parser").run(ns("p", "kolu"))
    assert rendered == []
    monkeypatch.setattr(templater, "DEFAULT_COOKIE_CHECKOUT", "0123456789abcdef0123456789ABCDEF01234567")
    templater.Templater(prog="kestro create parser").run(ns("p", "kolu"))
    assert rendered[0][1]["checkout"] == "0123456789abcdef0123456789ABCDEF01234567"


def read_tree(root):
    out = {}
    for folder, _, files in os.walk(root):
        for name in files:
            path = os.path.join(folder, name)
            out[os.path.relpath(path, root)] = open(path, encoding="utf-8").read()
    return out


def test_renders_the_shipped_template(templater, tmp_path):
    templater.Templater(prog="kestro create parser").run(ns("show_clock", "vexa"))
    tree = read_tree(tmp_path / "work")
    assert sorted(tree) == ["show_clock/README.md", "show_clock/vexa/show_clock.py",
                            "show_clock/vexa/show_clock_output.txt"]
    assert tree["show_clock/README.md"].startswith("# show_clock\n\nA parser for the vexa OS.")
    source = tree["show_clock/vexa/show_clock.py"]
    assert 'PARSER_NAME = "show_clock"' in source and 'OS = "vexa"' in source
    namespace = {}
    exec(compile(source, "show_clock.py", "exec"), namespace)
    parsed = namespace["Parser"](output=tree["show_clock/vexa/show_clock_output.txt"]).cli()
    assert parsed == {"lines": {1: {"text": "first line of show_clock on vexa"}, 2: {"text": "second line"}}}


def test_existing_project_is_not_overwritten(templater, tmp_path):
    from cookiecutter.exceptions import OutputDirExistsException
    keep = tmp_path / "work" / "p" / "README.md"
    keep.parent.mkdir()
    keep.write_text("mine")
    with pytest.raises(OutputDirExistsException):
        templater.Templater(prog="kestro create parser").run(ns("p", "kolu"))
    assert keep.read_text() == "mine" and os.listdir(keep.parent) == ["README.md"]


def test_pinned_commit_of_a_git_template_renders(templater, tmp_path, monkeypatch):
    repo = tmp_path / "template-repo"
    subprocess.run(["cp", "-r", templater.DEFAULT_COOKIE, str(repo)], check=True)
    git("init", "-q", "-b", "main", str(repo))
    git("add", "-A", cwd=str(repo))
    git("commit", "-q", "-m", "parser template", cwd=str(repo))
    pinned = subprocess.run(["git", "rev-parse", "HEAD"], cwd=str(repo), check=True,
                            capture_output=True, text=True).stdout.strip()
    readme = repo / "{{cookiecutter.parser_name}}" / "README.md"
    readme.write_text("# later, unreviewed {{ cookiecutter.parser_name }}\n")
    git("commit", "-q", "-am", "later change", cwd=str(repo))
    monkeypatch.setattr(templater, "DEFAULT_COOKIE", "git+file://" + str(repo))
    monkeypatch.setattr(templater, "DEFAULT_COOKIE_CHECKOUT", pinned)
    templater.Templater(prog="kestro create parser").run(ns("pinned", "kolu"))
    text = (tmp_path / "work" / "pinned" / "README.md").read_text()
    assert text.startswith("# pinned\n\nA parser for the kolu OS.") and "later" not in text


def test_child_with_closed_stdin_ends_with_eof(tmp_path):
    from cli_support import child_env, FakeTools
    env = child_env(FakeTools(str(tmp_path / "tools")))
    proc = subprocess.run([PYTHON, "-m", "kestro.cli", "create", "parser", "--os", "kolu"],
                          env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          timeout=30, cwd=str(tmp_path))
    assert proc.returncode != 0 and "EOFError" in proc.stderr
    assert proc.stdout == "Parser Name: " and os.listdir(tmp_path) == ["tools"]


def test_module_loads_without_cookiecutter(tmp_path):
    code = ("import sys\n"
            "class Block:\n"
            "    def find_spec(self, name, path=None, target=None):\n"
            "        if name.split('.')[0] == 'cookiecutter': raise ImportError('blocked ' + name)\n"
            "sys.meta_path.insert(0, Block())\n"
            "import orvane.cli.commands.templater as t\n"
            "print(t.cookiecutter)\n"
            "t.Templater(prog='kestro create parser').run(__import__('argparse').Namespace(parser_name='p', os='k'))\n")
    from cli_support import child_env, FakeTools
    env = child_env(FakeTools(str(tmp_path / "tools")))
    proc = subprocess.run([PYTHON, "-c", code], env=env, capture_output=True, text=True, timeout=30,
                          cwd=str(tmp_path))
    assert proc.stdout.startswith("None\n")
    assert proc.returncode == 1 and "python3-cookiecutter" in proc.stderr


def test_charset_and_string_in_are_read_when_used(templater, rendered, answers, monkeypatch):
    monkeypatch.setattr(templater, "ALLOWED_CHARSET", set("ab"))
    answers[1].extend(["abc", "ab", "b"])
    args = ns()
    templater.Templater(prog="kestro create parser").run(args)
    assert (args.parser_name, args.os) == ("ab", "b")
    monkeypatch.setattr(templater, "string_in", lambda s, charset: s == "zz")
    answers[1].extend(["ab", "zz", "zz"])
    args = ns()
    templater.Templater(prog="kestro create parser").run(args)
    assert (args.parser_name, args.os) == ("zz", "zz")
