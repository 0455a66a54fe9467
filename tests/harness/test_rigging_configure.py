"""configure: the records built from the configuration datafile, the
setup/cleanup selection, template rendering, the summary box and the
section's result."""
import json
import logging
import types

import pytest

from kestro import results
from kestro.trelvo import CommonCleanup, CommonSetup, Section, run_subsection
from orvane.harness import _rigging as rig
from rigging_helpers import box, box_texts, capture, rig_lines

PH_KEYS = ["device", "source", "destination", "invalid", "type", "rendered", "sleep", "config_file",
           "verify", "sequence"]
TEMPLATE_KEYS = ["device", "sleep", "rendered", "type", "config_file", "configure_arguments", "verify",
                 "sequence"]
COPY_KEYS = ["device", "source", "destination", "invalid", "sleep", "config_file", "verify"]


@pytest.fixture
def applied(monkeypatch):
    """pcall_configure replaced: the device_dict it was given."""
    got = []
    monkeypatch.setattr(rig, "pcall_configure", lambda device_dict: got.append(device_dict))
    return got


def run(section, data):
    section.parent.config_data = data
    outcome = run_subsection(section, rig.configure)
    return outcome


def test_records_of_the_three_kinds(setup_section, testbed, templates, applied):
    invalid, verify, cargs, vrf = ["Error"], {"method": "m.f", "max_time": 1, "interval": 1}, {"a": 1}, {}
    data = {"devices": {
        "R2": {1: {"config": "cfg/base.cfg", "invalid": invalid, "verify": verify, "vrf": vrf, "sleep": 2},
               3: {"jinja2_config": str(templates / "intf.j2"), "jinja2_arguments": {"name": "e1"},
                   "configure_arguments": cargs, "vrf": "mgmt", "config": "ignored"}},
        "R1": {2: {"config": "cfg/base.cfg"}},
        "TG1": {7: {"config": "x"}},
    }}
    assert run(setup_section, data) is results.Passed
    (dd,) = applied
    assert list(dd) == ["R1", "R2"]
    r1, r2 = dd["R1"], dd["R2"]
    assert [len(r1), len(r2)] == [4, 4]  # 1, 2, 3 and TG1's 7
    dev1, dev2 = testbed.devices["R1"], testbed.devices["R2"]
    ph = r1[0]
    assert list(ph) == PH_KEYS and ph == {"device": dev1, "source": "", "destination": "", "invalid": [],
                                          "type": None, "rendered": "", "sleep": 0, "config_file": "",
                                          "verify": "", "sequence": 1}
    assert r1[3]["sequence"] == 7 and r1[0]["invalid"] is not r1[3]["invalid"]
    copy = r2[0]
    assert list(copy) == COPY_KEYS + ["vrf"]
    assert copy["source"] == "tftp://10.9.9.9/cfg/base.cfg" and copy["destination"] == "running-config"
    assert copy["invalid"] is invalid and copy["verify"] is verify and copy["vrf"] is vrf
    assert copy["sleep"] == 2 and copy["config_file"] == "cfg/base.cfg" and copy["device"] is dev2
    plain = r1[1]
    assert list(plain) == COPY_KEYS and plain["invalid"] == [] and plain["verify"] is None
    tpl = r2[2]
    assert list(tpl) == TEMPLATE_KEYS + ["vrf"]
    assert tpl == {"device": dev2, "sleep": 0, "rendered": "interface e1\n description none\n",
                   "type": "jinja", "config_file": str(templates / "intf.j2"), "configure_arguments": cargs,
                   "verify": None, "sequence": 3, "vrf": "mgmt"}
    assert tpl["configure_arguments"] is cargs


def test_fresh_defaults_per_record(setup_section, templates, applied):
    run(setup_section, {"devices": {"R1": {1: {"config": "a"}, 2: {"config": "b"},
                                           3: {"jinja2_config": str(templates / "intf.j2"),
                                               "jinja2_arguments": {"name": "x"}},
                                           4: {"jinja2_config": str(templates / "intf.j2"),
                                               "jinja2_arguments": {"name": "y"}}}}})
    recs = applied[0]["R1"]
    assert recs[0]["invalid"] == [] and recs[0]["invalid"] is not recs[1]["invalid"]
    assert recs[2]["configure_arguments"] == {} and recs[2]["configure_arguments"] is not recs[3]["configure_arguments"]


