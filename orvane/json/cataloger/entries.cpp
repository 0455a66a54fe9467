// API function, clean-stage and ops feature entries: the file handlers of
// MakeApis and MakeOps, their entry builders, get_mod_name and the
// token-package test.
#include "cataloger.hpp"

namespace cataloger {

namespace {

LateName g_ApiImportError("ApiImportError");
LateName g_get_mod_name("get_mod_name");

// An empty string or a non-string name counts as public; the length test has to come before the
// read of character 0.
bool private_name(py::handle name) {
  return PyUnicode_Check(name.ptr()) && PyUnicode_GET_LENGTH(name.ptr()) > 0 &&
         PyUnicode_READ_CHAR(name.ptr(), 0) == '_';
}

py::object import_module(py::handle name) { return g_importlib().attr("import_module")(name); }

// Only the presence of the attribute counts, so a module that sets it to False still passes.
// get_mod_name and apis_is_abstract_dir both rest on this test.
bool has_token(py::handle module) {
  return static_cast<bool>(oc::attr_or_null(module, OC_STR("__abstract_token")));
}

// text.replace(old, "") with every occurrence removed.
py::object without(py::handle text, py::handle old) {
  // The -1 lifts the limit on replacements, so a match in the middle of the text goes too:
  // "a/b/a/c" without "a/" gives "b/c".
  return oc::steal(PyUnicode_Replace(text.ptr(), old.ptr(), OC_STR(""), -1));
}

// What the builders of one module share: the module's own names, and the
// source path and walker settings, read when the first member is kept.
struct ModuleEntries {
  // Borrowed handles: the caller's arguments must outlive this object, which holds in the builders
  // because each keeps it on the stack for one call.
  py::handle self, mod;
  py::object mod_name;     // mod.__name__
  py::object module_name;  // mod_name without the first "package."
  // A null out or path means "not read yet"; root is filled together with out, so testing out
  // covers both.
  py::object package, out, root, path;
  py::object isx, getsourcelines;

  // `test` names the inspect predicate that selects members, "isfunction" or "isclass" in the
  // builders below.
  ModuleEntries(py::handle self_, py::handle mod_, PyObject* test)
      : self(self_), mod(mod_) {
    mod_name = oc::getattr(mod, OC_STR("__name__"));
    package = oc::getattr(self, OC_STR("package"));
    // With package "x.ops" and module "x.ops.bgp.bgp" the prefix is "x.ops.", and removing it once
    // leaves "bgp.bgp". A name that lacks the prefix stays whole.
    py::object prefix = oc::steal(PyNumber_Add(package.ptr(), OC_STR(".")));
    module_name = mod_name.attr("replace")(prefix, "", 1);
    py::object inspect = g_inspect();
    isx = oc::getattr(inspect, test);
    getsourcelines = oc::getattr(inspect, OC_STR("getsourcelines"));
  }

  // (name, value) of each member the module itself defines, name not "_...".
  template <class F>
  void each_own(F&& fn) {
    // getmembers returns its pairs sorted by name, so entries are recorded in that order and not
    // in source order.
    py::object members = oc::getattr(g_inspect(), OC_STR("getmembers"))(mod);
    py::object it = oc::steal(PyObject_GetIter(members.ptr()));
    while (PyObject* raw = PyIter_Next(it.ptr())) {
      py::object pair = oc::steal(raw);
      oc::poll_signals();
      py::object name = oc::steal(PySequence_GetItem(pair.ptr(), 0));
      if (private_name(name)) continue;
      py::object value = oc::steal(PySequence_GetItem(pair.ptr(), 1));
      if (!oc::truth(oc::steal(PyObject_CallOneArg(isx.ptr(), value.ptr()))))
        continue;
      // A function or class imported from elsewhere keeps its defining module in __module__, so
      // this comparison stops it from being listed under the module that merely imports it.
      py::object owner = oc::getattr(value, OC_STR("__module__"));
      if (!oc::check(PyObject_RichCompareBool(owner.ptr(), mod_name.ptr(), Py_EQ))) continue;
      // A module with nothing to list never touches output or root. Both must be set before fn
      // runs, because leaf and link use them.
      if (!out) {
        out = oc::getattr(self, OC_STR("output"));
        root = oc::getattr(self, OC_STR("root"));
      }
      fn(name, value);
    }
    // PyIter_Next returns null both at the end and on failure; without this check an error would
    // pass for a finished loop.
    if (PyErr_Occurred()) throw py::error_already_set();
  }

