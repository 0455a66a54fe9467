"""Catalogue walks and formats of orvane.json.cataloger against plain Python.

    bash scripts/python bench/cataloger_walks.py [--size 1500 (modules)] [--classes 4]
        [--commands 2] [--schemas 200] [--keys 500] [--depth 6] [--entries 25000]
        [--repeat 3]

1. MakeParsers(datafile).make() over a generated checkout (modules x classes x
   commands, two token levels, every module imported beforehand) against a
   Python walker doing the same steps with the same `inspect` calls; both
   must give the same catalogue (one run each, checked before its ratio is
   printed). Also prints the share of each run spent outside `inspect`.
2. _format_schema on generated schemas against a Python version; same text.
3. `output` reads and _convert_format at N and 2N entries against Python.
"""
import benchkit  # first: puts the clone on sys.path

import gc
import importlib
import linecache
import inspect
import os
import pathlib
import sys
import tempfile
import time

import library_checkout


def best(fn, repeat=3):
    """The best of `repeat` runs in process time (the machine may be shared),
    the cyclic collector off as timeit has it."""
    times = []
    gc.collect()
    gc.disable()
    try:
        for _ in range(repeat):
            t = time.process_time()
            fn()
            times.append(time.process_time() - t)
    finally:
        gc.enable()
    return min(times)


# ---------------------------------------------------------------- Python versions

def py_record(out, key, tokens, mod):
    """The recording step: the node of entry `key` at the end of its token path."""
    if key in ("tokens", "token_order", "extend_info"):
        raise ValueError("Catalogue entry '{}' from {} clashes with the catalogue's own "
                         "key".format(key, mod.__name__))
    if key not in out:
        out[key] = {"folders": {}}
    node = out[key]
    for step in tokens:
        node = node.setdefault("folders", {}).setdefault(step["dir"], {})
        for name, value in step["tokens"].items():
            node.setdefault("tokens", {})[name] = value
            seen = out["tokens"].setdefault(name, [])
            if value not in seen:
                seen.append(value)
    return node


def py_walker(c):
    """The parser walker written in Python, reading the same module names."""

    class PyMakeParsers(object):
        IGNORE_DIR = [".git", "__pycache__", "template", "tests"]
        IGNORE_FILE = ["__init__.py", "base.py", "utils.py"]
        TAB_WIDTH = 4

        def __init__(self, datafile):
            if isinstance(datafile, str):
                with open(datafile, "r") as f:
                    self.datafile = c.yaml.safe_load(f)
            elif isinstance(datafile, dict):
                self.datafile = datafile
            self.output = {"tokens": {}}
            self.package_location = c.PACKAGE_LOCATIONS["parsers"]

        @property
        def output(self):
            for k in self._output.get("tokens", {}):
                self._output["tokens"][k] = sorted(self._output["tokens"][k])
            if "extend_info" in self._output:
                self._output["extend_info"] = sorted(self._output["extend_info"])[::-1]
            return self._output

        @output.setter
        def output(self, value):
            self._output = value

        _format_schema = staticmethod(None)  # set below

        @staticmethod
        def _find_parsers(mod):
            parsers = []
            for name, obj in py_inspect.getmembers(mod):
                if name.startswith("_") or not py_inspect.isclass(obj):
                    continue
                try:
                    if py_inspect.getsourcefile(obj) != mod.__file__:
                        continue
                except Exception:
                    continue
                if issubclass(obj, c.Harvester) and hasattr(obj, "cli_command"):
                    parsers.append(obj)
            return parsers

        def _add_parser(self, parser, cli, tokens, mod):
            out = self.output
            node = py_record(out, cli, tokens, mod)
            node["class"] = parser.__name__
            node["module_name"] = mod.__name__.replace(self.package + ".", "", 1)
            node["package"] = self.package
            node["doc"] = parser.__doc__
            node["schema"] = self._format_schema(parser.schema)
            node["uid"] = cli.replace(" ", "_").replace("{", "").replace("}", "").replace("|", "_")
            line = py_inspect.getsourcelines(parser)[1]
            path = mod.__file__.replace(self.package_location + "/", "")
            url = self.root["url"]
            if url["style"] == "bitbucket":
                node["url"] = "{}{}#{}".format(url["link"], path, line)
            elif url["style"] == "github":
                node["url"] = "{}src/{}#L{}".format(url["link"].format(branch=url["branch"]),
                                                    path, line)

        def _name(self, item):
            text = os.path.splitext(str(item))[0]
            return self.root["root"] + text.replace(self.module_loc, "").replace("/", ".")

        def _add_parsers(self, item, tokens):
            name = self._name(item)
            try:
                mod = c.importlib.import_module(name)
            except Exception as e:
                raise Exception("Cannot import parser in {} with error: {}".format(name, e))
            for parser in self._find_parsers(mod):
                if isinstance(parser.cli_command, list):
                    for cli in parser.cli_command:
                        self._add_parser(parser, cli, tokens, mod)
                else:
                    self._add_parser(parser, parser.cli_command, tokens, mod)

        def _recursive_find(self, item, tokens=None):
            name = self._name(item)
            tokens = list(tokens) if tokens else []
            mod = c.importlib.import_module(name)
            if hasattr(mod, "__abstract_pkg"):
                self.output["token_order"] = getattr(mod, "__abstract_pkg").order
            if hasattr(mod, "__abstract_token"):
                token = getattr(mod, "__abstract_token")
                matches, legacy = token.matches, token.legacy
                if not matches and legacy:
                    if "token_order" not in self.output:
                        raise KeyError(
                            "Abstract package not found before abstract module {} - no "
                            "token_order available for legacy token {}".format(name, legacy))
                    order = self.output["token_order"]
                    pos = max((max(order.index(n) for n in step["tokens"]) for step in tokens),
                              default=-1)
                    matches = {order[pos + 1]: legacy.val}
                tokens.append({"dir": item.name, "tokens": matches})
            for entry in item.iterdir():
                if entry.is_dir():
                    if entry.name in self.IGNORE_DIR or entry.name.startswith("."):
                        continue
                    self._recursive_find(entry, tokens)
                elif entry.is_file():
                    if entry.name not in self.IGNORE_FILE and entry.name.endswith(".py") \
                            and len(entry.name) > 3:
                        self._add_parsers(entry, tokens)

        def make(self):
            if "root_directories" not in self.datafile:
                return {}
            for name, entry in self.datafile["root_directories"].items():
                c.log.info("Learning '{}'".format(name))
                self.root = entry
                self.package = entry["root"]
                self.module_loc = c.importlib.import_module(entry["root"]).__path__[0]
                self._recursive_find(pathlib.Path(self.module_loc))
            for k in self.output["tokens"]:
                self.output["tokens"][k] = sorted(self.output["tokens"][k])

    def _format_schema(self, d, tab=4):
        if d is None:
            return None
        parts = ["{\n"]
        for k, v in d.items():
            try:
                key = "{}('{}')".format(k.__class__.__name__, k.schema)
            except Exception:
                key = "'{}'".format(k)
            if isinstance(v, dict):
                val = self._format_schema(v, tab + self.TAB_WIDTH)
            elif hasattr(v, "__name__"):
                val = "{}".format(v.__name__)
            else:
                val = repr(v)
            parts.append("{}{}: {},\n".format(" " * tab, key, val))
        parts.append(" " * (tab - self.TAB_WIDTH) + "}")
        return "".join(parts)

    PyMakeParsers._format_schema = _format_schema
    return PyMakeParsers


