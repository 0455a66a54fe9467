// orvane.harness.standalone: the container's run order, section uids and
// iteration.
#include "standalone.hpp"

namespace standalone {

namespace {

py::object from_class(py::handle given, py::handle cls, PyObject* name) {
  // An explicit value wins only if it is truthy, so None and an empty list both fall back to the
  // class attribute, and then to a fresh empty list.
  if (oc::truth(given)) return py::reinterpret_borrow<py::object>(given);
  py::object own = oc::attr_or_null(cls, name);
  return own ? own : py::object(py::list());
}

void extend(py::handle seq, py::handle more) {
  // Assigning to the empty slice [n:n] at the end appends all items in one step. PyList_GET_SIZE
  // does no type check, so seq must be a real list.
  Py_ssize_t n = PyList_GET_SIZE(seq.ptr());
  oc::check(PyList_SetSlice(seq.ptr(), n, n, more.ptr()));
}

// `for s in test: s.uid = "{prefix}_{s.uid}"; result.append(s)`
void relabel(py::handle test, py::handle prefix, py::handle result) {
  py::object it = oc::steal(PyObject_GetIter(test.ptr()));
  for (PyObject* raw; (raw = PyIter_Next(it.ptr()));) {
    py::object section = oc::steal(raw);
    oc::poll_signals();
    // With prefix "Trig" and uid "setup" the section becomes "Trig_setup". The section object
    // itself is changed, not a copy.
    oc::setattr(section, OC_STR("uid"), joined(prefix, "_", oc::getattr(section, OC_STR("uid"))));
    oc::check(PyList_Append(result.ptr(), section.ptr()));
  }
  if (PyErr_Occurred()) throw py::error_already_set();
}

void add_trigger(py::handle self, py::handle seq, py::handle name) {
  // Called through self so that a subclass can override the loading. No name is passed on, so the
  // prefix is the uid of the loaded test case.
  py::object loaded = self.attr(OC_STR("_load_trigger"))(name);
  extend(seq, self.attr(OC_STR("_name_expander"))(loaded));
}

void add_verification(py::handle self, py::handle seq, py::handle name) {
  py::object loaded = self.attr(OC_STR("_load_verification"))(name);
  // Here the name goes along and becomes the prefix, but name_expander uses it only if a single
  // test case was loaded, not a list.
  extend(seq, self.attr(OC_STR("_name_expander"))(loaded, name));
}

// Steps 1 to 3 of the iteration: the whole numbered sequence.
py::object build_sequence(py::handle self) {
  py::object cls = oc::getattr(self, OC_STR("_cls"));
  // Without a user class there are no local sections, and an empty dict lets the sorter run
  // unchanged.
  py::object local = oc::truth(cls) ? self.attr(OC_STR("_local_sections"))() : py::object(py::dict());
  py::dict kw;
  kw["triggers"] = oc::getattr(self, OC_STR("triggers"));
  kw["verifications"] = oc::getattr(self, OC_STR("verifications"));
  kw["order"] = oc::getattr(self, OC_STR("order"));
  kw["local"] = local;
  py::object sorted = call_kw(oc::getattr(self, OC_STR("sorter")), py::tuple(), kw);
  // Copied into a new list, so a sorter override may return any iterable and the indexed loop
  // below still works.
  py::object seq = oc::steal(PySequence_List(sorted.ptr()));
  for (Py_ssize_t p = 0; p < PyList_GET_SIZE(seq.ptr()); ++p) {
    py::object section = oc::borrow(PyList_GET_ITEM(seq.ptr(), p));
    // Numbers start at 1 and follow the final run order: "V_check" in first place becomes
    // "V_check.1". Repeated runs of one verification thereby get different uids, which is why this
    // waits until the whole order is known.
    oc::setattr(section, OC_STR("uid"), joined(oc::getattr(section, OC_STR("uid")), ".", py::int_(p + 1)));
  }
  return seq;
}

// Steps 4.1 and 4.2, just before `section` is handed out.
void prepare(py::handle self, py::handle section) {
  py::object parameters = oc::getattr(section, OC_STR("parameters"));
  if (contains(parameters, OC_STR("uut"))) {
    // Copied as each section is handed out, not while the sequence is built, so the container's
    // uut follows the current section. Doing it up front would leave the last section's device in
    // place for the whole run.
    set_item(oc::getattr(self, OC_STR("parameters")), py::handle(OC_STR("uut")), item(parameters, OC_STR("uut")));
  }
  if (contains(parameters, OC_STR("timeout"))) {
    py::object timeout = item(parameters, OC_STR("timeout"));
    py::object timeout_cls = g_Timeout();
    // A ready Timeout is kept as it is. Anything else is read like a mapping, with 0 for a missing
    // value: {"max_time": 60} becomes Timeout(max_time=60, interval=0).
    if (!oc::check(PyObject_IsInstance(timeout.ptr(), timeout_cls.ptr()))) {
      py::object get = oc::getattr(timeout, OC_STR("get"));
      py::dict kw;
      kw["max_time"] = get("max_time", 0);
      kw["interval"] = get("interval", 0);
      set_item(parameters, py::handle(OC_STR("timeout")), call_kw(timeout_cls, py::tuple(), kw));
    }
  }
}

}  // namespace

py::object container_init(py::handle self, oc::Args& a) {
  py::handle cls = a[0];
  py::object sup = oc::steal(
      PyObject_CallFunctionObjArgs((PyObject*)&PySuper_Type, g_containers_cls, self.ptr(), nullptr));
  // The base initialiser runs before the attributes below are set, so it cannot rely on _cls,
  // triggers, verifications or order.
  call_kw(oc::getattr(sup, OC_STR("__init__")), a.varargs(), a.varkw());
  oc::setattr(self, OC_STR("_cls"), cls);
  oc::setattr(self, OC_STR("verifications"), from_class(a[1], cls, OC_STR("verifications")));
  oc::setattr(self, OC_STR("triggers"), from_class(a[2], cls, OC_STR("triggers")));
  oc::setattr(self, OC_STR("order"), from_class(a[3], cls, OC_STR("order")));
  return py::none();
}

py::object name_expander(py::handle, oc::Args& a) {
  py::handle container = a[0], name = a[1];
  py::list result;
  // For a list, each test case prefixes its own sections with its own uid and the given name is
  // ignored. The result is one flat list in either case.
  if (PyList_Check(container.ptr())) {
    py::object it = oc::steal(PyObject_GetIter(container.ptr()));
    for (PyObject* raw; (raw = PyIter_Next(it.ptr()));) {
      py::object test = oc::steal(raw);
      oc::poll_signals();
      relabel(test, oc::getattr(test, OC_STR("uid")), result);
    }
    if (PyErr_Occurred()) throw py::error_already_set();
  } else {
    py::object prefix = oc::truth(name) ? py::reinterpret_borrow<py::object>(name)
                                    : oc::getattr(container, OC_STR("uid"));
    relabel(container, prefix, result);
  }
  return result;
}

py::object sorter(py::handle self, oc::Args& a) {
  py::handle triggers = a[0], verifications = a[1], local = a[2], order = a[3];
  py::list seq;
  // The verifications are loaded anew on each call, so every round gets its own sections from
  // _load_verification.
  auto every_verification = [&] {
    for (py::handle v : verifications) {
      oc::poll_signals();
      add_verification(self, seq, v);
    }
  };
  // Without an order, the verifications run before the first trigger and after each one: triggers
  // [T1, T2] with verification V give V, T1, V, T2, V. With no triggers they run once.
  if (!oc::truth(order)) {
    for (py::handle t : triggers) {
      oc::poll_signals();
      every_verification();
      add_trigger(self, seq, t);
    }
    every_verification();
    return seq;
  }
  for (py::handle i : order) {
    oc::poll_signals();
    // A name is looked up among triggers, then verifications, then local sections, so one that
    // occurs in several groups means the earliest of these.
    if (contains(triggers, i)) {
      add_trigger(self, seq, i);
    } else if (contains(verifications, i)) {
      add_verification(self, seq, i);
    } else if (contains(local, i)) {
      extend(seq, item(local, i));
    } else {
      oc::raise_arg(PyExc_Exception, py::str("No idea what is '{i}").format(py::arg("i") = i));
    }
  }
  return seq;
}

py::object local_sections(py::handle self, oc::Args&) {
  py::dict local;
  py::dict kw;
  // _default makes standalone_new return an ordinary instance of the user's class. Without it the
  // call would build another container in place of the instance.
  kw["_default"] = py::bool_(true);
  kw["parent"] = self;
  py::object instance = call_kw(oc::getattr(self, OC_STR("_cls")), py::tuple(), kw);
  py::object it = oc::steal(PyObject_GetIter(instance.ptr()));
  for (PyObject* raw; (raw = PyIter_Next(it.ptr()));) {
    py::object section = oc::steal(raw);
    oc::poll_signals();
    // The key is the function's name and not the section's uid, so this is the name to use in
    // `order`. Several sections made from one function collect in one list.
    py::object name = oc::getattr(oc::getattr(section, OC_STR("function")), OC_STR("__name__"));
    py::list fresh;
    PyObject* held = oc::check(PyDict_SetDefault(local.ptr(), name.ptr(), fresh.ptr()));
    py::object sections = oc::borrow(held);
    if (PyList_CheckExact(sections.ptr())) {
      oc::check(PyList_Append(sections.ptr(), section.ptr()));
    } else {
      sections.attr("append")(section);
    }
  }
  if (PyErr_Occurred()) throw py::error_already_set();
  return local;
}

py::object container_iter(py::handle self, oc::Args&) {
  return oc::steal(PyObject_CallOneArg(g_iterator_cls, self.ptr()));
}

// ---------------------------------------------------------------- iterator

py::object iter_init(py::handle self, oc::Args& a) {
  oc::setattr(self, OC_STR("container"), a[0]);
  // None means not loaded yet, while an empty list means there is nothing left to give; iter_next
  // depends on the difference.
  oc::setattr(self, OC_STR("sections"), py::none());
  oc::setattr(self, OC_STR("position"), py::int_(0));
  return py::none();
}

py::object iter_self(py::handle self, oc::Args&) { return py::reinterpret_borrow<py::object>(self); }

py::object iter_next(py::handle self, oc::Args&) {
  py::object container = oc::getattr(self, OC_STR("container"));
  py::object seq = oc::getattr(self, OC_STR("sections"));
  if (seq.is_none()) {
    // an error while loading ends the iteration, as it ends a generator
    oc::setattr(self, OC_STR("sections"), py::list());
    seq = build_sequence(container);
    oc::setattr(self, OC_STR("sections"), seq);
  }
  Py_ssize_t pos = PyLong_AsSsize_t(oc::getattr(self, OC_STR("position")).ptr());
  if (pos == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (!PyList_Check(seq.ptr()) || pos >= PyList_GET_SIZE(seq.ptr())) {
    PyErr_SetNone(PyExc_StopIteration);
    throw py::error_already_set();
  }
  py::object section = oc::borrow(PyList_GET_ITEM(seq.ptr(), pos));
  // Advanced before prepare runs, so the position already points past this section if that step
  // fails.
  oc::setattr(self, OC_STR("position"), py::int_(pos + 1));
  try {
    prepare(container, section);
  } catch (py::error_already_set&) {
    // Emptying the list makes each later request end with StopIteration, so a failed preparation
    // stops the run's remaining sections too.
    oc::setattr(self, OC_STR("sections"), py::list());
    throw;
  }
  return section;
}

}  // namespace standalone
