// orvane.cli.commands.templater: the `create parser` subcommand.
//
// Templater renders a new parser project from the cookiecutter template
// shipped beside this module (templates/parser), asking on the terminal for
// the parser name and the device OS when the command line leaves them out.
// Names end up as file and folder names of the project, so none may leave
// the working folder. A template that is not a local directory is rendered
// only at the commit pinned in DEFAULT_COOKIE_CHECKOUT.
#include <oc/oc.hpp>

#include "cli_helpers.hpp"

namespace py = pybind11;

namespace {

using namespace cli;

oc::Global g_cookiecutter, g_check, g_logger, g_cookie, g_checkout, g_charset, g_string_in;

PyObject* s_cls = nullptr;  // Templater, for super() in __init__

constexpr const char* MODULE = "orvane.cli.commands.templater";
constexpr const char* DOC = "Subcommand that renders a new parser project from a template";
constexpr const char* HELP = "create a new Orvane parser from template";
constexpr const char* DESCRIPTION =
    "\n    create a Orvane parser from cookiecutter template, located at:\n    %s\n    ";
constexpr const char* HELP_NAME = "name of parser to be generated";
constexpr const char* HELP_OS = "Brenlo OS for the parser";
constexpr const char* PROMPT_NAME = "Parser Name: ";
constexpr const char* PROMPT_OS = "Brenlo OS for the parser [KOLU/VEXA/QUILO/ZENTRA]: ";
constexpr const char* MSG_NAME =
    "Please provide a parser name within the allowed character set: [A-Za-z_]+";
constexpr const char* MSG_OS =
    "Please provide a Brenlo OS for the parser within the allowed character set: [A-Za-z0-9_.-]+";
constexpr const char* MSG_GENERATING = "Generating your project...";

// ---------------------------------------------------------------- string_in

py::object string_in(py::handle, oc::Args& a) {
  py::handle s = a[0], charset = a[1];
  oc::Members members(charset);
  if (PyUnicode_CheckExact(s.ptr())) {
    Py_ssize_t n = PyUnicode_GetLength(s.ptr());
    int kind = PyUnicode_KIND(s.ptr());
    const void* data = PyUnicode_DATA(s.ptr());
    bool exact_set = PySet_CheckExact(charset.ptr()) || PyFrozenSet_CheckExact(charset.ptr());
    // an exact set's answer for an ASCII character is asked once a call
    bool member[128] = {false};
    for (Py_ssize_t i = 0; i < n; ++i) {
      Py_UCS4 c = PyUnicode_READ(kind, data, i);
      if (exact_set && c < 128 && member[c]) continue;
      // one-character texts below 256 are the interpreter's shared ones
      py::object ch = oc::steal(PyUnicode_FromOrdinal(c));
      if (exact_set) {
        oc::poll_signals();
        if (oc::check(PySet_Contains(charset.ptr(), ch.ptr())) == 0) return py::bool_(false);
        if (c < 128) member[c] = true;
      } else if (!members.has(ch)) {
        return py::bool_(false);
      }
    }
    return py::bool_(true);
  }
  py::object it = oc::steal(PyObject_GetIter(s.ptr()));
  // an exact list's or tuple's walk runs no Python code
  bool quiet = PyList_CheckExact(s.ptr()) || PyTuple_CheckExact(s.ptr());
  while (PyObject* next = PyIter_Next(it.ptr())) {
    py::object ch = oc::steal(next);
    if (!quiet) members.stale();
    if (!members.has(ch)) return py::bool_(false);
  }
  if (PyErr_Occurred()) throw py::error_already_set();
  return py::bool_(true);
}

// ---------------------------------------------------------------- checks

// A name that stays one file or folder name inside the working folder.
bool stays_here(py::handle value) {
  py::str t = text(value);
  Py_ssize_t n = PyUnicode_GetLength(t.ptr());
  for (Py_ssize_t i = 0; i < n; ++i) {
    Py_UCS4 c = PyUnicode_ReadChar(t.ptr(), i);
    if (c == '/' || c == '\\' || c == 0) return false;
  }
  return !(n == 1 && PyUnicode_ReadChar(t.ptr(), 0) == '.') &&
         !(n == 2 && PyUnicode_ReadChar(t.ptr(), 0) == '.' && PyUnicode_ReadChar(t.ptr(), 1) == '.');
}

void check_given(const char* what, py::handle value) {
  if (oc::truth(value) && !stays_here(value)) {
    oc::raise_arg(PyExc_ValueError,
                  py::str("Invalid {} {!r}: it names a file or folder of the new project, so it may "
                          "not hold '/', '\\' or NUL, nor be '.' or '..'")
                      .format(what, value));
  }
}

bool is_hex40(py::handle v) {
  if (!PyUnicode_Check(v.ptr()) || PyUnicode_GetLength(v.ptr()) != 40) return false;
  for (Py_ssize_t i = 0; i < 40; ++i) {
    Py_UCS4 c = PyUnicode_ReadChar(v.ptr(), i);
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// A template location that the library reads as a local directory: an
// existing directory that cannot pass for a repository address or an
// archive (an absolute path, or one without ':' and '@'; not "*.zip").
bool local_template(py::handle cookie) {
  if (!PyUnicode_Check(cookie.ptr())) return false;
  py::object path = py::module_::import("os").attr("path");
  if (!oc::truth(path.attr("isdir")(cookie))) return false;
  if (oc::truth(cookie.attr("lower")().attr("endswith")(py::str(".zip")))) return false;
  if (oc::truth(path.attr("isabs")(cookie))) return true;
  return !oc::truth(cookie.attr("__contains__")(py::str(":"))) && !oc::truth(cookie.attr("__contains__")(py::str("@")));
}

// ---------------------------------------------------------------- Templater

py::object init(py::handle self, oc::Args& a) {
  init_base(s_cls, self, a);
  py::object add = self.attr("parser").attr("add_argument");
  py::object str_type = cli::str_type();
  add("--parser-name", py::arg("type") = str_type, py::arg("help") = HELP_NAME);
  add("--os", py::arg("type") = str_type, py::arg("help") = HELP_OS);
  return py::none();
}

// Ask until a usable answer is typed; end of input leaves through input().
py::object ask(const char* prompt, const char* error, bool lower) {
  for (;;) {
    py::object input = py::module_::import("builtins").attr("input");
    py::object answer = input(py::str(prompt)).attr("strip")();
    if (lower) answer = answer.attr("lower")();
    if (oc::truth(answer) && oc::truth(g_string_in()(answer, g_charset())) && stays_here(answer)) return answer;
    g_logger().attr("error")(py::str(error));
  }
}

py::object run(py::handle, oc::Args& a) {
  py::handle args = a[0];
  g_check()();
  check_given("parser name", oc::attr_or_none(args, "parser_name"));
  check_given("OS", oc::attr_or_none(args, "os"));
  py::object cookie = g_cookie();
  py::object checkout = py::none();
  if (!local_template(cookie)) {
    checkout = g_checkout();
    if (!is_hex40(checkout)) {
      oc::raise_arg(PyExc_ValueError,
                    py::str("DEFAULT_COOKIE {!r} is not a local directory: DEFAULT_COOKIE_CHECKOUT "
                            "must pin the template to a full 40-hex commit id, not {!r}")
                        .format(cookie, checkout));
    }
  }
  if (!oc::truth(oc::attr_or_none(args, "parser_name"))) {
    py::setattr(args, "parser_name", ask(PROMPT_NAME, MSG_NAME, false));
  }
  if (!oc::truth(oc::attr_or_none(args, "os"))) py::setattr(args, "os", ask(PROMPT_OS, MSG_OS, true));
  g_logger().attr("info")(py::str(MSG_GENERATING));
  py::dict context;
  context["parser_name"] = args.attr("parser_name");
  context["brenlo_OS"] = args.attr("os");
  py::dict kwargs;
  kwargs["no_input"] = py::bool_(true);
  kwargs["extra_context"] = context;
  if (!checkout.is_none()) kwargs["checkout"] = checkout;
  g_cookiecutter()(cookie, **kwargs);
  return py::none();
}

}  // namespace

OC_MODULE(templater, m) {
  py::object render = py::none();
  try {
    render = oc::import_attr("cookiecutter.main", "cookiecutter");
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ImportError)) throw;
  }
  bind(m, g_cookiecutter, "cookiecutter", render);
  bind(m, g_check, "checkCookiecutterStatus",
       oc::import_attr("orvane.cli.commands.create", "checkCookiecutterStatus"));
  bind(m, g_logger, "logger", py::module_::import("logging").attr("getLogger")(MODULE));

