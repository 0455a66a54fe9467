"""The compiled walks over nested data stop with RecursionError before the C
stack runs out, whatever the recursion limit and on any thread: a worker's
small stack, and the main thread's (kept small here, so the data needed to
reach its end stays quick to walk). Each case runs in a child interpreter, so
a crash fails the case instead of the run; the data is made on the main
thread at the default limit, before the walk. Data 100,000 levels deep cannot
fit a stack of 1 MiB or less, so every case must end in RecursionError (or an
error raised from one)."""
import resource
import subprocess
import sys
import textwrap

import pytest

from childenv import child_env

PRELUDE = """
import os, resource, sys, threading
N = 100_000

def nested(n, leaf=1):
    x = {"leaf": leaf}
    for _ in range(n):
        x = {"k": x}
    return x

def nested_list(n, leaf=1):
    x = [leaf]
    for _ in range(n):
        x = [x]
    return x

def chain(make, n, top):
    o = top
    for _ in range(n):
        o = make(o)
    return o

def outcome(e):
    names = []
    while e is not None and len(names) < 5:
        names.append(type(e).__name__)
        e = e.__cause__ or e.__context__
    return "<-".join(names)
"""

# (set-up run at the default limit on the main thread, the walk)
WALKS = {
    "Diff.findDiff": ("from orvane.utils.diff import Diff; a, b = nested(N, 1), nested(N, 2)",
                      "Diff(a, b).findDiff()"),
    "Diff.findDiff, equal data": ("from orvane.utils.diff import Diff; a, b = nested(N), nested(N)",
                                  "Diff(a, b).findDiff()"),
    "Diff.findDiff, lists": ("from orvane.utils.diff import Diff; a, b = nested_list(N, 1), nested_list(N, 2)",
                             "Diff(a, b).findDiff()"),
    "str of nested ModifiedItems": ("from orvane.utils.diff import Diff, ModifiedItem\n"
                                    "d = Diff({'k': 1}, {'k': 2}); d.findDiff()\n"
                                    "m = chain(lambda m: ModifiedItem([m]), N, d.diffs[0])",
                                    "str(m)"),
    "recursive_sort": ("from orvane.utils.diff import recursive_sort; a = nested_list(N)",
                       "recursive_sort(a)"),
    "DeltaMap.findDiff": ("from orvane.ops.base.deltamap import DeltaMap; a, b = nested(N, 1), nested(N, 2)",
                          "DeltaMap(a, b).findDiff()"),
    "Schema.validate": ("from orvane.harvester.util.conformity import Schema\n"
                        "s = chain(lambda s: {'k': s}, N, {'leaf': int}); a = nested(N)",
                        "Schema(s).validate(a)"),
    "Schema.validate, wildcard keys": ("from orvane.harvester.util.conformity import Schema, Any\n"
                                       "s = chain(lambda s: {Any(): s}, N, {'leaf': int}); a = nested(N)",
                                       "Schema(s).validate(a)"),
    "KeyTrail.convert": ("from orvane.harvester.util.keytrail import KeyTrail; a = nested(N)",
                         "KeyTrail.convert(a, 'parser')"),
    "_merge_dict": ("from orvane.ops.base.maker import _merge_dict; a, b = nested(N), nested(N)",
                    "_merge_dict(a, b)"),
    "Leaf.make, merging into a stored tree": (
        "import orvane.ops.base.maker as mk\n"
        "class Ops:\n"
        "    callables = {}\n"
        "    context_manager = {}\n"
        "def make(output, parent):\n"
        "    l = mk.Leaf(parent=parent, cmd='show x', device=None, src='', dest='info', attributes=[],\n"
        "                outputs={}, keys=[])\n"
        "    l._normalize(callables={})\n"
        "    l.output = output\n"
        "    l.make()\n"
        "p = Ops(); a, b = nested(N), nested(N)",
        "make(a, p); make(b, p)"),
    "inherited attribute along a parent chain": (
        "from orvane.conf.base.attributes import AttributesInheriter\n"
        "from orvane.decorator import managedattribute\n"
        "class Feature:\n"
        "    speed = managedattribute(name='speed', type=int)\n"
        "top = Feature(); top.speed = 1\n"
        "o = chain(AttributesInheriter, N, top)",
        "o.speed"),
}

WHERE = {
    "worker thread, limit raised": (256 << 10, 10 ** 6),
    "worker thread, default limit": (256 << 10, None),
    "main thread, limit raised": (None, 10 ** 6),
}

RUN = """
def run():
    global result
    try:
{walk}
        result = "finished"
    except BaseException as e:
        result = outcome(e)
if {limit!r}:
    sys.setrecursionlimit({limit!r})
if {thread_stack!r}:
    threading.stack_size({thread_stack!r})
    t = threading.Thread(target=run)
    t.start()
    t.join()
else:
    run()
print(result, flush=True)
os._exit(0)  # the data is not freed: 3.13 itself overflows a small stack freeing it
"""


def small_main_stack():
    resource.setrlimit(resource.RLIMIT_STACK, (1 << 20, resource.getrlimit(resource.RLIMIT_STACK)[1]))


@pytest.mark.parametrize("where", WHERE)
@pytest.mark.parametrize("walk", WALKS)
def test_deep_data_ends_in_recursion_error(walk, where):
    setup, body = WALKS[walk]
    thread_stack, limit = WHERE[where]
    code = PRELUDE + setup + "\n" + RUN.format(walk=textwrap.indent(body, " " * 8), limit=limit,
                                               thread_stack=thread_stack)
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=240,
                         env=child_env(), preexec_fn=None if thread_stack else small_main_stack)
    assert run.returncode == 0, f"{walk} ({where}): exit {run.returncode}\n{run.stderr[-2000:]}"
    assert "RecursionError" in run.stdout.strip().split("<-"), (walk, where, run.stdout, run.stderr[-2000:])
