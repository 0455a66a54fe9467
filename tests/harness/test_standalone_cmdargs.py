"""The trigger and verification datafile options of the stand-alone runner."""
import sys

import pytest

from orvane.harness import standalone
from orvane.harness.standalone import CmdArgs

from standalone_support import argv  # noqa: F401


@pytest.mark.parametrize("legacy, args, expected, left", [
    (True, ["-trigger_datafile", "t.yaml", "-x", "-verification_datafile", "v.yaml", "y"],
     ("t.yaml", "v.yaml"), ["-x", "y"]),
    (True, ["--trigger-datafile", "t.yaml"], ({}, {}), ["--trigger-datafile", "t.yaml"]),
    (False, ["-trigger_datafile", "t.yaml", "--verification-datafile", "v.yaml"],
     ({}, "v.yaml"), ["-trigger_datafile", "t.yaml"]),
    (False, ["--trigger-datafile", "t.yaml", "--verification-datafile"], ("t.yaml", None), []),
    (True, ["-trig", "t.yaml", "a"], ("t.yaml", {}), ["a"]),                  # abbreviation
    (True, ["-trigger_datafile", "1", "-trigger_datafile", "2"], ("2", {}), []),
    (True, ["-verification_datafile", "-trigger_datafile", "t"], ("t", None), []),
    (True, [], ({}, {}), []),
])
def test_options_by_program_kind(argv, monkeypatch, legacy, args, expected, left):
    monkeypatch.setattr(standalone, "LEGACY_CLI", legacy)
    argv(*args)
    before = sys.argv
    assert CmdArgs.get_argument() == expected
    assert sys.argv == ["run.py", *left] and sys.argv is not before


def test_both_paths_are_kept_and_argv_left_alone(argv):
    argv("-trigger_datafile", "t.yaml", "-verification_datafile", "v.yaml", "rest")
    assert CmdArgs.get_argument() == ("t.yaml", "v.yaml")
    after = sys.argv
    assert CmdArgs.get_argument() == ("t.yaml", "v.yaml") and sys.argv is after


def test_a_later_parse_keeps_a_stored_path(argv):
    argv("-trigger_datafile", "t.yaml")
    assert CmdArgs.get_argument() == ("t.yaml", {})
    assert CmdArgs.get_argument() == ("t.yaml", {})     # parsed again, path kept
    sys.argv.append("-verification_datafile")
    assert CmdArgs.get_argument() == ("t.yaml", None)   # None replaces the empty mapping
    sys.argv.extend(["-trigger_datafile"])
    assert CmdArgs.get_argument() == (None, {})         # an explicit option replaces; None is not kept


def test_a_new_parser_each_parse(argv, monkeypatch):
    made = []
    real = standalone.argparse.ArgumentParser

    class Counting(real):
        def __init__(self, *a, **k):
            made.append(self)
            super().__init__(*a, **k)
    monkeypatch.setattr(standalone, "argparse", type("argparse", (), {"ArgumentParser": Counting}))
    CmdArgs.get_argument()
    CmdArgs.get_argument()
    assert len(made) == 2 and made[0] is not made[1]
    group = [g for g in made[0]._action_groups if g.title == "cli_standalone"][0]
    t, v = group._group_actions
    assert (t.option_strings, t.dest, t.nargs, t.metavar, t.type, t.help, t.default) == \
        (["-trigger_datafile"], "trigger_datafile", "?", "FILE", str, "Trigger datafile", {})
    assert (v.option_strings, v.help) == (["-verification_datafile"], "Verification datafile")


def test_help_exits_without_storing(argv, capsys):
    argv("-h", "-trigger_datafile", "t.yaml")
    with pytest.raises(SystemExit) as exit_:
        CmdArgs.get_argument()
    assert exit_.value.code == 0 and "Trigger datafile" in capsys.readouterr().out
    assert CmdArgs.trigger_datafile_opt == {} and sys.argv[1] == "-h"


def test_class_frame():
    assert CmdArgs.__doc__ is None and CmdArgs.__bases__ == (object,)
    with pytest.raises(TypeError):
        CmdArgs.get_argument(1)


def test_program_kind_is_fixed_at_import(tmp_path):
    import os
    import subprocess
    code = "import orvane.harness.standalone as s; print(s.LEGACY_CLI)"
    for program, legacy in (("/usr/bin/kestro", "False"), ("script.py", "True"), ("kestro.py", "True")):
        prog = "import sys; sys.argv = [%r]; " % program
        out = subprocess.run([sys.executable, "-c", prog + code], capture_output=True, text=True,
                             cwd=str(tmp_path), env=dict(os.environ, PYTHONPATH=":".join(sys.path)))
        assert out.stdout.strip() == legacy, out.stderr
