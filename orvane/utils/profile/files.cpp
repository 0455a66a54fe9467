// orvane.utils.profile: profile files and datafile loading.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "profile.hpp"

namespace profile {

namespace {

// The error number comes as an argument because clean-up calls may have changed errno. Python
// picks the OSError subclass from it, such as FileNotFoundError.
[[noreturn]] void raise_os_error(int err, py::handle filename) {
  errno = err;
  PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, filename.ptr());
  throw py::error_already_set();
}

std::string fs_path(py::handle path) {
  PyObject* raw = nullptr;
  // Accepts str, bytes and path-like objects and gives a new reference to bytes, which fs then
  // owns.
  if (!PyUnicode_FSConverter(path.ptr(), &raw)) throw py::error_already_set();
  py::object fs = oc::steal(raw);
  std::string s(PyBytes_AS_STRING(fs.ptr()), PyBytes_GET_SIZE(fs.ptr()));
  // The C calls stop at the first null byte and would act on a shorter path.
  if (s.find('\0') != std::string::npos) oc::raise(PyExc_ValueError, "embedded null byte");
  return s;
}

// dill.dump(obj) into a temporary file beside `path`, renamed over it once
// whole: a failing dump leaves the earlier file and no partial one. A new
// file gets the mode a plain open() gives; a replaced one keeps its mode.
void dump_whole(py::handle obj, py::handle path) {
  std::string target = fs_path(path);
  struct stat st;
  // Only the mode of an existing regular file is carried over.
  bool keep_mode = ::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  std::string tmp;
  // A temporary file in the same directory keeps the rename within one file system, where it
  // replaces the target in one step.
  int fd = oc::open_temp_beside(target, tmp);
  if (fd < 0) raise_os_error(errno, path);
  if (keep_mode && ::fchmod(fd, st.st_mode & 07777) != 0) {
    // Saved first, since close and unlink may overwrite errno.
    int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    raise_os_error(err, path);
  }
  py::object file;
  try {
    // From here on the Python file object owns the descriptor. If it could not be created, the
    // descriptor must be closed by hand.
    PyObject* f = PyObject_CallMethod(g_os().ptr(), "fdopen", "is", fd, "wb");
    if (!f) {
      ::close(fd);
      throw py::error_already_set();
    }
    file = oc::steal(f);
    g_dill().attr("dump")(obj, file);
    // Moving empties `file`, so the handler below does not close it a second time if this close
    // fails. Closing flushes the buffered data and so must come before the rename.
    py::object closing = std::move(file);
    closing.attr("close")();
    if (::rename(tmp.c_str(), target.c_str()) != 0) raise_os_error(errno, path);
  } catch (...) {
    // Still set only when the dump itself failed. An error from this close is dropped so that the
    // first exception is the one reported.
    if (file) {
      PyObject* r = PyObject_CallMethod(file.ptr(), "close", nullptr);
      if (r) {
        Py_DECREF(r);
      } else {
        PyErr_Clear();
      }
    }
    ::unlink(tmp.c_str());
    throw;
  }
}

// os.sep and os.altsep in a file-name part become "_".
py::object name_part(py::handle value) {
  py::object text = py::str(value);
  py::object os = g_os();
  for (const char* sep : {"sep", "altsep"}) {
    py::object s = os.attr(sep);
    // os.altsep is None on platforms with a single separator. On Linux "Gi0/1" becomes "Gi0_1".
    if (!s.is_none() && oc::truth(s)) text = text.attr("replace")(s, "_");
  }
  return text;
}

// An encoded device or testbed becomes its name; credentials go, at any
// depth of the parsed JSON value.
void strip_devices(py::handle value) {
  // Profiles can nest deeply, so the depth of this recursion is guarded.
  oc::RecursionGuard guard(" while cleaning a profile for JSON");
  if (PyDict_Check(value.ptr())) {
    PyObject* d = value.ptr();
    // A snapshot of the keys, because the loop deletes and replaces entries of the dict.
    py::list keys = oc::steal(PyDict_Keys(d));
    for (py::handle key : keys) {
      oc::poll_signals();
      PyObject* v = PyDict_GetItemWithError(d, key.ptr());
      if (!v) {
        if (PyErr_Occurred()) throw py::error_already_set();
        continue;
      }
      // The dict only lends the value. This reference keeps it alive while the entry may change.
      py::object held = oc::borrow(v);
      if (PyUnicode_Check(key.ptr())) {
        if (PyUnicode_CompareWithASCIIString(key.ptr(), "credentials") == 0) {
          oc::check(PyDict_DelItem(d, key.ptr()));
          continue;
        }
        bool named = PyUnicode_CompareWithASCIIString(key.ptr(), "device") == 0 ||
                     PyUnicode_CompareWithASCIIString(key.ptr(), "testbed") == 0;
        if (named && PyDict_Check(v)) {
          // jsonpickle writes this key into the dict of an encoded object, so a plain dict stored
          // under "device" is not replaced but cleaned like any other value.
          PyObject* encoded = PyDict_GetItemString(v, "py/object");
          if (encoded) {
            PyObject* name = PyDict_GetItemString(v, "name");
            // The whole encoded object is replaced, with None if it has no name, so there is
            // nothing left in it to descend into.
            oc::check(PyDict_SetItem(d, key.ptr(), name ? name : Py_None));
            continue;
          }
        }
      }
      strip_devices(held);
    }
  } else if (PyList_Check(value.ptr())) {
    py::list items = py::reinterpret_borrow<py::list>(value);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i, oc::poll_signals()) {
      strip_devices(oc::borrow(PyList_GET_ITEM(items.ptr(), i)));
    }
  }
}

}  // namespace

