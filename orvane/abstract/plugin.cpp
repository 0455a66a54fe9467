// orvane.abstract.plugin: the job-runner plug-in that saves the record of
// loaded abstraction packages after a job and merges it back before one.
#include <oc/oc.hpp>

#include <unordered_set>

namespace py = pybind11;

namespace {

// Each of these is tied to a module attribute by a bind call in OC_MODULE, so none may be used
// before the module body has run.
oc::Global g_os, g_yaml, g_open, g_logger, g_DictProxy, g_BaseProxy, g_AbstractTree;
// Bound to the published fix_loaded_packages. Recursion into nested mappings and post_job both
// call it this way, because the C++ function itself takes an oc::Args.
oc::Global g_fix;

// Interned names filled by init_names and null until then. Some serve as attribute names, others
// (commands, default_revision) as dictionary keys.
PyObject* s_items;
PyObject* s_setdefault;
PyObject* s_append;
PyObject* s_commands;
PyObject* s_runtime;
PyObject* s_args;
PyObject* s_job;
PyObject* s_FILENAME;
PyObject* s_default_revision;

// o.setdefault(key, fresh), with dict's own for plain dictionaries.
py::object setdefault(py::handle o, py::handle key, py::handle fresh) {
  // Only exact dicts take the direct route, so a subclass with its own setdefault still has it
  // called. PyDict_SetDefault returns a borrowed reference, hence the borrow.
  if (PyDict_CheckExact(o.ptr())) {
    return oc::borrow(oc::check(PyDict_SetDefault(o.ptr(), key.ptr(), fresh.ptr())));
  }
  return o.attr(s_setdefault)(key, fresh);
}

// ---------------------------------------------------------------- record

py::object fix_loaded_packages(py::handle, oc::Args& a) {
  oc::RecursionGuard guard(" while fixing the loaded packages");
  py::dict result;
  // uid lists this call made; a list carried over from the input is
  // copied before the first uid is added, so the input stays as it was
  std::unordered_set<PyObject*> own;
  std::vector<py::object> held;  // keeps `own` lists alive, so no address is reused
  // Calls the items method instead of PyDict_Items because the input may be a DictProxy, which is
  // not a dict.
  py::object items = oc::steal(PyObject_CallMethodNoArgs(a[0].ptr(), s_items));
  py::object proxy = g_DictProxy();  // held across isinstance checks
  for (py::handle item : items) {
    oc::poll_signals();
    py::object key = item[py::int_(0)];
    py::object value = item[py::int_(1)];
    // A mapping value is tested before the key's shape, so an entry with a three-part tuple key
    // and a mapping value keeps its key and only has its value fixed.
    if (PyDict_Check(value.ptr()) || oc::isinstance(value, proxy)) {
      result[key] = g_fix()(value);
    } else if (PyTuple_Check(key.ptr()) && PyTuple_GET_SIZE(key.ptr()) == 3) {
      py::handle feature = PyTuple_GET_ITEM(key.ptr(), 0);
      py::handle command = PyTuple_GET_ITEM(key.ptr(), 1);
      py::handle uid = PyTuple_GET_ITEM(key.ptr(), 2);
      // Inside one level, keys ('parser', 'show version', 'u1') and ('parser', 'show version',
      // 'u2') both land in result['parser']['commands']['show version'], giving ['u1', 'u2']. The
      // value stored under such a key is dropped.
      py::object entry = setdefault(result, feature, py::dict());
      py::object commands = setdefault(entry, s_commands, py::dict());
      py::list fresh;
      py::object uids = setdefault(commands, command, fresh);
      // Getting the very object passed as default means this is the first uid for the command, so
      // the list is ours and may be appended to freely.
      if (uids.ptr() == fresh.ptr()) {
        own.insert(uids.ptr());
        held.push_back(uids);
      } else if (PyList_Check(uids.ptr()) && !own.count(uids.ptr())) {
        uids = oc::steal(PySequence_List(uids.ptr()));
        oc::check(PyObject_SetItem(commands.ptr(), command.ptr(), uids.ptr()));
        own.insert(uids.ptr());
        held.push_back(uids);
      }
      // A list subclass was turned into a plain list by the copy above, so only values that are
      // not lists at all reach the append method.
      if (PyList_CheckExact(uids.ptr())) {
        oc::check(PyList_Append(uids.ptr(), uid.ptr()));
      } else {
        uids.attr(s_append)(uid);
      }
    } else {
      result[key] = value;
    }
  }
  return result;
}

// The record as the YAML safe loader reads it back: proxies become their
// referents, tuples sequences, and tuple keys their text form (the safe
// loader refuses sequence keys).
py::object safe_form(py::handle o) {
  oc::RecursionGuard guard(" while writing the revisions file");
  // Tested before the dict check because a proxy is not itself a dict. The referent goes through
  // safe_form again since it can hold further proxies.
  if (oc::isinstance(o, g_BaseProxy.get())) {
    return safe_form(o.attr("_getvalue")());
  }
  if (PyDict_Check(o.ptr())) {
    py::dict out;
    // PyDict_Items builds a separate list, so code run during the recursion cannot disturb the
    // iteration by changing the dictionary.
    py::object items = oc::steal(PyDict_Items(o.ptr()));
    for (py::handle kv : items) {
      oc::poll_signals();
      py::object k = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(kv.ptr(), 0));
      // A key ('a', 1) becomes the text "('a', 1)"; other keys are kept as they are.
      if (PyTuple_Check(k.ptr())) k = py::str(k);
      out[k] = safe_form(PyTuple_GET_ITEM(kv.ptr(), 1));
    }
    return out;
  }
  if (PyList_Check(o.ptr()) || PyTuple_Check(o.ptr())) {
    py::list out;
    for (py::handle v : o) {
      oc::poll_signals();
      out.append(safe_form(v));
    }
    return out;
  }
  // Anything else passes through untouched, and a type YAML cannot express is left for SafeDumper
  // to reject.
  return py::reinterpret_borrow<py::object>(o);
}

