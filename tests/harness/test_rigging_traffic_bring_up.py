"""initialize_traffic: the option-driven bring-up of the traffic generators
in ten steps, its switches, datafile checks and failures."""
import logging
import warnings

import pytest
import yaml

import orvane.harness._rigging as rig
from kestro.trelvo import CommonSetup, run_subsection
from orvane.harness.exceptions import OrvaneTgnError
from rigging_helpers import capture, rig_lines
from traffic_helpers import (ERRORED, FAILED, PASSED, POINTER, SKIPPED, kwargs_of, ops,
                             set_options, step_names, step_results)

TITLES = [
    "Connect to traffic generator device 'TG1'",
    "Load configuration and assign ports on traffic generator device 'TG1'",
    "Start protocols on traffic generator device 'TG1'",
    "Regenerate traffic streams on traffic generator device 'TG1'",
    "Apply L2/L3 traffic on traffic generator device 'TG1'",
    "Send ARP/NS packet from traffic generator device 'TG1'",
    "Start L2/L3 traffic on traffic generator device 'TG1'",
    "Clear all traffic, port, protocol statistics on traffic generator device 'TG1'",
    "Create custom traffic items view 'ORVANE' on traffic generator 'TG1'",
    "Verify traffic loss (if any) within expected tolerance on traffic generator device 'TG1'",
]
SUCCESS = [
    "Successfully connected to traffic generator device 'TG1'",
    "Successfully loaded static configuration file onto traffic generator device 'TG1' and assigned ports",
    "Successfully started all protocols on traffic generator device 'TG1'",
    "Successfully regenerated all traffic streams on traffic generator device 'TG1'",
    "Successfully applied L2/L3 traffic on traffic generator device 'TG1'",
    "Successfully sent ARP/NS packet from traffic generator device 'TG1",
    "Successfully started L2/L3 traffic on traffic generator device 'TG1'",
    "Successfully cleared statistics on traffic generator device 'TG1'",
    "Successfully created custom traffic items view 'ORVANE'on traffic generator device 'TG1'",
    "Traffic outage/loss is within expected thresholds for all traffic streams.",
]


@pytest.fixture
def tg1(tgn_testbed):
    return tgn_testbed.devices["TG1"]


@pytest.fixture
def section(tgn_setup):
    set_options(tgn_setup.parent)
    return tgn_setup


def run(section, **kw):
    return run_subsection(section, rig.initialize_traffic, **kw)


def test_ten_steps_with_the_options_passed_on_by_keyword(section, tg1, generator_file, caplog):
    capture(caplog)
    assert run(section) is PASSED
    assert [(s.name, s.result, s.reason) for s in section.steps] == \
        [(t, PASSED, ok) for t, ok in zip(TITLES, SUCCESS)]
    assert tg1.calls == [
        ("connect", {"via": "tgn"}),
        ("load_configuration", {"configuration": str(generator_file), "wait_time": 11}),
        ("assign_ixia_ports", {"wait_time": 12}),
        ("start_all_protocols", {"wait_time": 13}),
        ("get_traffic_stream_names", {}),
        ("generate_traffic_streams", {"traffic_streams": ["ipv4-east", "ipv6-west"], "wait_time": 14}),
        ("apply_traffic", {"wait_time": 15}),
        ("send_arp", {"wait_time": 16}),
        ("send_ns", {"wait_time": 17}),
        ("start_traffic", {"wait_time": 18}),
        ("clear_statistics", {"wait_time": 19}),
        ("create_orvane_statistics_view", {"view_create_interval": 21, "view_create_iteration": 22,
                                           "disable_tracking": "", "disable_port_pair": 0}),
        ("check_traffic_loss", {"max_outage": 2.0, "loss_tolerance": 5.0, "rate_tolerance": 3.0,
                                "check_iteration": 31, "check_interval": 32, "traffic_streams": None,
                                "outage_dict": {}, "disable_port_pair": 0}),
    ]
    gen = tg1.generator
    assert gen.ports_assigned and gen.protocols_up and gen.traffic_running and gen.view["name"] == "ORVANE"
    lines = rig_lines(caplog)
    assert lines[:2] == ["Connect to traffic generator device and configure/start traffic", POINTER]
    assert lines[2:6] == [
        "Successfully loaded static configuration file onto traffic generator device 'TG1'",
        "Successfully assigned physical ports to virtual ports in configuration on traffic generator device 'TG1'",
        "Successfully sent ARP from traffic generator device 'TG1'",
        "Successfully sent NS packet from traffic generator device 'TG1'",
    ]
    assert "Checking for traffic outage/loss on all configured traffic streams" in lines[6]
    assert len(lines) == 7  # no stream data: no user-provided lines


