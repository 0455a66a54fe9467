"""Run by scripts/test-installed with a virtual environment's interpreter, from
a folder outside the clone: the installed package and stand-ins import, every
compiled module loads from site-packages, and the two distributions' records
share no file."""
import importlib
import importlib.metadata as md
import pathlib
import re
import sys
import sysconfig

clone = pathlib.Path(sys.argv[1]).resolve()
site = pathlib.Path(sysconfig.get_path("platlib")).resolve()

if len(sys.argv) > 2:
    # run an example as its own script, then check every orvane module came from site-packages
    import runpy
    example = pathlib.Path(sys.argv[2]).resolve()
    sys.argv = [str(example)]
    sys.path.insert(0, str(example.parent))
    try:
        runpy.run_path(str(example), run_name="__main__")
    except SystemExit as end:
        assert end.code in (None, 0), f"{example.name} exited with {end.code}"
    for name, mod in list(sys.modules.items()):
        f = getattr(mod, "__file__", None)
        if f and name.split(".")[0] in ("orvane", "kestro", "vantor"):
            assert pathlib.Path(f).resolve().is_relative_to(site), f"{example.name}: {name} from {f}"
    sys.exit(0)

modules = re.findall(r"^orvane_module\(([\w.]+)\)", (clone / "CMakeLists.txt").read_text(), re.M)
assert modules, "no orvane_module lines read"
for name in modules:
    mod = importlib.import_module(name)
    where = pathlib.Path(mod.__file__).resolve()
    assert where.is_relative_to(site), f"{name} loaded from {where}, not {site}"
    assert not where.is_relative_to(clone / "orvane"), f"{name} loaded from the clone: {where}"

core, standins = md.distribution("orvane"), md.distribution("orvane-platform-standins")
assert core.version == re.search(r'^version = "([^"]+)"', (clone / "pyproject.toml").read_text(), re.M).group(1)
a = {str(f) for f in core.files}
b = {str(f) for f in standins.files}
shared = a & b
assert not shared, f"files in both distributions: {sorted(shared)}"
for f in a | b:
    assert "__pycache__" in f or (site / f).resolve().exists() or f.startswith("../"), f"recorded, not there: {f}"
data = [f for f in a if f.endswith((".yaml", ".json"))]
assert "orvane/cli/commands/git_repo_data.yaml" in data and "orvane/cli/commands/templates/parser/cookiecutter.json" in data

# a catalogue build from the installed tree: every datafile the table names is
# installed, and each catalogue is written beside it from the installed libraries
import json  # noqa: E402
import shutil  # noqa: E402

import orvane.json.cataloger as cataloger  # noqa: E402

outputs = []
for kind, pair in cataloger.DATAFILES.items():
    (datafile, output), = pair.items()
    assert pathlib.Path(datafile).resolve().is_relative_to(site), f"{kind}: datafile outside {site}: {datafile}"
    assert pathlib.Path(datafile).is_file(), f"{kind}: datafile not installed: {datafile}"
    assert not pathlib.Path(output).exists(), f"{kind}: catalogue there before the build: {output}"
    outputs.append(pathlib.Path(output))
cataloger.make_all()
for output in outputs:
    catalogue = json.loads(output.read_text())
    assert isinstance(catalogue, dict) and catalogue, f"empty catalogue: {output}"


def urls(node):
    if isinstance(node, dict):
        for key, value in node.items():
            yield from [value] if key == "url" else urls(value)


parsers = json.loads(outputs[0].read_text())
found = list(urls(parsers))
assert "show version" in parsers and found, sorted(parsers)
assert all(str(site / "orvane" / "libs" / "parser") in u for u in found), found[:3]
for folder in {o.parent for o in outputs}:
    shutil.rmtree(folder)
print(f"installed: {len(modules)} modules import from {site}; records {len(a)} + {len(b)} files, none shared;"
      f" {len(outputs)} catalogues built from the installed datafiles")
