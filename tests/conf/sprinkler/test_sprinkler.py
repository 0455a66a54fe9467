import inspect
import ipaddress
import subprocess
import sys

import netaddr
import pytest

from childenv import child_env

from orvane.conf.base import sprinkler
from orvane.conf.base.sprinkler import InterfaceName, Ip, IpUtils, Ipv6


class Device:
    """A device whose interface container counts membership tests."""

    def __init__(self, names=(), name="R1"):
        self.name = name
        self.tests = []
        self._names = set(names)
        self.reads = 0

    @property
    def interfaces(self):
        self.reads += 1
        outer = self

        class Interfaces:
            def __contains__(self, item):
                outer.tests.append(item)
                return item in outer._names

        return Interfaces()


# ---------------------------------------------------------------- names


@pytest.mark.parametrize("method, stem, taken, numbers, expected", [
    ("loopback", "loopback", (), None, "loopback0"),
    ("port_channel", "port-channel", (), None, "port-channel0"),
    ("vlan", "vlan", ("vlan0", "vlan1"), None, "vlan2"),
    ("loopback", "loopback", ("Loopback0",), None, "loopback0"),
    ("loopback", "Ethernet", ("Ethernet1/1",), ["1/1", "1/2"], "Ethernet1/2"),
    ("vlan", "vlan-", (), [3], "vlan-3"),
    ("vlan", "vlan", ("vlan%d" % i for i in range(4094)), None, "vlan4094"),
    ("port_channel", "pc", ["pc%d" % i for i in range(4096)], None, "pc4096"),
    ("loopback", "lo", ["lo%d" % i for i in range(1023)], None, "lo1023"),
])
def test_first_free_name(method, stem, taken, numbers, expected):
    dev = Device(taken)
    args = (dev, stem) if numbers is None else (dev, stem, numbers)
    assert getattr(InterfaceName, method)(*args) == expected
    # one fresh read of the container per candidate, stopping at the free one
    assert dev.tests[-1] == expected and dev.reads == len(dev.tests)


@pytest.mark.parametrize("method, stem, taken", [
    ("vlan", "vlan", ["vlan%d" % i for i in range(4095)]),
    ("loopback", "lo", ["lo%d" % i for i in range(1024)]),
])
def test_default_ranges_end_where_they_should(method, stem, taken):
    dev = Device(taken, name="R9")
    with pytest.raises(ValueError, match="^No name available for %s on R9$" % stem):
        getattr(InterfaceName, method)(dev, stem)


def test_no_free_name_and_repeated_numbers():
    dev = Device({"vlan5"}, name="R1")
    with pytest.raises(ValueError) as e:
        InterfaceName.vlan(dev, "vlan", [5, 5])
    assert e.value.args == ("No name available for vlan on R1",)
    assert dev.tests == ["vlan5", "vlan5"]
    empty = Device()
    with pytest.raises(ValueError, match="No name available for loopback on R1"):
        InterfaceName.loopback(empty, "loopback", [])
    assert empty.tests == []


def test_iterator_consumed_up_to_first_free_name():
    numbers = iter(range(10))
    assert InterfaceName.loopback(Device({"lo0", "lo1"}), "lo", numbers) == "lo2"
    assert next(numbers) == 3


def test_defaults_are_shared_ranges_and_signatures():
    expected = {"loopback": range(0, 1024), "vlan": range(0, 4095), "port_channel": range(0, 4097)}
    for name, numbers in expected.items():
        sig = inspect.signature(getattr(InterfaceName, name))
        assert list(sig.parameters) == ["device", "name", "iterable"]
        default = sig.parameters["iterable"].default
        assert type(default) is range and default == numbers
        assert inspect.signature(getattr(InterfaceName, name)).parameters["iterable"].default is default
    assert list(inspect.signature(InterfaceName._generate).parameters) == ["device", "name", "iterable"]
    with pytest.raises(TypeError):
        InterfaceName._generate(Device(), "lo")


def test_subclass_generate_serves_all_three_by_keyword():
    calls = []

    class Mine(InterfaceName):
        @classmethod
        def _generate(cls, **kwargs):
            calls.append((cls, sorted(kwargs)))
            return "x"

    assert Mine.loopback(Device(), "a") == Mine.vlan(Device(), "b") == Mine.port_channel(Device(), "c") == "x"
    assert calls == [(Mine, ["device", "iterable", "name"])] * 3


