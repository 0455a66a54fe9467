"""The learn subcommand against a Python transcription of the same steps.

- feature loop: `_learn_ops` single-process over D devices x F features
  (instant connects, a subclass worker answering at once), boxes printed
  through the same `Summary` to a logger at INFO with a null handler;
- data file: a learnt mapping of N leaves written by the worker ("config")
  vs `json.dumps(sort_keys=True, indent=2)` plus one write.

Both sides are checked to give the same boxes / the same file first.
Usage: bench/learn.py [--size D (devices)] [--features F] [--leaves N] [--repeat K]
Prints the best time of K runs and the ratio (above 1, ours is faster).
"""
import benchkit  # first: puts the clone on sys.path

import json
import logging
import os
import tempfile
from collections import OrderedDict

import orvane.cli.commands.learn as learn
from orvane.utils.summary import Summary


class Device(object):
    def __init__(self, name, os="vexa"):
        self.name, self.alias, self.os = name, name, os

    def connect(self, **kwargs):
        pass


class Testbed(object):
    def __init__(self, n):
        self.devices = OrderedDict(("R%d" % i, Device("R%d" % i, "generic" if i % 7 else "vexa"))
                                   for i in range(n))


def answer(device, feature, directory):
    k = len(feature) + len(device.name)
    if k % 3 == 0:
        return (None, None, "%s/%s_exception.txt" % (directory, feature), device.name)
    if k % 3 == 1:
        return ("%s/%s_ops.txt" % (directory, feature), "%s/%s_console.txt" % (directory, feature),
                None, device.name)
    return ("%s/%s_ops.txt" % (directory, feature), "%s/%s_console.txt" % (directory, feature),
            "%s/%s_exception.txt" % (directory, feature), device.name)


class Ours(learn.LearnCommand):
    def _retrieve_ops(self, device, feature, directory):
        return answer(device, feature, directory)


class Python(object):
    """The same run written in Python."""

    def __init__(self):
        self.vias = {}

    def _retrieve_ops(self, device, feature, directory):
        return answer(device, feature, directory)

    def _learn_ops(self, ops_list, devices, directory, testbed, single, learn_hostname, learn_os):
        log = learn.log
        log.info("\nLearning '[%s]' on devices '[%s]'" % (
            ", ".join("'%s'" % o for o in ops_list), ", ".join("'%s'" % d for d in devices)))
        summary_table = OrderedDict()
        devices_obj = []
        for text in devices:
            if text not in testbed.devices:
                summary_table[text] = OrderedDict(connected=False)
                continue
            dev = testbed.devices[text]
            if any(d is dev for d in devices_obj):
                continue
            kw = dict(log_stdout=False, init_config_commands=[], learn_hostname=learn_hostname,
                      learn_os=learn_os)
            if dev.name in self.vias:
                kw["via"] = self.vias[dev.name]
            elif dev.alias in self.vias:
                kw["via"] = self.vias[dev.alias]
            logfile = "%s/connection_%s.txt" % (directory, text)
            kw["logfile"] = logfile
            devices_obj.append(dev)
            table = OrderedDict()
            try:
                dev.connect(**kw)
                table["connected"] = logfile
            except learn.ConnectionError:
                table["not_connected"] = logfile
            summary_table[dev.name] = table
        if not devices_obj:
            log.error("No devices provided exists")
            return
        for feature in learn.tqdm(ops_list):
            records = [self._retrieve_ops(d, feature, directory) for d in devices_obj]
            for data, console, exc, name in records:
                summary_table[name][feature] = OrderedDict(
                    [("console", console), ("ops", data), ("exception", exc)])
        for key, table in summary_table.items():
            s = Summary("Orvane Learn Summary for device %s" % key, 80)
            if "connected" in table:
                if table["connected"]:
                    s.add_message(" Connected to %s" % key)
                    s.add_message(" -   Log: %s" % table["connected"])
                else:
                    s.add_message(" Device '%s' does not exist in the  Testbed file" % key)
            if "not_connected" in table:
                s.add_message(" Failed to connect to %s" % key)
                s.add_message(" -   Log: %s" % table["not_connected"])
            s.add_sep_line()
            last = len(table) - 1
            for pos, (feature, rec) in enumerate(table.items()):
                if feature in ("connected", "not_connected"):
                    continue
                if rec["exception"]:
                    s.add_message(" Could not learn feature '%s'" % feature)
                    s.add_message(" -  Exception:      %s" % rec["exception"])
                    if not rec["ops"] and not rec["console"]:
                        if testbed.devices[key].os == "generic":
                            s.add_message(" -  Mandatory field 'os' was not given in the yaml file")
                        else:
                            s.add_message(" -  Feature not yet developed for this os")
                        if pos != last:
                            s.add_sep_line()
                        continue
                else:
                    s.add_message(" Learnt feature '%s'" % feature)
                s.add_message(" -  Ops structure:  %s" % rec["ops"])
                s.add_message(" -  Device Console: %s" % rec["console"])
                if pos != last:
                    s.add_sep_line()
            s.add_subtitle_line()
            s.print()
            log.info("\n")


