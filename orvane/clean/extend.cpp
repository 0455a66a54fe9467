// orvane.clean.extend: the clean-stage catalogue of a package outside the
// feature library, made by the clean-stage walk of the catalogue module.
//
// The module body: pathlib, importlib, OrvaneMakeClean (the catalogue
// module's MakeClean), LINK_TEMPLATE (where the stage sources are browsed),
// ExtendClean.
#include <oc/oc.hpp>

namespace py = pybind11;

namespace {

oc::Global g_pathlib, g_importlib, g_LINK_TEMPLATE;

// The address prefix of the stage sources: "{branch}" is filled with the
// branch, the file's path below the package follows directly.
constexpr const char* DEFAULT_LINK = "https://example.com/{branch}/";

py::object extend_init(py::handle self, oc::Args& a) {
  py::handle package = a[0];
  py::dict output;
  output[OC_STR("tokens")] = py::dict();
  oc::setattr(self, OC_STR("output"), output);
  oc::setattr(self, OC_STR("package"), package);
  py::dict url;
  url[OC_STR("link")] = g_LINK_TEMPLATE();
  url[OC_STR("branch")] = py::str("dev");
  url[OC_STR("style")] = py::str("github");
  py::dict root;
  root[OC_STR("root")] = package;
  root[OC_STR("mod_name")] = py::str("clean");
  root[OC_STR("url")] = url;
  oc::setattr(self, OC_STR("root"), root);
  py::object module = g_importlib().attr("import_module")(package);
  py::object path = oc::getattr(module, OC_STR("__path__"));
  py::object loc = oc::steal(PySequence_GetItem(path.ptr(), 0));
  oc::setattr(self, OC_STR("module_loc"), loc);
  oc::setattr(self, OC_STR("package_location"), loc);
  return py::none();
}

py::object extend_extend(py::handle self, oc::Args&) {
  py::object loc = oc::getattr(self, OC_STR("module_loc"));
  py::object start = g_pathlib().attr("Path")(loc);
  oc::steal(PyObject_CallMethodOneArg(self.ptr(), OC_STR("_recursive_find"), start.ptr()));
  return py::none();
}

}  // namespace

// The catalogue module failing to import fails this import as it was raised.
OC_MODULE(extend, m) {
  m.attr("pathlib") = py::module_::import("pathlib");
  g_pathlib.bind(m, "pathlib");
  m.attr("importlib") = py::module_::import("importlib");
  g_importlib.bind(m, "importlib");
  m.attr("OrvaneMakeClean") = oc::import_attr("orvane.json.cataloger", "MakeClean");
  m.attr("LINK_TEMPLATE") = py::str(DEFAULT_LINK);
  g_LINK_TEMPLATE.bind(m, "LINK_TEMPLATE");

  oc::Class cls(m, "ExtendClean", py::make_tuple(m.attr("OrvaneMakeClean")));
  cls.def<extend_init>("__init__", "package")
      .def<extend_extend>("extend", "", "Recursively find the clean stages in the external package");
  cls.finish();
}
