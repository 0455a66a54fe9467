"""A connection that answers commands from recorded device output.

The recording is a YAML mapping of command text to output text, either a file
path or an already loaded mapping. As a testbed connection class it takes the
framework's ``device=, alias=, via=`` keywords and the connection's settings
(``recording: <file>``, ``state: <directory>``).

With a ``state`` directory the device keeps its state on disk, under
``<state>/<hostname>``, so that forked children's work shows in the parent and
every connection of the device sees the same device:

- ``running-config``: the running configuration. ``configure(text, **kw)``
  appends to it (each call also leaves a JSON line in ``configure.log``), and
  "show running-config" reads it;
- a file system ``<fs>:`` is the sub-directory ``<fs>`` ("bootflash:dbg.tar"
  is ``<state>/<hostname>/bootflash/dbg.tar``); "delete <fs>:<file>" asks
  "Do you want to delete <fs>:<file>? [y/n]" and removes the file when the
  answer is y.

A recorded output may carry a prompt: ``{prompt: text, output: text}``. The
prompt is matched against each statement of the command's ``reply`` dialog
(its ``pattern``, searched); the first match's action is performed (only
"sendline(<text>)" is known) and recorded in ``history`` (and, with a state,
in ``history.log``), then the command goes on. A prompt no statement answers
fails the command. The empty command answers '' while the connection is
open; every command fails with `SubCommandFailure` once it was closed.
"""
import json
import os
import re

import yaml

from vantor.core.errors import SubCommandFailure

_SENDLINE = re.compile(r"^sendline\((.*)\)$", re.S)
_FILE = re.compile(r"^([A-Za-z][\w-]*):/?(.+)$")


class ReplayConnection(object):

    def __init__(self, recording=None, hostname=None, device=None, alias=None, via=None,
                 state=None, **kwargs):
        if recording is None:
            outputs = {}
        elif isinstance(recording, dict):
            outputs = recording
        else:
            with open(recording) as f:
                outputs = yaml.safe_load(f) or {}
            if not isinstance(outputs, dict):
                raise ValueError("%s: expected a mapping of command to output" % recording)
        self.outputs = {" ".join(str(k).split()): v for k, v in outputs.items()}
        self.device = device
        self.alias = alias
        self.via = via
        self.hostname = hostname or getattr(device, "name", None)
        self.state = None
        if state is not None:
            self.state = os.path.join(os.fspath(state), str(self.hostname or "device"))
            os.makedirs(self.state, exist_ok=True)
        self.connected = False
        self.closed = False
        self.history = []

    def connect(self):
        self.connected = True
        self.closed = False

    def disconnect(self):
        self.connected = False
        self.closed = True

    # -- state on disk

    def _need_state(self, what):
        if self.state is None:
            raise SubCommandFailure("%s: %s needs a device state directory"
                                    % (self.hostname or "device", what))
        return self.state

    def location(self, where):
        """The file on disk of a device location: "running-config" (or '')
        or "<fs>:<file>"."""
        root = self._need_state("a device location")
        if where in ("", "running-config"):
            return os.path.join(root, "running-config")
        m = _FILE.match(where)
        if not m or ".." in m.group(2).split("/"):
            raise SubCommandFailure("%s: not a device location: %r" % (self.hostname, where))
        return os.path.join(root, m.group(1), m.group(2))

    def running_config(self):
        path = self.location("running-config")
        if not os.path.exists(path):
            return ""
        with open(path, encoding="utf-8") as f:
            return f.read()

    def _append(self, name, text):
        with open(os.path.join(self._need_state(name), name), "a", encoding="utf-8") as f:
            f.write(text)

    def _check_open(self, command):
        if self.closed:
            raise SubCommandFailure("%s: connection closed, cannot send %r"
                                    % (self.hostname or "device", command))

    def configure(self, text, **kwargs):
        """Append `text` to the running configuration."""
        self._check_open(text)
        text = str(text)
        if text and not text.endswith("\n"):
            text += "\n"
        self._append("running-config", text)
        self._append("configure.log", json.dumps({"text": text, "kwargs": kwargs},
                                                 default=str, sort_keys=True) + "\n")
        return ""

    # -- commands

    def _answer(self, prompt, reply, command):
        for statement in reply or ():
            if re.search(statement.pattern, prompt):
                action = statement.action
                m = _SENDLINE.match(action) if isinstance(action, str) else None
                if m is None:
                    raise SubCommandFailure("%s: unknown dialog action %r" % (self.hostname, action))
                done = "sendline(%s)" % m.group(1)
                self.history.append(done)
                if self.state is not None:
                    self._append("history.log", "%s -> %s\n" % (command, done))
                return m.group(1)
        raise SubCommandFailure("%s: %r met the unanswered prompt %r"
                                % (self.hostname or "device", command, prompt))

    def execute(self, command, reply=None, **kwargs):
        key = " ".join(str(command).split())
        self._check_open(key)
        self.history.append(key)
        if self.state is not None:
            self._append("history.log", key + "\n")
            if key == "show running-config":
                return self.running_config()
            if key.startswith("delete "):
                target = key[len("delete "):]
                path = self.location(target)
                answer = self._answer("Do you want to delete %s? [y/n]" % target, reply, key)
                if answer != "y":
                    return ""
                try:
                    os.remove(path)
                except FileNotFoundError:
                    raise SubCommandFailure("%s: %s: no such file" % (self.hostname, target)) from None
                return "Deleted %s" % target
        if key == "":
            return ""
        try:
            output = self.outputs[key]
        except KeyError:
            raise SubCommandFailure("%s: no recorded output for %r" % (self.hostname or "device", command)) from None
        if isinstance(output, dict) and "prompt" in output:
            self._answer(str(output["prompt"]), reply, key)
            output = output.get("output")
        return "" if output is None else str(output)
