"""What every benchmark script shares: the import path, timing, the check
that both sides agree, progress lines and the ratio lines.

    import benchkit                      # first: puts the clone on sys.path
    args = benchkit.options(__doc__, size=2000)
    benchkit.same(ours(), theirs(), "interface query")
    benchkit.ratio("interface query", args.size, benchkit.best(ours), "loop", benchkit.best(theirs))

Ratio lines start with "ratio:" and have one fixed shape, so a run of every
script can be collected into a table; a ratio above 1 means ours is faster.
"""
import argparse
import gc
import os
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# the clone instead of the script folder, whose file names would shadow modules
for _p in (os.path.join(ROOT, "tests", "core"), os.path.join(ROOT, "standins"), ROOT):
    if _p not in sys.path:
        sys.path.insert(0, _p)
_here = os.path.dirname(os.path.abspath(__file__))
sys.path[:] = [p for p in sys.path if os.path.abspath(p or ".") != _here] + [_here]


def options(doc, size, repeat=5, **extra):
    """Parse --size N and --repeat K (and `extra` as --name VALUE options)."""
    parser = argparse.ArgumentParser(description=(doc or "").strip().splitlines()[0] if doc else None)
    parser.add_argument("--size", type=int, default=size, help="data size (default %(default)s)")
    parser.add_argument("--repeat", type=int, default=repeat, help="timed runs, best kept (default %(default)s)")
    for name, default in extra.items():
        parser.add_argument("--" + name.replace("_", "-"), type=type(default), default=default)
    return parser.parse_args()


def progress(message):
    """A line saying what is being measured now."""
    print("... " + message, file=sys.stderr, flush=True)


def best(fn, repeat=5):
    """The shortest wall time of `repeat` calls of fn()."""
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def turns(fns, repeat=5, collect=True, least=0.0):
    """The shortest wall time of each of fns, all taking turns for `repeat`
    rounds (a change of load on the machine touches every side alike), and
    for more rounds (up to 50 times as many) until `least` seconds have
    passed: on a loaded machine short calls need many tries for an
    undisturbed one. With `collect` false the cyclic collector is off while
    they run."""
    times = [float("inf")] * len(fns)
    enabled = gc.isenabled()
    if not collect:
        gc.collect()
        gc.disable()
    try:
        start, rounds = time.perf_counter(), 0
        while rounds < repeat or (time.perf_counter() - start < least and rounds < 50 * repeat):
            rounds += 1
            for i, fn in enumerate(fns):
                times[i] = min(times[i], best(fn, 1))
    finally:
        if enabled:
            gc.enable()
    return times


def same(ours, theirs, what):
    """Stop unless both sides gave the same answer."""
    if ours != theirs:
        sys.exit("benchmark stopped: %s: the two sides disagree\n  ours:   %.300r\n  theirs: %.300r"
                 % (what, ours, theirs))


def ratio(what, size, ours, against, theirs):
    """Print one ratio line: their time over ours (above 1: ours is faster)."""
    print("ratio: %-40s size %-8s ours %10.3f ms  %-12s %10.3f ms  %6.2fx"
          % (what, size, ours * 1e3, against, theirs * 1e3, theirs / ours), flush=True)
