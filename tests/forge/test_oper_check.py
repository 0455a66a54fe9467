import logging
import re
import sys

import pytest

from orvane.forge import _forge, core
from forge_fixtures import clean_tables, replay  # noqa: F401  (fixtures)
from orvane.verdicts import PredicateTestedFalseSignal

MARKUP = r"""
# interface detail, as the device prints it
OS: kolu
CMD: show_int = show interface {}
<<intf_name>> is <<admin_state:up|down|administratively down>>, line protocol is <<oper_state>>
  Hardware is <<hardware>>, address is <<mac>> (bia <<bia>>)
  MTU <<mtu:\d+>> bytes, BW <<bw:\d+>> Kbit/sec
"""

SHOW_INT = (
    "GigabitEthernet0/1 is up, line protocol is up\n"
    "  Hardware is iGbE, address is fa16.3eff.0a01 (bia fa16.3eff.0a01)\n"
    "  Description: uplink to core\n"
    "  MTU 1500 bytes, BW 1000000 Kbit/sec\n"
)
MAXSIZE = sys.maxsize


@pytest.fixture
def kolu():
    _forge.extend_markup(MARKUP)
    return core._glb_regex_tags["kolu"]


def test_markup_registers_tables(kolu):
    assert kolu == ["intf_name", "admin_state", "oper_state", "hardware", "mac", "bia", "mtu", "bw"]
    assert core._get_show_command("kolu", ("show_int", ("Gi0/1",), {})) == "show interface Gi0/1"
    assert core._glb_regex["kolu"]["mtu"] == r"MTU\s+(\d+)\s+bytes,\s+BW\s+(?:\d+)\s+Kbit/sec"


def test_check_passes_and_reorders(kolu):
    c = _forge.oper_check(device_output=SHOW_INT, device_os="kolu",
                          attrvalpairs=[("mtu", "1500"), ("oper_state", "up"), ("intf_name", "GigabitEthernet0/1")])
    assert c._attributes == ["intf_name", "oper_state", "mtu"]
    assert c._values == ["GigabitEthernet0/1", "up", "1500"] and c._values_debug is c._values
    assert (c._device.name, c._device_conn_alias, c._fill, c._skip) == ("device_name", "any", False, False)
    assert bool(c) is True and c.last_result is True
    assert c() is True
    assert str(c) == "Forge attributes : intf_name : GigabitEthernet0/1 - oper_state : up - mtu : 1500 - "
    assert c.dump() == str(c)
    assert c.assert_test() is None
    assert core.text_to_parse["device_name"] == SHOW_INT


def test_unknown_attribute_keeps_given_order(kolu):
    c = _forge.oper_check(device_output=SHOW_INT, device_os="kolu", attrvalpairs=[("mtu", 1500), ("nosuch", 1)])
    assert c._attributes == ["mtu", "nosuch"]


def test_failed_check_diagnosis(kolu):
    c = _forge.oper_check(device_output=SHOW_INT, device_os="kolu",
                          attrvalpairs=[("bw", "1000000"), ("mtu", 9000)])
    assert c() is False
    lines = SHOW_INT.split("\n")
    marked = lines[3].ljust(80) + "<=== Attribute mtu has value '1500' (expected '9000')"
    assert c._errors == [
        (3, "Attribute mtu has value '1500' (expected '9000')"),
        (MAXSIZE, "Mismatch for attribute mtu at line 3"),
        (MAXSIZE, "Node: device_name, Show command: None"),
        (MAXSIZE, "Attribute bw not found in the show command (or forge stopped before at an error)"),
    ]
    assert str(c) == (
        "Forge attributes : mtu : 9000 - bw : 1000000 - \n\n: Diagnosis : \n"
        + "\n".join(m for _, m in c._errors) + "\n"
        + "\n".join(lines[:3]) + "\n" + marked + "\n\n"
    )
    with pytest.raises(PredicateTestedFalseSignal) as ei:
        c.assert_test("interface check")
    assert str(ei.value) == "interface check\n" + str(c)