// ---------------------------------------------------------------- files

// o.method(arg) while another error is on its way: its own error is dropped.
void quietly(py::handle o, const char* method, py::handle arg = py::handle()) {
  PyObject* r = arg ? PyObject_CallMethod(o.ptr(), method, "O", arg.ptr())
                    : PyObject_CallMethod(o.ptr(), method, nullptr);
  // Callers sit in catch blocks, where error_already_set has already taken the first error out of
  // the interpreter, so this clears only the error of the call just made.
  if (!r) PyErr_Clear();
  Py_XDECREF(r);
}

// Write `text` to `path` through a temporary file in the same folder and a
// rename, so readers never see a partial file.
void write_atomic(py::handle path, py::handle text, bool log_text) {
  py::object os = g_os();
  py::object ospath = os.attr("path");
  py::object folder = ospath.attr("dirname")(path);
  py::object base = ospath.attr("basename")(path);
  // Six random bytes give twelve hex digits, so job.abstract is written as .job.abstract.<12
  // digits>.tmp.
  py::object suffix = os.attr("urandom")(6).attr("hex")();
  py::object tmp_name = py::str(".{}.{}.tmp").format(base, suffix);
  py::object tmp = ospath.attr("join")(folder, tmp_name);
  // O_EXCL makes the open fail when the name already exists, so another writer's temporary file is
  // not overwritten.
  py::object flags = os.attr("O_WRONLY") | os.attr("O_CREAT") | os.attr("O_EXCL");
  // Stands outside the try block: when this open fails, nothing was created here and nothing must
  // be unlinked. The mode is narrowed by the process umask.
  py::object fd = os.attr("open")(tmp, flags, 0666);
  try {
    py::object f = g_open()(fd, "w", py::arg("encoding") = "utf-8");
    try {
      if (log_text) g_logger().attr("debug")(text);
      f.attr("write")(text);
      // flush hands Python's buffer to the system and fsync then puts it on disk. Both must come
      // before the rename, or a crash could leave the final name on incomplete data.
      f.attr("flush")();
      os.attr("fsync")(f.attr("fileno")());
    } catch (py::error_already_set&) {
      quietly(f, "close");
      throw;
    }
    // Closed before the rename, and outside the inner try so that a failing close is not repeated;
    // the outer handler still removes the temporary file.
    f.attr("close")();
    os.attr("replace")(tmp, path);
  } catch (py::error_already_set&) {
    // Reached only when the rename did not succeed, so `path` still has its earlier content, if it
    // had one.
    quietly(os, "unlink", tmp);
    throw;
  }
}

// The revisions file's mapping, or None for an empty document.
py::object read_revisions(py::handle path) {
  py::object yaml = g_yaml();
  py::object f = g_open()(path, "r", py::arg("encoding") = "utf-8");
  py::object data;
  try {
    // SafeLoader builds plain YAML types only and refuses tags that would construct other Python
    // objects.
    data = yaml.attr("load")(f, py::arg("Loader") = yaml.attr("SafeLoader"));
  } catch (py::error_already_set&) {
    quietly(f, "close");
    throw;
  }
  f.attr("close")();
  // A document such as "- a" loads as a list and is refused here with the path and type name,
  // before pre_job can pass it to update.
  if (!data.is_none() && !PyDict_Check(data.ptr())) {
    py::object kind = py::reinterpret_borrow<py::object>((PyObject*)Py_TYPE(data.ptr())).attr("__name__");
    oc::raise_arg(PyExc_ValueError,
                  py::str("Revisions file {!r} holds a {}, not a mapping").format(path, kind));
  }
  return data;
}

