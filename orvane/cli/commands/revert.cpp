// orvane.cli.commands.revert: the `revert` subcommand.
//
// RevertCommand takes library packages out of development mode: for each
// requested package in development mode it runs the package's revert target
// with make in the directory that holds its Makefile, then reinstalls the
// package (or, for the framework, each of its related packages) with pip.
// Package data, selection, version check, the development-mode test, the
// interrupt wait and the results table are DevelopCommand's. Programs run
// through the module's `cmd` as argument lists; every name that reaches make
// or pip is checked first, and the internal index must be an https address.
#include <oc/oc.hpp>

#include "cli_helpers.hpp"

#include <string>

namespace py = pybind11;

namespace {

using namespace cli;

oc::Global g_log, g_DevelopCommand, g_cmd, g_banner, g_working_set, g_Path, g_index_url;

// Set at the end of the module body. A fixed class is needed because the type of self may be a
// subclass, which would send the base call back into this same __init__.
PyObject* s_cls = nullptr;  // RevertCommand, for super() in __init__

constexpr const char* DOC = "Command to remove kestro packages from development mode";
constexpr const char* HELP = "Removes desired kestro packages from development mode ";
constexpr const char* DESCRIPTION =
    "\nRemoves listed kestro packages from development mode. Each listed package is \n"
    "removed from development mode with 'make revert' and then is reinstalled \n"
    "using 'pip install <package>'. Internal Brenlo packages will be reinstalled if \n"
    "the kestro installation is internal, otherwise external packages will be \n"
    "reinstalled instead.";
constexpr const char* USAGE =
    "kestro revert [packages...] [options]\n"
    "  \n"
    "Usage Examples:\n"
    "  kestro revert all\n"
    "  kestro revert orvane.libs.sdk --skip-version-check\n"
    "  kestro revert orvane.libs.parser orvane.trafficgen --external\n"
    "  kestro revert orvane.libs vantor.plugins";

// The {} is filled by str.format in init with the known package names, whereas the messages below
// that take a value use %s. The two styles are not interchangeable.
constexpr const char* HELP_PACKAGES =
    "Packages to remove from development mode. Available choices:\nall, {}";
constexpr const char* HELP_EXTERNAL =
    "Reinstall external public pip packages instead of internal. Only applicable to internal "
    "Brenlo kestro installations. For external kestro Installations, external public pip "
    "packages will always be used (Optional)";

constexpr const char* MSG_BANNER = "kestro un-development mode tool";
constexpr const char* MSG_BANNER_RESULTS = "kestro un-development mode tool results";
constexpr const char* MSG_WORKING = "Working on removing %s package from development mode...";
constexpr const char* MSG_NOT_DEV = "Package %s is not in development mode.\n";
constexpr const char* MSG_MAKE = "Running 'make revert' for %s";
constexpr const char* MSG_MAKEFILE = "Makefile location: %s";
constexpr const char* MSG_MAKE_OK = "'make revert' for %s package completed successfully";
constexpr const char* MSG_REINSTALL = "Reinstalling %s...";
// This message and the pip one are cut into pieces that are joined around package names, so
// run_logged receives one finished text and needs no format arguments.
constexpr const char* MSG_MAKE_ERROR_1 = "\nAn error occurred during 'make revert' command for ";
constexpr const char* MSG_MAKE_ERROR_2 =
    ".\nIt's possible that this error has corrupted your kestro installation!\nIf necessary, "
    "please clone the ";
constexpr const char* MSG_MAKE_ERROR_3 =
    " repo and run 'make develop' within the repo directory to manually repair.\n";
constexpr const char* MSG_PIP_ERROR_1 = "\nAn error occured during pip installation of ";
constexpr const char* MSG_PIP_ERROR_2 =
    " package.\nIt's possible that this error has corrupted your kestro installation!\nIf "
    "necessary, then please use pip to manually reinstall the ";
constexpr const char* MSG_PIP_ERROR_3 = " package.\n";
constexpr const char* MSG_FAILED =
    "\nThe following error occurred while trying to remove the %s package from development mode.\n";
constexpr const char* MSG_NOT_DONE = "\n%s has not been removed from development mode\n";
constexpr const char* MSG_DONE =
    "\n%s has been removed from development mode. Related packages have been reinstalled\n";
constexpr const char* MSG_RESULTS_HEAD =
    "This tool's execution has removed the following packages from development mode:\n";
constexpr const char* MSG_NO_MAKEFILE = "Cannot find Makefile for %s package";

py::str concat(std::initializer_list<py::handle> parts) { return join("", parts); }

template <class... A>
void log_at(const char* level, A&&... args) {
  log_to(g_log, level, std::forward<A>(args)...);
}
template <class... A>
void log_exc(py::handle exc, A&&... args) {
  log_exc_to(g_log, exc, std::forward<A>(args)...);
}

// Run `argv` through cmd; a failure logs `message` with its traceback and
// passes on.
void run_logged(py::handle argv, py::handle message) {
  try {
    g_cmd()(argv);
  } catch (py::error_already_set& e) {
    // KeyboardInterrupt is not an Exception subclass, so it passes through without being logged as
    // a make or pip failure and reaches the retry loop in run.
    if (!e.matches(PyExc_Exception)) throw;
    log_exc(oc::caught(e), message);
    // The error must travel on after logging, since run relies on it to count the package as
    // failed. One failure is thus logged twice: here with advice on repair, and in run with the
    // general message.
    oc::reraise(e);
  }
}

// Raise unless `name` passes valid_package_name (a make target when `target`).
void check_name(py::handle name, bool target) {
  // A make target is held to a stricter rule than a pip name because run_make_revert may build the
  // target from the last dotted component. By the rule in the message, a name such as "-x" is
  // refused because it does not start with a letter or digit, so it cannot be read as an option.
  if (!valid_package_name(name, target)) {
    oc::raise_arg(PyExc_ValueError,
                  py::str("Invalid package name {!r}: a package name holds only letters, digits, "
                          "'.', '_' and '-' and starts and ends with a letter or digit{}")
                      .format(name, target ? ", and its last component starts with a letter, "
                                             "digit or '_'"
                                           : ""));
  }
}

// The internal index address: https with a host, else refused.
py::object index_url() {
  py::object url = g_index_url();
  // The type is tested first, so a value that is not a string gives the same clear ValueError as a
  // bad address and not an error from the string calls below.
  bool ok = PyUnicode_Check(url.ptr());
  if (ok) {
    py::object parts = oc::import_attr("urllib.parse", "urlsplit")(url);
    ok = oc::truth(url.attr("startswith")(py::str("https://"))) && oc::truth(parts.attr("netloc"));
  }
  if (!ok) {
    oc::raise_arg(PyExc_ValueError,
                  py::str("INTERNAL_INDEX_URL {!r} is refused: the internal package index must be "
                          "an https:// address")
                      .format(url));
  }
  return url;
}

// The names pip reinstalls for `pkg`: the framework's related packages, or
// `pkg` itself.
py::list names_to_reinstall(py::handle self, py::handle pkg) {
  if (eq(pkg, py::str("kestro"))) {
    // PySequence_List makes a new list, so callers can loop over or change the result without
    // touching the shared package data.
    return py::reinterpret_steal<py::list>(oc::check(
        PySequence_List(item(item(self.attr("pkg_data"), "kestro"), "related_pkgs").ptr())));
  }
  py::list names;
  names.append(pkg);
  return names;
}

// Raise unless the package, every name it reinstalls and (internal) the index
// may reach make and pip.
void check_before_programs(py::handle self, py::handle pkg, bool internal) {
  // The package is checked as a make target, while the names to reinstall are checked by the
  // looser pip rule. For an ordinary package both checks see the same name; for the framework the
  // second covers each related package.
  check_name(pkg, true);
  for (py::handle name : names_to_reinstall(self, pkg)) check_name(name, false);
  // The returned address is dropped; the call is made only for the error it raises. An external
  // installation never uses the index, so a bad value does not stop it.
  if (internal) index_url();
}

// ---------------------------------------------------------------- methods

py::object init(py::handle self, oc::Args& a) {
  // The base initialiser must come first: the parser and the package data used below are
  // attributes of self that it has to have set up.
  init_base(s_cls, self, a);
  py::object parser = self.attr("parser");
  py::object names = py::str(", ").attr("join")(self.attr("pkg_data").attr("keys")());
  py::object str_type = cli::str_type();
  py::object add = parser.attr("add_argument");
  // With nargs "*" the packages arrive as a list that may be empty; what happens then is left to
  // the validity check that run calls.
  add("packages", py::arg("type") = str_type, py::arg("nargs") = "*",
      py::arg("help") = py::str(HELP_PACKAGES).attr("format")(names));
  add("-s", "--skip-version-check", py::arg("action") = "store_true", py::arg("help") = HELP_SKIP);
  add("-e", "--external", py::arg("action") = "store_true", py::arg("help") = HELP_EXTERNAL);
  return py::none();
}

// Finds the Makefile directory from where the installed distribution lives: it scans the working
// set for the package by name and climbs from its location. It returns text, which run_make_revert
// hands to make's -C option.
py::object get_package_makefile_directory(py::handle self, oc::Args& a) {
  py::object name = oc::borrow(a.raw(0));
  py::str tarno("tarno");
  // The framework is looked up under another distribution name. The swap is done before the scan,
  // so the comparison, the choice of directory and the error text all use the new name.
  if (eq(name, py::str("kestro"))) name = tarno;
  py::object it = oc::steal(PyObject_GetIter(g_working_set().ptr()));
  // PyIter_Next returns a new reference, which steal takes over, and null both at the end and on
  // an error. The check after the loop tells the two apart; without it, a failed iteration would
  // be reported as a missing Makefile.
  while (PyObject* next = PyIter_Next(it.ptr())) {
    py::object dist = oc::steal(next);
    oc::poll_signals();
    if (!eq(oc::getattr(dist, OC_STR("project_name")), name)) continue;
    py::object location = g_Path()(oc::getattr(dist, OC_STR("location")));
    py::object directory;
    // The Makefile sits further up for the framework and for packages that share a repository. For
    // the location "/w/a/b/c", parents[2] is "/w", while an ordinary package uses the direct
    // parent "/w/a/b".
    if (eq(name, tarno) || shared_repo(self, name)) {
      directory = oc::steal(PyObject_GetItem(location.attr("parents").ptr(), py::int_(2).ptr()));
    } else {
      directory = location.attr("parent");
    }
    log_at("debug", py::str(MSG_MAKEFILE), directory);
    return text(directory);
  }
  if (PyErr_Occurred()) throw py::error_already_set();
  // Reached only when the scan ended normally and no distribution matched the name.
  oc::raise_arg(PyExc_Exception, percent(MSG_NO_MAKEFILE, name));
}

// Runs make for one package. run has already made the same name check, but this method can also be
// called on its own, so it checks again before the name becomes part of a command.
py::object run_make_revert(py::handle self, oc::Args& a) {
  py::handle pkg = a[0];
  log_at("info", py::str(MSG_MAKE), pkg);
  check_name(pkg, true);
  py::object directory = self.attr("get_package_makefile_directory")(pkg);
  py::object target = py::str("revert");
  if (shared_repo(self, pkg)) {
    // Packages in a shared repository each have their own target there. For "orvane.libs.sdk" the
    // last component is "sdk", so the target becomes "revert-sdk"; a package outside such a
    // repository uses plain "revert".
    py::list parts = pkg.attr("split")(".");
    target = concat({py::str("revert-"), parts[py::int_(-1)]});
  }
  // Each argument is its own list element, so a directory with spaces stays one argument. The
  // example above gives: make, revert-sdk, -C, and the directory.
  py::list argv;
  argv.append(py::str("make"));
  argv.append(target);
  argv.append(py::str("-C"));
  argv.append(directory);
  run_logged(argv, concat({py::str(MSG_MAKE_ERROR_1), pkg, py::str(MSG_MAKE_ERROR_2), pkg, py::str(MSG_MAKE_ERROR_3)}));
  log_at("debug", py::str(MSG_MAKE_OK), pkg);
  return py::none();
}

// Installs the names in order and stops at the first failure, because run_logged passes the error
// on. The names after it are then not reinstalled, and run lists the whole package as failed.
py::object reinstall_pip_package(py::handle self, oc::Args& a) {
  py::handle pkg = a[0];
  bool internal = oc::truth(a[1]);
  py::list names = names_to_reinstall(self, pkg);
  // every name and the index are checked before pip runs at all
  for (py::handle name : names) {
    oc::poll_signals();
    check_name(name, false);
  }
  // The address is fetched once, before the first install, so a refused index stops the work while
  // nothing has been installed. In external mode the value is None and is not used.
  py::object url = internal ? index_url() : py::object(py::none());
  for (py::handle name : names) {
    oc::poll_signals();
    log_at("info", py::str(MSG_REINSTALL), name);
    py::list argv;
    argv.append(py::str("pip"));
    argv.append(py::str("install"));
    // Without this option pip uses whatever index it is configured with, which is what an external
    // reinstall wants.
    if (internal) {
      argv.append(py::str("--index-url"));
      argv.append(url);
    }
    // The "--" ends pip's options, so what follows is taken as a package name even if it began
    // with a dash.
    argv.append(py::str("--"));
    argv.append(name);
    // The message names the requested package first and then the one that failed. They differ only
    // for the framework, where the second is one of its related packages.
    run_logged(argv, concat({py::str(MSG_PIP_ERROR_1), pkg, py::str(MSG_PIP_ERROR_2), name, py::str(MSG_PIP_ERROR_3)}));
  }
  return py::none();
}

// Prepares once, then handles the packages one at a time. The preparation is outside the loop's
// error handling, so an invalid request or a failed version check ends the command before a
// package is changed.
py::object run(py::handle self, oc::Args& a) {
  py::handle args = a[0];
  log_at("info", concat({py::str("\n"), g_banner()(MSG_BANNER)}));

  bool internal = select_installation(self, args, g_log, g_working_set);
  py::object requested = args.attr("packages");
  self.attr("check_requested_packages_validity")(requested, self.attr("pkg_data"));
  // The requested names are validated first and then rebuilt into the list to work on. The loop
  // uses this rebuilt list, not the user's own words.
  py::object packages = self.attr("rebuild_package_list")(requested, self.attr("pkg_data"));

  if (!oc::truth(args.attr("skip_version_check"))) self.attr("check_version")();
  // This step is not covered by --skip-version-check; it runs each time, ahead of the pip calls
  // made for the packages.
  self.attr("install_upgrade_pip_setuptools")();

  py::list successful, failed;
  for (py::handle pkg_h : packages) {
    oc::poll_signals();
    py::object pkg = oc::borrow(pkg_h.ptr());
    log_at("info", py::str(MSG_WORKING), pkg);
    if (!oc::truth(self.attr("package_is_in_dev_mode")(pkg))) {
      log_at("warning", py::str(MSG_NOT_DEV), pkg);
      // A package that is not in development mode goes into neither result list, so the final
      // table does not count it as a success or a failure.
      continue;
    }
    // The loop exists only for interrupts: success and ordinary failure both break out, while an
    // interrupt starts the same package again from the checks. An interrupt during pip therefore
    // makes `make revert` run a second time before pip is retried.
    for (;;) {
      try {
        // nothing runs for a package that make or pip would refuse half way
        check_before_programs(self, pkg, internal);
        self.attr("run_make_revert")(pkg);
        // The order matters: make first takes the package out of development mode, and only then
        // does pip install the regular one. If make fails, pip is not run.
        self.attr("reinstall_pip_package")(pkg, py::bool_(internal));
      } catch (py::error_already_set& e) {
        if (e.matches(PyExc_KeyboardInterrupt)) {
          // The wait runs inside the handler, outside the try block, so an exception that comes
          // out of it is not caught here and ends the whole command. If it returns, the package is
          // tried again.
          self.attr("show_keyboard_interrupt_warning_and_wait")(self.attr("KEYBOARD_INTERRUPT_WAIT_TIME"));
          continue;
        }
        // Whatever is neither an interrupt nor an ordinary Exception, such as SystemExit, leaves
        // the command at once and no results are shown.
        if (!e.matches(PyExc_Exception)) throw;
        log_exc(oc::caught(e), py::str(MSG_FAILED), pkg);
        // The failure is recorded and the outer loop goes on, so one broken package does not keep
        // the others from being reverted.
        failed.append(pkg);
        log_at("info", py::str(MSG_NOT_DONE), pkg);
        break;
      }
      // Reached only when the checks, make and pip all finished without an error, since each
      // handler path continues, breaks or throws.
      log_at("info", py::str(MSG_DONE), pkg);
      successful.append(pkg);
      break;
    }
  }

  log_at("info", g_banner()(MSG_BANNER_RESULTS));
  log_at("info", py::str(MSG_RESULTS_HEAD));
  // Called even when both lists are empty. Failed packages appear only in the log and this table:
  // the method still returns None and raises nothing for them.
  self.attr("show_results")(successful, failed);
  return py::none();
}

}  // namespace