  // the parser project template shipped beside this module
  py::object spec = py::module_::import("importlib.util").attr("find_spec")(MODULE);
  if (spec.is_none() || spec.attr("origin").is_none()) {
    oc::raise(PyExc_ImportError, "cannot locate orvane.cli.commands.templater's own file");
  }
  py::object path = py::module_::import("os").attr("path");
  py::object here = path.attr("dirname")(path.attr("abspath")(spec.attr("origin")));
  py::object cookie = path.attr("join")(here, "templates", "parser");
  bind(m, g_cookie, "DEFAULT_COOKIE", cookie);
  // the commit a template that is not a local directory is rendered at
  bind(m, g_checkout, "DEFAULT_COOKIE_CHECKOUT", py::none());

  py::object charset = oc::steal(PySet_New(nullptr));
  for (const char* c = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_.-"; *c; ++c) {
    oc::check(PySet_Add(charset.ptr(), py::str(std::string(1, *c)).ptr()));
  }
  bind(m, g_charset, "ALLOWED_CHARSET", charset);
  oc::def_function<string_in>(m, "string_in", "s, charset",
                              "Whether every character of s is a member of charset.");
  g_string_in.bind(m, "string_in");

  py::object subcommand = oc::import_attr("kestro.cli.base", "Subcommand");
  m.attr("Subcommand") = subcommand;
  oc::Class cls(m, "Templater", py::make_tuple(subcommand), DOC);
  cls.set("name", py::str("parser"))
      .set("help", py::str(HELP))
      .set("description", oc::steal(PyUnicode_Format(py::str(DESCRIPTION).ptr(), py::make_tuple(cookie).ptr())));
  cls.def<init>("__init__", "*args, **kwargs", "Add the --parser-name and --os options.")
      .def<run>("run", "args",
                "Ask for what is missing, then render the parser project into the working folder.");
  s_cls = cls.finish().release().ptr();
}