// ---------------------------------------------------------------- plug-in

py::object configure_parser(py::handle, oc::Args& a) {
  py::object group = a[0].attr("add_argument_group")("Abstract");
  // Legacy mode changes only the spelling of the options. The dest names stay the same, so pre_job
  // and post_job read the same attributes in both modes.
  bool legacy = oc::truth(a[1]);
  py::object add = group.attr("add_argument");
  py::object str_type = py::reinterpret_borrow<py::object>((PyObject*)&PyUnicode_Type);
  add(legacy ? "-abstract_file" : "--abstract-file", py::arg("dest") = "abstract_packages",
      py::arg("action") = "store", py::arg("type") = str_type, py::arg("metavar") = "",
      py::arg("help") = "Specify revisions file location");
  py::list revisions;
  revisions.append("latest");
  revisions.append("earliest");
  revisions.append("<any>");
  // The metavar only shapes the help text; without choices, argparse accepts any string. An
  // omitted option arrives as None, which post_job uses to tell that no revision was asked for.
  add(legacy ? "-abstract_revision" : "--abstract-revision", py::arg("dest") = "abstract_revision",
      py::arg("type") = str_type, py::arg("metavar") = revisions,
      py::arg("help") = "Use initial implementation of packages");
  add(legacy ? "-abstract_save_to_job_folder" : "--abstract-save-to-job-folder",
      py::arg("dest") = "abstract_save_to_job_folder", py::arg("action") = "store_true",
      py::arg("help") = "Saves abstract revisions file to job folder for automatic discovery");
  return group;
}

// The folder part of the job's file. A bare "job.py" gives an empty text, and joining a name to
// that yields a path relative to the current directory.
py::object job_folder(py::handle runtime) {
  py::object file = oc::getattr(oc::getattr(runtime, s_job), oc::intern("file"));
  return g_os().attr("path").attr("dirname")(file);
}

// Uses the file given on the command line or, failing that, one named after the job beside the job
// file. It must run before post_job, which reads the FILENAME set here.
py::object pre_job(py::handle self, oc::Args&) {
  py::object runtime = oc::getattr(self, s_runtime);
  py::object name =
      oc::steal(PyObject_Str(oc::getattr(oc::getattr(runtime, s_job), oc::intern("name")).ptr()));
  py::object filename = name + py::str(".abstract");
  // Set ahead of the early returns, because post_job needs it even when there is nothing to load.
  oc::check(PyObject_SetAttr(self.ptr(), s_FILENAME, filename.ptr()));

  py::object path = oc::getattr(oc::getattr(runtime, s_args), oc::intern("abstract_packages"));
  // Only the file beside the job is optional. A path given by the user is not tested, so a missing
  // file raises when it is opened.
  if (!oc::truth(path)) {
    py::object ospath = g_os().attr("path");
    py::object beside = ospath.attr("join")(job_folder(runtime), filename);
    if (!oc::truth(ospath.attr("isfile")(beside))) return py::none();
    g_logger().attr("info")(py::str("Found ") + filename + py::str(" alongside job file; Using it"));
    path = beside;
  }
  py::object data = read_revisions(path);
  if (data.is_none()) return py::none();  // an empty file holds no record
  py::object record = oc::getattr(g_AbstractTree(), oc::intern("loaded_packages"));
  // Merges at the top level only: with dict's update, a saved 'features' mapping replaces the
  // record's whole 'features' value.
  record.attr("update")(data);
  return py::none();
}

