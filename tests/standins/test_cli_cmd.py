"""The command runner stand-in: argument lists, no shell, CommandError."""
import os
import sys

import pytest

from kestro.cli.utils import CommandError, cmd
from kestro.log.colour import FgColour, Palette, Style

PY = sys.executable


@pytest.mark.parametrize("command", [
    [PY, "-c", "import sys; print(sys.argv[1:])", "a b", "$(touch pwned)", ";", "'q\""],
    [PY + " -c 'import sys; print(sys.argv[1:])' 'a b' '$(touch pwned)' ';' \"'q\\\"\""],
    PY + " -c 'import sys; print(sys.argv[1:])' 'a b' '$(touch pwned)' ';' \"'q\\\"\"",
])
def test_forms_run_the_same_argument_list(command, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    assert cmd(command) == "['a b', '$(touch pwned)', ';', '\\'q\"']\n"
    assert os.listdir(tmp_path) == []


def test_streams(tmp_path):
    script = "import sys; print('out'); sys.stdout.flush(); print('err', file=sys.stderr)"
    assert cmd([PY, "-c", script]) == "out\nerr\n"
    assert cmd([PY, "-c", script], incl_stderr=False) == "out\n"


@pytest.mark.parametrize("incl_stderr", [True, False])
def test_failure_text_holds_arguments_status_and_streams(incl_stderr):
    script = "import sys; print('said'); print('Permission denied', file=sys.stderr); sys.exit(3)"
    with pytest.raises(CommandError) as e:
        cmd([PY, "-c", script, "arg"], incl_stderr=incl_stderr)
    text = str(e.value)
    assert isinstance(e.value, Exception) and e.value.returncode == 3
    assert repr([PY, "-c", script, "arg"]) in text and "exit status 3" in text
    assert "said" in text and "Permission denied" in text


def test_program_from_path_and_missing_program(tmp_path, monkeypatch):
    tool = tmp_path / "mytool"
    tool.write_text("#!/bin/sh\necho tool \"$@\"\n")
    tool.chmod(0o755)
    monkeypatch.setenv("PATH", str(tmp_path) + os.pathsep + os.environ["PATH"])
    assert cmd(["mytool", "x"]) == "tool x\n"
    with pytest.raises(FileNotFoundError):
        cmd(["no-such-program-here", "x"])
    with pytest.raises(ValueError):
        cmd([])


def test_palette():
    assert Palette.paint("ok", FgColour.GREEN) == "\033[32mok\033[0m"
    assert Palette.paint("no", FgColour.RED, Style.BOLD) == "\033[1m\033[31mno\033[0m"
