// orvane.utils.diff: what the module's files share (module names, the
// module's own classes and functions, the helpers, the walk's hooks).
#pragma once

#include <oc/oc.hpp>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <utility>
#include <vector>

namespace diffmod {

namespace py = pybind11;

// ---------------------------------------------------------------- module frame (module.cpp)

// Module names, read at each use (outside code may replace them).
extern oc::Global g_re, g_Pattern, g_Config, g_OrderedDict, g_Base, g_FeatureBase, g_SubAttributesDict,
    g_SubAttributes, g_DiffList, g_ExcludeList, g_UnchangedItem, g_AddedItem, g_RemovedItem,
    g_ModifiedItem, g_expand, g_sorter, g_recursive_sort;

// The module's own functions and classes, to call them straight when not replaced.
extern PyObject *own_expand, *own_sorter, *own_recursive_sort, *own_ExcludeList, *own_DiffList;
extern PyObject* re_Pattern;  // re.Pattern, as found at import
extern PyObject* module_dict;  // the module's own dict
// The classes as their methods' `super()` sees them.
extern PyObject *c_BaseItem, *c_ModifiedItem, *c_UnchangedItem, *c_AddedItem, *c_RemovedItem;
// Their constructors and text methods, as found at import.
extern PyObject *init_BaseItem, *init_UnchangedItem, *init_AddedItem, *init_RemovedItem, *init_ModifiedItem;
extern PyObject *str_BaseItem, *str_ModifiedItem;

// ---------------------------------------------------------------- helpers (helpers.cpp)

bool eq(py::handle a, py::handle b);
inline bool is_seq(PyObject* o) { return PyList_Check(o) || PyTuple_Check(o); }
py::object fmt(py::handle o);
py::object to_str(py::handle o);
// "".join(format(p) for p in parts)
py::object cat(std::initializer_list<PyObject*> parts);
py::object join(PyObject* sep, py::handle list);
py::object blanks(Py_ssize_t n);
// s.splitlines(), as a list of our own
py::object splitlines(py::handle s);
// The key and value of one element of an items() list, unpacked as
// `for k, v in d.items()` would (a dict subclass's items may yield anything).
std::pair<py::object, py::object> unpack2(PyObject* pair);
py::object index_name(py::handle k);
// super(cls, self).__init__(*args, **kwargs)
void super_init(PyObject* cls, py::handle self, py::tuple args, py::dict kwargs);
// Exact builtin values are none of the outside kinds compared.
bool plain_scalar(PyObject* o);
[[noreturn]] void unsupported(py::handle o);
// Equality and order of two exact texts, without a call.
using oc::same_text;
bool text_less(PyObject* a, PyObject* b);

// True when `bound` is the module's own method F bound to `self` (not replaced).
template <oc::Body F>
bool is_own(py::handle bound, py::handle self) {
  return PyCFunction_Check(bound.ptr()) && PyCFunction_GET_SELF(bound.ptr()) == self.ptr() &&
         PyCFunction_GET_FUNCTION(bound.ptr()) == (PyCFunction)(void (*)(void))oc::detail::Tramp<F>::call;
}

// Kinds of compared object, found once an object; each access rule tests
// them in its own order.
enum : unsigned { K_DICT = 1, K_SAD = 2, K_FEATURE = 4, K_SA = 8, K_BASE = 16, K_CONFIG = 32, K_SEQ = 64 };
constexpr unsigned K_OBJECT = K_FEATURE | K_SA | K_BASE;
unsigned kinds(PyObject* o);

// ---------------------------------------------------------------- sorting (sort.cpp)

py::object fn_sorter(py::handle, oc::Args& a);
py::object fn_recursive_sort(py::handle, oc::Args& a);
// Reorder `items` in place as sorting with `sorter` would, when the module's
// own `sorter` is in place and every item is an int or a text; else false.
bool sort_plain(PyObject** items, Py_ssize_t n);
// list.sort(key=sorter), through the interpreter.
void sort_list_with_sorter(PyObject* l);
py::object call_recursive_sort(PyObject* item);

// Owned key references of one level of the walk.
struct Keys {
  std::vector<PyObject*> v;
  Keys() = default;
  Keys(const Keys&) = delete;
  Keys& operator=(const Keys&) = delete;
  ~Keys() {
    for (PyObject* p : v) Py_DECREF(p);
  }
  void push(PyObject* p) { v.push_back(Py_NewRef(p)); }
  void clear() {
    for (PyObject* p : v) Py_DECREF(p);
    v.clear();
  }
  void fill(PyObject* iterable);
  // as sorted(key=sorter)
  void sort();
};

// ---------------------------------------------------------------- items and text (text.cpp)

py::object call_expand(PyObject* d, Py_ssize_t indent, PyObject* sign, bool colon);
py::object fn_expand(py::handle, oc::Args& a);
py::object baseitem_init(py::handle self, oc::Args& a);
py::object baseitem_str(py::handle self, oc::Args&);
py::object baseitem_diff_string(py::handle self, oc::Args&);
py::object unchanged_init(py::handle self, oc::Args& a);
py::object added_init(py::handle self, oc::Args& a);
py::object removed_init(py::handle self, oc::Args& a);
py::object modified_init(py::handle self, oc::Args& a);
py::object modified_str(py::handle self, oc::Args&);
py::object difflist_str(py::handle self, oc::Args&);
py::object difflist_diff_string(py::handle self, oc::Args& a);
// cls(item=name, path=path, value=value, exclude=exclude, config=config), or
// without `exclude` when it is null: an entry as the comparison builds one.
py::object new_entry(py::handle cls, PyObject* name, PyObject* path, PyObject* value, PyObject* exclude,
                     PyObject* config);
// cls(items=items, exclude=exclude, config=config, keep_order=keep_order), or
// without `keep_order` when it is null.
py::object new_modified(py::handle cls, PyObject* items, PyObject* exclude, PyObject* config,
                        PyObject* keep_order);

// ---------------------------------------------------------------- ExcludeList (exclude.cpp)

int exclude_contains(PyObject* self, PyObject* item);
py::object exclude_contains_method(py::handle self, oc::Args& a);
bool in_exclude(py::handle exclude, PyObject* key);

// ---------------------------------------------------------------- access rules (access.cpp)

py::object get_keys(PyObject* obj, unsigned k);
py::object get_value(PyObject* obj, unsigned k, PyObject* name);
py::object get_path(PyObject* obj, unsigned k, PyObject* path, PyObject* key);
bool is_recursive(PyObject* a, PyObject* b);
py::object convert(py::handle self, PyObject* obj, unsigned k, PyObject* var);
bool execute_callables(py::handle self, PyObject* key, PyObject* path);
py::object m_get_keys(py::handle, oc::Args& a);
py::object m_get_attr(py::handle, oc::Args& a);
py::object m_get_path(py::handle, oc::Args& a);
py::object m_is_recursive(py::handle, oc::Args& a);
py::object m_convert(py::handle self, oc::Args& a);
py::object m_find_parent_class(py::handle self, oc::Args& a);
py::object m_execute_callables(py::handle self, oc::Args& a);

// ---------------------------------------------------------------- the walk (walk.cpp)

py::object m_walk(py::handle self, oc::Args& a);
py::object m_list_ignoring_index(py::handle self, oc::Args& a);
bool plain_fields(py::handle self);

template <oc::Body F>
bool bind_hook(py::handle self, const char* name, py::object& out) {
  out = oc::getattr(self, oc::intern(name));
  return is_own<F>(out, self);
}

// The Diff's fields as a walk last read them (see Fields::read), with what
// tells whether they still hold: self's attribute dict and its stamp, the
// class's version and the stamp of the module's dict.
struct FieldsSeen {
  bool held = false;
  PyObject* idict = nullptr;
  uint64_t idict_stamp = 0, module_stamp = 0;
  unsigned type_version = 0;
  bool plain = false;  // the module's own names
  py::object exclude, verbose, list_order, calls;
};

// The methods the walk calls, resolved once a walk: the module's own ones are
// called straight, overrides through the instance.
struct Hooks {
  py::handle self;
  py::object f_walk, f_keys, f_attr, f_path, f_rec, f_conv, f_calls, f_list;
  bool walk, keys, attr, path, rec, conv, calls, list;
  bool plain;  // the short cuts may be taken (own hooks, plain fields: see plain.cpp)
  FieldsSeen seen;

