"""Configuration topology on testbeds of N/4, N/2 and N devices (N is --size,
default 100, at least 44) with 48 interfaces each (24 links a device):
convert_tb, find_devices, find_interfaces and set_active_interfaces (500
interfaces), against hand-written Python doing the same work over the same
stand-in objects (the queries' Python forms wrapped by the same `log_it`).
Both sides are checked to give the same answer at each size, then timed
taking turns with the cyclic collector off, as timeit does; one ratio line a
case and size, then the growth from one size to the next (2.0 is linear).

    bash scripts/python bench/topology.py [--size 100] [--repeat 5]
"""
import gc
import warnings
from collections.abc import Iterable, MutableMapping
from types import FunctionType
import weakref

import benchkit

warnings.simplefilter("ignore")

from kestro.topology import load  # noqa: E402
from kestro.topology.credentials import Credentials  # noqa: E402
from orvane.conf.base.decorator import log_it  # noqa: E402
from orvane.conf.base.device import Device  # noqa: E402
from orvane.conf.base.interface import BaseInterface  # noqa: E402
from orvane.conf.base.link import Link  # noqa: E402
from orvane.conf.base.testbed import Testbed  # noqa: E402
from orvane.conf.utils.converter import Converter  # noqa: E402
from orvane.harvester.util import merge_dict  # noqa: E402

PORTS = 48


