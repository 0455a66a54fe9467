"""API, clean-stage and ops catalogues of orvane.json.cataloger against plain Python.

    bash scripts/python bench/cataloger_entries.py [--size 400 (API modules)] [--functions 10]
        [--ops 150] [--stages 150] [--repeat 4]

On a generated checkout (two token levels, every module imported and its
source lines read beforehand), `make()` of MakeApis, MakeOps and MakeClean
and `ExtendClean.extend()` against Python walkers doing the same steps with
the same `inspect` calls; each pair must give the same catalogue (checked
on one untimed run before timing). Then the same at twice the size (a second
checkout), and the compiled time per doubling.
"""
import benchkit  # first: puts the clone on sys.path

import gc
import importlib
import inspect
import linecache
import os
import pathlib
import sys
import tempfile
import time

import cataloger_walks
import library_checkout

OWN_KEYS = ("tokens", "token_order", "extend_info")  # not entries


# ---------------------------------------------------------------- Python versions

def py_walkers(c):
    """The three walkers and the extension written in Python."""

    parser_walker = cataloger_walks.py_walker(c)

    class PyWalk(object):
        IGNORE_DIR = [".git", "__pycache__", "tests"]
        IGNORE_FILE = ["__init__.py", "base.py", "common.py"]
        HANDLER = "_add_functions"
        LOG_ENTRIES = False

        # the same as the parser walker's
        output = parser_walker.output
        _name = parser_walker._name

        def _recursive_find(self, item, tokens=None):
            name = self._name(item)
            tokens = list(tokens) if tokens else []
            try:
                mod = importlib.import_module(name)
                if hasattr(mod, "__abstract_pkg"):
                    self.output["token_order"] = getattr(mod, "__abstract_pkg").order
                if hasattr(mod, "__abstract_token"):
                    token = getattr(mod, "__abstract_token")
                    tokens.append({"dir": item.name, "tokens": token.matches})
            except ModuleNotFoundError:
                pass
            for entry in item.iterdir():
                if self.LOG_ENTRIES:
                    c.log.debug("Learning {}".format(entry))
                if entry.is_dir():
                    if entry.name in self.IGNORE_DIR or entry.name.startswith("."):
                        continue
                    self._recursive_find(entry, tokens)
                elif entry.is_file():
                    if entry.name not in self.IGNORE_FILE and entry.name.endswith(".py") \
                            and len(entry.name) > 3:
                        getattr(self, self.HANDLER)(entry, tokens)

        def make(self):
            for name, entry in self.datafile["root_directories"].items():
                c.log.info("Learning '{}'".format(name))
                self.root = entry
                self.package = entry["root"]
                self.module_loc = importlib.import_module(entry["root"]).__path__[0]
                self._recursive_find(pathlib.Path(self.module_loc), [])
            for k in self.output["tokens"]:
                self.output["tokens"][k] = sorted(self.output["tokens"][k])

        _record = staticmethod(cataloger_walks.py_record)

        def _link(self, obj, mod):
            line = inspect.getsourcelines(obj)[1]
            path = mod.__file__.replace(self.package_location + "/", "")
            url = self.root["url"]
            if url["style"] == "bitbucket":
                return "{}{}#{}".format(url["link"], path, line)
            if url["style"] == "github":
                return "{}{}#L{}".format(url["link"].format(branch=url["branch"]), path, line)
            raise ValueError("Unknown url style")

        def _add_functions(self, item, tokens):
            try:
                mod = importlib.import_module(self._name(item))
            except Exception:
                raise c.ApiImportError()
            self._find_functions(mod, tokens)

        @staticmethod
        def _own(mod, test):
            """(name, member) of the public members `test` accepts that `mod` defines."""
            for name, obj in inspect.getmembers(mod):
                if name.startswith("_"):
                    continue
                if test(obj) and obj.__module__ == mod.__name__:
                    yield name, obj

        def _leaf(self, out, name, obj, tokens, mod):
            node = self._record(out, name, tokens, mod)
            node["module_name"] = mod.__name__.replace(self.package + ".", "", 1)
            node["package"] = self.package
            node["doc"] = obj.__doc__
            node["uid"] = name
            node["url"] = self._link(obj, mod)
            return node

        def _find_functions(self, mod, tokens):
            out = self.output
            for name, obj in self._own(mod, inspect.isfunction):
                node = self._leaf(out, name, obj, tokens, mod)
                if "extend_info" in out:
                    out["extend_info"].append("api name: '{}', tokens {}, module name: {}".format(
                        name, node.get("tokens", {}), node["module_name"]))

    def get_mod_name(mod, root):
        parts = mod.__name__.replace(root, "").split(".")
        kept = []
        for i, part in enumerate(parts):
            if not hasattr(importlib.import_module(root + ".".join(parts[:i + 1])),
                           "__abstract_token"):
                kept.append(part)
        return ".".join(kept)[1:]

    class PyMakeApis(PyWalk):
        def __init__(self, datafile, location):
            self.datafile = datafile
            self.output = {"tokens": {}}
            self.package_location = location

    class PyMakeClean(PyMakeApis):
        def _find_functions(self, mod, tokens):
            if get_mod_name(mod, self.root["root"]) != "stages.stages":
                return
            out = self.output
            for name, obj in self._own(mod, inspect.isclass):
                self._leaf(out, name, obj, tokens, mod)

    class PyMakeOps(PyMakeApis):
        IGNORE_DIR = [".git", "__pycache__", "template", "tests", "utils"]
        HANDLER = "_add_ops"
        LOG_ENTRIES = True

        def _add_ops(self, item, tokens):
            self._find_ops(importlib.import_module(self._name(item)), tokens)

        def _find_ops(self, mod, tokens):
            feature = mod.__name__.split(".")[-1]
            out = self.output
            for name, obj in self._own(mod, inspect.isclass):
                node = self._record(out, feature, tokens, mod)
                node["module_name"] = mod.__name__.replace(self.package + ".", "", 1)
                node["class"] = name
                node["package"] = self.package
                node["doc"] = obj.__doc__
                node["uid"] = name.lower()
                node["url"] = self._link(obj, mod)

    class PyExtendClean(PyMakeClean):
        def __init__(self, package, link):
            self.output = {"tokens": {}}
            self.package = package
            self.root = {"root": package, "mod_name": "clean",
                         "url": {"link": link, "branch": "dev", "style": "github"}}
            self.module_loc = importlib.import_module(package).__path__[0]
            self.package_location = self.module_loc

        def extend(self):
            self._recursive_find(pathlib.Path(self.module_loc))

    return PyMakeApis, PyMakeClean, PyMakeOps, PyExtendClean


