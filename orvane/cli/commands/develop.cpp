// orvane.cli.commands.develop: the `develop` subcommand.
//
// DevelopCommand resolves the requested library packages, clones their
// repositories with git and runs their Makefile's develop target with make,
// one package at a time, restarting a package after a keyboard interrupt and
// counting a failure and going on. Every external program runs through the
// module's `cmd` as an argument list (never a shell); the values that reach
// git and make (package name, repository name, address) are checked first.
// The command keeps no state on the C++ side: everything lives on the
// instance and on the class attribute ORVANELIBS_FLAGS.
#include <oc/oc.hpp>

#include "cli_helpers.hpp"

#include <cstring>
#include <string>

namespace py = pybind11;

namespace {

using namespace cli;

// ---------------------------------------------------------------- module names

oc::Global g_os, g_re, g_sys, g_copy, g_json, g_time, g_yaml, g_shutil;
oc::Global g_working_set, g_PrettyTable, g_cmd, g_banner, g_Palette, g_Style, g_FgColour;
oc::Global g_log, g_file;
oc::Global g_marker, g_meta_module, g_meta_function;

PyObject* s_cls = nullptr;  // DevelopCommand, for super() in __init__

// ---------------------------------------------------------------- texts

constexpr const char* DOC = "Command to put kestro packages into development mode";
constexpr const char* HELP = "Puts desired kestro packages into development mode";
constexpr const char* DESCRIPTION =
    "\nPuts listed kestro packages into development mode. Listed packages will have \n"
    "their repositories downloaded from Github if required and 'make develop' will be \n"
    "run for each package. By default, internal Brenlo repos will be cloned if the \n"
    "kestro installation is internal, otherwise external repos will be cloned instead. \n"
    "Github SSH keys are required to clone internal Brenlo packages.";
constexpr const char* USAGE =
    "kestro develop [packages...] [options]\n"
    "  \n"
    "Usage Examples:\n"
    "  kestro develop all\n"
    "  kestro develop orvane.libs.sdk --skip-version-check\n"
    "  kestro develop orvane.libs.parser orvane.trafficgen --external\n"
    "  kestro develop vantor.plugins orvane.libs --delete-repos --directory my_repos\n"
    "  kestro develop kestro.config --clone-only";

constexpr const char* HELP_PACKAGES =
    "Packages to put into development mode. Available choices:\nall, {}";
constexpr const char* HELP_EXTERNAL =
    "Clone external public repositories instead of internal. Only applicable to internal "
    "Brenlo kestro installations. For external kestro Installations, external public "
    "repositories will always be used (Optional)";
constexpr const char* HELP_DIRECTORY =
    "Absolute or relative path of directory to clone repositories into. If not supplied, "
    "then the default directory is $VIRTUAL_ENV/pypi (Optional)";
constexpr const char* HELP_FORCE =
    "Run 'make develop' even if packages are already in development mode (Optional)";
constexpr const char* HELP_DELETE =
    "Delete existing repositories within directory before cloning new ones (Optional) "
    "IMPORTANT: Please back up your work before using this option!";
constexpr const char* HELP_CLONE =
    "Clone the repositories, but do not put any packages into development mode (Optional)";

constexpr const char* MSG_NO_PACKAGES =
    "Please specify at least one package to put into development mode \n"
    "For help, enter the command: 'kestro develop --help'";
constexpr const char* MSG_NOT_AVAILABLE =
    "Package {} is not an available choice for the current installation mode. Please choose "
    "from one or more of the following options: \n\n    {}";
constexpr const char* MSG_REQUESTED = "Requested packages:\n  {}\n";

constexpr const char* MSG_VERSION = "Ensuring you have the latest kestro version. Please be patient...\n";
constexpr const char* MSG_VERSION_OK = "All packages are up to date!\n";
constexpr const char* MSG_VERSION_BAD =
    "\nERROR: Not all kestro packages are up to date. Please run 'kestro version update' "
    "before using this tool.";
constexpr const char* MSG_UPGRADE = "Upgrading pip and setuptools...";
constexpr const char* PIP_PATTERN = ".*(\\[[\\s\\S]+\\]).*";
constexpr const char* MSG_INTERRUPT =
    "\n\nKeyboardInterrupt detected!\n\nForcefully exiting program now could result in a "
    "corrupted kestro installation!\n\nDevelopment mode process will restart interrupted step "
    "in %s seconds\n\nIf you're sure you want to exit, then press Ctrl+C again before "
    "execution resumes.\n\n";
constexpr const char* MSG_NOTHING =
    "This tool's execution has not put any packages into or removed any packages from "
    "development mode.";
constexpr const char* MSG_SEE_LOG = "Please refer to above log for error details of failures";
constexpr const char* MSG_PIP_WARNING = "WARNING: You are using pip version";
constexpr const char* MSG_OUTDATED =
    "\nThe following development mode packages are outdated. \nPull the latest code from git "
    "and if applicable, merge it into your branch. \n\n%s";

constexpr const char* MSG_BANNER = "kestro development mode tool";
constexpr const char* MSG_BANNER_RESULTS = "kestro development mode tool results";
constexpr const char* MSG_REPO_DIRECTORY = "Repo Directory: %s";
constexpr const char* MSG_WORKING = "Working on putting %s package into development mode...";
constexpr const char* MSG_SKIPPING = "Skipping %s package as it is already in development mode\n";
constexpr const char* MSG_DONE = "\n%s has been put into development mode\n";
constexpr const char* MSG_FAILED_DETAILS =
    "\nThe following error occurred while trying to put the %s package into development mode.\n";
constexpr const char* MSG_NOT_DONE = "\n%s has not been put into development mode\n";
constexpr const char* MSG_RESULTS_HEAD =
    "This tool's execution has put the following packages into development mode:\n";

constexpr const char* MSG_MKDIR_ERROR = "Error during directory creation";
constexpr const char* MSG_MKDIR_DENIED =
    "\nAn error has occured during creation of the following directory:\n%s\nThis is likely due "
    "to incorrect/insuffient directory permissions. \nPlease ensure that you have the correct "
    "permissions to access this directory";
constexpr const char* MSG_DELETED_BEFORE =
    "Orvane.libs repo has already been deleted. Skipping deletion of directory: %s";
constexpr const char* MSG_CLONED_BEFORE_KEEP =
    "Orvane.libs repo has already been cloned. Skipping deletion of directory: %s";
constexpr const char* MSG_RMTREE_ERROR = "Error during directory deletion";
constexpr const char* MSG_RMTREE_DENIED =
    "\nAn error has occured during deletion of the following directory:\n%s\nThis is likely due "
    "to incorrect/insuffient directory permissions. \nPlease ensure that you have the correct "
    "permissions to permanently delete this directory";
constexpr const char* MSG_DELETED = "%s deleted successfully.\n";
constexpr const char* MSG_NOT_EMPTY = "%s directory already exists and is not empty";
constexpr const char* MSG_DELETE_CHOSEN = "Delete-repos option chosen. Deleting %s.";
constexpr const char* MSG_CLONED_BEFORE =
    "Orvane.libs repo has already been cloned. Skipping clone step for %s";
constexpr const char* MSG_CLONE_ERROR = "Error during 'git clone' process";
constexpr const char* MSG_CLONE_DENIED_1 =
    "\nAn error has occured during the repository cloning process for the ";
constexpr const char* MSG_CLONE_DENIED_2 =
    " package due to denied permission.\nThis could be due to incorrect or missing Github SSH "
    "credentials or due to directory permission issues.\nPlease ensure that:\n  -your Github "
    "profile has the correct public SSH key for the device you are currently using\n  -proper "
    "permissions exist for the ";
constexpr const char* MSG_CLONE_DENIED_3 = " directory.\n";
constexpr const char* MSG_CLONED = "%s repository cloned successfully";
constexpr const char* MSG_CHECKING_GIT = "Checking if .git folder exists in %s";
constexpr const char* MSG_REPO_LOCATION = "Repository location: %s";
constexpr const char* MSG_NOT_A_REPO =
    "\n%s is a directory but it is not empty and it is not an existing repository.\nGit repos can "
    "only be cloned into an existing directory if the directory is empty.\n\nPlease empty the "
    "directory, specify a different directory using the --directory \nargument, or use the "
    "--delete-repos argument to permanently delete the directory before cloning.\n\n";
constexpr const char* MSG_MAKE = "Running 'make develop' for %s";
constexpr const char* MSG_DEPS_DONE =
    "Dependencies for orvane.libs packages have already been installed. Skipping 'make "
    "dependencies' for orvane.libs";
constexpr const char* MSG_DEPS = "Installing dependencies for orvane.libs...";

constexpr const char* BUNDLE = "orvane.libs";
constexpr const char* PERMISSION_DENIED = "Permission denied";

// userinfo of a scheme://user[:password]@host address
constexpr const char* USERINFO_PATTERN = "([A-Za-z][A-Za-z0-9+.\\-]*://)[^/?#\\s'\"]*@";
constexpr const char* USERINFO_MASK = "\\1***@";
// git's <transport>::<address> form (runs a remote helper; ext:: runs commands)
constexpr const char* TRANSPORT_PATTERN = "[A-Za-z0-9+.\\-]*::";

// ---------------------------------------------------------------- helpers

py::object cat(py::handle a, py::handle b) { return oc::steal(PyNumber_Add(a.ptr(), b.ptr())); }
py::list words(std::initializer_list<py::handle> ws) {
  py::list l;
  for (py::handle w : ws) {
    oc::poll_signals();
    l.append(w);
  }
  return l;
}
py::list words(std::initializer_list<const char*> ws) {
  py::list l;
  for (const char* w : ws) l.append(py::str(w));
  return l;
}

template <class... A>
void log_at(const char* level, A&&... args) {
  log_to(g_log, level, std::forward<A>(args)...);
}
template <class... A>
void log_exc(py::handle exc, A&&... args) {
  log_exc_to(g_log, exc, std::forward<A>(args)...);
}

py::object flags(py::handle self) { return self.attr("ORVANELIBS_FLAGS"); }
bool flag(py::handle self, const char* key) { return oc::truth(item(flags(self), key)); }
void set_flag(py::handle self, const char* key, bool value) {
  oc::check(PyObject_SetItem(flags(self).ptr(), py::str(key).ptr(), value ? Py_True : Py_False));
}

py::object run_cmd(py::list argv, bool incl_stderr = true) {
  if (incl_stderr) return g_cmd()(argv);
  return g_cmd()(argv, py::arg("incl_stderr") = false);
}

// The JSON array that a pip listing printed (the match of PIP_PATTERN), or None.
py::object listing_json(py::handle output) {
  py::object m = g_re().attr("match")(py::str(PIP_PATTERN), output);
  if (m.is_none()) return py::none();
  return g_json().attr("loads")(m.attr("group")(1));
}

[[noreturn]] void value_error(py::object msg) { oc::raise_arg(PyExc_ValueError, msg); }

// ---------------------------------------------------------------- value checks

// `value` with the userinfo of every scheme://user:pass@ address replaced by ***.
py::object mask_credentials(py::handle value) {
  return g_re().attr("sub")(py::str(USERINFO_PATTERN), py::str(USERINFO_MASK), value);
}

// A package name goes into a make target: valid_package_name as a target.
void check_package_name(py::handle pkg) {
  if (!valid_package_name(pkg, true)) {
    value_error(py::str("Invalid package name {!r}: a package name holds only letters, digits, "
                        "'.', '_' and '-', starts and ends with a letter or digit, and its last "
                        "component starts with a letter, digit or '_'")
                    .format(pkg));
  }
}

// A repository name is one directory name inside the develop directory.
void check_repo_name(py::handle pkg, py::handle repo_name) {
  bool ok = PyUnicode_Check(repo_name.ptr());
  if (ok) {
    Py_ssize_t n = PyUnicode_GetLength(repo_name.ptr());
    ok = n > 0;
    for (Py_ssize_t i = 0; ok && i < n; ++i) {
      Py_UCS4 c = PyUnicode_ReadChar(repo_name.ptr(), i);
      ok = c != '/' && c != '\\' && c != 0;
    }
    ok = ok && !eq(repo_name, py::str(".")) && !eq(repo_name, py::str(".."));
  }
  if (!ok) {
    value_error(py::str("Invalid repo_name {!r} for package {}: it must be one non-empty directory "
                        "name, without '/', '\\' or NUL, and not '.' or '..'")
                    .format(repo_name, pkg));
  }
}

// An address that git clone takes as an address, never as an option or as a
// remote-helper command.
void check_url(py::handle pkg, py::handle url) {
  if (!PyUnicode_Check(url.ptr())) {
    value_error(py::str("Invalid url for package {}: expected text, got {}")
                    .format(pkg, py::str(Py_TYPE(url.ptr())->tp_name)));
  }
  if (PyUnicode_GetLength(url.ptr()) > 0 && PyUnicode_ReadChar(url.ptr(), 0) == '-') {
    value_error(py::str("Invalid url {!r} for package {}: an address may not start with '-'")
                    .format(mask_credentials(url), pkg));
  }
  if (!g_re().attr("match")(py::str(TRANSPORT_PATTERN), url).is_none()) {
    value_error(py::str("Invalid url {!r} for package {}: '<transport>::' addresses are refused")
                    .format(mask_credentials(url), pkg));
  }
}

// Log the caught failure with its traceback, and the permission text when the
// failure says "Permission denied".
void log_failure(py::handle exc, const char* msg, py::object denied) {
  log_exc(exc, py::str(msg));
  if (contains(text(exc), py::str(PERMISSION_DENIED))) log_at("error", denied);
}

// ---------------------------------------------------------------- construction and options

py::object init(py::handle self, oc::Args& a) {
  init_base(s_cls, self, a);

  py::object path = g_os().attr("path");
  py::object here = path.attr("dirname")(path.attr("abspath")(g_file()));
  py::object data_file = path.attr("join")(here, "git_repo_data.yaml");
  py::object f = py::module_::import("builtins").attr("open")(data_file, "r");
  py::object data;
  try {
    data = g_yaml().attr("safe_load")(f);
  } catch (py::error_already_set&) {
    try {
      f.attr("close")();
    } catch (py::error_already_set&) {
    }
    throw;
  }
  f.attr("close")();
  py::setattr(self, "pkg_data", data);
  py::setattr(self, "pip_data", py::none());

  py::object parser = self.attr("parser");
  if (!eq(parser.attr("prog"), py::str("kestro develop"))) return py::none();

  py::object str_type = cli::str_type();
  py::object names = py::str(", ").attr("join")(data.attr("keys")());
  py::object add = parser.attr("add_argument");
  add("packages", py::arg("type") = str_type, py::arg("nargs") = "*",
      py::arg("default") = py::list(), py::arg("help") = py::str(HELP_PACKAGES).attr("format")(names));
  add("-e", "--external", py::arg("action") = "store_true", py::arg("help") = HELP_EXTERNAL);
  add("-d", "--directory", py::arg("type") = str_type, py::arg("default") = "",
      py::arg("help") = HELP_DIRECTORY);
  add("-f", "--force-develop", py::arg("action") = "store_true", py::arg("help") = HELP_FORCE);
  add("-s", "--skip-version-check", py::arg("action") = "store_true", py::arg("help") = HELP_SKIP);
  py::object group = parser.attr("add_mutually_exclusive_group")(py::arg("required") = false);
  group.attr("add_argument")("--delete-repos", py::arg("action") = "store_true",
                             py::arg("help") = HELP_DELETE);
  group.attr("add_argument")("-c", "--clone-only", py::arg("action") = "store_true",
                             py::arg("help") = HELP_CLONE);
  return py::none();
}

py::object parse_args(py::handle self, oc::Args& a) {
  py::object parser = self.attr("parser");
  self.attr("add_general_opts")(parser);
  py::tuple pair = py::reinterpret_steal<py::tuple>(
      oc::check(PySequence_Tuple(parser.attr("parse_known_args")(a[0]).ptr())));
  if (PyTuple_GET_SIZE(pair.ptr()) != 2) {
    oc::raise(PyExc_ValueError, "parse_known_args must return (namespace, unknown)");
  }
  py::object args = pair[0], unknown = pair[1];
  py::object sys = g_sys();
  py::list argv;
  argv.append(item(sys.attr("argv"), py::int_(0)));
  for (py::handle word : unknown) {
    oc::poll_signals();
    argv.append(word);
  }
  sys.attr("argv") = argv;
  return args;
}

// ---------------------------------------------------------------- package selection

py::object is_internal_installation(py::handle, oc::Args& a) {
  return py::bool_(contains(a[0], g_marker()));
}

py::object rebuild_pkg_data(py::handle, oc::Args& a) {
  py::object data = g_copy().attr("deepcopy")(a[0]);
  if (oc::truth(a[1])) {
    py::object module = oc::steal(PyImport_Import(g_meta_module().ptr()));
    py::object metadata = oc::getattr(module, g_meta_function().ptr())();
    for (py::handle entry : metadata.attr("items")()) {
      oc::poll_signals();
      py::object pkg = entry[py::int_(0)], fields = entry[py::int_(1)];
      if (!contains(data, pkg)) oc::check(PyObject_SetItem(data.ptr(), pkg.ptr(), py::dict().ptr()));
      py::object record = item(data, pkg);
      for (py::handle field : fields.attr("items")()) {
        oc::poll_signals();
        py::object key = field[py::int_(0)], value = field[py::int_(1)];
        oc::check(PyObject_SetItem(record.ptr(), key.ptr(), value.ptr()));
      }
    }
  }
  py::dict available;
  py::str url("url");
  for (py::handle entry : data.attr("items")()) {
    oc::poll_signals();
    py::object pkg = entry[py::int_(0)], record = entry[py::int_(1)];
    if (contains(record, url)) available[pkg] = record;
  }
  return available;
}

py::object not_available(py::handle name, py::handle pkg_data) {
  py::list choices;
  choices.append(py::str("all"));
  for (py::handle key : pkg_data) {
    oc::poll_signals();
    choices.append(key);
  }
  py::object listed = py::str("\n    ").attr("join")(choices);
  return oc::make_exc(oc::borrow(PyExc_Exception), py::str(MSG_NOT_AVAILABLE).attr("format")(name, listed));
}

py::object check_requested_packages_validity(py::handle, oc::Args& a) {
  py::handle packages = a[0], pkg_data = a[1];
  if (!oc::truth(packages)) oc::raise_arg(PyExc_Exception, py::str(MSG_NO_PACKAGES));
  py::str all("all");
  oc::Members known(pkg_data);
  // an exact list's or tuple's walk runs no Python code
  bool quiet = PyList_CheckExact(packages.ptr()) || PyTuple_CheckExact(packages.ptr());
  for (py::handle name : packages) {
    if (!quiet) known.stale();
    if (known.has(name)) continue;
    if (!PyUnicode_CheckExact(name.ptr())) known.stale();  // its == may run Python code
    if (!eq(name, all)) oc::raise_exc(not_available(name, pkg_data));
  }
  return py::none();
}

// Sorted, each name once.
py::list unique_sorted(py::handle names) {
  py::object unique = oc::steal(PySet_New(names.ptr()));
  py::list sorted = py::reinterpret_steal<py::list>(oc::check(PySequence_List(unique.ptr())));
  oc::check(PyList_Sort(sorted.ptr()));
  return sorted;
}

py::object rebuild_package_list(py::handle, oc::Args& a) {
  py::handle pkg_data = a[1];
  py::list names = py::reinterpret_steal<py::list>(oc::check(PySequence_List(a[0].ptr())));
  if (contains(names, py::str("all"))) {
    names = py::reinterpret_steal<py::list>(oc::check(PySequence_List(pkg_data.ptr())));
  }
  py::str bundle(BUNDLE);
  if (contains(names, bundle)) {
    // every occurrence of the bundle stands for its related packages
    py::list expanded;
    for (py::handle name : names) {
      oc::poll_signals();
      if (!eq(name, bundle)) expanded.append(name);
    }
    for (py::handle name : item(item(pkg_data, bundle), "related_pkgs")) {
      oc::poll_signals();
      expanded.append(name);
    }
    names = expanded;
  }
  py::list result = unique_sorted(names);
  log_at("info", py::str(MSG_REQUESTED).attr("format")(py::str(", ").attr("join")(result)));
  return result;
}

py::object is_pkg_part_of_orvanelibs(py::handle, oc::Args& a) {
  py::handle pkg = a[0];
  py::str bundle(BUNDLE);
  bool starts;
  if (PyUnicode_Check(pkg.ptr())) {
    starts = oc::check((int)PyUnicode_Tailmatch(pkg.ptr(), bundle.ptr(), 0, PY_SSIZE_T_MAX, -1)) == 1;
  } else {
    starts = oc::truth(pkg.attr("startswith")(bundle));
  }
  return py::bool_(starts && !eq(pkg, py::str("orvane.libs.parser")));
}

// ---------------------------------------------------------------- version, installer, listings

py::object check_version(py::handle, oc::Args&) {
  log_at("info", py::str(MSG_VERSION));
  try {
    run_cmd(words({"kestro", "version", "check", "--outdated"}), false);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    py::object failure = oc::caught(e);
    py::object exc = oc::make_exc(oc::borrow(PyExc_Exception), py::str(MSG_VERSION_BAD));
    PyException_SetContext(exc.ptr(), failure.release().ptr());
    oc::raise_from(exc, py::none());
  }
  log_at("info", py::str(MSG_VERSION_OK));
  return py::none();
}

py::object install_upgrade_pip_setuptools(py::handle, oc::Args&) {
  log_at("info", py::str(MSG_UPGRADE));
  run_cmd(words({"pip", "install", "--upgrade", "pip", "setuptools"}));
  return py::none();
}

// record["name"] == name, as Python would compare them.
bool record_named(py::handle record, py::handle name) {
  return eq(item(record, OC_STR("name")), name);
}

// The set of names of a listing whose records are all exact dicts with an
// exact-str "name" (a lookup there runs no Python code), else None.
py::object name_index(PyObject* listing) {
  py::object names = oc::steal(PySet_New(nullptr));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(listing); ++i, oc::poll_signals()) {
    // held: a colliding key's __eq__ may run Python code during the lookup
    py::object record = oc::borrow(PyList_GET_ITEM(listing, i));
    if (!PyDict_CheckExact(record.ptr())) return py::none();
    PyObject* v = PyDict_GetItemWithError(record.ptr(), OC_STR("name"));
    if (!v) {
      if (PyErr_Occurred()) throw py::error_already_set();
      return py::none();
    }
    if (!PyUnicode_CheckExact(v)) return py::none();
    oc::check(PySet_Add(names.ptr(), v));
  }
  return names;
}

