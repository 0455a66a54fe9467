// orvane.harness.standalone: run library triggers and verifications as the
// sections of a user's test case (a subclass of OrvaneStandalone), or as the
// steps of a running section (run_orvane_sdk).
//
// This file: the module frame, the datafile options (CmdArgs), the run
// preparation (Standalone._new_check_datafile) and the entry
// (OrvaneStandalone.__new__).
#include "standalone.hpp"

namespace standalone {

// These only name module attributes; bind_globals ties each one to its name. The two raw class
// pointers below are filled in by def_classes.
oc::Global g_sys, g_argparse, g_partial, g_ChainMap, g_Lookup, g_load_class;
oc::Global g_conf, g_ops, g_sdk, g_parser, g_Timeout, g_TestScript;
oc::Global g_TestcaseVerificationOps, g_Template, g_Testcase, g_TrelvoInternalSignals;
oc::Global g_log, g_LEGACY_CLI, g_Standalone, g_OrvaneStandalones, g_OrvaneStandalone;
oc::Global g_CmdArgs;
PyObject* g_containers_cls = nullptr;
PyObject* g_iterator_cls = nullptr;

// Climbs the parent links to the topmost object, which is the argument itself if its parent is
// falsy. Each object on the way must have a `parent` attribute.
py::object task_of(py::handle o) {
  py::object task = py::reinterpret_borrow<py::object>(o);
  for (;;) {
    py::object up = oc::getattr(task, OC_STR("parent"));
    if (!oc::truth(up)) return task;
    task = up;
  }
}

py::object joined(py::handle a, const char* sep, py::handle b) {
  // Formats both sides as an f-string would, so values that are not strings work as well:
  // joined("a", ".", 3) gives "a.3".
  py::object left = oc::steal(PyObject_Format(a.ptr(), nullptr));
  py::object right = oc::steal(PyObject_Format(b.ptr(), nullptr));
  py::object mid = oc::steal(PyUnicode_Concat(left.ptr(), py::str(sep).ptr()));
  return oc::steal(PyUnicode_Concat(mid.ptr(), right.ptr()));
}

py::object call_kw(py::handle callable, py::handle args, py::handle kwargs) {
  // PyObject_Call needs a real tuple and a real dict here, so callers without positional arguments
  // pass an empty tuple and not null.
  return oc::steal(PyObject_Call(callable.ptr(), args.ptr(), kwargs.ptr()));
}

// a, b = pair, with the interpreter's unpacking errors
std::pair<py::object, py::object> unpack2(py::handle pair) {
  // An exact two-item tuple is read directly; every other iterable takes the slower path below,
  // which also reports a wrong length.
  if (PyTuple_CheckExact(pair.ptr()) && PyTuple_GET_SIZE(pair.ptr()) == 2) {
    return {oc::borrow(PyTuple_GET_ITEM(pair.ptr(), 0)), oc::borrow(PyTuple_GET_ITEM(pair.ptr(), 1))};
  }
  py::object it = oc::steal(PyObject_GetIter(pair.ptr()));
  py::object got[2];
  for (int i = 0; i < 2; ++i) {
    PyObject* v = PyIter_Next(it.ptr());
    if (!v) {
      if (PyErr_Occurred()) throw py::error_already_set();
      // The index is the number of items received so far, so a one-item iterable reports "expected
      // 2, got 1".
      oc::raise(PyExc_ValueError,
                "not enough values to unpack (expected 2, got " + std::to_string(i) + ")");
    }
    got[i] = oc::steal(v);
  }
  // A third item is requested only to prove that there is none. The null that follows may still
  // hide an error, hence the check after it.
  PyObject* extra = PyIter_Next(it.ptr());
  if (extra) {
    Py_DECREF(extra);
    oc::raise(PyExc_ValueError, "too many values to unpack (expected 2)");
  }
  if (PyErr_Occurred()) throw py::error_already_set();
  return {got[0], got[1]};
}

namespace {

py::object device_name(py::handle cls) {
  // The class may name its device in `uut`; otherwise the device is expected under the name "uut".
  // Both new_check_datafile and standalone_new resolve the device this way, so they agree on it.
  py::object name = oc::attr_or_null(cls, OC_STR("uut"));
  return name ? name : py::object(py::str("uut"));
}

[[noreturn]] void no_such_device(py::handle name) {
  oc::raise_arg(PyExc_Exception, py::str("Device '{u}' does not exists").format(py::arg("u") = name));
}

py::object super_new(py::handle after, py::handle cls) {
  // Looks up __new__ in the classes after `after` in the order of cls. With OrvaneStandalone as
  // `after`, its own __new__ is skipped, which keeps standalone_new from calling itself.
  py::object sup = oc::steal(
      PyObject_CallFunctionObjArgs((PyObject*)&PySuper_Type, after.ptr(), cls.ptr(), nullptr));
  // __new__ is a static method, so super does not supply cls and it has to be passed by hand.
  return oc::steal(PyObject_CallOneArg(oc::getattr(sup, OC_STR("__new__")).ptr(), cls.ptr()));
}

// ---------------------------------------------------------------- CmdArgs

py::object get_argument(py::handle cls, oc::Args&) {
  // The options are stored on the class and shared by every stand-alone test case in the process.
  // This is needed because the parse below removes them from sys.argv, where a second parse could
  // not find them.
  py::object stored_t = oc::getattr(cls, OC_STR("trigger_datafile_opt"));
  py::object stored_v = oc::getattr(cls, OC_STR("verification_datafile_opt"));
  // Only if both are known is the parse skipped. With one still empty, a later call looks at the
  // command line again.
  if (oc::truth(stored_t) && oc::truth(stored_v)) return py::make_tuple(stored_t, stored_v);

  py::object parsers = g_argparse().attr("ArgumentParser")();
  bool legacy = oc::truth(g_LEGACY_CLI());
  // Legacy mode uses one dash and underscores, the other two dashes and hyphens. argparse derives
  // the same attribute names from both, so the reads further down need no distinction.
  const char* t_opt = legacy ? "-trigger_datafile" : "--trigger-datafile";
  const char* v_opt = legacy ? "-verification_datafile" : "--verification-datafile";
  py::object group = parsers.attr("add_argument_group")("cli_standalone");
  py::object str_type = oc::borrow((PyObject*)&PyUnicode_Type);
  // Two separate dict objects, because their identity is tested later: argparse hands back a
  // default that is not a string unchanged, so getting this very object means that the option was
  // absent.
  py::dict t_default, v_default;
  group.attr("add_argument")(t_opt, py::arg("nargs") = "?", py::arg("metavar") = "FILE",
                             py::arg("type") = str_type, py::arg("default") = t_default,
                             py::arg("help") = "Trigger datafile");
  group.attr("add_argument")(v_opt, py::arg("nargs") = "?", py::arg("metavar") = "FILE",
                             py::arg("type") = str_type, py::arg("default") = v_default,
                             py::arg("help") = "Verification datafile");
  py::object sys = g_sys();
  py::object argv = oc::getattr(sys, OC_STR("argv"));
  // argv[0] is the program name and no option, so parsing starts at index 1.
  py::object rest = oc::steal(PySequence_GetSlice(argv.ptr(), 1, PY_SSIZE_T_MAX));
  // Options this parser does not know are returned and not rejected, since they may belong to
  // other code.
  auto [cliargs, unknown] = unpack2(parsers.attr("parse_known_args")(rest));
  py::list head(1);
  head[0] = item(argv, py::int_(0));
  // Takes the consumed options out and keeps the rest: ["run.py", "--trigger-datafile", "t.yaml",
  // "--x"] becomes ["run.py", "--x"], with "t.yaml" as the trigger datafile.
  oc::setattr(sys, OC_STR("argv"), oc::steal(PySequence_Concat(head.ptr(), unknown.ptr())));

  // an option absent now keeps a path an earlier parse stored
  py::object t = oc::getattr(cliargs, OC_STR("trigger_datafile"));
  // If the first parse stored "t.yaml" but no verification datafile, the second parse finds
  // neither option in the shortened argv. Without this test the empty default would overwrite
  // "t.yaml".
  if (!(t.ptr() == t_default.ptr() && oc::truth(stored_t))) oc::setattr(cls, OC_STR("trigger_datafile_opt"), t);
  py::object v = oc::getattr(cliargs, OC_STR("verification_datafile"));
  if (!(v.ptr() == v_default.ptr() && oc::truth(stored_v))) {
    oc::setattr(cls, OC_STR("verification_datafile_opt"), v);
  }
  return py::make_tuple(oc::getattr(cls, OC_STR("trigger_datafile_opt")),
                        oc::getattr(cls, OC_STR("verification_datafile_opt")));
}

// ---------------------------------------------------------------- preparation

py::object new_check_datafile(py::handle, oc::Args& a) {
  py::handle cls = a[0], parent = a[1];
  // The prepared testbed and the lookup are kept in the parameters of this topmost object, so test
  // cases under the same task share them.
  py::object task = task_of(parent);
  auto [trigger_datafile, verification_datafile] =
      unpack2(oc::getattr(g_CmdArgs(), OC_STR("get_argument"))());
  // Presence is checked through the direct parent, while the value is read from the task and
  // written back there.
  if (!contains(oc::getattr(parent, OC_STR("parameters")), py::str("testbed"))) {
    oc::raise_arg(PyExc_Exception, py::str("Orvane Verification requires a Testbed"));
  }
  py::object task_parameters = oc::getattr(task, OC_STR("parameters"));
  py::object testbed = item(task_parameters, OC_STR("testbed"));
  py::dict script_kw;
  script_kw["module"] = oc::getattr(task, OC_STR("module"));
  // This TestScript is made only for its organize_testbed method; the task remains the object that
  // the datafiles are loaded for.
  py::object script = call_kw(g_TestScript(), py::tuple(), script_kw);
  testbed = script.attr("organize_testbed")(testbed, py::none(), py::none());
  // Whatever organize_testbed returned replaces the stored testbed, so later readers of the task's
  // parameters get the organised one.
  set_item(task_parameters, py::str("testbed"), testbed);

  py::object name = device_name(cls);
  py::object devices = oc::getattr(testbed, OC_STR("devices"));
  // Checked before the datafiles are loaded and the device is connected, so a wrong name fails
  // early and with a clear message.
  if (!contains(devices, name)) no_such_device(name);
  py::object device = item(devices, name);

  // The attribute only has to exist: a parent with an empty `triggers` counts as loaded and skips
  // the whole block.
  if (!oc::attr_or_null(parent, OC_STR("triggers"))) {
    py::object script_cls = g_TestScript();
    py::object partial = g_partial();
    // The function is read from the class, so it has no instance bound to it. partial puts the
    // task in the place of self, and the parent can then call it with the remaining arguments.
    oc::setattr(parent, OC_STR("_validate_datafiles"),
        partial(oc::getattr(script_cls, OC_STR("_validate_datafiles")), task));
    oc::setattr(parent, OC_STR("_load"), partial(oc::getattr(script_cls, OC_STR("_load")), task));
    py::str uut("uut");
    py::object alias = oc::getattr(device, OC_STR("alias"));
    // `remembered` starts as "uut" and changes only if the alias does. It thus serves as the flag
    // that tells restore whether there is anything to put back.
    py::object remembered = uut;
    if (oc::check(PyObject_RichCompareBool(alias.ptr(), uut.ptr(), Py_NE))) {
      remembered = alias;
      // The device answers to the alias "uut" while the datafiles load. A device with alias
      // "edge1" is "uut" during the load and "edge1" again afterwards.
      oc::setattr(device, OC_STR("alias"), uut);
    }
    auto restore = [&] {
      if (oc::check(PyObject_RichCompareBool(remembered.ptr(), uut.ptr(), Py_NE))) {
        oc::setattr(device, OC_STR("alias"), remembered);
      }
    };
    try {
      // Called through the class with the task as self, for the same reason as the two partials
      // above.
      oc::getattr(script_cls, OC_STR("load_orvane_datafiles"))(task, testbed, py::dict(), trigger_datafile,
                                                       verification_datafile, py::none(),
                                                       py::dict(), py::none());
    } catch (py::error_already_set& e) {
      // The load error is held while the alias is put back. If that fails too, the new error is
      // raised with the load error as its context, so neither is lost; otherwise the load error
      // goes on unchanged.
      py::object failure = oc::caught(e);
      try {
        restore();
      } catch (py::error_already_set& again) {
        oc::raise_in_context(oc::caught(again), failure);
      }
      throw;
    }
    // The success path needs its own call, as the handler above runs only on failure.
    restore();
  }

  // A device that is already connected is left alone, so a second test case on the same device
  // does not connect again.
  if (!oc::truth(oc::getattr(device, OC_STR("is_connected"))())) oc::getattr(device, OC_STR("connect"))();
  // Read again because the steps above ran outside code that may have replaced the task's
  // parameters object.
  task_parameters = oc::getattr(task, OC_STR("parameters"));
  // Built at most once per task: the first test case stores the lookup, and later ones find it and
  // skip this step.
  if (!contains(task_parameters, py::str("abstract"))) {
    py::dict packages;
    packages["sdk"] = g_sdk();
    packages["conf"] = g_conf();
    packages["ops"] = g_ops();
    packages["parser"] = g_parser();
    py::object lookup =
        oc::getattr(g_Lookup(), OC_STR("from_device"))(device, py::arg("packages") = packages);
    set_item(task_parameters, py::str("abstract"), lookup);
  }
  return py::none();
}

// ---------------------------------------------------------------- entry

py::object standalone_new(py::handle, oc::Args& a) {
  // Returns a OrvaneStandalones container in place of an instance of cls. As the result is not an
  // instance of cls, Python does not call cls.__init__ on it. Nearly all preparation therefore
  // happens here and in _new_check_datafile, before any section is loaded.
  py::handle cls = a[0];
  py::tuple args = a.varargs();
  py::dict kwargs = a.varkw();
  // `parent` is required in both modes and stays in kwargs, from where it is passed on to the
  // container.
  PyObject* found = PyDict_GetItemWithError(kwargs.ptr(), OC_STR("parent"));
  if (!found) {
    if (PyErr_Occurred()) throw py::error_already_set();
    oc::raise_arg(PyExc_KeyError, py::str("parent"));
  }
  py::object parent = oc::borrow(found);
  // The way out for local_sections, which needs a real instance of the user's class to read its
  // own sections.
  if (oc::truth(a[1])) return super_new(g_OrvaneStandalone(), cls);
  // The returned object is dropped; only an error raised by the call has an effect on what
  // follows.
  super_new(g_Testcase(), cls);
  // Read from the class, so a subclass may override it. Read that way the function is unbound,
  // hence cls is passed explicitly.
  oc::getattr(cls, OC_STR("_new_check_datafile"))(cls, parent);
  py::object testbed = item(oc::getattr(parent, OC_STR("parameters")), OC_STR("testbed"));
  // Writes the resolved name back, so a class without `uut` has the attribute set to "uut" from
  // its first run on.
  oc::setattr(cls, OC_STR("uut"), device_name(cls));
  py::object name = oc::getattr(cls, OC_STR("uut"));
  py::object devices = oc::getattr(testbed, OC_STR("devices"));
  if (!contains(devices, name)) no_such_device(name);
  py::dict parameters;
  // The container's parameters hold the device object itself, not its name.
  parameters["uut"] = item(devices, name);
  // One of the two attributes is enough, and it may be empty; only a class with neither is
  // rejected. This comes after the preparation, so by then the testbed is organised and the device
  // connected.
  if (!oc::attr_or_null(cls, OC_STR("triggers")) && !oc::attr_or_null(cls, OC_STR("verifications"))) {
    oc::raise_arg(PyExc_Exception, py::str("Need to provided 'triggers' or 'verifications'"));
  }
  py::object container_cls = g_OrvaneStandalones();
  py::dict kw;
  kw["cls"] = cls;
  kw["uid"] = oc::getattr(cls, OC_STR("__name__"));
  kw["parameters"] = parameters;
  PyObject *key, *value;
  Py_ssize_t pos = 0;
  while (PyDict_Next(kwargs.ptr(), &pos, &key, &value)) {
    // Mirrors a Python call f(cls=..., uid=..., parameters=..., **kwargs), where a repeated
    // keyword is an error. A caller who passes uid= gets this TypeError, and the computed value is
    // not silently replaced.
    if (oc::check(PyDict_Contains(kw.ptr(), key))) {
      py::object module = oc::getattr(container_cls, OC_STR("__module__"));
      py::object qualname = oc::getattr(container_cls, OC_STR("__qualname__"));
      oc::raise_arg(PyExc_TypeError,
                    py::str("{}.{}() got multiple values for keyword argument '{}'")
                        .format(module, qualname, oc::borrow(key)));
    }
    // PyDict_Next forbids changing the dict being walked; only kw is changed here, while kwargs is
    // the one iterated.
    oc::check(PyDict_SetItem(kw.ptr(), key, value));
  }
  return call_kw(container_cls, args, kw);
}

}  // namespace

}  // namespace standalone