py::object load_datafile(py::handle, oc::Args& a) {
  py::handle datafile = a[0];
  try {
    // Creating the loader is inside the try as well, so its failure is also reported as a datafile
    // error.
    py::object loader = a[1]();
    return loader.attr("load")(datafile);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    py::object cause = oc::caught(e);
    py::object text = oc::steal(PyUnicode_Format(py::str("Failed to load the datafile '%s'").ptr(),
                                                 datafile.ptr()));
    oc::raise_from(g_DatafileError()(text), cause);
  }
}

py::object unpickle(py::handle, oc::Args& a) {
  // An empty or missing file name is refused before any open is tried.
  if (!oc::truth(a[0])) oc::raise_arg(PyExc_Exception, py::str("No Golden PTS profile file provided"));
  OpenFile f(a[0], "rb");
  py::object loaded = g_dill().attr("load")(f.get());
  f.close();
  return loaded;
}

py::object pickle(py::handle, oc::Args& a) {
  py::handle pts = a[0];
  // An empty profile writes no file and returns None.
  if (!oc::truth(pts)) return py::none();
  py::object location = oc::truth(a[1]) ? py::reinterpret_borrow<py::object>(a[1]) : run_directory();
  py::object name = oc::truth(a[2]) ? py::reinterpret_borrow<py::object>(a[2]) : py::str("pts");

  py::object path = path_join(location, name);
  // The complete profile is written first. The JSON files that follow hold one feature of one
  // device each.
  dump_whole(pts, path);

  py::object name_text = py::str(name);
  py::list trim_keys;
  trim_keys.append(py::str("py/object"));
  trim_keys.append(py::str("__dict__"));
  py::object features = pts.attr("items")();
  for (py::handle item : features) {
    oc::poll_signals();
    py::object feature = item[py::int_(0)];
    py::object devices = item[py::int_(1)].attr("items")();
    py::object feature_part = name_part(feature);
    for (py::handle pair : devices) {
      oc::poll_signals();
      py::object key = pair[py::int_(0)];
      py::object obj = pair[py::int_(1)];
      // With the default name, device "R1" and feature "bgp" give "pts_R1_bgp_pts.json".
      path = path_join(location, format("{l}_{d}_{f}_pts.json", py::arg("l") = name_text,
                                        py::arg("d") = name_part(key),
                                        py::arg("f") = feature_part));
      // Keeps the nesting of the full profile, {feature: {device: object}}, with a single entry on
      // each level.
      py::dict one, by_device;
      by_device[key] = obj;
      one[feature] = by_device;
      py::object text = g_jsonpickle().attr("dumps")(one);
      py::object json = g_json();
      // Parsing the encoded text back gives plain dicts and lists, the only containers
      // strip_devices descends into.
      py::object value = json.attr("loads")(text);
      // Has to run before the trimming, because it recognises encoded devices by "py/object", one
      // of the keys handed to the trim.
      strip_devices(value);
      py::object trimmed = g_recursive_trim()(value, py::arg("keys") = trim_keys);
      py::object out = json.attr("dumps")(trimmed, py::arg("indent") = 4);
      OpenFile f(path, "w");
      f.get().attr("write")(out);
      f.close();
    }
  }
  // The loop reuses path, so this is the last JSON file written, or the complete profile's file
  // when there were no devices.
  return path;
}

}  // namespace profile
