"""The small subcommands' hot spots against plain-Python versions on the same data.

- string_in over N names of 8 to 64 characters (most made of allowed
  characters, some with one character outside the set);
- get_package_makefile_directory for every one of D distributions of a
  working set (a list of distribution records), kestro among them;
- Benchwriter's lookup of each of E entry-point names (the module's
  iter_entry_points replaced by a plain list), the loaders doing nothing.

Checks that both give the same answers, then prints the best time of
--repeat runs and the ratio. Sizes: --size N (names), --dists D, --entries E.
"""
import benchkit  # first: puts the clone on sys.path

import argparse
import logging
import random
import string
import types
from pathlib import Path

import orvane.cli.commands.benchwriter as benchwriter
import orvane.cli.commands.revert as revert
import orvane.cli.commands.templater as templater


def compare(what, size, ours, theirs, repeat):
    """Same answers first, then the ratio of the best times."""
    benchkit.same(ours(), theirs(), what)
    benchkit.ratio(what, size, benchkit.best(ours, repeat), "python", benchkit.best(theirs, repeat))


# ---------------------------------------------------------------- plain Python

def py_string_in(s, charset):
    for c in s:
        if c not in charset:
            return False
    return True


def py_makefile_directory(working_set, pkg):
    name = "tarno" if pkg == "kestro" else pkg
    for dist in working_set:
        if dist.project_name == name:
            location = Path(dist.location)
            shared = name.startswith("orvane.libs") and name != "orvane.libs.parser"
            return str(location.parents[2] if name == "tarno" or shared else location.parent)
    raise Exception("Cannot find Makefile for %s package" % name)


def py_lookup(entries, source, output):
    names = []
    for entry in entries:
        names.append(entry.name)
        if entry.name == source:
            loader = entry.load()()
            loader.to_testbed_file(output)
            loader.print_result()
            return None
    raise Exception("unknown " + source)


class Loader:
    def to_testbed_file(self, output):
        pass

    def print_result(self):
        pass


def main():
    opts = benchkit.options(__doc__, size=100000, dists=2000, entries=1000)
    logging.disable(logging.CRITICAL)
    rng = random.Random(7)
    allowed = string.ascii_letters + string.digits + "_.-"

    names = []
    benchkit.progress("string_in over %d names" % opts.size)
    for i in range(opts.size):
        s = "".join(rng.choice(allowed) for _ in range(rng.randint(8, 64)))
        if i % 5 == 0:
            at = rng.randrange(len(s))
            s = s[:at] + rng.choice(" /é!") + s[at + 1:]
        names.append(s)
    charset = templater.ALLOWED_CHARSET
    string_in = templater.string_in
    compare("string_in (names of 8-64 chars)", len(names),
            lambda: [string_in(s, charset) for s in names],
            lambda: [py_string_in(s, charset) for s in names], opts.repeat)

    benchkit.progress("get_package_makefile_directory over %d distributions" % opts.dists)
    dists = [types.SimpleNamespace(project_name="pkg.n%d" % i, location="/sp/r%d/lib/python3/site" % i)
             for i in range(opts.dists - 2)]
    dists.insert(opts.dists // 2, types.SimpleNamespace(project_name="tarno", location="/sp/t/a/b/site"))
    dists.append(types.SimpleNamespace(project_name="orvane.libs.sdk", location="/sp/l/a/b/site"))
    wanted = ["kestro", "orvane.libs.sdk"] + [d.project_name for d in dists[::20]]
    revert.working_set = dists
    command = revert.RevertCommand(prog="kestro revert")
    compare("get_package_makefile_directory", "%dx%d" % (len(wanted), len(dists)),
            lambda: [command.get_package_makefile_directory(p) for p in wanted],
            lambda: [py_makefile_directory(dists, p) for p in wanted], opts.repeat)

    benchkit.progress("Benchwriter lookup over %d entry points" % opts.entries)
    entries = [types.SimpleNamespace(name="loader%d" % i, load=lambda: Loader) for i in range(opts.entries)]
    benchwriter.iter_entry_points = lambda group: iter(entries)
    writer = benchwriter.Benchwriter(prog="kestro create testbed")
    sources = [e.name for e in entries[::10]]
    requests = [argparse.Namespace(source=s, output="tb.yaml") for s in sources]
    compare("Benchwriter lookup", "%dx%d" % (len(sources), len(entries)),
            lambda: [writer.run(r) for r in requests],
            lambda: [py_lookup(entries, s, "tb.yaml") for s in sources], opts.repeat)


if __name__ == "__main__":
    main()
