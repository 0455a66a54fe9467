// orvane.harness.section_finder: a container of verification sections that
// runs them one after another, or each in a forked child process, and takes
// its own result from the reporter afterwards.
#include <oc/oc.hpp>

namespace py = pybind11;

namespace {

// Each is tied to a module attribute by name in the module body below. ver_call compares the
// current value of g_run with g_own_run, so a replaced `run` is noticed.
oc::Global g_executer, g_Errored, g_DuplicateIDError, g_multiprocessing, g_run;
PyObject* g_Verifications = nullptr;  // the class itself, for super()
PyObject* g_SectionIter = nullptr;
// These two are identity marks: sections_of and ver_call compare against them to decide whether
// the built-in shortcut may stand in for the Python-level call.
PyObject* g_own_iter = nullptr;  // Verifications.__iter__ as defined here
PyObject* g_own_run = nullptr;   // the module function run as defined here
void run_section(py::handle section);

// format(value, ""): the plain text form
inline py::object plain(py::handle v) { return oc::steal(PyObject_Format(v.ptr(), nullptr)); }

// Same as super(Verifications, self). Naming the class itself, not type(self), matters for
// subclasses: with type(self) a subclass instance would find Verifications.__init__ again and
// recurse without end.
py::object super_of(py::handle self) {
  return oc::steal(PyObject_CallFunctionObjArgs((PyObject*)&PySuper_Type, g_Verifications,
                                                self.ptr(), nullptr));
}

// ---------------------------------------------------------------- iteration

// The members of `verifiers`, read through the list's own iterator once
// the first one is asked for.
py::object iter_init(py::handle self, oc::Args& a) {
  oc::setattr(self, OC_STR("container"), a[0]);
  // None marks an iteration that has not started; iter_next replaces it with the real iterator.
  oc::setattr(self, OC_STR("members"), py::none());
  return py::none();
}

py::object iter_self(py::handle self, oc::Args&) { return py::reinterpret_borrow<py::object>(self); }

py::object iter_next(py::handle self, oc::Args&) {
  py::object members = oc::getattr(self, OC_STR("members"));
  if (members.is_none()) {
    // Because the list is read only now, sections added between iter() and the first next() are
    // still included.
    py::object verifiers = oc::getattr(oc::getattr(self, OC_STR("container")), OC_STR("verifiers"));
    members = oc::steal(PyObject_GetIter(verifiers.ptr()));
    oc::setattr(self, OC_STR("members"), members);
  }
  PyObject* item = PyIter_Next(members.ptr());
  if (!item) {
    // A null from PyIter_Next means either the end or an error, and only the error indicator tells
    // them apart. Without this test a failure would look like a normal end.
    if (PyErr_Occurred()) throw py::error_already_set();
    PyErr_SetNone(PyExc_StopIteration);
    throw py::error_already_set();
  }
  return oc::steal(item);
}

// ---------------------------------------------------------------- Verifications

py::object ver_init(py::handle self, oc::Args& a) {
  py::tuple args = a.varargs();
  py::dict kwargs = a.varkw();
  py::object init = oc::getattr(super_of(self), OC_STR("__init__"));
  // The base initialiser runs first and gets the arguments unchanged, parallel_verifications
  // included, since the flag is read from kwargs and not taken out.
  oc::steal(PyObject_Call(init.ptr(), args.ptr(), kwargs.ptr()));
  PyObject* mode = PyDict_GetItemWithError(kwargs.ptr(), OC_STR("parallel_verifications"));
  // A missing key gives null with no error set and counts as False; null with an error set is a
  // real lookup failure.
  if (!mode && PyErr_Occurred()) throw py::error_already_set();
  oc::setattr(self, OC_STR("parallel_verifications"), mode ? py::handle(mode) : py::handle(Py_False));
  bool parallel = oc::truth(oc::getattr(self, OC_STR("parallel_verifications")));
  oc::setattr(self, OC_STR("__context_type__"),
      py::str(parallel ? "ParallelVerifications" : "Verifications"));
  oc::setattr(self, OC_STR("verifiers"), py::list());
  return py::none();
}

py::object ver_iter(py::handle self, oc::Args&) {
  return oc::steal(PyObject_CallOneArg(g_SectionIter, self.ptr()));
}

py::object ver_str(py::handle self, oc::Args&) {
  py::object uid = oc::getattr(self, OC_STR("uid"));
  return oc::steal(PyUnicode_FromFormat("testcase %S", uid.ptr()));
}

// iter(self); without an overriding __iter__, the members of `verifiers`
// as the container's own iteration yields them
py::object sections_of(py::handle self) {
  // Looked up on the type, as iter() does, so an __iter__ set on the instance alone has no effect.
  // If it is still the function defined here, the list is iterated directly and the
  // _VerifierIterator object is saved.
  py::object own = oc::getattr(oc::borrow((PyObject*)Py_TYPE(self.ptr())), OC_STR("__iter__"));
  if (own.ptr() == g_own_iter) {
    return oc::steal(PyObject_GetIter(oc::getattr(self, OC_STR("verifiers")).ptr()));
  }
  return oc::steal(PyObject_GetIter(self.ptr()));
}

py::object ver_call(py::handle self, oc::Args& a) {
  py::object parameters = oc::getattr(self, OC_STR("parameters"));
  // The call's keyword arguments are merged before any section starts, so forked children inherit
  // the updated parameters too.
  oc::steal(PyObject_CallMethodOneArg(parameters.ptr(), OC_STR("update"), a.varkw().ptr()));
  py::object sections = sections_of(self);
  if (oc::truth(oc::getattr(self, OC_STR("parallel_verifications")))) {
    py::list processes;
    for (PyObject* raw; (raw = PyIter_Next(sections.ptr()));) {
      py::object section = oc::steal(raw);
      oc::poll_signals();
      // The process carries the section's uid as its name, which is how the exit report below can
      // tell which section failed. Under the fork context the section reaches the child as copied
      // memory, without pickling.
      py::object process = g_multiprocessing().attr("Process")(
          py::arg("name") = plain(oc::getattr(section, OC_STR("uid"))), py::arg("target") = g_run(),
          py::arg("args") = py::make_tuple(section));
      processes.append(process);
      // Every process is started before the first join, so the sections overlap; joining inside
      // this loop would run them one by one.
      process.attr("start")();
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    py::list ended_badly;
    for (py::handle process : processes) {
      oc::poll_signals();
      process.attr("join")();
      py::object code = oc::getattr(process, OC_STR("exitcode"));
      // An exit code of 0 is the only good end. An uncaught Python exception gives 1, and a child
      // killed by signal 9 gives -9. The loop goes on after a bad end, so the remaining children
      // are still joined.
      if (oc::check(PyObject_RichCompareBool(code.ptr(), py::int_(0).ptr(), Py_NE))) {
        py::object uid = plain(oc::getattr(process, OC_STR("name")));
        ended_badly.append(
            py::str("Verification section '{}' process ended with exit code {}").format(uid, code));
      }
    }
    // Two bad ends give one reason, joined by "; ". The result is then fixed as Errored and the
    // reporter is not asked.
    if (PyList_GET_SIZE(ended_badly.ptr())) {
      py::object reason = py::str("; ").attr("join")(ended_badly);
      oc::setattr(self, OC_STR("result"), g_Errored().attr("clone")(py::arg("reason") = reason));
      return py::none();
    }
  } else {
    for (PyObject* raw; (raw = PyIter_Next(sections.ptr()));) {
      py::object section = oc::steal(raw);
      oc::poll_signals();
      py::handle target = g_run.get();
      if (target.ptr() == g_own_run) {
        run_section(section);  // the module's own run, without the call
      } else {
        oc::steal(PyObject_CallOneArg(target.ptr(), section.ptr()));
      }
    }
    if (PyErr_Occurred()) throw py::error_already_set();
  }
  // Both modes end here. What a forked child sets on its section stays in the child's memory, so
  // the result comes from the reporter's record and not from the section objects.
  py::object record = oc::getattr(oc::getattr(self, OC_STR("reporter")), OC_STR("get_section"))();
  oc::setattr(self, OC_STR("result"), record.attr("get")("result"));
  return py::none();
}

// ---------------------------------------------------------------- run

// executer.execute; from an exact module's dict when it holds the name, as
// getattr finds it there (the module type has no attribute of that name)
py::object execute_of(py::handle executer) {
  // Worked out once per process. A data descriptor on the module type would take precedence over
  // the module's dict, so the direct dict lookup is valid only if the type has no such name.
  static const bool type_free = !oc::type_lookup(&PyModule_Type, OC_STR("execute"));
  if (type_free && PyModule_CheckExact(executer.ptr())) {
    PyObject* d = PyModule_GetDict(executer.ptr());
    if (PyObject* v = d ? PyDict_GetItemWithError(d, OC_STR("execute")) : nullptr) return oc::borrow(v);
    if (PyErr_Occurred()) throw py::error_already_set();
  }
  // Also serves a module whose dict lacks the name, so a module-level __getattr__ or the usual
  // AttributeError still applies.
  return oc::getattr(executer, OC_STR("execute"));
}

void run_section(py::handle section) {
  try {
    // The section is entered as a context manager around the execution. The try encloses the whole
    // block, so a duplicate id raised on entry is caught as well as one raised while executing.
    oc::with_block(section, [&](py::handle) {
      py::object execute = execute_of(g_executer());
      oc::steal(PyObject_CallOneArg(execute.ptr(), section.ptr()));
    });
  } catch (py::error_already_set& e) {
    // A duplicate id becomes an Errored result on the section and the caller carries on. Any other
    // error propagates; in a forked child it ends the process with a non-zero exit code, which
    // ver_call reports.
    if (!e.matches(g_DuplicateIDError().ptr())) throw;
    py::object reason = py::str("Duplicate Section ID: ") + plain(oc::getattr(section, OC_STR("uid")));
    oc::setattr(section, OC_STR("result"), g_Errored().attr("clone")(py::arg("reason") = reason));
  }
}

py::object run(py::handle, oc::Args& a) {
  run_section(a[0]);
  return py::none();
}

}  // namespace

OC_MODULE(section_finder, m) {
  py::module_ mp = py::module_::import("multiprocessing");
  m.attr("mp") = mp;
  m.attr("executer") = oc::import_attr("kestro.trelvo", "executer");
  m.attr("TestContainer") = oc::import_attr("kestro.trelvo.container", "TestContainer");
  m.attr("Errored") = oc::import_attr("kestro.results", "Errored");
  m.attr("DuplicateIDError") = oc::import_attr("kestro.reporter.exceptions", "DuplicateIDError");
  // The attribute `multiprocessing` holds the fork context, while `mp` holds the module itself.
  // ver_call takes Process from the context, so children start by fork whatever the platform's
  // default method is.
  m.attr("multiprocessing") = mp.attr("get_context")("fork");
  g_executer.bind(m, "executer");
  g_Errored.bind(m, "Errored");
  g_DuplicateIDError.bind(m, "DuplicateIDError");
  g_multiprocessing.bind(m, "multiprocessing");
  g_run.bind(m, "run");

  oc::Class sections(m, "_VerifierIterator", py::tuple(),
                     "The sections of a Verifications container, read on first request.");
  sections.def<iter_init>("__init__", "container")
      .def<iter_self>("__iter__", "")
      .def<iter_next>("__next__", "");
  // The released reference is never dropped, which keeps the class alive for as long as ver_iter
  // may use the raw pointer. The same holds for the other pointers saved below.
  g_SectionIter = sections.create().release().ptr();

  oc::Class ver(m, "Verifications", py::make_tuple(m.attr("TestContainer")));
  ver.def<ver_init>("__init__", "*args, **kwargs")
      .def<ver_iter>("__iter__", "")
      .def<ver_str>("__str__", "")
      .def<ver_call>("__call__", "**parameters");
  g_Verifications = ver.finish().release().ptr();
  // Read back from the finished class, so it is the same object that sections_of finds on a
  // subclass that does not override __iter__.
  g_own_iter = PyObject_GetAttr(g_Verifications, oc::intern("__iter__"));
  if (!g_own_iter) throw py::error_already_set();

  g_own_run = oc::def_function<run>(m, "run", "section", "wrap the usual executor to provide context")
                  .release()
                  .ptr();
}