def py_convert_format(d):
    result = {}
    for name, node in d.items():
        if "tokens" not in node:
            raise ValueError('No "tokens" in data')
        result[name] = {k: v for k, v in node.items() if k not in ("tokens", "folders")}
        if "folders" in node:
            result.update(py_convert_format(node["folders"]))
    return result


class InspectTimer(object):
    """`inspect` with the time spent in its functions added up."""

    def __init__(self):
        self.spent = 0.0

    def __getattr__(self, name):
        fn = getattr(inspect, name)

        def timed(*a, **kw):
            t = time.process_time()
            try:
                return fn(*a, **kw)
            finally:
                self.spent += time.process_time() - t
        return timed


# ---------------------------------------------------------------- data

def make_schema(keys, depth, Optional, Any, Use, seed):
    """A nested schema mapping of `keys` keys over `depth` levels."""
    count = [0]

    def level(d):
        node = {}
        width = max(2, keys // (depth * 3))
        for i in range(width):
            if count[0] >= keys:
                break
            count[0] += 1
            key = [lambda: "key%d_%d" % (seed, i), lambda: Optional("opt%d" % i),
                   lambda: Any()][i % 3]()
            if d < depth and i % 4 == 0:
                node[key] = level(d + 1)
            else:
                node[key] = [int, str, Use(int), "text", 3, bool][i % 6]
        return node

    out = {}
    while count[0] < keys:
        out["top%d" % len(out)] = level(2)
    return out


def make_catalogue(n):
    out = {"tokens": {"os": ["os%d" % (i % max(1, n // 50)) for i in range(n)][::-1][: n // 50],
                      "platform": ["p%d" % i for i in range(n // 100, 0, -1)]}}
    for i in range(n):
        out["show cmd %d" % i] = {"folders": {
            "os%d" % (i % 7): {"tokens": {"os": "os%d" % (i % 7)}, "folders": {
                "p%d" % (i % 3): {"tokens": {"platform": "p%d" % (i % 3)}, "class": "C%d" % i,
                                  "uid": "u%d" % i, "doc": None},
            }},
            "os%d" % (i % 5 + 7): {"tokens": {"os": "x"}, "uid": "v%d" % i},
        }}
    return out


# ---------------------------------------------------------------- runs

def main():
    args = benchkit.options(__doc__, size=1500, repeat=3, classes=4, commands=2, schemas=200,
                            keys=500, depth=6, entries=25000)

    benchkit.progress("a checkout of %d parser modules" % args.size)
    tmp = tempfile.mkdtemp(prefix="cataloger_bench_")
    co = library_checkout.write_checkout(tmp, modules=args.size, classes=args.classes,
                                         commands=args.commands, levels=2, width=3)
    sys.path[0:0] = co.sys_path  # before pkg_resources is imported
    from orvane.harvester.util.conformity import Any, Optional, Use
    from orvane.json import cataloger as c
    global py_inspect
    py_inspect = inspect
    PyMakeParsers = py_walker(c)
    for name in co.modules["parsers"]:  # pre-imported
        importlib.import_module(name)
    (df, _), = c.DATAFILES["parsers"].items()

    # 1. the parser walk: one timed run each, its inspect time added up
    for name in co.modules["parsers"]:  # source lines and inspect's module map warm
        linecache.getlines(sys.modules[name].__file__)
    first = sys.modules[co.modules["parsers"][0]]
    inspect.getmodule(first.ShowFeature0Item0, first.__file__)

    def walk(cls, set_inspect):
        timer = InspectTimer()
        set_inspect(timer)
        try:
            w = cls(df)
            t = time.process_time()
            w.make()
            out = w.output
            return out, time.process_time() - t, timer.spent
        finally:
            set_inspect(inspect)

    def set_ours(v):
        c.inspect = v

    def set_py(v):
        global py_inspect
        py_inspect = v
    benchkit.progress("parser walk")
    a, t_ours, i_ours = walk(c.MakeParsers, set_ours)
    b, t_py, i_py = walk(PyMakeParsers, set_py)
    benchkit.same(a, b, "parser catalogues")
    print("parser walk: %d modules x %d classes x %d commands, %d entries" % (
        args.size, args.classes, args.commands, len(a) - 2))
    benchkit.ratio("MakeParsers.make", "%d mods" % args.size, t_ours, "python", t_py)
    print("  outside inspect: compiled %.3f s (%.0f%% of its run), Python %.3f s (%.0f%%): %.2fx" % (
        t_ours - i_ours, 100 * (1 - i_ours / t_ours), t_py - i_py, 100 * (1 - i_py / t_py),
        (t_py - i_py) / (t_ours - i_ours)))

    # 2. schema text
    benchkit.progress("schema text of %d schemas" % args.schemas)
    schemas = [make_schema(args.keys, args.depth, Optional, Any, Use, s)
               for s in range(args.schemas)]
    w, pw = c.MakeParsers({}), PyMakeParsers({})
    texts = [w._format_schema(s) for s in schemas]
    benchkit.same(texts, [pw._format_schema(s) for s in schemas], "schema texts")
    t_ours = best(lambda: [w._format_schema(s) for s in schemas], args.repeat)
    t_py = best(lambda: [pw._format_schema(s) for s in schemas], args.repeat)
    print("schema text: %d schemas x %d keys, depth %d, %d characters" % (
        args.schemas, args.keys, args.depth, sum(map(len, texts))))
    benchkit.ratio("_format_schema", "%d schemas" % args.schemas, t_ours, "python", t_py)

    # 3. output reads and flattening at N and 2N entries
    prev = None
    for n in (args.entries, 2 * args.entries):
        benchkit.progress("output reads and _convert_format at %d entries" % n)
        cat = make_catalogue(n)
        w, pw = c.MakeParsers({}), PyMakeParsers({})
        w.output, pw.output = cat, dict(cat, tokens={k: list(v) for k, v in cat["tokens"].items()})
        benchkit.same(w.output, pw.output, "output")
        r_ours = best(lambda: [w.output for _ in range(2000)], args.repeat)
        r_py = best(lambda: [pw.output for _ in range(2000)], args.repeat)
        items = [v["folders"] for k, v in cat.items() if k != "tokens"]
        flat = [c._convert_format(f) for f in items]
        benchkit.same(flat, [py_convert_format(f) for f in items], "flattened catalogues")
        f_ours = best(lambda: [c._convert_format(f) for f in items], args.repeat)
        f_py = best(lambda: [py_convert_format(f) for f in items], args.repeat)
        benchkit.ratio("2000 output reads", "%d entr" % n, r_ours, "python", r_py)
        benchkit.ratio("_convert_format", "%d entr" % n, f_ours, "python", f_py)
        if prev:
            print("  per doubling: output reads %.2fx, _convert_format %.2fx" % (
                r_ours / prev[0], f_ours / prev[1]))
        prev = (r_ours, f_ours)


if __name__ == "__main__":
    main()