// The names of `pip_data` when it is such a listing, kept on the instance
// for that very list while its length holds (the listing is read once per
// object); None sends the caller to the record-by-record search.
py::object listed_names(py::handle self, py::handle pip_data) {
  if (!PyList_CheckExact(pip_data.ptr())) return py::none();
  py::object size = py::int_(PyList_GET_SIZE(pip_data.ptr()));
  PyObject* attr = OC_STR("_dev_mode_names");
  py::object cached = oc::attr_or_none(self, attr);
  if (PyTuple_CheckExact(cached.ptr()) && PyTuple_GET_SIZE(cached.ptr()) == 3 &&
      PyTuple_GET_ITEM(cached.ptr(), 0) == pip_data.ptr() && eq(oc::borrow(PyTuple_GET_ITEM(cached.ptr(), 1)), size)) {
    return oc::borrow(PyTuple_GET_ITEM(cached.ptr(), 2));
  }
  py::object names = name_index(pip_data.ptr());
  oc::check(PyObject_SetAttr(self.ptr(), attr, py::make_tuple(pip_data, size, names).ptr()));
  return names;
}

py::object package_is_in_dev_mode(py::handle self, oc::Args& a) {
  if (self.attr("pip_data").is_none()) {
    py::setattr(self, "pip_data", py::dict());
    py::object output = run_cmd(words({"pip", "list", "-e", "--format", "json"}), false);
    py::object listed = listing_json(output);
    if (!listed.is_none()) py::setattr(self, "pip_data", listed);
  }
  py::object pip_data = self.attr("pip_data");
  py::object name = oc::borrow(a.raw(0));
  if (eq(name, py::str("kestro"))) name = py::str("tarno");
  if (PyUnicode_CheckExact(name.ptr())) {
    py::object names = listed_names(self, pip_data);
    if (!names.is_none()) return py::bool_(oc::check(PySet_Contains(names.ptr(), name.ptr())) == 1);
  }
  for (py::handle record : pip_data) {
    oc::poll_signals();
    if (record_named(record, name)) return py::bool_(true);
  }
  return py::bool_(false);
}

