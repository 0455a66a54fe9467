// Schema engine: schema nodes, combinators, defaults, fallbacks and key paths.
//
// Validation follows the node model (a fresh wrapper node per key and value)
// without building the wrappers: a wrapper is its schema value plus a key
// path kept on a shared chain, turned into a list only when an error needs
// it. Key tests run in "try" mode, answering a simple mismatch without
// raising. Defaults and fallbacks walk the data tree instead of flattened
// pair lists, so presence tests are dictionary lookups.
#include <oc/oc.hpp>

#include <algorithm>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace py = pybind11;

namespace {

// ---------------------------------------------------------------- names

PyObject* s_schema;
PyObject* s_schemaType;
PyObject* s_missed;
PyObject* s_description;
PyObject* s_default;
PyObject* s_path;
PyObject* s_validate;
PyObject* s_fallback;
PyObject* s_schemas;
PyObject* s_keys;
PyObject* s_name;
PyObject* s_copy;
PyObject* s_append;
PyObject* s_remove;
PyObject* s_match;
PyObject* s_compile;
PyObject* s_warning;
PyObject* s_split;
PyObject* s_dot;
PyObject* s_empty;
PyObject* s_na;
PyObject* s_star;
PyObject* s_list;
PyObject* s_apply_defaults;
PyObject* s_apply_fallback;
PyObject* s_collect_defaults;
PyObject* s_collect_fallbacks;
PyObject* kw_cmd_warn;  // ("command", "warn_unsupported_keys")

// Our own classes (the objects this module made).
PyTypeObject* T_Schema;
PyTypeObject* T_Optional;
PyTypeObject* T_Required;
PyTypeObject* T_Any;
PyTypeObject* T_And;
PyTypeObject* T_Or;
PyTypeObject* T_Default;
PyTypeObject* T_Fallback;
PyTypeObject* T_Use;
PyTypeObject* T_ListOf;
PyTypeObject* T_Path;
// Their `validate` entries, to spot subclasses that override it.
PyObject* V_Schema;
PyObject* V_Default;
PyObject* V_And;
PyObject* V_Or;
PyObject* V_Use;
PyObject* V_ListOf;
PyObject* M_apply_defaults;
PyObject* M_apply_fallback;
PyObject* M_collect_defaults;
PyObject* M_collect_fallbacks;

oc::Global g_SchemaError, g_SchemaTypeError, g_SchemaValueError, g_SchemaClassError,
    g_SchemaMissingKeyError, g_SchemaEmptyParserError, g_SchemaUnsupportedKeyError,
    g_SchemaFallbackError, g_SchemaFallbackLoopError, g_log, g_re;

PyObject* basic_types[8];

// ---------------------------------------------------------------- helpers

inline void setattr(PyObject* o, PyObject* name, PyObject* v) { oc::check(PyObject_SetAttr(o, name, v)); }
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

bool error_matches(py::error_already_set& e, const oc::Global& g) {
  return e.matches(g.get());
}

// The current Python error, fetched, as an exception instance.
py::object fetch_error() {
  PyObject *t, *v, *tb;
  PyErr_Fetch(&t, &v, &tb);
  PyErr_NormalizeException(&t, &v, &tb);
  if (tb && v) PyException_SetTraceback(v, tb);
  Py_XDECREF(t);
  Py_XDECREF(tb);
  return oc::steal(v);
}

[[noreturn]] void raise_call(PyObject* cls, py::tuple args, PyObject* kwargs = nullptr) {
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

int priority_of(PyObject* o) {
  if (is_any(o)) return 3;
  if (is_optional(o)) return 2;
  return 1;
}

using InfoMap = std::unordered_map<PyObject*, std::shared_ptr<SchemaInfo>>;
InfoMap* g_cache;  // schema dictionary -> entry

// The nodes entries were built under: each is held by a weak reference whose
// callback (`_forget`) drops the node's entries.
struct OwnerRec {
  PyObject* ref;  // strong: the weak reference
  std::vector<PyObject*> dicts;
};
std::unordered_map<PyObject*, OwnerRec>* g_owners;   // node address -> record
std::unordered_map<PyObject*, PyObject*>* g_ref_owner;  // weak reference -> node address
PyObject* g_forget;     // the callback
PyObject* g_owner;      // the node of the innermost validation call running, or nullptr

// The innermost validation entry point's node, for the scope of the call.
struct OwnerScope {
  PyObject* saved;
  explicit OwnerScope(PyObject* node) : saved(g_owner) { g_owner = node; }
  ~OwnerScope() { g_owner = saved; }
};

// Drop every entry and owner record; the entries die after the maps are
// consistent again (their references may run any code).
void cache_clear() {
  InfoMap dead;
  dead.swap(*g_cache);
  std::vector<PyObject*> refs;
  for (auto& o : *g_owners) refs.push_back(o.second.ref);
  g_owners->clear();
  g_ref_owner->clear();
  for (PyObject* r : refs) Py_DECREF(r);
}

py::object forget_owner(py::handle, oc::Args& a) {
  auto r = g_ref_owner->find(a.raw(0));
  if (r == g_ref_owner->end()) return py::none();
  PyObject* owner = r->second;
  g_ref_owner->erase(r);
  auto o = g_owners->find(owner);
  if (o == g_owners->end()) return py::none();
  OwnerRec rec = std::move(o->second);
  g_owners->erase(o);
  std::vector<std::shared_ptr<SchemaInfo>> dead;
  for (PyObject* d : rec.dicts) {
    auto it = g_cache->find(d);
    if (it != g_cache->end() && it->second->owner == owner) {
      dead.push_back(std::move(it->second));
      g_cache->erase(it);
    }
  }
  Py_DECREF(rec.ref);
  return py::none();
}

// Record `info` under the running validation's node; false: keep it uncached.
bool register_entry(SchemaInfo& info) {
  PyObject* owner = g_owner;
  if (!owner) return false;
  auto o = g_owners->find(owner);
  if (o == g_owners->end()) {
    PyObject* r = PyWeakref_NewRef(owner, g_forget);
    if (!r) {
      PyErr_Clear();  // a node that takes no weak reference: no cache
      return false;
    }
    o = g_owners->emplace(owner, OwnerRec{r, {}}).first;
    (*g_ref_owner)[r] = owner;
  }
  o->second.dicts.push_back(info.dict);
  info.owner = owner;
  return true;
}

std::shared_ptr<SchemaInfo> schema_info(PyObject* d) {
  uint64_t ver = oc::dict_stamp(d);
  auto it = g_cache->find(d);
  if (it != g_cache->end()) {
    if (it->second->version == ver && it->second->markers_unchanged()) return it->second;
    std::shared_ptr<SchemaInfo> stale = std::move(it->second);
    g_cache->erase(it);
  }
  if (g_cache->size() > 4096) cache_clear();
  auto info = std::make_shared<SchemaInfo>();
  info->dict = d;
  info->version = ver;
  info->index = oc::steal(PyDict_New());
  // held while it is built: the tests below may run code that changes `d`
  std::vector<py::object> hold;
  PyObject *k, *v;
  Py_ssize_t pos = 0;
  int i = 0;
  while (PyDict_Next(d, &pos, &k, &v)) {
    hold.push_back(oc::borrow(k));
    hold.push_back(oc::borrow(v));
    info->keys.push_back(k);
    info->values.push_back(v);
    ++i;
  }
  for (int j = 0; j < i; ++j) {
    PyObject* key = info->keys[j];
    info->required.push_back(!is_optional(key));
    py::object n = oc::steal(PyLong_FromLong(j));
    oc::check(PyDict_SetItem(info->index.ptr(), key, n.ptr()));
  }
  std::vector<std::pair<int, int>> order;
  for (int j = 0; j < i; ++j) order.push_back({priority_of(info->keys[j]), j});
  std::stable_sort(order.begin(), order.end(),
                   [](auto& a, auto& b) { return a.first < b.first; });
  info->literals = oc::steal(PyDict_New());
  for (auto& o : order) {
    PyObject* key = info->keys[o.second];
    bool skip = PyUnicode_CheckExact(key) || PyLong_CheckExact(key);
    if (!skip && is_node(key) && !is_any(key)) {
      VKind vk = vkind(key);
      if (vk == VK_SCHEMA || vk == VK_DEFAULT) {
        py::object st = oc::getattr(key, s_schemaType);
        py::object sv = oc::getattr(key, s_schema);
        PyObject* idict = oc::instance_dict(key);
        if (st.ptr() == (PyObject*)&PyUnicode_Type && PyUnicode_CheckExact(sv.ptr()) && idict) {
          skip = true;
          info->markers.push_back({key, idict, oc::dict_stamp(idict)});
          PyObject* lst = PyDict_GetItemWithError(info->literals.ptr(), sv.ptr());
          if (!lst) {
            if (PyErr_Occurred()) throw py::error_already_set();
            py::object nl = oc::steal(PyList_New(0));
            oc::check(PyDict_SetItem(info->literals.ptr(), sv.ptr(), nl.ptr()));
            lst = nl.ptr();
          }
          py::object pos = oc::steal(PyLong_FromSize_t(info->sorted.size()));
          oc::check(PyList_Append(lst, pos.ptr()));
        }
      }
    }
    if (info->any_pos < 0 && is_any(key)) info->any_pos = (long)info->sorted.size();
    info->sorted.push_back({key, info->values[o.second], o.second, skip});
  }
  if (info->any_pos >= 0) {
    info->text_direct = true;
    for (long j = 0; j < info->any_pos; ++j)
      if (!info->sorted[j].text_skip) info->text_direct = false;
  }
  // a dictionary changed while it was read is used once, as read
  if (oc::dict_stamp(d) == ver && info->markers_unchanged() && register_entry(*info)) {
    (*g_cache)[d] = info;
  } else {
    info->held.swap(hold);
  }
  return info;
}

// ---------------------------------------------------------------- validation core

VKind vkind(PyObject* node) {
  PyObject* v = _PyType_Lookup(Py_TYPE(node), s_validate);
  if (v == V_Schema) return VK_SCHEMA;
  if (v == V_Default) return VK_DEFAULT;
  if (v == V_And) return VK_AND;
  if (v == V_Or) return VK_OR;
  if (v == V_Use) return VK_USE;
  if (v == V_ListOf) return VK_LISTOF;
  return VK_OTHER;
}

PyObject* vwrap(PyObject* sv, Frame& f, PyObject* data, Ctx& c, bool tr);
PyObject* rebuild(PyObject* o);
PyObject* vnode(PyObject* node, PyObject* data, Ctx& c, bool tr);
PyObject* dispatch(PyObject* sv, PyObject* stype, Frame& f, PyObject* data, Ctx& c, bool tr,
                   PyObject* node_missed);

bool is_basic(PyObject* sv) {
  PyTypeObject* t = Py_TYPE(sv);
  if (t == &PyType_Type) {
    for (PyObject* b : basic_types)
      if (b == sv) return true;
    return false;
  }
  // Builtin values never equal a type.
  if (t == &PyUnicode_Type || t == &PyLong_Type || t == &PyFloat_Type || t == &PyBool_Type ||
      sv == Py_None || t == &PyTuple_Type || t == &PyList_Type || t == &PyDict_Type ||
      t == &PyBytes_Type || t == &PySet_Type || t == &PyFrozenSet_Type)
    return false;
  for (PyObject* b : basic_types)
    if (oc::check(PyObject_RichCompareBool(sv, b, Py_EQ))) return true;
  return false;
}

void merge_missing(PyObject* err, PyObject* missed) {
  py::object keys = oc::getattr(err, s_keys);
  py::object paths = oc::getattr(err, s_path);
  py::object plist = oc::steal(PySequence_List(paths.ptr()));
  Py_ssize_t np = PyList_GET_SIZE(plist.ptr());
  for (Py_ssize_t i = 0; i < np; ++i) {
    PyObject* item_path = PyList_GET_ITEM(plist.ptr(), i);
    py::object rev = oc::steal(PySequence_List(item_path));
    Py_ssize_t n = PyList_GET_SIZE(rev.ptr());
    for (Py_ssize_t j = n - 1; j >= 0; --j) {
      PyObject* el = PyList_GET_ITEM(rev.ptr(), j);
      if (!oc::check(PySequence_Contains(keys.ptr(), el))) break;
      oc::steal(PyObject_CallMethodOneArg(item_path, s_remove, el));
    }
  }
  Py_ssize_t nk = oc::check(PyObject_Length(keys.ptr()));
  // a list of our own: the copies and appends below run Python code
  py::object kseq = oc::steal(PySequence_List(keys.ptr()));
  // path_list = paths * len(keys), paired with keys by position
  Py_ssize_t total = np * nk;
  Py_ssize_t n = std::min(total, PyList_GET_SIZE(kseq.ptr()));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* p = PyList_GET_ITEM(plist.ptr(), i % (np ? np : 1));
    py::object cp = oc::steal(PyObject_CallMethodNoArgs(p, s_copy));
    oc::steal(PyObject_CallMethodOneArg(cp.ptr(), s_append, PyList_GET_ITEM(kseq.ptr(), i)));
    oc::check(PyList_Append(missed, cp.ptr()));
  }
}

// Run `fn`; a SchemaMissingKeyError is merged into `missed` and reported as
// 1, any other SchemaError (when `swallow`) as 2, success as 0.
template <class F>
int guarded(F&& fn, PyObject* missed, bool swallow, py::object& out) {
  try {
    out = fn();
    return 0;
  } catch (py::error_already_set& e) {
    if (error_matches(e, g_SchemaMissingKeyError)) {
      merge_missing(e.value().ptr(), missed);
      return 1;
    }
    if (swallow && error_matches(e, g_SchemaError)) return 2;
    throw;
  }
}

// A value test of the dictionary branch. Over the caller's own data, a
// container the branch does not descend into is validated as its rebuilt
// copy, so the result never shares a list or dictionary with the input.
py::object value_test(PyObject* sv, Frame& f, PyObject* v, Ctx& c) {
  bool nonempty = (PyDict_Check(v) && PyDict_GET_SIZE(v)) || (PyList_Check(v) && PyList_GET_SIZE(v));
  if (!c.cow || !nonempty) return oc::steal(vwrap(sv, f, v, c, false));
  // a dictionary schema over a dictionary builds new levels itself
  if (PyDict_Check(v) && PyDict_Check(sv)) return oc::steal(vwrap(sv, f, v, c, false));
  py::object copy = oc::steal(rebuild(v));
  Ctx plain{c.command, c.warn};
  return oc::steal(vwrap(sv, f, copy.ptr(), plain, false));
}

PyObject* dict_branch(PyObject* schema, Frame& f, PyObject* data, Ctx& c, PyObject* node_missed) {
  if (!PyDict_Check(data)) {
    py::dict kw;
    kw["command"] = oc::borrow(c.command);
    raise_call(g_SchemaTypeError.get().ptr(),
               py::make_tuple(oc::borrow(f.get()), oc::borrow(schema), oc::borrow(data)), kw.ptr());
  }
  oc::RecursionGuard guard(" in schema validation");
  std::shared_ptr<SchemaInfo> info = schema_info(schema);
  // the schema's keys and values, held while this call runs code that may change it
  std::vector<py::object> pin;
  if (info->held.empty()) {
    pin.reserve(2 * info->keys.size());
    for (size_t i = 0; i < info->keys.size(); ++i) {
      pin.push_back(oc::borrow(info->keys[i]));
      pin.push_back(oc::borrow(info->values[i]));
    }
  }
  py::object missed = oc::steal(PyList_New(0));
  // filled by insertion, as a dictionary built in Python is: a presized one
  // would hold a larger table than the keys it ends with need
  py::object valid = oc::steal(PyDict_New());
  char cov_small[64];
  std::vector<char> cov_big;
  size_t nkeys = info->keys.size();
  char* coverage = cov_small;
  if (nkeys > sizeof cov_small) {
    cov_big.assign(nkeys, 0);
    coverage = cov_big.data();
  } else {
    std::fill(cov_small, cov_small + nkeys, 0);
  }

  // the data's items, in priority order (plain keys keep the data's order)
  std::vector<std::pair<py::object, py::object>> items;
  Py_ssize_t nitems = PyDict_GET_SIZE(data);
  py::object data_keep = oc::borrow(data);
  {
    PyObject *k, *v;
    Py_ssize_t pos = 0;
    bool plain = true;
    while (PyDict_Next(data, &pos, &k, &v))
      if (!PyUnicode_CheckExact(k) && !PyLong_CheckExact(k) && priority_of(k) != 1) plain = false;
    pos = 0;
    items.reserve(nitems);
    while (PyDict_Next(data, &pos, &k, &v)) items.emplace_back(oc::borrow(k), oc::borrow(v));
    if (!plain)
      std::stable_sort(items.begin(), items.end(), [](auto& a, auto& b) {
        return priority_of(a.first.ptr()) < priority_of(b.first.ptr());
      });
  }
  Chain* chain = f.chain;
  size_t base = f.len;

  for (auto& kv : items) {
    PyObject* k = kv.first.ptr();
    PyObject* v = kv.second.ptr();
    PyObject* hit = PyDict_GetItemWithError(info->index.ptr(), k);
    if (!hit && PyErr_Occurred()) throw py::error_already_set();
    if (hit) {
      int idx = (int)PyLong_AsLong(hit);
      PyObject* sv = info->values[idx];
      chain->push(k);
      py::object r;
      int st;
      try {
        st = guarded([&] {
          Frame vf(chain, base + 1);
          return value_test(sv, vf, v, c);
        }, missed.ptr(), false, r);
      } catch (...) {
        chain->pop();
        throw;
      }
      chain->pop();
      coverage[idx] = 1;
      if (st == 0) oc::check(PyDict_SetItem(valid.ptr(), k, r.ptr()));
      continue;
    }
    bool text = PyUnicode_CheckExact(k);
    PyObject* lit_hits = nullptr;
    if (text && PyDict_GET_SIZE(info->literals.ptr())) {
      lit_hits = PyDict_GetItemWithError(info->literals.ptr(), k);
      if (!lit_hits && PyErr_Occurred()) throw py::error_already_set();
    }
    // a text key no marker names goes straight to the first wildcard
    bool direct = text && !lit_hits && info->text_direct;
    size_t j0 = direct ? (size_t)info->any_pos : 0;
    for (size_t j = j0; j < info->sorted.size(); ++j) {
      const Entry& en = info->sorted[j];
      py::object mk;
      if (direct && j == j0) {
        mk = oc::borrow(k);
      } else if (text && en.text_skip) {
        bool hit = false;
        if (lit_hits)
          for (Py_ssize_t h = 0; h < PyList_GET_SIZE(lit_hits); ++h)
            if ((size_t)PyLong_AsSsize_t(PyList_GET_ITEM(lit_hits, h)) == j) hit = true;
        if (!hit) continue;
        mk = oc::borrow(k);
      }
      int st = mk ? 0 : guarded([&]() -> py::object {
        Frame kf(chain, base);
        PyObject* r = vwrap(en.key, kf, k, c, true);
        if (!r) return py::object();
        return oc::steal(r);
      }, missed.ptr(), true, mk);
      if (st != 0 || !mk) continue;
      chain->push(k);
      py::object mv;
      try {
        st = guarded([&] {
          Frame vf(chain, base + 1);
          return value_test(en.value, vf, v, c);
        }, missed.ptr(), false, mv);
      } catch (...) {
        chain->pop();
        throw;
      }
      chain->pop();
      coverage[en.idx] = 1;
      if (st == 0) {
        oc::check(PyDict_SetItem(valid.ptr(), mk.ptr(), mv.ptr()));
        break;
      }
    }
  }

  // missing keys
  bool uncovered = false;
  for (size_t i = 0; i < nkeys; ++i)
    if (info->required[i] && !coverage[i]) uncovered = true;
  if (uncovered || PyList_GET_SIZE(missed.ptr())) {
    py::object mkeys = oc::steal(PyList_New(0));
    py::object mpaths = oc::steal(PyList_New(0));
    for (size_t i = 0; i < nkeys; ++i) {
      if (info->required[i] && !coverage[i]) {
        py::object s = oc::steal(PyObject_Str(info->keys[i]));
        oc::check(PyList_Append(mkeys.ptr(), s.ptr()));
        oc::check(PyList_Append(mpaths.ptr(), f.get()));
      }
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(missed.ptr()); ++i) {
      py::object rec = oc::borrow(PyList_GET_ITEM(missed.ptr(), i));  // its pop may run Python code
      py::object last = oc::call_method(rec, OC_STR("pop"));
      oc::check(PyList_Append(mkeys.ptr(), last.ptr()));
      oc::check(PyList_Append(mpaths.ptr(), rec.ptr()));
    }
    if (node_missed) oc::check(PyList_SetSlice(node_missed, 0, PY_SSIZE_T_MAX, missed.ptr()));
    raise_call(g_SchemaMissingKeyError.get().ptr(), py::make_tuple(mpaths, mkeys, oc::borrow(c.command)));
  }
  if (node_missed && PyList_GET_SIZE(node_missed))
    oc::check(PyList_SetSlice(node_missed, 0, PY_SSIZE_T_MAX, nullptr));

  // unsupported keys
  if (PyDict_GET_SIZE(valid.ptr()) < PyDict_GET_SIZE(data)) {
    py::object wrong = oc::steal(PySet_New(nullptr));
    PyObject *k, *v;
    Py_ssize_t pos = 0;
    while (PyDict_Next(data, &pos, &k, &v)) {
      py::object key = oc::borrow(k);  // its __eq__ may change the data
      int has = oc::check(PyDict_Contains(valid.ptr(), k));
      if (!has) oc::check(PySet_Add(wrong.ptr(), k));
    }
    if (oc::truth(c.warn)) {
      py::object msg = oc::steal(PyUnicode_FromFormat(
          "Unknown keys %S in path %S. Please verify the parser schema.", wrong.ptr(), f.get()));
      oc::steal(PyObject_CallMethodOneArg(g_log.get().ptr(), s_warning, msg.ptr()));
    } else {
      raise_call(g_SchemaUnsupportedKeyError.get().ptr(),
                 py::make_tuple(oc::borrow(f.get()), wrong, oc::borrow(c.command)));
    }
  }
  return valid.release().ptr();
}

// Schema(sv, path).validate(data, False, command=..., warn_unsupported_keys=...)
PyObject* vwrap(PyObject* sv, Frame& f, PyObject* data, Ctx& c, bool tr) {
  return dispatch(sv, (PyObject*)Py_TYPE(sv), f, data, c, tr, nullptr);
}

PyObject* dispatch(PyObject* sv, PyObject* stype, Frame& f, PyObject* data, Ctx& c, bool tr,
                   PyObject* node_missed) {
  if (subtype(stype, T_Any)) return Py_NewRef(data);
  if (subtype(stype, T_Schema)) return vnode(sv, data, c, tr);
  if (is_basic(sv)) {
    int ok = oc::check(PyObject_IsInstance(data, sv));
    if (ok) return Py_NewRef(data);
    if (tr) return nullptr;
    py::dict kw;
    kw["command"] = oc::borrow(c.command);
    raise_call(g_SchemaTypeError.get().ptr(), py::make_tuple(oc::borrow(f.get()), oc::borrow(sv), oc::borrow(data)),
               kw.ptr());
  }
  if (subtype(stype, &PyDict_Type)) return dict_branch(sv, f, data, c, node_missed);
  if (PyCallable_Check(sv)) {
    PyObject* r = PyObject_CallOneArg(sv, data);
    if (r) return r;
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
    if (tr) {
      PyErr_Clear();
      return nullptr;
    }
    py::object err = fetch_error();
    py::object exc = oc::steal(PyObject_CallFunctionObjArgs(g_SchemaClassError.get().ptr(), f.get(), sv,
                                                      data, err.ptr(), nullptr));
    oc::raise_from(exc, err);
  }
  if (eq(sv, data)) return Py_NewRef(data);
  if (tr) return nullptr;
  raise_call(g_SchemaValueError.get().ptr(),
             py::make_tuple(oc::borrow(f.get()), oc::borrow(sv), oc::borrow(data), oc::borrow(c.command)));
}

bool own_class(PyTypeObject* t) {
  return t == T_Schema || t == T_Optional || t == T_Any || t == T_Default || t == T_Fallback ||
         t == T_Use || t == T_ListOf || t == T_Required;
}

// A node attribute; the instance dictionary first for our own classes.
py::object nattr(PyObject* node, PyObject* name) {
  if (own_class(Py_TYPE(node))) {
    PyObject* idict = oc::instance_dict(node);
    if (idict) {
      PyObject* v = PyDict_GetItemWithError(idict, name);
      if (v) return oc::borrow(v);
      if (PyErr_Occurred()) throw py::error_already_set();
    }
  }
  return oc::getattr(node, name);
}

// A real node's own path as a frame.
struct NodeFrame {
  Chain chain;
  py::object list;
  Frame frame;
  explicit NodeFrame(PyObject* node) : list(nattr(node, s_path)), frame(&chain, 0) {
    if (!PyList_Check(list.ptr()) || PyList_GET_SIZE(list.ptr())) chain.fill_from(list.ptr());
    frame.len = chain.v.size();
    if (PyList_Check(list.ptr())) frame.list = list.ptr();
  }
};

PyObject* node_validate(PyObject* node, PyObject* data, Ctx& c, bool tr) {
  py::object sv = nattr(node, s_schema);
  py::object st = nattr(node, s_schemaType);
  NodeFrame nf(node);
  py::object missed;
  if (subtype(st.ptr(), &PyDict_Type) && !subtype(st.ptr(), T_Any) && !subtype(st.ptr(), T_Schema))
    missed = nattr(node, s_missed);
  return dispatch(sv.ptr(), st.ptr(), nf.frame, data, c, tr,
                  missed && PyList_Check(missed.ptr()) ? missed.ptr() : nullptr);
}

py::object type_name(PyObject* o) { return oc::getattr((PyObject*)Py_TYPE(o), s_name); }

PyObject* or_validate(PyObject* schemas, PyObject* data, Ctx& c, bool tr) {
  // a list is walked as it stands at each step (validators run Python code)
  py::object fast = oc::steal(PySequence_Fast(schemas, "schemas"));
  py::object texts = tr ? py::object() : oc::steal(PyList_New(0));
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(fast.ptr()); ++i) {
    py::object m_ref = oc::borrow(PySequence_Fast_GET_ITEM(fast.ptr(), i));
    PyObject* m = m_ref.ptr();
    Chain ch;
    Frame f(&ch, 0);
    PyObject* r = nullptr;
    try {
      r = vwrap(m, f, data, c, true);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
    }
    if (r) return r;
    if (!tr) {
      py::object tn = type_name(m);
      py::object mt = oc::steal(PyObject_Format(m, s_empty));
      py::object ds = oc::steal(PyObject_Str(data));
      py::object t = oc::steal(PyUnicode_FromFormat("Schema  (%U) %U does not match %U", tn.ptr(),
                                              mt.ptr(), ds.ptr()));
      oc::check(PyList_Append(texts.ptr(), t.ptr()));
    }
  }
  if (tr) return nullptr;
  py::object sep = oc::steal(PyUnicode_FromString(" and "));
  py::object msg = oc::steal(PyUnicode_Join(sep.ptr(), texts.ptr()));
  oc::raise_arg(g_SchemaError.get().ptr(), msg);
}

