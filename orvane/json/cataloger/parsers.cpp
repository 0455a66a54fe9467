// Parser entries: the parser classes of a module, one entry per command,
// and the schema text.
#include "cataloger.hpp"

#include <string>
#include <vector>

namespace cataloger {

namespace {

// A non-string or an empty name gives false, and the length test protects the read of character 0.
bool has_prefix_underscore(py::handle name) {
  return PyUnicode_Check(name.ptr()) && PyUnicode_GET_LENGTH(name.ptr()) > 0 &&
         PyUnicode_READ_CHAR(name.ptr(), 0) == '_';
}

// Values that never carry __name__: their text is their representation.
bool plain_value(PyObject* v) {
  // The exact checks leave out subclasses, whose instances may carry a __name__ and therefore go
  // through the lookup in value_text. bool needs no exact check because it cannot be subclassed.
  return v == Py_None || PyUnicode_CheckExact(v) || PyLong_CheckExact(v) ||
         PyFloat_CheckExact(v) || PyBool_Check(v) || PyTuple_CheckExact(v) ||
         PyList_CheckExact(v) || PyBytes_CheckExact(v);
}

// The text of a level, copied once from its pieces.
class Pieces {
 public:
  void add(PyObject* piece) {
    // Empty pieces are dropped, as they add nothing to the length or to the character width.
    Py_ssize_t n = PyUnicode_GET_LENGTH(piece);
    if (!n) return;
    len_ += n;
    // The largest character bound over all pieces decides the storage width of the result, so that
    // each piece fits when it is copied.
    Py_UCS4 m = PyUnicode_MAX_CHAR_VALUE(piece);
    if (m > max_) max_ = m;
    // keep_ takes its own reference, which is why temporaries such as the result of text_of can be
    // passed in directly.
    keep_.push_back(py::reinterpret_borrow<py::object>(piece));
  }
  // A text object of this level; its pieces must stay alive until build().
  void add(const py::object& piece) { add(piece.ptr()); }
  py::object build() {
    // One allocation of the final size avoids copying the growing text again for each piece. The
    // new string must not be shared with other code until the loop has filled it.
    py::object out = oc::steal(PyUnicode_New(len_, max_));
    Py_ssize_t at = 0;
    for (const py::object& p : keep_) {
      Py_ssize_t n = PyUnicode_GET_LENGTH(p.ptr());
      if (PyUnicode_CopyCharacters(out.ptr(), at, p.ptr(), 0, n) < 0)
        throw py::error_already_set();
      at += n;
    }
    return out;
  }

