// orvane.cli.commands.benchwriter: the `create testbed` subcommand.
//
// Benchwriter finds the topology-loader plug-in registered under the given
// source name (entry-point group "kestro.topology.loader", first exact match
// in the registry's order), has it write the testbed file to the output path
// and print its result. An unknown source raises with every registered name.
#include <oc/oc.hpp>

#include "cli_helpers.hpp"

namespace py = pybind11;

namespace {

using namespace cli;

oc::Global g_group, g_iter_entry_points;

PyObject* s_cls = nullptr;  // Benchwriter, for super() in __init__

constexpr const char* DOC = "Subcommand that has a topology loader write a testbed file";
constexpr const char* HELP = "create a testbed file automatically";
constexpr const char* USAGE = "{prog} [source] [arguments]";
constexpr const char* HELP_SOURCE = "Source of where to retrieve device data.";
constexpr const char* HELP_OUTPUT = "File location to output the created testbed yaml.";
constexpr const char* MSG_CONTRIB =
    "please make sure kestro.contrib is installed. If not, please do 'pip install "
    "kestro.contrib'.\n";
constexpr const char* MSG_INVALID = "\ninvalid option: ";
constexpr const char* MSG_VALID = "\n\nvalid options:\n";

py::object init(py::handle self, oc::Args& a) {
  init_base(s_cls, self, a);
  py::object add = self.attr("parser").attr("add_argument");
  py::object str_type = cli::str_type();
  add("source", py::arg("metavar") = "[source]", py::arg("type") = str_type,
      py::arg("help") = HELP_SOURCE);
  add("--output", py::arg("action") = "store", py::arg("type") = str_type,
      py::arg("required") = true, py::arg("help") = HELP_OUTPUT);
  return py::none();
}

py::object run(py::handle, oc::Args& a) {
  py::handle args = a[0];
  py::object source = args.attr("source");
  py::list names;
  py::object entries = g_iter_entry_points()(py::arg("group") = g_group());
  py::object it = oc::steal(PyObject_GetIter(entries.ptr()));
  while (PyObject* next = PyIter_Next(it.ptr())) {
    py::object entry = oc::steal(next);
    oc::poll_signals();
    py::object name = oc::getattr(entry, OC_STR("name"));
    names.append(name);
    if (oc::check(PyObject_RichCompareBool(name.ptr(), source.ptr(), Py_EQ)) == 0) continue;
    py::object loader = entry.attr("load")()();
    loader.attr("to_testbed_file")(args.attr("output"));
    loader.attr("print_result")();
    return py::none();
  }
  if (PyErr_Occurred()) throw py::error_already_set();

  py::list message;
  message.append(py::str(MSG_CONTRIB));
  message.append(py::str(MSG_INVALID));
  message.append(text(source));
  if (PyList_GET_SIZE(names.ptr()) > 0) {
    py::list lines;
    for (py::handle name : names) {
      oc::poll_signals();
      lines.append(join("", {py::str("- "), name}));
    }
    message.append(py::str(MSG_VALID));
    message.append(join("\n", lines));
  }
  oc::raise_arg(PyExc_Exception, join("", message));
}

}  // namespace

OC_MODULE(benchwriter, m) {
  bind(m, g_group, "TOPOLOGY_LOADER_GROUP", py::str("kestro.topology.loader"));
  bind(m, g_iter_entry_points, "iter_entry_points", oc::import_attr("pkg_resources", "iter_entry_points"));
  py::object subcommand = oc::import_attr("kestro.cli.base", "Subcommand");
  m.attr("Subcommand") = subcommand;

  oc::Class cls(m, "Benchwriter", py::make_tuple(subcommand), DOC);
  cls.set("name", py::str("testbed")).set("help", py::str(HELP)).set("usage", py::str(USAGE));
  cls.def<init>("__init__", "*args, **kwargs", "Add the source argument and the --output option.")
      .def<run>("run", "args", "Have the source's topology loader write the testbed file.");
  s_cls = cls.finish().release().ptr();
}