def test_no_traffic_generator_skips_before_any_step(tgn_script, caplog):
    from orvane.conf.base.testbed import Testbed
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        empty = Testbed("empty")
    section = CommonSetup(parent=tgn_script)
    capture(caplog)
    assert run_subsection(section, rig.initialize_traffic, testbed=empty) is SKIPPED
    assert section.reason == "Traffic generator devices not found in testbed YAML"
    assert len(section.steps) == 0
    assert rig_lines(caplog) == ["Connect to traffic generator device and configure/start traffic", POINTER]


def in_order(testbed, *devices):
    """testbed.find_devices answers `devices`, in that order, for type 'tgn'."""
    asked = []

    def find_devices(**kwargs):
        asked.append(kwargs)
        return list(devices)
    testbed.find_devices = find_devices
    return asked


def test_unmapped_device_ends_the_subsection_there(section, tgn_testbed, tg1, add_tgn):
    tg9 = add_tgn("TG9")
    tg10 = add_tgn("TG10")
    asked = in_order(tgn_testbed, tg1, tg9, tg10)
    assert run(section) is SKIPPED
    assert asked == [{"type": "tgn"}]
    assert section.reason == "Traffic generator devices not specified in --devices"
    assert step_names(section) == TITLES and set(step_results(section)) == {PASSED}
    assert tg9.calls == [] and tg10.calls == []


SWITCHES = [
    ("tgn_disable_start_protocols", 2, "start_all_protocols"),
    ("tgn_disable_regenerate_traffic", 3, "generate_traffic_streams"),
    ("tgn_disable_apply_traffic", 4, "apply_traffic"),
    ("tgn_disable_start_traffic", 6, "start_traffic"),
    ("tgn_disable_clear_statistics", 7, "clear_statistics"),
    ("tgn_disable_check_traffic_loss", 9, "check_traffic_loss"),
]


@pytest.mark.parametrize("switch, index, operation", SWITCHES)
@pytest.mark.parametrize("value, off", [(True, True), ("False", True), ("", False), (0, False), (None, False)])
def test_switches_are_tested_by_truth(section, tg1, switch, index, operation, value, off):
    setattr(section.parent, switch, value)
    if switch == "tgn_disable_apply_traffic" and off:
        tg1.generator.traffic_applied = True  # so start_traffic still runs
        tg1.start_traffic = lambda **kw: tg1.calls.append(("start_traffic", kw))
    run(section)
    step = section.steps.details[index]
    assert step.result is PASSED
    if off:
        assert step.reason == "SKIP: '%s' set to True." % switch
        assert operation not in ops(tg1)
    else:
        assert step.reason == SUCCESS[index]
        assert operation in ops(tg1)


@pytest.mark.parametrize("assign", [True, False])
def test_load_switch_skips_the_ports_and_needs_no_datafile(section, tg1, assign, generator_file):
    script = section.parent
    script.tgn_disable_load_configuration = "yes"
    script.tgn_disable_assign_ports = assign
    del script.config_data
    tg1.generator.load(str(generator_file))  # configured beforehand
    run(section)
    step = section.steps.details[1]
    assert (step.result, step.reason) == (PASSED, "SKIP: 'tgn_disable_load_configuration' set to True.")
    assert "load_configuration" not in ops(tg1) and "assign_ixia_ports" not in ops(tg1)


def test_assign_switch_passes_after_loading(section, tg1):
    section.parent.tgn_disable_assign_ports = 1
    run(section)
    step = section.steps.details[1]
    assert (step.result, step.reason) == (PASSED, "SKIP: 'tgn_disable_assign_ports' set to True.")
    assert "load_configuration" in ops(tg1) and "assign_ixia_ports" not in ops(tg1)


MULTIPLE = ("Multiple configuration files found for device 'TG1'\n"
            "Only single configuration file loading is supported")
NO_DATAFILE = "Argument 'config_datafile' is not provided in the jobfile or the command line arguments."