PyObject* and_validate(PyObject* schemas, PyObject* data, Ctx& c, bool tr) {
  py::object fast = oc::steal(PySequence_Fast(schemas, "schemas"));
  py::object cur = oc::borrow(data);
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(fast.ptr()); ++i) {
    Chain ch;
    Frame f(&ch, 0);
    py::object m = oc::borrow(PySequence_Fast_GET_ITEM(fast.ptr(), i));
    PyObject* r = vwrap(m.ptr(), f, cur.ptr(), c, tr);
    if (!r) return nullptr;
    cur = oc::steal(r);
  }
  return cur.release().ptr();
}

PyObject* use_validate(PyObject* fn, PyObject* data, bool tr) {
  PyObject* r = PyObject_CallOneArg(fn, data);
  if (r) return r;
  if (PyErr_ExceptionMatches(g_SchemaError.get().ptr()) ||
      !PyErr_ExceptionMatches(PyExc_Exception))
    throw py::error_already_set();
  if (tr) {
    PyErr_Clear();
    return nullptr;
  }
  py::object err = fetch_error();
  py::object name;
  PyObject* nm = PyObject_GetAttr(fn, s_name);
  if (nm) {
    name = oc::steal(PyObject_Str(nm));
    Py_DECREF(nm);
  } else {
    PyErr_Clear();
    name = oc::steal(PyObject_Repr(fn));
  }
  py::object dr = oc::steal(PyObject_Repr(data));
  py::object er = oc::steal(PyObject_Repr(err.ptr()));
  py::object msg =
      oc::steal(PyUnicode_FromFormat("%U(%U) raised %U", name.ptr(), dr.ptr(), er.ptr()));
  py::object exc = oc::steal(PyObject_CallOneArg(g_SchemaError.get().ptr(), msg.ptr()));
  oc::raise_from(exc, err);
}