def framework_testbed(n):
    devices, topology, links = {}, {}, {}
    for d in range(n):
        name = "R%d" % d
        devices[name] = {"os": "kolu", "type": "router", "custom": {"role": "core"},
                         "connections": {"cli": {"protocol": "ssh", "ip": "10.0.%d.%d" % (d // 250, d % 250),
                                                 "credentials": {"default": {"username": "u", "password": "p"}}}}}
        intfs = {}
        for p in range(PORTS):
            entry = {"type": "ethernet", "ipv4": "10.%d.%d.1/24" % (d % 250, p)}
            if p < PORTS // 2:
                entry["link"] = "L%d-%d" % (d, p)
            else:
                entry["link"] = "L%d-%d" % ((d - 1) % n, p - PORTS // 2)
            intfs["Eth%d" % p] = entry
        topology[name] = {"interfaces": intfs}
    topology["links"] = links
    return load({"testbed": {"name": "bench"}, "devices": devices, "topology": topology})


# ---------------------------------------------------------------- Python equivalents

def _carry(src, dst, flag, skip=(), special=None, after=None):
    for key in list(vars(src)):
        if key in skip:
            continue
        value = getattr(src, key)
        if special is not None and special(key, value):
            continue
        if isinstance(value, FunctionType):
            setattr(dst, key, value)
        elif isinstance(value, dict) and key in vars(dst):
            merge_dict(getattr(dst, key), value, ignore_update=flag)
        elif isinstance(value, Iterable):
            setattr(dst, key, value)
        if after is not None:
            after(key)


def _foreign(obj):
    return type(obj).__module__.split(".")[0] not in ("kestro", "orvane")


class PyConverter(object):
    @classmethod
    def reparent_credentials(cls, obj, new_parent):
        creds = getattr(obj, "credentials", None)
        if creds is not None and isinstance(creds, Credentials):
            creds.parent = new_parent
        if isinstance(obj, MutableMapping):
            for key in list(obj):
                cls.reparent_credentials(obj[key], new_parent)

    @classmethod
    def convert_tb(cls, ktb):
        tb = Testbed(name=ktb.name)
        for _, kdev in list(ktb.devices.items()):
            cls.convert_device(kdev, tb)
        for klink in list(ktb.links):
            if klink.name in tb.links or klink.name == "netboot":
                continue
            link = cls.convert_link(klink, tb)
            if link != klink:
                for kintf in klink.interfaces:
                    link.connect_interface(tb.devices[kintf.device.name].interfaces[kintf.name])
        _carry(ktb, tb, True, after=lambda k: k == "servers" and cls.reparent_credentials(tb.servers, tb))
        return tb

    @classmethod
    def convert_device(cls, kdev, tb):
        extra = {"os": kdev.os} if hasattr(kdev, "os") else {}
        explicit = None
        if hasattr(kdev.testbed, "raw_config"):
            explicit = kdev.testbed.raw_config.get("devices", {}).get(kdev.name, {}).get("class")
        if explicit:
            kdev.testbed = tb
            return kdev
        dev = Device(name=kdev.name, aliases=[kdev.alias], testbed=tb, **extra)

        def special(key, value):
            if key == "connectionmgr":
                d = dict(vars(kdev.connectionmgr))
                d["__device__"] = weakref.ref(dev)
                dev.connectionmgr.__dict__ = d
                default = kdev.connectionmgr.connections.get("default")
                if default:
                    dev.connectionmgr.connections["cli"] = default
                return True
            if isinstance(value, Credentials):
                setattr(dev, key, value)
                getattr(dev, key).parent = tb
                return True
            return False

        _carry(kdev, dev, False, ("interfaces", "__testbed__"), special,
               lambda k: k == "connections" and cls.reparent_credentials(dev.connections, dev))
        for kintf in list(kdev.interfaces.values()):
            cls.convert_interface(kintf, dev)
        abst = getattr(dev.custom, "abstraction", None)
        if not (abst and "order" in abst.keys()):
            dev.custom.setdefault("abstraction", {})["order"] = ["os", "platform", "model"]
        return dev

    @classmethod
    def convert_interface(cls, kintf, dev):
        if _foreign(kintf):
            kintf.device = dev
            return kintf
        extra = {"tunnel_mode": kintf.tunnel_mode} if hasattr(kintf, "tunnel_mode") else {}
        intf = BaseInterface(aliases=[kintf.alias], name=kintf.name, type=kintf.type, device=dev, **extra)

        def special(key, value):
            if key in ("ipv4", "ipv6"):
                setattr(intf, key, value)
                return True
            return False

        _carry(kintf, intf, False, (), special)
        intf.device = dev
        return intf

    @classmethod
    def convert_link(cls, klink, tb):
        if _foreign(klink):
            klink.testbed = tb
            return klink
        link = Link(name=klink.name, aliases=[klink.alias], testbed=tb)
        _carry(klink, link, False, ("interfaces",))
        return link


def py_set_active(tb, interfaces):
    active = set(interfaces.values())
    for obj in list(active):
        if isinstance(obj, BaseInterface):
            active.add(obj.device)
        elif isinstance(obj, Link):
            for intf in obj.interfaces:
                active.add(intf)
                active.add(intf.device)
    for obj in active:
        obj.obj_state = "active"
    for dev in tb.devices.values():
        if dev not in active:
            dev.obj_state = "inactive"
        for intf in dev.interfaces.values():
            if intf not in active:
                intf.obj_state = "inactive"
    for link in tb.links:
        if link not in active:
            link.obj_state = "active" if sum(i in active for i in link.interfaces) >= 2 else "inactive"


# the two queries as the testbed class would define them in Python: wrapped
# by log_it, the default collection read at each call, a mapping searched by
# its values
@log_it
def py_find_devices(self, *rs, iterable=None, count=None, cls=Device, obj_state="active", **kwargs):
    if iterable is None:
        iterable = self.devices
    if isinstance(iterable, dict):
        iterable = set(iterable.values())
    return self._find_objects(*rs, iterable=iterable, count=count, cls=cls, obj_state=obj_state, **kwargs)


@log_it
def py_find_interfaces(self, *rs, iterable=None, count=None, cls=BaseInterface, obj_state="active", **kwargs):
    if iterable is None:
        iterable = tuple(i for d in self.devices.values() for i in d.interfaces.values())
    if isinstance(iterable, dict):
        iterable = set(iterable.values())
    return self._find_objects(*rs, iterable=iterable, count=count, cls=cls, obj_state=obj_state, **kwargs)


# ---------------------------------------------------------------- answers

def shape(tb):
    """What a conversion built: devices with their attributes and interfaces, links with theirs."""
    devices = []
    for name, dev in sorted(tb.devices.items()):
        intfs = tuple(sorted((i.name, i.type, str(i.ipv4), i.device.name, getattr(i.link, "name", None))
                             for i in dev.interfaces.values()))
        devices.append((name, type(dev).__name__, dev.os, tuple(dev.aliases), dict(dev.custom),
                        sorted(dev.connections), intfs))
    links = sorted((link.name, type(link).__name__, tuple(sorted((i.device.name, i.name) for i in link.interfaces)))
                   for link in tb.links)
    return tb.name, devices, links


def names(objs):
    return sorted((getattr(getattr(o, "device", None), "name", None), o.name) for o in objs)


def states(tb):
    """Every object's obj_state, by name."""
    out = {("link", link.name): link.obj_state for link in tb.links}
    for dev in tb.devices.values():
        out[("device", dev.name)] = dev.obj_state
        for intf in dev.interfaces.values():
            out[(dev.name, intf.name)] = intf.obj_state
    return out


def set_active_states(fn, tb):
    """The states fn leaves, starting from every object active."""
    tb.set_active_interfaces({"i%d" % k: i for k, i in enumerate(tb.interfaces)})
    fn()
    return states(tb)


# ---------------------------------------------------------------- timing

def main():
    args = benchkit.options(__doc__, size=100)
    n_max = max(args.size, 44)
    sizes = (n_max // 4, n_max // 2, n_max)
    rows = {}
    for n in sizes:
        benchkit.progress("%d devices x %d interfaces: building and checking" % (n, PORTS))
        ktb = framework_testbed(n)
        tb = Converter.convert_tb(ktb)
        benchkit.same(len(tb.interfaces), n * PORTS, "interfaces converted")
        benchkit.same(len(tb.links), n * PORTS // 2, "links converted")
        benchkit.same(shape(Converter.convert_tb(ktb)), shape(PyConverter.convert_tb(ktb)), "convert_tb")
        chosen = {"i%d" % k: intf for k, intf in enumerate(tb.interfaces[:500])}
        benchkit.same(set_active_states(lambda: tb.set_active_interfaces(chosen), tb),
                      set_active_states(lambda: py_set_active(tb, chosen), tb), "set_active_interfaces")
        benchkit.same(names(tb.find_devices()), names(py_find_devices(tb)), "find_devices")
        benchkit.same(names(tb.find_interfaces()), names(py_find_interfaces(tb)), "find_interfaces")
        benchkit.same(len(tb.find_interfaces()), 500, "active interfaces")
        cases = {
            "convert_tb": (lambda: Converter.convert_tb(ktb), lambda: PyConverter.convert_tb(ktb), 3),
            "find_devices": (tb.find_devices, lambda: py_find_devices(tb), 20),
            "find_interfaces": (tb.find_interfaces, lambda: py_find_interfaces(tb), 5),
            "set_active_interfaces(500)": (lambda: tb.set_active_interfaces(chosen),
                                           lambda: py_set_active(tb, chosen), 10),
        }
        for name, (fast, slow, reps) in cases.items():
            benchkit.progress("%d devices: timing %s" % (n, name))
            reps = max(1, reps * args.repeat // 5)
            ours, theirs = benchkit.turns([fast, slow], reps, collect=False, least=0.5)
            rows.setdefault(name, []).append(ours)
            benchkit.ratio(name, "%d dev" % n, ours, "python", theirs)
        del ktb, tb
        gc.collect()

    print("growth per doubling (2.0 is linear): " + ", ".join(
        "%s %.2f / %.2f" % (name, t[1] / t[0], t[2] / t[1]) for name, t in rows.items()))


if __name__ == "__main__":
    main()