def test_errors_of_the_device_pass_unchanged():
    class Broken:
        name = "R1"

        @property
        def interfaces(self):
            raise KeyError("gone")

    with pytest.raises(KeyError, match="gone"):
        InterfaceName.loopback(Broken(), "lo")


# ------------------------------------------------------------------ MACs


@pytest.mark.parametrize("addr, mac", [
    ("10.234.23.45", "0000.0aea.172d"),
    ("192.0.2.1", "0000.c000.0201"),
    ("255.255.255.255", "0000.ffff.ffff"),
    ("224.234.23.45", "0100.5e6a.172d"),
    ("239.255.255.250", "0100.5e7f.fffa"),
    ("ff02::1", "3333.0000.0001"),
    ("ff02::1:ff00:1", "3333.ff00.0001"),
    ("2001:db8::1", "0000.0000.0001"),
    ("fe80::211:22ff:fe33:4455", "1122.ff33.4455"),
    ("2001:db8:0:1:a1b2:c3d4:e5f6:789a", "b2c3.d4f6.789a"),
    ("2001:db8:0:1:a1b2:c3d4:99f6:789a", "b2c3.d4f6.789a"),
    ("0.0.0.0", "0000.0000.0000"),
    ("::", "0000.0000.0000"),
    ("224.1.2.3", "0100.5e01.0203"),
    ("224.129.2.3", "0100.5e01.0203"),
    (167772161, "0000.0a00.0001"),
    (ipaddress.ip_address("ff05::2"), "3333.0000.0002"),
    (2 ** 40 + 5, "0001.0000.0005"),
])
def test_ip_to_mac(addr, mac):
    value = IpUtils.ip_to_mac(addr)
    assert isinstance(value, netaddr.EUI) and str(value) == mac
    assert type(value.dialect) is type and value.dialect is sprinkler.mac_dotted
    assert int(value) == int(netaddr.EUI(mac.replace(".", "")))


def test_mac_dialect_is_our_own():
    d = sprinkler.mac_dotted
    assert issubclass(d, netaddr.mac_eui48) and d.__module__ == "orvane.conf.base.sprinkler"
    assert (d.word_size, d.num_words, d.max_word, d.word_sep, d.word_fmt, d.word_base) == (
        16, 3, 0xFFFF, ".", "%.4x", 16)


def test_ip_utils_construction_and_bad_addresses():
    assert isinstance(IpUtils(), IpUtils)
    with pytest.raises(TypeError) as e:
        IpUtils(1)
    with pytest.raises(TypeError) as expected:
        object.__init__(IpUtils(), 1)
    assert str(e.value) == str(expected.value)
    with pytest.raises(ValueError, match="does not appear to be an IPv4 or IPv6 address"):
        IpUtils.ip_to_mac("10.1.1")


# ----------------------------------------------------------- generators


def reference_walk(root):
    """Networks after `root` with the prefix's last group stepped, no carry."""
    v6 = root.version == 6
    width, groups, limit = (16, 8, 65535) if v6 else (8, 4, 255)
    k = (root.prefixlen - 1) // width
    shift = width * (groups - 1 - k)
    block = 2 ** (root.max_prefixlen - root.prefixlen)
    start = int(root.network_address)
    out = []
    i = 1
    while True:
        value = start + i * block
        if value >> (shift + width) != start >> (shift + width) or (value >> shift) & limit >= limit:
            return out
        out.append(ipaddress.ip_network((value, root.prefixlen)))
        i += 1


def walk(gen):
    seen = []
    while True:
        try:
            gen.next_network()
        except StopIteration:
            return seen
        seen.append(gen.network)


