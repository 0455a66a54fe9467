// The catalogue writer and the parallel build: OrvaneJsonEncoder.default,
// _worker and the four entry points.
#include "cataloger.hpp"

namespace cataloger {

namespace {

// Turns datafiles into JSON catalogue files. An entry point names the kinds to build, build
// constructs a builder for each datafile of those kinds and pairs it with its output path, and
// pcall then runs worker on the pairs. worker calls the builder's make, encodes its output and
// writes the text. The names here are resolved at use through LateName, not when the library
// loads.
LateName l_VersionRange("VersionRange"), l_OrvaneJsonEncoder("OrvaneJsonEncoder"),
    l_DATAFILES("DATAFILES"), l_pcall("pcall"), l_worker("_worker");

// ---------------------------------------------------------------- encoder

py::object bound_text(py::handle v) {
  // Text passes through untouched; other bounds become their str() form, so None is written as
  // "None".
  if (PyUnicode_Check(v.ptr())) return py::reinterpret_borrow<py::object>(v);
  return oc::steal(PyObject_Str(v.ptr()));
}

// Gives a version range the JSON form {"min": ..., "max": ...} with both bounds as text. Other
// objects go to the base encoder, whose default raises TypeError, so an unsupported value stops
// the dump instead of being written in some makeshift form.
py::object encoder_default(py::handle self, oc::Args& a) {
  py::handle obj = a[0];
  py::object vr = l_VersionRange();
  if (oc::check(PyObject_IsInstance(obj.ptr(), vr.ptr()))) {
    py::dict d;
    d[OC_STR("min")] = bound_text(oc::getattr(obj, OC_STR("min")));
    d[OC_STR("max")] = bound_text(oc::getattr(obj, OC_STR("max")));
    return d;
  }
  py::object base = oc::getattr(g_json(), OC_STR("JSONEncoder"));
  return base.attr("default")(self, obj);
}

// ---------------------------------------------------------------- worker

// a, b = payload, with the interpreter's unpacking errors.
void unpack_pair(py::handle payload, py::object& a, py::object& b) {
  PyObject* it = PyObject_GetIter(payload.ptr());
  if (!it) {
    // Only the TypeError of a non-iterable payload is reworded; an exception of another type
    // raised while making the iterator passes through unchanged.
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                 Py_TYPE(payload.ptr())->tp_name);
    throw py::error_already_set();
  }
  py::object iter = oc::steal(it);
  py::object got[2];
  for (int i = 0; i < 2; ++i) {
    PyObject* v = PyIter_Next(iter.ptr());
    if (!v) {
      if (PyErr_Occurred()) throw py::error_already_set();
      oc::raise(PyExc_ValueError,
                "not enough values to unpack (expected 2, got " + std::to_string(i) + ")");
    }
    got[i] = oc::steal(v);
  }
  // Asks for a third item to detect a payload that is too long. A null result may also mean the
  // iterator failed, hence the error check that follows.
  if (PyObject* extra = PyIter_Next(iter.ptr())) {
    Py_DECREF(extra);
    oc::raise(PyExc_ValueError, "too many values to unpack (expected 2)");
  }
  if (PyErr_Occurred()) throw py::error_already_set();
  // Assigned after the checks have passed, so a failed unpack leaves the caller's variables as
  // they were.
  a = got[0];
  b = got[1];
}

py::object worker(py::handle, oc::Args& a) {
  py::object builder, path;
  unpack_pair(a[0], builder, path);
  // Has to run before output is read below, since make is what fills the catalogue.
  builder.attr("make")();
  py::object os = g_os();
  py::object dir = os.attr("path").attr("dirname")(path);
  // a bare file name goes to the working directory
  if (oc::truth(dir)) {
    py::dict kw;
    // Workers for different datafiles may share an output directory, and one that exists already
    // must not count as a failure.
    kw["exist_ok"] = true;
    py::object makedirs = os.attr("makedirs");
    oc::steal(PyObject_Call(makedirs.ptr(), py::make_tuple(dir).ptr(), kw.ptr()));
  }
  py::object catalogue = builder.attr("output");
  py::dict kw;
  kw["cls"] = l_OrvaneJsonEncoder();
  // Sorted keys make the file independent of the order in which entries were recorded.
  kw["sort_keys"] = true;
  kw["indent"] = 2;
  kw["separators"] = py::make_tuple(",", ": ");
  py::object dumps = g_json().attr("dumps");
  // The text is complete before the write is called, so a catalogue that cannot be encoded raises
  // without reaching the output file.
  py::object text =
      oc::steal(PyObject_Call(dumps.ptr(), py::make_tuple(catalogue).ptr(), kw.ptr()));
  oc::write_file_whole(path, text);
  return py::none();
}

// ---------------------------------------------------------------- entry points

// Builds one payload per datafile of each kind, in the calling process,
// then runs _worker once per payload, each in a child of its own.
void build(py::handle module, std::initializer_list<const char*> kinds) {
  py::object datafiles = l_DATAFILES();
  py::list payload;
  for (const char* kind : kinds) {
    std::string k(kind);
    // These two kinds share one class, which takes the kind as a second argument to tell them
    // apart.
    bool tv = k == "triggers" || k == "verifications";
    const char* cls = k == "parsers" ? "MakeParsers"
                      : k == "apis"  ? "MakeApis"
                      : k == "ops"   ? "MakeOps"
                      : k == "clean" ? "MakeClean"
                      : k == "models" ? "MakeModels"
                                      : "MakeTriggersVerifications";
    py::object builder_class = module.attr(cls);
    each_item(getitem(datafiles, py::str(kind)), [&](py::object src, py::object out) {
      // Construction already loads the datafile for the model and testcase builders, so a broken
      // one raises here, before pcall has started any work.
      py::object builder = tv ? builder_class(src, py::str(kind)) : builder_class(src);
      payload.append(py::make_tuple(builder, out));
    });
  }
  py::dict kw;
  kw["payload"] = payload;
  py::object pcall = l_pcall();
  oc::steal(PyObject_Call(pcall.ptr(), py::make_tuple(l_worker()).ptr(), kw.ptr()));
}

py::object make_orvaneparser(py::handle m, oc::Args&) {
  build(m, {"parsers"});
  return py::none();
}

// Same kinds as make_all, without the parsers.
py::object make_orvanelibs(py::handle m, oc::Args&) {
  build(m, {"apis", "ops", "clean", "models", "triggers", "verifications"});
  return py::none();
}

py::object make_orvane(py::handle m, oc::Args&) {
  build(m, {"models", "triggers", "verifications"});
  return py::none();
}

py::object make_all(py::handle m, oc::Args&) {
  build(m, {"parsers", "apis", "ops", "clean", "models", "triggers", "verifications"});
  return py::none();
}

}  // namespace

Fill fill_encoder_default(slot_encoder_default, &encoder_default);
Fill fill_worker(slot_worker, &worker);
Fill fill_make_orvaneparser(slot_make_orvaneparser, &make_orvaneparser);
Fill fill_make_orvanelibs(slot_make_orvanelibs, &make_orvanelibs);
Fill fill_make_orvane(slot_make_orvane, &make_orvane);
Fill fill_make_all(slot_make_all, &make_all);

}  // namespace cataloger
