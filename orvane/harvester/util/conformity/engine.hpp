// What the files of the schema engine share: the interned names, classes
// and module globals bound when the module loads, the inline tests of node
// kinds, the key chain and frame of a validation, the schema key cache's
// entry, the defaults/fallbacks work tree, and every function one file
// calls in another.
#pragma once

#include <oc/oc.hpp>

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace schema_engine {

// ---------------------------------------------------------------- names

extern PyObject* s_schema;
extern PyObject* s_schemaType;
extern PyObject* s_missed;
extern PyObject* s_description;
extern PyObject* s_default;
extern PyObject* s_path;
extern PyObject* s_validate;
extern PyObject* s_fallback;
extern PyObject* s_schemas;
extern PyObject* s_keys;
extern PyObject* s_name;
extern PyObject* s_copy;
extern PyObject* s_append;
extern PyObject* s_remove;
extern PyObject* s_match;
extern PyObject* s_compile;
extern PyObject* s_warning;
extern PyObject* s_split;
extern PyObject* s_dot;
extern PyObject* s_empty;
extern PyObject* s_na;
extern PyObject* s_star;
extern PyObject* s_list;
extern PyObject* s_apply_defaults;
extern PyObject* s_apply_fallback;
extern PyObject* s_collect_defaults;
extern PyObject* s_collect_fallbacks;
extern PyObject* kw_cmd_warn;

// Our own classes (the objects this module made).
extern PyTypeObject* T_Schema;
extern PyTypeObject* T_Optional;
extern PyTypeObject* T_Required;
extern PyTypeObject* T_Any;
extern PyTypeObject* T_And;
extern PyTypeObject* T_Or;
extern PyTypeObject* T_Default;
extern PyTypeObject* T_Fallback;
extern PyTypeObject* T_Use;
extern PyTypeObject* T_ListOf;
extern PyTypeObject* T_Path;
// Their `validate` entries, to spot subclasses that override it.
extern PyObject* V_Schema;
extern PyObject* V_Default;
extern PyObject* V_And;
extern PyObject* V_Or;
extern PyObject* V_Use;
extern PyObject* V_ListOf;
extern PyObject* M_apply_defaults;
extern PyObject* M_apply_fallback;
extern PyObject* M_collect_defaults;
extern PyObject* M_collect_fallbacks;

extern oc::Global g_SchemaError, g_SchemaTypeError, g_SchemaValueError, g_SchemaClassError,
    g_SchemaMissingKeyError, g_SchemaEmptyParserError, g_SchemaUnsupportedKeyError,
    g_SchemaFallbackError, g_SchemaFallbackLoopError, g_log, g_re;

extern PyObject* basic_types[8];
extern PyObject* g_recache;  // pattern text -> compiled pattern's match (path.cpp)

// ---------------------------------------------------------------- helpers

inline bool eq(PyObject* a, PyObject* b) {
  if (a == b) return true;
  return oc::check(PyObject_RichCompareBool(a, b, Py_EQ)) != 0;
}
// Our classes are heap types: objects of static (builtin) types are never
// their instances, which spares the MRO walk for the data's own values.
inline bool of_class(PyTypeObject* t, PyTypeObject* base) {
  if (t == base) return true;
  if (!(t->tp_flags & Py_TPFLAGS_HEAPTYPE)) return false;
  return PyType_IsSubtype(t, base);
}
inline bool is_any(PyObject* o) { return of_class(Py_TYPE(o), T_Any); }
inline bool is_optional(PyObject* o) { return of_class(Py_TYPE(o), T_Optional); }
inline bool is_node(PyObject* o) { return of_class(Py_TYPE(o), T_Schema); }
inline bool subtype(PyObject* t, PyTypeObject* base) {
  if (!PyType_Check(t)) return false;
  if (base == &PyDict_Type) return PyType_FastSubclass((PyTypeObject*)t, Py_TPFLAGS_DICT_SUBCLASS);
  return of_class((PyTypeObject*)t, base);
}
// An element of exact type Optional stands for the key it wraps.
inline py::object unwrap(PyObject* o) {
  if (Py_TYPE(o) == T_Optional) return oc::getattr(o, s_schema);
  return oc::borrow(o);
}

inline bool error_matches(py::error_already_set& e, const oc::Global& g) {
  return e.matches(g.get());
}

// The collector pause of the validate running now, if any: ended before an
// error object is made (its class may be anybody's).
extern oc::CollectorPause* active_pause;
inline void end_pause() {
  if (active_pause) active_pause->end();
}

[[noreturn]] inline void raise_call(PyObject* cls, py::tuple args, PyObject* kwargs = nullptr) {
  end_pause();
  py::object exc = oc::steal(PyObject_Call(cls, args.ptr(), kwargs));
  oc::raise_exc(exc);
}

// ---------------------------------------------------------------- key chains

// Keys of the path being validated; strong references.
struct Chain {
  std::vector<PyObject*> v;
  Chain() = default;
  Chain(const Chain&) = delete;
  ~Chain() {
    for (PyObject* p : v) Py_DECREF(p);
  }
  void push(PyObject* k) {
    Py_INCREF(k);
    v.push_back(k);
  }
  void pop() {
    Py_DECREF(v.back());
    v.pop_back();
  }
  void fill_from(PyObject* seq) {
    py::object fast = oc::steal(PySequence_Fast(seq, "path must be a sequence"));
    Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.ptr());
    PyObject** items = PySequence_Fast_ITEMS(fast.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) push(items[i]);
  }
};

