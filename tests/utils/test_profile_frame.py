"""The profile module's frame: names in order, signatures, the pcall binding."""
import inspect
import os
import subprocess
import sys
import textwrap

import dill
import importlib
import json
import jsonpickle
import logging
import prettytable
import yaml

import orvane.utils.profile as prof

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

NAMES = ["os", "sys", "dill", "json", "logging", "jsonpickle", "prettytable", "yaml", "importlib",
         "pcall", "runtime", "banner", "AttrDict", "DatafileError", "Lookup", "Diff",
         "orvane_yamls", "get_ops_exclude", "Summary", "load_class", "get_parser_exclude",
         "recursive_trim", "PtsdatafileLoader", "OrvaneTgnError", "log", "Profile",
         "load_datafile", "asynchronous_profile", "unpickle", "pickle", "summarize_comparison",
         "pickle_traffic", "unpickle_traffic", "unpickle_stream_data"]


def test_names_in_order_and_bound_to_their_sources():
    assert [k for k in vars(prof) if not k.startswith("__")] == NAMES
    assert prof.__doc__ is None and not hasattr(prof, "__all__")
    for mod in (os, sys, dill, json, logging, jsonpickle, prettytable, yaml, importlib):
        assert getattr(prof, mod.__name__) is mod
    from kestro.async_ import pcall
    from kestro.runvel import runtime
    from kestro.log.utils import banner
    from kestro.datastructures import AttrDict
    from kestro.trelvo.exceptions import DatafileError
    from orvane.abstract import Lookup
    from orvane.utils.diff import Diff
    from orvane.libs.sdk import orvane_yamls
    from orvane.ops.utils import get_ops_exclude
    from orvane.utils.summary import Summary
    from orvane.harness.utils import load_class, recursive_trim
    from orvane.libs.parser.utils import get_parser_exclude
    from orvane.harness.datafile.loader import PtsdatafileLoader
    from orvane.harness.exceptions import OrvaneTgnError
    for obj in (pcall, runtime, banner, AttrDict, DatafileError, Lookup, Diff, orvane_yamls,
                get_ops_exclude, Summary, load_class, get_parser_exclude, recursive_trim,
                PtsdatafileLoader, OrvaneTgnError):
        assert getattr(prof, getattr(obj, "__name__", "runtime").rpartition(".")[2]) is obj
    assert prof.log is logging.getLogger("orvane.utils.profile")


def test_profile_class_is_plain():
    cls = prof.Profile
    assert cls.__bases__ == (object,) and cls.__doc__ is None
    assert cls.__module__ == "orvane.utils.profile"
    assert [k for k in vars(cls) if not k.startswith("__")] == ["compare", "learn_features"]
    for name in ("compare", "learn_features"):
        assert getattr(cls, name).__self__ is cls
    sub = type("Sub", (cls,), {})
    assert sub.compare.__self__ is sub


SIGNATURES = {
    "Profile.compare": "(compare1, compare2, pts_data=None, testbed=None, verf_data=None)",
    "Profile.learn_features": "(features, testbed, pts_data=None, current_instance=None, "
                              "testscript=None, file=None, location=None, pts_name=None)",
    "load_datafile": "(datafile, cls)",
    "asynchronous_profile": "(device, feature, pts_data, learnt_dict)",
    "unpickle": "(file)",
    "pickle": "(pts, location=None, pts_name=None)",
    "summarize_comparison": "(summarized_dict, passed_feature=None, print_not_compared=True)",
    "pickle_traffic": "(tgn_profile, location=None, tgn_profile_name=None)",
    "unpickle_traffic": "(file)",
    "unpickle_stream_data": "(file, copy=False, copy_file=None)",
}
DOCS = {
    "asynchronous_profile": "Use asynchronous execution when profiling features on devices",
    "unpickle": "Unpickle file; Used for Golden profile",
    "pickle": "Pickle file; Used for Golden profile",
}


def test_signatures_and_docstrings():
    for path, sig in SIGNATURES.items():
        obj = prof
        for part in path.split("."):
            obj = getattr(obj, part)
        assert str(inspect.signature(obj)) == sig, path
        assert obj.__doc__ == DOCS.get(path), path


def _import_with(tmp_path, async_source):
    kestro = tmp_path / "kestro"
    kestro.mkdir()
    (kestro / "async.py").write_text(textwrap.dedent(async_source))
    code = "import orvane.utils.profile as p; print(p.pcall.__module__)"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([ROOT, str(tmp_path),
                                                       os.path.join(ROOT, "standins")] + ([os.environ["PYTHONPATH"]] if os.environ.get("PYTHONPATH") else [])))
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          env=env, cwd=ROOT)


def test_pcall_taken_from_kestro_async_when_it_loads(tmp_path):
    out = _import_with(tmp_path, "def pcall(*a, **k):\n    pass\n")
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "kestro.async"


def test_kestro_async_without_pcall_fails_the_import(tmp_path):
    out = _import_with(tmp_path, "x = 1\n")
    assert out.returncode != 0 and "AttributeError" in out.stderr and "pcall" in out.stderr


def test_only_import_error_takes_the_fallback(tmp_path):
    out = _import_with(tmp_path, "raise RuntimeError('broken async')\n")
    assert out.returncode != 0 and "broken async" in out.stderr
    assert prof.pcall.__module__ == "kestro.async_"
