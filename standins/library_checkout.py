"""A checkout of the four feature libraries, written into a directory.

The catalogue module finds the libraries through their distribution records
and reads their datafiles at paths relative to the distributions, so tests
and benchmarks need whole checkouts: distribution records, packages under
their own source folder, token directories and datafiles. `write_checkout`
writes one of any size; a fresh interpreter started with `checkout.env()`
(or with `checkout.sys_path` first on its path) sees exactly these libraries.

    <dir>/pkgs/parser-pkg/src/orvane.libs.parser-1.0.dist-info/METADATA
    <dir>/pkgs/parser-pkg/src/<prefix>parser/__init__.py     token order
    <dir>/pkgs/parser-pkg/src/<prefix>parser/os0/__init__.py    os token
    <dir>/pkgs/parser-pkg/src/<prefix>parser/os0/plat0/...      platform token
    <dir>/pkgs/parser-pkg/sdk_generator/github/parser_datafile.yaml
    <dir>/pkgs/sdk-pkg/...  ops-pkg/...  clean-pkg/...       (the same for the others)
"""
import os

import yaml

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)

# kind -> (checkout folder, distribution name, datafile below the folder)
KINDS = {
    "parsers": ("parser-pkg", "orvane.libs.parser", "sdk_generator/github/parser_datafile.yaml"),
    "apis": ("sdk-pkg", "orvane.libs.sdk", "sdk_generator/github/api_datafile.yaml"),
    "ops": ("ops-pkg", "orvane.libs.ops", "ops_generator/github/ops_datafile.yaml"),
    "clean": ("clean-pkg", "orvane.libs.clean", "sdk_generator/github/clean_datafile.yaml"),
}

TOKEN_ORDER = ["os", "platform"]


class Checkout(object):
    """What `write_checkout` wrote: paths, package names and the commands."""

    def __init__(self, directory):
        self.directory = directory
        self.locations = {}      # kind -> distribution location
        self.packages = {}       # kind -> root package name
        self.package_dirs = {}   # kind -> root package directory
        self.datafiles = {}      # kind -> datafile path
        self.modules = {}        # kind -> dotted names of the entry modules written
        self.commands = set()    # parser commands written

    @property
    def sys_path(self):
        """The distribution locations, to put first on a path."""
        return [self.locations[k] for k in KINDS if k in self.locations]

    def env(self, extra=()):
        """An environment for a fresh interpreter: the checkout, then the
        repository and its stand-ins, nothing of the stand-in distributions."""
        env = dict(os.environ)
        # a caller started with the clone's stand-in records on its path
        # (scripts/python) keeps them to itself
        records = os.path.join(HERE, "pkgs") + os.sep
        inherited = [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep)
                     if p and not os.path.join(os.path.abspath(p), "").startswith(records)]
        env["PYTHONPATH"] = os.pathsep.join(
            list(extra) + self.sys_path + [REPO, os.path.join(REPO, "standins")] + inherited)
        env.pop("VIRTUAL_ENV", None)
        if getattr(self, "yamls_dir", None):
            env["ORVANE_YAMLS_PATH"] = self.yamls_dir
        return env


def _write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


def _package(path, doc, declare=None):
    lines = ['"""%s"""\n' % doc]
    if declare:
        lines.append(declare)
    _write(os.path.join(path, "__init__.py"), "".join(lines))


def _token_dirs(pkg_dir, levels, width, os_count=None):
    """Write `width` os folders (`os_count` when given), each with `width`
    platform folders when `levels` is 2; return the leaf folders with their
    dotted tails."""
    leaves = [(pkg_dir, "")] if levels == 0 else []
    for o in range((width if os_count is None else os_count) if levels else 0):
        os_dir = os.path.join(pkg_dir, "os%d" % o)
        _package(os_dir, "Token folder os%d." % o,
                 "from orvane.abstract import declare_token\n\n"
                 "declare_token(__name__, os=%r)\n" % ("os%d" % o))
        if levels == 1:
            leaves.append((os_dir, ".os%d" % o))
            continue
        for p in range(width):
            plat_dir = os.path.join(os_dir, "plat%d" % p)
            _package(plat_dir, "Token folder plat%d." % p,
                     "from orvane.abstract import declare_token\n\n"
                     "declare_token(__name__, platform=%r)\n" % ("plat%d" % p))
            leaves.append((plat_dir, ".os%d.plat%d" % (o, p)))
    return leaves


SCHEMA = '''    schema = {
        "feature": {
            Any(): {
                "name": str,
                "state": str,
                Optional("counters"): {"in": int, "out": int},
            },
        },
    }
'''


