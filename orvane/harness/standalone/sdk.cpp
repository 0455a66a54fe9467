// orvane.harness.standalone: triggers and verifications run as steps of a
// running section (run_orvane_sdk).
#include "standalone.hpp"

namespace standalone {

namespace {

// A new list on each call, so the dictionaries filled by complete do not share one.
py::object one_list(py::handle value) {
  py::list l(1);
  l[0] = value;
  return l;
}

// Without a default a missing key gives None, so complete treats missing, None and empty 'devices'
// alike.
py::object get(py::handle mapping, const char* key) {
  return oc::steal(PyObject_CallMethod(mapping.ptr(), "get", "s", key));
}

// Every dictionary value without devices, then the top level, run on the uut.
void complete(py::handle parameters, py::handle uut) {
  // Works in place. For uut 'R1', {'T': {}, 'timeout': 5} becomes {'T': {'devices': ['R1']},
  // 'timeout': 5, 'devices': ['R1']}. The top level is written after the loop, because adding a
  // key to a dict while its values are being iterated raises.
  py::object values = oc::steal(PyObject_CallMethodNoArgs(parameters.ptr(), OC_STR("values")));
  for (py::handle value : values) {
    oc::poll_signals();
    if (PyDict_Check(value.ptr()) && !oc::truth(get(value, "devices"))) {
      set_item(value, py::handle(OC_STR("devices")), one_list(uut));
    }
  }
  if (!oc::truth(get(parameters, "devices"))) set_item(parameters, py::handle(OC_STR("devices")), one_list(uut));
}

// dict(parameters, **parameters[name]) when the test has an entry
py::object test_parameters(py::handle parameters, py::handle name) {
  // The copy is shallow and keeps the caller's mapping free of one test's overrides. For 'A',
  // {'A': {'count': 2}, 'count': 1} gives {'A': {'count': 2}, 'count': 2}.
  py::dict copy;
  oc::check(PyDict_Merge(copy.ptr(), parameters.ptr(), 1));
  if (!contains(parameters, name)) return copy;
  py::object own = item(parameters, name);
  // PyMapping_Check alone also accepts lists and strings, so `keys` is required as well, as
  // Python's ** does.
  if (!PyMapping_Check(own.ptr()) || !PyObject_HasAttrString(own.ptr(), "keys")) {
    py::object kind = oc::getattr(oc::borrow((PyObject*)Py_TYPE(own.ptr())), OC_STR("__name__"));
    oc::raise_arg(PyExc_TypeError,
                  py::str("dict() argument after ** must be a mapping, not {}").format(kind));
  }
  py::object keys = oc::steal(PyMapping_Keys(own.ptr()));
  for (py::handle key : keys) {
    oc::poll_signals();
    if (!PyUnicode_Check(key.ptr())) oc::raise(PyExc_TypeError, "keywords must be strings");
    set_item(copy, key, item(own, key));
  }
  return copy;
}

// One test case as one step of the running section.
void run_step(py::handle steps, py::handle test) {
  py::object start = oc::getattr(steps, OC_STR("start"));
  py::object context = start(oc::getattr(test, OC_STR("uid")), py::arg("continue_") = true);
  oc::with_block(context, [&](py::handle step) {
    py::list failures;
    py::object sections = oc::steal(PyObject_GetIter(test.ptr()));
    for (PyObject* raw; (raw = PyIter_Next(sections.ptr()));) {
      py::object section = oc::steal(raw);
      oc::poll_signals();
      py::object parameters = oc::getattr(section, OC_STR("parameters"));
      // The step goes into both places before the section is called, so the section finds it while
      // running.
      set_item(parameters, py::handle(OC_STR("steps")), step);
      set_item(oc::getattr(parameters, OC_STR("internal")), py::handle(OC_STR("steps")), step);
      try {
        section();
      } catch (py::error_already_set& e) {
        // Tested before Exception, so a matching signal is never recorded as a failure; the next
        // section simply runs.
        if (e.matches(g_TrelvoInternalSignals().ptr())) continue;
        // KeyboardInterrupt and SystemExit do not derive from Exception and leave the step at
        // once. Other errors are collected so that the remaining sections still run.
        if (!e.matches(PyExc_Exception)) throw;
        failures.append(oc::caught(e));
      }
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    if (PyList_GET_SIZE(failures.ptr()) == 0) return;
    py::object log = g_log();
    for (py::handle failure : failures) {
      oc::poll_signals();
      log.attr("error")(failure, py::arg("exc_info") = failure);
    }
    // Reported once, after each failure has been logged with its own traceback.
    step.attr("failed")(failures);
  });
}

}  // namespace

// Names are loaded and run one at a time, so an unknown name raises only after the tests before it
// have run.
py::object run_orvane_sdk(py::handle, oc::Args& a) {
  py::handle section = a[0], steps = a[1], tests = a[2], uut = a[3];
  py::object task = task_of(section);
  // A non-empty mapping is used as it is, so complete fills in the caller's object; otherwise a
  // new dict is used.
  py::object parameters = oc::truth(a[4]) ? py::reinterpret_borrow<py::object>(a[4]) : py::dict();
  py::object container =
      g_OrvaneStandalones()(section, py::arg("parent") = section);
  py::object device = py::reinterpret_borrow<py::object>(uut);
  // A string uut is looked up in the testbed; anything else is taken as the device itself.
  if (PyUnicode_Check(uut.ptr())) {
    py::object testbed = item(oc::getattr(section, OC_STR("parameters")), OC_STR("testbed"));
    device = item(oc::getattr(testbed, OC_STR("devices")), uut);
  }
  complete(parameters, uut);
  oc::setattr(container, OC_STR("uut"), oc::getattr(device, OC_STR("name")));
  // The container's `uut` attribute holds the device's name, while its parameters hold the device
  // object, which is where load reads it.
  set_item(oc::getattr(container, OC_STR("parameters")), py::handle(OC_STR("uut")), device);
  container.attr("_new_check_datafile")(oc::getattr(section, OC_STR("parent")));

  py::object names = oc::steal(PyObject_GetIter(tests.ptr()));
  for (PyObject* raw; (raw = PyIter_Next(names.ptr()));) {
    py::object name = oc::steal(raw);
    oc::poll_signals();
    py::object loaded;
    // Triggers are looked up first, so a name present in both is run as a trigger.
    if (contains(oc::getattr(task, OC_STR("triggers")), name)) {
      loaded = container.attr("_load_trigger")(name, test_parameters(parameters, name));
    } else if (contains(oc::getattr(task, OC_STR("verifications")), name)) {
      loaded = container.attr("_load_verification")(name, test_parameters(parameters, name));
    } else {
      oc::raise_arg(PyExc_Exception, py::str("Cannot find '{t}'").format(py::arg("t") = name));
    }
    for (py::handle test : loaded) {
      oc::poll_signals();
      run_step(steps, test);
    }
  }
  if (PyErr_Occurred()) throw py::error_already_set();
  return py::none();
}

}  // namespace standalone