def test_diagnosis_marks(kolu):
    c = _forge.oper_check(device_output="a\nb\nc\nd", device_os="kolu", attrvalpairs=[("mtu", None)])
    c._refresh_cache = True
    long_line = "x" * 95
    core.text_to_parse["device_name"] = "a\nb\n" + long_line + "\nd"
    c.error("no line")
    c.error("first on line 2", 2)
    c.error("second on line 2", 2)
    text = str(c)
    assert text.startswith("Forge attributes : mtu : None - \n\n: Diagnosis : \nfirst on line 2\nsecond on line 2\nno line\n")
    assert text.endswith("a\nb\n" + long_line + "<=== first on line 2\nd\n")
    core.text_to_parse.pop("device_name")
    assert str(c).endswith("no line")
    core.text_to_parse["device_name"] = "a"
    c._refresh_cache = False
    assert str(c).endswith("no line")


def test_error_keeps_stable_line_order(kolu):
    c = _forge.oper_check(device_output="x", device_os="kolu", attrvalpairs=[("mtu", 1)])
    c.error("x")
    c.error("y", 3)
    c.error(msg="z", line=3)
    c.error("w", 1)
    assert c._errors == [(1, "w"), (3, "y"), (3, "z"), (MAXSIZE, "x")]


@pytest.mark.parametrize("output,expected", [(SHOW_INT, True), (SHOW_INT.replace("1500", "9000"), False)])
def test_negate(kolu, output, expected):
    c = _forge.oper_check(device_output=output, device_os="kolu", attrvalpairs=[("mtu", "9000")], negate=True)
    assert c() is expected


def test_no_regex_is_plain_false(kolu, caplog):
    c = _forge.oper_check(device_output=SHOW_INT, device_os="kolu", attrvalpairs=[("nosuch", 1)], negate=True)
    core.text_to_parse.pop("device_name", None)
    assert c() is False
    assert "device_name" not in core.text_to_parse
    assert [r.getMessage() for r in caplog.records] == ["No regular expression defined for attribute nosuch"]
    assert caplog.records[0].name == "orvane.forge._forge" and caplog.records[0].levelno == logging.WARNING


def test_constructor_errors(kolu):
    with pytest.raises(TypeError) as ei:
        _forge.oper_check(device_output=SHOW_INT)
    assert str(ei.value) == "'Forge attributes : ' missing 1 required positional argument: 'attrvalpairs'"
    with pytest.raises(AttributeError) as ei:
        _forge.oper_check(attrvalpairs=[("mtu", 1)], device_output="")
    assert str(ei.value) == "Neither 'device' nor 'device_output' has been passed when calling 'Forge attributes : '"
    with pytest.raises(KeyError):
        _forge.oper_check(device_output=SHOW_INT, attrvalpairs=[("mtu", 1)])  # OS None not in the tag table


@pytest.mark.parametrize("pairs,shown", [([], "[]"), ([["mtu", 1], ("bw", 2)], "[['mtu', 1], ('bw', 2)]")])
def test_invalid_pairs(pairs, shown):
    c = _forge.oper_check(device_output=SHOW_INT, attrvalpairs=pairs)
    assert c._errors == [(MAXSIZE, "attrvalpairs is invalid " + shown)]
    assert not hasattr(c, "_attributes")
    with pytest.raises(AttributeError, match="attrvalpairs were rejected"):
        bool(c)
    with pytest.raises(AttributeError, match="attrvalpairs were rejected"):
        str(c)
    assert c._errors == [(MAXSIZE, "attrvalpairs is invalid " + shown)]


def test_device_and_output(kolu, replay):
    d = replay("r1", {}, os="kolu")
    c = _forge.oper_check(device=d, device_output=SHOW_INT, attrvalpairs=[("mtu", "1500")], device_os="quilo")
    assert c._device_os == "kolu" and c._device is d
    assert c()
    assert d.commands == [] and core.text_to_parse["r1"] == SHOW_INT and _forge.CmdCache.cache == {}


def test_refresh_cycle(kolu, replay, caplog):
    d = replay("r1", {"show interface Gi0/1": SHOW_INT}, os="kolu")
    c = _forge.oper_check(d, ("show_int", ("Gi0/1",), {}), [("mtu", "1500")])
    assert c()
    assert d.commands == ["show interface Gi0/1"]
    assert [r.getMessage() for r in caplog.records] == [
        "refresh_cache = False but no output found for r1 => collect output"]
    assert c() and d.commands == ["show interface Gi0/1"]
    d.outputs["show interface Gi0/1"] = SHOW_INT.replace("1500", "9000")
    _forge.CmdCache.cache["r1"] = d.outputs["show interface Gi0/1"]
    assert not c()
    assert c._refresh_cache is True
    d.outputs["show interface Gi0/1"] = SHOW_INT
    assert c() and len(d.commands) == 2
    assert c._refresh_cache is False