  explicit Hooks(py::handle s) : self(s) {
    walk = bind_hook<m_walk>(s, "_findDiff_obj", f_walk);
    keys = bind_hook<m_get_keys>(s, "_get_keys", f_keys);
    attr = bind_hook<m_get_attr>(s, "_get_attr", f_attr);
    path = bind_hook<m_get_path>(s, "_get_path", f_path);
    rec = bind_hook<m_is_recursive>(s, "_is_recursive", f_rec);
    conv = bind_hook<m_convert>(s, "_convert", f_conv);
    calls = bind_hook<m_execute_callables>(s, "_execute_callables", f_calls);
    list = bind_hook<m_list_ignoring_index>(s, "_diff_list_ignoring_index", f_list);
    plain = walk && keys && attr && path && rec && conv && calls && plain_fields(s);
  }
  // `kind`: kinds() of the object
  py::object get_keys(PyObject* o, unsigned kind) {
    return keys ? diffmod::get_keys(o, kind) : oc::call(f_keys, {o});
  }
  py::object get_attr(PyObject* o, unsigned kind, PyObject* k) {
    return attr ? get_value(o, kind, k) : oc::call(f_attr, {o, k});
  }
  py::object get_path(PyObject* o, unsigned kind, PyObject* p, PyObject* k) {
    return path ? diffmod::get_path(o, kind, p, k) : oc::call(f_path, {o, p, k});
  }
  bool is_recursive(PyObject* a, PyObject* b) {
    return rec ? diffmod::is_recursive(a, b) : oc::truth(oc::call(f_rec, {a, b}));
  }
  py::object convert(PyObject* o, unsigned kind, PyObject* k) {
    return conv ? diffmod::convert(self, o, kind, k) : oc::call(f_conv, {o, k});
  }
  bool skip_by_callables(PyObject* k, PyObject* p) {
    return calls ? execute_callables(self, k, p) : oc::truth(oc::call(f_calls, {k, p}));
  }
};

// ---------------------------------------------------------------- equal plain data (plain.cpp)

// Dict keys whose hash, equality and order run no Python code.
bool plain_key(PyObject* k);
// A value whose `!=` with another such runs no Python code.
bool plain_leaf(PyObject* o);
// A container of the walk whose reads by key run no Python code.
inline bool plain_parent(PyObject* o) {
  return PyDict_CheckExact(o) || PyList_CheckExact(o) || PyTuple_CheckExact(o);
}
bool plain_exclude(PyObject* ex);

// The Diff's fields the walk reads at every key, read at once, with what the
// short cuts need to know of them. While no Python code runs, a field read
// again gives the same object (the fields are plain instance attributes when
// `plain`), so one reading serves a run of such keys.
struct Fields {
  bool plain = false;  // own hooks and names, and fields read without Python code
  bool valid = false;  // read, and no Python code ran since
  py::object exclude, verbose, list_order;
  bool exclude_plain = false;  // its membership test runs no Python code
  bool no_callables = false;

  void read(Hooks& h);
  // As read, keys can be tested for exclusion and callables without Python code.
  bool seen_plain() const { return plain && exclude_plain && no_callables; }
  bool quiet() const { return valid && seen_plain(); }
};

// Skip the branch (v1, v2) of the walk: nothing the walk of it would do can be
// seen and it would report nothing. `flag` is the branch's list flag.
bool plain_skip(const Fields& f, PyObject* v1, PyObject* v2, bool flag);

}  // namespace diffmod