py::object show_keyboard_interrupt_warning_and_wait(py::handle, oc::Args& a) {
  log_at("warning", py::str(MSG_INTERRUPT), a[0]);
  g_time().attr("sleep")(a[0]);
  return py::none();
}

py::object reinsert_orvanelibs_pkgs(py::handle self, oc::Args& a) {
  py::handle cur_pkg = a[0], packages = a[1], successful = a[2];
  py::list queue = py::reinterpret_steal<py::list>(oc::check(PySequence_List(packages.ptr())));
  oc::check(PyList_Insert(queue.ptr(), 0, cur_pkg.ptr()));
  py::list kept;
  py::list done = py::reinterpret_steal<py::list>(oc::check(PySequence_List(successful.ptr())));
  for (py::handle name : done) {
    oc::poll_signals();
    if (shared_repo(self, name)) {
      oc::check(PyList_Insert(queue.ptr(), 0, name.ptr()));
    } else {
      kept.append(name);
    }
  }
  return py::make_tuple(unique_sorted(queue), kept);
}

py::object show_results(py::handle self, oc::Args& a) {
  py::handle successful = a[0], failed = a[1];
  if (!oc::truth(successful) && !oc::truth(failed)) {
    log_at("info", py::str(MSG_NOTHING));
    return py::none();
  }
  py::str kestro("kestro");
  if (contains(successful, kestro)) {
    successful.attr("remove")(kestro);
    successful.attr("extend")(item(item(self.attr("pkg_data"), kestro), "related_pkgs"));
  }
  py::list columns = words({"Package", "Version", "Location", "Status"});
  py::object table = g_PrettyTable()(columns);
  for (py::handle column : columns) {
    oc::check(PyObject_SetItem(table.attr("align").ptr(), column.ptr(), py::str("l").ptr()));
  }
  py::object output = run_cmd(words({"pip", "list", "--format", "json", "-v"}), false);
  py::object listed = listing_json(output);
  if (!listed.is_none()) {
    for (py::handle record : listed) {
      oc::poll_signals();
      py::object name = item(record, "name");
      py::object status;
      if (contains(successful, name)) {
        status = g_Palette().attr("paint")("SUCCESS", g_FgColour().attr("GREEN"));
      } else if (contains(failed, name)) {
        status = g_Palette().attr("paint")("FAILURE", g_FgColour().attr("RED"), g_Style().attr("BOLD"));
      } else {
        continue;
      }
      table.attr("add_row")(words({name, item(record, "version"), item(record, "location"), status}));
    }
    log_at("info", text(table));
  }
  if (oc::truth(failed)) log_at("error", py::str(MSG_SEE_LOG));
  return py::none();
}