 private:
  std::vector<py::object> keep_;
  Py_ssize_t len_ = 0;
  // 127 is the ASCII bound, the smallest width, and stays in place if no piece goes beyond it.
  Py_UCS4 max_ = 127;
};

PyObject* g_getattr = nullptr;  // builtins.getattr: a missing attribute raises nothing

// Appends the key text: Class('wrapped') for a key with `schema`, else 'key'.
void key_text(Pieces& out, py::handle k) {
  // Exact strings skip the attribute lookup and go straight to the quoted form.
  if (!PyUnicode_CheckExact(k.ptr())) {
    py::object wrapped;
    try {
      wrapped = oc::getattr(k, OC_STR("schema"));
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;  // a key whose schema cannot be read is a plain key
    }
    // This tests for a missing object and not for truth: a schema that is None or empty still
    // gives the wrapped form. A key of class Optional with schema "vrf" becomes Optional('vrf').
    if (wrapped) {
      py::object cls = oc::getattr(oc::getattr(k, OC_STR("__class__")), OC_STR("__name__"));
      out.add(text_of(cls));
      out.add(OC_STR("('"));
      out.add(text_of(wrapped));
      out.add(OC_STR("')"));
      return;
    }
  }
  out.add(OC_STR("'"));
  out.add(text_of(k));
  out.add(OC_STR("'"));
}

// The order of the cases matters: dicts recurse, classes give their name, plain values their repr,
// and other objects their __name__ if they have one. So int gives int, "up" gives 'up' and [1, 2]
// gives [1, 2].
py::object value_text(py::handle self, py::handle v, py::handle tab) {
  if (PyDict_Check(v.ptr())) {
    py::object width = oc::getattr(self, OC_STR("TAB_WIDTH"));
    py::object deeper = oc::steal(PyNumber_Add(tab.ptr(), width.ptr()));
    PyObject* args[3] = {self.ptr(), v.ptr(), deeper.ptr()};
    // The call goes through the method name, so an override of _format_schema also handles nested
    // levels. The count 3 includes self, and the flag permits the callee to change args[0] for the
    // duration of the call.
    return oc::steal(PyObject_VectorcallMethod(OC_STR("_format_schema"), args,
                                               3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
  }
  if (PyType_Check(v.ptr())) return text_of(oc::getattr(v, OC_STR("__name__")));
  if (!plain_value(v.ptr())) {
    PyObject* found = nullptr;
    {
      // __name__ may be None itself: tell it from a missing one
      static PyObject* missing = PyObject_CallNoArgs((PyObject*)&PyBaseObject_Type);
      // Fetched once and kept for the life of the process.
      if (!g_getattr) g_getattr = oc::import_attr("builtins", "getattr").release().ptr();
      PyObject* args[3] = {v.ptr(), OC_STR("__name__"), missing};
      found = oc::check(PyObject_Vectorcall(g_getattr, args, 3, nullptr));
      // Compared by identity, since an equal-looking object could be a real __name__. The call
      // returned a new reference to the sentinel, which has to be dropped before falling through
      // to repr.
      if (found == missing) {
        Py_DECREF(found);
        found = nullptr;
      }
    }
    if (found) return text_of(oc::steal(found));
  }
  return oc::steal(PyObject_Repr(v.ptr()));
}

// " " * count, the common widths made once.
py::object spaces(py::handle count) {
  // Index n holds the string of n spaces, for widths 0 to 64, and the references are never
  // released.
  static PyObject* made[65] = {};
  if (PyLong_CheckExact(count.ptr())) {
    long n = PyLong_AsLong(count.ptr());
    // -1 is ambiguous. With an error set the number was too large: the error is cleared, n stays
    // -1 and the multiplication below deals with it. Without one it is a real negative width,
    // which becomes 0 and gives an empty string, just as " " * -1 does.
    if (n == -1 && PyErr_Occurred()) PyErr_Clear();
    else if (n <= 0) n = 0;
    if (n >= 0 && n <= 64) {
      if (!made[n]) made[n] = py::str(std::string(n, ' ')).release().ptr();
      return oc::borrow(made[n]);
    }
  }
  return oc::steal(PyNumber_Multiply(OC_STR(" "), count.ptr()));
}

}  // namespace

// ---------------------------------------------------------------- schema text

py::object format_schema(py::handle self, oc::Args& a) {
  py::handle d = a[0], tab = a[1];
  // A schema of None yields None and not text, and add_parser stores it that way.
  if (d.is_none()) return py::none();
  py::object pad = spaces(tab);
  Pieces text;
  text.add(OC_STR("{\n"));
  auto line = [&](py::handle k, py::handle v) {
    text.add(pad);
    key_text(text, k);
    text.add(OC_STR(": "));
    // value_text receives this level's tab and adds TAB_WIDTH itself, so the value must not be
    // passed an indent that is already deeper.
    text.add(value_text(self, v, tab));
    text.add(OC_STR(",\n"));
  };
  if (PyDict_CheckExact(d.ptr())) {
    Py_ssize_t pos = 0, size = PyDict_Size(d.ptr());
    PyObject *k, *v;
    while (PyDict_Next(d.ptr(), &pos, &k, &v)) {
      // Building the texts can run Python code that changes the dict, so both objects are held
      // here; PyDict_Next hands out only borrowed references.
      py::object key = oc::borrow(k), value = oc::borrow(v);
      oc::poll_signals();
      line(key, value);
      // PyDict_Next does not notice a resized dict by itself, so the size is compared after each
      // pair and a change is reported like in a Python loop.
      if (PyDict_Size(d.ptr()) != size)
        oc::raise(PyExc_RuntimeError, "dictionary changed size during iteration");
    }
  } else {
    each_item(d, line);
  }
  py::object width = oc::getattr(self, OC_STR("TAB_WIDTH"));
  // The brace sits one level further out than the entries. For {'a': {'b': int}} the inner call
  // has tab 8: 'b' is indented by 8 and its closing brace by 4, and the outer brace by 0.
  py::object back = oc::steal(PyNumber_Subtract(tab.ptr(), width.ptr()));
  text.add(spaces(back));
  text.add(OC_STR("}"));
  return text.build();
}

// ---------------------------------------------------------------- parser classes

py::object find_parsers(py::handle, oc::Args& a) {
  py::handle mod = a[0];
  py::object inspect = g_inspect();
  py::object isclass = oc::getattr(inspect, OC_STR("isclass"));
  py::object getsourcefile = oc::getattr(inspect, OC_STR("getsourcefile"));
  py::object members = oc::getattr(inspect, OC_STR("getmembers"))(mod);
  py::object harvester = g_Harvester();
  py::list found;
  py::object file;  // mod.__file__, read at the first class
  for (py::handle raw : members) {
    oc::poll_signals();
    py::object pair = py::reinterpret_borrow<py::object>(raw);
    py::object name = oc::steal(PySequence_GetItem(pair.ptr(), 0));
    if (has_prefix_underscore(name)) continue;
    py::object value = oc::steal(PySequence_GetItem(pair.ptr(), 1));
    if (!oc::truth(isclass(value))) continue;
    PyObject* src = PyObject_CallOneArg(getsourcefile.ptr(), value.ptr());
    if (!src) {
      // Built-in classes make getsourcefile raise TypeError, which only skips the member.
      // Exceptions outside Exception, such as KeyboardInterrupt, still end the search.
      if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
      PyErr_Clear();  // no source file: not catalogued
      continue;
    }
    py::object source = oc::steal(src);
    if (!file) file = oc::getattr(mod, OC_STR("__file__"));
    // Drops classes that the module merely imports, since their source is another file. A source
    // of None differs from the path and is dropped too.
    if (!oc::check(PyObject_RichCompareBool(source.ptr(), file.ptr(), Py_EQ))) continue;
    if (!oc::check(PyObject_IsSubclass(value.ptr(), harvester.ptr()))) continue;
    // Only the presence of cli_command matters here, so Harvester subclasses without one, such as
    // shared bases, are left out.
    if (!oc::attr_or_null(value, OC_STR("cli_command"))) continue;
    found.append(value);
  }
  return found;
}

py::object add_parser(py::handle self, oc::Args& a) {
  py::handle parser = a[0], cli = a[1], tokens = a[2], mod = a[3];
  py::object out = oc::getattr(self, OC_STR("output"));
  py::object mod_name = oc::getattr(mod, OC_STR("__name__"));
  py::object package = oc::getattr(self, OC_STR("package"));

  // the leaf fields first, so a failing entry records nothing
  py::object cls_name = oc::getattr(parser, OC_STR("__name__"));
  py::object prefix = oc::steal(PyNumber_Add(package.ptr(), OC_STR(".")));
  py::object module_name = mod_name.attr("replace")(prefix, "", 1);
  py::object doc = oc::getattr(parser, OC_STR("__doc__"));
  // Called without a tab, so the default of the registered signature applies.
  py::object schema = oc::getattr(self, OC_STR("_format_schema"))(oc::getattr(parser, OC_STR("schema")));
  // "show bgp {vrf|all}" turns into "show_bgp_{vrf|all}", loses its braces and ends as
  // "show_bgp_vrf_all".
  py::object uid = cli.attr("replace")(" ", "_")
                       .attr("replace")("{", "")
                       .attr("replace")("}", "")
                       .attr("replace")("|", "_");
  py::object lines = oc::getattr(g_inspect(), OC_STR("getsourcelines"))(parser);
  py::object line = getitem(lines, py::int_(1));
  py::object loc = oc::steal(
      PyNumber_Add(oc::getattr(self, OC_STR("package_location")).ptr(), OC_STR("/")));
  py::object path = oc::getattr(mod, OC_STR("__file__")).attr("replace")(loc, "");
  py::object url = source_link(oc::getattr(self, OC_STR("root")), path, line, true);

  // From here on the output changes; what can fail in reading the class, its source or its schema
  // has already been done above.
  py::object node = record_entry(out, cli, tokens, mod_name);
  setitem(node, OC_STR("class"), cls_name);
  setitem(node, OC_STR("module_name"), module_name);
  setitem(node, OC_STR("package"), package);
  setitem(node, OC_STR("doc"), doc);
  setitem(node, OC_STR("schema"), schema);
  setitem(node, OC_STR("uid"), uid);
  setitem(node, OC_STR("url"), url);

  if (contains(out, OC_STR("extend_info"))) {
    py::object c = text_of(cli), t = text_of(tokens), n = text_of(cls_name);
    py::object text = oc::steal(PyUnicode_FromFormat("cli: '%U', tokens %U, class: %U", c.ptr(),
                                                     t.ptr(), n.ptr()));
    getitem(out, OC_STR("extend_info")).attr("append")(text);
  }
  return py::none();
}

py::object add_parsers(py::handle self, oc::Args& a) {
  py::handle item = a[0], tokens = a[1];
  py::object name = module_name_of(self, item);
  py::object mod;
  try {
    mod = g_importlib().attr("import_module")(name);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    py::object err = oc::caught(e);
    // The error text is taken into the message, so it can be read even where only the outer
    // exception is shown. That one is a plain Exception with the import error as its context.
    py::object text = oc::steal(PyObject_Str(err.ptr()));
    py::object msg = oc::steal(PyUnicode_FromFormat(
        "Cannot import parser in %U with error: %U", text_of(name).ptr(), text.ptr()));
    oc::raise_in_context(oc::make_exc((PyObject*)PyExc_Exception, msg), err);
  }
  // Both helpers are fetched through self, so a subclass can replace the search or the recording
  // on its own.
  py::object parsers = oc::getattr(self, OC_STR("_find_parsers"))(mod);
  py::object add = oc::getattr(self, OC_STR("_add_parser"));
  for (py::handle raw : parsers) {
    oc::poll_signals();
    py::object parser = py::reinterpret_borrow<py::object>(raw);
    py::object cli = oc::getattr(parser, OC_STR("cli_command"));
    // A list gives one entry per command, each with the same class, tokens and module; an empty
    // list gives none. Any other value is passed on as a single command.
    if (PyList_Check(cli.ptr())) {
      for (py::handle one : cli) {
        oc::poll_signals();
        add(parser, one, tokens, mod);
      }
    } else {
      add(parser, cli, tokens, mod);
    }
  }
  return py::none();
}

}  // namespace cataloger