class Capture(logging.Handler):
    def __init__(self):
        super().__init__()
        self.lines = []

    def emit(self, record):
        self.lines.append(record.getMessage())


def bench_loop(n_devices, n_features, repeat):
    benchkit.progress("_learn_ops, %d devices x %d features" % (n_devices, n_features))
    tb = Testbed(n_devices)
    devices = list(tb.devices) + ["missing"]
    features = ["feature_%02d" % i for i in range(n_features)]
    learn.tqdm = lambda it: it          # no progress bar in a timing
    root = logging.getLogger()
    root.setLevel(logging.INFO)
    cap = Capture()
    root.handlers = [cap]
    ours, py = Ours(), Python()
    ours.vias = {}
    ours._learn_ops(features, devices, "out", tb, True, False, False)
    mine, cap.lines = cap.lines, []
    py._learn_ops(features, devices, "out", tb, True, False, False)
    benchkit.same(mine, cap.lines, "summary boxes")
    assert len(mine) > n_devices * n_features, "too few box lines"
    root.handlers = [logging.NullHandler()]
    t_ours = benchkit.best(lambda: ours._learn_ops(features, devices, "out", tb, True, False, False),
                           repeat)
    t_py = benchkit.best(lambda: py._learn_ops(features, devices, "out", tb, True, False, False),
                         repeat)
    benchkit.ratio("_learn_ops (%d box lines)" % len(mine), "%dx%d" % (n_devices, n_features),
                   t_ours, "python", t_py)


def bench_data_file(n_leaves, directory, repeat):
    benchkit.progress("data file of %d leaves" % n_leaves)
    per = 10
    data = {"info": {"Eth%d/%d" % (i // 48, i % 48): {
        "counter_%d" % j: (i * per + j) if j % 3 else "v%d\u00e9" % j for j in range(per)}
        for i in range(n_leaves // per)}}

    class Api(object):
        def get_running_config_dict(self):
            return data

    class Dev(object):
        name, os = "R1", "vexa"
        api = Api()
        log = logging.getLogger("bench.device")

    cmd = learn.LearnCommand()
    path = os.path.join(directory, "config_vexa_R1_ops.txt")
    ref = os.path.join(directory, "ref.txt")

    def python():
        text = json.dumps(data, sort_keys=True, indent=2, separators=(",", ": "))
        with open(ref, "w") as f:
            f.write(text)

    cmd._retrieve_ops(Dev(), "config", directory)
    python()
    with open(path) as mine, open(ref) as theirs:
        benchkit.same(mine.read(), theirs.read(), "data file")
    t_ours = benchkit.best(lambda: cmd._retrieve_ops(Dev(), "config", directory), repeat)
    t_py = benchkit.best(python, repeat)
    benchkit.ratio("data file (%d kB)" % (os.path.getsize(path) // 1024), "%d leaves" % n_leaves,
                   t_ours, "json.dumps", t_py)


def main():
    a = benchkit.options(__doc__, size=200, features=50, leaves=50000)
    handlers = logging.getLogger().handlers
    try:
        bench_loop(a.size, a.features, a.repeat)
        with tempfile.TemporaryDirectory() as d:
            bench_data_file(a.leaves, d, a.repeat)
    finally:
        logging.getLogger().handlers = handlers


if __name__ == "__main__":
    main()
