// orvane.harness._rigging: the bodies of the harness's common setup and
// common cleanup subsections. This file is the module body: the imports,
// the logger and constants, and the entries with their parameters and
// docstrings, in that order. The bodies live in the other files.
#include "rigging.hpp"

namespace py = pybind11;

namespace {

using oc::Global;

// `from <module> import <name>` on a module already imported with that
// name in its fromlist: the attribute, else the submodule, else
// Python's ImportError.
py::object import_from(py::handle module, const char* name) {
  PyObject* value = PyObject_GetAttrString(module.ptr(), name);
  if (value) return oc::steal(value);
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
  PyErr_Clear();
  py::object modname = module.attr("__name__");
  py::object full = rigging::fmt("{}.{}", modname, name);
  PyObject* sub = PyDict_GetItemWithError(PyImport_GetModuleDict(), full.ptr());
  if (sub) return oc::borrow(sub);
  if (PyErr_Occurred()) throw py::error_already_set();
  py::object file = py::getattr(module, "__file__", py::none());
  py::object where = file.is_none() ? py::object(py::str("unknown location")) : file;
  py::object msg = rigging::fmt("cannot import name {!r} from {!r} ({})", name, modname, where);
  py::object exc = oc::steal(PyObject_Call(
      PyExc_ImportError, py::make_tuple(msg).ptr(),
      py::dict(py::arg("name") = modname, py::arg("path") = file).ptr()));
  oc::raise_exc(exc);
}

// import <name>
void bind_module(py::module_& m, Global& g, const char* name) {
  m.attr(name) = oc::steal(PyImport_ImportModule(name));
  g.bind(m, name);
}

struct Name {
  Global& global;
  const char* name;
};

// from <module> import <names...>; `level` 1 is relative to the module's own
// package.
void bind_from(py::module_& m, const char* module, std::initializer_list<Name> names,
               int level = 0) {
  py::list fromlist;
  for (const Name& n : names) fromlist.append(py::str(n.name));
  py::dict globals;
  if (level) {
    py::object own = m.attr("__name__");
    globals["__name__"] = own;
    globals["__package__"] = own.attr("rpartition")(".")[py::int_(0)];
  }
  py::object mod = oc::steal(PyImport_ImportModuleLevelObject(
      py::str(module).ptr(), globals.ptr(), nullptr, fromlist.ptr(), level));
  for (const Name& n : names) {
    m.attr(n.name) = import_from(mod, n.name);
    n.global.bind(m, n.name);
  }
}

// pcall from the module "kestro.async", loaded by name; on ImportError only,
// from kestro.async_ (whose own failure is raised in the first one's context).
void bind_pcall(py::module_& m) {
  using namespace rigging;
  try {
    py::object async_mod = g_importlib().attr("import_module")("kestro.async");
    m.attr("pcall") = async_mod.attr("pcall");
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ImportError)) throw;
    py::object first = oc::caught(e);
    try {
      bind_from(m, "kestro.async_", {{g_pcall, "pcall"}});
    } catch (py::error_already_set& e2) {
      oc::raise_in_context(oc::caught(e2), first);
    }
  }
  g_pcall.bind(m, "pcall");
}

py::list text_list(std::initializer_list<const char*> items) {
  py::list out;
  for (const char* s : items) out.append(py::str(s));
  return out;
}

}  // namespace

