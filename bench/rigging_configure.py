"""The harness configure subsection and its batch driver against the same
work written in Python.

Run by hand: /usr/bin/python3 bench/rigging_configure.py [--devices N] [--seqs N] [--keys N] [--plain-box]

One generated configuration datafile (N devices x N sequence numbers, a
copy entry at every third number of each device, nothing elsewhere, a tftp
server): `configure` with `pcall_configure` replaced by a no-op, and
`pcall_configure` with `pcall` replaced by an in-process no-op, each against
the hand-written Python below, after checking that both build the same
records and log the same lines; then `_get_config_sequence` on --keys keys
against `sorted(set().union(*maps), key=int)`. Prints the time per call and
the ratio (Python / compiled) of one run, with the garbage collector off
while timing (as timeit does). --plain-box replaces the summary box by one
that only counts its lines on both sides, so that the box's own cost (the
same on both sides) is left out; --no-records times with the loggers above
info level (no record made, the texts still built).
"""
import argparse
import gc
import itertools
import logging
import os
import sys
import time

sys.path[:0] = [os.path.join(os.path.dirname(__file__), ".."),
                os.path.join(os.path.dirname(__file__), "..", "standins")]

from kestro.datastructures.attrdict import AttrDict  # noqa: E402
from kestro.log.utils import banner  # noqa: E402
from kestro.trelvo import CommonCleanup, CommonSetup  # noqa: E402
from kestro.trelvo.sections import Section  # noqa: E402
from kestro.utils.fileutils import FileUtils  # noqa: E402
import orvane.harness._rigging as rig  # noqa: E402
from orvane.utils import Sieve  # noqa: E402
from orvane.utils.summary import Summary  # noqa: E402
from rigging_connect import Lines  # noqa: E402  (the log lines of a run)

EXCLUDED_DEVICE_TYPES = ["tgn", "ixia"]
VALID_FILE_TRANSFER_PROTOCOL = ["tftp"]
log = logging.getLogger("bench.rigging_configure_reference")
NO_PCALL = [None]


# ---------------------------------------------------------------- reference

def find_protocol_py(self, protocol, testbed, summary):
    address = None
    if protocol:
        if protocol not in testbed.servers:
            msg = "'{p}' protocol server is missing from the testbed file".format(p=protocol)
            summary.summarize_section(message=msg, level='error')
            summary.print()
            log.info("\n")
            self.errored("\n'{p}' protocol server must be provided in the testbed file".format(p=protocol))
        address = testbed.servers[protocol].address
    elif hasattr(testbed, "servers") and testbed.servers:
        for name in sorted(testbed.servers):
            if name not in VALID_FILE_TRANSFER_PROTOCOL or not hasattr(testbed.servers[name], "address"):
                continue
            address, protocol = testbed.servers[name].address, name
            break
    return address, protocol


def set_filetransfer_py(self, testbed, address, protocol):
    for key in sorted(self.parent.mapping_data["devices"]):
        device = testbed.devices[key]
        if device.type in EXCLUDED_DEVICE_TYPES:
            log.info("This subsection is not supported for TGN device '{}'".format(device.name))
            continue
        device.filetransfer = FileUtils.from_device(device)
        device.filetransfer_attributes = {}
        device.filetransfer_attributes["server_address"] = address
        device.filetransfer_attributes["protocol"] = protocol
        for k in ("path", "username", "password"):
            device.filetransfer_attributes[k] = testbed.servers[protocol].get(k, None)


def get_config_sequence_py(device_config_items):
    keys = set()
    for m in device_config_items:
        keys.update(m)
    return sorted(keys, key=int)


