// orvane.utils.sieve: value extraction: get_values with its conditions, exclusions and index selection.
#include "context.hpp"

#include <optional>

namespace sv {

// ------------------------------------------------------------ value extraction

// Recorded prefixes, grouped by length for a hashed test. An entry whose
// prefix holds the very elements of the one tested before, all of kinds
// that hash and compare without running outside code, gets that answer
// again until the next prefix is recorded.
struct Covered {
  struct Length {
    py::object set;   // path prefixes of this length
    py::object last;  // the path tested last, while its answer holds
    bool last_hit = false;
  };
  std::map<Py_ssize_t, Length> by_len;
  const Markers& mk;
  bool plain_markers;
  explicit Covered(const Markers& m) : mk(m), plain_markers(PlainSeen::markers_usable(m)) {}

  bool quiet(PyObject* x) const {
    Markers::Kind k = Markers::kind(x);
    if (k == Markers::TEXT || k == Markers::NUMBER || k == Markers::NONE) return true;
    return plain_markers && Py_TYPE(x) == mk.plain;
  }
  bool same_prefix(PyObject* before, PyObject* path, Py_ssize_t len) const {
    for (Py_ssize_t j = 0; j < len; ++j) {
      PyObject* x = PyTuple_GET_ITEM(path, j);
      if (PyTuple_GET_ITEM(before, j) != x || !quiet(x)) return false;
    }
    return true;
  }
  bool has(const Entry& e) {
    for (auto& [len, at] : by_len) {
      if (e.plen() < len) continue;
      if (at.last && same_prefix(at.last.ptr(), e.path, len)) {
        if (at.last_hit) return true;
        continue;
      }
      py::object prefix = oc::steal(PyTuple_GetSlice(e.path, 0, len));
      bool hit = oc::check(PySet_Contains(at.set.ptr(), prefix.ptr())) != 0;
      at.last = oc::borrow(e.path);
      at.last_hit = hit;
      if (hit) return true;
    }
    return false;
  }
  void add(const Entry& e, Py_ssize_t len) {
    for (auto& [l, at] : by_len) at.last = py::object();
    auto& at = by_len[len];
    if (!at.set) at.set = oc::steal(PySet_New(nullptr));
    py::object prefix = oc::steal(PyTuple_GetSlice(e.path, 0, len));
    oc::check(PySet_Add(at.set.ptr(), prefix.ptr()));
  }
};

py::object parent_text(const Entry& e) {
  py::object parent = oc::steal(PyTuple_GetSlice(e.path, 0, e.plen() - 1));
  return oc::steal(PyObject_Str(parent.ptr()));
}

// key[1:-1] as an int when key is written "[n]", else null
py::object position_form(PyObject* key) {
  if (PyLong_Check(key)) return py::object();
  py::object first = oc::steal(PyObject_GetItem(key, pyint(0).ptr()));
  py::object open = oc::steal(PyUnicode_FromString("[")), close = oc::steal(PyUnicode_FromString("]"));
  if (!oc::check(PyObject_RichCompareBool(first.ptr(), open.ptr(), Py_EQ))) return py::object();
  py::object last = oc::steal(PyObject_GetItem(key, pyint(-1).ptr()));
  if (!oc::check(PyObject_RichCompareBool(last.ptr(), close.ptr(), Py_EQ))) return py::object();
  py::object sl = oc::steal(PySlice_New(pyint(1).ptr(), pyint(-1).ptr(), nullptr));
  py::object inner = oc::steal(PyObject_GetItem(key, sl.ptr()));
  if (!oc::truth(oc::call(oc::getattr(inner.ptr(), OC_STR("isdecimal")).ptr(), {}).ptr())) return py::object();
  return oc::steal(PyNumber_Long(inner.ptr()));
}

py::object select(py::object values, PyObject* index) {
  if (index == Py_None) return values;
  py::object text = oc::steal(PyObject_Str(index));
  py::object stripped = oc::call(oc::getattr(text.ptr(), OC_STR("strip")).ptr(), {py::str("[]").ptr()});
  py::object parts = oc::call(oc::getattr(stripped.ptr(), OC_STR("split")).ptr(), {py::str(":").ptr()});
  // a str subclass may split into anything iterable: walk a list of our own
  parts = oc::steal(PySequence_List(parts.ptr()));
  Py_ssize_t n = PyList_GET_SIZE(parts.ptr());
  if (n == 1) {
    py::object i = oc::steal(PyNumber_Long(PyList_GET_ITEM(parts.ptr(), 0)));
    try {
      return oc::steal(PyObject_GetItem(values.ptr(), i.ptr()));
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_IndexError)) throw;
      return oc::steal(PyList_New(0));
    }
  }
  py::object bounds = oc::steal(PyTuple_New(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* p = PyList_GET_ITEM(parts.ptr(), i);  // held by our list
    bool empty = PyUnicode_Check(p) ? PyUnicode_GET_LENGTH(p) == 0 : !oc::truth(p);
    PyObject* b = empty ? Py_NewRef(Py_None) : oc::check(PyNumber_Long(p));
    PyTuple_SET_ITEM(bounds.ptr(), i, b);
  }
  py::object sl = oc::steal(PyObject_Call((PyObject*)&PySlice_Type, bounds.ptr(), nullptr));
  return oc::steal(PyObject_GetItem(values.ptr(), sl.ptr()));
}

