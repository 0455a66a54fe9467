// orvane.catalog_fetch: the catalogues that lie in the library packages,
// handed out as JSON text, and YAML files turned into one JSON text.
#include <oc/oc.hpp>

namespace py = pybind11;

namespace {

oc::Global g_importlib, g_json, g_os, g_log, g_Loader, g_open, g_catalog_fetch;

// kind -> (package, file) in the catalogue's order; matched as dict keys
PyObject* g_kinds = nullptr;

// from module import name, with the import statement's error for a module
// that lacks the name.
py::object import_from(const char* module, const char* name) {
  py::object mod = py::module_::import(module);
  if (PyObject* v = PyObject_GetAttrString(mod.ptr(), name)) return oc::steal(v);
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
  PyErr_Clear();
  PyObject* file = PyObject_GetAttrString(mod.ptr(), "__file__");
  if (!file) PyErr_Clear();
  py::object path = file ? oc::steal(file) : py::object(py::none());
  py::object msg = oc::steal(
      file ? PyUnicode_FromFormat("cannot import name '%s' from '%s' (%S)", name, module, file)
           : PyUnicode_FromFormat("cannot import name '%s' from '%s' (unknown location)", name,
                                  module));
  PyErr_SetImportError(msg.ptr(), py::str(module).ptr(), path.ptr());
  throw py::error_already_set();
}

py::object dumps(py::handle value) { return g_json().attr("dumps")(value); }

py::object catalog_fetch(py::handle, oc::Args& a) {
  py::handle arg = a[0];
  int known = PyDict_Contains(g_kinds, arg.ptr());
  if (known < 0) throw py::error_already_set();
  if (!known) {
    py::object text = oc::steal(PyObject_Format(arg.ptr(), OC_STR("")));
    oc::raise_arg(PyExc_Exception,
                  oc::steal(PyUnicode_FromFormat("%U is not a valid type.", text.ptr())));
  }
  py::object rec = oc::steal(PyObject_GetItem(g_kinds, arg.ptr()));
  py::object mod_path = rec[py::int_(0)], file_name = rec[py::int_(1)];

  py::object pkg = g_importlib().attr("import_module")(mod_path);
  py::object dir = oc::steal(PySequence_GetItem(pkg.attr("__path__").ptr(), 0));
  py::object os_path = g_os().attr("path");
  py::object path = os_path.attr("join")(dir, file_name);
  if (!oc::truth(os_path.attr("isfile")(path))) {
    g_log().attr("warning")(oc::steal(PyUnicode_FromFormat(
        "%U does not exist, make sure you are running with latest version of %U",
        file_name.ptr(), mod_path.ptr())));
    return py::dict();
  }
  py::object f = g_open()(path);
  py::object data;
  oc::with_block(f, [&](py::handle entered) { data = g_json().attr("load")(entered); });
  return dumps(data);
}

template <int K>
py::object reader(py::handle, oc::Args&) {
  static const char* const kinds[] = {"parsers", "ops", "triggers", "verifications", "apis"};
  return g_catalog_fetch()(py::str(kinds[K]));
}

py::object yaml_to_json(py::handle, oc::Args& a) {
  py::handle paths = a[0];
  if (!oc::truth(paths)) return dumps(py::dict());
  py::dict kw;
  kw["enable_extensions"] = true;
  py::object make = g_Loader();
  py::object loader = oc::steal(PyObject_Call(make.ptr(), py::tuple().ptr(), kw.ptr()));
  py::object load = loader.attr("safe_load");
  py::dict result;
  py::object segments = paths.attr("split")(":");
  for (py::handle seg : segments) {
    oc::poll_signals();
    py::object data = load(seg);
    py::object keys = oc::steal(PySequence_List(data.ptr()));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.ptr()); ++i) {
      oc::poll_signals();
      py::object k = oc::borrow(PyList_GET_ITEM(keys.ptr(), i));
      py::dict wrapped;
      wrapped[OC_STR("com")] = oc::steal(PyObject_GetItem(data.ptr(), k.ptr()));
      oc::check(PyObject_SetItem(data.ptr(), k.ptr(), wrapped.ptr()));
    }
    oc::check(PyDict_SetItem(result.ptr(), seg.ptr(), data.ptr()));
  }
  return dumps(result);
}

const char* const YAML_TO_JSON_DOC =
    "takes multiple yaml files and converts to json\n"
    "\n"
    "Args:\n"
    "    paths (`str`): path to yaml file(s) seperated by ':'\n"
    "        ex.) /path/to/yaml.yaml:/path/to/another/yaml.yaml\n"
    "\n"
    "Returns:\n"
    "    json text: {path: {key: {'com': value}}}";

}  // namespace

OC_MODULE(catalog_fetch, m) {
  for (const char* name : {"importlib", "json", "logging", "os"})
    m.attr(name) = py::module_::import(name);
  g_importlib.bind(m, "importlib");
  g_json.bind(m, "json");
  g_os.bind(m, "os");
  g_open.bind(m, "open");
  m.attr("Loader") = import_from("kestro.utils.yaml.loader", "Loader");
  g_Loader.bind(m, "Loader");
  m.attr("log") = m.attr("logging").attr("getLogger")("orvane.catalog_fetch");
  g_log.bind(m, "log");

  static const char* const table[][3] = {
      {"parsers", "orvane.libs.parser", "parsers.json"},
      {"ops", "orvane.libs.ops", "ops.json"},
      {"triggers", "orvane.libs.sdk.triggers", "triggers.json"},
      {"verifications", "orvane.libs.sdk.verifications", "verifications.json"},
      {"apis", "orvane.libs.sdk.apis", "apis.json"}};
  if (!g_kinds) {
    py::dict kinds;
    for (const auto& row : table) kinds[row[0]] = py::make_tuple(row[1], row[2]);
    g_kinds = kinds.release().ptr();
  }

  oc::def_function<catalog_fetch>(m, "_catalog_fetch", "arg", "get all json data");
  g_catalog_fetch.bind(m, "_catalog_fetch");
  oc::def_function<reader<0>>(m, "get_parsers_json", "");
  oc::def_function<reader<1>>(m, "get_ops_json", "");
  oc::def_function<reader<2>>(m, "get_triggers_json", "");
  oc::def_function<reader<3>>(m, "get_verifications_json", "");
  oc::def_function<reader<4>>(m, "get_apis_json", "");
  oc::def_function<yaml_to_json>(m, "yaml_to_json", "paths", YAML_TO_JSON_DOC);
}
