// orvane.harness.standalone: trigger and verification datafile entries into
// test cases, one per device and repetition.
#include "standalone.hpp"

namespace standalone {

namespace {

// keys of an entry that never become parameters
const char* const CONTAINER_SKIPPED[] = {"source", "devices_attributes", "parameters",
                                         "processors"};
// 'devices' and 'count' are held back only in the standalone list. copy_entry with `container` set
// lets both through, and load reads both from the parameters mapping.
const char* const STANDALONE_SKIPPED[] = {"source", "devices", "devices_attributes",
                                          "count", "parameters", "processors"};

// An exact str is compared with the ASCII names directly, so no Python code runs for it. Another
// key type, a str subclass included, goes through Python equality, which may run its own __eq__
// and may raise.
template <size_t N>
bool is_one_of(py::handle key, const char* const (&names)[N]) {
  if (PyUnicode_CheckExact(key.ptr())) {
    for (const char* n : names) {
      if (PyUnicode_CompareWithASCIIString(key.ptr(), n) == 0) return true;
    }
    return false;
  }
  for (const char* n : names) {
    if (equal(key, oc::intern(n))) return true;
  }
  return false;
}

// 'groups' is the one key that copy_entry sets as an attribute on self instead of writing into the
// parameters.
bool is_groups(py::handle key) {
  static const char* const ATTRIBUTE_KEYS[] = {"groups"};
  return is_one_of(key, ATTRIBUTE_KEYS);
}

// mapping.get(key, default)
py::object get(py::handle mapping, PyObject* key, py::handle dflt) {
  // The direct lookup is kept to exact dicts. A subclass or another mapping, such as the ChainMap
  // from update_parameters, has its own `get` called.
  if (PyDict_CheckExact(mapping.ptr())) {
    PyObject* v = PyDict_GetItemWithError(mapping.ptr(), key);
    if (v) return oc::borrow(v);
    // A null result means either a missing key or a failed hash or comparison; only the error
    // indicator tells them apart.
    if (PyErr_Occurred()) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(dflt);
  }
  return oc::steal(PyObject_CallMethodObjArgs(mapping.ptr(), OC_STR("get"), key, dflt.ptr(), nullptr));
}

// The entry's settings into `parameters`; `source` is the object whose
// attributes win over the entry.
void copy_entry(py::handle self, py::handle data, py::handle parameters, py::handle source,
                bool container) {
  py::object items = oc::steal(PyObject_CallMethodNoArgs(data.ptr(), OC_STR("items")));
  py::object it = oc::steal(PyObject_GetIter(items.ptr()));
  for (PyObject* raw; (raw = PyIter_Next(it.ptr()));) {
    py::object pair = oc::steal(raw);
    oc::poll_signals();
    auto [key, value] = unpack2(pair);
    if (container ? is_one_of(key, CONTAINER_SKIPPED) : is_one_of(key, STANDALONE_SKIPPED)) {
      continue;
    }
    py::object own = oc::attr_or_null(source, key.ptr());
    // This tests whether the attribute exists, not whether it is true, so a source attribute of
    // None or 0 still wins. With timeout 10 in the entry and source.timeout set to 5, the
    // parameters get 5.
    if (own) value = own;
    if (is_groups(key)) {
      oc::setattr(self, key.ptr(), value);
    } else {
      set_item(parameters, key, value);
    }
  }
  // PyIter_Next returns null both at the end and on an error, so the error has to be looked for
  // after the loop.
  if (PyErr_Occurred()) throw py::error_already_set();
}

// trigger_cls(parameters=..., uid=..., parent=...)
py::object make_case(py::handle cls, py::handle parameters, py::handle uid, py::handle parent) {
  // Built once and kept for the life of the process. The order of these names must match the order
  // of argv below, because the call passes no positional arguments and pairs values with names by
  // position.
  static PyObject* kwnames = [] {
    PyObject* t = PyTuple_Pack(3, oc::intern("parameters"), oc::intern("uid"), oc::intern("parent"));
    if (!t) throw py::error_already_set();
    return t;
  }();
  PyObject* argv[3] = {parameters.ptr(), uid.ptr(), parent.ptr()};
  return oc::steal(PyObject_Vectorcall(cls.ptr(), argv, 0, kwnames));
}

enum class Kind { TRIGGER, VERIFICATION };

// The entry is resolved for the uut of self, the caller's params are laid over it, and then each
// device gets `count` cases. One parameters object serves the whole call, with 'uut' rewritten
// before a device's cases are built. An unknown name raises before anything is changed.
template <Kind K>
py::object load(py::handle self, oc::Args& a) {
  constexpr bool trigger = K == Kind::TRIGGER;
  py::handle name = a[0], params = a[1];
  py::object task = task_of(self);
  py::object uut = item(oc::getattr(self, OC_STR("parameters")), OC_STR("uut"));
  py::object entries = oc::getattr(task, trigger ? OC_STR("triggers") : OC_STR("verifications"));
  if (!contains(entries, name)) {
    const char* text = trigger ? "'{n}' is not a valid trigger" : "'{n}' is not a valid verification";
    oc::raise_arg(PyExc_Exception, py::str(text).format(py::arg("n") = name));
  }
  py::list tests;
  // Only a missing `verf` is created; an existing one is kept with its contents.
  if (!trigger && !oc::attr_or_null(task, OC_STR("verf"))) oc::setattr(task, OC_STR("verf"), py::dict());
  py::object entry = self.attr(OC_STR("_update_parameters"))(item(entries, name), uut);
  py::dict fresh;
  fresh["uut"] = uut;
  py::object parameters = trigger ? self.attr(OC_STR("_add_parameters"))(entry, fresh, py::arg("name") = name)
                                  : self.attr(OC_STR("_add_parameters"))(entry, fresh, name);
  // Merged last, so the caller's values replace those of the entry. As 'devices' and 'count' are
  // read further down, params can change them too. None or an empty mapping is skipped.
  if (oc::truth(params)) parameters.attr("update")(params);

  // Stays null for triggers, which never use it.
  py::object template_cls = trigger ? py::object() : g_Template();
  py::object devices = oc::steal(PyObject_GetIter(item(parameters, OC_STR("devices")).ptr()));
  for (PyObject* raw; (raw = PyIter_Next(devices.ptr()));) {
    py::object key = oc::steal(raw);
    oc::poll_signals();
    py::object testbed = item(oc::getattr(task, OC_STR("parameters")), OC_STR("testbed"));
    py::object device = item(oc::getattr(testbed, OC_STR("devices")), key);
    // Replaces the uut of self with the current device, so the cases made below are given that
    // device.
    set_item(parameters, py::handle(OC_STR("uut")), device);
    py::object count = get(parameters, OC_STR("count"), py::int_(1));

    py::object case_cls;
    if (trigger) {
      py::list addresses;
      py::object connections = oc::getattr(device, OC_STR("connections"));
      py::object settings_all =
          oc::steal(PyObject_CallMethodNoArgs(connections.ptr(), OC_STR("values")));
      for (py::handle settings : settings_all) {
        oc::poll_signals();
        // Connections without an 'ip' are passed over, so the list may be empty when it is handed
        // to the device.
        if (contains(settings, OC_STR("ip"))) addresses.append(item(settings, OC_STR("ip")));
      }
      oc::getattr(device, OC_STR("learn_management"))(addresses);
      case_cls = g_load_class()(entry, device);
    } else {
      // Verifications share one class whatever their name; the name is attached to each case after
      // it is built.
      case_cls = g_TestcaseVerificationOps();
    }
    py::object base = joined(name, ".", key);
    if (trigger) {
      py::object mapping = oc::attr_or_null(case_cls, OC_STR("mapping"));
      if (mapping && oc::truth(mapping)) {
        // When the class has a non-empty mapping, these two values are written back into the
        // task's own trigger entry, where code that reads task.triggers[name] later will see them.
        for (PyObject* field : {OC_STR("static"), OC_STR("num_values")}) {
          if (contains(parameters, field)) {
            set_item(item(oc::getattr(task, OC_STR("triggers")), name), field, item(parameters, field));
          }
        }
      }
    }
    // Accepts integers and objects with __index__; a float such as 2.0 raises TypeError.
    py::object n = oc::steal(PyNumber_Index(count.ptr()));
    bool repeated = oc::check(PyObject_RichCompareBool(count.ptr(), py::int_(1).ptr(), Py_GT)) != 0;
    Py_ssize_t times = PyLong_AsSsize_t(n.ptr());
    // -1 is also the error return, so the error indicator decides. A real count of -1 passes and,
    // like 0, gives no cases.
    if (times == -1 && PyErr_Occurred()) throw py::error_already_set();
    for (Py_ssize_t i = 0; i < times; ++i) {
      oc::poll_signals();
      // A count of 1 leaves the uid as name.device; a count of 3 gives name.device.1,
      // name.device.2 and name.device.3.
      py::object uid = repeated ? joined(base, ".", py::int_(i + 1)) : base;
      py::object test = make_case(case_cls, parameters, uid, self);
      if (!trigger) {
        oc::setattr(test, OC_STR("child"), template_cls);
        oc::setattr(test, OC_STR("verification"), name);
      }
      tests.append(test);
    }
  }
  if (PyErr_Occurred()) throw py::error_already_set();
  return tests;
}

}  // namespace

py::object load_trigger(py::handle self, oc::Args& a) { return load<Kind::TRIGGER>(self, a); }
py::object load_verification(py::handle self, oc::Args& a) { return load<Kind::VERIFICATION>(self, a); }

// Puts the settings for `dev` in front of the entry without copying either. With timeout 10 in the
// entry and {'R1': {'timeout': 5}} under 'devices_attributes', a lookup gives 5 for 'R1' and 10
// for other devices. Missing or empty settings leave the entry alone in the chain.
py::object update_parameters(py::handle, oc::Args& a) {
  py::handle data = a[0], dev = a[1];
  py::object all = get(data, OC_STR("devices_attributes"), py::dict());
  py::object settings = get(all, dev.ptr(), py::dict());
  if (oc::truth(settings)) return g_ChainMap()(settings, data);
  return g_ChainMap()(data);
}

// self is both the source of overriding attributes and the receiver of 'groups'. The mapping
// passed in is filled in place and returned.
py::object standalone_add_parameters(py::handle self, oc::Args& a) {
  copy_entry(self, a[0], a[1], self, false);
  return py::reinterpret_borrow<py::object>(a[1]);
}

// Values are written in rising priority: the entry, then attributes of `_cls`, then the class's
// custom_arguments for this name. An empty or None name skips the last step.
py::object container_add_parameters(py::handle self, oc::Args& a) {
  py::handle data = a[0], parameters = a[1], name = a[2];
  py::object cls = oc::getattr(self, OC_STR("_cls"));
  copy_entry(self, data, parameters, cls, true);
  if (oc::truth(name)) {
    py::object custom = oc::attr_or_null(cls, OC_STR("custom_arguments"));
    if (custom && contains(custom, name)) {
      py::object mine = item(custom, name);
      py::object keys = oc::steal(PyObject_GetIter(mine.ptr()));
      for (PyObject* raw; (raw = PyIter_Next(keys.ptr()));) {
        py::object key = oc::steal(raw);
        oc::poll_signals();
        // The structural keys stay out here as well, so custom arguments cannot bring them into
        // the parameters.
        if (is_one_of(key, CONTAINER_SKIPPED)) continue;
        set_item(parameters, key, item(mine, key));
      }
      if (PyErr_Occurred()) throw py::error_already_set();
    }
  }
  return py::reinterpret_borrow<py::object>(parameters);
}

}  // namespace standalone
