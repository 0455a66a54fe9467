// orvane.utils.profile: the module frame. Names bound in order, then the
// Profile class and the module functions.
#include "profile.hpp"

namespace profile {

// Builds the extension module and holds the small helpers its other sources share. While the
// module loads, each imported object is put on the module under its Python name, and a global is
// bound to that name. Helpers and bodies fetch the object through the global at each use, so a
// name replaced on the module takes effect at the next call. Imports come first, then the logger,
// the Profile class and the functions; globals for the module's own functions are bound after
// those functions are defined.
oc::Global g_os, g_sys, g_dill, g_json, g_logging, g_jsonpickle, g_prettytable, g_yaml,
    g_importlib, g_pcall, g_runtime, g_banner, g_DatafileError, g_Diff, g_orvane_yamls,
    g_get_ops_exclude, g_Summary, g_load_class, g_get_parser_exclude, g_recursive_trim,
    g_PtsdatafileLoader, g_OrvaneTgnError, g_log, g_load_datafile, g_asynchronous_profile,
    g_unpickle, g_pickle, g_open;

// An empty f_ means close() has already run. Otherwise the scope is being left early, and a
// failing close is cleared because no exception may leave a destructor.
OpenFile::~OpenFile() {
  if (!f_) return;
  PyObject* r = PyObject_CallMethod(f_.ptr(), "close", nullptr);
  if (r) {
    Py_DECREF(r);
  } else {
    PyErr_Clear();
  }
}

void OpenFile::close() {
  // Emptying f_ before the Python call means that a close() that raises is not tried a second time
  // by the destructor.
  py::object f = std::move(f_);
  f.attr("close")();
}

void raise_from_none(py::handle exc, py::handle caught) {
  py::object e = py::reinterpret_borrow<py::object>(exc);
  // PyException_SetContext steals its second argument, so a new reference is taken and released
  // into it; the caller's own reference stays valid.
  PyException_SetContext(e.ptr(), py::reinterpret_borrow<py::object>(caught).release().ptr());
  oc::raise_from(e, py::none());
}

// Only builds the exception object; the caller decides how it is raised and chained.
py::object general_error(py::handle text) {
  return py::reinterpret_borrow<py::object>(PyExc_Exception)(text);
}

void log_info(py::handle text) { g_log().attr("info")(text); }

py::object path_call(const char* fn, py::handle arg) {
  return g_os().attr("path").attr(fn)(arg);
}

py::object path_join(py::handle a, py::handle b) { return g_os().attr("path").attr("join")(a, b); }

py::object run_directory() { return g_runtime().attr("directory"); }

py::object load_pts(py::handle datafile) {
  // g_PtsdatafileLoader() just reads the name, so the loader class itself is passed on, not an
  // instance of it.
  return g_load_datafile()(datafile, g_PtsdatafileLoader());
}

py::object resolve_pts_data(py::handle pts_data) {
  // The test is for truth, so an empty dict loads the default datafile just as None does.
  if (!oc::truth(pts_data)) return load_pts(g_orvane_yamls().attr("pts_datafile"));
  // The dict test comes first because os.path.isfile raises TypeError for a dict. A string that
  // names no existing file falls through and is returned unchanged.
  if (!is_mapping(pts_data) && oc::truth(path_call("isfile", pts_data))) return load_pts(pts_data);
  return py::reinterpret_borrow<py::object>(pts_data);
}

namespace {

// `from module import name`, as the statement does (a submodule included).
py::object from_import(const char* module, const char* name) {
  // A non-empty fromlist makes the import return the innermost module: "orvane.utils.diff" gives
  // diff, where an empty list would give the top package orvane.
  py::list fromlist;
  fromlist.append(py::str(name));
  py::object mod = oc::steal(PyImport_ImportModuleLevel(module, nullptr, nullptr,
                                                        fromlist.ptr(), 0));
  PyObject* v = PyObject_GetAttrString(mod.ptr(), name);
  if (!v) {
    // Only a missing attribute becomes an ImportError; an error of another kind passes through
    // unchanged.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s'", name, module);
    throw py::error_already_set();
  }
  return oc::steal(v);
}

// A null global puts the name on the module for Python code only, with no C++ access to it, as for
// AttrDict and Lookup.
struct From {
  oc::Global* global;
  const char* name;
  const char* module;
};

}  // namespace

}  // namespace profile