py::object show_outdated_dev_mode_packages(py::handle, oc::Args&) {
  py::object output = run_cmd(words({"pip", "list", "--outdated", "-e"}));
  if (oc::truth(output.attr("startswith")(MSG_PIP_WARNING))) {
    log_at("error", output);
  } else if (oc::truth(output)) {
    log_at("error", py::str(MSG_OUTDATED), output);
  }
  return py::none();
}

// ---------------------------------------------------------------- repositories and make

py::object create_directory(py::handle, oc::Args& a) {
  py::object os = g_os();
  py::object directory = oc::borrow(a.raw(0));
  if (!oc::truth(os.attr("path").attr("isabs")(directory))) {
    directory = os.attr("path").attr("join")(os.attr("getcwd")(), directory);
  }
  try {
    os.attr("makedirs")(directory, py::arg("exist_ok") = true);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    log_failure(oc::caught(e), MSG_MKDIR_ERROR, percent(MSG_MKDIR_DENIED, directory));
    oc::reraise(e);
  }
  return directory;
}

py::object delete_directory(py::handle self, oc::Args& a) {
  py::handle directory = a[0], pkg = a[1];
  bool shared = shared_repo(self, pkg);
  if (shared && flag(self, "dir_deleted")) {
    log_at("debug", py::str(MSG_DELETED_BEFORE), directory);
    return py::none();
  }
  // the shared repository cloned earlier in this process holds packages
  // already put into development mode from it: it stays
  if (shared && flag(self, "repo_cloned")) {
    log_at("debug", py::str(MSG_CLONED_BEFORE_KEEP), directory);
    return py::none();
  }
  try {
    g_shutil().attr("rmtree")(directory);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    log_failure(oc::caught(e), MSG_RMTREE_ERROR, percent(MSG_RMTREE_DENIED, directory));
    oc::reraise(e);
  }
  log_at("debug", py::str(MSG_DELETED), directory);
  if (shared) set_flag(self, "dir_deleted", true);
  return py::none();
}