def test_refresh_every_time(kolu, replay):
    d = replay("r1", {"show interface Gi0/1": SHOW_INT}, os="kolu")
    c = _forge.oper_check(d, ("show_int", ("Gi0/1",), {}), [("mtu", "1500")], refresh_cache=True)
    c(), c()
    assert len(d.commands) == 2


def test_cache_shared_across_commands(kolu, replay):
    d = replay("r1", {"show interface Gi0/1": SHOW_INT, "show clock": "*10:00:00"}, os="kolu")
    _forge.oper_check(d, "show clock", [("mtu", "1")], refresh_cache=True)()
    c = _forge.oper_check(d, ("show_int", ("Gi0/1",), {}), [("mtu", "1500")])
    assert c() is False  # reads the clock output still cached for r1
    assert d.commands == ["show clock"]


def test_parse_validation_result_must_have_three_items(kolu, monkeypatch):
    class Two:
        def __init__(self, *a):
            pass

        def _parser_validate(self):
            return True, {}

    monkeypatch.setattr(core, "_parser_gen_t", Two)
    c = _forge.oper_check(device_output=SHOW_INT, device_os="kolu", attrvalpairs=[("mtu", "1500")])
    with pytest.raises(ValueError):
        c()


def test_oper_fill(kolu):
    pairs = []
    f = _forge.oper_fill(device_output=SHOW_INT, device_os="kolu", attrvalpairs=pairs, regex_tag_fill_pattern="_state")
    assert f._attributes == ["admin_state", "oper_state"] and f._values == [None, None]
    assert pairs == [("admin_state", None), ("oper_state", None)]
    assert (f._fill, f._skip, f._negate) == (True, False, False)
    assert f() is True
    assert core.ext_dictio["device_name"] == {"admin_state": "up", "oper_state": "up"}
    assert str(f) == "Forge attributes : admin_state : None - oper_state : None - "


def test_oper_fill_keeps_callers_pairs_and_order(kolu):
    pairs = [("mtu", "1500"), ("oper_state", "up")]
    f = _forge.oper_fill(device_output=SHOW_INT, device_os="kolu", attrvalpairs=pairs, regex_tag_fill_pattern="state")
    assert f._attributes == ["mtu", "oper_state", "admin_state"]
    assert f._values == ["1500", "up", None]
    f = _forge.oper_fill(device_output=SHOW_INT, device_os="kolu", attrvalpairs=[("mtu", "1500"), ("bw", "1")],
                         regex_tag_fill_pattern="zzz")
    assert f._attributes == ["mtu", "bw"]
    f = _forge.oper_fill(device_output=SHOW_INT, device_os="kolu", attrvalpairs=[("bw", "1"), ("mtu", "1500")])
    assert f._attributes == ["mtu", "bw"]


def test_oper_fill_errors(kolu):
    with pytest.raises(AttributeError):
        _forge.oper_fill(device_output=SHOW_INT, device_os="kolu", attrvalpairs=(), regex_tag_fill_pattern="mtu")
    with pytest.raises(Exception) as ei:
        _forge.oper_fill(device_output=SHOW_INT, device_os="kolu", attrvalpairs=[], regex_tag_fill_pattern="(")
    assert type(ei.value) is re.error  # re.PatternError from 3.13 on
    with pytest.raises(KeyError):
        _forge.oper_fill(device_output=SHOW_INT, device_os="vexa", attrvalpairs=[], regex_tag_fill_pattern="x")
    with pytest.raises(TypeError):
        _forge.oper_fill(device_output=SHOW_INT, attrvalpairs=[], negate=True)


def test_oper_fill_skip(kolu):
    text = "GigabitEthernet0/1 is up, line protocol is up\n  MTU 1500 bytes, BW 10 Kbit/sec\n"
    f = _forge.oper_fill(device_output=text, device_os="kolu", attrvalpairs=[("mac", None), ("mtu", None)], skip=True)
    assert f() is True
    assert core.ext_dictio["device_name"] == {"mtu": "1500"}
    f = _forge.oper_fill(device_output=text, device_os="kolu", attrvalpairs=[("mac", None), ("mtu", None)])
    assert f() is False