@pytest.mark.parametrize("username, source", [("lab", "lab@10.9.9.9:/cfg/base.cfg"),
                                              (None, "10.9.9.9:/cfg/base.cfg")])
def test_junos_copy_records(setup_section, testbed, applied, username, source):
    setup_section.parent.mapping_data["devices"]["J1"] = {"mapping": {"cli": "vty"}}
    testbed.servers["tftp"]["username"] = username
    run(setup_section, {"devices": {"J1": {"1": {"config": "cfg/base.cfg"}}}})
    (rec,) = applied[0]["J1"]
    assert rec["source"] == source and rec["destination"] == ""


@pytest.mark.parametrize("section_class, applied_seqs", [
    (CommonSetup, [1, 3]),
    (CommonCleanup, [2]),
    (Section, [1, 2, 3]),
])
def test_setup_and_cleanup_selection(script, applied, section_class, applied_seqs):
    class Sub(section_class):
        pass

    data = {"devices": {"R1": {1: {"config": "a"}, 2: {"config": "b", "type": "cleanup"},
                               3: {"config": "c", "type": "setup"}, 4: {}, 5: None}}}
    run(Sub(parent=script), data)
    recs = applied[0]["R1"]
    assert [r["sequence"] if "sequence" in r else None for r in recs][3:] == [4, 5]
    got = [seq for seq, r in zip([1, 2, 3, 4, 5], recs) if r["config_file"]]
    assert got == applied_seqs


def test_cleanup_only_in_setup_still_reports_each_device(setup_section, applied, caplog):
    capture(caplog)
    assert run(setup_section, {"devices": {"R1": {1: {"config": "a", "type": "cleanup"}},
                                           "R2": {2: {"config": "b", "type": "cleanup"}}}}) is results.Passed
    assert all(not r["config_file"] for recs in applied[0].values() for r in recs)
    assert box_texts(caplog) == [
        "Configuration Summary",
        "Successfully applied the following configuration(s) on device: R1",
        "Successfully applied the following configuration(s) on device: R2"]
    assert rig_lines(caplog)[-1] == "Configuration applied on the following devices: R1, R2"


def test_success_box_sleep_and_final_lines(setup_section, templates, applied, sleeps, caplog):
    capture(caplog)
    tpl = str(templates / "intf.j2")
    data = {"sleep": 0, "devices": {"R2": {1: {"config": "cfg/base.cfg"},
                                           "2": {"jinja2_config": tpl, "jinja2_arguments": {"name": "a"}}},
                                    "R1": {3: {"config": "cfg/x.cfg"}}}}
    assert run(setup_section, data) is results.Passed
    assert box(caplog) == [
        ("info", "Configuration Summary"),
        ("info", "Successfully applied the following configuration(s) on device: R1"),
        ("info", "cfg/x.cfg (None)"),
        ("info", "Successfully applied the following configuration(s) on device: R2"),
        ("info", "cfg/base.cfg (None)"),
        ("info", "%s (2)" % tpl)]
    lines = rig_lines(caplog, "INFO")
    assert lines[:2] == ["Configure each device with the configuration provided in the 'Config datafile'",
                         "For more information visit Orvane configure section https://docs.example/harness/user/gettingstarted.html#configuration"]
    assert lines[-3:] == ["\n", "Sleeping for '0' seconds to make sure the configuration is stable. Sleeping "
                          "time can be adjusted in the configuration datafile",
                          "Configuration applied on the following devices: R1, R2"]
    assert sleeps == [0]


def test_no_global_sleep_no_wait(setup_section, applied, sleeps, caplog):
    capture(caplog)
    run(setup_section, {"devices": {"R1": {1: {"config": "a"}}}})
    assert sleeps == [] and not any("Sleeping" in l for l in rig_lines(caplog))