// The path of one (possibly virtual) node: chain[0..len], or the node's own
// path list when the node is real.
struct Frame {
  Chain* chain;
  size_t len;
  PyObject* list = nullptr;  // borrowed
  py::object owned;
  Frame(Chain* c, size_t n, PyObject* l = nullptr) : chain(c), len(n), list(l) {}
  PyObject* get() {
    if (!list) {
      PyObject* l = oc::check(PyList_New((Py_ssize_t)len));
      for (size_t i = 0; i < len; ++i) {
        Py_INCREF(chain->v[i]);
        PyList_SET_ITEM(l, (Py_ssize_t)i, chain->v[i]);
      }
      owned = oc::steal(l);
      list = l;
    }
    return list;
  }
};

struct Ctx {
  PyObject* command;
  PyObject* warn;
  // the data is the caller's own (top level, copy-on-write): values the
  // dictionary branch does not descend into are rebuilt before validation
  bool cow = false;
};

// ---------------------------------------------------------------- schema key cache

struct Entry {
  PyObject* key;
  PyObject* value;
  int idx;
  // For text data keys: a plain key (lookup already failed) or a marker node
  // around a text literal (matched through `literals`) never needs a test.
  bool text_skip;
};

// What the dictionary branch needs of a schema dictionary, kept while the
// dictionary is unchanged (its stamp) and while the node whose validation
// built it lives: the entry holds no reference to the dictionary, its keys or
// values (the unchanged dictionary holds them; a call pins them while it
// runs), and the node's death drops it, so a schema that is gone holds
// nothing here. `index` and `literals` hold the schema's keys and texts.
struct SchemaInfo {
  PyObject* dict = nullptr;   // identity only
  PyObject* owner = nullptr;  // identity only; nullptr: not cached
  uint64_t version = 0;
  py::object index;           // key -> position
  std::vector<Entry> sorted;  // stable priority order
  std::vector<PyObject*> keys, values;  // borrowed from the unchanged dictionary
  std::vector<py::object> held;         // an uncached entry's own references
  std::vector<char> required;
  py::object literals;  // text literal of a marker key -> list of sorted positions
  // the marker keys, their instance dictionaries and stamps: a marker whose
  // attributes change makes the entry stale
  struct Marker {
    PyObject* key;   // borrowed from the unchanged dictionary
    PyObject* dict;  // identity only
    uint64_t stamp;
  };
  std::vector<Marker> markers;
  bool markers_unchanged() const {
    for (auto& m : markers)
      if (oc::instance_dict(m.key) != m.dict || oc::dict_stamp(m.dict) != m.stamp) return false;
    return true;
  }
  long any_pos = -1;     // first Any key in sorted order
  bool text_direct = false;  // text keys go straight to it
};

