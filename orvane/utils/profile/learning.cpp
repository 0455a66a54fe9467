// orvane.utils.profile: learning features of many devices, one forked
// worker per device.
#include <unordered_set>
#include <vector>

#include "profile.hpp"

namespace profile {

namespace {

// The device key: its alias when the object has one, else its name.
py::object device_key(py::handle device) {
  return device.attr(oc::has_attr(device, "alias") ? "alias" : "name");
}

py::object lookup(py::handle mapping, py::handle key) {
  return oc::steal(PyObject_GetItem(mapping.ptr(), key.ptr()));
}

// The feature's devices: its record's "devices" found in the testbed, else
// the one "uut" device.
py::list feature_devices(py::handle record, py::handle testbed) {
  // The try covers both lookups, so a record without "devices" and a listed name absent from the
  // testbed both lead to the uut fallback. Devices found before the failure are dropped.
  try {
    py::object names = lookup(record, py::str("devices"));
    py::object devices = testbed.attr("devices");
    py::list found;
    for (py::handle name : names) {
      oc::poll_signals();
      found.append(lookup(devices, name));
    }
    return found;
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_KeyError)) throw;
    py::object missing = oc::caught(e);
    py::list aliases;
    aliases.append(py::str("uut"));
    py::object uut = testbed.attr("find_devices")(py::arg("aliases") = aliases);
    Py_ssize_t n = oc::check(PyObject_Length(uut.ptr()));
    // The fallback needs exactly one match. Both errors are raised in the context of the KeyError,
    // so the traceback also shows which lookup failed first.
    if (n == 0) oc::raise_in_context(general_error(py::str("No 'uut' device was found")), missing);
    if (n > 1) {
      oc::raise_in_context(
          general_error(format("More than one device were found with alias 'uut'; {d}",
                               py::arg("d") = py::str(uut))),
          missing);
    }
    py::list one;
    one.append(lookup(uut, py::int_(0)));
    return one;
  }
}

// The devices in order, each object once.
py::list unique(py::handle devices) {
  py::list out;
  // Raw pointers are enough because `out` keeps a reference to each object. Identity decides, not
  // equality: [d1, d2, d1] gives [d1, d2], while two equal but distinct objects both stay.
  std::unordered_set<PyObject*> seen;  // identities of what `out` holds
  for (py::handle d : devices) {
    oc::poll_signals();
    if (!seen.insert(d.ptr()).second) continue;
    out.append(d);
  }
  return out;
}

// Worker results merged into the feature's entry, keys sorted.
void merge(py::handle results, py::handle entry, py::handle testbed) {
  py::str obj_key("obj");
  for (py::handle result : results) {
    oc::poll_signals();
    // A result has the shape asynchronous_profile returns: serialised data under device keys, plus
    // "obj", which tells how to rebuild that data and is not copied into the entry.
    py::object obj = lookup(result, obj_key);
    py::list keys;
    for (py::handle k : result) {
      oc::poll_signals();
      if (!oc::check(PyObject_RichCompareBool(k.ptr(), obj_key.ptr(), Py_EQ))) keys.append(k);
    }
    // Sorting fixes the order in which devices enter the dict, whatever order the worker stored
    // them in.
    oc::check(PyList_Sort(keys.ptr()));
    // A learnt object with its own unpickle rebuilds what its pickle made. For a parsed command
    // "obj" is the feature string, which has no such method, so dill loads the data.
    bool own = oc::has_attr(obj, "unpickle");
    py::object devices = testbed.attr("devices");
    for (py::handle k : keys) {
      oc::poll_signals();
      py::object value = lookup(result, k);
      py::object rebuilt = own ? obj.attr("unpickle")(value) : g_dill().attr("loads")(value);
      // The worker's key is used to find the device in the testbed, and the result is stored under
      // the key derived from that device.
      py::object key = device_key(lookup(devices, k));
      oc::check(PyObject_SetItem(entry.ptr(), key.ptr(), rebuilt.ptr()));
    }
  }
}

// Exception(text) with `from None`, formatted with the caught error as {e}.
template <class... A>
[[noreturn]] void rewrap(py::error_already_set& e, const char* text, A&&... args) {
  // The caught error serves twice: its text fills {e}, and it stays attached as the hidden
  // context.
  py::object caught = oc::caught(e);
  raise_from_none(general_error(format(text, std::forward<A>(args)..., py::arg("e") = caught)),
                  caught);
}

}  // namespace

