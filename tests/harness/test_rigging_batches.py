"""The batch driver pcall_configure, its worker _configure_on_device,
verify_configuration and _get_config_sequence; end to end through real
forks."""
import logging
import os
import types

import pytest

from rigging_helpers import running_config
from kestro import results
from kestro.trelvo import CommonCleanup, CommonSetup, run_subsection
from orvane.harness import _rigging as rig
from rigging_helpers import box_texts, capture, rig_lines

BANNER_APPLY = "Applying configurations in parallel"
BANNER_ALIVE = "Checking devices are still alive after applying configuration"


class Dev(object):
    """A device that records what it is asked."""

    def __init__(self, name, log, dead=None):
        self.name = name
        self.log = log
        self.dead = dead

    def execute(self, command, **kwargs):
        self.log.append(("execute", self.name, command))
        if self.dead:
            raise self.dead
        return ""

    def configure(self, text, **kwargs):
        self.log.append(("configure", self.name, text, kwargs))

    def __repr__(self):
        return "<Dev %s>" % self.name


@pytest.fixture
def calls(monkeypatch):
    """pcall replaced by an in-process one that records each call's
    function name and keyword mappings (and runs it)."""
    got = []

    def pcall(function, ikwargs):
        got.append((function.__name__, [dict(k) for k in ikwargs]))
        return tuple(function(**k) for k in ikwargs)

    monkeypatch.setattr(rig, "pcall", pcall)
    return got


@pytest.fixture
def workers(monkeypatch):
    """The worker and the verification replaced by recorders (the driver's view)."""
    got = []
    monkeypatch.setattr(rig, "_configure_on_device", lambda **kw: got.append(("apply", kw)))
    monkeypatch.setattr(rig, "verify_configuration", lambda device, args: got.append(("verify", device.name, args)))
    return got


def ph(device, seq, sleep=0):
    return {"device": device, "source": "", "destination": "", "invalid": [], "type": None, "rendered": "",
            "sleep": sleep, "config_file": "", "verify": "", "sequence": seq}


def copy(device, name, sleep=0, verify=None):
    return {"device": device, "source": "tftp://a/" + name, "destination": "running-config", "invalid": [],
            "sleep": sleep, "config_file": name, "verify": verify}


def tpl(device, seq, sleep=0, verify=None):
    return {"device": device, "sleep": sleep, "rendered": "x\n", "type": "jinja", "config_file": "t.j2",
            "configure_arguments": {}, "verify": verify, "sequence": seq}


# ---------------------------------------------------------------- _get_config_sequence

@pytest.mark.parametrize("maps, expected", [
    ([{"10": 1, "2": 1}, {"1": 1, "2": 1}], ["1", "2", "10"]),
    ([], []),
    ([{}, {}], []),
    ([{3: 1}, {-1: 1, 20: 1}], [-1, 3, 20]),
])
def test_sequence_numbers(maps, expected):
    assert rig._get_config_sequence(maps) == expected
    assert rig._get_config_sequence(device_config_items=iter(maps)) == expected


def test_sequence_number_without_integer_value():
    with pytest.raises(ValueError, match="'1a'"):
        rig._get_config_sequence([{"1": 1}, {"1a": 2}])


def test_sequence_from_non_dict_mappings():
    import collections
    assert rig._get_config_sequence([collections.OrderedDict([("5", 1)]), types.MappingProxyType({"4": 1})]) == ["4", "5"]


# ---------------------------------------------------------------- pcall_configure

