"""initialize_traffic_tcl and stop_traffic_tcl: bring-up and stop driven by
the traffic keys, through the connection left under the mapping alias."""
import pytest

import orvane.harness._rigging as rig
from kestro.trelvo import CommonCleanup, run_subsection
from orvane.harness.exceptions import OrvaneTgnError
from rigging_helpers import capture, rig_lines
from traffic_helpers import ERRORED, FAILED, PASSED, PASSX, POINTER, SKIPPED, ops

KEYS = {
    "tgn_enable": True,
    "tgn_skip_configuration": False,
    "tgn_routing_threshold": 3,
    "tgn_first_sample_threshold": 4,
    "tgn_traffic_loss_tolerance_percentage": 5,
    "tgn_disable_traffic_post_execution": True,
    "tgn_custom_key": ["kept"],
}

STEPS = [
    ("Connect to TGN 'TG1' and load configuration", "Successfully connected to TGN TG1"),
    ("Learn traffic configuration on TGN 'TG1'", "Successfully learnt traffic configuration on TGN TG1"),
    ("Start routing engine on TGN 'TG1'", "Successfully started routing engine on TGN 'TG1'"),
    ("Initialize TGN ARP, ND, PIM on TGN 'TG1'", "Successfully initialized ARP, ND, PIM on TGN 'TG1'"),
    ("Start TGN traffic on TGN 'TG1'", "Successfully started traffic on TGN 'TG1'"),
    ("Collecting first sample of traffic rates on TGN 'TG1'",
     "Successfully collected first sample of traffic rates on TGN 'TG1'"),
    ("Collect reference traffic rates on TGN 'TG1'", "Successfully collected reference traffic rates on TGN 'TG1'"),
    ("Validate traffic loss (if any) is within expected tolerance: 5% on TGN 'TG1'",
     "Successfully validated traffic loss is within expected tolerance on TGN 'TG1'"),
]
CONN_OPS = ["learn_traffic_streams", "start_routing", "initialize_tgn_ArpNdPim", "start_traffic",
            "get_current_packet_rate", "get_reference_packet_rate", "check_traffic_loss"]


class Clock(object):
    def __init__(self):
        self.slept = []

    def sleep(self, seconds):
        self.slept.append(seconds)


@pytest.fixture
def clock(monkeypatch):
    c = Clock()
    monkeypatch.setattr(rig, "time", c)
    return c


@pytest.fixture
def tg1(tgn_testbed):
    return tgn_testbed.devices["TG1"]


@pytest.fixture
def section(tgn_setup, clock):
    tgn_setup.parent.tgn_keys = dict(KEYS)
    tgn_setup.parent.mapping_data["devices"]["TG1"] = {"context": "tg", "mapping": {"tg": "a"}}
    return tgn_setup


def bring_up(section, **kw):
    return run_subsection(section, rig.initialize_traffic_tcl, **kw)


def steps_of(section):
    return [(s.name, s.result, s.reason) for s in section.steps]


def test_eight_steps_on_the_alias_connection(section, tg1, clock, generator_file, caplog):
    capture(caplog)
    assert bring_up(section) is PASSED
    assert steps_of(section) == [(t, PASSED, ok) for t, ok in STEPS]
    assert tg1.calls[0] == ("connect", {"via": "a", "alias": "tg", "config": str(generator_file)})
    conn = tg1.tg
    assert conn.via == "a" and conn.connected
    assert [(n, kw) for n, kw in conn.calls] == [(n, {"first_sample": True} if n == "get_current_packet_rate" else {})
                                                for n in CONN_OPS]
    assert clock.slept == [3, 4]
    # every key set on the device, in the mapping's order
    assert [k for k in vars(tg1) if k in KEYS] == list(KEYS)
    assert tg1.tgn_custom_key is KEYS["tgn_custom_key"]
    lines = rig_lines(caplog)
    assert lines == ["Starts the traffic", POINTER,
                     "Waiting 3 seconds after starting TGN routing engine.",
                     "Waiting 4 seconds after starting traffic for steady state to be reached"]
    gen = tg1.generator
    assert gen.routing and gen.arp_nd_pim and gen.traffic_running and gen.reference == gen.first_sample


def test_skip_configuration_needs_no_datafile(section, tg1, clock, generator_file, caplog):
    section.parent.tgn_keys["tgn_skip_configuration"] = "yes"
    section.parent.config_data = None
    tg1.generator.load(str(generator_file))
    capture(caplog)
    assert bring_up(section) is PASSED
    assert section.steps.details[0].name == "Connect to TGN 'TG1'"
    assert tg1.calls[0] == ("connect", {"via": "a", "alias": "tg"})
    banner = [line for line in rig_lines(caplog) if "User has elected" in line]
    assert len(banner) == 1
    assert "User has elected to skip loading configuration on TGN 'TG1'." in banner[0]
    assert "assuming that TGN 'TG1' has been correctly" in banner[0]
    assert "configured by user prior to launching Orvane." in banner[0]


