"""The harness configure subsection and its batch driver against the same
work written in Python.

Run by hand: bash scripts/python bench/rigging_configure.py [--size N (devices)] [--seqs N]
[--keys N] [--plain-box 1] [--no-records 1]

One generated configuration datafile (N devices x N sequence numbers, a
copy entry at every third number of each device, nothing elsewhere, a tftp
server): `configure` with `pcall_configure` replaced by a no-op, and
`pcall_configure` with `pcall` replaced by an in-process no-op, each against
the hand-written Python below, after checking that both build the same
records and log the same lines; then `_get_config_sequence` on --keys keys
against `sorted(set().union(*maps), key=int)`. Prints the best time of
--repeat turns and the ratio (Python / compiled), with the garbage collector
off while timing (as timeit does). --plain-box 1 replaces the summary box by
one that only counts its lines on both sides, so that the box's own cost (the
same on both sides) is left out; --no-records 1 times with the loggers above
info level (no record made, the texts still built).
"""
import benchkit  # first: puts the clone on sys.path

import gc
import itertools
import logging
import time

from kestro.datastructures.attrdict import AttrDict
from kestro.log.utils import banner
from kestro.trelvo import CommonCleanup, CommonSetup
from kestro.trelvo.sections import Section
from kestro.utils.fileutils import FileUtils
import orvane.harness._rigging as rig
from orvane.utils import Sieve
from orvane.utils.summary import Summary
from rigging_connect import Lines  # (the log lines of a run)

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


def compare(title, c_side, py_side, repeat, size):
    tc, tp = [], []
    gc.collect()
    gc.disable()  # as timeit does: collections of the shared records would dominate both sides
    try:
        for _ in range(repeat):  # the two sides in turns
            tc.append(benchkit.best(c_side, 1))
            tp.append(benchkit.best(py_side, 1))
    finally:
        gc.enable()
    benchkit.ratio(title, size, min(tc), "python", min(tp))


def main():
    args = benchkit.options(__doc__, size=100, seqs=300, keys=30000, plain_box=0, no_records=0)
    if args.plain_box:
        rig.Summary = globals()["Summary"] = CountingBox
    names, data = datafile(args.size, args.seqs)
    size = "%dx%d" % (args.size, args.seqs)
    benchkit.progress("configure over %s devices x sequence numbers" % size)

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
    benchkit.same((strip(got[0]), list(got[0])), (strip(ref[0]), list(ref[0])), "configure records")
    benchkit.same(c_lines, p_lines, "configure log lines")
    route(logging.NullHandler(), logging.WARNING if args.no_records else logging.INFO)
    compare("configure (pcall_configure no-op)", lambda: rig.configure(sec_c, bed_c, None),
            lambda: configure_py(sec_p, bed_p, None, ref.append), args.repeat, size)
    rig.pcall_configure = own_pcall_configure
    device_dict = got[0]

    # pcall_configure, pcall an in-process no-op
    benchkit.progress("pcall_configure over %s" % size)
    calls = []
    rig.pcall = lambda function, ikwargs: calls.append(len(ikwargs))
    ref_calls = []
    noop_py = lambda function, ikwargs: ref_calls.append(len(ikwargs))
    route(lines)
    lines.lines = []
    rig.pcall_configure(device_dict)
    c_lines, lines.lines = lines.lines, []
    pcall_configure_py(device_dict, noop_py)
    benchkit.same((calls, c_lines), (ref_calls, lines.lines), "batches and their log lines")
    route(logging.NullHandler(), logging.WARNING if args.no_records else logging.INFO)
    compare("pcall_configure (pcall no-op)", lambda: rig.pcall_configure(device_dict),
            lambda: pcall_configure_py(device_dict, noop_py), args.repeat, size)

    # _get_config_sequence
    per = max(1, args.keys // args.size)
    maps = [{str(i * per + j): None for j in range(per)} for i in range(args.size)]
    benchkit.progress("_get_config_sequence over %d keys" % (per * args.size))
    benchkit.same(rig._get_config_sequence(maps), sorted(set().union(*maps), key=int),
                  "_get_config_sequence")
    compare("_get_config_sequence", lambda: rig._get_config_sequence(maps),
            lambda: sorted(set().union(*maps), key=int), args.repeat * 4, "%d keys" % (per * args.size))


if __name__ == "__main__":
    main()
