"""Catalogue writing, the trigger catalogue and the catalogue reader against
plain Python.

    bash scripts/python bench/cataloger_build.py [--size 15 (MB)] [--testcases 500]
        [--tokens 40] [--modules 10] [--fetch-mb 10] [--repeat 3]

1. _worker writing a catalogue of about --size MB against json.dumps(...,
   sort_keys=True, indent=2) and one plain write (wall time: the worker's
   whole-file write flushes to disk); both files must be equal.
2. MakeTriggersVerifications.make over --testcases testcases sharing one
   module folder with --tokens token folders, against a Python
   transcription of the build; both must give the same catalogue.
3. _catalog_fetch of a --fetch-mb MB file against json.load plus json.dumps;
   both must give the same text.
"""
import benchkit  # first: puts the clone on sys.path

import gc
import json
import os
import sys
import tempfile
import time
import types

import library_checkout


# The best of `repeat` runs with the garbage collector off, on `clock`
# (process time for the steps that write nothing).
def best(fn, repeat=3, clock=time.perf_counter):
    times = []
    gc.collect()
    gc.disable()
    try:
        for _ in range(repeat):
            t = clock()
            fn()
            times.append(clock() - t)
    finally:
        gc.enable()
    return min(times)


def report(name, size, ours, theirs):
    benchkit.ratio(name, size, ours, "python", theirs)


# ---------------------------------------------------------------- 1. writing

def catalogue_of(mb, VersionRange):
    out, n = {"tokens": {"os": ["os%d" % i for i in range(50)]}}, 0
    size = 0
    while size < mb * 1024 * 1024:
        entry = {"folders": {"os%d" % k: {
            "tokens": {"os": "os%d" % k}, "doc": "Entr\u00e9e %d of a generated catalogue" % n,
            "url": "https://git.example.invalid/lib/tree/main/src/pkg/os%d/m%d.py#L%d" % (k, n, k),
            "schema": "{\n    'a': {\n      'b': int,\n    },\n  }", "line": n,
            "versions": VersionRange("1.%d" % k), "groups": ["g%d" % k, None, True, 1.5]}
            for k in range(8)}}
        out["item%07d" % n] = entry
        n += 1
        size += 8 * 515
    return out


class Built(object):
    def __init__(self, catalogue):
        self.output = catalogue

    def make(self):
        pass


def bench_worker(c, mb, tmp, repeat):
    benchkit.progress("_worker writing a catalogue of about %s MB" % mb)
    from orvane.abstract import VersionRange
    cat = catalogue_of(mb, VersionRange)
    ours_path, py_path = os.path.join(tmp, "ours.json"), os.path.join(tmp, "py.json")

    def ours():
        c._worker((Built(cat), ours_path))

    def python():
        text = json.dumps(cat, cls=c.OrvaneJsonEncoder, sort_keys=True, indent=2,
                          separators=(",", ": "))
        with open(py_path, "w+") as f:
            f.write(text)

    ours()
    python()
    with open(ours_path, "rb") as a, open(py_path, "rb") as b:
        benchkit.same(a.read(), b.read(), "catalogue files")
    size = "%.1f MB" % (os.path.getsize(ours_path) / 1e6)
    report("_worker (write a catalogue)", size, best(ours, max(1, repeat - 1)),
           best(python, max(1, repeat - 1)))


# ---------------------------------------------------------------- 2. trigger catalogue