def test_batches_in_turn_skipping_empty_ones(calls, workers, sleeps, caplog):
    capture(caplog)
    log = []
    a, b = Dev("A", log), Dev("B", log)
    v = {"method": "m.f", "max_time": 1, "interval": 1}
    device_dict = {"B": [ph(b, 1, sleep=9), tpl(b, 2, sleep=0), copy(b, "b3", sleep=0)],
                   "A": [copy(a, "a1", sleep=3, verify=v), ph(a, 2), None]}
    assert rig.pcall_configure(device_dict) is None
    assert [c[0] for c in calls] == ["<lambda>", "<lambda>", "<lambda>", "<lambda>"]
    batches = [c[1] for c in calls[:3]]
    assert [[r["config_file"] for r in b] for b in batches] == [["a1"], ["t.j2"], ["b3"]]
    assert all("sleep" not in r and "verify" not in r for b in batches for r in b)
    assert list(batches[0][0]) == ["device", "source", "destination", "invalid", "config_file"]
    assert calls[3][1] == [{"device": a, "args": v}] and calls[3][1][0]["args"] is v
    # the placeholder's sleep of 9 counts, as part of the raw batch
    assert sleeps == [9]
    assert [w[0] for w in workers] == ["apply", "apply", "apply", "verify"]
    lines = rig_lines(caplog, "INFO")
    assert lines.count(rig.banner(BANNER_APPLY)) == 3
    assert "Applying 'a1' on '<Dev A>' #None" in lines and "Applying 't.j2' on '<Dev B>' #2" in lines
    assert "Sleeping for the '9' seconds , the longest provided in the config datafile per configuration file" in lines
    assert lines[-3:] == [rig.banner(BANNER_ALIVE), "Sending empty command on device 'B'",
                          "Sending empty command on device 'A'"]
    assert log == [("execute", "B", ""), ("execute", "A", "")]


def test_skipped_batch_logs_nothing(calls, workers, sleeps, caplog):
    capture(caplog)
    log = []
    a = Dev("A", log)
    rec = ph(a, 1, sleep=5)
    rec["verify"] = {"method": "m.f", "max_time": 1, "interval": 1}
    rig.pcall_configure({"A": [rec, {}]})
    assert calls == [] and sleeps == []
    assert rig_lines(caplog) == [rig.banner(BANNER_ALIVE), "Sending empty command on device 'A'"]


def test_zero_sleep_logs_no_line(calls, workers, sleeps, caplog):
    capture(caplog)
    rig.pcall_configure({"A": [copy(Dev("A", []), "a1")]})
    assert sleeps == [] and not any("Sleeping" in l for l in rig_lines(caplog))


def test_empty_device_dict(calls, caplog):
    capture(caplog)
    assert rig.pcall_configure({}) is None
    assert calls == [] and rig_lines(caplog) == [rig.banner(BANNER_ALIVE)]


def test_batch_failure_logged_and_reraised_unchanged(monkeypatch, sleeps, caplog):
    capture(caplog)
    err = RuntimeError("child failed")
    seen = []

    def pcall(function, ikwargs):
        seen.append(len(ikwargs))
        raise err

    monkeypatch.setattr(rig, "pcall", pcall)
    a = Dev("A", [])
    with pytest.raises(RuntimeError) as info:
        rig.pcall_configure({"A": [copy(a, "a1", verify={"method": "x.y", "max_time": 1, "interval": 1}),
                                   copy(a, "a2")]})
    assert info.value is err and seen == [1] and sleeps == []
    assert rig_lines(caplog, "ERROR") == ["Issue while applying the configuration on the devices."]
    assert rig.banner(BANNER_ALIVE) not in rig_lines(caplog)


def test_batch_without_any_sleep_key_fails_through_the_batch_rule(calls, workers, caplog):
    capture(caplog)
    rec = copy(Dev("A", []), "a1")
    del rec["sleep"]
    with pytest.raises(ValueError, match="max"):
        rig.pcall_configure({"A": [rec]})
    assert rig_lines(caplog, "ERROR") == ["Issue while applying the configuration on the devices."]


def test_verification_after_the_last_batch_in_rounds_per_device(calls, workers, sleeps):
    a, b = Dev("A", []), Dev("B", [])
    v = [{"method": "m.f%d" % i, "max_time": 1, "interval": 1} for i in range(4)]
    rig.pcall_configure({"A": [copy(a, "a1", verify=v[0]), copy(a, "a2", verify=v[1]), copy(a, "a3", verify=v[2])],
                         "B": [ph(b, 1), copy(b, "b2", verify=v[3]), ph(b, 3)]})
    assert [w[0] for w in workers] == ["apply"] * 4 + ["verify"] * 4
    rounds = [c[1] for c in calls[3:]]
    assert [[(e["device"].name, e["args"]["method"]) for e in r] for r in rounds] == [
        [("A", "m.f0"), ("B", "m.f3")], [("A", "m.f1")], [("A", "m.f2")]]


