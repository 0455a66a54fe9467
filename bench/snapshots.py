"""The cleanup configuration comparison check_post_config against the same
steps written in Python.

Run by hand: bash scripts/python bench/snapshots.py [--size N (devices)] [--lines N] [--repeat N]
(--repeat: turns of both sides, the best time of each is kept; default 5)
The module's pcall is replaced by a function returning prepared snapshot
records for N devices of --lines configuration lines each, 1% of them
changed; the comparison leaves out the 8 fixed entries and 20 regular
expressions of the configuration datafile. Both sides call the same Diff
and Summary. After checking that they end the section alike and print the
same box lines, prints the time from the call to the section result and
the ratio (Python / compiled).
"""
import benchkit  # first: puts the clone on sys.path

import gc
import logging
import time

from kestro.trelvo import CommonCleanup
from kestro.trelvo.signals import ResultSignal
import orvane.harness._rigging as rig
from orvane.utils.config import Config
from orvane.utils.diff import Diff
from orvane.utils.summary import Summary

EXCLUDED_DEVICE_TYPES = ["tgn", "ixia"]
FIXED = ["device", "maker", "diff_ignore", "callables", "(Current configuration.*)",
         "(.*Load for.*)", "(.*[t|T]ime source.*)",
         r"(^[Wed|Thu|Fri|Sat|Sun|Mon|Tue]+ +[Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec]+ +\d{1,2} +\d{1,2}:\d{1,2}:\d{1,2}[\.]\d{1,3} +[A-Z]{3})"]
log = logging.getLogger("bench.snapshots_reference")


# ---------------------------------------------------------------- reference

def check_post_config_py(self, testbed, testscript, steps, configs, pcall=None):
    log.info("Verify if the devices' configuration has been modified within the run. A new "
             "snapshot is taken and is compared with the one taken in Common Setup")
    log.info("For more information visit Orvane check_config section "
             "{url}/harness/user/gettingstarted.html#check-config".format(url=self.parent.url))
    if not configs:
        self.skipped("No initial configuration was taken in Common Setup")
    device_list = []
    summary = Summary(title="Check Post configuration Summary", width=150)
    for dev in sorted(configs):
        device = testbed.devices[dev]
        if device.type in EXCLUDED_DEVICE_TYPES:
            summary.summarize_section(message="Verify configuration snapshot is not supported "
                                      "for TGN device", device=dev)
            continue
        device_list.append(device)
    post_configs = {}
    output = pcall(rig.asynchronous_configure_snapshot, device=tuple(device_list),
                   ckwargs={"configs": post_configs})
    passx_result = False
    for result in output:
        for name, record in result.items():
            if "config_snapshot_failed" in record:
                passx_result = True
                summary.summarize_section(message=record["summary_msg"], device=name, level="error")
            else:
                post_configs[name] = record["config"]
    testscript.parameters["post_configs"] = post_configs
    failed, passed = [], []
    for name, config in configs.items():
        if name not in post_configs:
            message = ("Configuration snapshot was taken in Common Setup but failed while taking "
                       "in the Common Cleanup" if passx_result else
                       "Configuration snapshot was taken in Common Setup but no snapshot was "
                       "taken in the Common Cleanup")
            summary.summarize_section(message=message, device=name, level="error")
            continue
        exclude = list(FIXED)
        data = self.parent.config_data
        if data and isinstance(data, dict) and "exclude_config_check" in data:
            exclude.extend(data["exclude_config_check"])
        if isinstance(config, str) or isinstance(post_configs[name], str):
            log.warning("Could not diff configuration for device '{}'".format(name))
            continue
        diff = Diff(config, post_configs[name], exclude=exclude)
        try:
            diff.findDiff()
        except Exception:
            log.exception("Could not diff configuration for device '{}'".format(name))
            continue
        if len(diff.diffs):
            failed.append((name, diff))
        else:
            passed.append(name)
    for name, diff in sorted(failed):
        summary.summarize_profile(device=name, diff=diff, PTS=False)
    for name in sorted(passed):
        summary.summarize_profile(device=name, PTS=False)
    summary.print()
    log.info("\n")
    if failed:
        self.failed("Comparison of Configuration in Common Setup and Common Cleanup has been "
                    "modified.  Check the summary table for more details")
    if passx_result:
        self.passx("Post configuration snapshot is missing for one of the devices but a snapshot "
                   "was taken in the Common Setup, Check summary table for details")


# ---------------------------------------------------------------- data

class Dev(object):
    def __init__(self, name):
        self.name, self.type = name, "router"