py::object learn_features(py::handle, oc::Args& a) {
  py::handle features = a[0], testbed = a[1], testscript = a[4];
  // Checked before any datafile is loaded, so an empty request fails at once.
  if (!oc::truth(features)) oc::raise_arg(PyExc_KeyError, py::str("No features were passed to be learnt"));
  // outputs records which features are finished; learnt is what gets saved and returned.
  py::dict outputs, learnt;
  py::object pts = resolve_pts_data(a[2]);

  for (py::handle feature : features) {
    oc::poll_signals();
    if (oc::check(PyDict_Contains(outputs.ptr(), feature.ptr()))) continue;  // learnt once
    py::object record;
    try {
      record = lookup(pts, feature);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_KeyError)) throw;
      py::object missing = oc::caught(e);
      oc::raise_in_context(
          py::reinterpret_borrow<py::object>(PyExc_KeyError)(
              format("'{f}' does not exists in pts_data file", py::arg("f") = feature)),
          missing);
    }
    py::list devices = feature_devices(record, testbed);
    // The entry must exist before the workers start, because asynchronous_profile looks up
    // learnt[feature] and would fail with a KeyError.
    if (!oc::check(PyDict_Contains(learnt.ptr(), feature.ptr()))) learnt[feature] = py::dict();
    devices = unique(devices);

    py::list names;
    for (py::handle d : devices) {
      oc::poll_signals();
      names.append(device_key(d));
    }
    log_info(format("Profile '{f}' on '{d}'", py::arg("f") = feature, py::arg("d") = names));

    // ckwargs holds the arguments that are the same for each worker; the device tuple supplies the
    // one that differs.
    py::dict ckwargs;
    ckwargs["feature"] = feature;
    ckwargs["pts_data"] = record;
    ckwargs["learnt_dict"] = learnt;
    py::object results;
    try {
      results = g_pcall()(g_asynchronous_profile(), py::arg("ckwargs") = ckwargs,
                          py::arg("device") = py::tuple(devices));
    } catch (py::error_already_set& e) {
      // KeyboardInterrupt and SystemExit do not derive from Exception, so they pass through
      // without being rewrapped.
      if (!e.matches(PyExc_Exception)) throw;
      rewrap(e, "Failed in learning '{f}' feature\n{e}", py::arg("f") = feature);
    }
    outputs[feature] = results;
    merge(results, learnt[feature], testbed);
  }

  // With a true file argument nothing is saved and the caller just gets the dict.
  if (!oc::truth(a[5])) {
    py::object save = g_pickle();
    if (oc::truth(testscript)) {
      // With a testscript, results of several calls gather in its parameters, and the save waits
      // until the set of names equals pts_features. For pts_features [bgp, ospf], a call that
      // learns bgp only updates the dict; a later one that learns ospf saves both. Order and
      // repeats do not matter, but an extra name blocks the save.
      py::object accumulated = lookup(testscript.attr("parameters"), py::str("learnt_dict"));
      accumulated.attr("update")(learnt);
      py::object have = oc::steal(PySet_New(accumulated.ptr()));
      py::object wanted = oc::steal(PySet_New(testscript.attr("pts_features").ptr()));
      if (oc::check(PyObject_RichCompareBool(have.ptr(), wanted.ptr(), Py_EQ))) {
        save(accumulated, py::arg("location") = a[6], py::arg("pts_name") = a[7]);
      }
    } else {
      save(learnt, py::arg("location") = a[6], py::arg("pts_name") = a[7]);
    }
  }
  // Holds this call's features only, even when the saved dict had gathered more.
  return learnt;
}

py::object asynchronous_profile(py::handle, oc::Args& a) {
  py::handle device = a[0], feature = a[1], record = a[2], learnt = a[3];
  log_info(g_banner()(format("Profile '{f}' on '{d}'", py::arg("f") = feature,
                             py::arg("d") = device.attr("alias"))));

  // A feature is a command when it starts with "show" or is not exactly one word: "bgp" goes to a
  // learning class, "show version" and "dir flash" to the parser.
  bool show = oc::truth(feature.attr("startswith")("show")) ||
              oc::check(PyObject_Length(feature.attr("split")().ptr())) != 1;
  py::object serialised, obj;
  if (!show) {
    try {
      py::object cls = g_load_class()(record, device);
      obj = cls(device);
      obj.attr("learn")();
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
      rewrap(e,
             "Issue with loading a pts class or when learning the '{f}' feature on device "
             "'{d}'\n{e}",
             py::arg("f") = feature, py::arg("d") = device.attr("name"));
    }
    try {
      // The object serialises itself here, the counterpart of the unpickle call in merge.
      serialised = obj.attr("pickle")(obj);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
      py::object caught = oc::caught(e);
      // Unlike rewrap, this leaves the original error visible in the traceback, since its text is
      // not part of the message.
      oc::raise_in_context(
          general_error(format("Issue while pickling the object '{lib}'", py::arg("lib") = obj)),
          caught);
    }
  } else {
    py::object parsed;
    try {
      parsed = device.attr("parse")(feature);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
      rewrap(e, "Issue with '{f}'\n{e}", py::arg("f") = feature);
    }
    // Outside the try, so a dill failure reaches the caller under its own type.
    serialised = g_dill().attr("dumps")(parsed);
    obj = py::reinterpret_borrow<py::object>(feature);
  }
  py::object entry = lookup(learnt, feature);
  py::object alias = device.attr("alias");
  // An alias that is present but empty or None gives way to the device name.
  py::object key = oc::truth(alias) ? alias : py::object(device.attr("name"));
  oc::check(PyObject_SetItem(entry.ptr(), key.ptr(), serialised.ptr()));
  oc::check(PyObject_SetItem(entry.ptr(), py::str("obj").ptr(), obj.ptr()));
  // The returned entry, not the change to learnt, carries the data to merge: a forked worker's
  // writes do not reach the parent's dict.
  return entry;
}

}  // namespace profile
