// Parser entries: the parser classes of a module, one entry per command,
// and the schema text.
#include "cataloger.hpp"

namespace cataloger {

namespace {

bool has_prefix_underscore(py::handle name) {
  return PyUnicode_Check(name.ptr()) && PyUnicode_GET_LENGTH(name.ptr()) > 0 &&
         PyUnicode_READ_CHAR(name.ptr(), 0) == '_';
}

// Values that never carry __name__: their text is their representation.
bool plain_value(PyObject* v) {
  return v == Py_None || PyUnicode_CheckExact(v) || PyLong_CheckExact(v) ||
         PyFloat_CheckExact(v) || PyBool_Check(v) || PyTuple_CheckExact(v) ||
         PyList_CheckExact(v) || PyBytes_CheckExact(v);
}

py::object key_text(py::handle k) {
  if (!PyUnicode_CheckExact(k.ptr())) {
    PyObject* s = PyObject_GetAttr(k.ptr(), OC_STR("schema"));
    if (!s) {
      if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
      PyErr_Clear();  // a key whose schema cannot be read is a plain key
    } else {
      py::object wrapped = oc::steal(s);
      py::object cls = getattr(getattr(k, OC_STR("__class__")), OC_STR("__name__"));
      py::object c = text_of(cls), w = text_of(wrapped);
      return oc::steal(PyUnicode_FromFormat("%U('%U')", c.ptr(), w.ptr()));
    }
  }
  py::object t = text_of(k);
  return oc::steal(PyUnicode_FromFormat("'%U'", t.ptr()));
}

py::object value_text(py::handle self, py::handle v, py::handle tab) {
  if (PyDict_Check(v.ptr())) {
    py::object deeper = oc::steal(PyNumber_Add(tab.ptr(), self.attr("TAB_WIDTH").ptr()));
    return self.attr("_format_schema")(v, deeper);
  }
  if (!plain_value(v.ptr())) {
    if (py::object name = optional_attr(v, OC_STR("__name__"))) return text_of(name);
  }
  return oc::steal(PyObject_Repr(v.ptr()));
}

py::object spaces(py::handle count) {
  return oc::steal(PyNumber_Multiply(OC_STR(" "), count.ptr()));
}

}  // namespace

// ---------------------------------------------------------------- schema text

py::object format_schema(py::handle self, oc::Args& a) {
  py::handle d = a[0], tab = a[1];
  if (d.is_none()) return py::none();
  py::object pad = spaces(tab);
  py::object lines = oc::steal(PyList_New(0));
  oc::check(PyList_Append(lines.ptr(), OC_STR("{\n")));
  auto line = [&](py::handle k, py::handle v) {
    py::object kt = key_text(k);
    py::object vt = value_text(self, v, tab);
    py::object l = oc::steal(
        PyUnicode_FromFormat("%U%U: %U,\n", pad.ptr(), kt.ptr(), vt.ptr()));
    oc::check(PyList_Append(lines.ptr(), l.ptr()));
  };
  if (PyDict_CheckExact(d.ptr())) {
    Py_ssize_t pos = 0, size = PyDict_Size(d.ptr());
    PyObject *k, *v;
    while (PyDict_Next(d.ptr(), &pos, &k, &v)) {
      py::object key = oc::borrow(k), value = oc::borrow(v);
      line(key, value);
      if (PyDict_Size(d.ptr()) != size)
        oc::raise(PyExc_RuntimeError, "dictionary changed size during iteration");
    }
  } else {
    each_item(d, line);
  }
  py::object back = oc::steal(PyNumber_Subtract(tab.ptr(), self.attr("TAB_WIDTH").ptr()));
  py::object closing = spaces(back);
  py::object last = oc::steal(PyUnicode_FromFormat("%U}", closing.ptr()));
  oc::check(PyList_Append(lines.ptr(), last.ptr()));
  return oc::steal(PyUnicode_Join(OC_STR(""), lines.ptr()));
}

// ---------------------------------------------------------------- parser classes

py::object find_parsers(py::handle, oc::Args& a) {
  py::handle mod = a[0];
  py::object inspect = g_inspect();
  py::object isclass = getattr(inspect, OC_STR("isclass"));
  py::object getsourcefile = getattr(inspect, OC_STR("getsourcefile"));
  py::object members = getattr(inspect, OC_STR("getmembers"))(mod);
  py::object harvester = g_Harvester();
  py::list found;
  py::object file;  // mod.__file__, read at the first class
  for (py::handle raw : members) {
    py::object pair = py::reinterpret_borrow<py::object>(raw);
    py::object name = oc::steal(PySequence_GetItem(pair.ptr(), 0));
    if (has_prefix_underscore(name)) continue;
    py::object value = oc::steal(PySequence_GetItem(pair.ptr(), 1));
    if (!truth(isclass(value))) continue;
    PyObject* src = PyObject_CallOneArg(getsourcefile.ptr(), value.ptr());
    if (!src) {
      if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
      PyErr_Clear();  // no source file: not catalogued
      continue;
    }
    py::object source = oc::steal(src);
    if (!file) file = getattr(mod, OC_STR("__file__"));
    if (!oc::check(PyObject_RichCompareBool(source.ptr(), file.ptr(), Py_EQ))) continue;
    if (!oc::check(PyObject_IsSubclass(value.ptr(), harvester.ptr()))) continue;
    if (!optional_attr(value, OC_STR("cli_command"))) continue;
    found.append(value);
  }
  return found;
}

py::object add_parser(py::handle self, oc::Args& a) {
  py::handle parser = a[0], cli = a[1], tokens = a[2], mod = a[3];
  py::object out = self.attr("output");
  py::object mod_name = getattr(mod, OC_STR("__name__"));
  py::object package = self.attr("package");

  // the leaf fields first, so a failing entry records nothing
  py::object cls_name = getattr(parser, OC_STR("__name__"));
  py::object prefix = oc::steal(PyNumber_Add(package.ptr(), OC_STR(".")));
  py::object module_name = mod_name.attr("replace")(prefix, "", 1);
  py::object doc = getattr(parser, OC_STR("__doc__"));
  py::object schema = self.attr("_format_schema")(getattr(parser, OC_STR("schema")));
  py::object uid = cli.attr("replace")(" ", "_")
                       .attr("replace")("{", "")
                       .attr("replace")("}", "")
                       .attr("replace")("|", "_");
  py::object lines = getattr(g_inspect(), OC_STR("getsourcelines"))(parser);
  py::object line = getitem(lines, py::int_(1));
  py::object loc = oc::steal(
      PyNumber_Add(self.attr("package_location").ptr(), OC_STR("/")));
  py::object path = getattr(mod, OC_STR("__file__")).attr("replace")(loc, "");
  py::object url = source_link(self.attr("root"), path, line, true);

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
    py::object text = oc::steal(PyObject_Str(err.ptr()));
    py::object msg = oc::steal(PyUnicode_FromFormat(
        "Cannot import parser in %U with error: %U", text_of(name).ptr(), text.ptr()));
    oc::raise_in_context(oc::make_exc((PyObject*)PyExc_Exception, msg), err);
  }
  py::object parsers = self.attr("_find_parsers")(mod);
  py::object add = self.attr("_add_parser");
  for (py::handle raw : parsers) {
    py::object parser = py::reinterpret_borrow<py::object>(raw);
    py::object cli = getattr(parser, OC_STR("cli_command"));
    if (PyList_Check(cli.ptr())) {
      for (py::handle one : cli) add(parser, one, tokens, mod);
    } else {
      add(parser, cli, tokens, mod);
    }
  }
  return py::none();
}

}  // namespace cataloger
