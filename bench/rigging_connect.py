"""The harness connect and disconnect subsections against the same work
written in Python.

Run by hand: bash scripts/python bench/rigging_connect.py [--size N (devices)] [--parallel N]
Connects N stand-in devices (two connections each, an instant
connect_device) one after another and disconnects them, with the compiled
subsections and with the hand-written Python below, after checking that both
log the same lines and leave the same management interfaces; prints the
best time of --repeat calls and the ratio (Python / compiled). Then connects
--parallel devices whose connect_device sleeps 0.1 s, in parallel.
"""
import benchkit  # first: puts the clone on sys.path

import ipaddress
import logging
import time
from concurrent.futures import ThreadPoolExecutor
from traceback import format_exc

from kestro.log.utils import banner
from kestro.topology.device import Device
from kestro.topology.interface import Interface
from kestro.topology.testbed import Testbed
from kestro.trelvo import CommonCleanup, CommonSetup
from orvane.harness import script as harness_script
import orvane.harness._rigging as rig
from orvane.utils.summary import Summary

EXCLUDED_DEVICE_TYPES = ["tgn", "ixia"]
KINDS = ["cli", "yang", "rest", "xml", "web", "restconf", "netconf", "gnmi"]
POINTER = "\nInformation about devices and connections can be found in the Testbed file and Mapping datafile"
log = logging.getLogger("bench.rigging_reference")


# ---------------------------------------------------------------- reference

def connect_py(self, testbed, steps, parallel=True, connect_device=None):
    devices, keys = [], []
    for key in self.parent.mapping_data["devices"]:
        device = testbed.devices[key]
        if device.type in EXCLUDED_DEVICE_TYPES:
            log.info("This subsection is not supported for TGN device '{}'".format(device.name))
            continue
        devices.append(device)
        keys.append(key)
    log.info("Connect to all the devices described in the 'Mapping Datafile' and 'Testbed file': "
             "{devs}".format(devs=", ".join([d.name for d in devices])))
    log.info("For more information visit Orvane connection section documentation: "
             "{url}/harness/user/gettingstarted.html#set-up\n".format(url=self.parent.url))
    summary_information, errored_message = {}, {}

    def connection_task(dev):
        device = testbed.devices[dev]
        entry = self.parent.mapping_data["devices"][dev]
        pool_size = entry.get("pool_size", None)
        netconf_pool_size = entry.get("netconf_pool_size", None)
        summary_information[device] = {}
        try:
            connect_device(device, pool_size, netconf_pool_size, summary_information[device])
        except Exception as e:
            log.error(format_exc())
            errored_message[dev] = e
            return
        log.info("")
        log.info(banner("Identifying device '{d}' management interface".format(d=device.name)))
        device.management_interface = None
        for conn in device.connections:
            if "ip" in device.connections[conn]:
                device.learn_management(device.connections[conn]["ip"].exploded)
                if device.management_interface:
                    log.info("")
                    log.info("Device '{d}' management interface is '{m}'".format(
                        d=device.name, m=device.management_interface))
                    return
        log.info("")
        log.info("Device '{d}' does not have a management interface configured which could be "
                 "found".format(d=device.name))

    if keys:
        if parallel:
            with ThreadPoolExecutor(max_workers=len(keys)) as executor:
                executor.map(connection_task, keys)
        else:
            for key in keys:
                connection_task(key)
    log.info("\n")
    summary = Summary("Connection Summary", 150)
    if errored_message:
        k, e = next(iter(errored_message.items()))
        raise RuntimeError("the benchmark connects every device: %s %s" % (k, e))
    for key in sorted(self.parent.mapping_data["devices"]):
        device = testbed.devices[key]
        if device not in summary_information:
            summary.summarize_section(
                message="Connection to this device has not been established - This is expected",
                device=device.name)
        elif "connected" not in summary_information[device]:
            raise Exception("Connection to '{d}' is not successfull".format(d=key))
        else:
            for alias, via, pool_size in summary_information[device]["connected"]:
                msg = "Connected with alias '{a}' using connection '{v}'".format(a=alias, v=via)
                if pool_size is not None:
                    msg += " with '{p}' connection pool".format(p=pool_size)
                summary.summarize_section(message=msg, device=device.name)
    summary.print()
    log.info(POINTER)


