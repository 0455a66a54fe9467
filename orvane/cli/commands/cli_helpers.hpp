// Small helpers of the compiled subcommands (develop, revert, templater,
// benchwriter): comparisons, item reads, text joins, the base-class
// constructor call, module-name binding, the logger calls, and what the
// develop and revert commands share (their common option texts, the
// package-name check, the installation-mode step of their run).
#pragma once

#include <oc/oc.hpp>

#include <utility>

namespace cli {

namespace py = pybind11;

inline bool eq(py::handle a, py::handle b) {
  return oc::check(PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ)) != 0;
}
inline bool contains(py::handle container, py::handle item) { return oc::contains(container, item); }
inline py::object item(py::handle obj, py::handle key) {
  return oc::steal(PyObject_GetItem(obj.ptr(), key.ptr()));
}
inline py::object item(py::handle obj, const char* key) { return item(obj, py::str(key)); }
inline py::str text(py::handle v) {
  return py::reinterpret_steal<py::str>(oc::check(PyObject_Str(v.ptr())));
}
// `fmt % (arg,)`
inline py::object percent(const char* fmt, py::handle arg) {
  return oc::steal(PyUnicode_Format(py::str(fmt).ptr(), py::make_tuple(arg).ptr()));
}
// The texts joined by `sep`: str() of each part.
inline py::str join(const char* sep, std::initializer_list<py::handle> parts) {
  py::list l;
  for (py::handle p : parts) l.append(PyUnicode_Check(p.ptr()) ? py::str(p) : text(p));
  return py::reinterpret_steal<py::str>(oc::check(PyUnicode_Join(py::str(sep).ptr(), l.ptr())));
}
inline py::str join(const char* sep, py::handle parts) {
  return py::reinterpret_steal<py::str>(oc::check(PyUnicode_Join(py::str(sep).ptr(), parts.ptr())));
}
// The builtin str, as an argparse `type`.
inline py::object str_type() { return oc::borrow((PyObject*)&PyUnicode_Type); }

// super(cls, self).__init__(*args, **kwargs)
inline void init_base(PyObject* cls, py::handle self, oc::Args& a) {
  py::object sup = oc::borrow((PyObject*)&PySuper_Type)(oc::borrow(cls), self);
  sup.attr("__init__")(*a.varargs(), **a.varkw());
}

// Bind a module name and the Global that reads it.
inline void bind(py::module_& m, oc::Global& g, const char* name, py::object value) {
  m.attr(name) = value;
  g.bind(m, name);
}

// ---------------------------------------------------------------- logging

// log.<level>(*args), `log` the module's logger global.
template <class... A>
void log_to(const oc::Global& log, const char* level, A&&... args) {
  log().attr(level)(std::forward<A>(args)...);
}
// An error record that carries the traceback of `exc`.
template <class... A>
void log_exc_to(const oc::Global& log, py::handle exc, A&&... args) {
  log().attr("error")(std::forward<A>(args)..., py::arg("exc_info") = exc);
}

// ---------------------------------------------------------------- develop and revert

inline constexpr const char* HELP_SKIP =
    "Do not check if kestro packages are up to date before tool execution. WARNING: Using "
    "this option may lead to kestro package version conflicts which could result in a "
    "corrupted kestro installation! Use with discretion (Optional)";
inline constexpr const char* MSG_INTERNAL = "Installation mode: Internal";
inline constexpr const char* MSG_EXTERNAL = "Installation mode: External";

// self.is_pkg_part_of_orvanelibs(pkg), as a bool
inline bool shared_repo(py::handle self, py::handle pkg) {
  return oc::truth(self.attr("is_pkg_part_of_orvanelibs")(pkg));
}

inline bool ascii_alnum(Py_UCS4 c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Whether `name` is a distribution name pip and make take as one name, never
// as an option, a requirement file, an address or a path: letters, digits,
// '.', '_' and '-', starting and ending with a letter or digit. For a make
// `target` its last dot-separated component also starts with a letter, digit
// or '_'.
inline bool valid_package_name(py::handle name, bool target) {
  if (!PyUnicode_Check(name.ptr())) return false;
  Py_ssize_t n = PyUnicode_GetLength(name.ptr());
  bool ok = n > 0;
  Py_ssize_t last = 0;
  for (Py_ssize_t i = 0; ok && i < n; ++i) {
    Py_UCS4 c = PyUnicode_ReadChar(name.ptr(), i);
    bool edge = i == 0 || i == n - 1;
    ok = ascii_alnum(c) || (!edge && (c == '.' || c == '_' || c == '-'));
    if (c == '.') last = i + 1;
  }
  if (ok && target) {
    Py_UCS4 c = PyUnicode_ReadChar(name.ptr(), last);
    ok = ascii_alnum(c) || c == '_';
  }
  return ok;
}

// The installation-mode step of a run: internal unless --external or the
// internal marker is missing from the working set; logged, and self.pkg_data
// rebuilt for that mode.
inline bool select_installation(py::handle self, py::handle args, const oc::Global& log,
                                const oc::Global& working_set) {
  py::list installed;
  for (py::handle dist : working_set()) installed.append(dist.attr("project_name"));
  bool internal = !oc::truth(args.attr("external")) &&
                  oc::truth(self.attr("is_internal_installation")(installed));
  log_to(log, "info", py::str(internal ? MSG_INTERNAL : MSG_EXTERNAL));
  py::setattr(self, "pkg_data",
              self.attr("rebuild_pkg_data")(self.attr("pkg_data"), py::bool_(internal)));
  return internal;
}

}  // namespace cli