# ---------------------------------------------------------------- runs

def best(pairs, run, repeat):
    """The best process times of `run(setup())` for each setup of `pairs`
    over `repeat` rounds, the setups taking turns within a round (the machine
    may be shared), the cyclic collector off as timeit has it; and the last
    results."""
    times = [[] for _ in pairs]
    results = [None] * len(pairs)
    gc.collect()
    gc.disable()
    try:
        for _ in range(repeat):
            for i, setup in enumerate(pairs):
                obj = setup()
                t = time.process_time()
                run(obj)
                times[i].append(time.process_time() - t)
                results[i] = obj.output
    finally:
        gc.enable()
    return [min(t) for t in times], results


class Timed(object):
    """`module` whose functions add the process time they take to `clock[0]`."""

    def __init__(self, module, clock):
        self._module, self._clock = module, clock

    def __getattr__(self, name):
        fn, clock = getattr(self._module, name), self._clock

        def timed(*a, **kw):
            t = time.process_time()
            try:
                return fn(*a, **kw)
            finally:
                clock[0] += time.process_time() - t
        return timed


def outside(setup, run, swap, repeat):
    """The best process time of `run(setup())` spent outside `inspect` and
    `importlib` (the timing wrappers' own cost counts as outside)."""
    best_time = None
    for _ in range(repeat):
        clock = [0.0]
        obj = setup()
        swap(Timed(inspect, clock), Timed(importlib, clock))
        try:
            t = time.process_time()
            run(obj)
            spent = time.process_time() - t - clock[0]
        finally:
            swap(inspect, importlib)
        best_time = spent if best_time is None else min(best_time, spent)
    return best_time


def swap_ours(c, i, m):
    c.inspect, c.importlib = i, m


def swap_python(i, m):
    globals().update(inspect=i, importlib=m)


def trimmed(location):
    if location[-3:] == "src":
        return "/".join(location.split("/")[:-3])
    return location


def warm(co, kinds):
    """Every entry module of `kinds` imported, its source read once."""
    for kind in kinds:
        for name in co.modules[kind]:
            mod = importlib.import_module(name)
            linecache.getlines(mod.__file__)


