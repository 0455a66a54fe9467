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
  // The test is for a null pointer, not Python truth, so an attribute that exists but holds None,
  // 0 or an empty container is still returned.
  if (py::object value = oc::attr_or_null(module, oc::intern(name))) return value;
  py::object modname = module.attr("__name__");
  py::object full = rigging::fmt("{}.{}", modname, name);
  // The fallback looks in sys.modules under the dotted name: for module "kestro" and name "trelvo"
  // the key is "kestro.trelvo". The dict hands back a borrowed reference, hence the borrow on
  // return, and null can mean either absent or a failed lookup, so the error indicator is tested
  // before the ImportError is built.
  PyObject* sub = PyDict_GetItemWithError(PyImport_GetModuleDict(), full.ptr());
  if (sub) return oc::borrow(sub);
  if (PyErr_Occurred()) throw py::error_already_set();
  // A module may lack __file__, as namespace packages do. The message then says "unknown
  // location", while the exception's path attribute stays None.
  py::object file = py::getattr(module, "__file__", py::none());
  py::object where = file.is_none() ? py::object(py::str("unknown location")) : file;
  py::object msg = rigging::fmt("cannot import name {!r} from {!r} ({})", name, modname, where);
  // ImportError takes name and path as keywords only, so the message goes in the tuple and these
  // two in the dict. Both temporaries live until the call has returned.
  py::object exc = oc::steal(PyObject_Call(
      PyExc_ImportError, py::make_tuple(msg).ptr(),
      py::dict(py::arg("name") = modname, py::arg("path") = file).ptr()));
  oc::raise_exc(exc);
}

// import <name>
void bind_module(py::module_& m, Global& g, const char* name) {
  // For a dotted name this call would return the innermost module, where Python's import statement
  // binds the top package. The callers pass undotted names, for which the two agree; dotted
  // modules go through bind_from.
  m.attr(name) = oc::steal(PyImport_ImportModule(name));
  g.bind(m, name);
}

// One imported name with the Global that follows it. The reference stays valid because the Globals
// are namespace-scope variables, while the list of Names itself lasts just for the bind_from call.
struct Name {
  Global& global;
  const char* name;
};

// from <module> import <names...>; `level` 1 is relative to the module's own
// package.
void bind_from(py::module_& m, const char* module, std::initializer_list<Name> names,
               int level = 0) {
  py::list fromlist;
  // A non-empty fromlist makes the import return the innermost module: with "banner" listed,
  // "kestro.log.utils" gives that module and not the top package "kestro". When the module is a
  // package, it also loads listed names that are submodules.
  for (const Name& n : names) fromlist.append(py::str(n.name));
  py::dict globals;
  // A relative import is resolved against __package__. For a module named
  // "orvane.harness._rigging", rpartition(".") gives ("orvane.harness", ".", "_rigging"), and item
  // 0 is the package, so "utils" at level 1 becomes "orvane.harness.utils". At level 0 nothing is
  // resolved and the dict can stay empty.
  if (level) {
    py::object own = m.attr("__name__");
    globals["__name__"] = own;
    globals["__package__"] = own.attr("rpartition")(".")[py::int_(0)];
  }
  py::object mod = oc::steal(PyImport_ImportModuleLevelObject(
      py::str(module).ptr(), globals.ptr(), nullptr, fromlist.ptr(), level));
  // The names are bound one at a time in list order, so when one cannot be found the earlier ones
  // are already on the module and the exception ends the load.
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
    // "async" is a reserved word in Python 3.7 and later, so an import statement cannot spell this
    // module name and it is loaded by string. The attribute read sits in the same try, but a
    // module without pcall raises AttributeError, which does not select the fallback.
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
  // The direct path has set just the module attribute, so this is where its Global gets bound.
  // After the fallback, bind_from has already bound it and this repeats the same binding.
  g_pcall.bind(m, "pcall");
}

py::list text_list(std::initializer_list<const char*> items) {
  py::list out;
  for (const char* s : items) out.append(py::str(s));
  return out;
}

// A module function and the Global that reads it.
template <oc::Body F>
void def_entry(py::module_& m, oc::Global& g, const char* name, const char* params,
               const char* doc = nullptr) {
  // The body is chosen by template argument and the Python name by string, so the two may differ:
  // configure_find_protocol is registered as _configure_find_protocol. Renaming one does not
  // rename the other.
  oc::def_function<F>(m, name, params, doc);
  g.bind(m, name);
}

}  // namespace

// Module body step: the imported modules and names.
static void bind_imports(py::module_& m) {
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
  // This has to come before bind_pcall, which calls import_module through g_importlib.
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
  // The closing 1 makes this import relative to the module's own package; with level 0 it would
  // look for a top-level module called "utils".
  bind_from(m, "utils", {{g_load_class, "load_class"}, {g_connect_device, "connect_device"}}, 1);
  bind_from(m, "orvane.harness.exceptions", {{g_OrvaneTgnError, "OrvaneTgnError"}});
  bind_from(m, "vantor.eal.dialogs", {{g_Statement, "Statement"}, {g_Dialog, "Dialog"}});
}

