// orvane.utils.profile: traffic profile table and stream data files.
#include "profile.hpp"

namespace profile {

namespace {

// Saves a traffic table as the text it prints, rebuilds a table from such text, and reads stream
// data from YAML. On the way back, frame and heading lines are dropped and the remaining lines are
// split into cells under these fixed titles, so the titles must match the saved columns in number
// and order. The last title also serves to recognise the heading line. Stream data takes a
// separate path and can be copied into the run directory.
const char* const COLUMNS[] = {"Source/Dest Port Pair", "Traffic Item", "Tx Frames",
                               "Rx Frames",             "Frames Delta", "Tx Frame Rate",
                               "Rx Frame Rate",         "Loss %",       "Outage (seconds)"};

[[noreturn]] void tgn_error(const char* text) { oc::raise_arg(g_OrvaneTgnError().ptr(), py::str(text)); }

// [a, b) narrowed past the whitespace str.strip() removes.
void strip_span(PyObject* s, Py_ssize_t& a, Py_ssize_t& b) {
  // The range is half-open; text of whitespace alone ends with a == b, which callers take as
  // empty.
  int kind = PyUnicode_KIND(s);
  const void* data = PyUnicode_DATA(s);
  while (a < b && Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, a))) ++a;
  while (b > a && Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, b - 1))) --b;
}

// The cells of a table line: the stripped line split at every "|", empty
// pieces dropped, each remaining piece stripped.
py::list cells(py::handle line) {
  PyObject* s = line.ptr();
  Py_ssize_t pos = 0, end = PyUnicode_GET_LENGTH(s);
  strip_span(s, pos, end);
  py::list row = oc::steal(PyList_New(0));
  while (true) {
    oc::poll_signals();
    Py_ssize_t bar = PyUnicode_FindChar(s, '|', pos, end, 1);
    if (bar == -2) throw py::error_already_set();
    if (bar == -1) bar = end;
    // Only a piece of no length is dropped; one made of spaces stays as an empty cell and keeps
    // its column. "| a |  | b |" gives "a", "" and "b": nothing lies before the first bar or after
    // the last.
    if (bar > pos) {
      Py_ssize_t a = pos, b = bar;
      strip_span(s, a, b);
      py::object cell = oc::steal(PyUnicode_Substring(s, a, b));
      oc::check(PyList_Append(row.ptr(), cell.ptr()));
    }
    if (bar == end) break;
    pos = bar + 1;
  }
  return row;
}

bool regular_file(py::handle path) {
  return oc::truth(path_call("exists", path)) && oc::truth(path_call("isfile", path));
}

}  // namespace

py::object pickle_traffic(py::handle, oc::Args& a) {
  py::handle table = a[0];
  // A false value or an object that is not a PrettyTable returns None before anything is logged or
  // written.
  if (!oc::truth(table)) return py::none();
  py::object table_cls = g_prettytable().attr("PrettyTable");
  if (!oc::check(PyObject_IsInstance(table.ptr(), table_cls.ptr()))) return py::none();
  log_info(g_banner()(py::str("Save traffic profile to Orvane Logs")));
  py::object location = oc::truth(a[1]) ? py::reinterpret_borrow<py::object>(a[1]) : run_directory();
  py::object name = oc::truth(a[2]) ? py::reinterpret_borrow<py::object>(a[2])
                                : py::object(py::str("traffic_profile"));
  py::object path = path_join(location, name);
  OpenFile f(path, "w");
  f.get().attr("write")(table.attr("get_string")());
  // Closed explicitly so that a failure to flush the text raises here, before the path is returned
  // as if the file were complete.
  f.close();
  return path;
}

py::object unpickle_traffic(py::handle, oc::Args& a) {
  py::object file = py::reinterpret_borrow<py::object>(a[0]);
  // A path that is not a file is taken as a directory with one folder per branch: "golden" with
  // BRANCH set to "main" becomes "golden/main/golden_traffic_profile".
  if (!oc::truth(path_call("isfile", file))) {
    py::object environ = g_os().attr("environ");
    py::str branch_key("BRANCH");
    if (!oc::check(PySequence_Contains(environ.ptr(), branch_key.ptr()))) {
      tgn_error("Golden traffic profile is a directory, branch information not provided");
    }
    file = path_join(file, format("{br}/golden_traffic_profile",
                                  py::arg("br") = environ[branch_key]));
  }
  // Covers both the path as given and the one built from the branch.
  if (!regular_file(file)) tgn_error("Golden traffic profile file not found");

  py::object table = g_prettytable().attr("PrettyTable")();
  py::list names;
  for (const char* c : COLUMNS) names.append(py::str(c));
  table.attr("field_names") = names;

  py::object text;
  {
    OpenFile f(file, "r");
    text = f.get().attr("read")();
    f.close();
  }
  // The PyUnicode calls below need a real str, and open can be replaced on the module, so the type
  // is checked first.
  if (!PyUnicode_Check(text.ptr())) oc::raise(PyExc_TypeError, "read() did not return text");
  py::object lines = oc::steal(PyUnicode_Splitlines(text.ptr(), 0));
  py::str frame("--------"), header("Outage (seconds)");
  py::object add_row = table.attr("add_row");
  for (py::handle line : lines) {
    oc::poll_signals();
    // Border lines hold long runs of dashes and no data. Any line that passes both tests must
    // yield one cell per title, or add_row refuses it.
    if (oc::check(PyUnicode_Contains(line.ptr(), frame.ptr()))) continue;
    if (oc::check(PyUnicode_Contains(line.ptr(), header.ptr()))) continue;
    add_row(cells(line));
  }
  table.attr("align") = py::str("l");
  return table;
}

py::object unpickle_stream_data(py::handle, oc::Args& a) {
  py::handle file = a[0];
  if (!regular_file(file)) tgn_error("Traffic stream data file not found");
  log_info(g_banner()(py::str("Reading traffic streams data file")));
  py::object yaml = g_yaml();
  py::object data;
  {
    OpenFile f(file, "r");
    data = yaml.attr("safe_load")(f.get());
    f.close();
  }
  // Both the copy flag and a file name are needed; with either one missing, the data is only
  // returned.
  if (oc::truth(a[1]) && oc::truth(a[2])) {
    // The suffix is added whatever the name: "streams" becomes streams.yaml in the run directory.
    // The copy is dumped from the loaded data, so comments and layout of the source are not
    // carried over.
    py::object path = format("{}.yaml", path_join(run_directory(), a[2]));
    OpenFile f(path, "w");
    yaml.attr("dump")(data, f.get(), py::arg("default_flow_style") = false);
    f.close();
  }
  return data;
}

}  // namespace profile