void add_values(PyObject* values, PyObject* next) {
  if (PyList_Check(next) || PyTuple_Check(next)) {
    Py_ssize_t n = PyList_GET_SIZE(values);
    oc::check(PyList_SetSlice(values, n, n, next));
  } else {
    oc::check(PyList_Append(values, next));
  }
}

// Whether each parent (by its text) meets every condition key's value; a
// parent holding none of the condition keys has not met them.
struct Conditions {
  py::object wanted;
  bool any;
  py::object met = oc::steal(PyDict_New());

  explicit Conditions(PyObject* given) {
    wanted = given == Py_None ? oc::steal(PyDict_New()) : oc::borrow(given);
    if (!PyDict_Check(wanted.ptr()))
      oc::raise(PyExc_TypeError, "conditions_key_value must be a dictionary");
    any = oc::truth(wanted.ptr());
  }

  void read(Ctx& c, PyObject* paths) {
    if (!any) return;
    each(paths, [&](PyObject* item) {
      Entry e(item);
      PyObject* last = e.plen() ? e.at(e.plen() - 1) : nullptr;
      if (!last) oc::raise(PyExc_IndexError, "tuple index out of range");
      if (!oc::check(PySequence_Contains(wanted.ptr(), last))) return;
      py::object want = oc::steal(PyObject_GetItem(wanted.ptr(), last));
      py::object parent = parent_text(e);
      if (c.mk.op(e.value, want.ptr(), Py_NE)) {
        oc::check(PyDict_SetItem(met.ptr(), parent.ptr(), Py_False));
      } else {
        PyObject* had = PyDict_GetItemWithError(met.ptr(), parent.ptr());
        if (!had && PyErr_Occurred()) throw py::error_already_set();
        if (had != Py_False) oc::check(PyDict_SetItem(met.ptr(), parent.ptr(), Py_True));
      }
    });
  }

  // condition_met[parent]
  bool hold(const Entry& e) {
    if (!any) return true;
    py::object parent = parent_text(e);
    PyObject* r = PyDict_GetItemWithError(met.ptr(), parent.ptr());
    if (!r) {
      if (PyErr_Occurred()) throw py::error_already_set();
      return false;
    }
    return oc::truth(r);
  }
};

// The value an entry gives for `key`, through the "[n]" position form or
// the instance's `_find_item_value`; false when it gives none.
struct ValueOf {
  PyObject* key;
  int posform = -1;
  py::object position;

  bool get(Ctx& c, const Entry& e, py::object& next) {
    if (posform < 0) {
      position = position_form(key);
      posform = position ? 1 : 0;
    }
    if (!posform) return c.find_via(e, key, next);
    py::object path = oc::steal(PySequence_GetItem(e.item, 0));
    try {
      next = oc::steal(PyObject_GetItem(path.ptr(), position.ptr()));
    } catch (py::error_already_set& err) {
      if (err.matches(PyExc_IndexError)) return false;
      throw;
    }
    return true;
  }
};

