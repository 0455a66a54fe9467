// orvane.json.cataloger: the catalogue walkers and builders of the installed
// feature libraries, their tables and the catalogue formats.
//
// The module body, in order: host modules, the five outside names, `log`,
// the JSON encoder class, the three tables, the functions and classes.
#include "cataloger.hpp"

#include <string>

namespace cataloger {

// Each Global is tied to a name of the module by a bind call in the module body, so code that runs
// during the import may use one only after its bind step.
oc::Global g_os, g_sys, g_json, g_yaml, g_pathlib, g_inspect, g_importlib;
oc::Global g_Harvester, g_log, g_open;
oc::Global g_PACKAGE_LOCATIONS, g_get_environment_path, g__convert_format;

// The text in each Slot is its qualname, which slot_call puts into the error message when the slot
// has no body. It should match the class and method name under which the slot is registered below.
Slot slot_encoder_default{"OrvaneJsonEncoder.default"};
Slot slot_get_mod_name{"get_mod_name"};
Slot slot_apis_find_functions{"MakeApis._find_functions"};
Slot slot_apis_is_abstract_dir{"MakeApis._is_abstract_dir"};
Slot slot_apis_add_functions{"MakeApis._add_functions"};
Slot slot_clean_find_functions{"MakeClean._find_functions"};
Slot slot_ops_find_ops{"MakeOps._find_ops"};
Slot slot_ops_add_ops{"MakeOps._add_ops"};
Slot slot_models_init{"MakeModels.__init__"};
Slot slot_models_make{"MakeModels.make"};
Slot slot_tv_init{"MakeTriggersVerifications.__init__"};
Slot slot_tv_find_diff{"MakeTriggersVerifications._find_diff"};
Slot slot_tv_make{"MakeTriggersVerifications.make"};
Slot slot_worker{"_worker"};
Slot slot_make_orvaneparser{"make_orvaneparser"};
Slot slot_make_orvanelibs{"make_orvanelibs"};
Slot slot_make_orvane{"make_orvane"};
Slot slot_make_all{"make_all"};

// Holds a strong reference once def_walker_classes has run and is null before that.
PyObject* g_MakeClean_class = nullptr;

// The items are copied into a new list first, so the argument keeps its order and may be any
// iterable. Items that cannot be compared with each other make the sort fail, and the error is
// passed on.
py::object sorted_list(py::handle v) {
  py::object l = oc::steal(PySequence_List(v.ptr()));
  oc::check(PyList_Sort(l.ptr()));
  return l;
}

namespace {

// A callable whose body another file provides.
template <Slot* S>
py::object slot_call(py::handle self, oc::Args& a) {
  // The slot is a template argument, so each one gets its own plain function that can be
  // registered like a direct body. The body is looked up at call time, which lets a class be
  // defined even if a slot is empty; only calling that method fails.
  if (!S->body) {
    oc::raise(PyExc_NotImplementedError,
              std::string(S->qualname) + " is not part of this build of orvane.json.cataloger");
  }
  return S->body(self, a);
}

// The attribute is set before the Global is bound to it, so the name already exists in the module
// at the time of the bind.
void bind_module(py::module_& m, oc::Global& g, const char* name) {
  m.attr(name) = py::module_::import(name);
  g.bind(m, name);
}

// A null `g` means the name is wanted only as a module attribute and no Global stands for it.
// ApiImportError is such a case: entries.cpp reaches it through a LateName.
void bind_from(py::module_& m, oc::Global* g, const char* name, const char* module) {
  m.attr(name) = oc::import_attr(module, name);
  if (g) g->bind(m, name);
}

// Each call builds a new list, so classes with equal ignore lists do not share one object, and
// changing one list in place leaves the others alone.
py::list names(std::initializer_list<const char*> items) {
  py::list l;
  for (const char* s : items) l.append(py::str(s));
  return l;
}

// The location of the first distribution of the working set named `project`.
py::object location_of(py::handle working_set, const char* project) {
  py::list found;
  py::str want(project);
  for (py::handle dist : working_set) {
    oc::poll_signals();
    py::object name = oc::getattr(dist, OC_STR("project_name"));
    if (oc::check(PyObject_RichCompareBool(name.ptr(), want.ptr(), Py_EQ))) found.append(dist);
  }
  // The first match in working set order wins. If nothing matched, the list is empty and item 0
  // raises IndexError, so a missing distribution makes the import of the whole module fail.
  py::object first = oc::steal(PySequence_GetItem(found.ptr(), 0));
  return oc::getattr(first, OC_STR("location"));
}

}  // namespace
}  // namespace cataloger

using namespace cataloger;