def test_an_empty_config_is_not_passed(section, tg1):
    section.parent.config_data = {"devices": {"TG1": {1: {"config": ""}}}}
    bring_up(section)
    assert section.steps.details[0].name == "Connect to TGN 'TG1' and load configuration"
    assert tg1.calls[0] == ("connect", {"via": "a", "alias": "tg"})


@pytest.mark.parametrize("config_data, result, reason", [
    (None, SKIPPED, "Device configuration datafile not provided."),
    ({}, SKIPPED, "Device configuration datafile not provided."),
    ({"devices": {"R1": {}}}, SKIPPED, "TGN 'TG1' information not found in configuration datafile"),
    ({"devices": {"TG1": {}}}, FAILED,
     "Multiple configuration files found for TGN 'TG1'. Only single configuration file loading supported."),
    ({"devices": {"TG1": {1: {"config": "a"}, 2: {"config": "b"}}}}, FAILED,
     "Multiple configuration files found for TGN 'TG1'. Only single configuration file loading supported."),
])
def test_configuration_checks_before_any_step(section, tg1, config_data, result, reason):
    section.parent.config_data = config_data
    assert bring_up(section) is result
    assert section.reason == reason and len(section.steps) == 0 and tg1.calls == []


def test_traffic_not_enabled_looks_up_no_device(section, caplog):
    section.parent.tgn_keys["tgn_enable"] = 0

    class Testbed(object):
        def find_devices(self, **kw):
            raise AssertionError("looked up")
    capture(caplog)
    assert bring_up(section, testbed=Testbed()) is SKIPPED
    assert section.reason == "Traffic not enabled; 'tgn_enable' is set to False"
    assert rig_lines(caplog) == ["Starts the traffic", POINTER]


@pytest.mark.parametrize("function", [rig.initialize_traffic_tcl, rig.stop_traffic_tcl])
def test_no_generator_is_the_final_skip(section, tgn_testbed, function):
    tgn_testbed.find_devices = lambda **kw: []
    assert run_subsection(section, function) is SKIPPED
    assert section.reason == "No traffic generator devices has been found in the testbed."


@pytest.mark.parametrize("mapping", ["absent", {"devices": {"R1": {}}}])
@pytest.mark.parametrize("function", [rig.initialize_traffic_tcl, rig.stop_traffic_tcl])
def test_unlisted_generator_skips(section, tg1, mapping, function):
    if mapping == "absent":
        del section.parent.mapping_data
    else:
        section.parent.mapping_data = mapping
    assert run_subsection(section, function) is SKIPPED
    assert section.reason == "TGN 'TG1' information not found in mapping datafile"
    assert tg1.calls == []  # not asked whether it is connected


@pytest.mark.parametrize("keys, error", [(None, TypeError), ({}, KeyError), ({"tgn_enable": 1, 3: "x"}, TypeError)])
def test_bad_traffic_keys_end_the_subsection(section, keys, error):
    section.parent.tgn_keys = keys
    assert bring_up(section) is ERRORED and isinstance(section.exception, error)


@pytest.mark.parametrize("operation, index", [(op, i + 1) for i, op in enumerate(CONN_OPS)])
def test_operation_failures(section, tg1, operation, index, end_on_failed_step):
    error = OrvaneTgnError(operation + " refused")
    tg1.failures[operation] = error
    bring_up(section, end_on_failed_step=end_on_failed_step)
    step = section.steps.details[index]
    texts = {
        "learn_traffic_streams": "Aborting subsection: Unable to learn traffic configuration on TGN 'TG1'",
        "start_routing": "Aborting subsection: Unable to start routing engine on TGN 'TG1'",
        "initialize_tgn_ArpNdPim": "Warning - Unable to initialize ARP, ND, PIM on TGN TG1 - continuing execution",
        "start_traffic": "Aborting subsection: Unable to start traffic on TGN 'TG1'",
        "get_current_packet_rate": "Aborting subsection: Unable to colled first sample of traffic rates on TGN 'TG1'",
        "get_reference_packet_rate": "Aborting subsection: Unable to collect reference traffic rates on TGN 'TG1'",
        "check_traffic_loss": "Aborting subsection: Unexpected traffic loss is observed on TGN 'TG1'",
    }
    expected = PASSX if operation == "initialize_tgn_ArpNdPim" else FAILED
    assert (step.result, step.reason, step.exception) == (expected, texts[operation], error)
    ends = end_on_failed_step and expected is FAILED
    assert len(section.steps) == (index + 1 if ends else 8)


def test_a_failed_connect_never_reaches_another_devices_connection(section, tg1, add_tgn, tgn_testbed,
                                                                   generator_file, end_on_failed_step):
    tg2 = add_tgn("TG2", connections={"b": {}}, failures={"connect": OrvaneTgnError("unreachable")})
    section.parent.mapping_data["devices"]["TG2"] = {"context": "tg", "mapping": {"tg": "b"}}
    section.parent.config_data["devices"]["TG2"] = {1: {"config": str(generator_file)}}
    tgn_testbed.find_devices = lambda **kw: [tg1, tg2]
    assert bring_up(section, end_on_failed_step=end_on_failed_step) in (FAILED, ERRORED)
    first = section.steps.details[8]
    assert (first.name, first.result, first.reason) == (
        "Connect to TGN 'TG2' and load configuration", FAILED, "Aborting subsection: Unable to connect to TGN 'TG2'")
    assert len(tg1.tg.calls) == len(CONN_OPS)  # nothing more on TG1's connection
    if not end_on_failed_step:
        step = section.steps.details[9]
        assert step.result is ERRORED and isinstance(step.exception, RuntimeError)
        assert "TG2" in str(step.exception) and "'tg'" in str(step.exception)


