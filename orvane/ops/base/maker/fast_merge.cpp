// orvane.ops.base.maker: merging in the fast copy path. Tagged copies of
// parser values placed under their key paths (undoable while the stored
// attribute is merged in place), the inspection that proves the stored
// attribute is not held elsewhere, and storing the result.
#include "fast.hpp"

namespace maker {
namespace fast {

// ---------------------------------------------------------------- merging into the attribute

// The node's leaf_dict (borrowed: its attributes hold it); null for a plain
// dict or a node without one. CmdDict is intact: its instances look
// attributes up the ordinary way and nothing on the class is named so.
PyObject* leaf_dict_of(PyObject* node) {
  if (Py_TYPE(node) != (PyTypeObject*)o_CmdDict) return nullptr;
  PyObject* ld = PyObject_GenericGetAttr(node, s_leaf_dict_name);
  if (!ld) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return nullptr;
  }
  Py_DECREF(ld);
  return ld;
}

py::object new_cmddict(PyObject** leaf_dict) {
  PyTypeObject* t = (PyTypeObject*)o_CmdDict;
  py::object d = oc::steal(t->tp_new(t, s_empty_tuple, nullptr));
  py::object ld = oc::steal(PyDict_New());
  oc::check(PyObject_GenericSetAttr(d.ptr(), s_leaf_dict_name, ld.ptr()));
  if (leaf_dict) *leaf_dict = ld.ptr();  // the node's state holds it
  return d;
}

void put(Merge& m, PyObject* node, PyObject* key, PyObject* value) {
  oc::check(PyDict_SetItem(node, key, value));
  if (m.branching && !atom(value)) m.branching->insert(node);
  if (m.logging) m.undo.push_back({node, key, nullptr});
}

// Tag `key` of `node` with the command; false when the node cannot carry
// tags (the general path then fails on it).
bool tag(Merge& m, PyObject* node, PyObject* key, PyObject** known) {
  PyObject* ld = known && *known ? *known : leaf_dict_of(node);
  if (!ld || Py_TYPE(ld) != &PyDict_Type) return false;
  if (known) *known = ld;
  if (!m.logging) {
    oc::check(PyDict_SetItem(ld, key, m.cmd));
    return true;
  }
  // one look-up for a new tag (keys and tags are atoms: no outside code)
  Py_ssize_t before = PyDict_GET_SIZE(ld);
  PyObject* old = oc::check(PyDict_SetDefault(ld, key, m.cmd));
  if (PyDict_GET_SIZE(ld) != before) {
    m.undo.push_back({ld, key, nullptr});
    return true;
  }
  Py_INCREF(old);
  if (PyDict_SetItem(ld, key, m.cmd) < 0) {
    Py_DECREF(old);
    throw py::error_already_set();
  }
  m.undo.push_back({ld, key, old});
  return true;
}

py::object copy_value(Merge& m, PyObject* v) {
  if (atom(v)) return oc::borrow(v);
  m.memo_used = true;
  return deep(v, m.memo, oc::borrow(o_CmdDict), true);
}

// A tagged copy of a parser dict (keep_going, then deep copy).
py::object materialize(Merge& m, PyObject* v) {
  oc::RecursionGuard guard(" in deepcopy");
  PyObject* ld = nullptr;
  py::object node = new_cmddict(&ld);
  PyObject *k, *x;
  Py_ssize_t pos = 0;
  while (PyDict_Next(v, &pos, &k, &x)) {
    if (Py_TYPE(x) == &PyDict_Type) {
      py::object child = materialize(m, x);
      oc::check(PyDict_SetItem(node.ptr(), k, child.ptr()));
      if (m.branching) m.branching->insert(node.ptr());
    } else {
      py::object child = copy_value(m, x);
      oc::check(PyDict_SetItem(node.ptr(), k, child.ptr()));
      oc::check(PyDict_SetItem(ld, k, m.cmd));
      if (m.branching && !atom(x)) m.branching->insert(node.ptr());
    }
  }
  return node;
}

bool is_node(PyObject* o) {
  return Py_TYPE(o) == &PyDict_Type || Py_TYPE(o) == (PyTypeObject*)o_CmdDict;
}

// Merge parser dict `v` into `node` as _merge_dict would merge its tagged copy.
bool merge_into(Merge& m, PyObject* node, PyObject* v) {
  oc::RecursionGuard guard(" in _merge_dict");
  PyObject *k, *x;
  Py_ssize_t pos = 0;
  while (PyDict_Next(v, &pos, &k, &x)) {
    if (!m.budget.step()) return false;
    PyObject* have = PyDict_GetItemWithError(node, k);
    if (!have) {
      if (PyErr_Occurred()) throw py::error_already_set();
      if (Py_TYPE(x) == &PyDict_Type) {
        put(m, node, k, materialize(m, x).ptr());
      } else {
        put(m, node, k, copy_value(m, x).ptr());
        if (!tag(m, node, k, nullptr)) return false;
      }
      continue;
    }
    if (PyDict_Check(have) && Py_TYPE(x) == &PyDict_Type) {
      if (!is_node(have) || !merge_into(m, have, x)) return false;
    } else if (!equal(have, x)) {
      return false;
    }
  }
  return true;
}

// insert() for an atom value under `node[last]`: one look-up whether the key
// is new or not (keys and stored values are atoms or pure: no outside code).
bool insert_atom(Merge& m, PyObject* node, PyObject* last, PyObject* value, PyObject** ld) {
  Py_ssize_t before = PyDict_GET_SIZE(node);
  PyObject* have = oc::check(PyDict_SetDefault(node, last, value));
  if (PyDict_GET_SIZE(node) == before) return equal(have, value);
  if (m.logging) m.undo.push_back({node, last, nullptr});
  return tag(m, node, last, ld);
}

PyObject* reach(Merge& m, PyObject* root, PyObject* const* path, size_t n, PyObject** ld) {
  PyObject* node = root;
  for (size_t j = 0; j + 1 < n; ++j) {
    PyObject* child = PyDict_GetItemWithError(node, path[j]);
    if (!child) {
      if (PyErr_Occurred()) throw py::error_already_set();
      py::object fresh = new_cmddict(ld);
      put(m, node, path[j], fresh.ptr());
      child = fresh.ptr();
    } else if (!PyDict_Check(child) || !is_node(child)) {
      return nullptr;
    }
    node = child;
  }
  return node;
}

bool insert_last(Merge& m, PyObject* node, PyObject* last, PyObject* value, PyObject** ld) {
  if (atom(value)) return insert_atom(m, node, last, value, ld);
  PyObject* have = PyDict_GetItemWithError(node, last);
  if (!have && PyErr_Occurred()) throw py::error_already_set();
  if (Py_TYPE(value) == &PyDict_Type) {
    if (!have) {
      put(m, node, last, materialize(m, value).ptr());
      return true;
    }
    if (!PyDict_Check(have) || !is_node(have)) return false;
    return merge_into(m, have, value);
  }
  if (!have) {
    put(m, node, last, copy_value(m, value).ptr());
    return tag(m, node, last, ld);
  }
  return equal(have, value);
}

bool insert(Merge& m, PyObject* root, PyObject* const* path, size_t n, PyObject* value) {
  PyObject* ld = nullptr;
  PyObject* node = reach(m, root, path, n, &ld);
  return node && insert_last(m, node, path[n - 1], value, &ld);
}


// Dict stamps change on every change of a dict and grow across all dicts,
// so a dict whose stamp is at most a mark taken after a commit is unchanged
// since. After each commit the module keeps, for the attribute it stored, the
// mark and the nodes that then held containers: the next merge then skips the
// entries of unchanged nodes that held only atoms.
bool s_versions_work = false;
std::unordered_map<PyObject*, Mark> s_marks;


// A CmdDict node's own state: only its leaf_dict of atom tags, held by
// nothing else (a stamp unchanged since the mark skips re-reading the tags).
void inspect_tags(PyObject* o, Ownership& r, bool unchanged) {
  if (oc::has_weakrefs(o) != 0) r.owned = false;
  PyObject* state = oc::instance_dict(o);  // borrowed
  if (!state) {
    r.pure = false;
    return;
  }
  if (Py_REFCNT(state) != 1) r.owned = false;
  PyObject* ld = PyDict_GetItemWithError(state, s_leaf_dict_name);
  if (!ld && PyErr_Occurred()) throw py::error_already_set();
  if (PyDict_GET_SIZE(state) != 1 || !ld || Py_TYPE(ld) != &PyDict_Type) {
    r.pure = false;
    return;
  }
  if (Py_REFCNT(ld) != 1) r.owned = false;
  if (unchanged && version(state) <= r.mark->at && version(ld) <= r.mark->at) return;
  PyObject *k, *v;
  Py_ssize_t pos = 0;
  while (PyDict_Next(ld, &pos, &k, &v)) {
    if (!atom(k) || container(v)) {
      r.pure = false;
      return;
    }
  }
}

void inspect_tree(PyObject* o, Py_ssize_t refs, Ownership& r, int depth, bool trusted) {
  if (!r.pure) return;
  if (!container(o)) return;
  if (depth > 60) {
    r.pure = false;
    return;
  }
  PyTypeObject* t = Py_TYPE(o);
  if (Py_REFCNT(o) != refs) r.owned = false;
  bool is_dict_node = t == &PyDict_Type || t == (PyTypeObject*)o_CmdDict;
  bool unchanged = trusted && is_dict_node && version(o) <= r.mark->at;
  if (t == (PyTypeObject*)o_CmdDict) {
    inspect_tags(o, r, unchanged);
    if (!r.pure) return;
  }
  if (is_dict_node) {
    if (unchanged && !r.mark->branching.count(o)) return;  // held only atoms, and still does
    bool holds = false;
    PyObject *k, *v;
    Py_ssize_t pos = 0;
    while (PyDict_Next(o, &pos, &k, &v)) {
      if (!r.budget.step() || !atom(k)) {
        r.pure = false;
        return;
      }
      if (!container(v)) continue;
      holds = true;
      inspect_tree(v, 1, r, depth + 1, unchanged);
      if (!r.pure) return;
    }
    if (holds) r.branching.insert(o);
    return;
  }
  if (t == &PyList_Type || t == &PyTuple_Type) {
    Py_ssize_t n = PySequence_Fast_GET_SIZE(o);
    PyObject** items = PySequence_Fast_ITEMS(o);
    if (!r.budget.step(n)) {
      r.pure = false;
      return;
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
      inspect_tree(items[i], 1, r, depth + 1, false);
      if (!r.pure) return;
    }
    return;
  }
  r.pure = false;
}

bool store_plain(py::handle self, PyObject* parent, PyObject* name, PyObject* value,
                 py::object& monitor, bool& committing) {
  py::object keys = self.attr("_keys");
  if (Py_TYPE(keys.ptr()) != &PyList_Type) return false;
  PyObject* current = PyObject_GetAttr(parent, name);
  if (!current) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    committing = true;
    py::setattr(self, "monitor_groups", monitor);
    oc::check(PyObject_SetAttr(parent, name, value));
    oc::check(PyList_Append(keys.ptr(), name));
    return true;
  }
  bool both_text = PyUnicode_Check(current) && PyUnicode_Check(value);
  Py_DECREF(current);
  if (!both_text) return false;
  committing = true;
  py::setattr(self, "monitor_groups", monitor);
  oc::check(PyObject_SetAttr(parent, name, value));
  return true;
}

}  // namespace fast
}  // namespace maker
