// The walker frame and the package walks: constructors, make, the three
// _recursive_find and the module-name rule.
#include "cataloger.hpp"

namespace cataloger {

namespace {

// ---------------------------------------------------------------- constructors

py::object load_datafile(py::handle path) {
  return load_with(path, g_yaml().attr("safe_load"));
}

// A text is loaded as a YAML path, a mapping taken as it is; anything else
// is not stored.
void store_datafile(py::handle self, py::handle datafile) {
  if (PyUnicode_Check(datafile.ptr())) {
    py::setattr(self, "datafile", load_datafile(datafile));
  } else if (PyDict_Check(datafile.ptr())) {
    py::setattr(self, "datafile", datafile);
  }
}

// Gives each walker its own dict. "token_order" is absent at first and appears when read_tokens
// meets a package that defines it; legacy_tokens depends on that difference.
void start_output(py::handle self) {
  py::dict out;
  out[OC_STR("tokens")] = py::dict();
  oc::check(PyObject_SetAttr(self.ptr(), OC_STR("output"), out.ptr()));
}

// PACKAGE_LOCATIONS[kind]; with `trim`, a location whose last three
// characters are "src" loses its last three "/"-separated parts.
void set_location(py::handle self, const char* kind, bool trim) {
  py::object loc = getitem(g_PACKAGE_LOCATIONS(), py::str(kind));
  if (trim) {
    // The test looks at characters but the cut is made by parts: "a/b/c/d/src" ends in "src",
    // splits into five parts and keeps the first two, giving "a/b". With three parts or fewer the
    // result is an empty text.
    py::object tail = getitem(loc, py::slice(py::int_(-3), py::none(), py::none()));
    if (oc::check(PyObject_RichCompareBool(tail.ptr(), OC_STR("src"), Py_EQ))) {
      py::object parts = loc.attr("split")("/");
      py::object kept = getitem(parts, py::slice(py::none(), py::int_(-3), py::none()));
      loc = py::str("/").attr("join")(kept);
    }
  }
  py::setattr(self, "package_location", loc);
}

// ---------------------------------------------------------------- make

enum Walker { PARSERS, APIS, OPS };

py::object make(py::handle self, Walker kind) {
  py::object datafile = oc::getattr(self, OC_STR("datafile"));
  if (!contains(datafile, OC_STR("root_directories"))) return py::dict();
  py::object roots = getitem(datafile, OC_STR("root_directories"));
  each_item(roots, [&](py::object name, py::object entry) {
    py::object text = text_of(name);
    g_log().attr("info")(oc::steal(PyUnicode_FromFormat("Learning '%U'", text.ptr())));
    // root and module_loc have to be set before the walk starts, because module_name_of reads both
    // to turn a path into a module name. They are replaced for each root, so after make they
    // describe the last one.
    py::setattr(self, "root", entry);
    py::setattr(self, "package", getitem(entry, OC_STR("root")));
    py::object module = g_importlib().attr("import_module")(getitem(entry, OC_STR("root")));
    // The walk covers the first directory of the package's __path__; further ones, as a namespace
    // package can have, are not visited.
    py::object loc = getitem(oc::getattr(module, OC_STR("__path__")), py::int_(0));
    py::setattr(self, "module_loc", loc);
    py::object path = g_pathlib().attr("Path")(loc);
    // Fetched from the instance, so a subclass can replace the walk. The parsers' walk gets no
    // token list and relies on the default of its second argument.
    py::object walk = oc::getattr(self, OC_STR("_recursive_find"));
    if (kind == PARSERS)
      walk(path);
    else
      walk(path, py::list());
  });
  // Sorted after the last root, since the roots add to the same lists.
  py::object toks = getitem(oc::getattr(self, OC_STR("output")), OC_STR("tokens"));
  py::object keys = oc::steal(PySequence_List(toks.ptr()));
  for (Py_ssize_t i = 0, n = PyList_GET_SIZE(keys.ptr()); i < n; ++i) {
    oc::poll_signals();
    py::object k = oc::borrow(PyList_GET_ITEM(keys.ptr(), i));
    setitem(toks, k, sorted_list(getitem(toks, k)));
  }
  return py::none();
}

// ---------------------------------------------------------------- the walk

// The level's tokens of a legacy token: the name after the greatest
// position in token_order of the names of the levels above.
py::object legacy_tokens(py::handle self, py::handle name, py::handle legacy, py::handle levels) {
  // Works out which name a legacy token stands for. With token_order [p, q, r] and levels above
  // that used p and then q, the greatest positions are 0 and 1, so pos ends at 1 and the result is
  // {r: legacy.val}. With no levels pos stays -1 and the first name, p, is taken. pos + 1 must
  // still lie inside token_order.
  py::object out = oc::getattr(self, OC_STR("output"));
  if (!contains(out, OC_STR("token_order"))) {
    py::object mod = text_of(name), tok = text_of(legacy);
    oc::raise_arg(PyExc_KeyError,
                  oc::steal(PyUnicode_FromFormat(
                      "Abstract package not found before abstract module %U - no "
                      "token_order available for legacy token %U",
                      mod.ptr(), tok.ptr())));
  }
  py::object order = getitem(out, OC_STR("token_order"));
  Py_ssize_t pos = -1;
  Py_ssize_t nlevels = PyList_GET_SIZE(levels.ptr());
  if (nlevels) {
    py::object index = oc::getattr(order, OC_STR("index"));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(levels.ptr()); ++i, oc::poll_signals()) {
      py::object step = oc::borrow(PyList_GET_ITEM(levels.ptr(), i));
      py::object names = getitem(step, OC_STR("tokens"));
      bool any = false;
      Py_ssize_t best = 0;
      for (py::handle tname : names) {
        oc::poll_signals();
        Py_ssize_t at = PyLong_AsSsize_t(index(tname).ptr());
        if (at == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (!any || at > best) best = at;
        any = true;
      }
      // A level above without names gives no position to continue from, so it raises the error
      // that Python's max() would.
      if (!any) oc::raise(PyExc_ValueError, "max() arg is an empty sequence");
      if (i == 0 || best > pos) pos = best;
    }
  }
  py::dict matches;
  matches[getitem(order, py::int_(pos + 1))] = oc::getattr(legacy, OC_STR("val"));
  return matches;
}

// Steps 3 to 5 of a directory: import its module, keep the package's
// token order, append the directory's token level.
void read_tokens(py::handle self, py::handle item, py::handle name, py::handle levels) {
  py::object module = g_importlib().attr("import_module")(name);
  if (py::object pkg = oc::attr_or_null(module, OC_STR("__abstract_pkg"))) {
    // Stored before the token is looked at, because legacy_tokens reads it, possibly for this same
    // module. A package met later replaces the order.
    setitem(oc::getattr(self, OC_STR("output")), OC_STR("token_order"), oc::getattr(pkg, OC_STR("order")));
  }
  if (py::object token = oc::attr_or_null(module, OC_STR("__abstract_token"))) {
    py::object matches = oc::getattr(token, OC_STR("matches"));
    py::object legacy = oc::getattr(token, OC_STR("legacy"));
    // The legacy value counts only where matches is empty; explicit matches win.
    if (!oc::truth(matches) && oc::truth(legacy)) matches = legacy_tokens(self, name, legacy, levels);
    // The shape record_entry reads: one folder name and the tokens that belong to it. A module
    // without __abstract_token adds no level, so its directory does not show up in the recorded
    // path.
    py::dict step;
    step[OC_STR("dir")] = oc::getattr(item, OC_STR("name"));
    step[OC_STR("tokens")] = matches;
    oc::check(PyList_Append(levels.ptr(), step.ptr()));
  }
}

bool handed_on(py::handle name) {
  // ends in ".py" after at least one other character
  if (!PyUnicode_Check(name.ptr())) return false;
  Py_ssize_t n = PyUnicode_GET_LENGTH(name.ptr());
  // The length test turns down a file named just ".py": its length is 3, while "a.py" has 4.
  return n > 3 && PyUnicode_Tailmatch(name.ptr(), OC_STR(".py"), 0, n, 1) == 1;
}

py::object recursive_find(py::handle self, oc::Args& a, Walker kind) {
  oc::RecursionGuard guard(" while walking a package");
  py::handle item = a[0], tokens = a[1];
  py::object name = module_name_of(self, item);
  // Copied so that a directory's own level reaches its descendants but not its siblings. If the
  // parent holds [A], child b works on [A, B], and child c starts from [A] again.
  py::object levels = oc::truth(tokens) ? oc::steal(PySequence_List(tokens.ptr()))
                                    : oc::steal(PyList_New(0));
  if (kind == PARSERS) {
    read_tokens(self, item, name, levels);
  } else {
    try {
      read_tokens(self, item, name, levels);
    } catch (py::error_already_set& e) {
      // For APIS and OPS a directory whose module cannot be found adds no level, yet its entries
      // are still walked. The import is the first step of read_tokens, so levels is unchanged when
      // it fails. PARSERS lets the same error end the walk.
      if (!e.matches(PyExc_ModuleNotFoundError)) throw;
    }
  }
  PyObject* handler = kind == PARSERS ? OC_STR("_add_parsers")
                      : kind == APIS  ? OC_STR("_add_functions")
                                      : OC_STR("_add_ops");
  py::object entries = item.attr("iterdir")();
  for (py::handle raw : entries) {
    oc::poll_signals();
    py::object entry = py::reinterpret_borrow<py::object>(raw);
    if (kind == OPS) {
      py::object where = text_of(entry);
      g_log().attr("debug")(oc::steal(PyUnicode_FromFormat("Learning %U", where.ptr())));
    }
    if (oc::truth(entry.attr("is_dir")())) {
      py::object n = oc::getattr(entry, OC_STR("name"));
      if (contains(oc::getattr(self, OC_STR("IGNORE_DIR")), n)) continue;
      if (oc::truth(n.attr("startswith")("."))) continue;
      // Goes back through the instance attribute, as make does, so a replaced walk also handles
      // the levels below.
      oc::getattr(self, OC_STR("_recursive_find"))(entry, levels);
    } else if (oc::truth(entry.attr("is_file")())) {
      py::object n = oc::getattr(entry, OC_STR("name"));
      if (contains(oc::getattr(self, OC_STR("IGNORE_FILE")), n) || !handed_on(n)) continue;
      // The files of a directory get the same levels list, so a handler that changed it would
      // affect the entries that follow.
      oc::steal(PyObject_CallMethodObjArgs(self.ptr(), handler, entry.ptr(), levels.ptr(),
                                           nullptr));
    }
  }
  return py::none();
}

}  // namespace

// ---------------------------------------------------------------- module name

py::object module_name_of(py::handle self, py::handle item) {
  // With module_loc "/p/pkg" and the root name "pkg", "/p/pkg/sub/mod.py" loses its extension,
  // then its location, leaving "/sub/mod"; the slashes become dots and the result is
  // "pkg.sub.mod". The slash left in front supplies the dot after the root name. The root
  // directory itself leaves an empty text and gives "pkg".
  py::object text = oc::steal(PyObject_Str(item.ptr()));
  // drop the extension: from the last "." of the last component, when a
  // character other than "." stands before it in that component
  Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
  // -1 means not found and -2 an error. Without a slash, slash + 1 is 0, so the component starts
  // at the beginning of the text.
  Py_ssize_t slash = PyUnicode_FindChar(text.ptr(), '/', 0, n, -1);
  if (slash == -2) throw py::error_already_set();
  Py_ssize_t dot = PyUnicode_FindChar(text.ptr(), '.', slash + 1, n, -1);
  if (dot == -2) throw py::error_already_set();
  if (dot > slash + 1) {
    bool other = false;
    for (Py_ssize_t i = slash + 1; i < dot && !other; ++i)
      other = PyUnicode_READ_CHAR(text.ptr(), i) != '.';
    if (other) text = oc::steal(PyUnicode_Substring(text.ptr(), 0, dot));
  }
  py::object loc = oc::getattr(self, OC_STR("module_loc"));
  text = text.attr("replace")(loc, "").attr("replace")("/", ".");
  py::object root = getitem(oc::getattr(self, OC_STR("root")), OC_STR("root"));
  return oc::steal(PyNumber_Add(root.ptr(), text.ptr()));
}

// ---------------------------------------------------------------- bodies

py::object parsers_init(py::handle self, oc::Args& a) {
  store_datafile(self, a[0]);
  start_output(self);
  set_location(self, "parsers", false);
  return py::none();
}

py::object apis_init(py::handle self, oc::Args& a) {
  store_datafile(self, a[0]);
  start_output(self);
  set_location(self, "apis", true);
  return py::none();
}

py::object clean_init(py::handle self, oc::Args& a) {
  // The two-argument form of super, as native code has no implicit class to start from. Naming the
  // class, and not the type of self, keeps a subclass instance from finding this same method
  // again.
  py::object sup = oc::steal(
      PyObject_CallFunctionObjArgs((PyObject*)&PySuper_Type, g_MakeClean_class, self.ptr(), nullptr));
  py::object init = oc::getattr(sup, OC_STR("__init__"));
  oc::steal(PyObject_Call(init.ptr(), a.varargs().ptr(), a.varkw().ptr()));
  // Set after the inherited __init__, so that this location replaces one stored there.
  set_location(self, "clean", true);
  return py::none();
}

py::object ops_init(py::handle self, oc::Args& a) {
  // Unlike the other constructors, this one takes the argument as a path in every case and never
  // as a ready mapping.
  py::setattr(self, "datafile", load_datafile(a[0]));
  start_output(self);
  set_location(self, "ops", true);
  // Holds until make, which sets package from each root entry.
  py::setattr(self, "package", py::str("orvane.libs.ops"));
  return py::none();
}

py::object parsers_make(py::handle self, oc::Args&) { return make(self, PARSERS); }
py::object apis_make(py::handle self, oc::Args&) { return make(self, APIS); }
py::object ops_make(py::handle self, oc::Args&) { return make(self, OPS); }

py::object parsers_recursive_find(py::handle self, oc::Args& a) {
  return recursive_find(self, a, PARSERS);
}
py::object apis_recursive_find(py::handle self, oc::Args& a) {
  return recursive_find(self, a, APIS);
}
py::object ops_recursive_find(py::handle self, oc::Args& a) {
  return recursive_find(self, a, OPS);
}

}  // namespace cataloger