class Bed(object):
    def __init__(self, names):
        self.devices = {n: Dev(n) for n in names}


class Parent(object):
    url = "https://docs.example"

    def __init__(self, extra):
        self.config_data = {"exclude_config_check": extra}


class Script(object):
    def __init__(self):
        self.parameters = {}


def config_text(lines, changed, seed):
    """`lines` configuration lines in blocks of five; every line index in
    `changed` reads differently; a few volatile lines the fixed entries match."""
    out = ["Current configuration : %d bytes" % (lines * 30 + seed),
           "Mon Jan 2 10:11:%02d.345 UTC" % (seed % 60)]
    for i in range(len(out), lines):
        text = "value-%d" % i + ("-changed" if i in changed else "")
        if i % 5 == 0:
            out.append("interface eth%d" % i)
        else:
            out.append(" description %s" % text)
    return "\n".join(out) + "\n"


def snapshot(text):
    config = Config(text)
    config.tree()
    return config


def prepare(devices, lines):
    names = ["R%d" % i for i in range(1, devices + 1)]
    step = 100  # 1% of the lines
    changed = set(range(3, lines, step))
    configs, records = {}, []
    for n, name in enumerate(names):
        configs[name] = snapshot(config_text(lines, set(), 0))
        records.append({name: {"config": snapshot(config_text(lines, changed if n % 2 == 0 else set(), 7)),
                               "summary_msg": "Successfully saved configuration snapshot"}})
    extra = ["(ntp server %d.*)" % i for i in range(10)] + \
        ["(.*snmp-server community c%d.*)" % i for i in range(10)]
    return names, configs, records, extra


class Lines(logging.Handler):
    def __init__(self):
        super().__init__()
        self.lines = []

    def emit(self, record):
        self.lines.append((record.levelname, record.getMessage()))


def run(function, configs, records, extra, names, lines_handler):
    section = CommonCleanup(parent=Parent(extra))
    script = Script()
    fake_pcall = (lambda target, device, ckwargs: list(records))
    lines_handler.lines = []
    start = time.perf_counter()
    try:
        if function is rig.check_post_config:
            function(section, Bed(names), script, None, configs)
        else:
            function(section, Bed(names), script, None, configs, pcall=fake_pcall)
        outcome = None
    except ResultSignal as signal:
        outcome = (signal.result, signal.reason)
    elapsed = time.perf_counter() - start
    return elapsed, outcome, list(lines_handler.lines), script.parameters["post_configs"]


def main():
    args = benchkit.options(__doc__, size=5, lines=20000)

    benchkit.progress("check_post_config over %d devices x %d lines" % (args.size, args.lines))
    names, configs, records, extra = prepare(args.size, args.lines)
    handler = Lines()
    summary_log = logging.getLogger("orvane.utils.summary")
    for logger in (summary_log, rig.log, log):
        logger.addHandler(handler)
        logger.setLevel(logging.DEBUG)
        logger.propagate = False
    rig.pcall = lambda target, device, ckwargs: list(records)

    _, out_c, lines_c, post_c = run(rig.check_post_config, configs, records, extra, names, handler)
    _, out_p, lines_p, post_p = run(check_post_config_py, configs, records, extra, names, handler)
    box_c = [l for l in lines_c if not l[1].startswith(("Verify if", "For more"))]
    box_p = [l for l in lines_p if not l[1].startswith(("Verify if", "For more"))]
    benchkit.same(out_c, out_p, "section result")
    benchkit.same(box_c, box_p, "box lines")
    benchkit.same(post_c, post_p, "post_configs")
    differing = sum(1 for l in box_c if l[0] == "ERROR")

    # the two sides in turns, each turn's order swapped; the best time of each
    best_c = best_p = float("inf")
    for turn in range(args.repeat):
        sides = [rig.check_post_config, check_post_config_py]
        for function in (sides if turn % 2 == 0 else sides[::-1]):
            gc.collect()
            t = run(function, configs, records, extra, names, handler)[0]
            if function is rig.check_post_config:
                best_c = min(best_c, t)
            else:
                best_p = min(best_p, t)
    print("check_post_config: %d devices x %d lines, %d fixed + %d datafile excludes, "
          "%d error box lines; result %s" % (args.size, args.lines, len(FIXED), len(extra),
                                              differing, out_c[0] if out_c else "passed"))
    benchkit.ratio("check_post_config", "%dx%d" % (args.size, args.lines), best_c, "python", best_p)


if __name__ == "__main__":
    main()