using namespace standalone;

// Module body step: the imported modules and names, the logger and LEGACY_CLI.
static void bind_imports(py::module_& m) {
  for (const char* name : {"os", "sys", "logging", "argparse"}) {
    m.attr(name) = py::module_::import(name);
  }
  m.attr("partial") = oc::import_attr("functools", "partial");
  m.attr("ChainMap") = oc::import_attr("collections", "ChainMap");
  m.attr("Orvane") = oc::import_attr("orvane.conf", "Orvane");
  m.attr("Lookup") = oc::import_attr("orvane.abstract", "Lookup");
  m.attr("load_class") = oc::import_attr("orvane.harness.utils", "load_class");
  m.attr("Testbed") = oc::import_attr("orvane.conf.base.testbed", "Testbed");
  {
    py::module_ libs = py::module_::import("orvane.libs");
    for (const char* name : {"conf", "ops", "sdk", "parser"}) {
      // An attribute already present on the package is preferred, and the submodule is imported
      // only if it is missing.
      py::object sub = oc::attr_or_null(libs, oc::intern(name));
      m.attr(name) = sub ? sub : py::module_::import((std::string("orvane.libs.") + name).c_str());
    }
  }
  m.attr("Timeout") = oc::import_attr("orvane.utils.timeout", "Timeout");
  m.attr("TestScript") = oc::import_attr("orvane.harness.script", "TestScript");
  m.attr("TestcaseVerificationOps") = oc::import_attr("orvane.harness.base", "TestcaseVerificationOps");
  m.attr("Template") = oc::import_attr("orvane.harness.base", "Template");
  m.attr("Testcase") = oc::import_attr("kestro.trelvo", "Testcase");
  m.attr("TrelvoInternalSignals") = oc::import_attr("kestro.trelvo.signals", "TrelvoInternalSignals");
  m.attr("log") = m.attr("logging").attr("getLogger")("orvane.harness.standalone");
  {
    // Taken from the program name once, at import time, so a later change of sys.argv does not
    // switch the option style.
    py::object program = m.attr("sys").attr("argv")[py::int_(0)];
    // A program path ending in "kestro" gives False and the double-dash options; "run.py" gives
    // True and the legacy ones.
    m.attr("LEGACY_CLI") = py::bool_(!oc::truth(program.attr("endswith")("kestro")));
  }
}

