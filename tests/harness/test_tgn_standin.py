"""The traffic generator stand-in: its file, its checks and its hooks."""
import pytest
import yaml

from orvane.harness.exceptions import OrvaneTgnError
from tgn import TABLE_FIELDS, load_state


@pytest.fixture
def tg1(tgn_testbed, generator_file):
    device = tgn_testbed.devices["TG1"]
    device.connect(via="tgn")
    device.load_configuration(configuration=str(generator_file), wait_time=None)
    return device


def test_found_as_a_configuration_device_of_type_tgn(tgn_testbed):
    assert [d.name for d in tgn_testbed.find_devices(type="tgn")] == ["TG1"]


@pytest.mark.parametrize("content", ["[1, 2]", "ports: [a]\nstreams: {s: {ports: [a, b]}}",
                                     "ports: [a]\nstreams: [1]"])
def test_generator_file_is_checked(tmp_path, content):
    path = tmp_path / "g.yaml"
    path.write_text(content)
    with pytest.raises(ValueError):
        load_state(str(path))


def test_operations_take_keywords_only_and_need_the_tgn_connection(tgn_testbed):
    device = tgn_testbed.devices["TG1"]
    with pytest.raises(OrvaneTgnError, match="not connected"):
        device.start_traffic(wait_time=1)
    device.connect(via="tgn")
    with pytest.raises(TypeError):
        device.start_traffic(1)
    with pytest.raises(OrvaneTgnError, match="has no connection 'x'"):
        device.connect(via="x")


def test_loss_check_with_per_stream_values(tg1):
    kw = dict(max_outage=2, loss_tolerance=1, rate_tolerance=3, check_iteration=1, check_interval=1,
              traffic_streams=None, disable_port_pair=False)
    with pytest.raises(OrvaneTgnError, match="ipv6-west$"):
        tg1.check_traffic_loss(outage_dict={}, **kw)
    tg1.check_traffic_loss(outage_dict={"traffic_streams": {"ipv6-west": {"loss_tolerance": 2.5}}}, **kw)
    with pytest.raises(OrvaneTgnError, match="ipv4-east"):
        tg1.check_traffic_loss(outage_dict={"traffic_streams": {"ipv4-east": {"max_outage": -1}}},
                               **dict(kw, traffic_streams=["ipv4-east"]))


def test_table_and_comparison(tg1, tmp_path):
    from orvane.utils.profile import unpickle_traffic
    table = tg1.create_traffic_streams_table(set_golden=True, clear_stats=False, clear_stats_time=0)
    assert tuple(table.field_names) == TABLE_FIELDS and len(table.rows) == 2
    path = tmp_path / "golden"
    path.write_text(table.get_string())
    golden = unpickle_traffic(str(path))
    tg1.compare_traffic_profile(profile1=table, profile2=golden, loss_tolerance=0, rate_tolerance=0)
    tg1.generator.streams["ipv4-east"]["rx_rate"] = 980
    changed = tg1.create_traffic_streams_table(set_golden=True, clear_stats=True, clear_stats_time=0)
    assert changed.rows[0][2:4] == [0, 0]
    tg1.compare_traffic_profile(profile1=changed, profile2=golden, loss_tolerance=0, rate_tolerance=2)
    with pytest.raises(OrvaneTgnError, match="ipv4-east$"):
        tg1.compare_traffic_profile(profile1=changed, profile2=golden, loss_tolerance=0, rate_tolerance=1)


def test_failures_setting_and_recorded_calls(tg1):
    tg1.failures["send_ns"] = "no neighbours"
    with pytest.raises(OrvaneTgnError, match="^no neighbours$"):
        tg1.send_ns(wait_time=600)
    tg1.failures["send_arp"] = True
    with pytest.raises(OrvaneTgnError, match="send_arp failed on TGN 'TG1'"):
        tg1.send_arp(wait_time=1)
    assert tg1.calls[-2:] == [("send_ns", {"wait_time": 600}), ("send_arp", {"wait_time": 1})]


def test_alias_connect_loads_the_config(tgn_testbed, generator_file):
    device = tgn_testbed.devices["TG1"]
    conn = device.connect(via="a", alias="tg", config=str(generator_file))
    assert device.tg is conn and device.is_connected()
    assert device.generator.config == str(generator_file)
    device.tgn_traffic_loss_tolerance_percentage = 1
    with pytest.raises(OrvaneTgnError, match="ipv6-west"):
        conn.check_traffic_loss()
    device.disconnect()
    assert not device.is_connected()