// ListOf: `c` is the caller's context; elements run with the empty command.
PyObject* listof_validate(PyObject* node, PyObject* data, Ctx& c, bool tr) {
  NodeFrame nf(node);
  if (!PyList_Check(data)) {
    if (tr) return nullptr;
    raise_call(g_SchemaError.get().ptr(), py::make_tuple(oc::borrow(nf.frame.get()), oc::borrow(s_list), oc::borrow(data)));
  }
  py::object sv = oc::getattr(node, s_schema);
  Ctx ec{s_empty, c.warn};
  py::object data_ref = oc::borrow(data);
  Py_ssize_t n = PyList_GET_SIZE(data);
  py::object results = oc::steal(PyList_New(0));
  py::object errors = oc::steal(PyList_New(0));
  for (Py_ssize_t i = 0; i < n && i < PyList_GET_SIZE(data); ++i) {
    py::object el = oc::borrow(PyList_GET_ITEM(data, i));
    py::object idx = oc::steal(PyLong_FromSsize_t(i));
    nf.chain.push(idx.ptr());
    try {
      Frame ef(&nf.chain, nf.frame.len + 1);
      py::object r = oc::steal(vwrap(sv.ptr(), ef, el.ptr(), ec, false));
      oc::check(PyList_Append(results.ptr(), r.ptr()));
    } catch (py::error_already_set& e) {
      nf.chain.pop();
      if (!error_matches(e, g_SchemaError)) throw;
      if (tr) return nullptr;
      py::object ev = oc::caught(e);
      oc::check(PyList_Append(errors.ptr(), ev.ptr()));
      continue;
    }
    nf.chain.pop();
  }
  if (PyList_GET_SIZE(errors.ptr())) {
    py::object strs = oc::steal(PyList_New(0));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(errors.ptr()); ++i) {
      py::object s = oc::steal(PyObject_Str(PyList_GET_ITEM(errors.ptr(), i)));
      oc::check(PyList_Append(strs.ptr(), s.ptr()));
    }
    py::object nl = oc::steal(PyUnicode_FromString("\n"));
    py::object body = oc::steal(PyUnicode_Join(nl.ptr(), strs.ptr()));
    py::object msg = oc::steal(PyUnicode_FromFormat("Bad elements in list:\n%U", body.ptr()));
    oc::raise_arg(g_SchemaError.get().ptr(), msg);
  }
  return results.release().ptr();
}