def _parser_module(index, classes, commands):
    """The text of a parser module and the commands it declares."""
    out = ['"""Generated parsers, module %d."""\n' % index,
           "from orvane.harvester import Harvester\n",
           "from orvane.harvester.util.conformity import Any, Optional\n"]
    declared = []
    for c in range(classes):
        cmds = ["show feature%d item%d" % (index, c)] + [
            "show feature%d item%d detail%d {name}" % (index, c, k) for k in range(1, commands)]
        declared.extend(cmds)
        out.append("\n\nclass ShowFeature%dItem%d(Harvester):\n" % (index, c))
        out.append('    """Parser for %s."""\n\n' % ", ".join("'%s'" % x for x in cmds))
        out.append("    cli_command = %s\n" % (repr(cmds[0]) if commands == 1 else repr(cmds)))
        out.append(SCHEMA)
        out.append("\n    def cli(self, output=None):\n        return {}\n")
    return "".join(out), declared


def _api_module(index, functions=1):
    out = ['"""Generated API functions, module %d."""\n' % index]
    for f in range(functions):
        name = "get_feature%d_state" % index + ("_%d" % f if f else "")
        out.append("\n\ndef %s(device):\n"
                   '    """The state of feature %d on `device`."""\n'
                   "    return device.execute('show feature%d')\n" % (name, index, index))
    return "".join(out)


def _ops_module(index):
    return ('"""Generated ops feature, module %d."""\n\n\n'
            "class Feature%d(object):\n"
            '    """Feature %d."""\n\n'
            "    def learn(self):\n"
            "        return {}\n" % (index, index, index))


def _stage_module(classes):
    out = ['"""Generated clean stages."""\n']
    for c in range(classes):
        out.append('\n\nclass Stage%d(object):\n    """Clean stage %d."""\n\n'
                   "    def __call__(self, device):\n        return True\n" % (c, c))
    return "".join(out)


