import logging

import pytest

from orvane.forge import _forge, core
from forge_fixtures import clean_tables, replay  # noqa: F401  (fixtures)

PORT_STATS = (
    "Port statistics for slot 1\r\n"
    "Port          InOctets   InUcastPkts  OutOctets\r\n"
    "------------ ---------- ------------ ----------\r\n"
    "Gi1/0/1        1234567        12345    7654321\r\n"
    "Gi1/0/2              0            0         12\r\n"
    "Gi1/0/10   98765432101    123456789          7\r\n"
    "Total: 3 ports\r\n"
    "\r\n"
    "Port statistics for slot 2\r\n"
    "Port          InOctets   InUcastPkts  OutOctets\r\n"
    "------------ ---------- ------------ ----------\r\n"
    "Te2/0/1             10           20         30\r\n"
    "Total: 1 ports\r\n"
)

IP_BRIEF = (
    "Interface              IP-Address      OK? Method Status                Protocol\n"
    "GigabitEthernet0/0     10.1.1.1        YES NVRAM  up                    up      \n"
    "GigabitEthernet0/1     unassigned      YES NVRAM  administratively down down    \n"
    "Loopback0              192.168.0.1     YES manual up                    up\n"
)

IP_HEADERS = ["Interface", "IP-Address", r"OK\?", "Method", "Status", "Protocol"]
IP_LABELS = ["intf", "ip", "ok", "method", "status", "protocol"]


def test_right_justified_titled_tables_with_crlf():
    t = _forge.oper_fill_tabular(
        device_output=PORT_STATS,
        header_fields=["Port", "InOctets", "InUcastPkts", "OutOctets"],
        table_title_pattern=r"^Port statistics for (?P<Title>slot \d+)",
        table_terminal_pattern=r"^Total:",
        skip_header=r"^-+",
        right_justified=True,
    )
    assert set(t.entries) == {"slot 1", "slot 2"}
    assert t.entries["slot 1"]["Gi1/0/10"] == {
        "Port": "Gi1/0/10", "InOctets": "98765432101", "InUcastPkts": "123456789", "OutOctets": "7"}
    assert t.entries["slot 1"]["Gi1/0/2"]["OutOctets"] == "12"
    assert sorted(t.entries["slot 1"]) == ["Gi1/0/1", "Gi1/0/10", "Gi1/0/2"]
    assert t.entries["slot 2"] == {"Te2/0/1": {"Port": "Te2/0/1", "InOctets": "10", "InUcastPkts": "20",
                                               "OutOctets": "30"}}
    assert core.text_to_parse["device_name"] == PORT_STATS.replace("\r\n", "\n") + "\n"
    assert t.index == [0] and t._device.name == "device_name" and t._device_conn_alias == "any"


def test_left_justified_with_labels_and_two_level_index():
    idx = [5, 0]
    t = _forge.oper_fill_tabular(device_output=IP_BRIEF, header_fields=IP_HEADERS, label_fields=IP_LABELS,
                                 index=idx)
    assert t.index is idx
    assert set(t.entries) == {"up", "down"}
    assert t.entries["down"]["GigabitEthernet0/1"]["status"] == "administratively down"
    assert t.entries["up"]["Loopback0"] == {"intf": "Loopback0", "ip": "192.168.0.1", "ok": "YES",
                                            "method": "manual", "status": "up", "protocol": "up"}


def test_skip_line_delimiter_and_empty_index():
    text = (
        "| Name | VLAN | State |\n"
        "| ---- | ---- | ----- |\n"
        "| eth0 | 10   | up    |\n"
        "| eth1 |      | down  |\n"
    )
    t = _forge.oper_fill_tabular(device_output=text, header_fields=["Name", "VLAN", "State"], delimiter=r"\|",
                                 skip_line=r"^\| -", index=1)
    assert t.entries == {"10": {"Name": "eth0", "VLAN": "10", "State": "up"},
                         "": {"Name": "eth1", "VLAN": "", "State": "down"}}


def test_header_fields_from_subclass_hook():
    class IpBrief(_forge.oper_fill_tabular):
        def get_init_info(self):
            return {"header_fields": IP_HEADERS}

    t = IpBrief(device_output=IP_BRIEF)
    assert set(t.entries) == {"GigabitEthernet0/0", "GigabitEthernet0/1", "Loopback0"}


@pytest.mark.parametrize("index", [(0,), "0", 1.0])
def test_index_must_be_int_or_list(index):
    with pytest.raises(ValueError) as ei:
        _forge.oper_fill_tabular(device_output=IP_BRIEF, header_fields=IP_HEADERS, index=index)
    assert str(ei.value) == str(index) + " is not an int or list of ints"


def test_int_index_and_bool_index(monkeypatch):
    seen = []
    base_init = core.column_table_result_core_t.__init__

    def spy(self, *args):
        seen.append(args)
        base_init(self, *args)

    monkeypatch.setattr(core.column_table_result_core_t, "__init__", spy)
    t = _forge.oper_fill_tabular(device_output=IP_BRIEF, header_fields=IP_HEADERS, index=3, is_run_command=True)
    assert t.index == [3]
    assert seen[0] == (IP_HEADERS, None, 3, None, None, False, None, None, "device_name", "")
    t = _forge.oper_fill_tabular(device_output=IP_BRIEF, header_fields=IP_HEADERS, index=True)
    assert t.index == [True]


@pytest.mark.parametrize("kwargs", [{}, {"device_output": ""}, {"device": None, "device_output": None}])
def test_neither_device_nor_output(kwargs):
    with pytest.raises(AttributeError) as ei:
        _forge.oper_fill_tabular(header_fields=IP_HEADERS, **kwargs)
    assert str(ei.value).startswith(
        "Neither 'device' nor 'device_output' (device output might be empty) has been passed when calling '<")


def test_device_refresh_and_cache(replay, caplog):
    _forge.extend(show_cmds={"kolu": {"ip_brief": "show ip interface brief"}})
    d = replay("r1", {"show ip interface brief": IP_BRIEF.replace("\n", "\r\n")}, os="kolu")
    t = _forge.oper_fill_tabular(device=d, show_command="ip_brief", header_fields=IP_HEADERS, refresh_cache=False)
    assert d.commands == ["show ip interface brief"]
    assert [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING] == [
        "refresh_cache = False but no output found for r1 => collect output"]
    assert _forge.CmdCache.cache["r1"] == IP_BRIEF.replace("\n", "\r\n")
    assert t._device_os == "kolu" and t._refresh_cache is False
    t2 = _forge.oper_fill_tabular(device=d, show_command="ip_brief", header_fields=IP_HEADERS, refresh_cache=False)
    assert d.commands == ["show ip interface brief"]
    assert t2.entries == t.entries and len(t2.entries) == 3
    _forge.oper_fill_tabular(device=d, show_command="ip_brief", header_fields=IP_HEADERS)
    assert len(d.commands) == 2


def test_device_and_output(replay):
    d = replay("r1", {}, os="kolu")
    t = _forge.oper_fill_tabular(device=d, device_output=IP_BRIEF, header_fields=IP_HEADERS, device_os="vexa")
    assert t._device_os == "kolu" and d.connected_calls == [None]
    assert d.commands == [] and _forge.CmdCache.cache == {}
    assert len(t.entries) == 3


def test_output_must_be_text():
    with pytest.raises(AttributeError):
        _forge.oper_fill_tabular(device_output=[1], header_fields=IP_HEADERS)