PyObject* call_python_validate(PyObject* node, PyObject* data, Ctx& c) {
  PyObject* args[5] = {node, data, Py_False, c.command, c.warn};
  return oc::check(PyObject_VectorcallMethod(s_validate, args,
                                             3 | PY_VECTORCALL_ARGUMENTS_OFFSET, kw_cmd_warn));
}

PyObject* vnode(PyObject* node, PyObject* data, Ctx& c, bool tr) {
  oc::RecursionGuard guard(" in schema validation");
  switch (vkind(node)) {
    case VK_SCHEMA:
      return node_validate(node, data, c, tr);
    case VK_DEFAULT:
      if (data == Py_None) return nattr(node, s_default).release().ptr();
      return node_validate(node, data, c, tr);
    case VK_AND: {
      py::object s = oc::getattr(node, s_schemas);
      return and_validate(s.ptr(), data, c, tr);
    }
    case VK_OR: {
      py::object s = oc::getattr(node, s_schemas);
      return or_validate(s.ptr(), data, c, tr);
    }
    case VK_USE: {
      py::object fn = nattr(node, s_schema);
      return use_validate(fn.ptr(), data, tr);
    }
    case VK_LISTOF:
      return listof_validate(node, data, c, tr);
    default:
      break;
  }
  if (!tr) return call_python_validate(node, data, c);
  try {
    return call_python_validate(node, data, c);
  } catch (py::error_already_set& e) {
    if (error_matches(e, g_SchemaMissingKeyError) || !error_matches(e, g_SchemaError)) throw;
    return nullptr;
  }
}

// ---------------------------------------------------------------- data trees

bool is_leaf(PyObject* o) {
  if (PyDict_Check(o)) return PyDict_GET_SIZE(o) == 0;
  if (PyList_Check(o)) return PyList_GET_SIZE(o) == 0;
  return true;
}

// The flatten-and-rebuild of a nested structure: non-empty dictionaries and
// lists become new plain ones; everything else (empty ones too) stays.
PyObject* rebuild(PyObject* o) {
  if (PyDict_Check(o) && PyDict_GET_SIZE(o)) {
    oc::RecursionGuard guard(" in schema rebuild");
    py::object d = oc::steal(PyDict_Copy(o));
    PyObject *k, *v;
    Py_ssize_t pos = 0;
    std::vector<std::pair<py::object, py::object>> inner;
    while (PyDict_Next(d.ptr(), &pos, &k, &v))
      if (!is_leaf(v)) inner.emplace_back(oc::borrow(k), oc::borrow(v));
    for (auto& kv : inner) {
      py::object r = oc::steal(rebuild(kv.second.ptr()));
      oc::check(PyDict_SetItem(d.ptr(), kv.first.ptr(), r.ptr()));
    }
    return d.release().ptr();
  }
  if (PyList_Check(o) && PyList_GET_SIZE(o)) {
    oc::RecursionGuard guard(" in schema rebuild");
    Py_ssize_t n = PyList_GET_SIZE(o);
    py::object l = oc::steal(PyList_New(0));
    for (Py_ssize_t i = 0; i < n && i < PyList_GET_SIZE(o); ++i) {
      py::object r = oc::steal(rebuild(PyList_GET_ITEM(o, i)));
      oc::check(PyList_Append(l.ptr(), r.ptr()));
    }
    return l.release().ptr();
  }
  return Py_NewRef(o);
}

// Leaves of a schema (or of a collected dictionary): dictionaries are
// entered, everything else is a leaf.
void schema_leaves(PyObject* d, std::vector<PyObject*>& path,
                   std::vector<std::pair<py::object, py::object>>& out, PyTypeObject* want) {
  oc::RecursionGuard guard(" in schema walk");
  PyObject *k, *v;
  Py_ssize_t pos = 0;
  while (PyDict_Next(d, &pos, &k, &v)) {
    path.push_back(k);
    if (PyDict_Check(v) && PyDict_GET_SIZE(v)) {
      schema_leaves(v, path, out, want);
    } else if (!want || PyObject_TypeCheck(v, want)) {
      PyObject* t = oc::check(PyTuple_New((Py_ssize_t)path.size()));
      for (size_t i = 0; i < path.size(); ++i) {
        Py_INCREF(path[i]);
        PyTuple_SET_ITEM(t, (Py_ssize_t)i, path[i]);
      }
      out.emplace_back(oc::steal(t), oc::borrow(v));
    }
    path.pop_back();
  }
}

// A nested dictionary of `pairs` (key-path tuple, value).
py::object build_nested(std::vector<std::pair<py::object, py::object>>& pairs) {
  py::object root = oc::steal(PyDict_New());
  for (auto& pv : pairs) {
    PyObject* cur = root.ptr();
    Py_ssize_t n = PyTuple_GET_SIZE(pv.first.ptr());
    for (Py_ssize_t i = 0; i + 1 < n; ++i) {
      PyObject* k = PyTuple_GET_ITEM(pv.first.ptr(), i);
      PyObject* nx = PyDict_GetItemWithError(cur, k);
      if (!nx) {
        if (PyErr_Occurred()) throw py::error_already_set();
        py::object nd = oc::steal(PyDict_New());
        oc::check(PyDict_SetItem(cur, k, nd.ptr()));
        nx = nd.ptr();
      }
      cur = nx;
    }
    oc::check(PyDict_SetItem(cur, PyTuple_GET_ITEM(pv.first.ptr(), n - 1), pv.second.ptr()));
  }
  return root;
}

// Leaves of a default value placed at `path`: a non-empty dictionary is
// entered; anything else is one unit.
void value_leaves(PyObject* path, PyObject* v, std::vector<std::pair<py::object, py::object>>& out) {
  if (PyDict_Check(v) && PyDict_GET_SIZE(v)) {
    oc::RecursionGuard guard(" in schema walk");
    PyObject *k, *x;
    Py_ssize_t pos = 0;
    while (PyDict_Next(v, &pos, &k, &x)) {
      Py_ssize_t n = PyTuple_GET_SIZE(path);
      PyObject* t = oc::check(PyTuple_New(n + 1));
      for (Py_ssize_t i = 0; i < n; ++i) {
        Py_INCREF(PyTuple_GET_ITEM(path, i));
        PyTuple_SET_ITEM(t, i, PyTuple_GET_ITEM(path, i));
      }
      Py_INCREF(k);
      PyTuple_SET_ITEM(t, n, k);
      py::object tp = oc::steal(t);
      value_leaves(tp.ptr(), x, out);
    }
    return;
  }
  out.emplace_back(oc::borrow(path), oc::borrow(v));
}

// Whether the data holds something at `path` or beneath it (or a leaf or a
// list above it, where nothing can be put). Elements compare plainly.
bool present(PyObject* node, PyObject* path, Py_ssize_t i) {
  Py_ssize_t n = PyTuple_GET_SIZE(path);
  if (i == n) return true;
  if (!PyDict_Check(node)) return true;
  py::object e = unwrap(PyTuple_GET_ITEM(path, i));
  if (is_any(e.ptr())) {
    PyObject *k, *v;
    Py_ssize_t pos = 0;
    while (PyDict_Next(node, &pos, &k, &v)) {
      py::object keep = oc::borrow(v);  // the look-ups below may run a key's __eq__
      if (present(v, path, i + 1)) return true;
    }
    return false;
  }
  PyObject* child = PyDict_GetItemWithError(node, e.ptr());
  if (!child) {
    if (PyErr_Occurred()) throw py::error_already_set();
    return false;
  }
  py::object keep = oc::borrow(child);
  return present(child, path, i + 1);
}

