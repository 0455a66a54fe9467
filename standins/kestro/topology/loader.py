"""Stand-in for the framework's testbed loader.

A testbed file (YAML, read with the safe loader) looks like::

    testbed:
      name: lab
      credentials: {default: {username: admin, password: secret}}
      servers: {tftp: {address: 10.0.0.1}}
    devices:
      PE1:
        os: kolu
        type: router
        alias: uut
        class: mypkg.devices.MyDevice      # optional device class
        connections:
          defaults: {class: kestro.connections.replay.ReplayConnection, via: cli}
          cli: {protocol: ssh, ip: 10.1.1.1}
    topology:
      PE1:
        interfaces:
          eth0: {type: ethernet, link: r1-r2, ipv4: 10.0.0.1/24}
      links:
        r1-r2: {alias: core}

Every entry not named here becomes an attribute of its object; nested
mappings become `AttrDict`s. A connection's `ip` is loaded as an `ipaddress`
address object.
"""
import copy
import ipaddress
import os

import yaml

from ..datastructures.attrdict import AttrDict
from .credentials import Credentials
from .device import Device, load_class
from .exceptions import LoaderError
from .interface import Interface
from .link import Link
from .testbed import Testbed


def _build(value, key=None):
    """Mappings as `AttrDict`s at any depth, "credentials" entries as
    `Credentials`."""
    if isinstance(value, dict):
        if key == "credentials":
            return Credentials({k: _build(v) for k, v in value.items()})
        return AttrDict((k, _build(v, k)) for k, v in value.items())
    if isinstance(value, list):
        return [_build(v) for v in value]
    return value


def _addresses(connections):
    """A connection's 'ip' as an `ipaddress` address object."""
    for settings in (connections or {}).values():
        if isinstance(settings, dict) and settings.get("ip") is not None:
            settings["ip"] = ipaddress.ip_address(str(settings["ip"]))


def _kwargs(data):
    return {k: _build(v, k) for k, v in data.items()}


def _read(source):
    if isinstance(source, dict):
        return copy.deepcopy(source)
    if hasattr(source, "read"):
        data = yaml.safe_load(source)
    else:
        with open(os.fspath(source), encoding="utf-8") as f:
            data = yaml.safe_load(f)
    if data is None:
        data = {}
    if not isinstance(data, dict):
        raise LoaderError("a testbed file holds a mapping, not %s" % type(data).__name__)
    return data


def _section(data, key):
    value = data.get(key) or {}
    if not isinstance(value, dict):
        raise LoaderError("%r must be a mapping" % (key,))
    return value


def load(source):
    """The framework `Testbed` of a testbed file (path, open file or an
    already loaded mapping). The loaded mapping stays as `raw_config`."""
    data = _read(source)
    raw = copy.deepcopy(data)
    tb_data = dict(_section(data, "testbed"))
    tb_cls = load_class(tb_data.pop("class", Testbed), Testbed)
    tb_data.setdefault("name", "testbed")
    tb = tb_cls(**_kwargs(tb_data))
    tb.raw_config = raw

    for name, ddata in _section(data, "devices").items():
        ddata = dict(ddata or {})
        cls = load_class(ddata.pop("class", None) or Device, Device)
        ddata.setdefault("alias", name)
        kwargs = _kwargs(ddata)
        _addresses(kwargs.get("connections"))
        cls(name=name, testbed=tb, **kwargs)

    topo = _section(data, "topology")
    link_data = dict(topo.get("links") or {})
    links = {}

    def get_link(lname):
        if lname not in links:
            ldata = dict(link_data.get(lname) or {})
            lcls = load_class(ldata.pop("class", None) or Link, Link)
            ldata.setdefault("alias", lname)
            links[lname] = lcls(name=lname, testbed=tb,
                                **_kwargs(ldata))
        return links[lname]

    for dname, dtopo in topo.items():
        if dname == "links":
            continue
        if dname not in tb.devices:
            raise LoaderError("topology names device %r, which is not in devices" % (dname,))
        device = tb.devices[dname]
        for iname, idata in ((dtopo or {}).get("interfaces") or {}).items():
            idata = dict(idata or {})
            icls = load_class(idata.pop("class", None) or Interface, Interface)
            lname = idata.pop("link", None)
            idata.setdefault("alias", iname)
            intf = icls(name=iname, device=device,
                        **_kwargs(idata))
            if lname is not None:
                get_link(lname).connect_interface(intf)
    for lname in link_data:
        get_link(lname)
    return tb