def test_failing_verification_round_ends_the_verification(monkeypatch, workers):
    made = []

    def pcall(function, ikwargs):
        made.append(function.__name__)
        if function is rig.verify_configuration:
            raise Exception("m.f0 failed to verify the configuration")

    monkeypatch.setattr(rig, "pcall", pcall)
    log = []
    a = Dev("A", log)
    with pytest.raises(Exception, match="m.f0 failed"):
        rig.pcall_configure({"A": [copy(a, "a1", verify={"method": "m.f0", "max_time": 1, "interval": 1}),
                                   copy(a, "a2", verify={"method": "m.f1", "max_time": 1, "interval": 1})]})
    assert made.count("<lambda>") == 3  # two batches, one round; the second round never runs
    assert log == []  # no device probed


def test_liveness_stops_at_the_first_dead_device(calls, workers, caplog):
    capture(caplog)
    log = []
    dead = ConnectionError("gone")
    devs = [Dev("A", log), Dev("B", log, dead=dead), Dev("C", log)]
    with pytest.raises(Exception) as info:
        rig.pcall_configure({d.name: [ph(d, 1)] for d in devs})
    assert type(info.value) is Exception and str(info.value) == "B is not responding after applying configuration"
    assert info.value.__cause__ is dead
    assert [e[1] for e in log] == ["A", "B"]
    assert rig_lines(caplog, "ERROR") == ["gone"]


def test_liveness_of_an_empty_list_is_a_lookup_error(calls):
    with pytest.raises(IndexError):
        rig.pcall_configure({"A": []})


# ---------------------------------------------------------------- _configure_on_device

def test_worker_jinja_record_configures_even_with_a_file():
    log = []
    rig._configure_on_device(device=Dev("A", log), rendered="hostname A\n", type="jinja",
                             configure_arguments={"timeout": 5}, config_file="t.j2", sequence=1)
    assert log == [("configure", "A", "hostname A\n", {"timeout": 5})]


def test_worker_copy_record_without_type(monkeypatch):
    got = []

    class FU(object):
        @classmethod
        def from_device(cls, device):
            got.append(("from_device", device))
            return cls()

        def copyfile(self, **kwargs):
            got.append(("copyfile", kwargs))

    monkeypatch.setattr(rig, "FileUtils", FU)
    d = Dev("A", [])
    rig._configure_on_device(device=d, source="s", destination="running-config", invalid=[], config_file="c",
                             type="copy", vrf="v")
    assert got == [("from_device", d), ("copyfile", {"device": d, "source": "s", "destination": "running-config",
                                                      "invalid": [], "config_file": "c", "vrf": "v"})]


def test_worker_log_lines_show_rendered_by_length(caplog):
    capture(caplog)
    d = Dev("A", [])
    rig._configure_on_device(device=None, rendered="community s3cret", type="jinja", config_file="t.j2")
    rig._configure_on_device(device=d, rendered="", config_file="", type=None, sequence=3)
    error, = rig_lines(caplog, "ERROR")
    assert error == "No device {'device': None, 'rendered': '<16 characters>', 'config_file': 't.j2'}"
    info, = rig_lines(caplog, "INFO")
    assert info == ("Nothing to configure for device <Dev A> with {'device': <Dev A>, 'rendered': "
                    "'<0 characters>', 'config_file': '', 'sequence': 3}")


@pytest.mark.parametrize("arguments, error", [
    (None, "argument after ** must be a mapping, not NoneType"),
    ({1: 2}, "keywords must be strings"),
])
def test_worker_bad_configure_arguments(arguments, error):
    with pytest.raises(TypeError) as info:
        rig._configure_on_device(device=Dev("A", []), rendered="x", type="jinja", configure_arguments=arguments)
    assert str(info.value).endswith(error)
    assert str(info.value).startswith("test_rigging_batches.Dev.configure()")


# ---------------------------------------------------------------- verify_configuration

CHECKS = types.ModuleType("verify_checks_for_tests")


def _install(monkeypatch, **functions):
    import sys
    mod = types.ModuleType("verify_checks_for_tests")
    for name, f in functions.items():
        setattr(mod, name, f)
    monkeypatch.setitem(sys.modules, "verify_checks_for_tests", mod)
    return mod


