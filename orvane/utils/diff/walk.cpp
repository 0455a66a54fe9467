// orvane.utils.diff: the comparison walk (`Diff._findDiff_obj`) and the
// order-insensitive comparison of lists.
#include "diff.hpp"

#include <vector>

namespace diffmod {

py::object walk(Hooks& h, PyObject* o1, PyObject* o2, PyObject* path, bool iterable_parent);
py::object list_ignoring_index(py::handle self, PyObject* newer, PyObject* older, PyObject* path);

py::object call_walk(Hooks& h, PyObject* o1, PyObject* o2, PyObject* path, bool flag) {
  if (h.walk) return walk(h, o1, o2, path, flag);
  static PyObject* kw = oc::kwnames({"obj1", "obj2", "path", "iterable_parent"});
  return oc::call(h.f_walk, {o1, o2, path, flag ? Py_True : Py_False}, kw);
}

// a != b, as the interpreter tells it.
bool differ(PyObject* a, PyObject* b) {
  PyTypeObject* t = Py_TYPE(a);
  if (t == Py_TYPE(b) && (t == &PyUnicode_Type || t == &PyLong_Type || t == &PyBool_Type)) {
    return t == &PyUnicode_Type ? !same_text(a, b) : oc::check(PyObject_RichCompareBool(a, b, Py_NE)) == 1;
  }
  return oc::truth(oc::steal(PyObject_RichCompare(a, b, Py_NE)));
}

bool mode_skips(py::handle self, PyObject* allowed) {
  py::object mode = oc::getattr(self, OC_STR("mode"));
  return oc::truth(mode) && !eq(mode, allowed);
}

// Added and removed keys: one entry each.
void add_entries(Hooks& h, py::handle R, const Keys& keys, PyObject* obj, unsigned kind, PyObject* path,
                 PyObject* mode, py::handle cls) {
  py::handle self = h.self;
  for (PyObject* key : keys.v) {
    oc::poll_signals();
    if (mode_skips(self, mode)) continue;
    if (in_exclude(oc::getattr(self, OC_STR("exclude")), key)) continue;
    if (h.skip_by_callables(key, path)) continue;
    py::object name = h.convert(obj, kind, key);
    py::object value = h.get_attr(obj, kind, name.ptr());
    if (kind & K_SEQ) name = index_name(name);
    py::object ex = oc::getattr(self, OC_STR("exclude")), cfg = oc::getattr(self, OC_STR("config"));
    py::object it = new_entry(cls, name.ptr(), path, value.ptr(), ex.ptr(), cfg.ptr());
    oc::append(R, it);
  }
}

// Keys whose order under the module's own `sorter` is total (no two tie) and
// which equal no key of another type: a key set of them sorts to one order,
// whatever order it was gathered in and whichever side's key object it holds.
bool unique_order_key(PyObject* k) {
  PyTypeObject* t = Py_TYPE(k);
  return t == &PyUnicode_Type || t == &PyLong_Type;
}

// The added, removed and common keys of two exact dicts of such keys, read
// without sets; false (and nothing gathered) where the sets could differ.
bool dict_key_sets(PyObject* o1, PyObject* o2, Keys& added, Keys& removed, Keys& common) {
  if (g_sorter.get().ptr() != own_sorter) return false;
  Py_ssize_t pos = 0;
  PyObject *k, *v;
  // o2's keys checked before any look-up in it, each key of o1 before its
  // own: with only such keys, no look-up runs Python code (a stored key's
  // __eq__ could otherwise drop the key being looked up)
  while (PyDict_Next(o2, &pos, &k, &v)) {
    if (!unique_order_key(k)) return false;
  }
  pos = 0;
  while (PyDict_Next(o1, &pos, &k, &v)) {
    if (!unique_order_key(k)) return false;
    int in2 = PyDict_Contains(o2, k);
    oc::check(in2);
    (in2 ? common : added).push(k);
  }
  // every key of o1 in o2 and as many keys: nothing removed
  if ((Py_ssize_t)common.v.size() == PyDict_GET_SIZE(o2)) return true;
  pos = 0;
  while (PyDict_Next(o2, &pos, &k, &v)) {
    int in1 = PyDict_Contains(o1, k);
    oc::check(in1);
    if (in1 == 0) removed.push(k);
  }
  return true;
}

// The added, removed and common keys of a level, each sorted as with `sorter`.
void key_sets(Hooks& h, PyObject* o1, unsigned k1, PyObject* o2, unsigned k2, Keys& added, Keys& removed,
              Keys& common) {
  if (!(h.keys && PyDict_CheckExact(o1) && PyDict_CheckExact(o2) &&
        dict_key_sets(o1, o2, added, removed, common))) {
    added.clear();
    removed.clear();
    common.clear();
    py::object s1 = oc::steal(PySet_New(h.get_keys(o1, k1).ptr()));
    py::object s2 = oc::steal(PySet_New(h.get_keys(o2, k2).ptr()));
    added.fill(oc::steal(PyNumber_Subtract(s1.ptr(), s2.ptr())).ptr());
    removed.fill(oc::steal(PyNumber_Subtract(s2.ptr(), s1.ptr())).ptr());
    common.fill(oc::steal(PyNumber_And(s1.ptr(), s2.ptr())).ptr());
  }
  added.sort();
  removed.sort();
  common.sort();
}

// One level of the walk: the two objects, their kinds and path, the result.
struct Level {
  Hooks& h;
  PyObject *o1, *o2, *path;
  unsigned k1, k2;
  bool iterable_parent;
  py::object R;
  bool changed_leaf = false;  // a changed leaf of this level is reported
};

// The branch `key` (values v1, v2 that the walk descends into): its
// ModifiedItem when something differs below.
void branch_item(Level& L, PyObject* key, py::handle v1, py::handle v2, bool flag) {
  Hooks& h = L.h;
  py::handle self = h.self;
  py::object name = h.convert(L.o1, L.k1, key);
  py::object bpath = h.get_path(L.o1, L.k1, L.path, name.ptr());
  py::object items;
  if (flag && oc::truth(oc::getattr(self, OC_STR("list_order")))) {
    if (h.list) {
      items = list_ignoring_index(self, v1.ptr(), v2.ptr(), bpath.ptr());
    } else {
      items = oc::call(h.f_list, {v1.ptr(), v2.ptr(), bpath.ptr()});
    }
  } else {
    items = call_walk(h, v1.ptr(), v2.ptr(), bpath.ptr(), flag);
  }
  if (!oc::truth(items)) return;  // nothing differs below
  py::object verbose = oc::getattr(self, OC_STR("verbose"));
  py::object keep = oc::truth(verbose) ? py::object(py::bool_(flag)) : verbose;
  py::object ex = oc::getattr(self, OC_STR("exclude")), cfg = oc::getattr(self, OC_STR("config"));
  py::object mi = new_modified(g_ModifiedItem(), items.ptr(), ex.ptr(), cfg.ptr(), keep.ptr());
  oc::append(L.R, mi);
}

// The changed leaf `key`: the old value removed, the new one added.
void changed_leaf_item(Level& L, PyObject* key, py::handle v1, py::handle v2) {
  Hooks& h = L.h;
  py::handle self = h.self;
  if (mode_skips(self, OC_STR("modified"))) return;
  py::object n1 = h.convert(L.o1, L.k1, key), n2 = h.convert(L.o2, L.k2, key);
  py::object name = eq(n1, n2) ? n1 : oc::borrow(key);
  if (L.k1 & K_SEQ) name = index_name(name);
  py::object cfg = oc::getattr(self, OC_STR("config"));
  py::object nw = new_entry(g_AddedItem(), name.ptr(), L.path, v1.ptr(), nullptr, cfg.ptr());
  py::object ex = oc::getattr(self, OC_STR("exclude"));
  cfg = oc::getattr(self, OC_STR("config"));
  py::object od = new_entry(g_RemovedItem(), name.ptr(), L.path, v2.ptr(), ex.ptr(), cfg.ptr());
  py::list pair;
  pair.append(od);
  pair.append(nw);
  ex = oc::getattr(self, OC_STR("exclude"));
  cfg = oc::getattr(self, OC_STR("config"));
  py::object mi = new_modified(g_ModifiedItem(), pair.ptr(), ex.ptr(), cfg.ptr(), nullptr);
  oc::append(L.R, mi);
  L.changed_leaf = true;
}

// The equal entry `key` of a level in a list, in verbose mode.
void unchanged_item(Level& L, PyObject* key, py::handle v1) {
  py::object name = L.h.convert(L.o1, L.k1, key);
  if (L.k1 & K_SEQ) name = index_name(name);
  py::object cfg = oc::getattr(L.h.self, OC_STR("config"));
  py::object it = new_entry(g_UnchangedItem(), name.ptr(), L.path, v1.ptr(), nullptr, cfg.ptr());
  oc::append(L.R, it);
}

// The common keys of a level, in order.
void common_keys(Level& L, const Keys& common) {
  Hooks& h = L.h;
  py::handle self = h.self;
  const bool plain_parents = h.plain && plain_parent(L.o1) && plain_parent(L.o2);
  Fields fields;
  for (PyObject* key : common.v) {
    if (oc::poll_signals()) fields.valid = false;  // the poll may have run Python code
    // a key whose exclusion test and reads run no Python code keeps the
    // fields read for the keys before it
    bool quiet = plain_parents && plain_key(key);
    if (quiet && !fields.valid) fields.read(h);
    quiet = quiet && fields.quiet();
    fields.valid = false;  // until this key is seen to run no Python code
    if (quiet) {
      if (in_exclude(fields.exclude, key)) {
        fields.valid = true;
        continue;
      }
      // no callables to run
    } else {
      if (in_exclude(oc::getattr(self, OC_STR("exclude")), key)) continue;
      if (h.skip_by_callables(key, L.path)) continue;
    }
    py::object v1 = h.get_attr(L.o1, L.k1, key);
    py::object v2 = h.get_attr(L.o2, L.k2, key);
    if (quiet && plain_leaf(v1.ptr()) && plain_leaf(v2.ptr()) && !L.iterable_parent) {
      // as below, without Python code: an equal pair shows nothing
      if (!differ(v1.ptr(), v2.ptr())) {
        fields.valid = true;
        continue;
      }
    } else if (h.is_recursive(v1.ptr(), v2.ptr())) {
      bool flag = L.iterable_parent || is_seq(v1.ptr());
      if (!quiet) fields.read(h);
      if (plain_skip(fields, v1.ptr(), v2.ptr(), flag)) {
        fields.valid = quiet;
        continue;  // nothing differs below
      }
      fields.valid = false;
      branch_item(L, key, v1, v2, flag);
      continue;
    }
    if (differ(v1.ptr(), v2.ptr())) {
      changed_leaf_item(L, key, v1, v2);
    } else if (L.iterable_parent && oc::truth(oc::getattr(self, OC_STR("verbose")))) {
      unchanged_item(L, key, v1);
    }
  }
}

py::object walk(Hooks& h, PyObject* o1, PyObject* o2, PyObject* path, bool iterable_parent) {
  oc::RecursionGuard guard(" in Diff._findDiff_obj");
  py::handle self = h.self;
  py::object R = oc::steal(PyObject_CallNoArgs(g_DiffList.get().ptr()));
  if (o1 == o2) return R;

  const unsigned k1 = kinds(o1), k2 = kinds(o2);
  Keys added, removed, common;
  key_sets(h, o1, k1, o2, k2, added, removed, common);
  add_entries(h, R, added, o1, k1, path, OC_STR("add"), g_AddedItem());
  add_entries(h, R, removed, o2, k2, path, OC_STR("remove"), g_RemovedItem());

  Level L{h, o1, o2, path, k1, k2, iterable_parent, R};
  common_keys(L, common);
  if (!L.changed_leaf && oc::truth(oc::getattr(self, OC_STR("verbose")))) {
    // the unchanged entries go unless a changed leaf stands beside them
    py::object kept = oc::steal(PyObject_CallNoArgs(g_DiffList.get().ptr()));
    py::object unchanged = g_UnchangedItem();
    py::object all = oc::steal(PySequence_List(L.R.ptr()));  // isinstance may run Python code
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(all.ptr()); ++i) {
      oc::poll_signals();
      PyObject* e = PyList_GET_ITEM(all.ptr(), i);
      if (!oc::isinstance(e, unchanged)) oc::append(kept, e);
    }
    return kept;
  }
  return L.R;
}

