"""The traffic generator device and its connection.

Every operation takes keywords only, is recorded in `calls` as
``(operation, keywords)`` (the connection's in its own `calls`), never
sleeps for its `wait_time`, and raises `OrvaneTgnError` when the device's
`failures` names it: ``failures={"send_arp": "no reply"}`` raises
``OrvaneTgnError("no reply")``, an exception instance is raised as it is.
The device operations act on the generator behind the device's "tgn"
connection and raise `OrvaneTgnError` when it is not open."""
from prettytable import PrettyTable

from orvane.conf.base.device import Device
from orvane.harness.exceptions import OrvaneTgnError

from .generator import Generator

TABLE_FIELDS = ("Source/Dest Port Pair", "Traffic Item", "Tx Frames", "Rx Frames",
                "Frames Delta", "Tx Frame Rate", "Rx Frame Rate", "Loss %", "Outage (seconds)")


def _fail(owner, failures, operation):
    failure = failures.get(operation)
    if failure is None or failure is False:
        return
    if isinstance(failure, BaseException):
        raise failure
    if failure is True:
        failure = "%s failed on TGN '%s'" % (operation, owner)
    raise OrvaneTgnError(failure)


def _rate_off(tx, rx):
    """How far `rx` is from `tx`, in percent of `tx`."""
    tx, rx = float(tx), float(rx)
    if tx == 0:
        return 0.0 if rx == 0 else 100.0
    return abs(tx - rx) / tx * 100.0


def _beyond(value, limit):
    return limit is not None and float(value) > float(limit)


class TgnConnection(object):
    """The connection the traffic-key bring-up opens under an alias."""

    def __init__(self, device, via, alias):
        self.device = device
        self.via = via
        self.alias = alias
        self.connected = True
        self.calls = []

    def _op(self, operation, **kwargs):
        self.calls.append((operation, kwargs))
        if not self.connected:
            raise OrvaneTgnError("TGN '%s' connection '%s' is closed" % (self.device.name, self.alias))
        _fail(self.device.name, self.device.failures, operation)
        return self.device.generator

    def learn_traffic_streams(self):
        gen = self._op("learn_traffic_streams")
        if not gen.loaded:
            raise OrvaneTgnError("No traffic configuration loaded on TGN '%s'" % self.device.name)
        self.streams = list(gen.streams)

    def start_routing(self):
        self._op("start_routing").routing = True

    def initialize_tgn_ArpNdPim(self):
        self._op("initialize_tgn_ArpNdPim").arp_nd_pim = True

    def start_traffic(self):
        gen = self._op("start_traffic")
        gen.traffic_applied = gen.traffic_running = True

    def stop_traffic(self):
        self._op("stop_traffic").traffic_running = False

    def get_current_packet_rate(self, *, first_sample=False):
        gen = self._op("get_current_packet_rate", first_sample=first_sample)
        if first_sample:
            gen.first_sample = gen.rates()
        return gen.rates()

    def get_reference_packet_rate(self):
        gen = self._op("get_reference_packet_rate")
        gen.reference = gen.rates()
        return gen.reference

    def check_traffic_loss(self):
        """Every stream's loss within the device's
        `tgn_traffic_loss_tolerance_percentage`."""
        gen = self._op("check_traffic_loss")
        tolerance = self.device.tgn_traffic_loss_tolerance_percentage
        bad = [n for n, s in gen.streams.items() if _beyond(s["loss"], tolerance)]
        if bad:
            raise OrvaneTgnError("Traffic loss beyond %s%% for streams: %s"
                                 % (tolerance, ", ".join(bad)))

    def disconnect(self):
        self.connected = False