  // The leaf's url: the first source line of `value` in the module's file.
  py::object link(py::handle value) {
    py::object lines = oc::steal(PyObject_CallOneArg(getsourcelines.ptr(), value.ptr()));
    // getsourcelines returns the source lines and the starting line number as a pair; item 1 is
    // the number.
    py::object line = getitem(lines, py::int_(1));
    // For location "/site" and file "/site/x/apis/a.py" the path becomes "x/apis/a.py". It depends
    // on mod alone, so one result serves all its members.
    if (!path) {
      py::object loc = oc::steal(
          PyNumber_Add(oc::getattr(self, OC_STR("package_location")).ptr(), OC_STR("/")));
      path = without(oc::getattr(mod, OC_STR("__file__")), loc);
    }
    // root is null until each_own has kept a member, so link, and leaf which calls it, may only
    // run inside the callback.
    return source_link(root, path, line, false);
  }

  // The entry `name` of a function or stage: its leaf fields on the node
  // its token path reaches, which is returned.
  py::object leaf(py::handle name, py::handle value, py::handle tokens) {
    py::object node = record_entry(out, name, tokens, mod_name);
    setitem(node, OC_STR("module_name"), module_name);
    setitem(node, OC_STR("package"), package);
    setitem(node, OC_STR("doc"), oc::getattr(value, OC_STR("__doc__")));
    setitem(node, OC_STR("uid"), name);
    setitem(node, OC_STR("url"), link(value));
    return node;
  }
};

// ---------------------------------------------------------------- bodies

py::object get_mod_name(py::handle, oc::Args& a) {
  py::handle mod = a[0], root = a[1];
  // With root "r" and module "r.stages.ios.stages" the rest is ".stages.ios.stages", split into
  // "", "stages", "ios", "stages". The empty first part makes the first import below the root
  // itself.
  py::object rest = without(oc::getattr(mod, OC_STR("__name__")), root);
  py::object parts = oc::steal(PyUnicode_Split(rest.ptr(), OC_STR("."), -1));
  py::list kept;
  py::object full = py::reinterpret_borrow<py::object>(root);
  for (Py_ssize_t i = 0, n = PyList_GET_SIZE(parts.ptr()); i < n; ++i) {
    oc::poll_signals();
    py::object part = oc::borrow(PyList_GET_ITEM(parts.ptr(), i));
    // root followed by parts 0..i joined with "."
    full = i == 0 ? oc::steal(PyNumber_Add(full.ptr(), part.ptr()))
                  : oc::steal(PyUnicode_FromFormat("%U.%U", full.ptr(), part.ptr()));
    // Each prefix is imported to see whether that level carries a token. If only "r.stages.ios"
    // does, kept holds "", "stages", "stages". An import error goes straight to the caller.
    if (!has_token(import_module(full))) kept.append(part);
  }
  py::object joined = oc::steal(PyUnicode_Join(OC_STR("."), kept.ptr()));
  Py_ssize_t len = PyUnicode_GET_LENGTH(joined.ptr());
  // The empty first part leaves a leading dot, so ".stages.stages" is cut to "stages.stages". For
  // the root module itself the text is empty and the start has to stay 0.
  return oc::steal(PyUnicode_Substring(joined.ptr(), len ? 1 : 0, len));
}

py::object apis_find_functions(py::handle self, oc::Args& a) {
  py::handle mod = a[0], tokens = a[1];
  ModuleEntries m(self, mod, OC_STR("isfunction"));
  m.each_own([&](py::object name, py::object fn) {
    py::object node = m.leaf(name, fn, tokens);
    // extend_info is optional and is not created here; the line is added only when the output
    // already has that key.
    if (contains(m.out, OC_STR("extend_info"))) {
      py::object toks = contains(node, OC_STR("tokens")) ? getitem(node, OC_STR("tokens"))
                                                         : py::object(py::dict());
      py::object n = text_of(name), t = text_of(toks), mn = text_of(m.module_name);
      py::object line = oc::steal(PyUnicode_FromFormat(
          "api name: '%U', tokens %U, module name: %U", n.ptr(), t.ptr(), mn.ptr()));
      getitem(m.out, OC_STR("extend_info")).attr("append")(line);
    }
  });
  return py::none();
}

py::object apis_is_abstract_dir(py::handle self, oc::Args& a) {
  py::object text = oc::steal(PyObject_Str(a[0].ptr()));
  // With module_loc "/p/apis", the directory "/p/apis/ios" becomes "/ios" and then ".ios". The
  // slash left in front turns into the dot that makes the import relative to the root package.
  text = without(text, oc::getattr(self, OC_STR("module_loc")));
  text = text.attr("replace")("/", ".");
  py::object package = getitem(oc::getattr(self, OC_STR("root")), OC_STR("root"));
  py::object module = g_importlib().attr("import_module")(text, package);
  return py::bool_(has_token(module));
}

py::object apis_add_functions(py::handle self, oc::Args& a) {
  py::handle item = a[0], tokens = a[1];
  py::object name = module_name_of(self, item);
  py::object mod;
  try {
    mod = import_module(name);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;  // interrupts and exit requests pass
    py::object err = oc::caught(e);
    // The first call fetches the exception class and the second makes an instance without
    // arguments; the import error is passed along as its context.
    oc::raise_in_context(g_ApiImportError()(), err);
  }
  // The method is looked up by name on self, so for a MakeClean object this reaches its own
  // _find_functions, although MakeClean inherits _add_functions.
  oc::steal(PyObject_CallMethodObjArgs(self.ptr(), OC_STR("_find_functions"), mod.ptr(),
                                       tokens.ptr(), nullptr));
  return py::none();
}

py::object clean_find_functions(py::handle self, oc::Args& a) {
  py::handle mod = a[0], tokens = a[1];
  py::object root = getitem(oc::getattr(self, OC_STR("root")), OC_STR("root"));
  // Token levels drop out of the name, so a stage module below a token package compares equal to
  // "stages.stages" just like the one directly under the root.
  py::object bare = g_get_mod_name()(mod, root);
  ModuleEntries m(self, mod, OC_STR("isclass"));
  // only a stage module has entries
  if (!oc::check(PyObject_RichCompareBool(bare.ptr(), OC_STR("stages.stages"), Py_EQ)))
    return py::none();
  m.each_own([&](py::object name, py::object cls) {
    m.leaf(name, cls, tokens);
  });
  return py::none();
}

py::object ops_find_ops(py::handle self, oc::Args& a) {
  py::handle mod = a[0], tokens = a[1];
  ModuleEntries m(self, mod, OC_STR("isclass"));
  // The last part of the dotted name is the feature: "x.ops.bgp.bgp" gives "bgp". Classes are
  // recorded under it, while their own names go to the class and uid fields.
  py::object feature = getitem(m.mod_name.attr("rpartition")("."), py::int_(2));
  m.each_own([&](py::object name, py::object cls) {
    py::object node = record_entry(m.out, feature, tokens, m.mod_name);
    setitem(node, OC_STR("module_name"), m.module_name);
    setitem(node, OC_STR("class"), name);
    setitem(node, OC_STR("package"), m.package);
    setitem(node, OC_STR("doc"), oc::getattr(cls, OC_STR("__doc__")));
    setitem(node, OC_STR("uid"), name.attr("lower")());
    setitem(node, OC_STR("url"), m.link(cls));
  });
  return py::none();
}

py::object ops_add_ops(py::handle self, oc::Args& a) {
  py::handle item = a[0], tokens = a[1];
  // Import errors are not wrapped here, unlike in apis_add_functions; the caller sees the original
  // exception.
  py::object mod = import_module(module_name_of(self, item));
  oc::steal(PyObject_CallMethodObjArgs(self.ptr(), OC_STR("_find_ops"), mod.ptr(), tokens.ptr(),
                                       nullptr));
  return py::none();
}

}  // namespace

// These objects are built when the library loads and tie each body to the Slot that slot_call
// reads. A method whose slot has no body raises NotImplementedError when called.
Fill fill_get_mod_name(slot_get_mod_name, &get_mod_name);
Fill fill_apis_find_functions(slot_apis_find_functions, &apis_find_functions);
Fill fill_apis_is_abstract_dir(slot_apis_is_abstract_dir, &apis_is_abstract_dir);
Fill fill_apis_add_functions(slot_apis_add_functions, &apis_add_functions);
Fill fill_clean_find_functions(slot_clean_find_functions, &clean_find_functions);
Fill fill_ops_find_ops(slot_ops_find_ops, &ops_find_ops);
Fill fill_ops_add_ops(slot_ops_add_ops, &ops_add_ops);

}  // namespace cataloger