@pytest.mark.parametrize("config_data, result, reason", [
    ("absent", SKIPPED, NO_DATAFILE),
    (None, SKIPPED, NO_DATAFILE),
    ({}, SKIPPED, NO_DATAFILE),
    ({"devices": {"R1": {1: {"config": "x"}}}}, SKIPPED,
     "Device 'TG1' configuration information not provided in config_datafile"),
    ({"devices": {"TG1": {}}}, FAILED, MULTIPLE),
    ({"devices": {"TG1": {1: {"config": "a"}, 2: {"config": "b"}}}}, FAILED, MULTIPLE),
])
def test_configuration_datafile_checks_end_the_subsection(section, tg1, config_data, result, reason):
    if config_data == "absent":
        del section.parent.config_data
    else:
        section.parent.config_data = config_data
    assert run(section, end_on_failed_step=False) is result
    assert section.reason == reason
    # the section's signal left step 2 through its exit untouched
    assert len(section.steps) == 2 and section.steps.details[1].result is None
    assert ops(tg1) == ["connect"]


def test_only_the_records_config_reaches_the_device(section, tg1, generator_file):
    section.parent.config_data = {"devices": {"TG1": {"7": {"config": str(generator_file), "sleep": 3,
                                                            "invalid": ["x"]}}}}
    run(section)
    assert kwargs_of(tg1, "load_configuration") == [{"configuration": str(generator_file), "wait_time": 11}]


def test_missing_devices_key_or_config_key_is_an_error(section, tg1):
    section.parent.config_data = {"devices": {"TG1": {1: {"jinja2_config": "x"}}}}
    assert run(section) is ERRORED
    assert isinstance(section.exception, KeyError) and section.steps.details[1].result is ERRORED


class SubTgnError(OrvaneTgnError):
    pass


FAILURES = [
    ("connect", 0, "Error while connecting to traffic generator device 'TG1'"),
    ("load_configuration", 1, "Error while loading static configuration file onto traffic generator device 'TG1'"),
    ("assign_ixia_ports", 1, "Error while assigning physical ports to virtual ports in configuration on "
                             "traffic generator device 'TG1'"),
    ("start_all_protocols", 2, "Error while starting all protocols on traffic generator device 'TG1'"),
    ("get_traffic_stream_names", 3, "Error while getting all traffic streams configured on traffic "
                                    "generator device 'TG1'"),
    ("generate_traffic_streams", 3, "Error while regenerating traffic items on traffic generator device 'TG1'"),
    ("apply_traffic", 4, "Error while applying L2/L3 traffic on traffic generator device 'TG1'"),
    ("send_arp", 5, "Error while sending ARP from traffic generator device 'TG1'"),
    ("send_ns", 5, "Error while sending NS packet from traffic generator device 'TG1'"),
    ("start_traffic", 6, "Unable to start L2/L3 traffic on traffic generator device 'TG1'"),
    ("clear_statistics", 7, "Error while clear statistics on traffic generator device 'TG1'"),
    ("create_orvane_statistics_view", 8, "Unable to created custom traffic items view 'ORVANE' on "
                                         "traffic generator device 'TG1'"),
    ("check_traffic_loss", 9, "Traffic outage/loss observed for configured traffic streams."),
]


@pytest.mark.parametrize("operation, index, reason", FAILURES)
def test_a_failed_operation_fails_its_step(section, tg1, operation, index, reason, end_on_failed_step):
    error = SubTgnError("boom in " + operation)
    tg1.failures[operation] = error
    result = run(section, end_on_failed_step=end_on_failed_step)
    step = section.steps.details[index]
    assert (step.result, step.reason, step.exception) == (FAILED, reason, error)
    assert result is FAILED
    if end_on_failed_step:
        assert len(section.steps) == index + 1
    else:
        assert len(section.steps) == 10  # later steps still ran
        assert section.reason is None


def test_the_loss_error_is_logged_before_the_failure(section, tg1, caplog):
    section.parent.tgn_traffic_loss_tolerance = 1.0  # ipv6-west loses 2%
    capture(caplog)
    run(section)
    step = section.steps.details[9]
    assert step.result is FAILED and "ipv6-west" in str(step.exception)
    errors = [r for r in caplog.records if r.name == rig.log.name and r.levelno == logging.ERROR]
    assert [r.msg for r in errors] == [step.exception]


def test_other_errors_leave_the_step_unhandled(section, tg1):
    error = ValueError("not a generator error")
    tg1.failures["start_all_protocols"] = error
    assert run(section, end_on_failed_step=False) is ERRORED
    assert section.exception is error
    assert section.steps.details[2].result is ERRORED and len(section.steps) == 3


