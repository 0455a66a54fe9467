"""The simulated generator: ports and streams read from a YAML file.

The file holds::

    ports: [1/1, 1/2]
    streams:
      <name>:
        ports: [1/1, 1/2]   # source and destination, both among `ports`
        tx_rate: 1000       # frames per second
        rx_rate: 1000
        tx_frames: 60000
        rx_frames: 60000
        loss: 0.0           # percent
        outage: 0.0         # seconds
"""
import copy

import yaml

STREAM_KEYS = ("tx_rate", "rx_rate", "tx_frames", "rx_frames", "loss", "outage")


def load_state(path):
    """The ports and streams of a generator file, checked."""
    with open(path, encoding="utf-8") as f:
        data = yaml.safe_load(f)
    if not isinstance(data, dict):
        raise ValueError("%s: a generator file holds a mapping" % path)
    ports = list(data.get("ports") or [])
    streams = data.get("streams") or {}
    if not isinstance(streams, dict):
        raise ValueError("%s: 'streams' must be a mapping" % path)
    out = {}
    for name, stream in streams.items():
        pair = list(stream.get("ports") or [])
        if len(pair) != 2 or any(p not in ports for p in pair):
            raise ValueError("%s: stream %r needs two ports among %r" % (path, name, ports))
        out[str(name)] = dict({k: stream.get(k, 0) for k in STREAM_KEYS}, ports=pair)
    return ports, out


class Generator(object):
    """The generator's state: its loaded file, ports and streams, and what
    has been started on it."""

    def __init__(self):
        self.clear()

    def clear(self):
        self.config = None
        self.ports = []
        self.streams = {}
        self._loaded_streams = {}
        self.ports_assigned = False
        self.protocols_up = False
        self.routing = False
        self.arp_nd_pim = False
        self.traffic_applied = False
        self.traffic_running = False
        self.regenerated = []
        self.sent = set()
        self.view = None
        self.first_sample = None
        self.reference = None

    def load(self, path):
        self.clear()
        self.ports, self.streams = load_state(path)
        self._loaded_streams = copy.deepcopy(self.streams)
        self.config = path

    @property
    def loaded(self):
        return self.config is not None

    def clear_statistics(self):
        for stream in self.streams.values():
            stream["tx_frames"] = stream["rx_frames"] = 0

    def rates(self):
        return {name: (s["tx_rate"], s["rx_rate"]) for name, s in self.streams.items()}