bool leaf_at_depth(PyObject* node, Py_ssize_t d) {
  if (d == 0) return is_leaf(node);
  if (PyDict_Check(node)) {
    PyObject *k, *v;
    Py_ssize_t pos = 0;
    while (PyDict_Next(node, &pos, &k, &v))
      if (leaf_at_depth(v, d - 1)) return true;
    return false;
  }
  if (PyList_Check(node)) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(node); ++i)
      if (leaf_at_depth(PyList_GET_ITEM(node, i), d - 1)) return true;
  }
  return false;
}

// The concrete paths a wildcard path stands for in `data` (wildcards filled
// with the data's keys that lead to a leaf path of the same length) and that
// the data lacks. `node` is the data at built[0..i], null once a key was
// missing; a leaf or a list on the way means present (nothing goes there).
struct Expander {
  PyObject* path;
  Py_ssize_t n;
  std::vector<PyObject*> built;
  py::object seen;  // only with several wildcards
  std::vector<py::object> out;

  void run(PyObject* node, Py_ssize_t i) {
    if (i == n) {
      if (node) return;
      PyObject* t = oc::check(PyTuple_New(n));
      for (Py_ssize_t j = 0; j < n; ++j) {
        Py_INCREF(built[j]);
        PyTuple_SET_ITEM(t, j, built[j]);
      }
      py::object tp = oc::steal(t);
      if (seen) {
        if (oc::check(PySet_Contains(seen.ptr(), tp.ptr()))) return;
        oc::check(PySet_Add(seen.ptr(), tp.ptr()));
      }
      out.push_back(tp);
      return;
    }
    PyObject* el = PyTuple_GET_ITEM(path, i);
    if (is_any(el)) {
      if (!node || !PyDict_Check(node)) return;
      std::vector<std::pair<py::object, py::object>> kids;
      PyObject *k, *v;
      Py_ssize_t pos = 0;
      while (PyDict_Next(node, &pos, &k, &v))
        if (leaf_at_depth(v, n - i - 1)) kids.emplace_back(oc::borrow(k), oc::borrow(v));
      for (auto& kv : kids) {
        built.push_back(kv.first.ptr());
        run(kv.second.ptr(), i + 1);
        built.pop_back();
      }
      return;
    }
    py::object e = unwrap(el);
    PyObject* child = nullptr;
    if (node) {
      if (!PyDict_Check(node)) return;
      child = PyDict_GetItemWithError(node, e.ptr());
      if (!child && PyErr_Occurred()) throw py::error_already_set();
    }
    py::object keep = child ? oc::borrow(child) : py::object();
    built.push_back(e.ptr());
    run(child, i + 1);
    built.pop_back();
  }
};

std::vector<py::object> expand_missing(PyObject* data, PyObject* path) {
  Expander x{path, PyTuple_GET_SIZE(path), {}, py::object(), {}};
  int wild = 0;
  for (Py_ssize_t i = 0; i < x.n; ++i) wild += is_any(PyTuple_GET_ITEM(path, i));
  if (wild > 1) x.seen = oc::steal(PySet_New(nullptr));
  x.run(data, 0);
  return std::move(x.out);
}

bool path_dynamic(PyObject* t) {
  Py_ssize_t n = PyTuple_GET_SIZE(t);
  for (Py_ssize_t i = 0; i < n; ++i)
    if (is_any(PyTuple_GET_ITEM(t, i))) return true;
  return false;
}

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

// Put `value` at `path`, creating dictionaries on the way; a non-dictionary
// on the way leaves the tree unchanged.
void insert(Work& w, PyObject* path, PyObject* value) {
  Py_ssize_t n = PyTuple_GET_SIZE(path);
  PyObject* cur = w.root.ptr();
  // a non-dictionary on the way: nothing to do
  for (Py_ssize_t i = 0; i + 1 < n; ++i) {
    PyObject* nx = PyDict_GetItemWithError(cur, PyTuple_GET_ITEM(path, i));
    if (!nx) {
      if (PyErr_Occurred()) throw py::error_already_set();
      break;
    }
    if (!PyDict_Check(nx)) return;
    cur = nx;
  }
  if (w.cow && !w.copies.count(w.root.ptr())) w.root = oc::steal(w.own_copy(w.root.ptr()));
  cur = w.root.ptr();
  for (Py_ssize_t i = 0; i + 1 < n; ++i) {
    PyObject* k = PyTuple_GET_ITEM(path, i);
    PyObject* nx = PyDict_GetItemWithError(cur, k);
    if (!nx) {
      if (PyErr_Occurred()) throw py::error_already_set();
      py::object nd = oc::steal(PyDict_New());
      if (w.cow) w.copies.insert(nd.ptr());
      oc::check(PyDict_SetItem(cur, k, nd.ptr()));
      nx = nd.ptr();
    } else if (w.cow && !w.copies.count(nx)) {
      py::object cp = oc::steal(w.own_copy(nx));
      oc::check(PyDict_SetItem(cur, k, cp.ptr()));
      nx = cp.ptr();
    }
    cur = nx;
  }
  oc::check(PyDict_SetItem(cur, PyTuple_GET_ITEM(path, n - 1), value));
}

// (concrete key path, value) pairs to put into a rebuilt tree.
using Plan = std::vector<std::pair<py::object, py::object>>;

// Plan `value` wherever `tree` lacks `path`: the concrete paths of a
// wildcard path, or the declared path itself.
// A list is placed as a copy each time: the schema's own default never
// reaches the result.
void plan(PyObject* tree, PyObject* path, PyObject* value, Plan& out) {
  if (path_dynamic(path)) {
    for (auto& cp : expand_missing(tree, path)) out.emplace_back(cp, oc::steal(rebuild(value)));
  } else if (!present(tree, path, 0)) {
    out.emplace_back(oc::borrow(path), oc::steal(rebuild(value)));
  }
}

void carry_out(Work& work, Plan& p) {
  for (auto& pv : p) insert(work, pv.first.ptr(), pv.second.ptr());
  p.clear();
}

// The data's leaf at `path` (plain tuple of keys), or null.
py::object leaf_at(PyObject* data, PyObject* path) {
  // the path's own elements, however long it says it is
  py::object fast = oc::steal(PySequence_Tuple(path));
  Py_ssize_t n = PyTuple_GET_SIZE(fast.ptr());
  if (n == 0) return py::object();
  py::object cur = oc::borrow(data);  // held: a key's __eq__ may change the data
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (!PyDict_Check(cur.ptr())) return py::object();
    PyObject* nx = PyDict_GetItemWithError(cur.ptr(), PyTuple_GET_ITEM(fast.ptr(), i));
    if (!nx) {
      if (PyErr_Occurred()) throw py::error_already_set();
      return py::object();
    }
    cur = oc::borrow(nx);
  }
  return is_leaf(cur.ptr()) ? cur : py::object();
}

// ---------------------------------------------------------------- Schema

void schema_init_impl(PyObject* self, PyObject* schema, PyObject* path, PyObject* description,
                      PyObject* dflt) {
  setattr(self, s_schema, schema);
  setattr(self, s_schemaType, (PyObject*)Py_TYPE(schema));
  py::object missed = oc::steal(PyList_New(0));
  setattr(self, s_missed, missed.ptr());
  setattr(self, s_description, description);
  setattr(self, s_default, dflt);
  py::object p = oc::truth(path) ? oc::steal(PyObject_CallMethodNoArgs(path, s_copy)) : oc::steal(PyList_New(0));
  setattr(self, s_path, p.ptr());
}

py::object schema_init(py::handle self, oc::Args& a) {
  schema_init_impl(self.ptr(), a.raw(0), a.raw(1), a.raw(2), a.raw(3));
  return py::none();
}

py::object schema_str(py::handle self, oc::Args&) {
  py::object path = oc::getattr(self.ptr(), s_path);
  py::object strs = oc::steal(PyList_New(0));
  py::object it = oc::steal(PyObject_GetIter(path.ptr()));
  while (PyObject* x = PyIter_Next(it.ptr())) {
    py::object xo = oc::steal(x);
    py::object s = oc::steal(PyObject_Str(x));
    oc::check(PyList_Append(strs.ptr(), s.ptr()));
  }
  if (PyErr_Occurred()) throw py::error_already_set();
  py::object joined = oc::steal(PyUnicode_Join(s_dot, strs.ptr()));
  py::object st = oc::getattr(self.ptr(), s_schemaType);
  py::object stn = oc::getattr(st.ptr(), s_name);
  py::object sv = oc::getattr(self.ptr(), s_schema);
  py::object cn = type_name(self.ptr());
  py::object svt = oc::steal(PyObject_Format(sv.ptr(), s_empty));
  py::object stt = oc::steal(PyObject_Format(stn.ptr(), s_empty));
  py::object cnt = oc::steal(PyObject_Format(cn.ptr(), s_empty));
  return oc::steal(PyUnicode_FromFormat("%U %U (%U) %U", cnt.ptr(), joined.ptr(), stt.ptr(), svt.ptr()));
}

py::object schema_repr(py::handle self, oc::Args&) { return oc::steal(PyObject_Str(self.ptr())); }

py::object schema_priority(py::handle, oc::Args& a) {
  return oc::steal(PyLong_FromLong(priority_of(a.raw(0))));
}