@pytest.mark.parametrize("cls, network, mask, first, last, count", [
    (Ip, "1.1.1.0", "24", "1.1.2.0/24", "1.1.254.0/24", 253),
    (Ip, "10.1.1.0", "26", "10.1.1.64/26", "10.1.1.192/26", 3),
    (Ip, "10.1.1.64", "26", "10.1.1.128/26", "10.1.1.192/26", 2),
    (Ip, "1.1.1.128", "25", None, None, 0),
    (Ip, "172.16.0.0", "20", "172.16.16.0/20", "172.16.240.0/20", 15),
    (Ip, "10.0.0.0", "255.255.0.0", "10.1.0.0/16", "10.254.0.0/16", 254),
    (Ip, "10.0.0.0", "8", "11.0.0.0/8", "254.0.0.0/8", 244),
    (Ip, "192.168.0.0", 31, "192.168.0.2/31", "192.168.0.254/31", 127),
    (Ipv6, "1::0", "64", "1:0:0:1::/64", "1:0:0:fffe::/64", 65534),
    (Ipv6, "2001:db00::", "64", "2001:db00:0:1::/64", None, 65534),
    (Ipv6, "2001:db8::", "120", "2001:db8::100/120", "2001:db8::ff00/120", 255),
    (Ipv6, "2001:db8::", "56", "2001:db8:0:100::/56", "2001:db8:0:ff00::/56", 255),
    (Ipv6, "2001:db8::", "48", "2001:db8:1::/48", "2001:db8:fffe::/48", 65534),
    (Ipv6, "2001:db8::", "127", "2001:db8::2/127", "2001:db8::fffe/127", 32767),
    (Ipv6, "2001:db8::", "113", "2001:db8::8000/113", "2001:db8::8000/113", 1),
])
def test_network_walks(cls, network, mask, first, last, count):
    gen = cls(network, mask)
    root = gen.network
    seen = walk(gen)
    assert seen == reference_walk(root)
    assert len(seen) == count
    if count:
        assert str(seen[0]) == first and (last is None or str(seen[-1]) == last)
    # the end leaves network and hosts as they were
    hosts = gen.hosts
    with pytest.raises(StopIteration):
        gen.next_network()
    assert gen.network == (seen[-1] if seen else root) and gen.hosts is hosts


def test_defaults_hosts_and_reset():
    ip = Ip()
    assert str(ip.network) == "1.1.1.0/24"
    assert [str(ip.next_ip()) for _ in range(3)] == ["1.1.1.1/24", "1.1.1.2/24", "1.1.1.3/24"]
    ip.next_network()
    assert str(ip.network) == "1.1.2.0/24" and str(ip.next_ip()) == "1.1.2.1/24"
    ip.reset()
    assert str(ip.network) == "1.1.1.0/24" and str(ip.next_ip()) == "1.1.1.1/24"
    assert isinstance(ip.next_ip(), ipaddress.IPv4Interface)
    v6 = Ipv6()
    assert str(v6.network) == "1::/64" and [str(v6.next_ip()) for _ in range(2)] == ["1::1/64", "1::2/64"]
    v6.next_network()
    assert str(v6.next_ip()) == "1:0:0:1::1/64" and isinstance(v6.next_ip(), ipaddress.IPv6Interface)
    assert ip._root_network == "1.1.1.0" and ip._root_mask == "24"


def test_hosts_run_out_without_moving():
    ip = Ip("10.1.1.0", "30")
    assert [str(ip.next_ip()) for _ in range(2)] == ["10.1.1.1/30", "10.1.1.2/30"]
    with pytest.raises(StopIteration):
        ip.next_ip()
    assert str(ip.network) == "10.1.1.0/30"


@pytest.mark.parametrize("cls, network, mask, text, host", [
    (Ip, "1.1.1.1", "32", "Subnet mask cannot be /32 for network", "1.1.1.1/32"),
    (Ipv6, "2001:db8::1", "128", "Subnet mask cannot be /128 for ipv6 network", "2001:db8::1/128"),
    (Ip, "0.0.0.0", "0", "Subnet mask cannot be /0 for network", None),
    (Ipv6, "::", "0", "Subnet mask cannot be /0 for ipv6 network", None),
])
def test_full_and_zero_length_fail_at_first_draw(cls, network, mask, text, host):
    gen = cls(network, mask)  # nothing computed yet
    if host:
        assert str(gen.next_ip()) == host
        with pytest.raises(StopIteration):
            gen.next_ip()
    with pytest.raises(ValueError) as e:
        gen.next_network()
    assert e.value.args == (text,)
    with pytest.raises(StopIteration):
        gen.next_network()
    gen.reset()
    with pytest.raises(ValueError):
        gen.next_network()


@pytest.mark.parametrize("network, mask", [("1.1.1.1", "24"), ("1.1.1.0", "33"), ("x", "24")])
def test_bad_roots_fail_at_construction(network, mask):
    with pytest.raises(ValueError):
        Ip(network, mask)