def test_global_sleep_not_a_number(setup_section, applied, caplog):
    capture(caplog)
    with pytest.raises(TypeError):
        setup_section.parent.config_data = {"sleep": "ten", "devices": {"R1": {1: {"config": "a"}}}}
        rig.configure(setup_section, setup_section.parent.testbed, None)
    assert "Successfully applied the following configuration(s) on device: R1" in box_texts(caplog)
    assert rig_lines(caplog)[-1].startswith("Sleeping for 'ten' seconds")


@pytest.mark.parametrize("data, exc, text", [
    ({"devices": {"R9": {1: {"config": "a"}}}}, Exception,
     "Couldn't configure 'R9' as it does notexists in the testbed file but is defined in the config datafile"),
    ({"devices": {"R1": {1: {"sleep": 1}}}}, KeyError, "'config'"),
    ({"devices": {"R1": {"1a": {"config": "a"}}}}, ValueError, "invalid literal for int() with base 10: '1a'"),
])
def test_datafile_errors_leave_configure(setup_section, applied, data, exc, text):
    setup_section.parent.config_data = data
    with pytest.raises(exc) as info:
        rig.configure(setup_section, setup_section.parent.testbed, None)
    assert type(info.value) is exc and str(info.value) == text
    assert applied == []


def test_type_neither_setup_nor_cleanup(setup_section, applied):
    assert run(setup_section, {"devices": {"R1": {1: {"config": "a", "type": "x"}}}}) is results.Failed
    assert setup_section.reason == "Configuration 'type' must be either setup or cleanup - not 'x'"
    assert setup_section.goto is None and applied == []


# ---------------------------------------------------------------- without a file server

@pytest.fixture
def no_server(testbed):
    testbed.servers.clear()


def test_no_server_and_copy_entries_errored(setup_section, templates, no_server, applied, caplog, monkeypatch):
    capture(caplog)
    monkeypatch.setattr(rig, "set_filetransfer_argument", None)
    data = {"devices": {"R1": {1: {"config": "a"}, 2: {"jinja2_config": str(templates / "intf.j2")}}}}
    assert run(setup_section, data) is results.Errored
    assert setup_section.reason == ("To copy the configuration to the devices, a server must be provided in the "
                                    "testbed datafile. Supported types: tftp")
    assert box(caplog)[1] == ("error", "- Can't proceed with configuration, Server info is missing from the testbed yaml file")
    assert applied == [] and not any("fullpath" in l for l in rig_lines(caplog))


def test_no_server_template_only_goes_on(setup_section, templates, no_server, applied, monkeypatch):
    monkeypatch.setattr(rig, "set_filetransfer_argument", None)  # never called
    data = {"devices": {"R2": {1: {"jinja2_config": str(templates / "intf.j2"), "jinja2_arguments": {"name": "a"}}}}}
    assert run(setup_section, data) is results.Passed
    assert applied[0]["R2"][0]["rendered"] == "interface a\n description none\n"


def test_no_server_template_with_a_config_value_errored(setup_section, templates, no_server, applied):
    data = {"devices": {"R2": {1: {"jinja2_config": str(templates / "intf.j2"),
                                   "jinja2_arguments": {"name": "config"}}}}}
    assert run(setup_section, data) is results.Errored and applied == []


@pytest.mark.parametrize("data", [None, {}, {"sleep": 1}, {"devices": {"R1": {1: {"cfg": "x"}}}}])
def test_no_server_nothing_to_apply_skipped(setup_section, no_server, applied, caplog, data):
    capture(caplog)
    assert run(setup_section, data) is results.Skipped
    assert setup_section.reason == "No configuration to be applied on any device"
    assert box(caplog)[1:] == [("warning", "- No configuration to apply on any device")]


def test_server_and_no_datafile_prepares_then_skips(setup_section, testbed, applied):
    assert run(setup_section, None) is results.Skipped
    assert testbed.devices["R1"].filetransfer_attributes["server_address"] == "10.9.9.9"


def test_empty_device_mappings_give_an_empty_dict(setup_section, applied, caplog):
    capture(caplog)
    assert run(setup_section, {"devices": {"R1": {}, "R2": {}}}) is results.Passed
    assert applied == [{}]
    assert rig_lines(caplog)[-1] == "Configuration applied on the following devices: "


# ---------------------------------------------------------------- templates

