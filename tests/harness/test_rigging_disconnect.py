"""disconnect: closing every mapped connection kind in a fixed order."""
import pytest

from kestro import results
from kestro.trelvo import CommonCleanup, CommonSetup, run_subsection
import orvane.harness._rigging as rig
from rigging_helpers import box, box_texts, capture, rig_lines

NOT_EXECUTED = "- Disconnection to this device has not been executed - This is expected"
POINTER = "\nInformation about devices and connections can be found in the Testbed file and Mapping datafile"


class Device(object):
    type = "router"

    def __init__(self, name, mapping, fail=None):
        self.name = name
        self.mapping = mapping
        self.fail = fail or {}
        self.closed = []

    def disconnect(self, alias=None):
        for key, exc in self.fail.items():
            if alias == key:
                raise exc
        self.closed.append(alias)
        return "ignored"


class FakeTestbed(object):
    def __init__(self, *devices):
        self.devices = {d.name: d for d in devices}


def run(script, *devices):
    script.mapping_data = {"devices": {d.name: {} for d in devices}}
    return rig.disconnect(CommonCleanup(parent=script), FakeTestbed(*devices), None)


def test_real_connections_closed_after_connect(script, testbed, caplog):
    assert run_subsection(CommonSetup(parent=script), rig.connect) is results.Passed
    capture(caplog)
    assert run_subsection(CommonCleanup(parent=script), rig.disconnect) is results.Passed
    for name, alias in (("R1", "vty"), ("R2", "vty"), ("R2", "nc"), ("R10", "vty")):
        assert not testbed.devices[name].is_connected(alias)
    assert rig_lines(caplog) == ["This subsection is not supported for TGN device 'TG1'", POINTER]
    assert box(caplog) == [
        ("info", "Disconnection Summary"),
        ("info", "* Summary for device: R1"), ("info", "- Disconnected with alias 'cli'"),
        ("info", "* Summary for device: R10"), ("info", "- Disconnected with alias 'cli'"),
        ("info", "* Summary for device: R2"), ("info", "- Disconnected with alias 'cli'"),
        ("info", "* Summary for device: R2"), ("info", "- Disconnected with alias 'netconf'"),
        ("info", "* Summary for device: TG1"), ("info", NOT_EXECUTED),
    ]


def test_kinds_in_fixed_order_pair_list_and_unknown_kinds(script, caplog):
    capture(caplog)
    r2 = Device("R2", {"gnmi": "g", "netconf": "nc", "tgn": "t", "cli": "vty", "web": ["x"]})
    r10 = Device("R10", {"cli": ["a", "b"], "yang": ("a", "b")})
    r3 = Device("R3", {})
    assert run(script, r2, r10, r3) is None
    assert r2.closed == ["vty", ["x"], "nc", "g"]
    assert r10.closed == ["cli", ("a", "b")]
    assert r3.closed == []
    assert box_texts(caplog) == [
        "Disconnection Summary",
        "* Summary for device: R10", "- Disconnected with alias 'cli'",
        "* Summary for device: R10", "- Disconnected with alias 'yang'",
        "* Summary for device: R2", "- Disconnected with alias 'cli'",
        "* Summary for device: R2", "- Disconnected with alias 'web'",
        "* Summary for device: R2", "- Disconnected with alias 'netconf'",
        "* Summary for device: R2", "- Disconnected with alias 'gnmi'",
        "* Summary for device: R3", NOT_EXECUTED,
    ]


def test_all_eight_kinds_close_in_their_fixed_order(script):
    kinds = ["gnmi", "netconf", "restconf", "web", "xml", "rest", "yang", "cli"]
    dev = Device("R1", {k: k.upper() for k in kinds})
    run(script, dev)
    assert dev.closed == [k.upper() for k in reversed(kinds)]


def test_unknown_alias_becomes_value_error_with_cause(script, caplog):
    capture(caplog)
    cause = ValueError("no connection 'nc'")
    r1 = Device("R1", {"cli": "vty"})
    r2 = Device("R2", {"cli": "vty", "netconf": "nc", "gnmi": "g"}, fail={"nc": cause})
    r3 = Device("R3", {"cli": "vty"})
    with pytest.raises(ValueError) as info:
        run(script, r3, r2, r1)
    assert str(info.value) == "'netconf' was provided in the mapping_datafile but does not exists in the testbed file"
    assert info.value.__cause__ is cause
    assert (r1.closed, r2.closed, r3.closed) == (["vty"], ["vty"], [])
    assert box(caplog) == []


def test_other_errors_pass_through_unchanged(script, caplog):
    capture(caplog)
    boom = RuntimeError("line dropped")
    with pytest.raises(RuntimeError) as info:
        run(script, Device("R1", {"cli": "vty"}, fail={"vty": boom}))
    assert info.value is boom and box(caplog) == []


@pytest.mark.parametrize("mapping_data, error", [
    (None, TypeError),
    ({"nodevices": {}}, KeyError),
])
def test_missing_device_table(script, testbed, mapping_data, error):
    script.mapping_data = mapping_data
    with pytest.raises(error):
        rig.disconnect(CommonCleanup(parent=script), testbed, None)


def test_unknown_device_key_stops_after_earlier_devices(script, caplog):
    capture(caplog)
    r1 = Device("R1", {"cli": "vty"})
    r3 = Device("R3", {"cli": "vty"})
    script.mapping_data = {"devices": {"R3": {}, "R2": {}, "R1": {}}}
    with pytest.raises(KeyError):
        rig.disconnect(CommonCleanup(parent=script), FakeTestbed(r1, r3), None)
    assert (r1.closed, r3.closed) == (["vty"], [])
    assert box(caplog) == []


def test_excluded_and_mappingless_devices(script, monkeypatch, caplog):
    capture(caplog)
    tg = Device("TG1", {"cli": "x"})
    tg.type = "ixia"
    run(script, tg)
    assert tg.closed == [] and rig_lines(caplog)[0] == "This subsection is not supported for TGN device 'TG1'"
    assert box_texts(caplog) == ["Disconnection Summary", "* Summary for device: TG1", NOT_EXECUTED]

    monkeypatch.setattr(rig, "EXCLUDED_DEVICE_TYPES", [])
    run(script, tg)
    assert tg.closed == ["x"]

    bare = Device("R1", {})
    del bare.mapping
    with pytest.raises(AttributeError):
        run(script, bare)


def test_summary_is_read_at_call_time(script, monkeypatch):
    made = []

    class Box(object):
        def __init__(self, title, width):
            made.append((title, width))

        def summarize_section(self, message, device=None):
            made.append((message, device))

        def print(self):
            made.append("printed")

    monkeypatch.setattr(rig, "Summary", Box)
    run(script, Device("R1", {"cli": "vty"}))
    assert made == [("Disconnection Summary", 150), ("Disconnected with alias 'cli'", "R1"), "printed"]