def test_networks_is_lazy_and_next_network_reads_the_generator():
    ip = Ip()
    seq = ip._networks(ipaddress.ip_network("10.0.0.0/24"))
    assert iter(seq) is seq and str(next(seq)) == "10.0.1.0/24"
    ip._generator = iter([ipaddress.ip_network("9.9.9.0/24")])
    ip.next_network()
    assert str(ip.network) == "9.9.9.0/24" and str(ip.next_ip()) == "9.9.9.1/24"
    with pytest.raises(StopIteration):
        ip.next_network()


def test_module_names_read_when_used(monkeypatch):
    seen = []
    real = ipaddress.ip_network

    def counting(text):
        seen.append(text)
        return real(text)

    monkeypatch.setattr(sprinkler, "ip_network", counting)
    ip = Ip("10.0.0.0", 8)
    ip.next_network()
    assert seen == ["10.0.0.0/8", "11.0.0.0/8"]
    monkeypatch.setattr(sprinkler, "IPv4Interface", lambda text: ("iface", text))
    assert ip.next_ip() == ("iface", "11.0.0.1/8")
    monkeypatch.setattr(sprinkler, "EUI", lambda value, dialect: (value, dialect))
    assert IpUtils.ip_to_mac("0.0.0.1") == (1, sprinkler.mac_dotted)


@pytest.mark.parametrize("func, a, b, result", [
    ("add_hex", "00ff", "0x1", "0x100"),
    ("add_hex", "0xFF", "ff", "0x1fe"),
    ("diff_hex", "0xffff", "0xff00", "0xff"),
    ("diff_hex", "0x0", "0x1", "-0x1"),
])
def test_hex_helpers(func, a, b, result):
    assert getattr(Ipv6, func)(a, b) == result
    assert list(inspect.signature(getattr(Ipv6, func)).parameters) == ["hex1", "hex2"]


def test_stepping_methods_are_what_log_it_returned():
    for cls in (Ip, Ipv6):
        for name in ("reset", "next_network", "next_ip"):
            assert getattr(vars(cls)[name], "__log_it__", False), (cls, name)
    for name in ("add_hex", "diff_hex"):
        assert getattr(vars(Ipv6)[name], "__log_it__", False)
    assert list(inspect.signature(Ip.__init__).parameters) == ["self", "network", "mask"]
    assert str(inspect.signature(Ipv6.__init__)) == "(self, /, network='1::0', mask='64')"
    assert [c.__bases__ for c in (InterfaceName, IpUtils, Ip, Ipv6)] == [(object,)] * 4


def test_pass_through_log_it_in_a_fresh_interpreter(tmp_path):
    (tmp_path / "orvane" / "conf" / "base").mkdir(parents=True)
    script = """
import orvane.conf.base.decorator as d
d.log_it = lambda f: f
from orvane.conf.base.sprinkler import Ip, Ipv6
ip = Ip("10.1.1.0", "26"); ip.next_network(); print(ip.network, ip.next_ip())
v = Ipv6(); v.next_network(); print(v.network, Ipv6.add_hex("00ff", "0x1"), v.diff_hex("0x0", "0x1"))
print(type(vars(Ip)["reset"]).__name__)
"""
    out = subprocess.run([sys.executable, "-c", script], env=child_env(), capture_output=True, text=True,
                         check=True).stdout.split("\n")
    assert out[:3] == ["10.1.1.64/26 10.1.1.65/26", "1:0:0:1::/64 0x100 -0x1", "method_descriptor"]


def test_address_classes_of_our_own_decide_multicast_and_text(monkeypatch):
    class Flagged(ipaddress.IPv4Address):
        is_multicast = True

        def __format__(self, spec):
            return "10.9.9.9"

    # ip_address makes a stdlib address of an address object: the subclass is gone
    assert str(IpUtils.ip_to_mac(Flagged("10.0.0.1"))) == "0000.0a00.0001"
    monkeypatch.setattr(sprinkler, "ip_address", Flagged)
    assert str(IpUtils.ip_to_mac("10.0.0.1")) == "0100.5e00.0001"
    gen = Ip("10.0.0.0", "24")
    gen.hosts = iter([Flagged("10.0.0.7")])
    assert str(gen.next_ip()) == "10.9.9.9/24"
    monkeypatch.setattr(sprinkler, "ip_address", ipaddress.ip_address)
    monkeypatch.setattr(ipaddress.IPv6Address, "is_multicast", property(lambda self: True))
    assert str(IpUtils.ip_to_mac("2001:db8::1")) == "3333.0000.0001"