@pytest.mark.parametrize("args", [None, {}])
def test_verify_nothing_to_do(caplog, args):
    capture(caplog)
    assert rig.verify_configuration(Dev("A", []), args) is None and caplog.records == []


@pytest.mark.parametrize("args, message", [
    ({"max_time": 1, "interval": 1}, "timeout has been provided but 'method' is missing"),
    ({"method": "a.b", "max_time": 0, "interval": 1}, "timeout has been provided but 'max_time' is missing"),
    ({"method": "a.b"}, "timeout has been provided but 'max_time' is missing"),
    ({"method": "a.b", "max_time": 1, "interval": None}, "timeout has been provided but 'interval' is missing"),
    ({"method": "nodot", "max_time": 1, "interval": 1},
     "Method name 'nodot' is not a valid one\nnot enough values to unpack (expected 2, got 1)"),
    ({"method": 12, "max_time": 1, "interval": 1},
     "Method name '12' is not a valid one\n'int' object has no attribute 'rsplit'"),
    ({"method": "no_such_module_here.f", "max_time": 1, "interval": 1},
     "Could not find 'no_such_module_here.f' - It could not be loaded\nNo module named 'no_such_module_here'"),
    ({"method": "os.no_such_function", "max_time": 1, "interval": 1},
     "Could not find 'os.no_such_function' - It could not be loaded\nmodule 'os' has no attribute 'no_such_function'"),
])
def test_verify_entry_errors(caplog, args, message):
    capture(caplog)
    with pytest.raises(Exception) as info:
        rig.verify_configuration(device=Dev("A", []), args=args)
    assert type(info.value) is Exception and str(info.value) == message
    assert info.value.__cause__ is None
    assert (info.value.__context__ is not None) == message.startswith(("Method", "Could"))
    assert rig_lines(caplog) == []


def test_verify_parameters_not_a_mapping(caplog):
    capture(caplog)
    with pytest.raises(TypeError):
        rig.verify_configuration(Dev("A", []), {"method": "os.getcwd", "max_time": 1, "interval": 1,
                                                "parameters": ["x"]})
    assert rig_lines(caplog) == []


def test_verify_first_truthy_result_ends_at_once(monkeypatch, caplog):
    capture(caplog)
    got = []
    _install(monkeypatch, check=lambda **kw: got.append(kw) or "yes")
    d = Dev("A", [])
    params = {"lines": ["x"], "device": "replaced"}
    rig.verify_configuration(d, {"method": "verify_checks_for_tests.check", "max_time": 5, "interval": 1,
                                 "parameters": params})
    assert got == [{"lines": ["x"], "device": d}] and got[0] is not params
    assert rig_lines(caplog) == ["verify_checks_for_tests.check has been provided to verify the configuration"]


def test_verify_retries_until_the_budget_is_spent(monkeypatch, caplog):
    capture(caplog)
    caplog.set_level(logging.INFO, logger="orvane.utils.timeout")
    got = []

    def check(**kw):
        got.append(kw)
        if len(got) % 2:
            raise RuntimeError("not yet %d" % len(got))
        return 0

    _install(monkeypatch, check=check)

    class Clock:
        """A clock that moves by a microsecond a reading and by what is slept,
        so the budget does not depend on the machine's load."""
        now = 1000.0

        def time(self):
            self.now += 1e-6
            return self.now

        def sleep(self, seconds):
            self.now += seconds

    import orvane.utils.timeout as timeout_module
    monkeypatch.setattr(timeout_module, "time", Clock())
    with pytest.raises(Exception) as info:
        rig.verify_configuration(Dev("A", []), {"method": "verify_checks_for_tests.check", "max_time": 0.5,
                                                "interval": 0.2})
    assert type(info.value) is Exception
    assert str(info.value) == "verify_checks_for_tests.check failed to verify the configuration"
    assert 3 <= len(got) <= 5 and all(set(kw) == {"device"} for kw in got)
    errors = rig_lines(caplog, "ERROR")
    assert errors[0] == "verify_checks_for_tests.check has raised an exception - Trying again\nnot yet 1"
    assert len(errors) == (len(got) + 1) // 2
    assert "Performing the last attempt" in [r.getMessage() for r in caplog.records]