void warn_unknown_arguments(py::dict extra) {
  PyObject *k, *v;
  Py_ssize_t pos = 0;
  while (PyDict_Next(extra.ptr(), &pos, &k, &v))
    log_at("warning", oc::steal(PyUnicode_FromFormat("Argument '%U' is not implemented.", k)));
}

// The sub-trees `get_values` reads from the rebuilt dictionary, rebuilt from
// only the entries under them. Taken while the rebuild is the platform's own
// on plain data (texts, numbers, None, plain markers of an int position) and
// every wanted sub-tree sits under dictionaries alone: then an entry that
// does not pass through a wanted sub-tree only touches other branches,
// unless it ends at, or wants a list at, a dictionary above one (it would
// replace that dictionary), in which case the whole dictionary is rebuilt.
struct PartialRebuild {
  struct Node {
    PyObject* key;  // borrowed from an entry's path
    Py_hash_t hash;
    int parent;
    Py_ssize_t depth;
    bool wanted = false, inner = false;
  };
  std::vector<Node> nodes{Node{nullptr, 0, -1, 0}};
  std::unordered_map<Py_hash_t, std::vector<int>> children;  // hash of (parent, key) -> nodes
  py::object rebuilt;

  static Py_hash_t mix(int parent, Py_hash_t h) { return (Py_hash_t)((Py_uhash_t)h * 1000003UL ^ (Py_uhash_t)parent); }

  // the key a rebuilt node is stored under: a marker's position, else itself
  static py::object node_key(const Markers& mk, PyObject* x) {
    if (Py_TYPE(x) == mk.plain) return oc::steal(PyObject_GetAttr(x, OC_STR("index")));
    return oc::borrow(x);
  }
  int child(const Markers& mk, int parent, PyObject* x, bool create) {
    py::object k = node_key(mk, x);
    Py_hash_t h = PyObject_Hash(k.ptr());
    if (h == -1) throw py::error_already_set();
    auto found = children.find(mix(parent, h));
    if (found != children.end()) {
      for (int n : found->second) {
        const Node& nd = nodes[n];
        if (nd.parent != parent || nd.hash != h) continue;
        if (nd.key == x) return n;
        py::object nk = node_key(mk, nd.key);
        if (oc::check(PyObject_RichCompareBool(nk.ptr(), k.ptr(), Py_EQ))) return n;
      }
    }
    if (!create) return -1;
    auto& bucket = children[mix(parent, h)];
    nodes.push_back(Node{x, h, parent, nodes[parent].depth + 1});
    bucket.push_back((int)nodes.size() - 1);
    return (int)nodes.size() - 1;
  }

  // an entry wants path[:end]; false when that reaches through a list
  bool want(const Markers& mk, const Entry& e, Py_ssize_t end) {
    int at = 0;
    for (Py_ssize_t j = 0; j < end; ++j) {
      PyObject* x = e.at(j);
      if (Py_TYPE(x) == mk.plain) return false;
      if (at) nodes[at].inner = true;
      at = child(mk, at, x, true);
    }
    if (!at) return false;
    nodes[at].wanted = true;
    return true;
  }

