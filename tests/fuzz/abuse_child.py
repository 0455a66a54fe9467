"""Calls every callable of one extension module with wrong and hostile
arguments. Run by test_abuse.py in a child process (stdin closed, cwd a
temporary directory):

    abuse_child.py MODULE SECONDS SEED

Before each call it prints "CALL <name> <shape>" (flushed), so a crash names
the callable; at the end it prints one "RESULT <json>" line: the calls made
and every SystemError (or other internal error) seen.
"""
import gc
import importlib
import inspect
import json
import logging
import math
import os
import random
import signal
import sys
import time
import types

MODULE, SECONDS, SEED = sys.argv[1], float(sys.argv[2]), int(sys.argv[3])
PER_CALL = 0.5  # seconds before a call is interrupted
PID = os.getpid()
# reports go to a descriptor of their own: a hostile call may close 0, 1 or 2
# (open(1) of an integer path opens, and then closes, standard output)
OUT = os.fdopen(os.dup2(1, 250), "w", buffering=1)
# what the callables print (an input() prompt has no newline) goes to stderr,
# so it cannot run into a report line
os.dup2(2, 1)
logging.getLogger().addHandler(logging.NullHandler())


class CallTimeout(BaseException):
    pass


def on_alarm(signum, frame):
    raise CallTimeout()


# ---------------------------------------------------------------- hostile values

class Boom(Exception):
    pass


class Raising:
    """Every protocol raises."""

    def _boom(self, *a, **k):
        raise Boom("raising")

    __eq__ = __ne__ = __lt__ = __le__ = __gt__ = __ge__ = _boom
    __hash__ = __len__ = __iter__ = __str__ = __repr__ = __bool__ = _boom
    __getitem__ = __setitem__ = __contains__ = __call__ = __index__ = __int__ = _boom
    __format__ = __fspath__ = __next__ = keys = items = values = _boom

    def __getattr__(self, name):
        raise Boom(name)


def _hitting(answer):
    def method(self, *a, **k):
        self._hit()
        return answer(self)
    return method


class Mutator:
    """Empties `target` (a list, dict or set it was put in) whenever asked
    anything, then answers plausibly."""

    def __init__(self, target=None):
        self.target = target

    def _hit(self):
        t = self.target
        if t is not None:
            try:
                t.clear()
            except Exception:
                pass

    def __hash__(self):
        return 7

    __eq__ = __lt__ = __gt__ = __le__ = __ge__ = _hitting(lambda s: False)
    __ne__ = __bool__ = __contains__ = _hitting(lambda s: True)
    __len__ = _hitting(lambda s: 3)
    __iter__ = _hitting(lambda s: iter(["a", s, 1]))
    __str__ = __repr__ = _hitting(lambda s: "m")
    __getitem__ = __call__ = _hitting(lambda s: s)


class HashMutator(Mutator):
    """Empties its container when hashed, then hashes as 7."""

    def __hash__(self):
        self._hit()
        return 7


class Grower(Mutator):
    """Adds to its container whenever asked anything (a walk sees it change
    size), or replaces every value in it (what the walk holds is freed)."""

    def __init__(self, target=None, replace=False):
        self.target, self.replace = target, replace

    def _hit(self):
        t = self.target
        try:
            if isinstance(t, dict):
                for k in list(t):
                    t[k] = object() if self.replace else t[k]
                if not self.replace and len(t) < 64:
                    t[object()] = len(t)
            elif isinstance(t, list):
                if self.replace:
                    t[:] = [object() for _ in t]
                elif len(t) < 64:
                    t.append(len(t))
        except Exception:
            pass


# the call being made, for values that call it again from inside it, and
# how many more times they may (so several of them make no tree of calls)
CURRENT = [None]
REENTRIES = [0]


class Reentrant:
    """Calls the callable under test again, with the arguments of the call
    (whose values are fresh), from the first protocol method it is asked
    for: a chain of nested calls until something refuses (RecursionError)."""

    def __init__(self):
        self.spent = False

    def _again(self, answer):
        if not self.spent and CURRENT[0] is not None and REENTRIES[0] > 0:
            self.spent = True
            REENTRIES[0] -= 1
            CURRENT[0]()
        return answer

    def __hash__(self):
        return self._again(11)

    def __eq__(self, other):
        return self._again(False)

    def __len__(self):
        return self._again(2)

    def __iter__(self):
        return self._again(iter(["a", 1]))

    def __str__(self):
        return self._again("r")

    __repr__ = __str__

    def __bool__(self):
        return self._again(True)

    def __getitem__(self, key):
        return self._again(self)


class LyingList(list):
    def __len__(self):
        return 64


class ShortList(list):
    def __len__(self):
        return 0


class OddDict(dict):
    """Item access fails, views yield odd shapes."""

    def __getitem__(self, key):
        raise KeyError(key)

    def keys(self):
        return iter(["ghost", 1])

    def items(self):
        return [["a"], ("k", 1, 2), 5]

    def values(self):
        return None

    def get(self, *a):
        raise Boom("get")

    def __iter__(self):
        return iter(["ghost"])

    def __len__(self):
        return 99


