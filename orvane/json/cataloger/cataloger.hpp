// orvane.json.cataloger: what the files of the module share.
//
// module.cpp holds the module body in its order (imports, tables, classes,
// functions) and registers every callable in its place. The bodies live by
// concern: tree.cpp (catalogue tree, output, links, old format), walk.cpp
// (constructors, make, the package walks), parsers.cpp (parser entries and
// schema text). A body that another file of the module provides is
// declared in its place through a Slot: the file that holds the body fills
// the slot when the library loads (a namespace-scope `Fill`), and until
// then the callable raises NotImplementedError naming itself.
#pragma once

#include <oc/oc.hpp>

namespace cataloger {

namespace py = pybind11;

// ---------------------------------------------------------------- module names

// Module globals, read at each use (bound in module.cpp).
extern oc::Global g_os, g_sys, g_json, g_yaml, g_pathlib, g_inspect, g_importlib;
extern oc::Global g_Harvester, g_log, g_open;
extern oc::Global g_PACKAGE_LOCATIONS, g_get_environment_path, g__convert_format;

// A name of orvane.json.cataloger read at each use, bound at the first one
// (for names the module body binds after the file's own globals).
class LateName {
 public:
  explicit LateName(const char* name) : name_(name) {}
  py::object operator()() {
    if (!bound_) {
      g_.bind(py::module_::import("orvane.json.cataloger"), name_);
      bound_ = true;
    }
    return g_();
  }

 private:
  const char* name_;
  oc::Global g_;
  bool bound_ = false;
};

// ---------------------------------------------------------------- slots

struct Slot {
  const char* qualname;        // "MakeApis._find_functions"
  oc::Body body = nullptr;     // filled by the file that holds the body
};

// `cataloger::Fill fill_x(cataloger::slot_x, &body);` at namespace scope.
struct Fill {
  Fill(Slot& s, oc::Body b) { s.body = b; }
};

// Bodies that other files of the module provide, in module order.
extern Slot slot_encoder_default;          // OrvaneJsonEncoder.default
extern Slot slot_get_mod_name;             // get_mod_name
extern Slot slot_apis_find_functions;      // MakeApis._find_functions
extern Slot slot_apis_is_abstract_dir;     // MakeApis._is_abstract_dir
extern Slot slot_apis_add_functions;       // MakeApis._add_functions
extern Slot slot_clean_find_functions;     // MakeClean._find_functions
extern Slot slot_ops_find_ops;             // MakeOps._find_ops
extern Slot slot_ops_add_ops;              // MakeOps._add_ops
extern Slot slot_models_init;              // MakeModels.__init__
extern Slot slot_models_make;              // MakeModels.make
extern Slot slot_tv_init;                  // MakeTriggersVerifications.__init__
extern Slot slot_tv_find_diff;             // MakeTriggersVerifications._find_diff
extern Slot slot_tv_make;                  // MakeTriggersVerifications.make
extern Slot slot_worker;                   // _worker
extern Slot slot_make_orvaneparser;        // make_orvaneparser
extern Slot slot_make_orvanelibs;          // make_orvanelibs
extern Slot slot_make_orvane;              // make_orvane
extern Slot slot_make_all;                 // make_all

// ---------------------------------------------------------------- helpers

// a == b, as Python compares them
inline bool equals(py::handle a, PyObject* b) {
  return oc::check(PyObject_RichCompareBool(a.ptr(), b, Py_EQ)) != 0;
}
inline bool contains(py::handle container, py::handle item) {
  return oc::check(PySequence_Contains(container.ptr(), item.ptr())) != 0;
}
inline py::object getitem(py::handle o, py::handle k) {
  return oc::steal(PyObject_GetItem(o.ptr(), k.ptr()));
}
inline void setitem(py::handle o, py::handle k, py::handle v) {
  oc::check(PyObject_SetItem(o.ptr(), k.ptr(), v.ptr()));
}
// format(v, ""): the text form a value gets when filled into a text.
inline py::object text_of(py::handle v) {
  return oc::steal(PyObject_Format(v.ptr(), OC_STR("")));
}
// fn(key, value) for each pair of mapping.items(), as a for loop would.
template <class F>
void each_item(py::handle mapping, F&& fn) {
  py::object items = oc::steal(PyObject_CallMethodNoArgs(mapping.ptr(), OC_STR("items")));
  py::object it = oc::steal(PyObject_GetIter(items.ptr()));
  while (PyObject* raw = PyIter_Next(it.ptr())) {
    py::object pair = oc::steal(raw);
    fn(oc::steal(PySequence_GetItem(pair.ptr(), 0)), oc::steal(PySequence_GetItem(pair.ptr(), 1)));
  }
  if (PyErr_Occurred()) throw py::error_already_set();
}
// sorted(v) as a new list.
py::object sorted_list(py::handle v);
// loader(f) of the file `path` opened with open(path, "r"), closed again
// whether or not loading succeeds.
py::object load_with(py::handle path, py::handle loader);

// ---------------------------------------------------------------- tree.cpp

// The recording step every entry builder uses: rejects a key equal to one of
// the catalogue's own keys (naming `module` in the message), creates the
// entry {"folders": {}} when missing, descends the token list creating
// folder nodes, registers each token value and returns the node reached,
// where the builder writes its leaf fields.
py::object record_entry(py::handle output, py::handle key, py::handle tokens, py::handle module);

// The source link of an entry of the walked `root` setting entry: style
// "bitbucket" gives "{link}{path}#{line}", style "github" gives
// "{link filled with branch}{src}{path}#L{line}" (src is "src/" for parser
// entries, "" for the others); another style is a ValueError.
py::object source_link(py::handle root_entry, py::handle path, py::handle line, bool src_dir);

py::object walker_output_get(py::handle self);
void walker_output_set(py::handle self, py::handle value);
py::object tv_output_get(py::handle self);
py::object expand(py::handle self, oc::Args& a);
py::object get_environment_path(py::handle module, oc::Args& a);
py::object convert_format(py::handle module, oc::Args& a);
py::object convert_to_old_format(py::handle module, oc::Args& a);

// ---------------------------------------------------------------- walk.cpp

py::object parsers_init(py::handle self, oc::Args& a);
py::object apis_init(py::handle self, oc::Args& a);
py::object clean_init(py::handle self, oc::Args& a);
py::object ops_init(py::handle self, oc::Args& a);
py::object parsers_make(py::handle self, oc::Args& a);
py::object apis_make(py::handle self, oc::Args& a);
py::object ops_make(py::handle self, oc::Args& a);
py::object parsers_recursive_find(py::handle self, oc::Args& a);
py::object apis_recursive_find(py::handle self, oc::Args& a);
py::object ops_recursive_find(py::handle self, oc::Args& a);
// The dotted module name of a walked path: the root package's name, then
// the path's text without its extension, `module_loc` removed, "/" as ".".
py::object module_name_of(py::handle self, py::handle item);
// MakeClean itself, for its constructor's super() call (set at creation).
extern PyObject* g_MakeClean_class;

// ---------------------------------------------------------------- parsers.cpp

py::object format_schema(py::handle self, oc::Args& a);
py::object find_parsers(py::handle self, oc::Args& a);
py::object add_parser(py::handle self, oc::Args& a);
py::object add_parsers(py::handle self, oc::Args& a);

}  // namespace cataloger
