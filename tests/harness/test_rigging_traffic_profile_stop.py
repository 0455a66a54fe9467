"""profile_traffic (the current traffic profile saved and compared with the
golden one) and stop_traffic (protocols and traffic stopped, the
configuration removed on request)."""
import logging

import pytest
from prettytable import PrettyTable

import orvane.harness._rigging as rig
from kestro.trelvo import run_subsection
from orvane.harness.exceptions import OrvaneTgnError
from rigging_helpers import capture, rig_lines
from traffic_helpers import (ERRORED, FAILED, PASSED, POINTER, SKIPPED, kwargs_of, ops,
                             set_options, step_names)

CONNECT = "Connect to traffic generator device '{}'"
CREATE = "Create and save traffic profile of configured streams on traffic generator device '{}'"
COMPARE = "Compare current traffic profile to golden traffic profile for traffic generator device '{}"
MATCH = "Verified key, values between current traffic profile and golden traffic profile match"
NO_GOLDEN = "SKIP: 'tgn_golden_profile' not provided."


@pytest.fixture
def tg1(tgn_testbed, generator_file):
    device = tgn_testbed.devices["TG1"]
    device.connections["tgn"] = {"config": str(generator_file)}  # configured generator
    return device


@pytest.fixture
def section(tgn_setup, run_dir):
    set_options(tgn_setup.parent)
    return tgn_setup


@pytest.fixture
def cleanup(tgn_cleanup, run_dir):
    set_options(tgn_cleanup.parent)
    return tgn_cleanup


def profile(section, **kw):
    return run_subsection(section, rig.profile_traffic, **kw)


def steps_of(section):
    return [(s.name, s.result, s.reason) for s in section.steps]


def mapped_generator(add_tgn, section, name, generator_file):
    device = add_tgn(name, connections={"tgn": {"config": str(generator_file)}})
    section.parent.mapping_data["devices"][name] = {"context": "tgn", "mapping": {"tgn": "tgn"}}
    return device


# -- profile_traffic

def test_without_golden_profile_the_first_device_ends_the_section(section, tg1, add_tgn,
                                                                  generator_file, run_dir, caplog):
    tg2 = mapped_generator(add_tgn, section, "TG2", generator_file)
    del section.parent.tgn_profile_traffic_loss_tolerance  # not read without a golden profile
    section.parent.tgn_golden_profile = ""
    section.parent.testbed.find_devices = lambda **kw: [tg1, tg2]
    first, second = tg1, tg2
    capture(caplog)
    assert profile(section) is PASSED
    assert section.reason == NO_GOLDEN
    n = first.name
    assert steps_of(section)[:2] == [
        (CONNECT.format(n), PASSED, "Successfully connected to traffic generator device '%s'" % n),
        (CREATE.format(n), PASSED, "Saved traffic profile to runtime logs")]
    assert [s.name for s in section.steps] == [CONNECT.format(n), CREATE.format(n), COMPARE.format(n)]
    assert section.steps.details[2].result is None  # the section's signal went through untouched
    assert second.calls == []
    saved = (run_dir / "golden_traffic_profile").read_text()
    assert "ipv4-east" in saved and "Outage (seconds)" in saved
    lines = rig_lines(caplog)
    assert lines[:2] == ["Create profile of traffic streams and compare to golden profile", POINTER]
    assert "Successfully created snapshot profile of traffic streams configured on traffic generator device '%s'" % n in lines


@pytest.mark.parametrize("clear", [True, False, "False", None])
def test_table_keywords_pass_the_options_unchanged(section, tg1, clear):
    section.parent.tgn_disable_profile_clear_stats = clear
    profile(section)
    assert kwargs_of(tg1, "create_traffic_streams_table") == [
        {"set_golden": True, "clear_stats": clear, "clear_stats_time": 19}]


def golden_from_a_first_run(section, run_dir, tmp_path):
    """Run once without a golden profile and keep the table it saved."""
    profile(section)
    golden = tmp_path / "golden.txt"
    golden.write_text((run_dir / "golden_traffic_profile").read_text())
    section.parent.tgn_golden_profile = str(golden)
    from kestro.trelvo import CommonSetup
    return CommonSetup(parent=section.parent)