  // One rebuild of the entries under the wanted sub-trees, each sub-tree
  // under its node number at the top (an entry's path from the sub-tree
  // down, behind that number); false when an entry could replace a
  // dictionary above one.
  bool rebuild(const Markers& mk, const std::vector<Entry>& entries) {
    py::object part = oc::steal(PyObject_CallNoArgs(g_orig_listdict));
    std::vector<int> prev_nodes, on;
    PyObject* prev = nullptr;
    for (const Entry& e : entries) {
      oc::poll_signals();
      int at = 0;
      Py_ssize_t n = e.plen();
      on.assign(n, -1);
      for (Py_ssize_t j = 0; j < n; ++j) {
        PyObject* x = e.at(j);
        if (at && nodes[at].inner && Py_TYPE(x) == mk.plain) return false;  // a list asked of a dictionary
        // the same element object under the same node as the entry before: the same node
        bool same = prev && j < PyTuple_GET_SIZE(prev) && PyTuple_GET_ITEM(prev, j) == x &&
                    (j == 0 || prev_nodes[j - 1] == at);
        int next = same ? prev_nodes[j] : child(mk, at, x, false);
        if (next < 0) break;
        on[j] = at = next;
        if (j + 1 == n && nodes[at].inner) return false;  // a leaf put over a dictionary
        if (!nodes[at].wanted) continue;
        py::object path = oc::steal(PyTuple_New(n - j));
        PyTuple_SET_ITEM(path.ptr(), 0, PyLong_FromLong(at));
        for (Py_ssize_t k = j + 1; k < n; ++k) PyTuple_SET_ITEM(path.ptr(), k - j, Py_NewRef(e.at(k)));
        py::object entry = oc::steal(PyTuple_Pack(2, path.ptr(), e.value));
        oc::check(PyList_Append(part.ptr(), entry.ptr()));
      }
      prev = e.path;
      prev_nodes.swap(on);
    }
    rebuilt = oc::steal(PyObject_CallNoArgs(oc::getattr(part.ptr(), OC_STR("reconstruct")).ptr()));
    return true;
  }

  // the rebuilt sub-tree at path[:end]
  py::object at(const Markers& mk, PyObject* path, Py_ssize_t end) {
    int node = 0;
    for (Py_ssize_t j = 0; j < end && node >= 0; ++j) node = child(mk, node, PyTuple_GET_ITEM(path, j), false);
    if (node <= 0 || !nodes[node].wanted) oc::raise(PyExc_RuntimeError, "sub-tree not rebuilt");
    return oc::steal(PyObject_GetItem(rebuilt.ptr(), pyint(node).ptr()));
  }
};

// The branch get_values takes for one entry: 0 none, 1 the value itself,
// 2 `next` as found, 3 the sub-tree path[:length + 1] of the rebuilt
// dictionary.
int value_branch(Ctx& c, ValueOf& value_of, const Entry& e, py::object& next, Py_ssize_t& length) {
  if (!value_of.get(c, e, next)) return 0;
  Py_ssize_t at = index_of(c.mk, e.path, next.ptr());
  if (c.mk.op(e.value, next.ptr(), Py_EQ) && at < 0) return 1;
  if (at >= 0) {
    length = at + 1;
    return 2;
  }
  length = index_of(c.mk, e.path, value_of.key);
  if (length < 0) raise_not_in_tuple();
  return 3;
}

Py_ssize_t subtree_end(PyObject* path, Py_ssize_t length) {
  Py_ssize_t n = PyTuple_GET_SIZE(path), end = length + 1;
  return end > n ? n : end;
}

// The partial rebuild, when every guard holds and it applies; else null.
std::unique_ptr<PartialRebuild> partial_rebuild(Ctx& c, PyObject* paths, PyObject* key,
                                                std::vector<py::object>& items,
                                                std::vector<Entry>& entries) {
  if (!PyUnicode_CheckExact(key) || (PyObject*)Py_TYPE(paths) != g_orig_listdict) return nullptr;
  // `paths` read again by the rebuild must be the instance's own attribute
  PyObject* on_class = PyObject_GetAttr((PyObject*)Py_TYPE(c.self), OC_STR("paths"));
  if (on_class) {
    Py_DECREF(on_class);
    return nullptr;
  }
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
  PyErr_Clear();
  if (!c.nat(M_FIND) || !c.nat(M_SUBDICT) || !c.nat(M_RECONSTRUCT) || !c.can_shortcut() ||
      !PlainSeen::markers_usable(c.mk))
    return nullptr;
  items = snapshot(paths);
  entries.reserve(items.size());
  auto pr = std::make_unique<PartialRebuild>();
  ValueOf value_of{key};
  bool any = false;
  for (size_t i = 0; i < items.size(); ++i) {
    oc::poll_signals();
    entries.emplace_back(items[i].ptr());
    const Entry& e = entries.back();
    if (!PlainSeen::entry_shape(e)) return nullptr;
    for (Py_ssize_t j = 0; j < e.plen(); ++j)
      if (!PlainSeen::plain(c.mk, e.at(j))) return nullptr;
    py::object next;
    Py_ssize_t length = 0;
    if (value_branch(c, value_of, entries[i], next, length) != 3) continue;
    if (!pr->want(c.mk, entries[i], subtree_end(entries[i].path, length))) return nullptr;
    any = true;
  }
  if (!any || !pr->rebuild(c.mk, entries)) return nullptr;
  return pr;
}