py::object m_walk(py::handle self, oc::Args& a) {
  Hooks h(self);
  return walk(h, a.raw(0), a.raw(1), a.raw(2), oc::truth(a[3]));
}

// Whether every item is a builtin scalar, whose == agrees with its hash and
// runs no Python code.
bool scalars(PyObject* const* items, Py_ssize_t n) {
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyTypeObject* t = Py_TYPE(items[i]);
    if (t != &PyUnicode_Type && t != &PyLong_Type && t != &PyFloat_Type && t != &PyBool_Type &&
        items[i] != Py_None)
      return false;
  }
  return true;
}

// The positions of the missing elements in the order the general walk
// reports them (by missing element, in order, each equal position once):
// for scalars, each class of equal elements in the order of its first
// position, its positions ascending; found with a dict of the classes.
bool missing_by_class(PyObject* const* e1, Py_ssize_t n1, oc::Members& in2,
                      std::vector<Py_ssize_t>& order) {
  if (!scalars(e1, n1)) return false;
  py::object classes = oc::steal(PyDict_New());  // element -> [positions]
  for (Py_ssize_t i = 0; i < n1; ++i) {
    if (in2.has(e1[i])) continue;
    py::object at = oc::steal(PyLong_FromSsize_t(i));
    PyObject* group = PyDict_GetItemWithError(classes.ptr(), e1[i]);
    if (group) {
      oc::check(PyList_Append(group, at.ptr()));
      continue;
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    py::object fresh = oc::steal(PyList_New(0));
    oc::check(PyList_Append(fresh.ptr(), at.ptr()));
    oc::check(PyDict_SetItem(classes.ptr(), e1[i], fresh.ptr()));
  }
  PyObject *k, *group;
  Py_ssize_t pos = 0;
  while (PyDict_Next(classes.ptr(), &pos, &k, &group))
    for (Py_ssize_t j = 0; j < PyList_GET_SIZE(group); ++j)
      order.push_back(PyLong_AsSsize_t(PyList_GET_ITEM(group, j)));
  return true;
}

// Items for the elements of `list1` that `list2` lacks, each position once.
void get_diffs(py::handle self, PyObject* list1, PyObject* list2, py::handle cls, PyObject* path,
               py::handle out) {
  py::object l1 = call_recursive_sort(list1);
  py::object l2 = call_recursive_sort(list2);
  // copies: the equality tests run Python code
  py::object s1 = oc::steal(PySequence_List(l1.ptr()));
  py::object s2 = oc::steal(PySequence_List(l2.ptr()));
  Py_ssize_t n1 = PyList_GET_SIZE(s1.ptr());
  PyObject* const* e1 = &PyList_GET_ITEM(s1.ptr(), 0);
  auto report = [&](Py_ssize_t pos) {
    oc::poll_signals();
    py::object name = index_name(py::int_(pos));
    py::object cfg = oc::getattr(self, OC_STR("config"));
    py::object it = new_entry(cls, name.ptr(), path, e1[pos], nullptr, cfg.ptr());
    oc::check(PyList_Append(out.ptr(), it.ptr()));
  };
  oc::Members in2(s2);
  std::vector<Py_ssize_t> order;
  if (missing_by_class(e1, n1, in2, order)) {
    for (Py_ssize_t pos : order) report(pos);
    return;
  }
  std::vector<PyObject*> missing;
  for (Py_ssize_t i = 0; i < n1; ++i)
    if (!in2.has(e1[i])) missing.push_back(e1[i]);
  std::vector<bool> reported(n1, false);
  for (PyObject* m : missing) {
    oc::poll_signals(n1);
    for (Py_ssize_t pos = 0; pos < n1; ++pos) {
      if (reported[pos] || !(e1[pos] == m || eq(e1[pos], m))) continue;
      reported[pos] = true;
      report(pos);
    }
  }
}

py::object list_ignoring_index(py::handle self, PyObject* newer, PyObject* older, PyObject* path) {
  py::list out;
  get_diffs(self, older, newer, g_RemovedItem(), path, out);
  get_diffs(self, newer, older, g_AddedItem(), path, out);
  return out;
}

py::object m_list_ignoring_index(py::handle self, oc::Args& a) {
  return list_ignoring_index(self, a.raw(0), a.raw(1), a.raw(2));
}

}  // namespace diffmod