OC_MODULE(revert, m) {
  bind(m, g_log, "log", py::module_::import("logging").attr("getLogger")("orvane.cli.commands.revert"));
  // Importing the develop module here has to come before the class is created, because its command
  // is the base class and supplies the methods that run calls but this class does not define.
  py::object develop = oc::import_attr("orvane.cli.commands.develop", "DevelopCommand");
  bind(m, g_DevelopCommand, "DevelopCommand", develop);
  bind(m, g_cmd, "cmd", oc::import_attr("kestro.cli.utils", "cmd"));
  bind(m, g_banner, "banner", oc::import_attr("kestro.log.utils", "banner"));
  // This set is built when pkg_resources is first imported, so the Makefile lookup sees the
  // distributions as they were then, not as pip leaves them later.
  bind(m, g_working_set, "working_set", oc::import_attr("pkg_resources", "working_set"));
  bind(m, g_Path, "Path", oc::import_attr("pathlib", "Path"));
  // the maker's internal package index (pip's simple API); https only
  bind(m, g_index_url, "INTERNAL_INDEX_URL", py::str("https://pypi.brenlo.example.org/simple"));

  oc::Class cls(m, "RevertCommand", py::make_tuple(develop), DOC);
  cls.set("name", py::str("revert"))
      .set("help", py::str(HELP))
      .set("description", py::str(DESCRIPTION))
      .set("usage", py::str(USAGE));
  // run reaches the make, pip and lookup steps through these Python names, so a subclass can
  // override one of them; a rename here must be matched in the attribute calls above.
  cls.def<init>("__init__", "*args, **kwargs",
                "Load the package data through DevelopCommand and add the revert options.")
      .def<get_package_makefile_directory>("get_package_makefile_directory", "package_name",
                                           "The directory of the installed package's Makefile.")
      .def<run_make_revert>("run_make_revert", "pkg", "Run the package's revert target with make.")
      .def<reinstall_pip_package>("reinstall_pip_package", "pkg, internal_installation",
                                  "Reinstall the package (the framework's related packages) with "
                                  "pip.")
      .def<run>("run", "args", "Remove the requested packages from development mode.");
  // The class reference is released into the static pointer and kept for the life of the process,
  // so init can use it at any time after import.
  s_cls = cls.finish().release().ptr();
}
