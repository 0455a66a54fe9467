"""Fixtures of the stand-alone runner tests: a replayed device testbed, the
running script and small trigger classes that record what they are built
with."""
import textwrap

import pytest
import yaml

from kestro import topology
from kestro.reporter import Reporter
from kestro.trelvo import Testcase, cleanup, setup, test
from orvane.harness import script as harness_script
from orvane.harness import standalone

SHOW_VERSION = """\
Velox Network OS, version 4.2.1 (build 1187, release)
Hostname: R1
Platform: VX-4400, 1RU chassis
System uptime: 3 days, 2 hours
"""

RUNNING = """\
hostname R1
interface ge-0/0/0
 description uplink
interface ge-0/0/1
 shutdown
"""

TESTBED = """
testbed:
  name: standalone
devices:
  R1:
    os: velox
    type: router
    alias: edge
    connections:
      defaults: {{class: kestro.connections.configured.ConfiguredReplayConnection, via: vty}}
      console: {{protocol: telnet, recording: {rec}}}
      vty: {{protocol: ssh, ip: 10.1.1.1, recording: {rec}}}
      mgmt: {{protocol: ssh, ip: 10.9.9.1, recording: {rec}}}
  R2:
    os: velox
    type: router
    connections:
      defaults: {{class: kestro.connections.configured.ConfiguredReplayConnection, via: vty}}
      vty: {{protocol: ssh, ip: 10.1.1.2, recording: {rec}}}
topology:
  R1:
    interfaces:
      mgmt0: {{type: ethernet, ipv4: 10.9.9.1/24}}
      ge-0/0/1: {{type: ethernet}}
  R2:
    interfaces:
      mgmt0: {{type: ethernet, ipv4: 10.1.1.2/24}}
"""

TRIGGERS = {
    "T1": {"source": {"class": "standalone_support.Recorder"}, "devices": ["R1"]},
    "T2": {"source": {"class": "standalone_support.Recorder"}, "devices": ["R1", "R2"]},
}
VERIFICATIONS = {
    "V1": {"command": "show version", "exclude": ["uptime"], "devices": ["R1"]},
    "V2": {"command": "show version", "devices": ["R1"]},
}


@pytest.fixture
def recording(tmp_path):
    path = tmp_path / "replay.yaml"
    path.write_text(yaml.safe_dump({"show version": SHOW_VERSION, "show running-config": RUNNING}))
    return path


@pytest.fixture
def testbed(tmp_path, recording):
    path = tmp_path / "testbed.yaml"
    path.write_text(textwrap.dedent(TESTBED).format(rec=recording))
    return topology.load(str(path))


@pytest.fixture
def reporter(tmp_path):
    return Reporter(tmp_path)


@pytest.fixture
def script(testbed, reporter):
    """The running script, holding the framework testbed."""
    task = harness_script.TestScript(testbed=testbed, module=__name__)
    task.reporter = reporter
    return task


@pytest.fixture
def argv(monkeypatch):
    """Set the program's arguments; the datafile options start unparsed."""
    monkeypatch.setattr(standalone.CmdArgs, "trigger_datafile_opt", {})
    monkeypatch.setattr(standalone.CmdArgs, "verification_datafile_opt", {})

    def set_argv(*args, program="run.py"):
        monkeypatch.setattr("sys.argv", [program, *args])
    set_argv()
    return set_argv


@pytest.fixture
def datafiles(tmp_path):
    """Trigger and verification datafiles on disk, by path."""
    def write(triggers=None, verifications=None):
        t = tmp_path / "triggers.yaml"
        v = tmp_path / "verifications.yaml"
        t.write_text(yaml.safe_dump(TRIGGERS if triggers is None else triggers))
        v.write_text(yaml.safe_dump(VERIFICATIONS if verifications is None else verifications))
        return str(t), str(v)
    return write


class Recorder(Testcase):
    """A trigger that records every construction: (uid, parameters given,
    the uut it copied)."""

    built = []
    mapping = None

    def __init__(self, parameters=None, uid=None, parent=None, **kwargs):
        Recorder.built.append((uid, parameters, parameters["uut"]))
        super().__init__(uid=uid, parameters=parameters, parent=parent, **kwargs)

    @setup
    def prepare(self, uut):
        pass

    @test
    def act(self, uut):
        pass

    @cleanup
    def undo(self, uut):
        pass


class MappedRecorder(Recorder):
    mapping = {"requirements": {}}


class Failing(Testcase):
    """A trigger whose first test raises and whose second passes."""

    ran = []

    @test
    def first(self, uut):
        Failing.ran.append((self.uid, "first"))
        if self.uid.endswith("R1"):
            raise ValueError("broken on %s" % uut.name)

    @test
    def second(self, uut):
        Failing.ran.append((self.uid, "second"))


@pytest.fixture(autouse=True)
def _fresh_records():
    Recorder.built = []
    Failing.ran = []
