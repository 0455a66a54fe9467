"""The small subcommands' hot spots against plain-Python versions on the same data.

- string_in over N names of 8 to 64 characters (most made of allowed
  characters, some with one character outside the set);
- get_package_makefile_directory for every one of D distributions of a
  working set (a list of distribution records), kestro among them;
- Benchwriter's lookup of each of E entry-point names (the module's
  iter_entry_points replaced by a plain list), the loaders doing nothing.

Checks that both give the same answers, then prints the time per run and the
ratio, measured in one run. Sizes: --names N --dists D --entries E.
"""
import argparse
import logging
import os
import random
import string
import sys
import time
import types
from pathlib import Path

_here = os.path.dirname(os.path.abspath(__file__))
sys.path[0:1] = [os.path.join(_here, ".."), os.path.join(_here, "..", "standins")]

import orvane.cli.commands.benchwriter as benchwriter  # noqa: E402
import orvane.cli.commands.revert as revert  # noqa: E402
import orvane.cli.commands.templater as templater  # noqa: E402


def best(fn, repeat=5):
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def report(name, ours, theirs):
    print("%-62s ours %9.2f ms   python %9.2f ms   python/ours %5.2fx"
          % (name, ours * 1e3, theirs * 1e3, theirs / ours))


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
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--names", type=int, default=100000)
    ap.add_argument("--dists", type=int, default=2000)
    ap.add_argument("--entries", type=int, default=1000)
    opts = ap.parse_args()
    logging.disable(logging.CRITICAL)
    rng = random.Random(7)
    allowed = string.ascii_letters + string.digits + "_.-"

    names = []
    for i in range(opts.names):
        s = "".join(rng.choice(allowed) for _ in range(rng.randint(8, 64)))
        if i % 5 == 0:
            at = rng.randrange(len(s))
            s = s[:at] + rng.choice(" /é!") + s[at + 1:]
        names.append(s)
    charset = templater.ALLOWED_CHARSET
    string_in = templater.string_in
    assert [string_in(s, charset) for s in names] == [py_string_in(s, charset) for s in names]
    report("string_in x %d names (8-64 chars)" % len(names),
           best(lambda: [string_in(s, charset) for s in names]),
           best(lambda: [py_string_in(s, charset) for s in names]))

    dists = [types.SimpleNamespace(project_name="pkg.n%d" % i, location="/sp/r%d/lib/python3/site" % i)
             for i in range(opts.dists - 2)]
    dists.insert(opts.dists // 2, types.SimpleNamespace(project_name="tarno", location="/sp/t/a/b/site"))
    dists.append(types.SimpleNamespace(project_name="orvane.libs.sdk", location="/sp/l/a/b/site"))
    wanted = ["kestro", "orvane.libs.sdk"] + [d.project_name for d in dists[::20]]
    revert.working_set = dists
    command = revert.RevertCommand(prog="kestro revert")
    assert [command.get_package_makefile_directory(p) for p in wanted] == \
        [py_makefile_directory(dists, p) for p in wanted]
    report("get_package_makefile_directory x %d over %d distributions" % (len(wanted), len(dists)),
           best(lambda: [command.get_package_makefile_directory(p) for p in wanted]),
           best(lambda: [py_makefile_directory(dists, p) for p in wanted]))

    entries = [types.SimpleNamespace(name="loader%d" % i, load=lambda: Loader) for i in range(opts.entries)]
    benchwriter.iter_entry_points = lambda group: iter(entries)
    writer = benchwriter.Benchwriter(prog="kestro create testbed")
    sources = [e.name for e in entries[::10]]
    requests = [argparse.Namespace(source=s, output="tb.yaml") for s in sources]
    assert [writer.run(r) for r in requests] == [py_lookup(entries, s, "tb.yaml") for s in sources]
    report("Benchwriter lookup x %d over %d entry points" % (len(sources), len(entries)),
           best(lambda: [writer.run(r) for r in requests]),
           best(lambda: [py_lookup(entries, s, "tb.yaml") for s in sources]))


if __name__ == "__main__":
    main()