def test_verify_negative_budget_makes_no_attempt(monkeypatch):
    got = []
    _install(monkeypatch, check=lambda **kw: got.append(kw) or True)
    with pytest.raises(Exception, match="failed to verify the configuration"):
        rig.verify_configuration(Dev("A", []), {"method": "verify_checks_for_tests.check", "max_time": -1,
                                                "interval": 1})
    assert got == []


def test_verify_interruption_not_retried(monkeypatch):
    def check(**kw):
        raise KeyboardInterrupt

    _install(monkeypatch, check=check)
    with pytest.raises(KeyboardInterrupt):
        rig.verify_configuration(Dev("A", []), {"method": "verify_checks_for_tests.check", "max_time": 5,
                                                "interval": 1})


# ---------------------------------------------------------------- end to end, real forks

def test_setup_and_cleanup_end_to_end(script, testbed, state_root, config_datafile, plugin_file, caplog):
    capture(caplog)
    script.config_data = config_datafile
    script.debug_plugin = str(plugin_file)
    setup = CommonSetup(parent=script)
    assert run_subsection(setup, rig.connect) is results.Passed
    assert run_subsection(setup, rig.configure) is results.Passed, setup.reason
    assert running_config(state_root, "R1") == "hostname lab\nntp server 10.0.0.1\n"
    assert running_config(state_root, "R2") == "interface eth1\n description uplink\n"
    for name in ("R1", "R2", "R10"):
        assert testbed.devices[name].debug_plugin == "bootflash:dbg.tar"
        assert (state_root / name / "bootflash" / "dbg.tar").exists()
    texts = box_texts(caplog)
    assert "cfg/base.cfg (None)" in texts and "%s (2)" % config_datafile["devices"]["R2"][2]["jinja2_config"] in texts
    messages = [r.getMessage() for r in caplog.records]
    assert "Sending empty command on device 'R1'" in messages

    cleanup = CommonCleanup(parent=script)
    assert run_subsection(cleanup, rig.configure) is results.Passed, cleanup.reason
    assert running_config(state_root, "R1").endswith("no ntp server 10.0.0.1\n")
    assert running_config(state_root, "R2").endswith("interface eth9\n description none\n")
    assert run_subsection(cleanup, rig.delete_plugin) is results.Passed
    for name in ("R1", "R2", "R10"):
        assert not (state_root / name / "bootflash" / "dbg.tar").exists()
    assert run_subsection(cleanup, rig.disconnect) is results.Passed
    assert all("tftp-Secret-9" not in m for m in [r.getMessage() for r in caplog.records])


def test_end_to_end_failed_verification_fails_the_section(script, testbed, state_root, config_datafile, caplog):
    capture(caplog)
    verify = config_datafile["devices"]["R1"][1]["verify"]
    verify["parameters"]["lines"] = ["ntp server 10.9.9.9"]
    verify["max_time"] = 0.3
    script.config_data = config_datafile
    setup = CommonSetup(parent=script)
    run_subsection(setup, rig.connect)
    assert run_subsection(setup, rig.configure) is results.Failed
    assert setup.reason == "orvane.libs.sdk.verify.verify_running_config failed to verify the configuration"
    assert setup.goto == ["common_cleanup"]
    assert running_config(state_root, "R1") == "hostname lab\nntp server 10.0.0.1\n"  # nothing undone


def test_end_to_end_dead_device_after_applying(script, testbed, state_root, config_datafile):
    script.config_data = {"devices": {"R1": {1: {"config": "cfg/base.cfg"}}}}
    setup = CommonSetup(parent=script)
    run_subsection(setup, rig.connect)
    conn = testbed.devices["R1"].connectionmgr.connections["vty"]
    conn.closed = True
    assert run_subsection(setup, rig.configure) is results.Failed
    assert setup.reason == "R1 is not responding after applying configuration"


def test_worker_log_lines_mask_secret_arguments(caplog):
    capture(caplog)
    rig._configure_on_device(device=None, rendered="x", type="jinja", config_file="t.j2",
                             configure_arguments={"enable_password": "pw-1", "timeout": (1, 2)})
    (line,) = rig_lines(caplog, "ERROR")
    assert "pw-1" not in line and "'enable_password': '***'" in line and "'timeout': (1, 2)" in line