py::object collect_defaults_impl(PyObject* self) {
  py::object st = oc::getattr(self, s_schemaType);
  if (subtype(st.ptr(), &PyDict_Type)) {
    py::object sv = oc::getattr(self, s_schema);
    std::vector<PyObject*> path;
    std::vector<std::pair<py::object, py::object>> leaves;
    schema_leaves(sv.ptr(), path, leaves, T_Default);
    for (auto& pv : leaves)
      pv.second = oc::steal(PyObject_CallMethodOneArg(pv.second.ptr(), s_validate, Py_None));
    return build_nested(leaves);
  }
  if (subtype(st.ptr(), T_Default)) {
    py::object sv = oc::getattr(self, s_schema);
    return oc::steal(PyObject_CallMethodOneArg(sv.ptr(), s_validate, Py_None));
  }
  return py::none();
}

py::object schema_collect_defaults(py::handle self, oc::Args&) {
  return collect_defaults_impl(self.ptr());
}

// Defaults tested against `data`, put into `work` (its rebuilt copy).
void defaults_into(PyObject* dflt, PyObject* data, Work& work) {
  std::vector<PyObject*> path;
  std::vector<std::pair<py::object, py::object>> nested, leaves;
  schema_leaves(dflt, path, nested, nullptr);
  for (auto& pv : nested) value_leaves(pv.first.ptr(), pv.second.ptr(), leaves);
  Plan p;
  for (auto& pv : leaves) plan(data, pv.first.ptr(), pv.second.ptr(), p);
  carry_out(work, p);
}

py::object schema_apply_defaults(py::handle self, oc::Args& a) {
  PyObject* data = a.raw(0);
  py::object dflt = oc::steal(PyObject_CallMethodNoArgs(self.ptr(), s_collect_defaults));
  if (data == Py_None) return dflt;
  if (!PyDict_Check(dflt.ptr())) return oc::borrow(data);
  if (!PyDict_Check(data)) return oc::borrow(data);
  py::object keep = oc::borrow(data);
  Work work{oc::steal(rebuild(data))};
  defaults_into(dflt.ptr(), data, work);
  return work.root;
}

py::object collect_fallbacks_impl(PyObject* self) {
  py::object st = oc::getattr(self, s_schemaType);
  if (subtype(st.ptr(), &PyDict_Type)) {
    py::object sv = oc::getattr(self, s_schema);
    std::vector<PyObject*> path;
    std::vector<std::pair<py::object, py::object>> got;
    schema_leaves(sv.ptr(), path, got, T_Fallback);
    for (auto& pv : got) {
      py::object fb = oc::getattr(pv.second.ptr(), s_fallback);
      if (eq(fb.ptr(), pv.first.ptr()))
        raise_call(g_SchemaFallbackLoopError.get().ptr(), py::make_tuple(fb, pv.first));
    }
    for (;;) {
      bool linked = false;
      for (auto& pv : got) {
        py::object fb = oc::getattr(pv.second.ptr(), s_fallback);
        for (auto& qv : got)
          if (eq(fb.ptr(), qv.first.ptr())) linked = true;
      }
      if (!linked) break;
      for (auto& pv : got) {
        py::object fb = oc::getattr(pv.second.ptr(), s_fallback);
        for (auto& qv : got) {
          if (!eq(fb.ptr(), qv.first.ptr())) continue;
          py::object qfb = oc::getattr(qv.second.ptr(), s_fallback);
          if (eq(qfb.ptr(), fb.ptr()))
            raise_call(g_SchemaFallbackLoopError.get().ptr(), py::make_tuple(fb, pv.first));
          setattr(pv.second.ptr(), s_fallback, qfb.ptr());
          break;
        }
      }
    }
    return build_nested(got);
  }
  if (subtype(st.ptr(), T_Fallback)) return oc::getattr(self, s_schema);
  return py::none();
}

py::object schema_collect_fallbacks(py::handle self, oc::Args&) {
  return collect_fallbacks_impl(self.ptr());
}

// Fallbacks looked up and tested in `tree`, put into `work`; all tests run
// before anything is put.
void fallbacks_into(PyObject* fb, PyObject* tree, Work& work) {
  std::vector<PyObject*> path;
  std::vector<std::pair<py::object, py::object>> pairs;
  schema_leaves(fb, path, pairs, nullptr);
  Plan p;
  for (auto& pv : pairs) {
    py::object src = oc::getattr(pv.second.ptr(), s_fallback);
    py::object value = leaf_at(tree, src.ptr());
    if (!value) {
      carry_out(work, p);
      // a copy-on-write tree still holds the caller's own containers
      py::object filled = work.cow ? oc::steal(rebuild(work.root.ptr())) : work.root;
      raise_call(g_SchemaFallbackError.get().ptr(), py::make_tuple(src, filled));
    }
    plan(tree, pv.first.ptr(), value.ptr(), p);
  }
  carry_out(work, p);
}

py::object schema_apply_fallback(py::handle self, oc::Args& a) {
  PyObject* data = a.raw(0);
  py::object fb = oc::steal(PyObject_CallMethodNoArgs(self.ptr(), s_collect_fallbacks));
  if (!oc::truth(fb.ptr())) return oc::borrow(data);
  // fallbacks apply between dictionaries only
  if (!PyDict_Check(fb.ptr()) || !PyDict_Check(data)) return oc::borrow(data);
  py::object keep = oc::borrow(data);
  Work work{oc::steal(rebuild(data))};
  fallbacks_into(fb.ptr(), data, work);
  return work.root;
}

bool own_method(PyObject* self, PyObject* name, PyObject* mine) {
  return _PyType_Lookup(Py_TYPE(self), name) == mine;
}

py::object schema_validate(py::handle self, oc::Args& a) {
  OwnerScope owner(self.ptr());
  py::object data = oc::borrow(a.raw(0));
  PyObject* top = a.raw(1);
  Ctx c{a.raw(2), a.raw(3)};
  if (top == Py_True && !oc::truth(data.ptr()))
    raise_call(g_SchemaEmptyParserError.get().ptr(), py::make_tuple(data, oc::borrow(c.command)));
  if (oc::truth(top)) {
    PyObject* me = self.ptr();
    bool fused = PyDict_Check(data.ptr()) && own_method(me, s_apply_defaults, M_apply_defaults) &&
                 own_method(me, s_apply_fallback, M_apply_fallback) &&
                 own_method(me, s_collect_defaults, M_collect_defaults) &&
                 own_method(me, s_collect_fallbacks, M_collect_fallbacks);
    py::object dflt = fused ? collect_defaults_impl(me) : py::object();
    if (fused && PyDict_Check(dflt.ptr())) {
      // Both steps into one copy-on-write tree: the dictionary branch
      // rebuilds every level it validates anyway.
      Work work{data};
      work.cow = true;
      defaults_into(dflt.ptr(), data.ptr(), work);
      py::object fb = collect_fallbacks_impl(me);
      if (oc::truth(fb.ptr()) && PyDict_Check(fb.ptr())) {
        py::object tree = work.root;
        fallbacks_into(fb.ptr(), tree.ptr(), work);
      }
      data = work.root;
      c.cow = true;
    } else {
      data = oc::steal(PyObject_CallMethodOneArg(me, s_apply_defaults, data.ptr()));
      data = oc::steal(PyObject_CallMethodOneArg(me, s_apply_fallback, data.ptr()));
    }
  }
  return oc::steal(node_validate(self.ptr(), data.ptr(), c, false));
}

// ---------------------------------------------------------------- subclasses

void init_from_kwargs(PyObject* self, PyObject* schema, py::dict kw) {
  auto pick = [&](const char* name, PyObject* dflt) -> py::object {
    PyObject* v = PyDict_GetItemString(kw.ptr(), name);
    return oc::borrow(v ? v : dflt);
  };
  schema_init_impl(self, schema, pick("path", Py_None).ptr(), pick("description", Py_None).ptr(),
                   pick("default", s_na).ptr());
}

py::object any_init(py::handle self, oc::Args& a) {
  py::dict kw = a.varkw();
  if (kw.contains("schema"))
    oc::raise(PyExc_TypeError,
              "Schema.__init__() got multiple values for keyword argument 'schema'");
  init_from_kwargs(self.ptr(), s_star, kw);
  return py::none();
}

py::object default_init(py::handle self, oc::Args& a) {
  init_from_kwargs(self.ptr(), a.raw(0), a.varkw());
  setattr(self.ptr(), s_default, a.raw(1));
  return py::none();
}

py::object fallback_init(py::handle self, oc::Args& a) {
  init_from_kwargs(self.ptr(), a.raw(0), a.varkw());
  py::object parts = oc::steal(PyObject_CallMethodOneArg(a.raw(1), s_split, s_dot));
  py::object t = oc::steal(PySequence_Tuple(parts.ptr()));
  setattr(self.ptr(), s_fallback, t.ptr());
  return py::none();
}

// The slow, literal form of a combinator call with a true `top` or extra
// keywords: each member through a real wrapper node.
py::object member_validate(PyObject* member, PyObject* path, PyObject* data, PyObject* top,
                           PyObject* command, py::dict kwargs, bool with_command) {
  py::object node = oc::steal(PyObject_CallFunctionObjArgs((PyObject*)T_Schema, member,
                                                     path ? path : Py_None, nullptr));
  py::object meth = oc::getattr(node.ptr(), s_validate);
  py::dict kw;
  for (auto item : kwargs) kw[item.first] = item.second;
  if (with_command) kw["command"] = oc::borrow(command);
  return oc::steal(PyObject_Call(meth.ptr(), py::make_tuple(oc::borrow(data), oc::borrow(top)).ptr(), kw.ptr()));
}

bool fast_call(PyObject* top, py::dict kw, Ctx& c) {
  if (oc::truth(top)) return false;
  Py_ssize_t n = PyDict_GET_SIZE(kw.ptr());
  c.warn = Py_False;
  if (n == 0) return true;
  PyObject* w = PyDict_GetItemString(kw.ptr(), "warn_unsupported_keys");
  if (n == 1 && w) {
    c.warn = w;
    return true;
  }
  return false;
}