def test_loader_called_with_path_file_and_arguments(setup_section, testbed, templates, applied, monkeypatch, tmp_path):
    calls = []
    api = types.SimpleNamespace(load_jinja_template=lambda **kw: calls.append(kw) or "text")
    monkeypatch.setattr(type(testbed.devices["R1"]), "api", property(lambda self: api))
    monkeypatch.chdir(tmp_path)
    run(setup_section, {"devices": {"R1": {1: {"jinja2_config": "templates/intf.j2",
                                               "jinja2_arguments": {"name": "a", "x": [1]}}}}})
    assert calls == [{"path": str(templates), "file": "intf.j2", "name": "a", "x": [1]}]
    assert list(calls[0]) == ["path", "file", "name", "x"]


@pytest.mark.parametrize("arguments, error", [
    ({"path": "/etc"}, "got multiple values for keyword argument 'path'"),
    ({"file": "x"}, "got multiple values for keyword argument 'file'"),
    (None, "argument after ** must be a mapping, not NoneType"),
    ({1: "a"}, "keywords must be strings"),
    ({"name": "a", "unknown": {"community": "public"}}, None),
])
def test_template_failures_fail_the_section_with_the_jump(setup_section, templates, applied, caplog,
                                                          arguments, error):
    capture(caplog)
    entry = {"jinja2_config": str(templates / ("snmp.j2" if error is None else "intf.j2"))}
    entry["jinja2_arguments"] = arguments
    assert run(setup_section, {"devices": {"R1": {5: entry}}}) is results.Failed
    assert setup_section.reason is None and setup_section.goto == ["common_cleanup"]
    (rec,) = [r for r in caplog.records if r.name == rig.log.name and r.levelno == logging.ERROR]
    head, _, payload = rec.getMessage().partition("\n")
    assert head == "Provided Jinja2 file %s is not valid for device R1 seq 5 with jinja2_arguments" % entry["jinja2_config"]
    assert rec.exc_info is not None
    if error:
        assert error in str(rec.exc_info[1]) and isinstance(rec.exc_info[1], TypeError)
    assert applied == []
    assert payload == json.dumps({1: "a"} if arguments == {1: "a"} else
                                 {"name": "a", "unknown": {"community": "***"}} if error is None else arguments)


def test_template_failure_line_masks_secrets_at_any_depth(setup_section, templates, applied, caplog):
    capture(caplog)
    secret = "S3cr3t-value"
    arguments = {"name": "a", "Password": secret, "auth": {"snmp_community": secret, "api_TOKEN": [secret],
                                                            "list": [{"secret_key": secret, "ok": 1}]},
                 "when": object(), ("t", 1): 2}
    entry = {"jinja2_config": str(templates / "broken.j2"), "jinja2_arguments": arguments}
    assert run(setup_section, {"devices": {"R1": {1: entry}}}) is results.Failed
    text = "\n".join(r.getMessage() for r in caplog.records)
    assert secret not in text
    payload = json.loads(rig_lines(caplog, "ERROR")[0].split("\n", 1)[1])
    assert payload["Password"] == "***" and payload["auth"]["snmp_community"] == "***"
    assert payload["auth"]["api_TOKEN"] == "***" and payload["auth"]["list"] == [{"secret_key": "***", "ok": 1}]
    assert payload["when"].startswith("<object object") and payload["('t', 1)"] == 2


def test_template_path_not_a_path_shows_none(setup_section, applied, caplog):
    capture(caplog)
    assert run(setup_section, {"devices": {"R1": {1: {"jinja2_config": 12}}}}) is results.Failed
    assert rig_lines(caplog, "ERROR") == ["Provided Jinja2 file None is not valid for device R1 seq 1 with "
                                          "jinja2_arguments\nnull"]


