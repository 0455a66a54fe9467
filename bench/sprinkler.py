"""Address and interface-name generators against plain Python on the same data.

Runs with a pass-through `log_it` (the configuration decorator's tracing is
not what is timed): the compiled classes vs the same algorithms written in
Python over `ipaddress` and netaddr:

- a full `Ipv6()` walk (every `next_network` of the default /64);
- `next_ip` on `Ip("10.0.0.0", "8")`;
- `ip_to_mac` over mixed IPv4/IPv6 unicast and multicast texts;
- `InterfaceName.vlan` on a device with the lowest VLANs taken.

Both sides are checked to give the same values before they are timed.
Usage: scripts/python bench/sprinkler.py [--size N (hosts and addresses)] [--vlans N] [--repeat K]
"""
import benchkit  # first: puts the clone on sys.path

import orvane.conf.base.decorator as _decorator  # noqa: E402

_decorator.log_it = lambda f: f  # before the module applies it

import ipaddress  # noqa: E402
from ipaddress import IPv4Interface, IPv6Interface, ip_address, ip_network  # noqa: E402

from netaddr import EUI  # noqa: E402

from orvane.conf.base.sprinkler import InterfaceName, Ip, IpUtils, Ipv6, mac_dotted  # noqa: E402


# ------------------------------------------------------------ plain Python

def py_generate(device, name, iterable):
    for number in iterable:
        candidate = "{name}{number}".format(name=name, number=number)
        if candidate not in device.interfaces:
            return candidate
    raise ValueError("No name available for {} on {}".format(name, device.name))


def py_ip_to_mac(host_addr):
    addr = ip_address(host_addr)
    n = int(addr)
    if isinstance(addr, ipaddress.IPv4Address):
        mac = (n & 0x7FFFFF) + 0x01005E000000 if addr.is_multicast else n
    elif addr.is_multicast:
        mac = (n & 0xFFFFFFFF) + 0x333300000000
    else:
        mac = (n & 0xFFFFFF) | ((n >> 8) & 0xFFFFFF000000)
    return EUI(mac, dialect=mac_dotted)


class PyIp:
    SEP, FULL, V6 = ".", 255, False

    def __init__(self, network="1.1.1.0", mask="24"):
        self._root_network = network
        self._root_mask = mask
        self.reset()

    def _groups(self, addr):
        text = addr.exploded if self.V6 else addr.compressed
        return text.split(":" if self.V6 else ".")

    def _networks(self, network):
        mask = self._groups(network.netmask)
        octets = self._groups(network.network_address)
        base = 16 if self.V6 else 10
        values = [int(o, base) for o in octets]
        mask_values = [int(o, 16 if self.V6 else 10) for o in mask]
        full = self.FULL
        count, diff, cidr = 0, None, False
        for v in mask_values:
            if 0 < v < full:
                diff, cidr = full + 1 - v, True
                break
            count += 1
        if not cidr:
            count = 0
            for v in mask_values:
                if v == 0:
                    diff = 1
                    break
                count += 1
            if mask_values[-1] == full:
                raise ValueError("Subnet mask cannot be /128 for ipv6 network" if self.V6
                                 else "Subnet mask cannot be /32 for network")
            count -= 1
            passes = range(0, full)
        else:
            passes = range(0, full, full - mask_values[count] if self.V6 else diff)
        for _ in passes:
            values[count] += diff
            if values[count] < full:
                texts = [format(v, "x") if self.V6 else str(v) for v in values]
                if self.V6:
                    texts = [t if i == count else octets[i] for i, t in enumerate(texts)]
                yield ip_network("{}/{}".format(self.SEP.join(texts), network.prefixlen))

    def reset(self):
        self.network = ip_network("{}/{}".format(self._root_network, self._root_mask))
        self.hosts = iter(self.network.hosts())
        self._generator = self._networks(self.network)

    def next_network(self):
        self.network = next(self._generator)
        self.hosts = iter(self.network.hosts())

    def next_ip(self):
        cls = IPv6Interface if self.V6 else IPv4Interface
        return cls("{}/{}".format(next(self.hosts), self.network.prefixlen))


class PyIpv6(PyIp):
    SEP, FULL, V6 = ":", 65535, True

    def __init__(self, network="1::0", mask="64"):
        super().__init__(network, mask)


# ------------------------------------------------------------------ timing

def walk(gen):
    out = []
    try:
        while True:
            gen.next_network()
            out.append(gen.network)
    except StopIteration:
        return out


def draw_hosts(gen, n):
    return [gen.next_ip() for _ in range(n)]


class Device:
    def __init__(self, taken):
        self.name = "R1"
        self.interfaces = {"vlan%d" % i: None for i in range(taken)}


def compare(what, size, ours, theirs, repeat, key=lambda x: x):
    """Both sides' answers agree, then both are timed; returns our answer."""
    benchkit.progress("%s: %s" % (what, size))
    answer = ours()
    benchkit.same(key(answer), key(theirs()), what)
    benchkit.ratio(what, size, benchkit.best(ours, repeat), "python", benchkit.best(theirs, repeat))
    return answer


def main():
    opts = benchkit.options(__doc__, size=50_000, vlans=4_000)

    # every next_network of the default /64: 65534 networks
    walked = compare("Ipv6() full walk (next_network)", 65534, lambda: walk(Ipv6()), lambda: walk(PyIpv6()),
                     min(opts.repeat, 3))
    benchkit.same(len(walked), 65534, "Ipv6() walk length")

    compare("Ip('10.0.0.0', '8').next_ip", opts.size, lambda: draw_hosts(Ip("10.0.0.0", "8"), opts.size),
            lambda: draw_hosts(PyIp("10.0.0.0", "8"), opts.size), opts.repeat)

    kinds = ["10.%d.%d.7", "224.%d.%d.9", "2001:db8::%x:%x", "ff02::%x:%x"]
    texts = [kinds[i % 4] % ((i >> 2) % 250, i % 250) for i in range(opts.size)]
    compare("IpUtils.ip_to_mac (mixed)", opts.size, lambda: [IpUtils.ip_to_mac(t) for t in texts],
            lambda: [py_ip_to_mac(t) for t in texts], opts.repeat, key=lambda macs: [str(m) for m in macs])

    dev = Device(opts.vlans)
    numbers = range(0, 4095)
    benchkit.same(InterfaceName.vlan(dev, "vlan"), "vlan%d" % opts.vlans, "InterfaceName.vlan")
    compare("InterfaceName.vlan x20 (size: vlans taken)", opts.vlans,
            lambda: [InterfaceName.vlan(dev, "vlan") for _ in range(20)],
            lambda: [py_generate(dev, "vlan", numbers) for _ in range(20)], opts.repeat)


if __name__ == "__main__":
    main()