// Module body step: the logger and the constants.
static void bind_constants(py::module_& m) {
  using namespace rigging;

  // logger and constants
  m.attr("log") = g_logging().attr("getLogger")(m.attr("__name__"));
  g_log.bind(m, "log");
  // Device types are tested against this list with Python's `in`, so for plain text the match is
  // exact and case-sensitive: "tgn" is excluded, "TGN" is not.
  m.attr("EXCLUDED_DEVICE_TYPES") = text_list({"tgn", "ixia"});
  g_EXCLUDED_DEVICE_TYPES.bind(m, "EXCLUDED_DEVICE_TYPES");
  m.attr("VALID_FILE_TRANSFER_PROTOCOL") = text_list({"tftp"});
  g_VALID_FILE_TRANSFER_PROTOCOL.bind(m, "VALID_FILE_TRANSFER_PROTOCOL");
}

// Module body step: the entries, each with the Global its callers read.
static void def_entries(py::module_& m) {
  using namespace rigging;

  def_entry<connect>(m, g_connect, "connect", "self, testbed, steps, parallel=True",
                     "Connect to all the devices defined in mapping file");
  def_entry<disconnect>(m, g_disconnect, "disconnect", "self, testbed, steps",
                        "Disconnect to all the devices defined in mapping file");
  def_entry<configure_find_protocol>(m, g__configure_find_protocol, "_configure_find_protocol",
                                     "self, protocol, testbed, summary");
  def_entry<get_config_sequence>(m, g__get_config_sequence, "_get_config_sequence",
                                 "device_config_items");
  def_entry<configure>(m, g_configure, "configure", "self, testbed, steps",
                       "Configure the devices");
  def_entry<pcall_configure>(m, g_pcall_configure, "pcall_configure", "device_dict");
  def_entry<configure_on_device>(m, g__configure_on_device, "_configure_on_device", "**kwargs");
  def_entry<verify_configuration>(m, g_verify_configuration, "verify_configuration",
                                  "device, args");
  def_entry<set_filetransfer_argument>(
      m, g_set_filetransfer_argument, "set_filetransfer_argument",
      "self, testbed, address, protocol",
      "Add filetransfer argument to the device object to be used in copying\n"
      "    to/from device during the run");
  // The body reads testscript as a[2] and the five filters as a[4] to a[8]. A parameter inserted
  // before them shifts those indexes, so check_config in snapshot.cpp has to change along with
  // this text.
  def_entry<check_config>(
      m, g_check_config, "check_config",
      "self, testbed, testscript, steps, devices=None, include_os=None, exclude_os=None, "
      "include_devices=None, exclude_devices=None",
      "Take snapshot of configuration for each devices");
  def_entry<initialize_traffic_tcl>(m, g_initialize_traffic_tcl, "initialize_traffic_tcl",
                                    "self, testbed, steps");
  def_entry<initialize_traffic>(
      m, g_initialize_traffic, "initialize_traffic", "self, testbed, steps",
      "Connect to traffic generator device, load configuration, start protocols and traffic");
  def_entry<profile_traffic>(
      m, g_profile_traffic, "profile_traffic", "self, testbed, steps",
      "Connect to traffic generator device, create traffic profile, compare to golden profile");
  def_entry<check_post_config>(m, g_check_post_config, "check_post_config",
                               "self, testbed, testscript, steps, configs",
                               "Verify the configuration for the devices has not changed");
  def_entry<stop_traffic_tcl>(m, g_stop_traffic_tcl, "stop_traffic_tcl", "self, testbed, steps");
  def_entry<stop_traffic>(m, g_stop_traffic, "stop_traffic", "self, testbed, steps");
  // The method bears the same name as its class, which in Python makes it an ordinary method and
  // not a constructor. Its instance arrives separately, so a[0] is feature here, while for the
  // functions a[0] is the first listed parameter, often a section passed as "self".
  oc::Class profile_cls(m, "ProfileSystem");
  profile_cls.def<profile_system>("ProfileSystem",
                                  "feature, container, testscript, testbed, steps");
  profile_cls.finish();
  g_ProfileSystem.bind(m, "ProfileSystem");
  def_entry<asynchronous_configure_snapshot>(
      m, g_asynchronous_configure_snapshot, "asynchronous_configure_snapshot",
      "device, configs, section=None",
      "Use asynchronous execution when taking configuration snapshots");
  def_entry<delete_plugin>(m, g_delete_plugin, "delete_plugin", "self, testbed, testscript, steps",
                           "Delete all the plugins associated with the device during the run");
}

// The module body. A failing import ends the load with its own exception.
OC_MODULE(_rigging, m) {
  using namespace rigging;

  // The order matters: bind_constants calls getLogger through g_logging, which bind_imports sets.
  // An exception in one step skips the steps after it.
  bind_imports(m);
  bind_constants(m);
  def_entries(m);

  init_device(m);
  init_transfer(m);
  init_configure(m);
  // Fills the keyword tuples and classes that the snapshot and profiling bodies use, so it has to
  // succeed before one of them is called.
  init_snapshot(m);
  init_traffic(m);
}