enum VKind { VK_SCHEMA, VK_DEFAULT, VK_AND, VK_OR, VK_USE, VK_LISTOF, VK_OTHER };
VKind vkind(PyObject* node);

inline int priority_of(PyObject* o) {
  if (is_any(o)) return 3;
  if (is_optional(o)) return 2;
  return 1;
}

using InfoMap = std::unordered_map<PyObject*, std::shared_ptr<SchemaInfo>>;
extern InfoMap* g_cache;

// The nodes entries were built under: each is held by a weak reference whose
// callback (`_forget`) drops the node's entries.
struct OwnerRec {
  PyObject* ref;  // strong: the weak reference
  std::vector<PyObject*> dicts;
};
extern std::unordered_map<PyObject*, OwnerRec>* g_owners;
extern std::unordered_map<PyObject*, PyObject*>* g_ref_owner;
extern PyObject* g_forget;
extern PyObject* g_owner;

// The innermost validation entry point's node, for the scope of the call.
struct OwnerScope {
  PyObject* saved;
  explicit OwnerScope(PyObject* node) : saved(g_owner) { g_owner = node; }
  ~OwnerScope() { g_owner = saved; }
};

// Drop every entry and owner record; the entries die after the maps are
// ---------------------------------------------------------------- work tree

// The tree that defaults and fallbacks go into: a full rebuild of the data,
// or (copy-on-write) the data itself with the dictionaries on the way to
// each new value copied once.
struct Work {
  py::object root;
  bool cow = false;
  std::unordered_set<PyObject*> copies;

  PyObject* own_copy(PyObject* d) {
    if (!cow || copies.count(d)) return d;
    PyObject* c = oc::check(PyDict_Copy(d));
    copies.insert(c);
    return c;  // new reference
  }
};

// (concrete key path, value) pairs to put into a rebuilt tree.
using Plan = std::vector<std::pair<py::object, py::object>>;

// ---------------------------------------------------------------- across files

void cache_clear();
py::object forget_owner(py::handle, oc::Args& a);
bool register_entry(SchemaInfo& info);
std::shared_ptr<SchemaInfo> schema_info(PyObject* d);
VKind vkind(PyObject* node);
bool is_basic(PyObject* sv);
void merge_missing(PyObject* err, PyObject* missed);
py::object value_test(PyObject* sv, Frame& f, PyObject* v, Ctx& c);
PyObject* dict_branch(PyObject* schema, Frame& f, PyObject* data, Ctx& c, PyObject* node_missed);
PyObject* vwrap(PyObject* sv, Frame& f, PyObject* data, Ctx& c, bool tr);
PyObject* dispatch(PyObject* sv, PyObject* stype, Frame& f, PyObject* data, Ctx& c, bool tr,
                   PyObject* node_missed);
bool own_class(PyTypeObject* t);
py::object nattr(PyObject* node, PyObject* name);
PyObject* node_validate(PyObject* node, PyObject* data, Ctx& c, bool tr);
py::object type_name(PyObject* o);
PyObject* or_validate(PyObject* schemas, PyObject* data, Ctx& c, bool tr);
PyObject* and_validate(PyObject* schemas, PyObject* data, Ctx& c, bool tr);
PyObject* use_validate(PyObject* fn, PyObject* data, bool tr);
PyObject* listof_validate(PyObject* node, PyObject* data, Ctx& c, bool tr);
PyObject* call_python_validate(PyObject* node, PyObject* data, Ctx& c);
PyObject* vnode(PyObject* node, PyObject* data, Ctx& c, bool tr);
bool is_leaf(PyObject* o);
// `quiet`: for data whose copying runs no code (the one walk), polling no signals
PyObject* rebuild(PyObject* o, bool quiet = false);
void schema_leaves(PyObject* d, std::vector<PyObject*>& path,
                   std::vector<std::pair<py::object, py::object>>& out, PyTypeObject* want);