// The module body. A failing import ends the load with its own exception
// (the init entry below raises it unwrapped).
static void module_body(py::module_& m) {
  using namespace rigging;

  // standard and open-source modules
  bind_module(m, g_os, "os");
  bind_module(m, g_time, "time");
  bind_module(m, g_dill, "dill");
  bind_module(m, g_json, "json");
  bind_module(m, g_logging, "logging");
  bind_module(m, g_pathlib, "pathlib");
  bind_module(m, g_jsonpickle, "jsonpickle");
  bind_module(m, g_prettytable, "prettytable");
  bind_from(m, "traceback", {{g_format_exc, "format_exc"}});
  bind_from(m, "concurrent.futures", {{g_ThreadPoolExecutor, "ThreadPoolExecutor"}});
  bind_from(m, "kestro", {{g_trelvo, "trelvo"}});
  bind_module(m, g_importlib, "importlib");
  bind_pcall(m);

  // the framework, the outside orvane modules and the system's own modules
  bind_from(m, "kestro.runvel", {{g_runtime, "runtime"}});
  bind_from(m, "kestro.log.utils", {{g_banner, "banner"}});
  bind_from(m, "kestro.trelvo", {{g_CommonSetup, "CommonSetup"}, {g_CommonCleanup, "CommonCleanup"}});
  bind_from(m, "orvane.abstract", {{g_Lookup, "Lookup"}});
  bind_from(m, "orvane.utils", {{g_Sieve, "Sieve"}});
  bind_from(m, "kestro.utils.fileutils", {{g_FileUtils, "FileUtils"}});
  bind_from(m, "itertools", {{g_zip_longest, "zip_longest"}});
  bind_from(m, "orvane.libs", {{g_sdk, "sdk"}});
  bind_from(m, "orvane.utils.diff", {{g_Diff, "Diff"}});
  bind_from(m, "orvane.utils.config", {{g_Config, "Config"}});
  bind_from(m, "orvane.utils.summary", {{g_Summary, "Summary"}});
  bind_from(m, "orvane.utils.timeout", {{g_Timeout, "Timeout"}});
  bind_from(m, "orvane.utils.profile",
            {{g_Profile, "Profile"},
             {g_unpickle, "unpickle"},
             {g_pickle, "pickle"},
             {g_summarize_comparison, "summarize_comparison"},
             {g_pickle_traffic, "pickle_traffic"},
             {g_unpickle_traffic, "unpickle_traffic"},
             {g_unpickle_stream_data, "unpickle_stream_data"}});
  bind_from(m, "utils", {{g_load_class, "load_class"}, {g_connect_device, "connect_device"}}, 1);
  bind_from(m, "orvane.harness.exceptions", {{g_OrvaneTgnError, "OrvaneTgnError"}});
  bind_from(m, "vantor.eal.dialogs", {{g_Statement, "Statement"}, {g_Dialog, "Dialog"}});

  // logger and constants
  m.attr("log") = g_logging().attr("getLogger")(m.attr("__name__"));
  g_log.bind(m, "log");
  m.attr("EXCLUDED_DEVICE_TYPES") = text_list({"tgn", "ixia"});
  g_EXCLUDED_DEVICE_TYPES.bind(m, "EXCLUDED_DEVICE_TYPES");
  m.attr("VALID_FILE_TRANSFER_PROTOCOL") = text_list({"tftp"});
  g_VALID_FILE_TRANSFER_PROTOCOL.bind(m, "VALID_FILE_TRANSFER_PROTOCOL");

  // entries
  oc::def_function<connect>(m, "connect", "self, testbed, steps, parallel=True",
                            "Connect to all the devices defined in mapping file");
  g_connect.bind(m, "connect");
  oc::def_function<disconnect>(m, "disconnect", "self, testbed, steps",
                               "Disconnect to all the devices defined in mapping file");
  g_disconnect.bind(m, "disconnect");
  oc::def_function<configure_find_protocol>(m, "_configure_find_protocol",
                                            "self, protocol, testbed, summary");
  g__configure_find_protocol.bind(m, "_configure_find_protocol");
  oc::def_function<get_config_sequence>(m, "_get_config_sequence", "device_config_items");
  g__get_config_sequence.bind(m, "_get_config_sequence");
  oc::def_function<configure>(m, "configure", "self, testbed, steps", "Configure the devices");
  g_configure.bind(m, "configure");
  oc::def_function<pcall_configure>(m, "pcall_configure", "device_dict");
  g_pcall_configure.bind(m, "pcall_configure");
  oc::def_function<configure_on_device>(m, "_configure_on_device", "**kwargs");
  g__configure_on_device.bind(m, "_configure_on_device");
  oc::def_function<verify_configuration>(m, "verify_configuration", "device, args");
  g_verify_configuration.bind(m, "verify_configuration");
  oc::def_function<set_filetransfer_argument>(
      m, "set_filetransfer_argument", "self, testbed, address, protocol",
      "Add filetransfer argument to the device object to be used in copying\n"
      "    to/from device during the run");
  g_set_filetransfer_argument.bind(m, "set_filetransfer_argument");
  oc::def_function<check_config>(
      m, "check_config",
      "self, testbed, testscript, steps, devices=None, include_os=None, exclude_os=None, "
      "include_devices=None, exclude_devices=None",
      "Take snapshot of configuration for each devices");
  g_check_config.bind(m, "check_config");
  oc::def_function<initialize_traffic_tcl>(m, "initialize_traffic_tcl", "self, testbed, steps");
  g_initialize_traffic_tcl.bind(m, "initialize_traffic_tcl");
  oc::def_function<initialize_traffic>(
      m, "initialize_traffic", "self, testbed, steps",
      "Connect to traffic generator device, load configuration, start protocols and traffic");
  g_initialize_traffic.bind(m, "initialize_traffic");
  oc::def_function<profile_traffic>(
      m, "profile_traffic", "self, testbed, steps",
      "Connect to traffic generator device, create traffic profile, compare to golden profile");
  g_profile_traffic.bind(m, "profile_traffic");
  oc::def_function<check_post_config>(m, "check_post_config",
                                      "self, testbed, testscript, steps, configs",
                                      "Verify the configuration for the devices has not changed");
  g_check_post_config.bind(m, "check_post_config");
  oc::def_function<stop_traffic_tcl>(m, "stop_traffic_tcl", "self, testbed, steps");
  g_stop_traffic_tcl.bind(m, "stop_traffic_tcl");
  oc::def_function<stop_traffic>(m, "stop_traffic", "self, testbed, steps");
  g_stop_traffic.bind(m, "stop_traffic");
  oc::Class profile_cls(m, "ProfileSystem");
  profile_cls.def<profile_system>("ProfileSystem", "feature, container, testscript, testbed, steps");
  profile_cls.finish();
  g_ProfileSystem.bind(m, "ProfileSystem");
  oc::def_function<asynchronous_configure_snapshot>(
      m, "asynchronous_configure_snapshot", "device, configs, section=None",
      "Use asynchronous execution when taking configuration snapshots");
  g_asynchronous_configure_snapshot.bind(m, "asynchronous_configure_snapshot");
  oc::def_function<delete_plugin>(m, "delete_plugin", "self, testbed, testscript, steps",
                                  "Delete all the plugins associated with the device during the run");
  g_delete_plugin.bind(m, "delete_plugin");

  init_device(m);
  init_transfer(m);
  init_configure(m);
  init_snapshot(m);
  init_traffic(m);
}

static py::module_::module_def rigging_module_def;

PYBIND11_PLUGIN_IMPL(_rigging) {
  PYBIND11_CHECK_PYTHON_VERSION
  PYBIND11_ENSURE_INTERNALS_READY
  auto m = py::module_::create_extension_module("_rigging", nullptr, &rigging_module_def);
  try {
    module_body(m);
    return m.ptr();
  } catch (py::error_already_set& e) {
    e.restore();
    return nullptr;
  } catch (...) {
    oc::translate_current_exception();
    return nullptr;
  }
}
