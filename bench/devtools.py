"""The developer tools against plain Python doing the same work.

hilite (this script is the interpreter whose `re` it replaces): synthetic
interface-listing lines of six kinds tried against 30 patterns with
``for line in lines: for p in pats: if p.match(line): break``, timed with the
real patterns, the compiled recorder and a pure-Python recorder with the same
rules; then `colour_output()` and `percentage()` on the same record.
docscrape: generated pages against a plain-Python run of the same chain.

Both sides are checked to give the same answer before they are timed.
Usage: scripts/python bench/devtools.py [--size N (lines)] [--pages N] [--repeat K]
"""
import benchkit  # first: puts the clone on sys.path

import os  # noqa: E402
import sys  # noqa: E402
import tempfile  # noqa: E402

import orvane.hilite as hilite_module  # noqa: E402  (replaces re from here on)

_here = os.path.dirname(os.path.abspath(__file__))

real_re = hilite_module.re
recorder = sys.modules["re"]


# --------------------------------------------------- the recorder in Python

class bcolours:
    BLUE = "\033[94m"
    GREEN = "\033[92m"
    RED = "\033[91m"
    ENDC = "\033[0m"


class py_hilite:
    def __init__(self, *args, **kwargs):
        self.lines = []
        self._current_line = None

    def reset(self):
        self.lines = []
        self._current_line = None

    def compile(self, *args, **kwargs):
        return py_hilite_pattern(self, *args, **kwargs)

    def __getattr__(self, attr):
        return getattr(real_re, attr)

    def colour_output(self):
        out = []
        for entry in self.lines:
            if isinstance(entry, str):
                if entry:
                    out.append("{r}{l} {b}<<<<{ec}".format(r=bcolours.RED, l=entry, b=bcolours.BLUE,
                                                           ec=bcolours.ENDC))
                else:
                    out.append("{r}{l}{ec}".format(r=bcolours.RED, l=entry, ec=bcolours.ENDC))
                continue
            line = entry.string
            colours = {}
            spans = set()
            groups = entry.groups()
            for n in range(1, len(groups) + 1):
                value, span = groups[n - 1], entry.span(n)
                if value and span not in spans:
                    spans.add(span)
                    for i in range(span[0], span[1]):
                        colours[i] = bcolours.GREEN
            text = [bcolours.RED]
            current = bcolours.RED
            for i, ch in enumerate(line):
                colour = colours.get(i, bcolours.RED)
                if colour != current:
                    text.append(colour)
                    current = colour
                text.append(ch)
            out.append("".join(text))
        out.append(bcolours.ENDC)
        return "\n".join(out)

    def percentage(self):
        total = captured = 0
        for entry in self.lines:
            if isinstance(entry, str):
                total += len(entry)
                continue
            total += len(entry.string)
            for value in entry.groupdict().values():
                if value:
                    captured += len(value)
        return captured / total if total else 0.0


class py_hilite_pattern:
    def __init__(self, parent, *args, **kwargs):
        self.parent = parent
        self.compiled = real_re.compile(*args, **kwargs)

    def __getattr__(self, attr):
        if attr == "match":
            def wrapper_match(*args, **kwargs):
                result = self.compiled.match(*args, **kwargs)
                line = args[0]
                parent = self.parent
                if result:
                    if parent._current_line is not None and parent._current_line != line:
                        parent.lines.append(parent._current_line)
                        parent._current_line = None
                    parent.lines.append(result)
                    parent._current_line = None
                else:
                    if parent._current_line is not None and parent._current_line != line:
                        parent.lines.append(parent._current_line)
                    parent._current_line = line
                return result
            return wrapper_match
        return getattr(self.compiled, attr)


# --------------------------------------------------------------- workload

KINDS = [
    "Interface GigabitEthernet0/{n} is up, line protocol is up",
    "  Hardware is Gigabit Ethernet, address is 00aa.bb{n:02x}.cc00",
    "  MTU {m} bytes, BW 1000000 Kbit/sec, DLY 10 usec",
    "  {n} packets input, {m} bytes, 0 no buffer",
    "  Description: uplink to core-{n}",
    "  Last input never, output 00:00:{n:02d}, output hang never",
]

PATTERNS = [r"^Interface (?P<intf>\S+) is (?P<status>[\w ]+), line protocol is (?P<proto>\w+)$",
            r"^ +Hardware is (?P<hw>[\w ]+), address is (?P<mac>[\w.]+)$",
            r"^ +MTU (?P<mtu>\d+) bytes, BW (?P<bw>\d+) Kbit/sec, DLY (?P<dly>\d+) usec$",
            r"^ +(?P<pkts>\d+) packets input, (?P<bytes>\d+) bytes, (?P<nobuf>\d+) no buffer$",
            r"^ +Description: (?P<desc>.*)$"]
# 25 patterns that never match, tried before the ones that do
PATTERNS = [r"^ +Unmatched kind %d (?P<v%d>\w+)$" % (i, i) for i in range(25)] + PATTERNS


def make_lines(n):
    return [KINDS[i % 6].format(n=i % 48, m=1500 + i % 7) for i in range(n)]


def run_loop(pats, lines):
    for line in lines:
        for p in pats:
            if p.match(line):
                break


def shape(rec):
    return [x if isinstance(x, str) else (x.re.pattern, x.string) for x in rec.lines]