// Module body step: host modules, outside names and the logger.
static void bind_imports(py::module_& m) {
  // 1. host modules
  bind_module(m, g_os, "os");
  bind_module(m, g_sys, "sys");
  bind_module(m, g_json, "json");
  bind_module(m, g_yaml, "yaml");
  // logging, itertools and pkg_resources get no Global. The module body itself reads logging and
  // pkg_resources back through the module's attributes.
  m.attr("logging") = py::module_::import("logging");
  bind_module(m, g_pathlib, "pathlib");
  bind_module(m, g_inspect, "inspect");
  m.attr("itertools") = py::module_::import("itertools");
  bind_module(m, g_importlib, "importlib");
  m.attr("pkg_resources") = py::module_::import("pkg_resources");
  // Unlike the names above, no module attribute is set for this one; open is a Python builtin.
  g_open.bind(m, "open");

  // 2. outside names
  bind_from(m, &g_Harvester, "Harvester", "orvane.harvester");
  // The null arguments from here on leave these names as module attributes only.
  bind_from(m, nullptr, "datafile", "orvane.libs.sdk.orvane_yamls");
  bind_from(m, nullptr, "ApiImportError", "orvane.json.exceptions");
  bind_from(m, nullptr, "VersionRange", "orvane.abstract");
  bind_from(m, nullptr, "pcall", "kestro.async_");

  // 3. the module logger
  m.attr("log") = m.attr("logging").attr("getLogger")("orvane.json.cataloger");
  // The bind follows the assignment above, in the same order as in bind_module and bind_from.
  g_log.bind(m, "log");
}

// Module body step: the catalogue JSON encoder.
static void def_encoder(py::module_& m) {
  // 4. the catalogue JSON encoder
  oc::Class encoder(m, "OrvaneJsonEncoder",
                    py::make_tuple(m.attr("json").attr("JSONEncoder")));
  // The signature text gives the parameters after self, in the order in which the body finds them
  // in its Args.
  encoder.def<slot_call<&slot_encoder_default>>("default", "obj");
  encoder.finish();
}

// Module body step: PACKAGE_LOCATIONS, DATAFILES and JSON_VERSIONS.
static void bind_tables(py::module_& m) {
  // 5. PACKAGE_LOCATIONS: one scan of the working set per kind
  static const char* const LOCATIONS[][2] = {
      {"parsers", "orvane.libs.parser"}, {"apis", "orvane.libs.sdk"},
      {"ops", "orvane.libs.ops"},        {"models", "orvane.libs.sdk"},
      {"trigger", "orvane.libs.sdk"},    {"verification", "orvane.libs.sdk"},
      {"clean", "orvane.libs.clean"}};
  // Read back from the module, so bind_imports must have run before this step.
  py::object working_set = m.attr("pkg_resources").attr("working_set");
  py::dict locations;
  // Every row triggers its own scan, even where the project repeats: apis, models, trigger and
  // verification all look up "orvane.libs.sdk" and end up with the same location.
  for (const auto& kv : LOCATIONS) locations[kv[0]] = location_of(working_set, kv[1]);
  m.attr("PACKAGE_LOCATIONS") = locations;
  g_PACKAGE_LOCATIONS.bind(m, "PACKAGE_LOCATIONS");

  // 6. DATAFILES: kind -> {datafile path: output path}, the suffixes appended as text
  static const char* const DATAFILES[][4] = {
      {"parsers", "parsers", "/../sdk_generator/github/parser_datafile.yaml",
       "/../sdk_generator/outputs/github_parser.json"},
      {"apis", "apis", "/../../sdk-pkg/sdk_generator/github/api_datafile.yaml",
       "/../../sdk-pkg/sdk_generator/output/github_apis.json"},
      {"ops", "ops", "/../../ops-pkg/ops_generator/github/ops_datafile.yaml",
       "/../../ops-pkg/ops_generator/output/github_ops.json"},
      {"models", "models", "/../../sdk-pkg/sdk_generator/github/models.yaml",
       "/../../sdk-pkg/sdk_generator/output/github_models.json"},
      {"triggers", "trigger", "/../../sdk-pkg/sdk_generator/github/trigger_datafile.yaml",
       "/../../sdk-pkg/sdk_generator/output/github_triggers.json"},
      {"verifications", "verification",
       "/../../sdk-pkg/sdk_generator/github/verification_datafile.yaml",
       "/../../sdk-pkg/sdk_generator/output/github_verifications.json"},
      {"clean", "clean", "/../../clean-pkg/sdk_generator/github/clean_datafile.yaml",
       "/../../clean-pkg/sdk_generator/output/github_clean.json"}};
  py::dict datafiles;
  for (const auto& row : DATAFILES) {
    // Column 1 is the key in the locations table and column 0 the key in DATAFILES. They differ
    // for two rows: "triggers" takes the location of "trigger", and "verifications" that of
    // "verification".
    py::object loc = locations[row[1]];
    // Plain text concatenation: location "/site" gives
    // "/site/../sdk_generator/github/parser_datafile.yaml". The ".." stays in the path and nothing
    // here checks that the file exists.
    py::object src = oc::steal(PyNumber_Add(loc.ptr(), py::str(row[2]).ptr()));
    py::object out = oc::steal(PyNumber_Add(loc.ptr(), py::str(row[3]).ptr()));
    // A new dict for each row, holding exactly one pair from datafile path to output path.
    py::dict pair;
    pair[src] = out;
    datafiles[row[0]] = pair;
  }
  m.attr("DATAFILES") = datafiles;

  // 7. JSON_VERSIONS
  py::dict versions;
  // The keys are those of PACKAGE_LOCATIONS, with the singular "trigger" and "verification", and
  // not those of DATAFILES. Code that moves between the tables has to convert these two.
  for (const char* k : {"parsers", "apis", "ops", "models", "trigger", "verification", "clean"})
    versions[k] = py::str("v1.0");
  m.attr("JSON_VERSIONS") = versions;
}

