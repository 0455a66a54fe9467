"""The tool's command runner ``cmd``.

A command is an argument list and runs without a shell: a list of two or
more texts is that argument list, a text (or a list holding one text) is
split with ``shlex.split``. The program is found on ``PATH``.
"""
import os
import shlex
import subprocess


class CommandError(Exception):
    """A command exited with a non-zero status.

    ``command`` (the argument list), ``returncode``, ``output`` and
    ``stderr`` (empty when the error stream was merged into ``output``).
    The text holds all four.
    """

    def __init__(self, command, returncode, output, stderr=""):
        self.command = list(command)
        self.returncode = returncode
        self.output = output
        self.stderr = stderr
        text = "Command %r failed with exit status %s\n--- output ---\n%s" % (
            self.command, returncode, output)
        if stderr:
            text += "\n--- error output ---\n%s" % stderr
        super().__init__(text)


def _argv(command):
    if isinstance(command, (str, bytes)):
        argv = shlex.split(os.fsdecode(command))
    else:
        argv = [os.fspath(word) for word in command]
        if len(argv) == 1:
            argv = shlex.split(os.fsdecode(argv[0]))
    if not argv:
        raise ValueError("cmd: empty command")
    return argv


def cmd(command, incl_stderr=True):
    """Run `command` to completion and return its output as text.

    With `incl_stderr` the error stream is merged into the output, otherwise
    only the standard output is returned. A non-zero exit raises
    `CommandError`. A keyboard interrupt during the wait kills the child and
    propagates at once.
    """
    argv = _argv(command)
    proc = subprocess.run(
        argv,
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT if incl_stderr else subprocess.PIPE,
        encoding="utf-8",
        errors="replace",
        check=False,
    )
    if proc.returncode != 0:
        raise CommandError(argv, proc.returncode, proc.stdout, proc.stderr or "")
    return proc.stdout