def configure_py(self, testbed, steps, pcall_configure):
    log.info("Configure each device with the configuration provided in the 'Config datafile'")
    log.info("For more information visit Orvane configure section "
             "{url}/harness/user/gettingstarted.html#configuration".format(url=self.parent.url))
    data = self.parent.config_data
    protocol = self.parent.filetransfer_protocol or None
    summary = Summary(title="Configuration Summary", width=150)
    address, protocol = find_protocol_py(self, protocol, testbed, summary)
    if not protocol:
        sieve = Sieve(data)
        if data and "devices" in data and sieve.contains("config"):
            raise RuntimeError("not benchmarked")
    if protocol:
        set_filetransfer_py(self, testbed, address, protocol)
    device_dict = {}
    sequence = get_config_sequence_py(data["devices"].values())
    for name, dev_cfg in sorted(data["devices"].items()):
        if name not in testbed.devices:
            raise Exception("Couldn't configure '{}' ...".format(name))
        device = testbed.devices[name]
        if device.type in EXCLUDED_DEVICE_TYPES:
            continue
        records = []
        for seq in sequence:
            entry = dev_cfg.get(seq)
            placeholder = {"device": device, "source": "", "destination": "", "invalid": [], "type": None,
                           "rendered": "", "sleep": 0, "config_file": "", "verify": "", "sequence": seq}
            if not entry:
                records.append(placeholder)
                continue
            kind = entry.get("type", "setup")
            if kind not in ("setup", "cleanup"):
                self.failed("Configuration 'type' must be either setup or cleanup - not '{}'".format(kind))
            if (kind == "setup" and isinstance(self, CommonCleanup)) or \
                    (kind == "cleanup" and isinstance(self, CommonSetup)):
                records.append(placeholder)
                continue
            if entry.get("jinja2_config"):
                raise RuntimeError("not benchmarked")
            if device.os == "junos":
                source = "{}@{}:/{}".format(device.filetransfer_attributes["username"], address, entry["config"])
            else:
                source = "{}://{}/{}".format(protocol, address, entry["config"])
            record = {"device": device, "source": source,
                      "destination": "" if device.os == "junos" else "running-config",
                      "invalid": entry.get("invalid", []), "sleep": entry.get("sleep", 0),
                      "config_file": entry["config"], "verify": entry.get("verify", None)}
            if "vrf" in entry:
                record["vrf"] = entry["vrf"]
            records.append(record)
        if records:
            device_dict[name] = records
    try:
        pcall_configure(device_dict)
    except Exception as e:
        raise
    for name, records in device_dict.items():
        summary.add_message("Successfully applied the following configuration(s) on device: {}".format(name))
        summary.add_sep_line()
        for record in records:
            if record["config_file"]:
                summary.add_message("{} ({})".format(record["config_file"], record.get("sequence")))
        summary.add_subtitle_line()
    summary.print()
    log.info("\n")
    if "sleep" in data:
        time.sleep(data["sleep"])
    log.info("Configuration applied on the following devices: {}".format(", ".join(device_dict)))


def pcall_configure_py(device_dict, pcall):
    timeout_verification = []
    for batch in itertools.zip_longest(*device_dict.values()):
        pcall_list = []
        for entry in batch:
            if not entry or not (entry.get("rendered") or entry.get("config_file")):
                continue
            pcall_list.append({k: v for k, v in entry.items() if k not in ("sleep", "verify")})
            if entry.get("verify"):
                timeout_verification.append({"device": entry["device"], "args": entry["verify"]})
        if not pcall_list:
            continue
        try:
            log.info(banner("Applying configurations in parallel"))
            for d in pcall_list:
                log.info("Applying '{p}' on '{d}' #{s}".format(p=d["config_file"], d=d["device"],
                                                               s=d.get("sequence")))
            pcall(None, ikwargs=pcall_list)
            sleep = max(e["sleep"] for e in batch if e and "sleep" in e)
            if sleep:
                log.info("Sleeping for the '{}' seconds , the longest provided in the config datafile "
                         "per configuration file".format(sleep))
                time.sleep(sleep)
        except Exception:
            log.error("Issue while applying the configuration on the devices.")
            raise
    if timeout_verification:
        pcall(None, ikwargs=timeout_verification)
    log.info(banner("Checking devices are still alive after applying configuration"))
    for records in device_dict.values():
        device = records[0]["device"]
        try:
            log.info("Sending empty command on device '{}'".format(device.name))
            device.execute("")
        except Exception as e:
            log.error(str(e))
            raise Exception("{} is not responding after applying configuration".format(device.name)) from e


# ---------------------------------------------------------------- data

class Dev(object):
    def __init__(self, name):
        self.name = name
        self.type = "router"
        self.os = "kolu"

    def execute(self, command, **kwargs):
        return ""

    def __repr__(self):
        return "<Device %s>" % self.name


class Bed(object):
    def __init__(self, names):
        self.devices = {n: Dev(n) for n in names}
        self.servers = AttrDict.nested({"tftp": {"address": "10.0.0.9", "path": "/srv", "username": "u"}})


class Script(object):
    def __init__(self, names, data):
        self.mapping_data = {"devices": {n: {"mapping": {"cli": "vty"}} for n in names}}
        self.config_data = data
        self.url = "https://docs.example"
        self.filetransfer_protocol = None
        self.debug_plugin = None


def datafile(ndev, nseq):
    names = ["R%03d" % i for i in range(ndev)]
    devices = {n: {seq: {"config": "cfg/%s-%d.cfg" % (n, seq)} for seq in range(1, nseq + 1) if seq % 3 == 0}
               for n in names}
    for n in names:  # every device names the whole range
        devices[n][1] = {}
    return names, {"devices": devices}