def test_template_missing_file_carries_the_traceback(setup_section, templates, applied, caplog):
    capture(caplog)
    from kestro.trelvo.signals import ResultSignal
    import jinja2

    entry = {"jinja2_config": str(templates / "none.j2"), "jinja2_arguments": {"name": "a"}}
    setup_section.parent.config_data = {"devices": {"R1": {1: entry}}}
    with pytest.raises(ResultSignal) as info:
        rig.configure(setup_section, setup_section.parent.testbed, None)
    (rec,) = [r for r in caplog.records if r.levelno == logging.ERROR]
    assert isinstance(rec.exc_info[1], jinja2.TemplateNotFound)
    assert "Traceback" in logging.Formatter().format(rec)
    assert info.value.__context__ is rec.exc_info[1]  # failed inside the handler
    assert info.value.result is results.Failed and info.value.reason is None
    debug = rig_lines(caplog, "DEBUG")
    assert debug == ["fullpath: " + entry["jinja2_config"], "path: " + str(templates)]


# ---------------------------------------------------------------- applying fails

def test_apply_failure_names_every_device(setup_section, monkeypatch, caplog):
    capture(caplog)
    err = RuntimeError("R2 refused")

    def boom(device_dict):
        raise err

    monkeypatch.setattr(rig, "pcall_configure", boom)
    assert run(setup_section, {"devices": {"R2": {1: {"config": "a"}}, "R1": {1: {"config": "b"}}}}) is results.Failed
    assert setup_section.reason == "R2 refused" and setup_section.goto == ["common_cleanup"]
    assert box(caplog)[1:] == [("error", "Failed in applying configuration(s) on one of the devices 'R1, R2'")]
    (rec,) = [r for r in caplog.records if r.name == rig.log.name and r.levelno == logging.ERROR]
    assert rec.getMessage() == "Failed to configure devices" and rec.exc_info[1] is err


def test_interruption_of_the_apply_not_caught(setup_section, monkeypatch):
    def stop(device_dict):
        raise KeyboardInterrupt

    monkeypatch.setattr(rig, "pcall_configure", stop)
    setup_section.parent.config_data = {"devices": {"R1": {1: {"config": "a"}}}}
    with pytest.raises(KeyboardInterrupt):
        rig.configure(setup_section, setup_section.parent.testbed, None)


def test_names_read_at_call_time(setup_section, monkeypatch):
    seen = []
    monkeypatch.setattr(rig, "_get_config_sequence", lambda items: seen.append("seq") or [1])
    monkeypatch.setattr(rig, "_configure_find_protocol", lambda *a: seen.append("find") or ("1.2.3.4", "tftp"))
    monkeypatch.setattr(rig, "set_filetransfer_argument", lambda *a: seen.append("set"))
    monkeypatch.setattr(rig, "pcall_configure", lambda d: seen.append(d["R1"][0]["source"]))
    run(setup_section, {"devices": {"R1": {1: {"config": "a"}}}})
    assert seen == ["find", "set", "seq", "tftp://1.2.3.4/a"]


SIGNATURES = [("configure", "(self, testbed, steps)"), ("_get_config_sequence", "(device_config_items)"),
              ("pcall_configure", "(device_dict)"), ("verify_configuration", "(device, args)"),
              ("_configure_find_protocol", "(self, protocol, testbed, summary)"),
              ("set_filetransfer_argument", "(self, testbed, address, protocol)"),
              ("delete_plugin", "(self, testbed, testscript, steps)")]


@pytest.mark.parametrize("name, params", SIGNATURES)
def test_argument_errors_as_python_gives_them(name, params):
    import inspect
    ns = {}
    exec("def %s%s:\n    pass" % (name, params), ns)
    twin, f = ns[name], getattr(rig, name)
    assert str(inspect.signature(f)) == params
    n = len(inspect.signature(twin).parameters)
    for args, kwargs in [((), {}), ((1,) * (n + 1), {}), ((1,) * n, {"bogus": 1})]:
        with pytest.raises(TypeError) as want:
            twin(*args, **kwargs)
        with pytest.raises(TypeError) as got:
            f(*args, **kwargs)
        assert str(got.value) == str(want.value)


def test_summary_made_with_keywords(setup_section, applied, monkeypatch):
    made = []
    real = rig.Summary

    def summary(*args, **kwargs):
        made.append((args, kwargs))
        return real(*args, **kwargs)

    monkeypatch.setattr(rig, "Summary", summary)
    run(setup_section, {"devices": {"R1": {1: {"config": "a"}}}})
    assert made == [((), {"title": "Configuration Summary", "width": 150})]