// Module body step: the Globals the bodies read the module names through.
static void bind_globals(py::module_& m) {
  // The names must match the attributes set by bind_imports and the later steps. Standalone,
  // CmdArgs and the two Orvane classes are bound here before they are defined, so their values may
  // be read only after the module body has finished.
  g_sys.bind(m, "sys");
  g_argparse.bind(m, "argparse");
  g_partial.bind(m, "partial");
  g_ChainMap.bind(m, "ChainMap");
  g_Lookup.bind(m, "Lookup");
  g_load_class.bind(m, "load_class");
  g_conf.bind(m, "conf");
  g_ops.bind(m, "ops");
  g_sdk.bind(m, "sdk");
  g_parser.bind(m, "parser");
  g_Timeout.bind(m, "Timeout");
  g_TestScript.bind(m, "TestScript");
  g_TestcaseVerificationOps.bind(m, "TestcaseVerificationOps");
  g_Template.bind(m, "Template");
  g_Testcase.bind(m, "Testcase");
  g_TrelvoInternalSignals.bind(m, "TrelvoInternalSignals");
  g_log.bind(m, "log");
  g_LEGACY_CLI.bind(m, "LEGACY_CLI");
  g_Standalone.bind(m, "Standalone");
  g_OrvaneStandalones.bind(m, "OrvaneStandalones");
  g_OrvaneStandalone.bind(m, "OrvaneStandalone");
  g_CmdArgs.bind(m, "CmdArgs");
}