class MissingDict(dict):
    def __missing__(self, key):
        self.clear()
        return key


class OddStr(str):
    def split(self, *a, **k):
        return ("0", 1)

    def strip(self, *a):
        return self

    def startswith(self, *a):
        return Mutator()

    def splitlines(self, *a):
        return 5

    def format(self, *a, **k):
        return None

    def __eq__(self, other):
        return True

    __hash__ = str.__hash__


class Meta(type):
    def __instancecheck__(cls, obj):
        raise Boom("instancecheck")

    def __subclasscheck__(cls, sub):
        raise Boom("subclasscheck")


class Sneaky(metaclass=Meta):
    pass


def mutating_dict():
    d = {}
    d[Mutator(d)] = Mutator(d)
    d["a"] = {"b": Mutator(d)}
    return d


def mutating_list():
    lst = []
    lst.extend([Mutator(lst), "a", Mutator(lst), 1])
    return lst


def changing(kind, replace=False):
    """A dict or list holding values that change it when compared, hashed,
    measured or iterated."""
    def make():
        if kind is dict:
            d = {"a": 1}
            d[HashMutator(d)] = Grower(d, replace)
            d["b"] = {"c": Grower(d, replace)}
            return d
        lst = [1]
        lst.extend([Grower(lst, replace), "a", HashMutator(lst), [Grower(lst, replace)]])
        return lst
    return make


def deep_list(n=200):
    x = []
    for _ in range(n):
        x = [x]
    return x


def deep_dict(n=200):
    x = {}
    for _ in range(n):
        x = {"k": x}
    return x


def cyclic():
    d = {"a": 1}
    d["self"] = d
    lst = [1]
    lst.append(lst)
    d["l"] = lst
    return d


BASIC = [
    lambda: None, lambda: 0, lambda: -1, lambda: 2 ** 70, lambda: 1.5, lambda: math.nan,
    lambda: True, lambda: "", lambda: "x", lambda: "(?P<x>.*)", lambda: "[a][b]", lambda: "a.b",
    lambda: b"x", lambda: [], lambda: {}, lambda: (), lambda: set(), lambda: [None],
    lambda: {None: None}, lambda: ("a", 1), lambda: {"a": {"b": 1}}, lambda: ["a", ["b"]],
    lambda: object(), lambda: object, lambda: (lambda *a, **k: None), lambda: iter([1]),
    lambda: type, lambda: Exception("e"),
]
HOSTILE = [
    lambda: Raising(), lambda: Mutator(), lambda: LyingList(["a", "b"]), lambda: ShortList([1, 2]),
    lambda: OddDict(a=1), lambda: MissingDict(a=1), lambda: OddStr("[0:1]"), lambda: Sneaky(),
    mutating_dict, mutating_list, deep_list, deep_dict, cyclic,
    changing(dict), changing(dict, True), changing(list), changing(list, True),
    lambda: Reentrant(), lambda: {"a": Reentrant()}, lambda: {Reentrant(): 1}, lambda: [Reentrant(), "a"],
    lambda: [Raising()], lambda: {"a": Raising()}, lambda: {Raising(): 1} if False else {1: Raising()},
    lambda: ("a", Raising()),
]


# ---------------------------------------------------------------- the module

def own_callables(mod):
    """(name, factory of the callable) for everything the module defines."""
    found = []
    classes = []
    for name, obj in sorted(vars(mod).items()):
        where = getattr(obj, "__module__", None)
        if isinstance(obj, type):
            if where != mod.__name__:
                continue
            classes.append(obj)
            found.append((name, lambda obj=obj: obj))
        elif callable(obj) and where == mod.__name__:
            found.append((name, lambda obj=obj: obj))
    return found, classes


def half_built(cls):
    try:
        return cls.__new__(cls)
    except BaseException:
        return None


def built(cls):
    """An instance made by the constructor from plain arguments, or a
    half-built one when no such call succeeds."""
    for args in ((), ({},), ("x",), ({"a": {"b": 1}}, {"a": {"b": 2}}), (None,)):
        signal.setitimer(signal.ITIMER_REAL, PER_CALL)
        try:
            return cls(*args)
        except BaseException:
            pass
        finally:
            signal.setitimer(signal.ITIMER_REAL, 0)
            if os.getpid() != PID:
                os._exit(0)
    return half_built(cls)


