// orvane.cli.commands.talvik: the `talvik` subcommand. Learns controller
// features over a device's REST connection, one JSON feature file (or an
// exception file) a feature and device, and logs one summary box a device.
#include <oc/learn.hpp>

namespace py = pybind11;
namespace L = oc::learn;

namespace {

// Serves as the logger's name in the module set-up, so records from this command can be filtered
// under this dotted path.
const char* const MOD = "orvane.cli.commands.talvik";

// Bound to attributes of the module in its entry at the end, so none of these may be used before
// that has run.
oc::Global g_os, g_json, g_tqdm, g_product, g_OrderedDict, g_format_filter_exception;
oc::Global g_SchemaEmptyParserError, g_pcall, g_Orvane, g_Summary, g_log, g_FEATURES;
// Set as the last step of the module entry and needed by talvik_init, which passes it to init_base
// to find the base initialiser.
PyObject* s_class = nullptr;  // TalvikCommand, as the class body's __class__


// Goes through the Python protocol, so it accepts whatever supports "in". A failing test raises
// through oc::check instead of counting as absent.
bool has(py::handle mapping, py::handle key) {
  return oc::check(PySequence_Contains(mapping.ptr(), key.ptr())) != 0;
}

py::object get(py::handle mapping, py::handle key) {
  return oc::steal(PyObject_GetItem(mapping.ptr(), key.ptr()));
}

// init_base runs before self.parser is read, because the options are added to the parser that the
// attribute holds by then.
py::object talvik_init(py::handle self, oc::Args& a) {
  L::init_base(s_class, self, a);
  L::add_options(self.attr("parser"), "feature",
                 "List of Feature to learn, comma separated, interface, isis; all can instead be "
                 "provided to learn all features",
                 "List of devices, comma separated, if not provided it will learn on all devices "
                 "(Optional)");
  return py::none();
}

py::object talvik_parse_args(py::handle self, oc::Args& a) { return L::parse_args(self, a[0]); }

// Turns the parsed arguments into features, devices, output directory and testbed, then passes
// them on in the parameter order of _learn_feature. The call goes through the attribute, so a
// subclass can replace that step.
py::object talvik_run(py::handle self, oc::Args& a) {
  py::handle args = a[0];
  L::Inputs in = L::prepare(self, args, "feature", "talvik", g_Orvane(), g_os());
  self.attr("_learn_feature")(in.features, in.devices, in.output, in.testbed,
                              args.attr("single_process"));
  return py::none();
}

// Writes the first line of a device's box. The table must hold "connected", which learn_feature
// sets to true once connect() has returned.
void connection_lines(py::handle box, py::handle key, py::handle table) {
  box.attr("add_message")(oc::truth(table["connected"])
                              ? L::fmt(" Connected to %S", key.ptr())
                              : L::fmt(" Device '%S' does not exists in the  Testbed file",
                                       key.ptr()));
}

// The "connected" entry sits in the same table as the feature results but is a flag, not a
// feature. The null pointer ends the list.
const char* const SKIP[] = {"connected", nullptr};
const L::BoxTexts BOX = {"Orvane TALVIK Summary for device %S",
                         "feature",
                         " Could not learn '%S'",
                         " Learnt '%S'",
                         " -  output:  %S",
                         nullptr,
                         connection_lines,
                         SKIP};

// Works in two passes: first every requested device is looked up and connected, then the shared
// helper learns all features on the connected ones and reports. summary_table carries one row a
// device from the first pass into the second.
py::object learn_feature(py::handle self, oc::Args& a) {
  // Holds its own reference, since the variable may be pointed at a new list just below.
  py::object feature_list = py::reinterpret_borrow<py::object>(a[0]);
  py::handle devices = a[1], directory = a[2], testbed = a[3];
  bool single = oc::truth(a[4]);
  // Only a list of exactly one entry, "all", is expanded, to the keys of FEATURES in order:
  // interface, ospf, isis. In a list such as all, isis the word stays an ordinary feature name.
  if (py::len(feature_list) == 1 && L::equals(feature_list[py::int_(0)], "all"))
    feature_list = oc::steal(PySequence_List(g_FEATURES().ptr()));
  L::log_learning(g_log(), feature_list, devices);
  py::object summary_table = g_OrderedDict()();
  py::list devices_obj;
  py::object tb_devices = testbed.attr("devices");
  for (py::handle text : devices) {
    oc::poll_signals();
    py::object dev =
        L::find_device(tb_devices, text, summary_table, devices_obj, g_OrderedDict());
    // A device that was not found is neither connected nor added to devices_obj here, and the loop
    // goes on with the next one.
    if (!dev) continue;
    py::object via = L::via_for(self.attr("vias"), dev);
    if (!via) via = py::str("rest");
    // The connection's alias equals its via name. retrieve_feature relies on this: it works out
    // the via again and uses it as the alias and as the key into the connection manager.
    dev.attr("connect")(py::arg("via") = via, py::arg("alias") = via);
    devices_obj.append(dev);
    py::object table = g_OrderedDict()();
    table["connected"] = py::bool_(true);
    py::object name = dev.attr("name");
    // Keyed by the device's own name, which may differ from the text that was typed, and the same
    // name that retrieve_feature returns.
    oc::check(PyObject_SetItem(summary_table.ptr(), name.ptr(), table.ptr()));
  }
  // The worker is named by a string, so it is looked up on the command object. It has to keep the
  // parameters device, feature, directory.
  L::learn_and_report(self, "_retrieve_feature", feature_list, devices_obj, directory, single, summary_table,
                      testbed, BOX,
                      {g_tqdm(), g_pcall(), g_product(), g_OrderedDict(), g_Summary(), g_log()});
  return py::none();
}

// Returns four values for one feature on one device: data file, None, exception file, device name.
// Exactly one of the two files is set, so the caller can tell success from failure by position.
py::object retrieve_feature(py::handle self, oc::Args& a) {
  py::handle device = a[0], feature = a[1], directory = a[2];
  // Makes a URL path fit for a file name: "/a/b" becomes "-a-b" and then "a-b". A plain name such
  // as "isis" is unchanged.
  py::object fname = feature.attr("replace")("/", "-").attr("lstrip")("-");
  py::str o = L::file_text(fname);
  py::str dos = L::file_text(device.attr("os"));
  py::object name = device.attr("name");
  py::str dn = L::file_text(name);
  // Both outcomes share one name pattern, directory/feature_os_device_kind.txt, and differ only in
  // the kind, "feature" or "exception".
  auto path = [&](const char* kind) {
    return L::fmt("%S/%U_%U_%U_%s.txt", directory.ptr(), o.ptr(), dos.ptr(), dn.ptr(), kind);
  };
  py::str data = path("feature");
  py::object vias = self.attr("vias");
  py::object alias = device.attr("alias");
  // The device name takes precedence over its alias, and "rest" is the fallback. The result must
  // match the alias used in connect().
  py::object via = vias.attr("get")(name, vias.attr("get")(alias, "rest"));
  py::object result;
  try {
    py::object features = g_FEATURES();
    // A name listed in FEATURES is parsed through its API path. Other text is itself taken as the
    // path and fetched raw over the connection, so a user can pass a URL path that has no parser.
    if (has(features, feature)) {
      try {
        result = device.attr("parse")(get(features, feature), py::arg("alias") = via);
      } catch (py::error_already_set& e) {
        // An empty answer counts as a successful result and is saved as an empty object. Other
        // parser errors go on to the outer handler.
        if (!e.matches(g_SchemaEmptyParserError().ptr())) throw;
        result = py::dict();
      }
    } else {
      py::object conn = get(device.attr("connectionmgr").attr("connections"), via);
      result = conn.attr("get")(feature).attr("json")();
    }
  } catch (py::error_already_set& e) {
    // Errors outside Exception, such as KeyboardInterrupt and SystemExit, are passed on so the
    // user can still stop the run. The rest become an exception file, which lets the other
    // features continue.
    if (!e.matches(PyExc_Exception)) throw;
    py::object err = oc::caught(e);
    py::str exc_path = path("exception");
    py::object text = py::str("Issue while learning the feature\n\n") +
                      L::failure_text(g_format_filter_exception(), err);
    L::write_text(exc_path, text);
    return py::make_tuple(py::none(), py::none(), exc_path, name);
  }
  // Stands outside the try block, so a failure to write the file is raised and not recorded as a
  // learning failure.
  L::write_json(g_json(), data, result);
  return py::make_tuple(data, py::none(), py::none(), name);
}

using L::bind;

}  // namespace

