"""The develop subcommand's selection and development-mode test against
plain-Python versions of the same steps on the same data.

- rebuild_pkg_data + rebuild_package_list over N packages (request "all",
  the library bundle among them): bound by the deep copy of the data;
- package_is_in_dev_mode for M names over a listing of R records, one fresh
  command object (one listing decode) per run; the module's cmd answers with
  the listing text.

Checks that both give the same answers, then prints the time per run and
the ratio, measured in one run. Sizes: --packages N --names M --records R.
"""
import argparse
import copy
import json
import logging
import os
import re
import sys
import time

_here = os.path.dirname(os.path.abspath(__file__))
sys.path[0:1] = [os.path.join(_here, ".."), os.path.join(_here, "..", "standins")]

import orvane.cli.commands.develop as develop  # noqa: E402

PATTERN = r".*(\[[\s\S]+\]).*"
log = logging.getLogger("bench.develop")


def best(fn, repeat=7):
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def report(name, ours, theirs):
    print("%-58s ours %9.2f ms   python %9.2f ms   python/ours %5.2fx"
          % (name, ours * 1e3, theirs * 1e3, theirs / ours))


# ---------------------------------------------------------------- plain Python


def py_rebuild_pkg_data(package_data, internal_installation):
    data = copy.deepcopy(package_data)
    return {pkg: record for pkg, record in data.items() if "url" in record}


def py_rebuild_package_list(requested_packages, pkg_data):
    names = list(requested_packages)
    if "all" in names:
        names = list(pkg_data.keys())
    if "orvane.libs" in names:
        names = [n for n in names if n != "orvane.libs"] + list(pkg_data["orvane.libs"]["related_pkgs"])
    names = sorted(dict.fromkeys(names))
    log.info("Requested packages:\n  {}\n".format(", ".join(names)))
    return names


class PyDevMode:
    def __init__(self, listing):
        self.listing = listing
        self.pip_data = None

    def package_is_in_dev_mode(self, package_name):
        if self.pip_data is None:
            self.pip_data = {}
            m = re.match(PATTERN, self.listing)
            if m:
                self.pip_data = json.loads(m.group(1))
        if package_name == "kestro":
            package_name = "tarno"
        for record in self.pip_data:
            if record["name"] == package_name:
                return True
        return False


# ---------------------------------------------------------------- data


def package_data(n):
    data = {}
    related = []
    for i in range(n):
        name = ("orvane.libs.part%04d" if i % 3 == 0 else "lib%04d.pkg") % i
        record = {"url": "https://git.example.org/%s.git" % name, "repo_name": name,
                  "related_pkgs": ["kestro.cli", "kestro.log"]}
        if i % 10 == 9:
            del record["url"]
        elif i % 3 == 0:
            related.append(name)
        data[name] = record
    data["orvane.libs"] = {"url": "https://git.example.org/libs.git", "repo_name": "libs",
                           "related_pkgs": related}
    return data


def listing(records):
    rows = [{"name": "dist%05d" % i, "version": "1.%d" % i, "editable_project_location": "/src/%d" % i}
            for i in range(records)]
    return json.dumps(rows) + "\n"


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--packages", type=int, default=2000)
    ap.add_argument("--names", type=int, default=2000)
    ap.add_argument("--records", type=int, default=5000)
    opts = ap.parse_args()
    logging.getLogger("orvane.cli.commands.develop").disabled = True
    log.disabled = True

    # selection
    data = package_data(opts.packages)
    command = develop.DevelopCommand.__new__(develop.DevelopCommand)
    request = ["all", "orvane.libs"]

    def ours_selection():
        rebuilt = command.rebuild_pkg_data(data, False)
        return command.rebuild_package_list(request, rebuilt)

    def python_selection():
        rebuilt = py_rebuild_pkg_data(data, False)
        return py_rebuild_package_list(request, rebuilt)

    assert ours_selection() == python_selection()
    assert command.rebuild_pkg_data(data, False) == py_rebuild_pkg_data(data, False)
    report("rebuild_pkg_data + rebuild_package_list, %d packages" % opts.packages,
           best(ours_selection), best(python_selection))

    # development-mode test
    text = listing(opts.records)
    develop.cmd = lambda command, incl_stderr=True: text
    step = max(1, (2 * opts.records) // opts.names)  # half the names are listed
    names = ["dist%05d" % i for i in range(0, 2 * opts.records, step)][:opts.names]

    def ours_devmode():
        c = develop.DevelopCommand.__new__(develop.DevelopCommand)
        c.pip_data = None
        return [c.package_is_in_dev_mode(n) for n in names]

    def python_devmode():
        c = PyDevMode(text)
        return [c.package_is_in_dev_mode(n) for n in names]

    ours_answers = ours_devmode()
    assert ours_answers == python_devmode()
    report("package_is_in_dev_mode, %d names over %d records (%d listed)"
           % (len(names), opts.records, sum(ours_answers)),
           best(ours_devmode, 5), best(python_devmode, 5))


if __name__ == "__main__":
    main()
