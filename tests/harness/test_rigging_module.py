"""The module body of orvane.harness._rigging: imports, names, entries."""
import inspect
import os
import subprocess
import sys
import textwrap

import pytest

from childenv import child_env

import kestro.async_
import orvane.harness._rigging as rig

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

NAMES = [
    "os", "time", "dill", "json", "logging", "pathlib", "jsonpickle", "prettytable", "format_exc",
    "ThreadPoolExecutor", "trelvo", "importlib", "pcall", "runtime", "banner", "CommonSetup",
    "CommonCleanup", "Lookup", "Sieve", "FileUtils", "zip_longest", "sdk", "Diff", "Config", "Summary",
    "Timeout", "Profile", "unpickle", "pickle", "summarize_comparison", "pickle_traffic",
    "unpickle_traffic", "unpickle_stream_data", "load_class", "connect_device", "OrvaneTgnError",
    "Statement", "Dialog", "log", "EXCLUDED_DEVICE_TYPES", "VALID_FILE_TRANSFER_PROTOCOL",
]

# name, parameters, docstring
ENTRIES = [
    ("connect", "(self, testbed, steps, parallel=True)", "Connect to all the devices defined in mapping file"),
    ("disconnect", "(self, testbed, steps)", "Disconnect to all the devices defined in mapping file"),
    ("_configure_find_protocol", "(self, protocol, testbed, summary)", None),
    ("_get_config_sequence", "(device_config_items)", None),
    ("configure", "(self, testbed, steps)", "Configure the devices"),
    ("pcall_configure", "(device_dict)", None),
    ("_configure_on_device", "(**kwargs)", None),
    ("verify_configuration", "(device, args)", None),
    ("set_filetransfer_argument", "(self, testbed, address, protocol)",
     "Add filetransfer argument to the device object to be used in copying\n    to/from device during the run"),
    ("check_config", "(self, testbed, testscript, steps, devices=None, include_os=None, exclude_os=None, "
                     "include_devices=None, exclude_devices=None)",
     "Take snapshot of configuration for each devices"),
    ("initialize_traffic_tcl", "(self, testbed, steps)", None),
    ("initialize_traffic", "(self, testbed, steps)",
     "Connect to traffic generator device, load configuration, start protocols and traffic"),
    ("profile_traffic", "(self, testbed, steps)",
     "Connect to traffic generator device, create traffic profile, compare to golden profile"),
    ("check_post_config", "(self, testbed, testscript, steps, configs)",
     "Verify the configuration for the devices has not changed"),
    ("stop_traffic_tcl", "(self, testbed, steps)", None),
    ("stop_traffic", "(self, testbed, steps)", None),
    ("ProfileSystem", None, None),
    ("asynchronous_configure_snapshot", "(device, configs, section=None)",
     "Use asynchronous execution when taking configuration snapshots"),
    ("delete_plugin", "(self, testbed, testscript, steps)",
     "Delete all the plugins associated with the device during the run"),
]


def test_module_dict_holds_imports_constants_and_entries_in_order():
    names = [n for n in vars(rig) if not n.startswith("__")]
    assert names == NAMES + [e[0] for e in ENTRIES]
    assert rig.__doc__ is None and not hasattr(rig, "__all__")


def test_imported_objects_and_constants():
    import concurrent.futures, itertools, logging, traceback
    import kestro.trelvo, kestro.runvel, kestro.log.utils, kestro.utils.fileutils
    import orvane.utils.profile as profile
    import orvane.utils.sieve, orvane.utils.diff, orvane.utils.summary, orvane.utils.timeout
    import orvane.harness.utils as hutils, orvane.harness.exceptions, orvane.libs.sdk, orvane.abstract
    import vantor.eal.dialogs as dialogs
    import orvane.utils.config

    assert rig.format_exc is traceback.format_exc and rig.zip_longest is itertools.zip_longest
    assert rig.ThreadPoolExecutor is concurrent.futures.ThreadPoolExecutor
    assert rig.trelvo is kestro.trelvo and rig.runtime is kestro.runvel.runtime
    assert rig.banner is kestro.log.utils.banner
    assert (rig.CommonSetup, rig.CommonCleanup) == (kestro.trelvo.CommonSetup, kestro.trelvo.CommonCleanup)
    assert rig.Lookup is orvane.abstract.Lookup and rig.sdk is orvane.libs.sdk
    assert rig.Sieve is orvane.utils.sieve.Sieve and rig.Diff is orvane.utils.diff.Diff
    assert rig.Config is orvane.utils.config.Config and rig.FileUtils is kestro.utils.fileutils.FileUtils
    assert rig.Summary is orvane.utils.summary.Summary and rig.Timeout is orvane.utils.timeout.Timeout
    for name in ("Profile", "unpickle", "pickle", "summarize_comparison", "pickle_traffic",
                 "unpickle_traffic", "unpickle_stream_data"):
        assert getattr(rig, name) is getattr(profile, name)
    assert rig.load_class is hutils.load_class and rig.connect_device is hutils.connect_device
    assert rig.OrvaneTgnError is orvane.harness.exceptions.OrvaneTgnError
    assert (rig.Statement, rig.Dialog) == (dialogs.Statement, dialogs.Dialog)
    assert rig.pcall is kestro.async_.pcall
    assert isinstance(rig.log, logging.Logger) and rig.log.name == "orvane.harness._rigging"
    assert rig.EXCLUDED_DEVICE_TYPES == ["tgn", "ixia"] and type(rig.EXCLUDED_DEVICE_TYPES) is list
    assert rig.VALID_FILE_TRANSFER_PROTOCOL == ["tftp"]