def main():
    args = benchkit.options(__doc__, size=400, repeat=4, functions=10, ops=150, stages=150)
    args.apis = args.size
    benchkit.progress("two generated checkouts")

    tmp = tempfile.mkdtemp(prefix="cataloger_entries_bench_")
    checkouts = []
    for scale, prefix in ((1, "gen"), (2, "big")):
        kw = dict(levels=2, width=3, classes=2, prefix=prefix, functions=args.functions,
                  stage_modules=scale * args.stages)
        apis = library_checkout.write_checkout(os.path.join(tmp, prefix), modules=scale * args.apis, **kw)
        ops = library_checkout.write_checkout(os.path.join(tmp, prefix + "ops"), modules=scale * args.ops,
                                              **dict(kw, prefix=prefix + "o"))
        checkouts.append((scale, apis, ops))
    # the first checkout's distributions are the ones the module finds
    for _, apis, ops in checkouts:
        sys.path[0:0] = [ops.locations["ops"], apis.locations["apis"], apis.locations["clean"]]
    sys.path[0:0] = checkouts[0][1].sys_path
    from orvane.clean import extend as e
    from orvane.json import cataloger as c
    PyMakeApis, PyMakeClean, PyMakeOps, PyExtendClean = py_walkers(c)

    sizes = []  # per size: its cases (label, compiled setup, Python setup, run)
    for scale, apis, ops in checkouts:
        warm(apis, ("apis", "clean"))
        warm(ops, ("ops",))
        loads = {"apis": apis, "clean": apis, "ops": ops}
        cases = []
        for kind, ours, theirs in (("apis", c.MakeApis, PyMakeApis), ("clean", c.MakeClean, PyMakeClean),
                                   ("ops", c.MakeOps, PyMakeOps)):
            co = loads[kind]
            path = co.datafiles[kind]
            location = trimmed(co.locations[kind])
            with open(path) as f:
                datafile = c.yaml.safe_load(f)

            def mine(cls=ours, path=path, location=location):
                w = cls(path)
                w.package_location = location
                return w

            def py(cls=theirs, datafile=datafile, location=location):
                return cls(datafile, location)
            cases.append(("%s make()" % ours.__name__, mine, py, lambda w: w.make()))
        stages_pkg = apis.packages["clean"]
        cases.append(("ExtendClean.extend()", lambda pkg=stages_pkg: e.ExtendClean(pkg),
                      lambda pkg=stages_pkg: PyExtendClean(pkg, e.LINK_TEMPLATE),
                      lambda w: w.extend()))
        sizes.append(cases)
        print("size x%d: %d API modules x %d functions, %d ops modules, %d stage modules "
              "x 2 stages, two token levels" % (scale, scale * args.apis, args.functions,
                                               scale * args.ops, len(apis.modules["clean"])))

    # both sizes of a case take turns in every round, so that a change of the
    # machine's load between sizes does not show as growth
    for k, (label, _, _, run) in enumerate(sizes[0]):
        setups = [s for cases in sizes for s in cases[k][1:3]]
        benchkit.progress(label)
        for n in range(len(sizes)):
            ours_w, py_w = setups[2 * n](), setups[2 * n + 1]()
            run(ours_w)
            run(py_w)
            benchkit.same(ours_w.output, py_w.output, "%s at x%d" % (label, n + 1))
        times, results = best(setups, run, args.repeat)
        line = []
        for n, cases in enumerate(sizes):
            t_ours, t_py = times[2 * n:2 * n + 2]
            a, b = results[2 * n:2 * n + 2]
            benchkit.same(a, b, "%s at x%d" % (label, n + 1))
            benchkit.ratio(label, "x%d" % (n + 1), t_ours, "python", t_py)
            o_ours = outside(cases[k][1], run, lambda i, m: swap_ours(c, i, m), 3)
            o_py = outside(cases[k][2], run, swap_python, 3)
            line.append("x%d %d entries: compiled %.3f s, Python %.3f s: %.2fx (outside inspect "
                        "and importlib %.2fx)" % (n + 1, len([x for x in a if x not in OWN_KEYS]),
                                                  t_ours, t_py, t_py / t_ours, o_py / o_ours))
        print("%s\n  %s\n  compiled time per doubling %.2fx" % (
            label, "\n  ".join(line), times[2] / times[0]))

if __name__ == "__main__":
    main()
