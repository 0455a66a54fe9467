// orvane.utils.profile: shared declarations of the module's files.
#pragma once

#include <oc/oc.hpp>

namespace profile {

namespace py = pybind11;

// Module names, read at each use (outside code may replace them).
extern oc::Global g_os, g_sys, g_dill, g_json, g_logging, g_jsonpickle, g_prettytable, g_yaml,
    g_importlib, g_pcall, g_runtime, g_banner, g_DatafileError, g_Diff, g_orvane_yamls,
    g_get_ops_exclude, g_Summary, g_load_class, g_get_parser_exclude, g_recursive_trim,
    g_PtsdatafileLoader, g_OrvaneTgnError, g_log, g_load_datafile, g_asynchronous_profile,
    g_unpickle, g_pickle, g_open;

void log_info(py::handle text);
// `os.path.<fn>(arg)`
py::object path_call(const char* fn, py::handle arg);
py::object path_join(py::handle a, py::handle b);
// PyDict_Check: a dict or a subclass of it.
inline bool is_mapping(py::handle v) { return PyDict_Check(v.ptr()) != 0; }
// The run directory of the running job, read now.
py::object run_directory();
// `load_datafile(datafile, PtsdatafileLoader)` through the module names.
py::object load_pts(py::handle datafile);
// PTS data as given, or loaded: false -> default datafile, a file path -> that file.
py::object resolve_pts_data(py::handle pts_data);

// An open file closed on every way out: close() on success lets its error
// through; an unwinding destructor closes quietly.
class OpenFile {
 public:
  OpenFile(py::handle path, const char* mode) : f_(g_open()(path, mode)) {}
  ~OpenFile();
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  py::handle get() const { return f_; }
  void close();

 private:
  py::object f_;
};

// `raise exc from None` inside `except caught`: the caught error stays the
// hidden context, no cause.
[[noreturn]] void raise_from_none(py::handle exc, py::handle caught);
// Exception(text)
py::object general_error(py::handle text);
// `text.format(**kwargs)`
template <class... A>
py::object format(const char* text, A&&... args) {
  return py::str(text).attr("format")(std::forward<A>(args)...);
}

// Bodies (cls / module first).
py::object compare(py::handle cls, oc::Args& a);
py::object learn_features(py::handle cls, oc::Args& a);
py::object load_datafile(py::handle, oc::Args& a);
py::object asynchronous_profile(py::handle, oc::Args& a);
py::object unpickle(py::handle, oc::Args& a);
py::object pickle(py::handle, oc::Args& a);
py::object summarize_comparison(py::handle, oc::Args& a);
py::object pickle_traffic(py::handle, oc::Args& a);
py::object unpickle_traffic(py::handle, oc::Args& a);
py::object unpickle_stream_data(py::handle, oc::Args& a);

}  // namespace profile