@pytest.mark.parametrize("name, params, doc", [e for e in ENTRIES if e[1]])
def test_entry_signatures_and_docstrings(name, params, doc):
    f = getattr(rig, name)
    assert str(inspect.signature(f)) == params
    assert f.__doc__ == doc
    assert f.__name__ == name and f.__qualname__ == name and f.__module__ == "orvane.harness._rigging"


def test_profile_system_is_a_plain_class_with_one_method():
    cls = rig.ProfileSystem
    assert cls.__bases__ == (object,) and cls.__module__ == "orvane.harness._rigging"
    assert [n for n in vars(cls) if not n.startswith("__")] == ["ProfileSystem"]
    sig = inspect.signature(cls.ProfileSystem)
    assert list(sig.parameters) == ["self", "feature", "container", "testscript", "testbed", "steps"]
    assert all(p.default is p.empty for p in sig.parameters.values())
    assert cls.ProfileSystem.__qualname__ == "ProfileSystem.ProfileSystem"

    # the method's arguments are parsed as declared
    class Section(rig.ProfileSystem):
        pass

    with pytest.raises(TypeError, match="missing 1 required positional argument: 'steps'"):
        Section().ProfileSystem("f", None, None, None)


def _python_twin(name, params):
    ns = {}
    exec("def %s%s:\n    pass" % (name, params), ns)
    return ns[name]


def _type_error(f, *args, **kwargs):
    with pytest.raises(TypeError) as info:
        f(*args, **kwargs)
    return str(info.value)


@pytest.mark.parametrize("name, params, doc", [e for e in ENTRIES if e[1]])
def test_bad_calls_fail_as_a_python_function_would(name, params, doc):
    f = getattr(rig, name)
    twin = _python_twin(name, params)
    required = [p for p in inspect.signature(twin).parameters.values()
                if p.default is p.empty and p.kind is p.POSITIONAL_OR_KEYWORD]
    args = [object() for _ in required]
    bad_calls = [((), {"bogus": 1}), (tuple(args) + (1,) * 10, {})]
    if required:
        bad_calls.append(((), {}))
    if len(required) > 1:  # the first parameter given twice
        bad_calls.append((tuple(args[1:]), {required[0].name: 1, required[-1].name: 2}))
    for a, kw in bad_calls:
        if name == "_configure_on_device" and kw:
            continue  # any keyword is accepted
        assert _type_error(f, *a, **kw) == _type_error(twin, *a, **kw)


def test_configure_on_device_takes_keywords_only():
    assert rig._configure_on_device(device=None, config_file="x") is None
    assert _type_error(rig._configure_on_device, 1) == "_configure_on_device() takes 0 positional arguments but 1 was given"


# ---------------------------------------------------------------- pcall loading

def _load_in_child(tmp_path, async_source=None, prelude=""):
    if async_source is not None:
        (tmp_path / "kestro").mkdir()
        (tmp_path / "kestro" / "async.py").write_text(textwrap.dedent(async_source))
    code = textwrap.dedent(prelude) + textwrap.dedent("""
        import sys
        try:
            import orvane.harness._rigging as rig
        except BaseException as exc:
            ctx = exc.__context__
            print("FAIL", type(exc).__name__, exc, "|", type(ctx).__name__ if ctx else None, ctx)
        else:
            print("OK", rig.pcall.__module__, rig.pcall is sys.modules[rig.pcall.__module__].pcall)
        print("async_", "kestro.async_" in sys.modules)
        """)
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=child_env(tmp_path),
                       cwd=str(tmp_path))
    assert r.returncode == 0, r.stderr
    return r.stdout.splitlines()


def test_pcall_from_kestro_async_when_it_has_one(tmp_path):
    out = _load_in_child(tmp_path, "def pcall(*args, **kwargs):\n    return ()\n")
    assert out == ["OK kestro.async True", "async_ False"]


def test_kestro_async_without_pcall_ends_the_load(tmp_path):
    out = _load_in_child(tmp_path, "VALUE = 1\n")
    assert out[0].startswith("FAIL AttributeError module 'kestro.async' has no attribute 'pcall'")
    assert out[1] == "async_ False"


def test_other_errors_of_kestro_async_end_the_load(tmp_path):
    out = _load_in_child(tmp_path, "raise RuntimeError('broken async')\n")
    assert out == ["FAIL RuntimeError broken async | None None", "async_ False"]


def test_import_error_inside_kestro_async_falls_back(tmp_path):
    out = _load_in_child(tmp_path, "import no_such_module_for_rigging\ndef pcall():\n    pass\n")
    assert out == ["OK kestro.async_ True", "async_ True"]


def test_missing_kestro_async_falls_back(tmp_path):
    assert _load_in_child(tmp_path) == ["OK kestro.async_ True", "async_ True"]


def test_both_missing_raise_the_second_imports_error(tmp_path):
    out = _load_in_child(tmp_path, prelude="import sys\nsys.modules['kestro.async_'] = None\n")
    assert out[0].startswith("FAIL ModuleNotFoundError import of kestro.async_ halted; None in sys.modules")
    assert out[0].endswith("| ModuleNotFoundError No module named 'kestro.async'")


def test_a_failing_import_ends_the_load(tmp_path):
    out = _load_in_child(tmp_path, prelude="""
        import sys, vantor.eal.dialogs as d
        del d.Dialog
        """)
    assert out[0].startswith("FAIL ImportError cannot import name 'Dialog' from 'vantor.eal.dialogs' (")