def disconnect_py(self, testbed, steps):
    summary_information = {}
    for key in sorted(self.parent.mapping_data["devices"]):
        device = testbed.devices[key]
        summary_information[device] = {"alias": []}
        if device.type in EXCLUDED_DEVICE_TYPES:
            log.info("This subsection is not supported for TGN device '{}'".format(device.name))
            continue
        for kind in KINDS:
            if kind in device.mapping:
                alias = kind if device.mapping[kind] == ["a", "b"] else device.mapping[kind]
                try:
                    device.disconnect(alias=alias)
                except ValueError as e:
                    raise ValueError("'{m}' was provided in the mapping_datafile but does not exists "
                                     "in the testbed file".format(m=kind)) from e
                summary_information[device]["alias"].append(kind)
    summary = Summary("Disconnection Summary", 150)
    for key in sorted(self.parent.mapping_data["devices"]):
        device = testbed.devices[key]
        entry = summary_information.get(device)
        if entry and entry.get("alias"):
            for kind in entry["alias"]:
                summary.summarize_section(message="Disconnected with alias '{a}'".format(a=kind),
                                          device=device.name)
        else:
            summary.summarize_section(
                message="Disconnection to this device has not been executed - This is expected",
                device=device.name)
    summary.print()
    log.info(POINTER)


# ---------------------------------------------------------------- data

class BenchDevice(Device):
    def disconnect(self, alias=None):
        return None


def instant(device, pool_size, netconf_pool_size, info):
    info["connected"] = [("vty", "vty", pool_size), ("nc", "nc", netconf_pool_size)]


def sleeping(device, pool_size, netconf_pool_size, info):
    time.sleep(0.1)
    instant(device, pool_size, netconf_pool_size, info)


def build(n):
    tb = Testbed(name="bench")
    table = {}
    for i in range(n):
        name = "R%d" % i
        dev = BenchDevice(name=name, type="router", testbed=tb, connections={
            "defaults": {"via": "vty"},
            "vty": {"ip": ipaddress.ip_address("10.%d.%d.1" % (i // 250, i % 250))},
            "nc": {"ip": ipaddress.ip_address("10.%d.%d.2" % (i // 250, i % 250))},
        })
        Interface(name="mgmt0", device=dev, ipv4="10.%d.%d.2/24" % (i // 250, i % 250))
        table[name] = {"mapping": {"cli": "vty", "netconf": "nc"}, "netconf_pool_size": 2}
    script = harness_script.TestScript(testbed=tb, mapping_datafile={"devices": table},
                                       url="https://docs.example")
    return tb, script


class Lines(logging.Handler):
    def __init__(self):
        super().__init__()
        self.lines = []

    def emit(self, record):
        self.lines.append(record.getMessage())


def route(handler):
    for name in ("orvane.harness._rigging", log.name, "orvane.utils.summary"):
        lg = logging.getLogger(name)
        lg.handlers[:] = [handler]
        lg.setLevel(logging.INFO)
        lg.propagate = False


def check(n):
    out = []
    for conn, disc in ((rig.connect, rig.disconnect),
                       (lambda s, t, st, parallel: connect_py(s, t, st, parallel, instant), disconnect_py)):
        tb, script = build(n)
        lines = Lines()
        route(lines)
        conn(CommonSetup(parent=script), tb, None, parallel=False)
        disc(CommonCleanup(parent=script), tb, None)
        out.append((lines.lines, [d.management_interface for d in tb.devices.values()]))
    benchkit.same(out[0], out[1], "log lines and management interfaces")
    return len(out[0][0])


def main():
    opts = benchkit.options(__doc__, size=300, parallel=64)
    n = opts.size
    benchkit.progress("connect and disconnect of %d devices" % n)
    rig.connect_device = instant
    lines = check(n)
    route(logging.NullHandler())
    tb, script = build(n)
    setup, cleanup = CommonSetup(parent=script), CommonCleanup(parent=script)
    print("%d devices, two connections each, %d log lines a connect and disconnect" % (n, lines))
    for what, compiled, python in (
            ("connect(parallel=False)", lambda: rig.connect(setup, tb, None, parallel=False),
             lambda: connect_py(setup, tb, None, False, instant)),
            ("disconnect", lambda: rig.disconnect(cleanup, tb, None),
             lambda: disconnect_py(cleanup, tb, None))):
        c, p = benchkit.best(compiled, opts.repeat), benchkit.best(python, opts.repeat)
        benchkit.ratio(what, "%d devs" % n, c, "python", p)

    benchkit.progress("parallel connect of %d sleeping devices" % opts.parallel)
    rig.connect_device = sleeping
    tb, script = build(opts.parallel)
    t0 = time.perf_counter()
    rig.connect(CommonSetup(parent=script), tb, None)
    took = time.perf_counter() - t0
    print("  parallel connect of %d devices sleeping 0.1 s each: %.3f s (%s 0.3 s)"
          % (opts.parallel, took, "under" if took < 0.3 else "OVER"))


if __name__ == "__main__":
    main()