class CountingBox(object):
    """A summary box that only counts what it is given."""

    def __init__(self, title, width):
        self.count = 0

    def add_message(self, msg, indent=False, level="info"):
        self.count += 1

    def add_sep_line(self):
        self.count += 1

    def add_subtitle_line(self):
        self.count += 1

    def summarize_section(self, message, device=None, level="info", end=True):
        self.count += 1

    def print(self):
        pass


def route(handler, level=logging.INFO):
    for name in (rig.log.name, log.name, "orvane.utils.summary"):
        lg = logging.getLogger(name)
        lg.handlers[:] = [handler]
        lg.setLevel(level)
        lg.propagate = False


def best(f, repeat):
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        f()
        times.append(time.perf_counter() - t0)
    return min(times)


def compare(title, c_side, py_side, repeat, size):
    tc, tp = [], []
    gc.collect()
    gc.disable()  # as timeit does: collections of the shared records would dominate both sides
    try:
        for _ in range(repeat):  # the two sides in turns
            tc.append(best(c_side, 1))
            tp.append(best(py_side, 1))
    finally:
        gc.enable()
    c, p = min(tc), min(tp)
    print("%-34s %-22s compiled %8.2f ms   python %8.2f ms   ratio %.2fx"
          % (title, size, c * 1e3, p * 1e3, p / c))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--devices", type=int, default=100)
    ap.add_argument("--seqs", type=int, default=300)
    ap.add_argument("--keys", type=int, default=30000)
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--plain-box", action="store_true",
                    help="both sides use a box that only counts its lines, leaving out the "
                         "summary module's own cost")
    ap.add_argument("--no-records", action="store_true",
                    help="time with the loggers above info level, so that no log record is made "
                         "(the lines are still built) on either side")
    args = ap.parse_args()
    if args.plain_box:
        rig.Summary = globals()["Summary"] = CountingBox
    names, data = datafile(args.devices, args.seqs)
    size = "%d x %d" % (args.devices, args.seqs)

    # configure, pcall_configure a no-op
    got = []
    own_pcall_configure = rig.pcall_configure
    rig.pcall_configure = got.append
    bed_c, bed_p = Bed(names), Bed(names)
    sec_c, sec_p = CommonSetup(parent=Script(names, data)), CommonSetup(parent=Script(names, data))
    ref = []
    lines = Lines()
    route(lines)
    rig.configure(sec_c, bed_c, None)
    c_lines, lines.lines = lines.lines, []
    configure_py(sec_p, bed_p, None, ref.append)
    p_lines = lines.lines
    strip = lambda recs: [[{k: (v.name if k == "device" else v) for k, v in r.items()} for r in rs]
                          for rs in recs.values()]
    assert strip(got[0]) == strip(ref[0]) and list(got[0]) == list(ref[0]), "records differ"
    assert c_lines == p_lines, "log lines differ"
    route(logging.NullHandler(), logging.WARNING if args.no_records else logging.INFO)
    compare("configure (pcall_configure no-op)", lambda: rig.configure(sec_c, bed_c, None),
            lambda: configure_py(sec_p, bed_p, None, ref.append), args.repeat, size)
    rig.pcall_configure = own_pcall_configure
    device_dict = got[0]

    # pcall_configure, pcall an in-process no-op
    calls = []
    rig.pcall = lambda function, ikwargs: calls.append(len(ikwargs))
    ref_calls = []
    noop_py = lambda function, ikwargs: ref_calls.append(len(ikwargs))
    route(lines)
    lines.lines = []
    rig.pcall_configure(device_dict)
    c_lines, lines.lines = lines.lines, []
    pcall_configure_py(device_dict, noop_py)
    assert calls == ref_calls and lines.lines == c_lines, "batches differ"
    route(logging.NullHandler(), logging.WARNING if args.no_records else logging.INFO)
    compare("pcall_configure (pcall no-op)", lambda: rig.pcall_configure(device_dict),
            lambda: pcall_configure_py(device_dict, noop_py), args.repeat, size)

    # _get_config_sequence
    per = max(1, args.keys // args.devices)
    maps = [{str(i * per + j): None for j in range(per)} for i in range(args.devices)]
    assert rig._get_config_sequence(maps) == sorted(set().union(*maps), key=int)
    compare("_get_config_sequence", lambda: rig._get_config_sequence(maps),
            lambda: sorted(set().union(*maps), key=int), args.repeat * 4, "%d keys" % (per * args.devices))


if __name__ == "__main__":
    main()