py::object build_nested(std::vector<std::pair<py::object, py::object>>& pairs);
void value_leaves(PyObject* path, PyObject* v, std::vector<std::pair<py::object, py::object>>& out);
bool present(PyObject* node, PyObject* path, Py_ssize_t i);
bool leaf_at_depth(PyObject* node, Py_ssize_t d);
std::vector<py::object> expand_missing(PyObject* data, PyObject* path, Work* work = nullptr,
                                       PyObject* value = nullptr, Plan* pending = nullptr);
bool text_path(PyObject* t);
PyObject* text_element(PyObject* el);
bool literal_hit(PyObject* lit_hits, size_t j);
PyObject* one_walk(PyObject* node, PyObject* dflt, PyObject* fb, PyObject* data);
bool path_dynamic(PyObject* t);
void insert(Work& w, PyObject* path, PyObject* value);
void plan(PyObject* tree, PyObject* path, PyObject* value, Plan& out, Work* put = nullptr);
void carry_out(Work& work, Plan& p);
py::object leaf_at(PyObject* data, PyObject* path);
void schema_init_impl(PyObject* self, PyObject* schema, PyObject* path, PyObject* description,
                      PyObject* dflt);
py::object schema_init(py::handle self, oc::Args& a);
py::object schema_str(py::handle self, oc::Args&);
py::object schema_repr(py::handle self, oc::Args&);
py::object schema_priority(py::handle, oc::Args& a);
py::object collect_defaults_impl(PyObject* self);
py::object schema_collect_defaults(py::handle self, oc::Args&);
void defaults_into(PyObject* dflt, PyObject* data, Work& work);
py::object schema_apply_defaults(py::handle self, oc::Args& a);
py::object collect_fallbacks_impl(PyObject* self);
py::object schema_collect_fallbacks(py::handle self, oc::Args&);
void fallbacks_into(PyObject* fb, PyObject* tree, Work& work);
py::object schema_apply_fallback(py::handle self, oc::Args& a);
bool own_method(PyObject* self, PyObject* name, PyObject* mine);
py::object schema_validate(py::handle self, oc::Args& a);
void init_from_kwargs(PyObject* self, PyObject* schema, py::dict kw);
py::object any_init(py::handle self, oc::Args& a);
py::object default_init(py::handle self, oc::Args& a);
py::object fallback_init(py::handle self, oc::Args& a);
py::object member_validate(PyObject* member, PyObject* path, PyObject* data, PyObject* top,
                           PyObject* command, py::dict kwargs, bool with_command);
bool fast_call(PyObject* top, py::dict kw, Ctx& c);
py::object and_init(py::handle self, oc::Args& a);
py::object andor_str(py::handle self, oc::Args&);
py::object and_validate_py(py::handle self, oc::Args& a);
py::object or_validate_py(py::handle self, oc::Args& a);
py::object use_validate_py(py::handle self, oc::Args& a);
py::object listof_validate_py(py::handle self, oc::Args& a);
py::object default_validate_py(py::handle self, oc::Args& a);
bool pattern_match(PyObject* pat, PyObject* s);
bool elem_eq(PyObject* x0, PyObject* y0, bool patterns);
bool path_eq(PyObject* a, PyObject* b, Py_ssize_t upto, bool patterns);
bool path_equal(PyObject* a, PyObject* b);
py::object path_hash_py(py::handle self, oc::Args&);
py::object path_eq_py(py::handle self, oc::Args& a);
PyObject* path_richcompare(PyObject* self, PyObject* other, int op);
Py_hash_t path_hash(PyObject* self);
py::object path_is_dynamic(py::handle self, oc::Args&);
void missing_from_impl(PyObject* self, const std::vector<py::object>& known, py::object& seen,
                       py::object& out);
py::object path_missing_from(py::handle self, oc::Args& a);
PyObject* class_entry(py::object cls, const char* name);

}  // namespace schema_engine
