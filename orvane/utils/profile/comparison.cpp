// orvane.utils.profile: comparing two profiles and logging the comparison.
#include "profile.hpp"

namespace profile {

namespace {

// These come first in every exclude list, whatever the feature or device.
const char* const FIXED_EXCLUDE[] = {"device",     "maker",
                                     "diff_ignore", "callables",
                                     "(Current configuration.*)", "ops_schema"};

// A missing key must surface as a C++ exception here, because pts_exclude catches the KeyError
// from this call.
py::object item(py::handle mapping, py::handle key) {
  return oc::steal(PyObject_GetItem(mapping.ptr(), key.ptr()));
}

void extend(py::handle list, py::handle entries) {
  py::object it = oc::steal(PyObject_GetIter(entries.ptr()));
  // PyIter_Next returns null both at the end and on an error, so the check after the loop tells
  // the two apart.
  while (PyObject* e = PyIter_Next(it.ptr())) {
    // Takes over the reference PyIter_Next returned. The list adds its own in PyList_Append.
    py::object held = oc::steal(e);
    oc::poll_signals();
    oc::check(PyList_Append(list.ptr(), e));
  }
  if (PyErr_Occurred()) throw py::error_already_set();
}

// pts[key]["exclude"] (or pts["exclude"] without `key`); nothing when either
// look-up raises KeyError.
py::object pts_exclude(py::handle pts, py::handle key) {
  try {
    // A null key means the top level of pts, which exclusions uses for the entries shared by all
    // features.
    py::object holder = key ? item(pts, key) : py::reinterpret_borrow<py::object>(pts);
    return item(holder, py::str("exclude"));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_KeyError)) throw;
    // An empty object stands for "no entries", and the caller tests for it before extending the
    // list.
    return py::object();
  }
}

// The fixed entries, the library's for the feature, then the PTS data's.
py::list exclusions(py::handle feature, py::handle device, py::handle pts) {
  py::list exclude;
  for (const char* e : FIXED_EXCLUDE) exclude.append(py::str(e));
  // The parser's list is only a fallback for when the ops one raises. If both raise, the fixed
  // entries remain and the comparison goes on.
  try {
    extend(exclude, g_get_ops_exclude()(feature, device));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    try {
      extend(exclude, g_get_parser_exclude()(feature, device));
    } catch (py::error_already_set& e2) {
      if (!e2.matches(PyExc_Exception)) throw;
    }
  }
  // The feature's own entries come before the general ones. Duplicates are not removed.
  if (py::object own = pts_exclude(pts, feature)) extend(exclude, own);
  if (py::object all = pts_exclude(pts, py::handle())) extend(exclude, all);
  return exclude;
}

// Iterating a mapping yields its keys, so this is the key set on which compare does its set
// arithmetic.
py::object set_of(py::handle mapping) { return oc::steal(PySet_New(mapping.ptr())); }

py::object box(py::handle feature) {
  py::object title = format("{f} PTS Summary", py::arg("f") = feature.attr("title")());
  return g_Summary()(py::arg("title") = title, py::arg("width") = 150);
}

}  // namespace

