"""The traffic subsections initialize_traffic and stop_traffic against the
same routines written in plain Python.

Run by hand: bash scripts/python bench/traffic.py [--size N (generators)] [--repeat N]
Both sides run over the same stand-in generators (every operation returns at
once), the same harness script object and the same engine sections and
steps; the steps they record are checked equal first. Timed in turns (least
of --repeat), ratio printed as Python / compiled (above 1: compiled faster).
"""
import benchkit  # first: puts the clone on sys.path

import logging
import os
import types

from kestro.log.utils import banner
from kestro.trelvo import CommonCleanup, CommonSetup
from orvane.harness.exceptions import OrvaneTgnError
import orvane.harness._rigging as rig

log = logging.getLogger("bench.traffic")


def _duel():
    """`duel` of the profile benchmark: two workloads timed in turns."""
    import importlib.util
    spec = importlib.util.spec_from_file_location(
        "bench_profile", os.path.join(os.path.dirname(__file__), "profile.py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module.duel


STREAMS = ["s%d" % i for i in range(4)]


class QuickTgn(object):
    """A traffic generator whose operations return at once."""
    type = "tgn"

    def __init__(self, name):
        self.name = name

    def connect(self, *, via):
        pass

    def load_configuration(self, *, configuration, wait_time):
        pass

    def assign_ixia_ports(self, *, wait_time):
        pass

    def start_all_protocols(self, *, wait_time):
        pass

    def get_traffic_stream_names(self):
        return STREAMS

    def generate_traffic_streams(self, *, traffic_streams, wait_time):
        pass

    def apply_traffic(self, *, wait_time):
        pass

    def send_arp(self, *, wait_time):
        pass

    def send_ns(self, *, wait_time):
        pass

    def start_traffic(self, *, wait_time):
        pass

    def clear_statistics(self, *, wait_time):
        pass

    def create_orvane_statistics_view(self, *, view_create_interval, view_create_iteration,
                                      disable_tracking, disable_port_pair):
        pass

    def check_traffic_loss(self, *, max_outage, loss_tolerance, rate_tolerance, check_iteration,
                           check_interval, traffic_streams, outage_dict, disable_port_pair):
        pass

    def stop_all_protocols(self, *, wait_time):
        pass

    def stop_traffic(self, *, wait_time):
        pass

    def remove_configuration(self, *, wait_time):
        pass


class Bed(object):
    def __init__(self, devices):
        self.devices = devices

    def find_devices(self, **kw):
        return [d for d in self.devices if d.type == kw["type"]]


def script(n):
    names = ["TG%d" % i for i in range(n)]
    s = types.SimpleNamespace(
        url="https://docs.example",
        mapping_data={"devices": {k: {"context": "tgn", "mapping": {"tgn": "tgn"}} for k in names}},
        config_data={"devices": {k: {1: {"config": k + ".yaml"}} for k in names}},
        tgn_traffic_streams_data=None, tgn_remove_configuration=True)
    for i, opt in enumerate([
            "tgn_disable_load_configuration", "tgn_disable_assign_ports", "tgn_disable_start_protocols",
            "tgn_disable_regenerate_traffic", "tgn_disable_apply_traffic", "tgn_disable_send_arp",
            "tgn_disable_send_ns", "tgn_disable_start_traffic", "tgn_disable_clear_statistics",
            "tgn_disable_check_traffic_loss"]):
        setattr(s, opt, False)
    for i, opt in enumerate([
            "tgn_load_configuration_time", "tgn_assign_ports_time", "tgn_protocols_convergence_time",
            "tgn_regenerate_traffic_time", "tgn_apply_traffic_time", "tgn_arp_wait_time", "tgn_ns_wait_time",
            "tgn_steady_state_convergence_time", "tgn_clear_stats_time", "tgn_view_create_interval",
            "tgn_view_create_iteration", "tgn_disable_tracking_filter", "tgn_disable_port_pair_filter",
            "tgn_traffic_outage_tolerance", "tgn_traffic_loss_tolerance", "tgn_traffic_rate_tolerance",
            "tgn_stabilization_iteration", "tgn_stabilization_interval", "tgn_check_traffic_streams",
            "tgn_stop_protocols_time", "tgn_stop_traffic_time", "tgn_remove_configuration_time"]):
        setattr(s, opt, i)
    return s, Bed([QuickTgn(k) for k in names])


# ---------------------------------------------------------------- the Python routines

POINTER = "For more information visit Orvane traffic section {url}/userguide/harness/user/traffic.html"
SKIP = "SKIP: '{}' set to True."


def plain_step(steps, title, parent, switch, call, err, ok):
    with steps.start(title) as step:
        if switch and getattr(parent, switch):
            step.passed(SKIP.format(switch))
        try:
            call()
        except OrvaneTgnError as e:
            step.failed(reason=err, from_exception=e)
        step.passed(ok)


def option_driven(self, testbed, steps, heading, per_device):
    """The frame of both routines: the listed generators, each connected."""
    parent = self.parent
    log.info(heading)
    log.info(POINTER.format(url=parent.url))
    devices = testbed.find_devices(type="tgn")
    if not devices:
        self.skipped("Traffic generator devices not found in testbed YAML")
    for d in devices:
        n = d.name
        if n not in parent.mapping_data["devices"]:
            self.skipped("Traffic generator devices not specified in --devices")
        plain_step(steps, "Connect to traffic generator device '{}'".format(n), parent, None,
                   lambda: d.connect(via="tgn"),
                   "Error while connecting to traffic generator device '{}'".format(n),
                   "Successfully connected to traffic generator device '{}'".format(n))
        per_device(self, parent, steps, d, n)


def py_initialize_traffic(self, testbed, steps):
    option_driven(self, testbed, steps, "Connect to traffic generator device and configure/start traffic",
                  bring_up_device)


def py_stop_traffic(self, testbed, steps):
    option_driven(self, testbed, steps, "Stop protocols and traffic on traffic generator", stop_device)


def bring_up_device(self, parent, steps, d, n):
    with steps.start("Load configuration and assign ports on traffic generator device '{}'".format(n)) as step:
        if parent.tgn_disable_load_configuration:
            step.passed(SKIP.format("tgn_disable_load_configuration"))
        if not getattr(parent, "config_data", None):
            self.skipped("Argument 'config_datafile' is not provided in the jobfile or the command line arguments.")
        if n not in parent.config_data["devices"]:
            self.skipped("Device '{}' configuration information not provided in config_datafile".format(n))
        entry = parent.config_data["devices"][n]
        if len(entry) != 1:
            self.failed("Multiple configuration files found for device '{}'\nOnly single configuration "
                        "file loading is supported".format(n))
        config = entry[list(entry.keys())[0]]["config"]
        try:
            d.load_configuration(configuration=config, wait_time=parent.tgn_load_configuration_time)
        except OrvaneTgnError as e:
            step.failed(reason="Error while loading static configuration file onto traffic generator "
                               "device '{}'".format(n), from_exception=e)
        else:
            log.info("Successfully loaded static configuration file onto traffic generator device '{}'".format(n))
        if parent.tgn_disable_assign_ports:
            step.passed(SKIP.format("tgn_disable_assign_ports"))
        try:
            d.assign_ixia_ports(wait_time=parent.tgn_assign_ports_time)
        except OrvaneTgnError as e:
            step.failed(reason="Error while assigning physical ports to virtual ports in configuration on "
                               "traffic generator device '{}'".format(n), from_exception=e)
        else:
            log.info("Successfully assigned physical ports to virtual ports in configuration on traffic "
                     "generator device '{}'".format(n))
        step.passed("Successfully loaded static configuration file onto traffic generator device '{}' "
                    "and assigned ports".format(n))
    plain_step(steps, "Start protocols on traffic generator device '{}'".format(n), parent,
               "tgn_disable_start_protocols",
               lambda: d.start_all_protocols(wait_time=parent.tgn_protocols_convergence_time),
               "Error while starting all protocols on traffic generator device '{}'".format(n),
               "Successfully started all protocols on traffic generator device '{}'".format(n))
    with steps.start("Regenerate traffic streams on traffic generator device '{}'".format(n)) as step:
        if parent.tgn_disable_regenerate_traffic:
            step.passed(SKIP.format("tgn_disable_regenerate_traffic"))
        streams = None
        try:
            streams = d.get_traffic_stream_names()
        except OrvaneTgnError as e:
            step.failed(reason="Error while getting all traffic streams configured on traffic generator "
                               "device '{}'".format(n), from_exception=e)
        try:
            d.generate_traffic_streams(traffic_streams=streams, wait_time=parent.tgn_regenerate_traffic_time)
        except OrvaneTgnError as e:
            step.failed(reason="Error while regenerating traffic items on traffic generator device "
                               "'{}'".format(n), from_exception=e)
        step.passed("Successfully regenerated all traffic streams on traffic generator device '{}'".format(n))
    plain_step(steps, "Apply L2/L3 traffic on traffic generator device '{}'".format(n), parent,
               "tgn_disable_apply_traffic", lambda: d.apply_traffic(wait_time=parent.tgn_apply_traffic_time),
               "Error while applying L2/L3 traffic on traffic generator device '{}'".format(n),
               "Successfully applied L2/L3 traffic on traffic generator device '{}'".format(n))
    with steps.start("Send ARP/NS packet from traffic generator device '{}'".format(n)) as step:
        arp = ns = False
        if parent.tgn_disable_send_arp:
            log.info(SKIP.format("tgn_disable_send_arp"))
            arp = True
        else:
            try:
                d.send_arp(wait_time=parent.tgn_arp_wait_time)
            except OrvaneTgnError as e:
                step.failed(reason="Error while sending ARP from traffic generator device '{}'".format(n),
                            from_exception=e)
            else:
                log.info("Successfully sent ARP from traffic generator device '{}'".format(n))
                arp = True
        if parent.tgn_disable_send_ns:
            log.info(SKIP.format("tgn_disable_send_ns"))
            ns = True
        else:
            try:
                d.send_ns(wait_time=parent.tgn_ns_wait_time)
            except OrvaneTgnError as e:
                step.failed(reason="Error while sending NS packet from traffic generator device "
                                   "'{}'".format(n), from_exception=e)
            else:
                log.info("Successfully sent NS packet from traffic generator device '{}'".format(n))
                ns = True
        if arp and ns:
            step.passed("Successfully sent ARP/NS packet from traffic generator device '{}".format(n))
        else:
            step.failed("Error while sending ARP/NS packet from traffic generator device '{}".format(n))
    plain_step(steps, "Start L2/L3 traffic on traffic generator device '{}'".format(n), parent,
               "tgn_disable_start_traffic",
               lambda: d.start_traffic(wait_time=parent.tgn_steady_state_convergence_time),
               "Unable to start L2/L3 traffic on traffic generator device '{}'".format(n),
               "Successfully started L2/L3 traffic on traffic generator device '{}'".format(n))
    plain_step(steps, "Clear all traffic, port, protocol statistics on traffic generator device '{}'".format(n),
               parent, "tgn_disable_clear_statistics",
               lambda: d.clear_statistics(wait_time=parent.tgn_clear_stats_time),
               "Error while clear statistics on traffic generator device '{}'".format(n),
               "Successfully cleared statistics on traffic generator device '{}'".format(n))
    plain_step(steps, "Create custom traffic items view 'ORVANE' on traffic generator '{}'".format(n), parent,
               None, lambda: d.create_orvane_statistics_view(
                   view_create_interval=parent.tgn_view_create_interval,
                   view_create_iteration=parent.tgn_view_create_iteration,
                   disable_tracking=parent.tgn_disable_tracking_filter,
                   disable_port_pair=parent.tgn_disable_port_pair_filter),
               "Unable to created custom traffic items view 'ORVANE' on traffic generator device '{}'".format(n),
               "Successfully created custom traffic items view 'ORVANE'on traffic generator device '{}'".format(n))
    with steps.start("Verify traffic loss (if any) within expected tolerance on traffic generator "
                     "device '{}'".format(n)) as step:
        if parent.tgn_disable_check_traffic_loss:
            step.passed(SKIP.format("tgn_disable_check_traffic_loss"))
        log.info(banner("Checking for traffic outage/loss on all configured traffic streams"))
        outage = {}
        try:
            d.check_traffic_loss(max_outage=parent.tgn_traffic_outage_tolerance,
                                 loss_tolerance=parent.tgn_traffic_loss_tolerance,
                                 rate_tolerance=parent.tgn_traffic_rate_tolerance,
                                 check_iteration=parent.tgn_stabilization_iteration,
                                 check_interval=parent.tgn_stabilization_interval,
                                 traffic_streams=parent.tgn_check_traffic_streams, outage_dict=outage,
                                 disable_port_pair=parent.tgn_disable_port_pair_filter)
        except OrvaneTgnError as e:
            log.error(e)
            step.failed(reason="Traffic outage/loss observed for configured traffic streams.", from_exception=e)
        step.passed("Traffic outage/loss is within expected thresholds for all traffic streams.")


def stop_device(self, parent, steps, d, n):
    plain_step(steps, "Stop protocols on traffic generator device '{}'".format(n), parent, None,
               lambda: d.stop_all_protocols(wait_time=parent.tgn_stop_protocols_time),
               "Error while stoping all protocols on traffic generator device '{}'".format(n),
               "Successfully stopped all protocols on traffic generator device '{}'".format(n))
    plain_step(steps, "Stop L2/L3 traffic on traffic generator device '{}'".format(n), parent, None,
               lambda: d.stop_traffic(wait_time=parent.tgn_stop_traffic_time),
               "Unable to stop L2/L3 traffic on traffic generator device '{}'".format(n),
               "Successfully stopped L2/L3 traffic on traffic generator device '{}'".format(n))
    if parent.tgn_remove_configuration:
        plain_step(steps, "Remove configuration on traffic generator device '{}'".format(n), parent, None,
                   lambda: d.remove_configuration(wait_time=parent.tgn_remove_configuration_time),
                   "Unable to remove configuration on traffic generator device '{}'".format(n),
                   "Successfully removed configuration on traffic generator device '{}'".format(n))


# ---------------------------------------------------------------- timing

def runner(section_cls, function, parent, bed):
    def work():
        section = section_cls(parent=parent)
        function(section, bed, section.steps)
        return section
    return work


def recorded(section):
    return [(s.name, s.result, s.reason) for s in section.steps]


def main():
    args = benchkit.options(__doc__, size=200, repeat=30)
    logging.getLogger().setLevel(logging.WARNING)
    parent, bed = script(args.size)
    for title, cls, compiled, python in [
            ("initialize_traffic", CommonSetup, rig.initialize_traffic, py_initialize_traffic),
            ("stop_traffic", CommonCleanup, rig.stop_traffic, py_stop_traffic)]:
        benchkit.progress("%s over %d generators" % (title, args.size))
        c_work, p_work = runner(cls, compiled, parent, bed), runner(cls, python, parent, bed)
        c_steps, p_steps = recorded(c_work()), recorded(p_work())
        benchkit.same(c_steps, p_steps, title + " steps")
        assert len(c_steps) == args.size * (10 if title == "initialize_traffic" else 4), "step count"
        tc, tp = _duel()(c_work, p_work, args.repeat)
        benchkit.ratio("%s (%d steps)" % (title, len(c_steps)), "%d gens" % args.size,
                       tc, "python", tp)


if __name__ == "__main__":
    main()
