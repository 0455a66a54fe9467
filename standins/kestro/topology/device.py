"""Stand-in for the framework device and its connection manager."""
import importlib
import ipaddress
import logging
import sys
import weakref

from vantor.core.errors import ConnectionError

from ..datastructures.attrdict import AttrDict
from .bases import TopologyDict
from .credentials import Credentials
from .exceptions import DuplicateInterfaceError, UnknownConnectionError


def load_class(path, base=None):
    """The class named by the dotted `path` (or `path` itself when it is a
    class); with `base`, it must derive from it."""
    cls = path
    if isinstance(path, str):
        module, _, name = path.rpartition(".")
        if not module:
            raise ValueError("class path %r is not dotted" % (path,))
        cls = getattr(importlib.import_module(module), name)
    if not isinstance(cls, type) or base is not None and not issubclass(cls, base):
        raise TypeError("%r is not a %s class" % (path, base.__name__ if base else "Python"))
    return cls


def _takes_alias(cls):
    import inspect

    try:
        params = inspect.signature(cls.cli).parameters
    except (AttributeError, TypeError, ValueError):
        return False
    return "alias" in params or any(p.kind is p.VAR_KEYWORD for p in params.values())


class ConnectionManager(object):
    """The live connections of a device, by alias."""

    def __init__(self, device):
        self.__dict__["__device__"] = weakref.ref(device)
        self.connections = AttrDict()

    @property
    def device(self):
        ref = self.__dict__.get("__device__")
        return ref() if ref is not None else None

    def __repr__(self):
        return "<%s %s>" % (type(self).__name__, list(self.connections))