py::object compare(py::handle, oc::Args& a) {
  py::object c1 = py::reinterpret_borrow<py::object>(a[0]);
  py::object c2 = py::reinterpret_borrow<py::object>(a[1]);
  // Anything that is not a mapping is handed to unpickle as a profile file, so each side may be
  // given as data or as a file.
  if (!is_mapping(c1)) c1 = g_unpickle()(c1);
  if (!is_mapping(c2)) c2 = g_unpickle()(c2);
  py::handle testbed = a[3];

  py::object keys1 = set_of(c1), keys2 = set_of(c2);
  py::object common = oc::steal(PyNumber_And(keys1.ptr(), keys2.ptr()));
  py::object only1 = oc::steal(PyNumber_Subtract(keys1.ptr(), keys2.ptr()));
  py::object only2 = oc::steal(PyNumber_Subtract(keys2.ptr(), keys1.ptr()));
  py::dict result;
  // Features found on one side only. With {a, b} and {b, c}, b is compared and {a, c} is stored
  // here, next to the per-feature entries.
  result["not_compared"] = oc::steal(PyNumber_Or(only1.ptr(), only2.ptr()));

  py::object pts = resolve_pts_data(a[2]);
  py::object diff_cls = g_Diff();
  py::str failed_key("failed"), passed_key("passed");

  for (py::handle feature : common) {
    oc::poll_signals();
    py::list failed, passed;
    py::object side1 = item(c1, feature), side2 = item(c2, feature);
    // Devices come from the second profile, and each must also exist in the first or the look-up
    // below raises. Sorting fixes the order of log lines and results.
    py::list devices = oc::steal(PySequence_List(side2.ptr()));
    oc::check(PyList_Sort(devices.ptr()));
    py::object tb_devices;
    for (py::handle key : devices) {
      oc::poll_signals();
      // Read on first need, so a feature without devices never touches the testbed.
      if (!tb_devices) tb_devices = testbed.attr("devices");
      py::object device = item(tb_devices, key);
      py::list exclude = exclusions(feature, device, pts);
      py::object diff = diff_cls(item(side1, key), item(side2, key), py::arg("exclude") = exclude);
      // findDiff has to run before diffs is read. An empty diffs counts as a pass.
      diff.attr("findDiff")();
      py::object found = diff.attr("diffs");
      if (oc::check(PyObject_Length(found.ptr())) > 0) {
        // The diff object itself is kept, because summarize_comparison later passes it to the
        // summary.
        failed.append(py::make_tuple(key, diff));
        log_info(format("Verify '{f}' snapshot with initial snapshot for device '{d}'\n    Failed",
                        py::arg("f") = feature, py::arg("d") = key));
      } else {
        passed.append(key);
      }
    }
    if (!oc::check(PyDict_Contains(result.ptr(), feature.ptr()))) {
      // The entry has the shape {"failed": {device: diff}, "passed": {device: {}}}, with both maps
      // keyed by device. summarize_comparison relies on it.
      py::dict entry;
      entry[failed_key] = py::dict();
      entry[passed_key] = py::dict();
      result[feature] = entry;
    }
    py::object entry = item(result, feature);
    py::object failed_map = item(entry, failed_key), passed_map = item(entry, passed_key);
    for (py::handle pair : failed) {
      oc::poll_signals();
      oc::check(PyObject_SetItem(failed_map.ptr(), PyTuple_GET_ITEM(pair.ptr(), 0),
                                 PyTuple_GET_ITEM(pair.ptr(), 1)));
    }
    for (py::handle key : passed) {
      oc::poll_signals();
      oc::check(PyObject_SetItem(passed_map.ptr(), key.ptr(), py::dict().ptr()));
    }
    log_info(py::str("\n"));
  }
  return result;
}

py::object summarize_comparison(py::handle, oc::Args& a) {
  py::handle results = a[0], only = a[1];
  // An empty or None `only` means that no feature is filtered out.
  bool restrict = oc::truth(only);
  py::str not_compared("not_compared");
  for (py::handle key : results) {
    oc::poll_signals();
    if (restrict && oc::check(PyObject_RichCompareBool(only.ptr(), key.ptr(), Py_NE))) continue;
    // The value under this key is a set of features without "failed" and "passed" maps, so it is
    // handled after the loop.
    if (oc::check(PyObject_RichCompareBool(key.ptr(), not_compared.ptr(), Py_EQ))) continue;
    py::object summary = box(key);
    py::object entry = item(results, key);
    py::object failed = item(entry, py::str("failed")), passed = item(entry, py::str("passed"));
    py::object profile_line = summary.attr("summarize_profile");
    for (py::handle pair : failed.attr("items")()) {
      oc::poll_signals();
      profile_line(py::arg("diff") = pair[py::int_(1)], py::arg("device") = pair[py::int_(0)]);
    }
    // Iterating the map gives just the device names. No diff is passed for a device that passed.
    for (py::handle device : passed) {
      oc::poll_signals();
      profile_line(py::arg("device") = device);
    }
    summary.attr("print")();
  }
  // The key must be present, as it is in every result of compare.
  py::object skipped = item(results, not_compared);
  if (oc::truth(skipped) && oc::truth(a[2])) {
    py::str message("No comparison performed, it wasn't learnt at this section");
    for (py::handle feature : skipped) {
      oc::poll_signals();
      py::object summary = box(feature);
      summary.attr("summarize_section")(py::arg("message") = message);
      summary.attr("print")();
    }
  }
  return py::none();
}

}  // namespace profile