def test_the_tolerance_is_read_when_step_eight_is_named(section, tg1):
    original = tg1.connect

    def connect(**kw):
        conn = original(**kw)
        tg1.tgn_traffic_loss_tolerance_percentage = 0.5
        return conn
    tg1.connect = connect
    bring_up(section)
    assert section.steps.details[7].name == "Validate traffic loss (if any) is within expected tolerance: 0.5% on TGN 'TG1'"
    assert section.steps.details[7].result is FAILED  # ipv6-west loses 2%


# -- stop_traffic_tcl

@pytest.fixture
def brought_up(section, tg1, add_tgn, tgn_testbed, generator_file):
    """TG1 and TG2 brought up by the traffic keys; the cleanup section."""
    tg2 = add_tgn("TG2", connections={"b": {}})
    section.parent.mapping_data["devices"]["TG2"] = {"context": "tg", "mapping": {"tg": "b"}}
    section.parent.config_data["devices"]["TG2"] = {1: {"config": str(generator_file)}}
    tgn_testbed.find_devices = lambda **kw: [tg1, tg2]
    assert bring_up(section) is PASSED
    return tg1, tg2, CommonCleanup(parent=section.parent)


def stop(cleanup):
    return run_subsection(cleanup, rig.stop_traffic_tcl)


def test_stop_on_each_connection_without_steps(brought_up, caplog):
    tg1, tg2, cleanup = brought_up
    capture(caplog)
    assert stop(cleanup) is PASSED and cleanup.reason is None and len(cleanup.steps) == 0
    for device in (tg1, tg2):
        assert device.tg.calls[-1] == ("stop_traffic", {})
        assert not device.generator.traffic_running
        assert "stop_traffic" not in ops(device)  # never on the device itself
    assert rig_lines(caplog) == ["Stops the traffic", POINTER, "Stopping traffic", "Stopping traffic"]


def test_keep_running_skips_before_any_stop(brought_up):
    tg1, tg2, cleanup = brought_up
    cleanup.parent.tgn_keys["tgn_disable_traffic_post_execution"] = ""
    assert stop(cleanup) is SKIPPED
    assert cleanup.reason == "User has elected *NOT* to stop traffic after Orvane execution completes."
    assert tg1.generator.traffic_running and tg2.generator.traffic_running


def test_connection_is_taken_before_the_key(brought_up):
    tg1, tg2, cleanup = brought_up
    cleanup.parent.tgn_keys["tgn_disable_traffic_post_execution"] = False
    cleanup.parent.mapping_data["devices"]["TG1"]["context"] = "nowhere"
    assert stop(cleanup) is ERRORED and isinstance(cleanup.exception, AttributeError)


def test_not_connected_skips(brought_up):
    tg1, tg2, cleanup = brought_up
    tg2.disconnect()
    assert stop(cleanup) is SKIPPED and cleanup.reason == "TGN 'TG2' not connected."
    assert not tg1.generator.traffic_running  # TG1 was stopped first


def test_failed_stop_fails_the_section(brought_up):
    tg1, tg2, cleanup = brought_up
    error = OrvaneTgnError("stuck")
    tg1.failures["stop_traffic"] = error
    assert stop(cleanup) is FAILED
    assert (cleanup.reason, cleanup.exception) == ("Unable to stop traffic after Orvane execution.", error)
    assert tg2.tg.calls[-1][0] != "stop_traffic" and tg2.generator.traffic_running


def test_other_stop_errors_pass(brought_up):
    tg1, tg2, cleanup = brought_up
    error = RuntimeError("lost")
    tg1.failures["stop_traffic"] = error
    assert stop(cleanup) is ERRORED and cleanup.exception is error


@pytest.mark.parametrize("entry, error", [({"mapping": {"tg": "a"}}, KeyError), ({"context": "tg"}, KeyError),
                                          ({"context": "tg", "mapping": {"x": "a"}}, KeyError)])
def test_mapping_entry_lookups_end_the_subsection(section, tg1, entry, error):
    section.parent.mapping_data["devices"]["TG1"] = entry
    assert bring_up(section) is ERRORED and isinstance(section.exception, error)
    assert len(section.steps) == 0 and tg1.calls == []


@pytest.mark.parametrize("keys", ["absent", {"tgn_enable": True}])
def test_stop_needs_the_post_execution_key(brought_up, keys):
    tg1, tg2, cleanup = brought_up
    if keys == "absent":
        del cleanup.parent.tgn_keys
    else:
        cleanup.parent.tgn_keys = keys
    assert stop(cleanup) is ERRORED
    assert isinstance(cleanup.exception, AttributeError if keys == "absent" else KeyError)
    assert tg1.generator.traffic_running