py::object prepare_repo(py::handle self, oc::Args& a) {
  py::handle pkg = a[0], pkg_data = a[1], repo_dir = a[2];
  py::object os = g_os();
  bool filled = oc::truth(os.attr("path").attr("isdir")(repo_dir)) && oc::truth(os.attr("listdir")(repo_dir));
  if (filled) {
    log_at("debug", py::str(MSG_NOT_EMPTY), repo_dir);
    if (oc::truth(a[3])) {
      log_at("debug", py::str(MSG_DELETE_CHOSEN), repo_dir);
      self.attr("delete_directory")(repo_dir, pkg);
      self.attr("clone_repo")(pkg, pkg_data, repo_dir);
    }
  } else {
    self.attr("clone_repo")(pkg, pkg_data, repo_dir);
  }
  return py::none();
}

py::object clone_repo(py::handle self, oc::Args& a) {
  py::handle pkg = a[0], pkg_data = a[1], repo_dir = a[2];
  bool shared = shared_repo(self, pkg);
  if (shared && flag(self, "repo_cloned")) {
    log_at("debug", py::str(MSG_CLONED_BEFORE), pkg);
    return py::bool_(false);
  }
  py::object record = item(pkg_data, pkg);
  py::object url = item(record, "url");
  check_url(pkg, url);
  log_at("info", cat(cat(cat(py::str("Cloning "), text(pkg)), py::str(" from ")), mask_credentials(url)));
  try {
    run_cmd(words({py::str("git"), py::str("clone"), py::str("--"), url, repo_dir}));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    py::object exc = oc::caught(e);
    py::object message = text(exc);
    py::object masked = mask_credentials(message);
    if (!eq(masked, message)) py::setattr(exc, "args", py::make_tuple(masked));
    py::object denied = cat(cat(cat(cat(py::str(MSG_CLONE_DENIED_1), text(pkg)), py::str(MSG_CLONE_DENIED_2)),
                                text(repo_dir)),
                            py::str(MSG_CLONE_DENIED_3));
    log_failure(exc, MSG_CLONE_ERROR, denied);
    oc::reraise(e);
  }
  log_at("debug", py::str(MSG_CLONED), item(record, "repo_name"));
  if (shared) set_flag(self, "repo_cloned", true);
  return py::bool_(true);
}