// Module body step: run_orvane_sdk and the Standalone base class (returned).
static py::object def_functions(py::module_& m) {
  oc::def_function<run_orvane_sdk>(
      m, "run_orvane_sdk", "section, steps, tests, uut='uut', parameters=None",
      "Run the named triggers and verifications as steps of the running `section`.");

  // A plain function: through the class it is the function itself, through
  // an instance it binds that instance as `cls`.
  py::object check = oc::function<new_check_datafile>(
      "_new_check_datafile", "cls, parent",
      "Prepare a stand-alone run for `parent`: datafile options, testbed, device under test, "
      "datafiles and abstraction lookup.",
      "Standalone._new_check_datafile", py::handle(), "orvane.harness.standalone");
  oc::Class base(m, "Standalone", py::tuple(), "Class containing useful funcs for Orvane Standalone mode");
  // PyInstanceMethod_New gives the function the binding described above; def, used for the methods
  // that follow, is not what provides it here.
  base.set("_new_check_datafile", oc::steal(PyInstanceMethod_New(check.ptr())))
      .def<update_parameters>("_update_parameters", "data, dev",
                              "The entry `data` under the settings its devices_attributes "
                              "hold for `dev`.")
      .def<standalone_add_parameters>("_add_parameters", "data, parameters",
                                      "Copy the entry's settings into `parameters`.");
  py::object standalone_cls = base.finish();
  return standalone_cls;
}