def test_golden_profile_compared_within_the_tolerances(section, tg1, run_dir, tmp_path, caplog, monkeypatch):
    again = golden_from_a_first_run(section, run_dir, tmp_path)
    saved = []
    real = rig.pickle_traffic
    monkeypatch.setattr(rig, "pickle_traffic", lambda *a, **kw: saved.append((a, kw)) or real(*a, **kw))
    capture(caplog)
    assert profile(again) is PASSED
    assert steps_of(again)[2] == (COMPARE.format("TG1"), PASSED, MATCH)
    [(args, kw)] = saved
    assert args == () and set(kw) == {"tgn_profile", "tgn_profile_name"}
    assert kw["tgn_profile_name"] == "golden_traffic_profile" and isinstance(kw["tgn_profile"], PrettyTable)
    [compare] = kwargs_of(tg1, "compare_traffic_profile")
    assert compare["profile1"] is kw["tgn_profile"]
    assert (compare["loss_tolerance"], compare["rate_tolerance"]) == (1.0, 1.0)
    tables = [r.msg for r in caplog.records if r.name == rig.log.name and isinstance(r.msg, PrettyTable)]
    assert tables == [compare["profile2"]]
    assert any("User Provided Golden Traffic Profile" in line for line in rig_lines(caplog))


def test_differences_are_logged_and_fail_without_the_error(section, tg1, run_dir, tmp_path, caplog,
                                                           end_on_failed_step):
    again = golden_from_a_first_run(section, run_dir, tmp_path)
    tg1.generator.streams["ipv6-west"]["loss"] = 9.0
    capture(caplog)
    assert profile(again, end_on_failed_step=end_on_failed_step) is FAILED
    step = again.steps.details[2]
    assert (step.result, step.reason, step.exception) == (
        FAILED, "Unexpected differences while comparing current traffic to golden traffic profile", None)
    errors = [r.msg for r in caplog.records if r.name == rig.log.name and r.levelno == logging.ERROR]
    assert len(errors) == 1 and isinstance(errors[0], OrvaneTgnError) and "ipv6-west" in str(errors[0])


def test_golden_directory_without_branch_fails_step_three(section, tg1, add_tgn, generator_file,
                                                         tmp_path, monkeypatch):
    monkeypatch.delenv("BRANCH", raising=False)
    tg2 = mapped_generator(add_tgn, section, "TG2", generator_file)
    section.parent.tgn_golden_profile = str(tmp_path)
    assert profile(section, end_on_failed_step=False) is FAILED
    for device in (tg1, tg2):
        step = [s for s in section.steps if s.name == COMPARE.format(device.name)][0]
        assert (step.result, step.reason) == (FAILED, "Error while unpacking golden traffic profile into table format")
        assert str(step.exception) == "Golden traffic profile is a directory, branch information not provided"
        assert "compare_traffic_profile" not in ops(device)
    assert len(section.steps) == 6


def test_no_table_of_its_own_fails_step_three(section, tg1, add_tgn, generator_file, run_dir, tmp_path,
                                              end_on_failed_step):
    again = golden_from_a_first_run(section, run_dir, tmp_path)
    tg2 = mapped_generator(add_tgn, section, "TG2", generator_file)
    section.parent.testbed.find_devices = lambda **kw: [tg1, tg2]
    failing = tg2  # the device before it made a table
    failing.failures["create_traffic_streams_table"] = OrvaneTgnError("no statistics")
    profile(again, end_on_failed_step=end_on_failed_step)
    create = [s for s in again.steps if s.name == CREATE.format(failing.name)][0]
    assert (create.result, create.reason) == (
        FAILED, "Error while creating snapshot profile of traffic stream configured on traffic "
                "generator device '%s'" % failing.name)
    assert str(create.exception) == "no statistics"
    compare = [s for s in again.steps if s.name == COMPARE.format(failing.name)]
    if end_on_failed_step:
        assert compare == []
    else:
        assert [(s.result, s.reason) for s in compare] == [
            (FAILED, "Traffic profile of traffic generator device '%s' was not created" % failing.name)]
    assert "compare_traffic_profile" not in ops(failing)
    assert [s.result for s in again.steps if s.name == COMPARE.format("TG1")] == [PASSED]


def test_save_errors_of_any_kind_fail_step_two(section, tg1, monkeypatch):
    error = PermissionError("read-only run directory")

    def refuse(**kw):
        raise error
    monkeypatch.setattr(rig, "pickle_traffic", refuse)
    profile(section, end_on_failed_step=False)
    step = section.steps.details[1]
    assert (step.result, step.reason, step.exception) == (
        FAILED, "Error while saving golden traffic profile to runtime logs", error)


# -- stop_traffic

def stop(section, **kw):
    return run_subsection(section, rig.stop_traffic, **kw)


STOP_STEPS = [
    ("Connect to traffic generator device 'TG1'", "Successfully connected to traffic generator device 'TG1'"),
    ("Stop protocols on traffic generator device 'TG1'",
     "Successfully stopped all protocols on traffic generator device 'TG1'"),
    ("Stop L2/L3 traffic on traffic generator device 'TG1'",
     "Successfully stopped L2/L3 traffic on traffic generator device 'TG1'"),
    ("Remove configuration on traffic generator device 'TG1'",
     "Successfully removed configuration on traffic generator device 'TG1'"),
]