py::object and_init(py::handle self, oc::Args& a) {
  setattr(self.ptr(), s_schemas, a.varargs().ptr());
  return py::none();
}

py::object andor_str(py::handle self, oc::Args&) {
  py::object cn = type_name(self.ptr());
  py::object s = oc::getattr(self.ptr(), s_schemas);
  py::object cnt = oc::steal(PyObject_Format(cn.ptr(), s_empty));
  py::object st = oc::steal(PyObject_Format(s.ptr(), s_empty));
  return oc::steal(PyUnicode_FromFormat("%U %U", cnt.ptr(), st.ptr()));
}

py::object and_validate_py(py::handle self, oc::Args& a) {
  OwnerScope owner(self.ptr());
  Ctx c{a.raw(2), Py_False};
  py::object s = oc::getattr(self.ptr(), s_schemas);
  if (fast_call(a.raw(1), a.varkw(), c)) return oc::steal(and_validate(s.ptr(), a.raw(0), c, false));
  py::object wrappers = oc::steal(PySequence_List(s.ptr()));
  py::object cur = oc::borrow(a.raw(0));
  for (auto m : py::reinterpret_borrow<py::list>(wrappers))
    cur = member_validate(m.ptr(), nullptr, cur.ptr(), a.raw(1), a.raw(2), a.varkw(), true);
  return cur;
}

py::object or_validate_py(py::handle self, oc::Args& a) {
  OwnerScope owner(self.ptr());
  Ctx c{a.raw(2), Py_False};
  py::object s = oc::getattr(self.ptr(), s_schemas);
  if (fast_call(a.raw(1), a.varkw(), c)) return oc::steal(or_validate(s.ptr(), a.raw(0), c, false));
  py::object texts = oc::steal(PyList_New(0));
  for (auto m : py::reinterpret_borrow<py::tuple>(oc::steal(PySequence_Tuple(s.ptr())))) {
    try {
      return member_validate(m.ptr(), nullptr, a.raw(0), a.raw(1), a.raw(2), a.varkw(), true);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
    }
    py::object node = oc::steal(PyObject_CallOneArg((PyObject*)T_Schema, m.ptr()));
    py::object t = oc::steal(PyUnicode_FromFormat("%S does not match %S", node.ptr(), a.raw(0)));
    oc::check(PyList_Append(texts.ptr(), t.ptr()));
  }
  py::object sep = oc::steal(PyUnicode_FromString(" and "));
  oc::raise_arg(g_SchemaError.get().ptr(), oc::steal(PyUnicode_Join(sep.ptr(), texts.ptr())));
}

py::object use_validate_py(py::handle self, oc::Args& a) {
  py::object fn = oc::getattr(self.ptr(), s_schema);
  return oc::steal(use_validate(fn.ptr(), a.raw(0), false));
}

py::object listof_validate_py(py::handle self, oc::Args& a) {
  OwnerScope owner(self.ptr());
  Ctx c{a.raw(2), Py_False};
  if (fast_call(a.raw(1), a.varkw(), c)) return oc::steal(listof_validate(self.ptr(), a.raw(0), c, false));
  PyObject* data = a.raw(0);
  py::object path = oc::getattr(self.ptr(), s_path);
  if (!PyList_Check(data))
    raise_call(g_SchemaError.get().ptr(), py::make_tuple(path, oc::borrow(s_list), oc::borrow(data)));
  py::object sv = oc::getattr(self.ptr(), s_schema);
  py::object results = oc::steal(PyList_New(0));
  py::object errors = oc::steal(PyList_New(0));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(data); ++i) {
    py::object el = oc::borrow(PyList_GET_ITEM(data, i));
    py::object ep = oc::steal(PySequence_List(path.ptr()));
    py::object idx = oc::steal(PyLong_FromSsize_t(i));
    oc::check(PyList_Append(ep.ptr(), idx.ptr()));
    try {
      py::object r = member_validate(sv.ptr(), ep.ptr(), el.ptr(), a.raw(1), a.raw(2), a.varkw(), false);
      oc::check(PyList_Append(results.ptr(), r.ptr()));
    } catch (py::error_already_set& e) {
      if (!error_matches(e, g_SchemaError)) throw;
      py::object ev = oc::caught(e);
      py::object s = oc::steal(PyObject_Str(ev.ptr()));
      oc::check(PyList_Append(errors.ptr(), s.ptr()));
    }
  }
  if (PyList_GET_SIZE(errors.ptr())) {
    py::object nl = oc::steal(PyUnicode_FromString("\n"));
    py::object body = oc::steal(PyUnicode_Join(nl.ptr(), errors.ptr()));
    oc::raise_arg(g_SchemaError.get().ptr(),
                  oc::steal(PyUnicode_FromFormat("Bad elements in list:\n%U", body.ptr())));
  }
  return results;
}

py::object default_validate_py(py::handle self, oc::Args& a) {
  if (a.raw(0) == Py_None) return oc::getattr(self.ptr(), s_default);
  // Schema.validate(self, data, top, command=command, **kwargs)
  py::dict kw;
  for (auto item : a.varkw()) kw[item.first] = item.second;
  kw["command"] = oc::borrow(a.raw(2));
  py::object args = py::make_tuple(py::reinterpret_borrow<py::object>(self), oc::borrow(a.raw(0)), oc::borrow(a.raw(1)));
  return oc::steal(PyObject_Call(V_Schema, args.ptr(), kw.ptr()));
}

// ---------------------------------------------------------------- Path

PyObject* g_recache;  // pattern text -> compiled pattern's match

bool pattern_match(PyObject* pat, PyObject* s) {
  PyObject* m = PyDict_GetItemWithError(g_recache, pat);
  if (!m) {
    if (PyErr_Occurred()) throw py::error_already_set();
    py::object rx = oc::steal(PyObject_CallMethodOneArg(g_re.get().ptr(), s_compile, pat));
    py::object mm = oc::getattr(rx.ptr(), s_match);
    if (PyDict_GET_SIZE(g_recache) > 2048) PyDict_Clear(g_recache);
    oc::check(PyDict_SetItem(g_recache, pat, mm.ptr()));
    m = mm.ptr();
  }
  py::object r = oc::steal(PyObject_CallOneArg(m, s));
  return r.ptr() != Py_None;
}

bool elem_eq(PyObject* x0, PyObject* y0, bool patterns) {
  py::object x = unwrap(x0), y = unwrap(y0);
  bool ok;
  if (patterns && PyUnicode_CheckExact(x.ptr()) && PyUnicode_CheckExact(y.ptr()))
    ok = pattern_match(x.ptr(), y.ptr());
  else
    ok = eq(x.ptr(), y.ptr());
  return ok || is_any(x.ptr()) || is_any(y.ptr());
}

bool path_eq(PyObject* a, PyObject* b, Py_ssize_t upto, bool patterns) {
  for (Py_ssize_t i = 0; i < upto; ++i)
    if (!elem_eq(PyTuple_GET_ITEM(a, i), PyTuple_GET_ITEM(b, i), patterns)) return false;
  return true;
}

bool path_equal(PyObject* a, PyObject* b) {
  if (!PyObject_TypeCheck(b, T_Path)) return false;
  Py_ssize_t n = PyTuple_GET_SIZE(a);
  if (n != PyTuple_GET_SIZE(b)) return false;
  return path_eq(a, b, n, true);
}

py::object path_hash_py(py::handle self, oc::Args&) {
  Py_hash_t h = PyTuple_Type.tp_hash(self.ptr());
  if (h == -1) throw py::error_already_set();
  return oc::steal(PyLong_FromSsize_t(h));
}

py::object path_eq_py(py::handle self, oc::Args& a) {
  return oc::borrow(path_equal(self.ptr(), a.raw(0)) ? Py_True : Py_False);
}

PyObject* path_richcompare(PyObject* self, PyObject* other, int op) {
  if (op != Py_EQ) return PyTuple_Type.tp_richcompare(self, other, op);
  OC_TRY
    return Py_NewRef(path_equal(self, other) ? Py_True : Py_False);
  OC_CATCH(nullptr)
}

Py_hash_t path_hash(PyObject* self) { return PyTuple_Type.tp_hash(self); }

py::object path_is_dynamic(py::handle self, oc::Args&) {
  return oc::borrow(path_dynamic(self.ptr()) ? Py_True : Py_False);
}

void missing_from_impl(PyObject* self, const std::vector<py::object>& known, py::object& seen,
                       py::object& out) {
  oc::RecursionGuard guard(" in Path.missing_from");
  Py_ssize_t n = PyTuple_GET_SIZE(self);
  if (!path_dynamic(self)) {
    for (auto& k : known) {
      bool same = true;
      for (Py_ssize_t i = 0; i < n && same; ++i)
        same = eq(PyTuple_GET_ITEM(k.ptr(), i), PyTuple_GET_ITEM(self, i));
      if (same) return;
    }
    py::object t = oc::steal(PyTuple_GetSlice(self, 0, n));
    if (!oc::check(PySet_Contains(seen.ptr(), t.ptr()))) {
      oc::check(PySet_Add(seen.ptr(), t.ptr()));
      oc::check(PyList_Append(out.ptr(), t.ptr()));
    }
    return;
  }
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (!is_any(PyTuple_GET_ITEM(self, i))) continue;
    for (auto& k : known) {
      if (!path_eq(k.ptr(), self, i + 1, false)) continue;
      PyObject* np = oc::check(PyTuple_New(n));
      py::object npo = oc::steal(np);
      for (Py_ssize_t j = 0; j < n; ++j) {
        PyObject* e = j == i ? Py_NewRef(PyTuple_GET_ITEM(k.ptr(), i))
                             : unwrap(PyTuple_GET_ITEM(self, j)).release().ptr();
        PyTuple_SET_ITEM(np, j, e);
      }
      missing_from_impl(np, known, seen, out);
    }
  }
}