// Module body step: the container, entry, options and iterator classes.
static void def_classes(py::module_& m, py::handle standalone_cls) {
  // Testcase comes first, so where both bases define a name its version is found before that of
  // Standalone.
  py::tuple bases = py::make_tuple(m.attr("Testcase"), standalone_cls);
  oc::Class containers(m, "OrvaneStandalones", bases,
                       "New class with __iter__ modification so we can add the\n"
                       "Triggers and Verifications");
  containers
      .def<container_init>("__init__",
                           "cls, verifications=None, triggers=None, order=None, *args, **kwargs")
      .def<load_trigger>("_load_trigger", "name, params=None",
                         "The trigger test cases of entry `name`, per device and repetition.")
      .def<load_verification>("_load_verification", "name, params=None",
                              "The verification test cases of entry `name`, per device and "
                              "repetition.")
      .def<name_expander>("_name_expander", "container, name=None",
                          "The sections of the test case(s), their uids prefixed.")
      .def<sorter>("sorter", "triggers, verifications, local, order",
                   "The sections in run order.")
      .def<update_parameters, 1>("_update_parameters", "data, dev",
                                 "The entry `data` under the settings its devices_attributes "
                                 "hold for `dev`.")
      .def<container_add_parameters>("_add_parameters", "data, parameters, name=None",
                                     "Copy the entry's settings, then the class's custom "
                                     "arguments for `name`, into `parameters`.")
      .def<local_sections>("_local_sections", "",
                           "The sections of the user's class, by function name.")
      .def<container_iter>("__iter__", "", "The run's sections, loaded at the first request.");
  // container_init needs this pointer for its super call, so it must be set before the first
  // container is created. The released reference keeps the class alive for good.
  g_containers_cls = containers.finish().release().ptr();

  // Shares the container's bases but defines no __iter__ of its own. Iterating an ordinary
  // instance therefore uses the inherited iteration, and local_sections relies on that to avoid
  // the container's sequence.
  oc::Class entry(m, "OrvaneStandalone", bases,
                  "We need to modify the __iter__ but also keep track of the orignal\n"
                  "class,  so this temporary class play this role");
  // Registered as static because Python passes cls to __new__ explicitly; it arrives as a[0], and
  // _default as a[1].
  entry.def_static<standalone_new>("__new__", "cls, _default=False, *args, **kwargs",
                                   "The run's container in place of an instance (an ordinary "
                                   "instance with `_default`).");
  entry.finish();

  oc::Class cmd(m, "CmdArgs");
  // Empty dicts are falsy, so the first get_argument call sees nothing stored and parses the
  // command line.
  cmd.set("trigger_datafile_opt", py::dict())
      .set("verification_datafile_opt", py::dict())
      .def_classmethod<get_argument>("get_argument", "",
                                     "The trigger and verification datafile options.");
  cmd.finish();

  oc::Class iterator(m, "_SectionIterator", py::tuple(),
                     "The sections of a stand-alone container, loaded at the first request.");
  iterator.def<iter_init>("__init__", "container")
      .def<iter_self>("__iter__", "")
      .def<iter_next>("__next__", "");
  // container_iter calls this class with the container. Each iter() thus starts a new iterator
  // with its own position, and its first request builds the sequence anew.
  g_iterator_cls = iterator.create().release().ptr();
}

OC_MODULE(standalone, m) {
  // The order matters: def_classes reads Testcase from the module as a base class, so the imports
  // come first, and it takes the Standalone class that def_functions returns.
  bind_imports(m);
  bind_globals(m);
  py::object standalone_cls = def_functions(m);
  def_classes(m, standalone_cls);
}