// Builds the full YAML text before touching the disk, so a value that cannot be dumped leaves
// earlier revisions files as they were.
py::object post_job(py::handle self, oc::Args&) {
  py::object runtime = oc::getattr(self, s_runtime);
  py::object args = oc::getattr(runtime, s_args);
  py::object logger = g_logger();
  py::object record;
  try {
    py::object loaded = oc::getattr(g_AbstractTree(), oc::intern("loaded_packages"));
    // The fixed record is a new dictionary, so setting default_revision below does not alter the
    // live one.
    record = g_fix()(loaded);
  } catch (py::error_already_set& e) {
    // A proxied record is read over a connection to its manager process. If that connection is
    // broken, the job ends with a warning and no file; other errors propagate.
    if (!e.matches(PyExc_BrokenPipeError)) throw;
    py::object exc = oc::caught(e);
    logger.attr("warning")(py::str("Failed to save Abstract Tree: ") + py::str(exc));
    return py::none();
  }

  // The command line wins, then the recorded value, then "latest". A recorded 'earliest' survives
  // when the option is omitted and is replaced when it is given.
  py::object revision = oc::getattr(args, oc::intern("abstract_revision"));
  py::object key = py::reinterpret_borrow<py::object>(s_default_revision);
  if (oc::truth(revision)) {
    record[key] = revision;
  } else if (record.attr("get")(key).is_none()) {
    record[key] = py::str("latest");
  }

  py::object yaml = g_yaml();
  py::object text = yaml.attr("dump")(safe_form(record), py::arg("Dumper") = yaml.attr("SafeDumper"));

  py::object filename = oc::getattr(self, s_FILENAME);
  py::object join = g_os().attr("path").attr("join");
  logger.attr("info")("Saving Abstract Tree...");
  write_atomic(join(oc::getattr(runtime, oc::intern("directory")), filename), text, true);
  // This copy has the name and place pre_job searches, so a later run of the job picks it up
  // without an option. It is written only after the first copy succeeded, and its text is not
  // logged again.
  if (oc::truth(oc::getattr(args, oc::intern("abstract_save_to_job_folder")))) {
    logger.attr("info")("Saving Abstract Tree to job folder...");
    write_atomic(join(job_folder(runtime), filename), text, false);
  }
  logger.attr("info")("Abstract Tree saved");
  return py::none();
}

void init_names() {
  s_items = oc::intern("items");
  s_setdefault = oc::intern("setdefault");
  s_append = oc::intern("append");
  s_commands = oc::intern("commands");
  s_runtime = oc::intern("runtime");
  s_args = oc::intern("args");
  s_job = oc::intern("job");
  s_FILENAME = oc::intern("FILENAME");
  s_default_revision = oc::intern("default_revision");
}

}  // namespace

OC_MODULE(plugin, m) {
  init_names();
  m.attr("os") = py::module_::import("os");
  m.attr("yaml") = py::module_::import("yaml");
  m.attr("logging") = py::module_::import("logging");
  py::module_ managers = py::module_::import("multiprocessing.managers");
  m.attr("DictProxy") = managers.attr("DictProxy");
  m.attr("BaseProxy") = managers.attr("BaseProxy");
  m.attr("BasePlugin") = oc::import_attr("kestro.runvel.plugins.bases", "BasePlugin");
  m.attr("AbstractTree") = oc::import_attr("orvane.abstract.package", "AbstractTree");
  m.attr("logger") = m.attr("logging").attr("getLogger")("orvane.abstract.plugin");
  g_os.bind(m, "os");
  g_yaml.bind(m, "yaml");
  g_open.bind(m, "open");
  g_logger.bind(m, "logger");
  g_DictProxy.bind(m, "DictProxy");
  g_BaseProxy.bind(m, "BaseProxy");
  g_AbstractTree.bind(m, "AbstractTree");

  oc::def_function<fix_loaded_packages>(
      m, "fix_loaded_packages", "loaded_packages",
      "Fixes the loaded packages dictionary to be yaml serializable\n\n"
      "A record such as\n\n"
      "    {'default_revision': 'latest', 'version': 1,\n"
      "     'features': {('parser', 'show version', '|vexa||||||1'): True}}\n\n"
      "becomes\n\n"
      "    {'default_revision': 'latest', 'version': 1,\n"
      "     'features': {'parser': {'commands': {'show version': ['|vexa||||||1']}}}}");
  // Bound here and not with the others, because the attribute exists only once def_function has
  // run.
  g_fix.bind(m, "fix_loaded_packages");

  oc::Class plugin(m, "AbstractPlugin", py::make_tuple(m.attr("BasePlugin")),
                   "Saves the record of loaded abstraction packages after a job and merges "
                   "a saved record back before one.");
  plugin.def_classmethod<configure_parser>("configure_parser", "parser, legacy_cli=False",
                                           "Add the revisions file options.")
      .def<pre_job>("pre_job", "", "Merge the revisions file into the record.")
      .def<post_job>("post_job", "", "Save the record as the revisions file.");
  py::object cls = plugin.finish();

  // Holds the class object itself, so it can be built only after finish().
  py::dict entry;
  entry["class"] = cls;
  entry["enabled"] = py::bool_(true);
  entry["kwargs"] = py::dict();
  entry["module"] = py::str("orvane.abstract.plugin");
  entry["name"] = py::str("AbstractPlugin");
  py::dict plugins;
  plugins["AbstractPlugin"] = entry;
  py::dict declaration;
  declaration["plugins"] = plugins;
  m.attr("abstract_plugin") = declaration;
}
