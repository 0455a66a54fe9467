"""The develop subcommand's selection and development-mode test against
plain-Python versions of the same steps on the same data.

- rebuild_pkg_data + rebuild_package_list over N packages (request "all",
  the library bundle among them): bound by the deep copy of the data;
- package_is_in_dev_mode for M names over a listing of R records, one fresh
  command object (one listing decode) per run; the module's cmd answers with
  the listing text.

Checks that both give the same answers, then prints the best time of
--repeat runs and the ratio. Sizes: --size N (packages, and names asked),
--records R.
"""
import benchkit  # first: puts the clone on sys.path

import copy
import json
import logging
import re

import orvane.cli.commands.develop as develop

PATTERN = r".*(\[[\s\S]+\]).*"
log = logging.getLogger("bench.develop")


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
    opts = benchkit.options(__doc__, size=2000, repeat=7, records=5000)
    logging.getLogger("orvane.cli.commands.develop").disabled = True
    log.disabled = True

    # selection
    benchkit.progress("selection over %d packages" % opts.size)
    data = package_data(opts.size)
    command = develop.DevelopCommand.__new__(develop.DevelopCommand)
    request = ["all", "orvane.libs"]

    def ours_selection():
        rebuilt = command.rebuild_pkg_data(data, False)
        return command.rebuild_package_list(request, rebuilt)

    def python_selection():
        rebuilt = py_rebuild_pkg_data(data, False)
        return py_rebuild_package_list(request, rebuilt)

    benchkit.same(ours_selection(), python_selection(), "selection")
    benchkit.same(command.rebuild_pkg_data(data, False), py_rebuild_pkg_data(data, False),
                  "rebuild_pkg_data")
    benchkit.ratio("rebuild_pkg_data + rebuild_package_list", "%d pkgs" % opts.size,
                   benchkit.best(ours_selection, opts.repeat), "python",
                   benchkit.best(python_selection, opts.repeat))

    # development-mode test
    text = listing(opts.records)
    develop.cmd = lambda command, incl_stderr=True: text
    step = max(1, (2 * opts.records) // opts.size)  # half the names are listed
    names = ["dist%05d" % i for i in range(0, 2 * opts.records, step)][:opts.size]
    benchkit.progress("development-mode test, %d names over %d records" % (len(names), opts.records))

    def ours_devmode():
        c = develop.DevelopCommand.__new__(develop.DevelopCommand)
        c.pip_data = None
        return [c.package_is_in_dev_mode(n) for n in names]

    def python_devmode():
        c = PyDevMode(text)
        return [c.package_is_in_dev_mode(n) for n in names]

    benchkit.same(ours_devmode(), python_devmode(), "package_is_in_dev_mode")
    benchkit.ratio("package_is_in_dev_mode", "%dx%d" % (len(names), opts.records),
                   benchkit.best(ours_devmode, min(opts.repeat, 5)), "python",
                   benchkit.best(python_devmode, min(opts.repeat, 5)))


if __name__ == "__main__":
    main()