def test_both_halves_switched_off_log_their_skips(section, tg1, caplog):
    section.parent.tgn_disable_send_arp = True
    section.parent.tgn_disable_send_ns = "False"
    capture(caplog)
    run(section)
    step = section.steps.details[5]
    assert (step.result, step.reason) == (PASSED, SUCCESS[5])
    assert "send_arp" not in ops(tg1) and "send_ns" not in ops(tg1)
    info = rig_lines(caplog, "INFO")
    assert "SKIP: 'tgn_disable_send_arp' set to True." in info
    assert "SKIP: 'tgn_disable_send_ns' set to True." in info


def test_stream_data_file_lines_warnings_and_copy(section, tg1, tmp_path, run_dir, caplog):
    data = {"traffic_streams": {"ipv4-east": {"max_outage": 0.5}, "vxlan-gone": {}}}
    path = tmp_path / "streams.yaml"
    path.write_text(yaml.safe_dump(data))
    section.parent.tgn_traffic_streams_data = str(path)
    capture(caplog)
    assert run(section) is PASSED
    lines = rig_lines(caplog)
    at = lines.index("User has provided outage/tolerance values for the following streams:")
    assert lines[at + 1:at + 3] == ["-> ipv4-east", "-> vxlan-gone"]
    assert rig_lines(caplog, "ERROR") == [
        "WARNING: Traffic item 'vxlan-gone' was not found in configuration but provided in traffic streams YAML"]
    # asked anew for each listed stream, once more than step 4
    assert ops(tg1).count("get_traffic_stream_names") == 3
    assert kwargs_of(tg1, "check_traffic_loss")[0]["outage_dict"] == data
    assert yaml.safe_load((run_dir / "initialize_traffic_stream_data.yaml").read_text()) == data


def test_missing_stream_data_file_is_not_the_outage_failure(section, tg1, tmp_path):
    section.parent.tgn_traffic_streams_data = str(tmp_path / "none.yaml")
    assert run(section, end_on_failed_step=False) is ERRORED
    step = section.steps.details[9]
    assert step.result is ERRORED and isinstance(step.exception, OrvaneTgnError)
    assert str(step.exception) == "Traffic stream data file not found"
    assert "check_traffic_loss" not in ops(tg1)


def test_stream_data_function_is_called_by_keyword(section, tg1, monkeypatch):
    seen = []

    def fake(**kwargs):
        seen.append(kwargs)
        return {"traffic_streams": []}
    monkeypatch.setattr(rig, "unpickle_stream_data", fake)
    section.parent.tgn_traffic_streams_data = "given.yaml"
    run(section)
    assert seen == [{"file": "given.yaml", "copy": True, "copy_file": "initialize_traffic_stream_data"}]


def test_options_are_read_when_used(section, tg1):
    script = section.parent
    original = tg1.start_all_protocols

    def start_all_protocols(**kw):
        original(**kw)
        script.tgn_apply_traffic_time = "changed"
    tg1.start_all_protocols = start_all_protocols
    run(section)
    assert kwargs_of(tg1, "apply_traffic") == [{"wait_time": "changed"}]


def test_module_names_are_read_when_used(section, tg1, monkeypatch, caplog):
    class OtherError(Exception):
        pass
    monkeypatch.setattr(rig, "OrvaneTgnError", OtherError)
    monkeypatch.setattr(rig, "banner", lambda text: "<<%s>>" % text)
    error = OtherError("now caught")
    tg1.failures["send_arp"] = error
    tg1.failures["clear_statistics"] = OrvaneTgnError("no longer caught")
    capture(caplog)
    assert run(section, end_on_failed_step=False) is ERRORED
    assert section.steps.details[5].exception is error and section.steps.details[5].result is FAILED
    assert section.steps.details[7].result is ERRORED
    assert "<<Checking for traffic outage/loss on all configured traffic streams>>" not in rig_lines(caplog)
    section2 = CommonSetup(parent=section.parent)
    del tg1.failures["clear_statistics"]
    run_subsection(section2, rig.initialize_traffic)
    assert "<<Checking for traffic outage/loss on all configured traffic streams>>" in rig_lines(caplog)


@pytest.mark.parametrize("name", ["initialize_traffic_tcl", "initialize_traffic", "profile_traffic",
                                  "stop_traffic_tcl", "stop_traffic"])
def test_entries_reject_calls_as_python_does(name):
    from test_rigging_module import _python_twin, _type_error
    f, twin = getattr(rig, name), _python_twin(name, "(self, testbed, steps)")
    for args, kwargs in [((), {}), ((1, 2), {}), ((1, 2, 3, 4), {}), ((1, 2, 3), {"bogus": 1}),
                         ((1, 2), {"self": 3})]:
        assert _type_error(f, *args, **kwargs) == _type_error(twin, *args, **kwargs)