class Device(object):
    """A testbed device: its interfaces by name, connection settings and the
    live connections of its `connectionmgr`.

    `connect` builds the connection from the settings under `via` (default:
    `connections.defaults.via`, else the first entry): the entry's "class"
    (dotted path or class) is called with ``device=, alias=, via=`` and the
    entry's other settings, and its `connect()` is called. `execute` and
    `configure` delegate to the connection under `alias` ("default")."""

    name = None
    alias = None

    def __init__(self, name=None, alias=None, os=None, type=None, aliases=None,
                 testbed=None, custom=None, connections=None, credentials=None,
                 **kwargs):
        if name is not None:
            self.name = name
        self.alias = alias
        if aliases is not None:
            self.aliases = aliases
        self.os = os
        self.type = type
        self.custom = AttrDict.nested(custom or {})
        self.connections = AttrDict.nested(connections or {})
        if not isinstance(credentials, Credentials):
            credentials = Credentials(credentials or {})
        credentials.parent = self
        self.credentials = credentials
        self.connectionmgr = ConnectionManager(self)
        self.interfaces = TopologyDict()
        for key, value in kwargs.items():
            setattr(self, key, value)
        if testbed is not None:
            testbed.add_device(self)

    # -- topology

    @property
    def testbed(self):
        ref = self.__dict__.get("__testbed__")
        return ref() if ref is not None else None

    @testbed.setter
    def testbed(self, testbed):
        """Attach the device to `testbed` (held weakly) under its name; the
        previous testbed keeps its entry."""
        if testbed is not None:
            testbed._check_free(self)
            self.__dict__["__testbed__"] = weakref.ref(testbed)
            testbed._adopt_device(self)
        else:
            self.__dict__["__testbed__"] = None

    def add_interface(self, interface):
        held = self.interfaces.get(interface.name)
        if held is not None and held is not interface:
            raise DuplicateInterfaceError(interface.name, self.name)
        self.interfaces[interface.name] = interface

    def remove_interface(self, interface):
        self.interfaces.pop(getattr(interface, "name", interface))

    # -- connections

    def _settings(self, via):
        conns = self.connections
        if via is None:
            via = (conns.get("defaults") or {}).get("via")
        if via is None:
            via = next((k for k in conns if k != "defaults"), None)
        if via is None or via not in conns:
            raise UnknownConnectionError(
                "device %r has no connection settings %r" % (self.name, via))
        return via, dict(conns[via])

    @property
    def log(self):
        """The logger of the device's connections (not propagated to the root)."""
        log = logging.getLogger("kestro.topology.device.%s" % (self.name,))
        log.propagate = False
        if log.level == logging.NOTSET:
            log.setLevel(logging.INFO)
        return log

    @property
    def api(self):
        """The device API: operations built on the device's commands."""
        return DeviceApi(self)

    def _log_to(self, logfile, log_stdout):
        log = self.log
        for handler in list(log.handlers):
            if getattr(handler, "_device_connection_log", False):
                log.removeHandler(handler)
                handler.close()
        if logfile is not None:
            handler = logging.FileHandler(logfile, mode="a")
            handler._device_connection_log = True
            handler.setFormatter(logging.Formatter("%(asctime)s: %(message)s"))
            log.addHandler(handler)
        if log_stdout:
            handler = logging.StreamHandler(sys.stdout)
            handler._device_connection_log = True
            log.addHandler(handler)

    def connect(self, via=None, alias="default", log_stdout=False, logfile=None,
                init_config_commands=None, learn_hostname=False, learn_os=False,
                pool_size=None, **kwargs):
        """Connect under `alias`; an existing live connection is reused.
        With `pool_size`, the alias holds a `ConnectionPool` of that many
        connections.

        The connection log (`log`) goes to `logfile` (appended) and, with
        `log_stdout`, to the terminal. `init_config_commands` are configured
        once connected; `learn_hostname` / `learn_os` read them from
        "show version" into `learned_hostname` / `learned_os`. A connection
        that cannot be made raises vantor's `ConnectionError`."""
        self._log_to(logfile, log_stdout)
        live = self.connectionmgr.connections.get(alias)
        if live is not None and getattr(live, "connected", True):
            return live
        via, settings = self._settings(via)
        cls = settings.pop("class", None) or (self.connections.get("defaults") or {}).get("class")
        if cls is None:
            raise UnknownConnectionError(
                "device %r: connection %r names no class" % (self.name, via))
        cls = load_class(cls)
        settings.update(kwargs)
        self.log.info("Connecting to %s via %s as %s", self.name, via, alias)

        def open_one():
            one = cls(device=self, alias=alias, via=via, **settings)
            one.connect()
            return one

        try:
            if pool_size is None:
                conn = open_one()
            else:
                from kestro.connections.pool import ConnectionPool
                conn = ConnectionPool(self, open_one, size=pool_size)
        except ConnectionError as exc:
            self.log.error("Failed to connect to %s: %s", self.name, exc)
            raise
        except OSError as exc:
            self.log.error("Failed to connect to %s: %s", self.name, exc)
            raise ConnectionError("failed to connect to %s via %s: %s"
                                  % (self.name, via, exc)) from exc
        self.connectionmgr.connections[alias] = conn
        self.log.info("Connected to %s", self.name)
        if init_config_commands:
            conn.configure(init_config_commands)
        if learn_hostname or learn_os:
            try:
                version = self.parse("show version", alias=alias)["version"]
            except Exception as exc:
                self.log.warning("Could not learn the hostname/os of %s: %s", self.name, exc)
            else:
                if learn_hostname:
                    self.learned_hostname = version.get("hostname")
                if learn_os:
                    self.learned_os = version.get("os")
        return conn

    def _live(self, alias):
        """The connection under `alias`; for "default", when nothing is open
        under it, the one the harness mapping names for the device's context."""
        conns = self.connectionmgr.connections
        if alias == "default" and alias not in conns:
            context = getattr(self, "context", None)
            target = (getattr(self, "mapping", None) or {}).get(context) if context else None
            alias = context if isinstance(target, (list, tuple)) else target
        return conns.get(alias) if alias is not None else None

    def _connection(self, alias):
        conn = self._live(alias)
        if conn is None:
            raise UnknownConnectionError(
                "device %r is not connected (alias %r)" % (self.name, alias))
        return conn

    @property
    def device(self):
        """The device itself: what parser look-ups are given."""
        return self

    @property
    def connected(self):
        conn = self.connectionmgr.connections.get("default")
        return conn is not None and bool(getattr(conn, "connected", True))

    def is_connected(self, alias="default"):
        conn = self._live(alias)
        return conn is not None and bool(getattr(conn, "connected", True))

    def execute(self, *args, alias="default", **kwargs):
        return self._connection(alias).execute(*args, **kwargs)

    def configure(self, *args, alias="default", **kwargs):
        return self._connection(alias).configure(*args, **kwargs)

    def parse(self, command, alias="default", **kwargs):
        """Run the library parser for the show `command` and return its result."""
        from orvane.libs.parser.utils.common import get_parser

        cls, found = get_parser(command, self)
        found.update(kwargs)
        return cls(device=self).parse(alias=alias, **found) if _takes_alias(cls) else \
            cls(device=self).parse(**found)

    def learn_management(self, ip):
        """Set `management_interface` to the name of the interface that holds
        the address `ip` (text); left as it is when no interface holds it.
        Given a list of addresses, the first one an interface holds wins (an
        empty list changes nothing)."""
        if isinstance(ip, (list, tuple)):
            held = self.__dict__.pop("management_interface", None)
            for one in ip:
                type(self).learn_management(self, one)
                if "management_interface" in self.__dict__:
                    return
            if held is not None:
                self.management_interface = held
            return
        wanted = ipaddress.ip_address(ip)
        for name, intf in self.interfaces.items():
            for family in ("ipv4", "ipv6"):
                value = getattr(intf, family, None)
                if not value:
                    continue
                try:
                    held = ipaddress.ip_interface(value).ip
                except ValueError:
                    continue
                if held == wanted:
                    self.management_interface = name
                    return

    def disconnect(self, alias=None):
        """Close the connection under `alias` (a `ValueError` when none is
        open under it), or every connection."""
        conns = self.connectionmgr.connections
        if alias is not None and alias not in conns:
            raise ValueError("device %r has no connection under the alias %r" % (self.name, alias))
        for name in [alias] if alias is not None else list(conns):
            conn = conns.pop(name, None)
            if conn is not None and hasattr(conn, "disconnect"):
                conn.disconnect()

    def __repr__(self):
        return "<%s %r>" % (type(self).__name__, self.name)


class DeviceApi(object):
    """Device operations built on its commands."""

    def __init__(self, device):
        self.device = device

    def get_running_config_dict(self):
        """The running configuration ("show running-config") as nested lines."""
        from orvane.utils.config import Config

        return Config(self.device.execute("show running-config")).tree()

    def __getattr__(self, name):
        """The SDK library's device API functions (`load_jinja_template`,
        ...), bound to the device."""
        from orvane.libs.sdk.apis.device import DeviceApi as SdkApi

        return getattr(SdkApi(self.device), name)