// Module body step: get_environment_path and get_mod_name.
static void def_path_functions(py::module_& m) {
  // 8. environment path, module name without token levels
  oc::def_function<get_environment_path>(m, "get_environment_path", "");
  g_get_environment_path.bind(m, "get_environment_path");
  // get_mod_name goes through its slot, while get_environment_path is registered directly. Its two
  // parameters arrive as a[0] and a[1] in the body in entries.cpp.
  oc::def_function<slot_call<&slot_get_mod_name>>(m, "get_mod_name", "mod, root");
}

// Module body step: MakeParsers, MakeApis, MakeClean and MakeOps.
static void def_walker_classes(py::module_& m) {
  // 9. the six catalogue classes
  py::object lists_dir_p = names({".git", "__pycache__", "template", "tests"});
  oc::Class parsers(m, "MakeParsers");
  // TAB_WIDTH and the default tab=4 of _format_schema belong together: the closing brace is
  // indented by tab minus TAB_WIDTH, so at the top level 4 - 4 puts it in column 0. Changing only
  // one of them shifts that brace.
  parsers.set("IGNORE_DIR", lists_dir_p)
      .set("IGNORE_FILE", names({"__init__.py", "base.py", "utils.py"}))
      .set("TAB_WIDTH", py::int_(4))
      .def<parsers_init>("__init__", "datafile")
      .def_property<walker_output_get, walker_output_set>("output")
      .def<format_schema>("_format_schema", "d, tab=4")
      .def_static<find_parsers>("_find_parsers", "mod")
      .def<add_parser>("_add_parser", "parser, cli, tokens, mod")
      .def<add_parsers>("_add_parsers", "item, tokens")
      .def<parsers_recursive_find>("_recursive_find", "item, tokens=None")
      .def<parsers_make>("make", "");
  parsers.finish();

  oc::Class apis(m, "MakeApis");
  // MakeClean inherits these two lists, so a change here also affects what is ignored for the
  // clean catalogue.
  apis.set("IGNORE_DIR", names({".git", "__pycache__", "tests"}))
      .set("IGNORE_FILE", names({"__init__.py", "base.py", "common.py"}))
      .def<apis_init>("__init__", "datafile")
      .def_property<walker_output_get, walker_output_set>("output")
      .def<expand>("_expand", "name")
      .def<slot_call<&slot_apis_find_functions>>("_find_functions", "mod, tokens")
      .def<slot_call<&slot_apis_is_abstract_dir>>("_is_abstract_dir", "dir")
      .def<slot_call<&slot_apis_add_functions>>("_add_functions", "item, tokens")
      .def<apis_recursive_find>("_recursive_find", "item, tokens=None")
      .def<apis_make>("make", "");
  apis.finish();

  // The base class is fetched as a module attribute, so MakeApis has to be finished before this
  // line.
  oc::Class clean(m, "MakeClean", py::make_tuple(m.attr("MakeApis")));
  // Only the constructor and _find_functions are replaced. The other methods, such as
  // _recursive_find, _add_functions and make, come from MakeApis and reach the replacement through
  // self.
  clean.def<clean_init>("__init__", "*args, **kwargs")
      .def<slot_call<&slot_clean_find_functions>>("_find_functions", "mod, tokens");
  // release() hands the reference to the raw pointer, which is never given back here, so the class
  // stays alive even if its module attribute is deleted.
  g_MakeClean_class = clean.finish().release().ptr();

  oc::Class ops(m, "MakeOps");
  // "template" and "utils" are ignored here but not by MakeApis, so directories with these names
  // are treated differently by the two classes.
  ops.set("IGNORE_DIR", names({".git", "__pycache__", "template", "tests", "utils"}))
      .set("IGNORE_FILE", names({"__init__.py", "base.py", "common.py"}))
      .def<ops_init>("__init__", "datafile")
      .def_property<walker_output_get, walker_output_set>("output")
      .def<expand, 1>("_expand", "name")
      .def<slot_call<&slot_ops_find_ops>>("_find_ops", "mod, tokens")
      .def<slot_call<&slot_ops_add_ops>>("_add_ops", "item, tokens")
      .def<ops_recursive_find>("_recursive_find", "item, tokens=None")
      .def<ops_make>("make", "");
  ops.finish();
}