py::object check_git_repo_validity(py::handle, oc::Args& a) {
  py::handle repo_dir = a[0];
  log_at("debug", py::str(MSG_CHECKING_GIT), repo_dir);
  py::object path = g_os().attr("path");
  if (oc::truth(path.attr("isdir")(path.attr("join")(repo_dir, ".git")))) {
    log_at("info", py::str(MSG_REPO_LOCATION), repo_dir);
    return py::none();
  }
  oc::raise_arg(PyExc_Exception, percent(MSG_NOT_A_REPO, text(repo_dir)));
}

py::object run_make_develop(py::handle self, oc::Args& a) {
  py::handle pkg = a[0], repo_dir = a[1];
  check_package_name(pkg);
  py::object target = py::str("develop");
  py::object makefile_dir = oc::borrow(repo_dir.ptr());
  if (shared_repo(self, pkg)) {
    self.attr("install_orvanelibs_dependencies")(repo_dir);
    py::list parts = pkg.attr("split")(".");
    target = cat(py::str("develop-"), parts[py::int_(-1)]);
  }
  if (eq(pkg, py::str("tessal"))) makefile_dir = g_os().attr("path").attr("join")(repo_dir, "connector");
  log_at("info", py::str(MSG_MAKE), pkg);
  run_cmd(words({py::str("make"), target, py::str("-C"), makefile_dir}));
  return py::none();
}

py::object install_orvanelibs_dependencies(py::handle self, oc::Args& a) {
  if (flag(self, "deps_installed")) {
    log_at("info", py::str(MSG_DEPS_DONE));
    return py::none();
  }
  log_at("info", py::str(MSG_DEPS));
  run_cmd(words({py::str("make"), py::str("dependencies"), py::str("-C"), a[0]}));
  set_flag(self, "deps_installed", true);
  return py::none();
}