def py_builder(c):
    """The trigger and verification build written in Python."""
    import importlib

    class PyMakeTV(object):
        IGNORE_DIR = [".git", "__pycache__", "tests"]

        def __init__(self, datafile, type_):
            self.output = {"tokens": [], "testcases": []}
            with open(datafile) as f:
                self.datafile = c.yaml.safe_load(f)
            self.type_ = type_
            self.mode = "trigger" if type_ == "triggers" else "verification"
            loc = c.PACKAGE_LOCATIONS["apis" if self.mode == "trigger" else "parsers"]
            if loc[-3:] == "src":
                loc = "/".join(loc.split("/")[:-2 if self.mode == "trigger" else -1])
            self.package_location = loc

        @property
        def output(self):
            if "tokens" in self._output:
                self._output["tokens"] = sorted(self._output["tokens"])
            return self._output

        @output.setter
        def output(self, value):
            self._output = value

        @staticmethod
        def _find_diff(l1, l2):
            out = []
            for i in range(max(len(l1), len(l2))):
                a = l1[i] if i < len(l1) else None
                b = l2[i] if i < len(l2) else None
                if b != a:
                    out.append(b)
            return out

        def _url(self, entry, path):
            url = entry["url"]
            branch, style = url["branch"], url["style"]
            if style == "bitbucket":
                return "%s%s%s" % (url["link"], path, branch)
            return url["link"].format(branch=branch) + path

        def _doc(self, cls):
            return getattr(cls, "__description__", cls.__doc__)

        def _join(self, t):
            if t not in self.output["testcases"]:
                self.output["testcases"].append(t)
            if t not in self.output:
                self.output[t] = {}

        def make(self):
            if "root_directories" not in self.datafile:
                return {}
            recent = None
            prefix = self.package_location + "/"
            for name, entry in self.datafile["root_directories"].items():
                c.log.info("Learning '%s'" % name)
                if "yaml" not in entry:
                    continue
                with open(c.datafile(self.mode, entry["yaml"])) as f:
                    cases = c.yaml.safe_load(f)
                extras = {}
                for x in entry.get("extra_yamls", []):
                    with open(c.datafile(self.mode, x)) as f:
                        extras[x] = c.yaml.safe_load(f)
                for t, defn in cases.items():
                    if "source" not in defn:
                        c.log.info("'%s' is missing 'source'" % t)
                        continue
                    src = defn["source"]
                    csrc = defn["cmd"] if (src["class"] == "orvane.harness.base.Template"
                                           and "cmd" in defn) else src
                    if "class" not in csrc:
                        continue
                    modpath, clsname = csrc["class"].rsplit(".", 1)
                    if "pkg" in csrc:
                        modpath = "%s.%s" % (csrc["pkg"], modpath)
                    first = importlib.import_module(entry["root"]).__path__[0]
                    libroot = first.split(entry["root"].replace(".", "/"))[0]
                    modfile = "%s/%s.py" % (libroot, modpath.replace(".", "/"))
                    if os.path.isfile(modfile):
                        mod = importlib.import_module(modpath)
                        cls = getattr(mod, clsname, None)
                        if cls:
                            self._join(t)
                            path = mod.__file__.replace(prefix, "")
                            recent = path
                            e = {"doc": self._doc(cls), "contribute": "contrib" in mod.__file__,
                                 "url": self._url(entry, path)}
                            if hasattr(cls, "schema"):
                                e["schema"] = str(cls.schema)
                            e["source"] = src
                            self.output[t]["top"] = e
                    pkgpath, fname = modpath.rsplit(".", 1)
                    moddir = os.path.dirname(modfile)
                    try:
                        subdirs = next(os.walk(moddir))[1]
                    except StopIteration:
                        continue
                    for n in subdirs:
                        if n in self.IGNORE_DIR or n.startswith("."):
                            continue
                        running = [n]
                        root = os.path.join(moddir, n)
                        for v, dirs, files in os.walk(root):
                            dirs[:] = [d for d in dirs if d not in self.IGNORE_DIR]
                            running += self._find_diff(root.split("/"), v.split("/"))
                            chain = []
                            for tok in running:
                                if tok in ("x7qd", "x7610") and tok in chain:
                                    chain.pop()
                                if tok in v and tok not in chain:
                                    chain.append(tok)
                            if fname + ".py" not in files:
                                continue
                            mod = importlib.import_module(
                                "%s.%s.%s" % (pkgpath, ".".join(chain), fname))
                            cls = getattr(mod, clsname, None)
                            if not cls:
                                continue
                            self._join(t)
                            path = mod.__file__.replace(prefix, "")
                            recent = path
                            e = {"doc": self._doc(cls), "source": src}
                            if hasattr(cls, "schema"):
                                e["schema"] = str(cls.schema)
                            e["url"] = self._url(entry, path)
                            e["groups"] = []
                            node = self.output[t]
                            for tok in chain:
                                node.setdefault(tok, {})
                                holder, node = node, node[tok]
                                if tok not in self.output["tokens"]:
                                    self.output["tokens"].append(tok)
                            self.output["tokens"] = sorted(self.output["tokens"])
                            holder[chain[-1]] = e
                    for x, content in extras.items():
                        if t not in content:
                            continue
                        tmap = self.output[t]
                        if x in tmap:
                            tmap[x].update(content[t])
                            tmap[x].setdefault("groups", [])
                            continue
                        e = {"doc": "", "source": tmap["top"]["source"]}
                        e.update(content[t])
                        e.setdefault("groups", [])
                        e["contribute"] = "contrib" in e["source"]
                        if "source_old" in e:
                            recent = path = e["source_old"].replace(prefix, "")
                        else:
                            path = recent
                        url = self._url(entry, path)
                        if x not in self.output["tokens"]:
                            self.output["tokens"].append(x)
                        e["url"] = url
                        tmap[x] = e
                    self.output["tokens"] = sorted(self.output["tokens"])

    return PyMakeTV