OC_MODULE(profile, m) {
  using namespace profile;
  struct Mod {
    oc::Global* global;
    const char* name;
  };
  // importlib and logging have to be in this table, since later steps read both back from the
  // module.
  const Mod modules[] = {{&g_os, "os"},           {&g_sys, "sys"},
                         {&g_dill, "dill"},       {&g_json, "json"},
                         {&g_logging, "logging"}, {&g_jsonpickle, "jsonpickle"},
                         {&g_prettytable, "prettytable"}, {&g_yaml, "yaml"},
                         {&g_importlib, "importlib"}};
  for (const Mod& i : modules) {
    m.attr(i.name) = py::module_::import(i.name);
    i.global->bind(m, i.name);
  }

  // pcall: from "kestro.async" by name; kestro.async_ only when that import fails
  py::object async_mod;
  try {
    // The name goes through import_module as a string because async is a Python keyword and cannot
    // stand in an import statement.
    async_mod = m.attr("importlib").attr("import_module")("kestro.async");
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ImportError)) throw;
  }
  // The attribute is read outside the try, so a kestro.async that loads but has no pcall raises
  // instead of falling back.
  m.attr("pcall") = async_mod ? async_mod.attr("pcall") : from_import("kestro.async_", "pcall");
  g_pcall.bind(m, "pcall");

  const From names[] = {
      {&g_runtime, "runtime", "kestro.runvel"},
      {&g_banner, "banner", "kestro.log.utils"},
      {nullptr, "AttrDict", "kestro.datastructures"},
      {&g_DatafileError, "DatafileError", "kestro.trelvo.exceptions"},
      {nullptr, "Lookup", "orvane.abstract"},
      {&g_Diff, "Diff", "orvane.utils.diff"},
      {&g_orvane_yamls, "orvane_yamls", "orvane.libs.sdk"},
      {&g_get_ops_exclude, "get_ops_exclude", "orvane.ops.utils"},
      {&g_Summary, "Summary", "orvane.utils.summary"},
      {&g_load_class, "load_class", "orvane.harness.utils"},
      {&g_get_parser_exclude, "get_parser_exclude", "orvane.libs.parser.utils"},
      {&g_recursive_trim, "recursive_trim", "orvane.harness.utils"},
      {&g_PtsdatafileLoader, "PtsdatafileLoader", "orvane.harness.datafile.loader"},
      {&g_OrvaneTgnError, "OrvaneTgnError", "orvane.harness.exceptions"},
  };
  for (const From& i : names) {
    m.attr(i.name) = from_import(i.module, i.name);
    if (i.global) i.global->bind(m, i.name);
  }

  m.attr("log") = m.attr("logging").attr("getLogger")("orvane.utils.profile");
  g_log.bind(m, "log");

  oc::Class prof(m, "Profile");
  // The order in these parameter strings fixes the indices the bodies use: in learn_features,
  // testscript is a[4] and file is a[5]. Moving a parameter means changing the body as well.
  prof.def_classmethod<compare>("compare",
                                "compare1, compare2, pts_data=None, testbed=None, verf_data=None")
      .def_classmethod<learn_features>(
          "learn_features",
          "features, testbed, pts_data=None, current_instance=None, testscript=None, "
          "file=None, location=None, pts_name=None");
  prof.finish();

  oc::def_function<load_datafile>(m, "load_datafile", "datafile, cls");
  oc::def_function<asynchronous_profile>(
      m, "asynchronous_profile", "device, feature, pts_data, learnt_dict",
      "Use asynchronous execution when profiling features on devices");
  oc::def_function<unpickle>(m, "unpickle", "file", "Unpickle file; Used for Golden profile");
  oc::def_function<pickle>(m, "pickle", "pts, location=None, pts_name=None",
                           "Pickle file; Used for Golden profile");
  oc::def_function<summarize_comparison>(
      m, "summarize_comparison", "summarized_dict, passed_feature=None, print_not_compared=True");
  oc::def_function<pickle_traffic>(m, "pickle_traffic",
                                   "tgn_profile, location=None, tgn_profile_name=None");
  oc::def_function<unpickle_traffic>(m, "unpickle_traffic", "file");
  oc::def_function<unpickle_stream_data>(m, "unpickle_stream_data",
                                         "file, copy=False, copy_file=None");
  // These let C++ code call the module's functions by name: learn_features hands
  // g_asynchronous_profile() to pcall and saves through g_pickle().
  g_load_datafile.bind(m, "load_datafile");
  g_asynchronous_profile.bind(m, "asynchronous_profile");
  g_unpickle.bind(m, "unpickle");
  g_pickle.bind(m, "pickle");
  g_open.bind(m, "open");  // the builtin unless the module is given one
}