py::object path_missing_from(py::handle self, oc::Args& a) {
  Py_ssize_t n = PyTuple_GET_SIZE(self.ptr());
  std::vector<py::object> known;
  py::object it = oc::steal(PyObject_GetIter(a.raw(0)));
  while (PyObject* k = PyIter_Next(it.ptr())) {
    py::object ko = oc::steal(k);
    py::object t = oc::steal(PySequence_Tuple(k));
    if (PyTuple_GET_SIZE(t.ptr()) == n) known.push_back(t);
  }
  if (PyErr_Occurred()) throw py::error_already_set();
  py::object seen = oc::steal(PySet_New(nullptr));
  py::object out = oc::steal(PyList_New(0));
  missing_from_impl(self.ptr(), known, seen, out);
  return out;
}

PyObject* class_entry(py::object cls, const char* name) {
  PyObject* d = oc::type_dict(cls.ptr());
  PyObject* v = PyDict_GetItemString(d, name);
  if (!v) throw std::runtime_error(std::string("missing class entry ") + name);
  Py_INCREF(v);
  return v;
}

}  // namespace

PYBIND11_MODULE(conformity, m) {
  s_schema = oc::intern("schema");
  s_schemaType = oc::intern("schemaType");
  s_missed = oc::intern("missed");
  s_description = oc::intern("description");
  s_default = oc::intern("default");
  s_path = oc::intern("path");
  s_validate = oc::intern("validate");
  s_fallback = oc::intern("fallback");
  s_schemas = oc::intern("schemas");
  s_keys = oc::intern("keys");
  s_name = oc::intern("__name__");
  s_copy = oc::intern("copy");
  s_append = oc::intern("append");
  s_remove = oc::intern("remove");
  s_match = oc::intern("match");
  s_compile = oc::intern("compile");
  s_warning = oc::intern("warning");
  s_split = oc::intern("split");
  s_dot = oc::intern(".");
  s_empty = oc::intern("");
  s_na = oc::intern("n/a");
  s_star = oc::intern("*");
  s_list = oc::intern("list");
  s_apply_defaults = oc::intern("apply_defaults");
  s_apply_fallback = oc::intern("apply_fallback");
  s_collect_defaults = oc::intern("collect_defaults");
  s_collect_fallbacks = oc::intern("collect_fallbacks");
  kw_cmd_warn = py::make_tuple(py::str("command"), py::str("warn_unsupported_keys")).release().ptr();
  g_cache = new InfoMap();
  g_owners = new std::unordered_map<PyObject*, OwnerRec>();
  g_ref_owner = new std::unordered_map<PyObject*, PyObject*>();
  g_forget = oc::def_function<forget_owner>(m, "_forget", "ref",
                                            "Drop the schema entries built under a node that died.")
                 .release()
                 .ptr();
  g_recache = PyDict_New();

  py::module_ builtins = py::module_::import("builtins");
  const char* basics[8] = {"list", "set", "int", "float", "str", "tuple", "bool", "dict"};
  for (int i = 0; i < 8; ++i) basic_types[i] = py::object(builtins.attr(basics[i])).release().ptr();

  m.attr("re") = py::module_::import("re");
  g_re.bind(m, "re");
  m.attr("logging") = py::module_::import("logging");
  m.attr("log") = py::module_::import("logging").attr("getLogger")(m.attr("__name__"));
  g_log.bind(m, "log");
  py::module_ ex = py::module_::import("orvane.harvester.util.exceptions");
  const char* exc_names[9] = {"SchemaError",           "SchemaTypeError",
                              "SchemaValueError",      "SchemaClassError",
                              "SchemaMissingKeyError", "SchemaEmptyParserError",
                              "SchemaUnsupportedKeyError", "SchemaFallbackError",
                              "SchemaFallbackLoopError"};
  oc::Global* exc_globals[9] = {&g_SchemaError,           &g_SchemaTypeError,
                                &g_SchemaValueError,      &g_SchemaClassError,
                                &g_SchemaMissingKeyError, &g_SchemaEmptyParserError,
                                &g_SchemaUnsupportedKeyError, &g_SchemaFallbackError,
                                &g_SchemaFallbackLoopError};
  for (int i = 0; i < 9; ++i) {
    m.attr(exc_names[i]) = ex.attr(exc_names[i]);
    exc_globals[i]->bind(m, exc_names[i]);
  }

  py::object object = builtins.attr("object");
  oc::Class schema(m, "Schema", py::make_tuple(object),
                   "Provides the ability to define a schema (requirements) for input data and\n"
                   "to validate whether input data meets them.\n\n"
                   "Args:\n    schema: any data structure or callable\n"
                   "    description: a description of the key\n"
                   "    default: a default value for the key");
  schema.def<schema_init>("__init__", "schema, path=None, description=None, default='n/a', **kwargs")
      .def<schema_str>("__str__", "")
      .def<schema_repr>("__repr__", "")
      .def_classmethod<schema_priority>("priority", "obj",
                                        "Key priority: 3 for Any, 2 for Optional, 1 otherwise.")
      .def<schema_collect_defaults>("collect_defaults", "")
      .def<schema_collect_fallbacks>("collect_fallbacks", "")
      .def<schema_apply_defaults>("apply_defaults", "data")
      .def<schema_apply_fallback>("apply_fallback", "data")
      .def<schema_validate>("validate",
                            "data, top=True, command='', warn_unsupported_keys=False");
  py::object Schema = schema.finish();
  T_Schema = (PyTypeObject*)Schema.ptr();
  V_Schema = class_entry(Schema, "validate");
  M_apply_defaults = class_entry(Schema, "apply_defaults");
  M_apply_fallback = class_entry(Schema, "apply_fallback");
  M_collect_defaults = class_entry(Schema, "collect_defaults");
  M_collect_fallbacks = class_entry(Schema, "collect_fallbacks");

  oc::Class optional(m, "Optional", py::make_tuple(Schema), "Marks an optional part of the schema.");
  py::object Optional = optional.finish();
  T_Optional = (PyTypeObject*)Optional.ptr();

  oc::Class required(m, "Required", py::make_tuple(Schema), "Marks a required part of the schema.");
  T_Required = (PyTypeObject*)required.finish().ptr();

  oc::Class any(m, "Any", py::make_tuple(Optional),
                "Marks a part of a schema that matches anything (a wildcard); it is also "
                "optional.");
  any.def<any_init>("__init__", "**kwargs");
  py::object Any = any.finish();
  T_Any = (PyTypeObject*)Any.ptr();

  // `tag` gives each class its own registration, so error texts name it
  auto combinator = [&](const char* name, const char* doc, PyTypeObject** t, PyObject** v,
                        auto tag, auto validate) {
    constexpr int Tag = decltype(tag)::value;
    oc::Class c(m, name, py::make_tuple(Schema), doc);
    c.template def<and_init, Tag>("__init__", "*schemas, **kwargs")
        .template def<andor_str, Tag>("__str__", "");
    validate(c);
    py::object cls = c.finish();
    *t = (PyTypeObject*)cls.ptr();
    *v = class_entry(cls, "validate");
  };
  combinator("And", "The data must pass all of the requirements of the schema.", &T_And, &V_And,
             std::integral_constant<int, 0>(), [](oc::Class& c) {
               c.def<and_validate_py>("validate", "data, top=False, command='', **kwargs");
             });
  combinator("Or", "The data must pass one of the requirements of the schema.", &T_Or, &V_Or,
             std::integral_constant<int, 1>(), [](oc::Class& c) {
               c.def<or_validate_py>("validate", "data, top=False, command='', **kwargs");
             });

  oc::Class dflt(m, "Default", py::make_tuple(Optional),
                 "An optional key whose value, when the data lacks it, is the default.");
  dflt.def<default_init>("__init__", "schema, default, **kwargs")
      .def<default_validate_py>("validate", "data, top=False, command='', **kwargs");
  py::object Default = dflt.finish();
  T_Default = (PyTypeObject*)Default.ptr();
  V_Default = class_entry(Default, "validate");

  oc::Class fb(m, "Fallback", py::make_tuple(Optional),
               "An optional key whose value, when the data lacks it, is copied from another "
               "key path ('a.b.c') of the same data. Schema and data must be dictionaries.");
  fb.def<fallback_init>("__init__", "schema, fallback, **kwargs");
  py::object Fallback = fb.finish();
  T_Fallback = (PyTypeObject*)Fallback.ptr();

  oc::Class use(m, "Use", py::make_tuple(Schema));
  use.def<use_validate_py>("validate", "data, top=False, command='', **kwargs");
  py::object Use = use.finish();
  T_Use = (PyTypeObject*)Use.ptr();
  V_Use = class_entry(Use, "validate");

  oc::Class listof(m, "ListOf", py::make_tuple(Schema));
  listof.def<listof_validate_py>("validate", "data, top=False, command='', **kwargs");
  py::object ListOf = listof.finish();
  T_ListOf = (PyTypeObject*)ListOf.ptr();
  V_ListOf = class_entry(ListOf, "validate");

  oc::Class path(m, "Path", py::make_tuple(builtins.attr("tuple")),
                 "A key path whose text elements on the left side of == are patterns and "
                 "whose Any elements are wildcards.");
  path.def<path_hash_py>("__hash__", "")
      .def<path_eq_py>("__eq__", "other")
      .def<path_is_dynamic>("is_dynamic", "", "True when an element is an Any wildcard.")
      .def<path_missing_from>("missing_from", "paths",
                              "The concrete key paths this path stands for that are not among "
                              "`paths`.");
  py::object Path = path.finish();
  T_Path = (PyTypeObject*)Path.ptr();
  oc::set_slot(Path, Py_tp_richcompare, (void*)path_richcompare);
  oc::set_slot(Path, Py_tp_hash, (void*)path_hash);

}