def bench_hilite(nlines, repeat):
    benchkit.progress("hilite: %d lines against %d patterns" % (nlines, len(PATTERNS)))
    lines = make_lines(nlines)
    py_rec = py_hilite()
    real_pats = [real_re.compile(p) for p in PATTERNS]
    ours = [recorder.compile(p) for p in PATTERNS]
    theirs = [py_rec.compile(p) for p in PATTERNS]
    recorder.reset()
    py_rec.reset()
    run_loop(ours, lines)
    run_loop(theirs, lines)
    assert len(recorder.lines) >= nlines - 1
    benchkit.same(shape(recorder), shape(py_rec), "hilite record")
    benchkit.same(recorder.colour_output(), py_rec.colour_output(), "colour_output")
    benchkit.same(recorder.percentage(), py_rec.percentage(), "percentage")
    calls = sum(next((i + 1 for i, p in enumerate(real_pats) if p.match(line)), len(real_pats))
                for line in lines)

    def fresh(rec, pats):
        def go():
            rec.reset()
            run_loop(pats, lines)
        return go

    t_real = benchkit.best(lambda: run_loop(real_pats, lines), repeat)
    t_ours = benchkit.best(fresh(recorder, ours), repeat)
    t_py = benchkit.best(fresh(py_rec, theirs), repeat)
    print("hilite: %d lines, %d match calls; per match: real %.0f ns  recorder %.0f ns  python recorder %.0f ns"
          % (nlines, calls, t_real / calls * 1e9, t_ours / calls * 1e9, t_py / calls * 1e9), flush=True)
    # the recorder's cost over the plain patterns (target: at most 2x, a ratio of at least 0.5)
    benchkit.ratio("hilite match loop (target >= 0.5x)", nlines, t_ours, "re", t_real)
    benchkit.ratio("hilite match loop (target >= 3x)", nlines, t_ours, "python", t_py)
    recorder.reset()
    py_rec.reset()
    run_loop(ours, lines)
    run_loop(theirs, lines)
    for name in ("colour_output", "percentage"):
        benchkit.progress(name)
        a = benchkit.best(getattr(recorder, name), min(repeat, 3))
        b = benchkit.best(getattr(py_rec, name), min(repeat, 3))
        benchkit.ratio("hilite %s (target >= 5x)" % name, nlines, a, "python", b)


# --------------------------------------------------------------- docscrape

PAGE = """<html><head><title>{name}</title></head><body>
<p>The {name} feature.</p>
<pre class="syntaxhighlighter-pre">self.info = {{
\t'vrf': {{
\t\tvrf_name: {{  # name of the vrf
\t\t\t'mtu': int,
\t\t\t'counters': {{
\t\t\t\t[counter]: int
\t\t\t}}
\t\t}}
\t}}
}}</pre>
<pre class="syntaxhighlighter-pre">ops = {name}(device=dev)</pre>
</body></html>
"""


def py_docscrape(folder):
    from bs4 import BeautifulSoup

    chain = [(real_re.compile(p), r) for p, r in [
        ("\t", "    "), (r" *\#[\S ]+", ""), (r"\[[\S ]+\]: {", "Any(): {"),
        (r"((?!\')\S)((?!\')[\S ])+: *{", "Any(): {"), (r"\= *\n *{", "= {"),
        (r"(\} *(?!\,))", "},"), ("\n", "\n            "), (r" *self\.", "            '"),
        (" *=", "':"), (r"(\: *(?!\{)\S+\,{0,1})", ": Any(),")]]
    out = ["from orvane.harvester.util.conformity import Any\n\n",
           "class Ops_structure:\n\n    ops_schema = {\n    "]
    for name in os.listdir(folder):
        if name in ("AAA.htm", "Template.htm"):
            continue
        with open(os.path.join(folder, name)) as f:
            soup = BeautifulSoup(f, "lxml")
        out += ["    '", name.split(".")[0].lower(), "': {\n"]
        for element in soup.select(".syntaxhighlighter-pre"):
            text = element.get_text()
            if text.lstrip().startswith("self"):
                for pattern, repl in chain:
                    text = pattern.sub(repl, text)
                out += [text, "\n"]
        out.append("        },\n\n    ")
    out[-1] = out[-1].rstrip()
    out.append("\n    }")
    with open("ops_schema.py", "w") as f:
        f.write("".join(out))


def bench_docscrape(npages, repeat):
    from orvane.ops import docscrape

    benchkit.progress("docscrape: %d pages" % npages)
    with tempfile.TemporaryDirectory() as tmp:
        pages = os.path.join(tmp, "pages")
        os.mkdir(pages)
        for i in range(npages):
            with open(os.path.join(pages, "Feature%d.htm" % i), "w") as f:
                f.write(PAGE.format(name="Feature%d" % i))
        os.chdir(tmp)
        sys.argv = ["docscrape", "--html_path", pages]
        docscrape.main()
        with open("ops_schema.py") as f:
            ours = f.read()
        py_docscrape(pages)
        with open("ops_schema.py") as f:
            benchkit.same(ours, f.read(), "docscrape ops_schema.py")
        t_ours = benchkit.best(docscrape.main, min(repeat, 3))
        t_py = benchkit.best(lambda: py_docscrape(pages), min(repeat, 3))
        os.chdir(_here)
    benchkit.ratio("docscrape pages (target >= 0.9x)", npages, t_ours, "python", t_py)


def main():
    opts = benchkit.options(__doc__, size=20_000, pages=200)
    bench_hilite(opts.size, opts.repeat)
    bench_docscrape(opts.pages, opts.repeat)


if __name__ == "__main__":
    main()