@pytest.mark.parametrize("remove, count", [(None, 3), (False, 3), ("", 3), (True, 4), ("False", 4)])
def test_stop_steps_and_the_removal_switch(cleanup, tg1, remove, count, caplog):
    cleanup.parent.tgn_remove_configuration = remove
    tg1.generator.protocols_up = tg1.generator.traffic_running = True
    capture(caplog)
    assert stop(cleanup) is PASSED
    assert steps_of(cleanup) == [(t, PASSED, ok) for t, ok in STOP_STEPS[:count]]
    expected = [("connect", {"via": "tgn"}), ("stop_all_protocols", {"wait_time": 41}),
                ("stop_traffic", {"wait_time": 42}), ("remove_configuration", {"wait_time": 43})]
    assert tg1.calls == expected[:count]
    assert not tg1.generator.protocols_up and not tg1.generator.traffic_running
    assert tg1.generator.loaded is (count == 3)
    assert rig_lines(caplog) == ["Stop protocols and traffic on traffic generator", POINTER]


@pytest.mark.parametrize("operation, index, reason", [
    ("connect", 0, "Error while connecting to traffic generator device 'TG1'"),
    ("stop_all_protocols", 1, "Error while stoping all protocols on traffic generator device 'TG1'"),
    ("stop_traffic", 2, "Unable to stop L2/L3 traffic on traffic generator device 'TG1'"),
    ("remove_configuration", 3, "Unable to remove configuration on traffic generator device 'TG1'"),
])
def test_stop_failures(cleanup, tg1, operation, index, reason, end_on_failed_step):
    cleanup.parent.tgn_remove_configuration = True
    error = OrvaneTgnError(operation + " refused")
    tg1.failures[operation] = error
    assert stop(cleanup, end_on_failed_step=end_on_failed_step) is FAILED
    step = cleanup.steps.details[index]
    assert (step.result, step.reason, step.exception) == (FAILED, reason, error)
    # a failed connect does not keep the later steps from being opened
    assert len(cleanup.steps) == (index + 1 if end_on_failed_step else 4)


def test_stop_waits_read_inside_their_steps(cleanup, tg1):
    del cleanup.parent.tgn_stop_traffic_time
    assert stop(cleanup) is ERRORED
    assert step_names(cleanup)[-1] == "Stop L2/L3 traffic on traffic generator device 'TG1'"
    assert cleanup.steps.details[-1].result is ERRORED and isinstance(cleanup.exception, AttributeError)


@pytest.mark.parametrize("function, rolled_up", [(rig.profile_traffic, FAILED), (rig.stop_traffic, SKIPPED)])
def test_option_driven_skips(cleanup, tg1, add_tgn, tgn_testbed, function, rolled_up):
    tg9 = add_tgn("TG9")
    tgn_testbed.find_devices = lambda **kw: [tg1, tg9]
    cleanup.parent.tgn_golden_profile = "no-such-golden-file"  # TG1's step 3 fails, the loop goes on
    assert run_subsection(cleanup, function) is rolled_up  # the skip, or TG1's failed step rolled up
    assert cleanup.reason == "Traffic generator devices not specified in --devices"
    assert len(cleanup.steps) == 3 and tg9.calls == []
    tgn_testbed.find_devices = lambda **kw: []
    fresh = type(cleanup)(parent=cleanup.parent)
    assert run_subsection(fresh, function) is SKIPPED
    assert fresh.reason == "Traffic generator devices not found in testbed YAML" and len(fresh.steps) == 0


def test_absent_mapping_data_is_the_lookup_error(cleanup, tg1):
    del cleanup.parent.mapping_data
    assert stop(cleanup) is ERRORED and isinstance(cleanup.exception, AttributeError)


def test_golden_reader_and_logger_are_read_when_used(section, tg1, monkeypatch, caplog):
    import logging as std_logging
    tg1.connect(via="tgn")
    table = tg1.create_traffic_streams_table(set_golden=True, clear_stats=False, clear_stats_time=0)
    asked = []
    monkeypatch.setattr(rig, "unpickle_traffic", lambda path: asked.append(path) or table)
    other = std_logging.getLogger("bench.other")
    monkeypatch.setattr(rig, "log", other)
    section.parent.tgn_golden_profile = "golden-by-name"
    caplog.set_level(std_logging.INFO, logger="bench.other")
    assert profile(section) is PASSED
    assert asked == ["golden-by-name"]
    assert kwargs_of(tg1, "compare_traffic_profile")[0]["profile2"] is table
    assert [r.msg for r in caplog.records if r.name == "bench.other"][-1] is table


def test_keyboard_interrupt_is_never_swallowed(cleanup, tg1):
    tg1.failures["stop_all_protocols"] = KeyboardInterrupt()
    with pytest.raises(KeyboardInterrupt):
        stop(cleanup, end_on_failed_step=False)
    assert cleanup.steps.details[1].result is ERRORED  # the step's exit saw it and passed it on