def write_checkout(directory, modules=4, classes=2, commands=2, levels=2, width=2,
                   prefix="gen", missing=(), src=True, style="github",
                   link="https://git.example.invalid/{kind}/tree/{branch}/", branch="main",
                   functions=1, stage_modules=None):
    """Write a checkout of the four libraries into `directory`.

    `modules` entry modules per library, spread over the token leaves
    (`levels` 0, 1 or 2 token levels, `width` folders per level); parser
    modules hold `classes` parser classes of `commands` commands each, API
    modules `functions` functions, stage modules `classes` stages. The clean
    library has stages/stages.py and one stages.py per token leaf; with
    `stage_modules` it gets that many in all, over as many os folders as
    needed.
    `missing` kinds get no distribution record; `src` False puts each
    library under "lib" instead of "src". Returns a `Checkout`.
    """
    directory = os.path.abspath(directory)
    co = Checkout(directory)
    for kind, (folder, project, datafile) in KINDS.items():
        location = os.path.join(directory, "pkgs", folder, "src" if src else "lib")
        os.makedirs(location, exist_ok=True)
        co.locations[kind] = location
        if kind not in missing:
            _write(os.path.join(location, "%s-1.0.dist-info" % project, "METADATA"),
                   "Metadata-Version: 2.1\nName: %s\nVersion: 1.0\n" % project)
        package = prefix + folder.split("-")[0]
        pkg_dir = os.path.join(location, package)
        co.packages[kind] = package
        co.package_dirs[kind] = pkg_dir
        _package(pkg_dir, "Generated %s library." % kind,
                 "from orvane.abstract import declare_package\n\n"
                 "declare_package(__name__, order=%r)\n" % (TOKEN_ORDER,) if levels else None)
        names = co.modules.setdefault(kind, [])
        if kind == "clean":
            # stages/stages.py and, below token folders, <tokens>/stages.py
            stages_dir = os.path.join(pkg_dir, "stages")
            _package(stages_dir, "Clean stages.")
            os_count = None
            if stage_modules is not None and levels:
                per_os = width if levels == 2 else 1
                os_count = -(-(stage_modules - 1) // per_os)
            leaves = [(stages_dir, "")] + _token_dirs(stages_dir, levels, width, os_count)
            if stage_modules is not None:
                leaves = leaves[:stage_modules]
            for leaf_dir, tail in leaves:
                _write(os.path.join(leaf_dir, "stages.py"), _stage_module(classes))
                names.append(package + ".stages" + tail + ".stages")
        else:
            leaves = _token_dirs(pkg_dir, levels, width)
            for i in range(modules):
                leaf_dir, tail = leaves[i % len(leaves)]
                j = i // len(leaves)  # the same module name in every leaf
                if kind == "parsers":
                    text, cmds = _parser_module(j, classes, commands)
                    co.commands.update(cmds)
                    name = "show_feature%d" % j
                elif kind == "apis":
                    text, name = _api_module(j, functions), "feature%d" % j
                else:
                    text, name = _ops_module(j), "feature%d" % j
                _write(os.path.join(leaf_dir, name + ".py"), text)
                names.append(package + tail + "." + name)
        entry = {"root": package,
                 "url": {"style": style, "link": link.replace("{kind}", kind), "branch": branch}}
        path = os.path.join(directory, "pkgs", folder, datafile)
        _write(path, yaml.safe_dump({"root_directories": {kind: entry}}, sort_keys=False))
        co.datafiles[kind] = path
    return co


def _testcase_module(kind, names, schema):
    base = "Testcase" if kind == "triggers" else "object"
    out = ['"""Generated %s."""\n' % kind]
    if base == "Testcase":
        out.append("from kestro.trelvo import Testcase\n")
    for n, name in enumerate(names):
        out.append("\n\nclass %s(%s):\n    \"\"\"%s %s.\"\"\"\n" % (name, base, kind[:-1], name))
        if n % 2:
            out.append("    __description__ = %r\n" % ("Described %s." % name))
        if schema:
            out.append("    schema = {%r: int}\n" % name.lower())
    return "".join(out)


def write_catalogue_datafiles(co, testcases=3, modules=2, tokens=2, style="github",
                              link="https://git.example.invalid/sdk/tree/{branch}/",
                              branch="main"):
    """Add the SDK library's triggers and verifications to the checkout `co`
    and the three datafiles of the models, trigger and verification
    catalogues beside the SDK library's other datafiles.

    Each kind gets `testcases` testcases whose classes are spread over
    `modules` modules of one module folder ("<sdk>.triggers.feature"), each
    module repeated in `tokens` token folders "tok0", "tok1", ... (and in a
    "tests" folder the catalogue never enters). The testcase datafiles lie
    in `co.yamls_dir` (named by `co.env()` to the SDK's datafile lookup):
    "triggers.yaml" and "verifications.yaml", the extra datafile "tok0" of
    each kind updating the tok0 entries and, for triggers, "newos" adding an
    entry to every testcase.
    """
    sdk = co.packages["apis"]
    folder = os.path.join(co.directory, "pkgs", KINDS["apis"][0])
    co.yamls_dir = os.path.join(folder, "yamls")
    co.testcases = {}
    for kind, prefix in (("triggers", "Trigger"), ("verifications", "Verify")):
        pkg_dir = os.path.join(co.package_dirs["apis"], kind)
        _package(pkg_dir, "Generated %s." % kind)
        mod_dir = os.path.join(pkg_dir, "feature")
        _package(mod_dir, "Generated %s of one feature." % kind)
        names = ["%s%d" % (prefix, i) for i in range(testcases)]
        by_module = {}
        for i, name in enumerate(names):
            by_module.setdefault("%s%d" % (kind[:4], i % modules), []).append(name)
        for t in range(tokens):
            _package(os.path.join(mod_dir, "tok%d" % t), "Token folder tok%d." % t,
                     "from orvane.abstract import declare_token\n\n"
                     "declare_token(__name__, os=%r)\n" % ("tok%d" % t))
        for mod, classes in by_module.items():
            text = _testcase_module(kind, classes, kind == "verifications")
            _write(os.path.join(mod_dir, mod + ".py"), text)
            for t in range(tokens):
                _write(os.path.join(mod_dir, "tok%d" % t, mod + ".py"), text)
            _write(os.path.join(mod_dir, "tests", mod + ".py"),
                   "raise ImportError('tests are never catalogued')\n")
        cases = {}
        for i, name in enumerate(names):
            cls = "%s.%s.feature.%s%d.%s" % (sdk, kind, kind[:4], i % modules, name)
            cases[name] = {"source": {"class": cls}, "devices": ["uut"]}
        singular = kind[:-1]
        _write(os.path.join(co.yamls_dir, kind, kind + ".yaml"),
               yaml.safe_dump(cases, sort_keys=False))
        extras = ["tok0"] if tokens else []
        if extras:
            _write(os.path.join(co.yamls_dir, kind, "tok0.yaml"),
                   yaml.safe_dump({n: {"groups": ["g0"]} for n in names}, sort_keys=False))
        if kind == "triggers":
            _write(os.path.join(co.yamls_dir, kind, "newos.yaml"),
                   yaml.safe_dump({n: {"timeout": 60} for n in names}, sort_keys=False))
            extras.append("newos")
        entry = {"root": "%s.%s" % (sdk, kind), "yaml": kind, "extra_yamls": extras,
                 "url": {"style": style, "link": link, "branch": branch}}
        _write(os.path.join(folder, "sdk_generator", "github", "%s_datafile.yaml" % singular),
               yaml.safe_dump({"root_directories": {kind: entry}}, sort_keys=False))
        co.testcases[kind] = names
    _write(os.path.join(folder, "sdk_generator", "github", "models.yaml"),
           yaml.safe_dump({"repo_path_conf": "https://git.example.invalid/conf/tree/{branch}",
                           "repo_path_ops": "https://git.example.invalid/ops/tree/{branch}",
                           "branch": branch, "style": "github"}, sort_keys=False))
    return co