OC_MODULE(talvik, m) {
  bind(m, g_os, "os", py::module_::import("os"));
  bind(m, g_json, "json", py::module_::import("json"));
  m.attr("logging") = py::module_::import("logging");
  bind(m, g_tqdm, "tqdm", oc::import_attr("tqdm", "tqdm"));
  bind(m, g_product, "product", oc::import_attr("itertools", "product"));
  bind(m, g_OrderedDict, "OrderedDict", oc::import_attr("collections", "OrderedDict"));
  bind(m, g_format_filter_exception, "format_filter_exception",
       oc::import_attr("kestro.trelvo.utils", "format_filter_exception"));
  bind(m, g_SchemaEmptyParserError, "SchemaEmptyParserError",
       oc::import_attr("orvane.harvester.util.exceptions", "SchemaEmptyParserError"));
  py::object command = oc::import_attr("kestro.cli.base", "Command");
  m.attr("Command") = command;
  // bound for callers; insecure-request warnings stay on
  m.attr("urllib3") = py::module_::import("urllib3");
  py::object importlib = py::module_::import("importlib");
  m.attr("importlib") = importlib;
  bind(m, g_pcall, "pcall", L::load_pcall());
  bind(m, g_Orvane, "Orvane", oc::import_attr("orvane.conf", "Orvane"));
  bind(m, g_Summary, "Summary", oc::import_attr("orvane.utils.summary", "Summary"));
  bind(m, g_log, "log", py::module_::import("logging").attr("getLogger")(MOD));
  // Maps feature names to API paths. The insertion order is the order in which "all" learns them,
  // and a new entry here is picked up by "all" as well.
  py::object features = oc::import_attr("collections", "OrderedDict")();
  features["interface"] = "/qorvel/intent/api/v1/interface";
  features["ospf"] = "/qorvel/intent/api/v1/interface/ospf";
  features["isis"] = "/qorvel/intent/api/v1/interface/isis";
  bind(m, g_FEATURES, "FEATURES", features);

  oc::Class cls(m, "TalvikCommand", py::make_tuple(command),
                "\n    Command to learn TALVIK features and save to file (Prototype)\n    ");
  cls.set("name", py::str("talvik"))
      .set("help", py::str("Command to learn TALVIK features and save to file (Prototype)"))
      .set("description",
           py::str("\nCommand to learn TALVIK features and save to fil (Prototype)\n\n"
                   "    Available features: Interface, isis, ospf"))
      .set("usage", py::str("{prog} [commands] [options]\n\nExample\n-------\n"
                            "  {prog} interface --testbed-file tb.yaml --output snapshot1\n"));
  cls.def<talvik_init>("__init__", "*args, **kwargs")
      .def<talvik_parse_args>("parse_args", "argv")
      .def<talvik_run>("run", "args")
      .def<learn_feature>("_learn_feature", "feature_list, devices, directory, testbed, single")
      .def<retrieve_feature>("_retrieve_feature", "device, feature, directory");
  // Releasing the reference without dropping it keeps the class alive for as long as talvik_init
  // may need the pointer.
  s_class = cls.finish().release().ptr();
}