// ---------------------------------------------------------------- run

// The package's repository directory, its values checked first.
py::object repo_dir_for(py::handle self, py::handle pkg, bool internal, py::handle directory) {
  check_package_name(pkg);
  py::object record = item(self.attr("pkg_data"), pkg);
  py::object repo_name = item(record, "repo_name");
  check_repo_name(pkg, repo_name);
  check_url(pkg, item(record, "url"));
  if (!internal) repo_name = percent("ext_%s", repo_name);
  return g_os().attr("path").attr("join")(directory, repo_name);
}

void pop_head(py::list& queue) { oc::check(PySequence_DelItem(queue.ptr(), 0)); }

// The requested packages, checked and expanded, as the run's work queue.
py::list package_queue(py::handle self, py::handle requested) {
  self.attr("check_requested_packages_validity")(requested, self.attr("pkg_data"));
  py::list queue = py::reinterpret_steal<py::list>(oc::check(PySequence_List(
      self.attr("rebuild_package_list")(requested, self.attr("pkg_data")).ptr())));
  // a related package of the bundle may have no data: refuse it before anything runs
  py::object pkg_data = self.attr("pkg_data");
  for (py::handle pkg : py::list(queue)) {
    oc::poll_signals();
    if (!contains(pkg_data, pkg)) oc::raise_exc(not_available(pkg, pkg_data));
  }
  return queue;
}

// The directory the repositories are cloned into: --directory (created), else
// <prefix>/pypi.
py::object develop_directory(py::handle self, py::handle args) {
  py::object directory = args.attr("directory");
  if (oc::truth(directory)) {
    directory = self.attr("create_directory")(directory);
  } else {
    directory = g_os().attr("path").attr("join")(g_sys().attr("prefix"), "pypi");
  }
  log_at("debug", py::str(MSG_REPO_DIRECTORY), directory);
  return directory;
}

py::object run(py::handle self, oc::Args& a) {
  py::handle args = a[0];
  log_at("info", cat(py::str("\n"), g_banner()(MSG_BANNER)));
  py::object requested = args.attr("packages");

  bool internal = select_installation(self, args, g_log, g_working_set);
  py::list queue = package_queue(self, requested);

  if (!oc::truth(args.attr("skip_version_check"))) self.attr("check_version")();

  py::object directory = develop_directory(self, args);
  self.attr("install_upgrade_pip_setuptools")();

  py::list successful, failed;
  while (PyList_GET_SIZE(queue.ptr()) > 0) {
    oc::poll_signals();
    py::object pkg = oc::borrow(PyList_GET_ITEM(queue.ptr(), 0));
    log_at("info", py::str(MSG_WORKING), pkg);
    bool in_dev = oc::truth(self.attr("package_is_in_dev_mode")(pkg));
    if (in_dev && !oc::truth(args.attr("force_develop")) && !oc::truth(args.attr("clone_only")) &&
        !oc::truth(args.attr("delete_repos"))) {
      log_at("warning", py::str(MSG_SKIPPING), pkg);
      pop_head(queue);
      continue;
    }
    for (;;) {
      try {
        py::object repo_dir = repo_dir_for(self, pkg, internal, directory);
        self.attr("prepare_repo")(pkg, self.attr("pkg_data"), repo_dir, args.attr("delete_repos"));
        self.attr("check_git_repo_validity")(repo_dir);
        if (oc::truth(args.attr("clone_only"))) {
          pop_head(queue);
          break;
        }
        self.attr("run_make_develop")(pkg, repo_dir);
      } catch (py::error_already_set& e) {
        if (e.matches(PyExc_KeyboardInterrupt)) {
          self.attr("show_keyboard_interrupt_warning_and_wait")(self.attr("KEYBOARD_INTERRUPT_WAIT_TIME"));
          if (!shared_repo(self, pkg)) continue;
          py::object pair = self.attr("reinsert_orvanelibs_pkgs")(pkg, queue, successful);
          queue = py::reinterpret_steal<py::list>(oc::check(PySequence_List(item(pair, py::int_(0)).ptr())));
          successful = py::reinterpret_steal<py::list>(oc::check(PySequence_List(item(pair, py::int_(1)).ptr())));
          if (oc::truth(args.attr("delete_repos"))) set_flag(self, "dir_deleted", false);
          set_flag(self, "repo_cloned", false);
          break;
        }
        if (!e.matches(PyExc_Exception)) throw;
        log_exc(oc::caught(e), py::str(MSG_FAILED_DETAILS), pkg);
        failed.append(pkg);
        pop_head(queue);
        log_at("info", py::str(MSG_NOT_DONE), pkg);
        break;
      }
      log_at("info", py::str(MSG_DONE), pkg);
      successful.append(pkg);
      pop_head(queue);
      break;
    }
  }

  log_at("info", g_banner()(MSG_BANNER_RESULTS));
  log_at("info", py::str(MSG_RESULTS_HEAD));
  self.attr("show_results")(successful, failed);
  self.attr("show_outdated_dev_mode_packages")();
  return py::none();
}

