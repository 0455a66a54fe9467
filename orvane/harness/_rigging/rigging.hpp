// orvane.harness._rigging: what the files of the module share.
//
// module.cpp runs the module body: it binds every module-level name below
// (imports, constants, entries) and registers each entry's parameter list
// and docstring with the body declared here. Each other file defines the
// bodies of its own entries, and its init_* hook, which the module body calls
// last (a hook may prepare file-local state; it binds no module name). A body
// reads module names through these globals when it runs, so outside code
// replacing `orvane.harness._rigging.<name>` takes effect.
#pragma once

#include <oc/oc.hpp>

namespace rigging {

namespace py = pybind11;

inline constexpr const char* MODULE_NAME = "orvane.harness._rigging";

// ---------------------------------------------------------------- module names

// imports, in the order the module body binds them
inline oc::Global g_os, g_time, g_dill, g_json, g_logging, g_pathlib, g_jsonpickle,
    g_prettytable, g_format_exc, g_ThreadPoolExecutor, g_trelvo, g_importlib, g_pcall,
    g_runtime, g_banner, g_CommonSetup, g_CommonCleanup, g_Lookup, g_Sieve, g_FileUtils,
    g_zip_longest, g_sdk, g_Diff, g_Config, g_Summary, g_Timeout, g_Profile, g_unpickle,
    g_pickle, g_summarize_comparison, g_pickle_traffic, g_unpickle_traffic,
    g_unpickle_stream_data, g_load_class, g_connect_device, g_OrvaneTgnError, g_Statement,
    g_Dialog;
// logger and constants
inline oc::Global g_log, g_EXCLUDED_DEVICE_TYPES, g_VALID_FILE_TRANSFER_PROTOCOL;
// entries
inline oc::Global g_connect, g_disconnect, g__configure_find_protocol, g__get_config_sequence,
    g_configure, g_pcall_configure, g__configure_on_device, g_verify_configuration,
    g_set_filetransfer_argument, g_check_config, g_initialize_traffic_tcl, g_initialize_traffic,
    g_profile_traffic, g_check_post_config, g_stop_traffic_tcl, g_stop_traffic, g_ProfileSystem,
    g_asynchronous_configure_snapshot, g_delete_plugin;

// ---------------------------------------------------------------- entry bodies
// `mod` is the module for the functions, the instance for ProfileSystem's
// method; a[i] follows the parameter list registered in module.cpp.

// device.cpp
py::object connect(py::handle mod, oc::Args& a);     // self, testbed, steps, parallel=True
py::object disconnect(py::handle mod, oc::Args& a);  // self, testbed, steps
// transfer.cpp
py::object configure_find_protocol(py::handle mod, oc::Args& a);  // self, protocol, testbed, summary
py::object set_filetransfer_argument(py::handle mod, oc::Args& a);  // self, testbed, address, protocol
py::object delete_plugin(py::handle mod, oc::Args& a);  // self, testbed, testscript, steps
// configure.cpp
py::object get_config_sequence(py::handle mod, oc::Args& a);  // device_config_items
py::object configure(py::handle mod, oc::Args& a);            // self, testbed, steps
py::object pcall_configure(py::handle mod, oc::Args& a);      // device_dict
py::object configure_on_device(py::handle mod, oc::Args& a);  // **kwargs
py::object verify_configuration(py::handle mod, oc::Args& a);  // device, args
// snapshot.cpp
py::object check_config(py::handle mod, oc::Args& a);  // self, testbed, testscript, steps,
                                                       // devices, include_os, exclude_os,
                                                       // include_devices, exclude_devices
py::object check_post_config(py::handle mod, oc::Args& a);  // self, testbed, testscript, steps, configs
py::object profile_system(py::handle self, oc::Args& a);    // feature, container, testscript,
                                                            // testbed, steps
py::object asynchronous_configure_snapshot(py::handle mod, oc::Args& a);  // device, configs,
                                                                          // section=None
// traffic.cpp
py::object initialize_traffic_tcl(py::handle mod, oc::Args& a);  // self, testbed, steps
py::object initialize_traffic(py::handle mod, oc::Args& a);      // self, testbed, steps
py::object profile_traffic(py::handle mod, oc::Args& a);         // self, testbed, steps
py::object stop_traffic_tcl(py::handle mod, oc::Args& a);        // self, testbed, steps
py::object stop_traffic(py::handle mod, oc::Args& a);            // self, testbed, steps

// module-body hooks, one per file, run after every name is bound
void init_device(py::module_& m);
void init_transfer(py::module_& m);
void init_configure(py::module_& m);
void init_snapshot(py::module_& m);
void init_traffic(py::module_& m);

// ---------------------------------------------------------------- shared helpers

// obj[key]
inline py::object getitem(py::handle obj, py::handle key) {
  return oc::steal(PyObject_GetItem(obj.ptr(), key.ptr()));
}

// obj[key] = value
inline void setitem(py::handle obj, py::handle key, py::handle value) {
  oc::check(PyObject_SetItem(obj.ptr(), key.ptr(), value.ptr()));
}


// item in container
inline bool contains(py::handle container, py::handle item) {
  return oc::check(PySequence_Contains(container.ptr(), item.ptr())) != 0;
}

inline void log_info(py::handle text) { oc::call_method(g_log(), OC_STR("info"), {text}); }
inline void log_error(py::handle text) { oc::call_method(g_log(), OC_STR("error"), {text}); }

// str.format of a literal, as the Python text "...".format(...) gives it
template <class... A>
py::object fmt(const char* text, A&&... args) {
  return py::str(text).attr("format")(std::forward<A>(args)...);
}

// The concatenation of format(part, '') of each part: what "a{}b".format(x)
// gives for cat({a, x, b}) with a and b texts.
inline py::object cat(std::initializer_list<py::handle> parts) {
  PyObject* empty = OC_STR("");
  py::list pieces;
  for (py::handle part : parts) {
    if (PyUnicode_CheckExact(part.ptr())) {
      pieces.append(part);
    } else {
      pieces.append(oc::steal(PyObject_Format(part.ptr(), empty)));
    }
  }
  return oc::steal(PyUnicode_Join(empty, pieces.ptr()));
}

// self.parent.mapping_data['devices']: the mapping datafile's device table
inline py::object device_table(py::handle section) {
  py::object data = oc::getattr(oc::getattr(section, OC_STR("parent")), OC_STR("mapping_data"));
  return oc::steal(PyObject_GetItem(data.ptr(), OC_STR("devices")));
}

// The keys of a mapping in sorted order, as sorted(mapping) gives them.
inline py::list sorted_keys(py::handle mapping) {
  py::list keys = py::reinterpret_steal<py::list>(oc::check(PySequence_List(mapping.ptr())));
  oc::check(PyList_Sort(keys.ptr()));
  return keys;
}

// testbed.devices[key]
inline py::object testbed_device(py::handle testbed, py::handle key) {
  py::object devices = oc::getattr(testbed, OC_STR("devices"));
  return oc::steal(PyObject_GetItem(devices.ptr(), key.ptr()));
}

// A device whose type is in EXCLUDED_DEVICE_TYPES is logged and left alone.
inline bool skip_excluded_device(py::handle device) {
  py::object type = oc::getattr(device, OC_STR("type"));
  py::object excluded = g_EXCLUDED_DEVICE_TYPES();
  if (!oc::check(PySequence_Contains(excluded.ptr(), type.ptr()))) return false;
  log_info(cat({OC_STR("This subsection is not supported for TGN device '"),
                oc::getattr(device, OC_STR("name")), OC_STR("'")}));
  return true;
}

// The closing line of the connection subsections' summaries.
inline void log_devices_pointer() {
  log_info(OC_STR(
      "\nInformation about devices and connections can be found in the Testbed file and Mapping "
      "datafile"));
}

// While alive, `exc` is the exception being handled in this thread, as in an
// `except` block: traceback.format_exc() and implicit chaining see it.
class HandledException {
 public:
  explicit HandledException(py::handle exc) : saved_(PyErr_GetHandledException()) {
    PyErr_SetHandledException(exc.ptr());
  }
  ~HandledException() {
    PyErr_SetHandledException(saved_);
    Py_XDECREF(saved_);
  }
  HandledException(const HandledException&) = delete;
  HandledException& operator=(const HandledException&) = delete;

 private:
  PyObject* saved_;
};

// log.error(format_exc()) for `exc`, the exception just caught.
inline void log_traceback(py::handle exc) {
  HandledException handled(exc);
  log_error(g_format_exc()());
}

}  // namespace rigging