// The leaf case read straight from an entry of plain data: `key` first
// occurs as the path's last element and the value (a text, an int, a bool
// or None) occurs nowhere in the path. Comparing such elements runs no
// outside code, so where the answer is not that (`GENERAL`) the entry is
// handed to the general steps with nothing seen.
struct LeafScan {
  enum Outcome { PASS, LEAF, GENERAL };
  TextScan keys;

  LeafScan(PyObject* key, PyTypeObject* plain) : keys(key, plain) {}
  void forget() { keys.forget(); }

  [[gnu::always_inline]] inline Outcome scan(PyObject* item) {
    if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 2) return GENERAL;
    PyObject* path = PyTuple_GET_ITEM(item, 0);
    if (!PyTuple_CheckExact(path)) return GENERAL;
    Py_ssize_t n = PyTuple_GET_SIZE(path), j = keys.find(path);
    if (j == n) return PASS;
    if (j != n - 1) return GENERAL;
    return value_apart(path, n, PyTuple_GET_ITEM(item, 1)) ? LEAF : GENERAL;
  }

  // Scans the entries of `seq` (a list read in place, so nothing here may
  // run outside code but the signal poll between stretches) from position i
  // while they pass or are leaves, whose values go to `values`; the position
  // of the first entry that needs the general steps, or the list's length.
  Py_ssize_t run(PyObject* seq, Py_ssize_t i, PyObject* values) {
    constexpr Py_ssize_t ahead = 32;       // entries fetched ahead of the scan
    constexpr Py_ssize_t stretch = 4096;   // entries between two signal polls
    Py_ssize_t n = PyList_GET_SIZE(seq);
    PyObject* const* items = &PyList_GET_ITEM(seq, 0);
    while (i < n) {
      for (Py_ssize_t stop = n - i > stretch ? i + stretch : n; i < stop; ++i) {
        if (i + ahead < n) {
          __builtin_prefetch(items[i + ahead]);
          PyObject* soon = items[i + ahead / 2];
          if (PyTuple_Check(soon) && PyTuple_GET_SIZE(soon) == 2) __builtin_prefetch(PyTuple_GET_ITEM(soon, 0));
        }
        PyObject* item = items[i];
        Outcome got = scan(item);
        if (got == PASS) continue;
        if (got != LEAF) return i;
        oc::check(PyList_Append(values, PyTuple_GET_ITEM(item, 1)));
      }
      if (i == n) break;
      // a poll may run Python code: the list and the path before read again
      oc::poll_signals(stretch);
      keys.forget();
      n = PyList_GET_SIZE(seq);
      items = &PyList_GET_ITEM(seq, 0);
    }
    return n;
  }

  // whether `value` is a text, an int, a bool or None equal to no element
  // of the path (texts, numbers, None and plain markers)
  bool value_apart(PyObject* path, Py_ssize_t n, PyObject* value) const {
    PyTypeObject* vt = Py_TYPE(value);
    bool vtext = vt == &PyUnicode_Type;
    if (!vtext && vt != &PyLong_Type && vt != &PyBool_Type && value != Py_None) return false;
    Py_hash_t vhash = vtext ? text_hash(value) : 0;
    for (Py_ssize_t j = 0; j < n; ++j) {
      PyObject* el = PyTuple_GET_ITEM(path, j);
      if (el == value) return false;
      PyTypeObject* t = Py_TYPE(el);
      if (t == &PyUnicode_Type) {
        Py_hash_t h = ((PyASCIIObject*)el)->hash;
        if (vtext && (h == -1 || h == vhash) && Markers::text_eq(el, value)) return false;
      } else if (t == &PyLong_Type || t == &PyBool_Type || t == &PyFloat_Type) {
        if (!vtext && value != Py_None) return false;  // numbers: left to the general steps
      } else if (el != Py_None && (t != keys.plain || !keys.plain)) {
        return false;
      }
    }
    return true;
  }
};