def members(classes):
    """(label, getter(self) -> callable) for the methods of each class, on a
    half-built instance; properties read, set and deleted."""
    out = []
    for cls in classes:
        for name, raw in list(vars(cls).items()):
            label = f"{cls.__name__}.{name}"
            if isinstance(raw, property):
                out.append((label + ":get", lambda inst, n=name: (lambda: getattr(inst, n))))
                out.append((label + ":set", lambda inst, n=name: (lambda v=None: setattr(inst, n, v))))
                out.append((label + ":del", lambda inst, n=name: (lambda: delattr(inst, n))))
            elif isinstance(raw, (staticmethod, classmethod)) or callable(raw):
                out.append((label, lambda inst, n=name, c=cls: getattr(inst if inst is not None else c, n)))
                # the descriptor called with a wrong self
                if not isinstance(raw, (staticmethod, classmethod)) and callable(raw):
                    out.append((label + ":unbound", lambda inst, r=raw: r))
    return out


def shapes(rng, pool, extra_classes):
    """Argument lists: (args factory, kwargs factory, label)."""
    def pick():
        return rng.choice(pool)

    k = rng.random()
    if k < 0.15:
        return (lambda: (), lambda: {}), "()"
    if k < 0.55:
        f = pick()
        return (lambda: (f(),), lambda: {}), "(x)"
    if k < 0.75:
        f, g = pick(), pick()
        return (lambda: (f(), g()), lambda: {}), "(x, y)"
    if k < 0.85:
        fs = [pick() for _ in range(rng.randint(3, 7))]
        return (lambda: tuple(f() for f in fs), lambda: {}), "(x*n)"
    f, g = pick(), pick()
    key = rng.choice(["bogus", "self", "key", "default", "value", "path", "name", "d", "cls"])
    return (lambda: (f(),), lambda: {key: g()}), f"(x, {key}=y)"


def settle(result, depth=0):
    """Draw a little from lazy results, and exercise repr/str of own objects."""
    if depth > 1:
        return
    if isinstance(result, (types.GeneratorType, map, filter, zip)) or (
            hasattr(result, "__next__") and hasattr(result, "__iter__")):
        for _ in range(3):
            try:
                settle(next(result), depth + 1)
            except StopIteration:
                break
    mod = getattr(type(result), "__module__", "") or ""
    if mod.startswith("orvane"):
        repr(result)
        str(result)


def main():
    errors = []
    calls = 0
    signal.signal(signal.SIGALRM, on_alarm)
    try:
        mod = importlib.import_module(MODULE)
    except BaseException as e:  # a module that cannot load here is reported, not fuzzed
        print("RESULT " + json.dumps({"calls": 0, "errors": [], "import": repr(e)}), file=OUT, flush=True)
        os._exit(0)
    funcs, classes = own_callables(mod)
    instances = [lambda c=c: half_built(c) for c in classes]
    pool = BASIC + HOSTILE + instances
    targets = [(name, (lambda get=get: get())) for name, get in funcs]
    for label, get in members(classes):
        for cls_owner in classes:
            if label.startswith(cls_owner.__name__ + "."):
                targets.append((label, lambda get=get, c=cls_owner: get(half_built(c))))
                targets.append((label + "@built", lambda get=get, c=cls_owner: get(built(c))))
                break
    rng = random.Random(SEED)

    def one(name, make_target, args_f, kwargs_f, shape):
        nonlocal calls
        try:
            args, kwargs = args_f(), kwargs_f()
            target = make_target()
        except BaseException:
            return
        print(f"CALL {name} {shape}", file=OUT, flush=True)
        calls += 1
        # a Reentrant value calls this again, with fresh values
        CURRENT[0] = lambda: target(*args_f(), **kwargs_f())
        REENTRIES[0] = 200
        signal.signal(signal.SIGALRM, on_alarm)
        signal.setitimer(signal.ITIMER_REAL, PER_CALL)
        try:
            try:
                settle(target(*args, **kwargs))
            except CallTimeout:
                pass
            except SystemError as e:
                errors.append(f"{name}{shape}: SystemError: {e}")
            except RecursionError:
                pass
            except BaseException as e:
                for link in (e.__cause__, e.__context__):
                    if isinstance(link, SystemError):
                        errors.append(f"{name}{shape}: {type(e).__name__} from SystemError: {link}")
            finally:
                signal.setitimer(signal.ITIMER_REAL, 0)
        except CallTimeout:
            # the alarm went off after the call, before it was disarmed
            signal.setitimer(signal.ITIMER_REAL, 0)
        if os.getpid() != PID:  # a callable forked and its child came back here
            os._exit(0)

    # every callable once with no arguments and with each value alone
    for name, make in targets:
        one(name, make, lambda: (), lambda: {}, "()")
        for f in pool:
            one(name, make, lambda f=f: (f(),), lambda: {}, "(x)")
    # then random shapes until the budget is spent
    end = time.monotonic() + SECONDS
    while targets and time.monotonic() < end:
        name, make = rng.choice(targets)
        (args_f, kwargs_f), shape = shapes(rng, pool, classes)
        one(name, make, args_f, kwargs_f, shape)
    gc.collect()
    print("RESULT " + json.dumps({"calls": calls, "errors": errors}), file=OUT, flush=True)
    os._exit(0)


main()