class TgnDevice(Device):
    """A configuration device of type "tgn" driving a simulated generator.

    `connections` are the testbed connection settings; a setting's "config"
    (a generator file) is loaded at the first connect through it."""

    def __init__(self, name=None, failures=None, **kwargs):
        kwargs.setdefault("type", "tgn")
        self.failures = dict(failures or {})
        self.calls = []
        self.generator = Generator()
        self.tgn_connections = {}
        super().__init__(name=name, **kwargs)

    # -- connections

    def connect(self, *, via, alias=None, config=None, **kwargs):
        """Open a `TgnConnection` through the connection `via`; with `alias`
        it is also the device attribute of that name, with `config` that
        generator file is loaded."""
        record = dict(via=via, **kwargs)
        if alias is not None:
            record["alias"] = alias
        if config is not None:
            record["config"] = config
        self.calls.append(("connect", record))
        _fail(self.name, self.failures, "connect")
        if via not in self.connections:
            raise OrvaneTgnError("TGN '%s' has no connection '%s'" % (self.name, via))
        settings = self.connections[via] or {}
        if config is not None:
            self.generator.load(config)
        elif settings.get("config") and not self.generator.loaded:
            self.generator.load(settings["config"])
        name = alias if alias is not None else via
        conn = TgnConnection(self, via, name)
        self.tgn_connections[name] = conn
        if alias is not None:
            setattr(self, alias, conn)
        return conn

    def is_connected(self):
        self.calls.append(("is_connected", {}))
        return any(c.connected for c in self.tgn_connections.values())

    def disconnect(self, alias=None):
        for name in [alias] if alias is not None else list(self.tgn_connections):
            conn = self.tgn_connections.pop(name, None)
            if conn is not None:
                conn.disconnect()

    def _op(self, operation, **kwargs):
        """Record the call and return the generator behind "tgn"."""
        self.calls.append((operation, kwargs))
        _fail(self.name, self.failures, operation)
        conn = self.tgn_connections.get("tgn")
        if conn is None or not conn.connected:
            raise OrvaneTgnError("TGN '%s' is not connected through 'tgn'" % self.name)
        return self.generator

    def _loaded(self, operation, **kwargs):
        gen = self._op(operation, **kwargs)
        if not gen.loaded:
            raise OrvaneTgnError("No configuration loaded on TGN '%s'" % self.name)
        return gen

    # -- bring-up

    def load_configuration(self, *, configuration, wait_time):
        gen = self._op("load_configuration", configuration=configuration, wait_time=wait_time)
        try:
            gen.load(configuration)
        except (OSError, ValueError) as exc:
            raise OrvaneTgnError("Unable to load '%s': %s" % (configuration, exc)) from exc

    def assign_ixia_ports(self, *, wait_time):
        self._loaded("assign_ixia_ports", wait_time=wait_time).ports_assigned = True

    def start_all_protocols(self, *, wait_time):
        self._loaded("start_all_protocols", wait_time=wait_time).protocols_up = True

    def get_traffic_stream_names(self):
        return list(self._op("get_traffic_stream_names").streams)

    def generate_traffic_streams(self, *, traffic_streams, wait_time):
        gen = self._op("generate_traffic_streams", traffic_streams=traffic_streams,
                       wait_time=wait_time)
        unknown = [s for s in traffic_streams or () if s not in gen.streams]
        if unknown:
            raise OrvaneTgnError("Unknown traffic streams: %s" % ", ".join(map(str, unknown)))
        gen.regenerated = list(traffic_streams or ())

    def apply_traffic(self, *, wait_time):
        self._loaded("apply_traffic", wait_time=wait_time).traffic_applied = True

    def send_arp(self, *, wait_time):
        self._op("send_arp", wait_time=wait_time).sent.add("arp")

    def send_ns(self, *, wait_time):
        self._op("send_ns", wait_time=wait_time).sent.add("ns")

    def start_traffic(self, *, wait_time):
        gen = self._op("start_traffic", wait_time=wait_time)
        if not gen.traffic_applied:
            raise OrvaneTgnError("Traffic is not applied on TGN '%s'" % self.name)
        gen.traffic_running = True

    def clear_statistics(self, *, wait_time):
        self._op("clear_statistics", wait_time=wait_time).clear_statistics()

    def create_orvane_statistics_view(self, *, view_create_interval, view_create_iteration,
                                      disable_tracking, disable_port_pair):
        gen = self._op("create_orvane_statistics_view", view_create_interval=view_create_interval,
                       view_create_iteration=view_create_iteration,
                       disable_tracking=disable_tracking, disable_port_pair=disable_port_pair)
        gen.view = {"name": "ORVANE", "tracking": not disable_tracking,
                    "port_pair": not disable_port_pair}

    def check_traffic_loss(self, *, max_outage, loss_tolerance, rate_tolerance, check_iteration,
                           check_interval, traffic_streams, outage_dict, disable_port_pair):
        """Each stream (those of `traffic_streams` when given) within the
        tolerances; `outage_dict['traffic_streams'][name]` may give a
        stream its own `max_outage`, `loss_tolerance`, `rate_tolerance`."""
        gen = self._op("check_traffic_loss", max_outage=max_outage, loss_tolerance=loss_tolerance,
                       rate_tolerance=rate_tolerance, check_iteration=check_iteration,
                       check_interval=check_interval, traffic_streams=traffic_streams,
                       outage_dict=outage_dict, disable_port_pair=disable_port_pair)
        given = (outage_dict or {}).get("traffic_streams") or {}
        names = list(traffic_streams) if traffic_streams else list(gen.streams)
        bad = []
        for name in names:
            stream = gen.streams.get(name)
            if stream is None:
                bad.append(name)
                continue
            own = given.get(name) if isinstance(given, dict) else None
            own = own or {}
            if (_beyond(stream["outage"], own.get("max_outage", max_outage))
                    or _beyond(stream["loss"], own.get("loss_tolerance", loss_tolerance))
                    or _beyond(_rate_off(stream["tx_rate"], stream["rx_rate"]),
                               own.get("rate_tolerance", rate_tolerance))):
                bad.append(name)
        if bad:
            raise OrvaneTgnError("Traffic outage/loss beyond tolerance for streams: %s"
                                 % ", ".join(map(str, bad)))

    # -- profile

    def create_traffic_streams_table(self, *, set_golden, clear_stats, clear_stats_time):
        gen = self._op("create_traffic_streams_table", set_golden=set_golden,
                       clear_stats=clear_stats, clear_stats_time=clear_stats_time)
        if clear_stats:
            gen.clear_statistics()
        table = PrettyTable(list(TABLE_FIELDS))
        for name, s in gen.streams.items():
            table.add_row(["%s - %s" % tuple(s["ports"]), name, s["tx_frames"], s["rx_frames"],
                           s["tx_frames"] - s["rx_frames"], s["tx_rate"], s["rx_rate"],
                           s["loss"], s["outage"]])
        table.align = "l"
        return table

    def compare_traffic_profile(self, *, profile1, profile2, loss_tolerance, rate_tolerance):
        """The two tables row by row: same port pair and traffic item, loss
        within `loss_tolerance` points, receive rate within `rate_tolerance`
        percent."""
        self._op("compare_traffic_profile", profile1=profile1, profile2=profile2,
                 loss_tolerance=loss_tolerance, rate_tolerance=rate_tolerance)
        rows1, rows2 = list(profile1.rows), list(profile2.rows)
        if len(rows1) != len(rows2):
            raise OrvaneTgnError("Traffic profiles differ: %d streams against %d"
                                 % (len(rows1), len(rows2)))
        bad = []
        for r1, r2 in zip(rows1, rows2):
            if [str(v) for v in r1[:2]] != [str(v) for v in r2[:2]]:
                bad.append(str(r1[1]))
            elif (_beyond(abs(float(r1[7]) - float(r2[7])), loss_tolerance)
                  or _beyond(_rate_off(r2[6], r1[6]), rate_tolerance)):
                bad.append(str(r1[1]))
        if bad:
            raise OrvaneTgnError("Traffic profiles differ for streams: %s" % ", ".join(bad))

    # -- stop

    def stop_traffic(self, *, wait_time):
        self._op("stop_traffic", wait_time=wait_time).traffic_running = False

    def stop_all_protocols(self, *, wait_time):
        self._op("stop_all_protocols", wait_time=wait_time).protocols_up = False

    def remove_configuration(self, *, wait_time):
        self._op("remove_configuration", wait_time=wait_time).clear()