// The module names (imports, logger, internal-installation settings) and
// their Globals; returns the base class Command.
py::object bind_names(py::module_& m) {
  auto import = [](const char* name) -> py::object { return py::module_::import(name); };
  bind(m, g_os, "os", import("os"));
  bind(m, g_re, "re", import("re"));
  bind(m, g_sys, "sys", import("sys"));
  bind(m, g_copy, "copy", import("copy"));
  bind(m, g_json, "json", import("json"));
  bind(m, g_time, "time", import("time"));
  bind(m, g_yaml, "yaml", import("yaml"));
  bind(m, g_shutil, "shutil", import("shutil"));
  m.attr("logging") = import("logging");
  m.attr("Path") = oc::import_attr("pathlib", "Path");
  bind(m, g_working_set, "working_set", oc::import_attr("pkg_resources", "working_set"));
  bind(m, g_PrettyTable, "PrettyTable", oc::import_attr("prettytable", "PrettyTable"));
  bind(m, g_cmd, "cmd", oc::import_attr("kestro.cli.utils", "cmd"));
  bind(m, g_banner, "banner", oc::import_attr("kestro.log.utils", "banner"));
  py::object command = oc::import_attr("kestro.cli.base", "Command");
  m.attr("Command") = command;
  bind(m, g_Palette, "Palette", oc::import_attr("kestro.log.colour", "Palette"));
  bind(m, g_Style, "Style", oc::import_attr("kestro.log.colour", "Style"));
  bind(m, g_FgColour, "FgColour", oc::import_attr("kestro.log.colour", "FgColour"));
  bind(m, g_log, "log", import("logging").attr("getLogger")("orvane.cli.commands.develop"));
  // where an internal installation is recognised and its package metadata read
  bind(m, g_marker, "INTERNAL_MARKER_DISTRIBUTION", py::str("kestro-internal"));
  bind(m, g_meta_module, "INTERNAL_METADATA_MODULE", py::str("kestro.internal.metadata"));
  bind(m, g_meta_function, "INTERNAL_METADATA_FUNCTION", py::str("get_package_metadata"));
  g_file.bind(m, "__file__");
  return command;
}

}  // namespace

OC_MODULE(develop, m) {
  py::object command = bind_names(m);

  py::dict orvanelibs_flags;
  orvanelibs_flags["dir_deleted"] = py::bool_(false);
  orvanelibs_flags["repo_cloned"] = py::bool_(false);
  orvanelibs_flags["deps_installed"] = py::bool_(false);

  oc::Class cls(m, "DevelopCommand", py::make_tuple(command), DOC);
  cls.set("name", py::str("develop"))
      .set("help", py::str(HELP))
      .set("description", py::str(DESCRIPTION))
      .set("usage", py::str(USAGE))
      .set("KEYBOARD_INTERRUPT_WAIT_TIME", py::int_(5))
      .set("ORVANELIBS_FLAGS", orvanelibs_flags);
  cls.def<init>("__init__", "*args, **kwargs",
                "Load the package data file and, for `kestro develop`, add the options.")
      .def<parse_args>("parse_args", "argv",
                       "Parse the known options; the interpreter's argument list keeps the rest.")
      .def<is_internal_installation>("is_internal_installation", "working_set_list",
                                     "Whether the internal marker distribution is installed.")
      .def<rebuild_pkg_data>("rebuild_pkg_data", "package_data, internal_installation",
                             "The available packages: records with a url (internal metadata laid "
                             "over them in internal mode).")
      .def<check_requested_packages_validity>("check_requested_packages_validity",
                                              "packages, pkg_data",
                                              "Raise for an empty request or an unknown name.")
      .def<rebuild_package_list>("rebuild_package_list", "requested_packages, pkg_data",
                                 "The request with 'all' and the library bundle expanded, each "
                                 "name once, sorted.")
      .def<check_version>("check_version", "", "Raise unless the framework is up to date.")
      .def<install_upgrade_pip_setuptools>("install_upgrade_pip_setuptools", "",
                                           "Upgrade pip and setuptools.")
      .def<create_directory>("create_directory", "directory",
                             "Create the develop directory; returns its absolute path.")
      .def<delete_directory>("delete_directory", "directory, pkg",
                             "Remove a repository directory (the shared one once a process).")
      .def<package_is_in_dev_mode>("package_is_in_dev_mode", "package_name",
                                   "Whether pip lists the package in development mode.")
      .def<prepare_repo>("prepare_repo", "pkg, pkg_data, repo_dir, delete_repos_flag",
                         "Clone a missing or empty repository; delete and clone on request.")
      .def<clone_repo>("clone_repo", "pkg, pkg_data, repo_dir",
                       "git clone the package's repository; False when the shared one is "
                       "already cloned.")
      .def<is_pkg_part_of_orvanelibs>("is_pkg_part_of_orvanelibs", "pkg",
                                      "Whether the package lives in the shared library repository.")
      .def<check_git_repo_validity>("check_git_repo_validity", "repo_dir",
                                    "Raise unless repo_dir holds a .git directory.")
      .def<run_make_develop>("run_make_develop", "pkg, repo_dir",
                             "Run the package's develop target with make.")
      .def<install_orvanelibs_dependencies>("install_orvanelibs_dependencies", "makefile_dir",
                                            "make dependencies, once a process.")
      .def<show_keyboard_interrupt_warning_and_wait>("show_keyboard_interrupt_warning_and_wait",
                                                     "sleep_time",
                                                     "Warn about the interrupt, then sleep.")
      .def<reinsert_orvanelibs_pkgs>("reinsert_orvanelibs_pkgs",
                                     "cur_pkg, packages, successful_packages",
                                     "Queue the shared-repository packages again: (queue, "
                                     "successes).")
      .def<show_results>("show_results", "sucessful_package_list, failed_package_list",
                         "Log the results table.")
      .def<show_outdated_dev_mode_packages>("show_outdated_dev_mode_packages", "",
                                            "Log the outdated development-mode packages.")
      .def<run>("run", "args", "Put the requested packages into development mode.");
  s_cls = cls.finish().release().ptr();
}