// Module body step: MakeModels and MakeTriggersVerifications.
static void def_builder_classes(py::module_& m) {
  oc::Class models(m, "MakeModels");
  // These lists are class attributes shared by all instances; changing one in place through an
  // instance is seen by the others. Code that needs its own variant should assign a new list.
  models
      .set("AVAILABLE_OPS_CONF_FEATURES",
           names({"acl",       "arp",         "bgp",          "dot1x", "eigrp",
                  "fdb",       "hsrp",        "igmp",         "interface", "isis",
                  "lisp",      "lldp",        "mcast",        "mld",   "msdp",
                  "nd",        "ntp",         "ospf",         "pim",   "prefix_list",
                  "rip",       "route_policy", "routing",     "static_routing", "stp",
                  "vlan",      "vrf",         "vxlan"}))
      .set("MODELS_ONLY", py::list())
      .set("ONLY_CONF", names({"l2vpn", "segment_routing"}))
      .set("ONLY_OPS", names({"lag", "platform"}))
      .def<slot_call<&slot_models_init>>("__init__", "datafile")
      .def_property<walker_output_get, walker_output_set>("output")
      .def<slot_call<&slot_models_make>>("make", "");
  models.finish();

  oc::Class tv(m, "MakeTriggersVerifications");
  // output is read through a getter of its own, tv_output_get, but written through the same setter
  // as in the other classes. _find_diff is static and so receives only the two lists.
  tv.set("CONTEXTS", names({"cli", "yang", "xml", "rest"}))
      .set("IGNORE_DIR", names({".git", "__pycache__", "tests"}))
      .set("IGNORE_FILE", names({"__init__.py"}))
      .def<slot_call<&slot_tv_init>>("__init__", "datafile, type_")
      .def_property<tv_output_get, walker_output_set>("output")
      .def_static<slot_call<&slot_tv_find_diff>>("_find_diff", "l1, l2",
                                                 "Difference between list1 and list2")
      .def<expand, 2>("_expand", "name")
      .def<slot_call<&slot_tv_make>>("make", "");
  tv.finish();
}

// Module body step: the old format and the parallel build.
static void def_build_functions(py::module_& m) {
  // 10. old format, the parallel build
  oc::def_function<convert_format>(m, "_convert_format", "d");
  // Binding comes directly after the definition, since the name does not exist in the module
  // earlier.
  g__convert_format.bind(m, "_convert_format");
  oc::def_function<convert_to_old_format>(m, "convert_to_old_format", "file_path");
  // Takes everything it needs as one argument, payload, unlike the make_ functions below, which
  // take none.
  oc::def_function<slot_call<&slot_worker>>(m, "_worker", "payload");
  oc::def_function<slot_call<&slot_make_orvaneparser>>(m, "make_orvaneparser", "");
  oc::def_function<slot_call<&slot_make_orvanelibs>>(m, "make_orvanelibs", "");
  oc::def_function<slot_call<&slot_make_orvane>>(
      m, "make_orvane", "",
      "Kept for backwards compatibility: the models, trigger and verification\n"
      "catalogues moved to the library packages; this older entry still\n"
      "refreshes those three files.");
  oc::def_function<slot_call<&slot_make_all>>(m, "make_all", "");
}

// The order matters: the encoder needs json, the tables need pkg_resources, and MakeClean needs
// MakeApis. An exception in any step ends the import of the module.
OC_MODULE(cataloger, m) {
  bind_imports(m);
  def_encoder(m);
  bind_tables(m);
  def_path_functions(m);
  def_walker_classes(m);
  def_builder_classes(m);
  def_build_functions(m);
}