py::object sieve_get_values(py::handle self, oc::Args& a) {
  PyObject *key = a.raw(0), *index = a.raw(1);
  warn_unknown_arguments(a.varkw());

  py::object values = oc::steal(PyList_New(0));
  Conditions cond(a.raw(2));
  Ctx c(self.ptr());
  Covered exclude(c.mk);
  py::object paths = c.paths();
  cond.read(c, paths.ptr());

  // tried at the first entry that needs a sub-tree
  std::vector<py::object> items;
  std::vector<Entry> entries;
  std::unique_ptr<PartialRebuild> part;
  bool tried = false;

  ValueOf value_of{key};
  // the leaf scan, decided once the first entry has shown the key is no
  // position form and which `_find_item_value` runs
  int leaf_scan = -1;
  std::optional<LeafScan> leaf_made;
  auto use_leaf_scan = [&]() {
    if (leaf_scan < 0 && value_of.posform >= 0) {
      leaf_scan = value_of.posform == 0 && PyUnicode_CheckExact(key) && !cond.any &&
                  c.nat(M_FIND) && c.can_shortcut();
      if (leaf_scan) leaf_made.emplace(key, c.mk.plain);
    }
    return leaf_scan == 1;
  };
  auto one = [&](const Entry& e) {
    if (exclude.has(e)) return;
    py::object next;
    Py_ssize_t length = 0;
    int branch = value_branch(c, value_of, e, next, length);
    if (branch == 0) return;
    if (branch == 1) {
      if (cond.hold(e)) oc::check(PyList_Append(values.ptr(), next.ptr()));
      return;
    }
    if (branch == 3) {
      if (!tried) {
        tried = true;
        try {
          part = partial_rebuild(c, paths.ptr(), key, items, entries);
        } catch (py::error_already_set& err) {
          // an entry the walk below skips may fail where it would not: ask the whole rebuild
          if (!err.matches(PyExc_Exception)) throw;
        }
      }
      if (part) {
        next = part->at(c.mk, e.path, subtree_end(e.path, length));
      } else {
        next = c.subdict(e.item, e.path, length);
      }
    }
    exclude.add(e, length);
    if (cond.hold(e)) add_values(values.ptr(), next.ptr());
  };
  // a step for poll_signals: a poll may run Python code that frees the path the leaf scan keeps
  auto poll = [&]() {
    if (oc::poll_signals() && leaf_made) leaf_made->forget();
  };
  auto step = [&](PyObject* item) {
    if (leaf_scan == 1 || (leaf_scan < 0 && use_leaf_scan())) {
      LeafScan& leaf = *leaf_made;
      if (!exclude.by_len.empty()) {
        // the prefix test may hash and compare outside objects: the entry
        // is held, and no path is remembered across it
        py::object held = oc::borrow(item);
        Entry e(item);
        leaf.forget();
        if (exclude.has(e)) return;
        LeafScan::Outcome got = leaf.scan(item);
        leaf.forget();
        if (got == LeafScan::PASS) return;
        if (got == LeafScan::LEAF) return (void)oc::check(PyList_Append(values.ptr(), e.value));
        return one(e);
      }
      LeafScan::Outcome got = leaf.scan(item);
      if (got == LeafScan::PASS) return;
      if (got == LeafScan::LEAF) return (void)oc::check(PyList_Append(values.ptr(), PyTuple_GET_ITEM(item, 1)));
      leaf.forget();
    }
    py::object held = oc::borrow(item);
    one(Entry(item));
  };
  PyObject* seq = paths.ptr();
  if (in_place(seq)) {
    // items read in place: an entry that may meet outside code is held
    // first; polled before the size is read again
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(seq); ++i, poll()) {
      if (leaf_scan == 1 && exclude.by_len.empty()) {
        i = leaf_made->run(seq, i, values.ptr());
        if (i == PyList_GET_SIZE(seq)) break;
      }
      step(PyList_GET_ITEM(seq, i));
    }
  } else {
    each(seq, [&](PyObject* item) {
      if (leaf_made) leaf_made->forget();
      step(item);
    });
  }
  return select(values, index);
}

}  // namespace sv