def bench_make(c, src, testcases, tokens, repeat):
    benchkit.progress("MakeTriggersVerifications.make over %d testcases" % testcases)
    PyMakeTV = py_builder(c)

    def run(cls):
        b = cls(src, "triggers")
        b.make()
        return b.output

    a, b = run(c.MakeTriggersVerifications), run(PyMakeTV)  # imports cached for both
    benchkit.same(a, b, "trigger catalogues")
    assert len(a["testcases"]) == testcases and len(a["tokens"]) == tokens + 1
    size = "%dtc x %dtok" % (testcases, tokens)
    report("MakeTriggersVerifications.make", size,
           best(lambda: run(c.MakeTriggersVerifications), repeat, clock=time.process_time),
           best(lambda: run(PyMakeTV), repeat, clock=time.process_time))


# ---------------------------------------------------------------- 3. reader

def bench_fetch(mb, tmp, repeat):
    benchkit.progress("_catalog_fetch of a %s MB file" % mb)
    from orvane import catalog_fetch as f
    pkg = os.path.join(tmp, "orvane_libs_parser")
    os.makedirs(pkg)
    data, n, size = {}, 0, 0
    while size < mb * 1024 * 1024:
        data["parser%06d" % n] = {"folders": {"os%d" % k: {
            "doc": "Parser f\u00fcr 'show item %d'" % n, "tokens": {"os": "os%d" % k},
            "schema": "{'a': int}", "line": k, "ok": True, "none": None} for k in range(4)}}
        n += 1
        size += 4 * 244
    path = os.path.join(pkg, "parsers.json")
    with open(path, "w") as fh:
        json.dump(data, fh, indent=2, sort_keys=True)
    f.importlib = types.SimpleNamespace(
        import_module=lambda name: types.SimpleNamespace(__path__=[pkg]))

    def python():
        with open(path) as fh:
            return json.dumps(json.load(fh))

    benchkit.same(f._catalog_fetch("parsers"), python(), "catalogue texts")
    report("_catalog_fetch", "%.1f MB" % (os.path.getsize(path) / 1e6),
           best(lambda: f._catalog_fetch("parsers"), repeat + 2, clock=time.process_time),
           best(python, repeat + 2, clock=time.process_time))


def main():
    args = benchkit.options(__doc__, size=15, repeat=3, testcases=500, tokens=40, modules=10, fetch_mb=10.0)
    with tempfile.TemporaryDirectory() as tmp:
        co = library_checkout.write_checkout(os.path.join(tmp, "co"), modules=1)
        library_checkout.write_catalogue_datafiles(co, testcases=args.testcases,
                                                   modules=args.modules, tokens=args.tokens)
        sys.path[0:0] = co.sys_path
        os.environ["ORVANE_YAMLS_PATH"] = co.yamls_dir
        from orvane.json import cataloger as c
        (src, _), = c.DATAFILES["triggers"].items()
        bench_worker(c, args.size, tmp, args.repeat)
        bench_make(c, src, args.testcases, args.tokens, args.repeat)
        bench_fetch(args.fetch_mb, tmp, args.repeat)


if __name__ == "__main__":
    main()
