// Data trees: rebuilding a structure, the leaves of a schema and of a value,
// presence tests, wildcard expansion, and putting defaults and fallbacks into
// a rebuilt or copy-on-write tree.
#include "engine.hpp"

namespace schema_engine {

// ---------------------------------------------------------------- data trees

bool is_leaf(PyObject* o) {
  if (PyDict_Check(o)) return PyDict_GET_SIZE(o) == 0;
  if (PyList_Check(o)) return PyList_GET_SIZE(o) == 0;
  return true;
}

// The flatten-and-rebuild of a nested structure: non-empty dictionaries and
// lists become new plain ones; everything else (empty ones too) stays.
PyObject* rebuild(PyObject* o, bool quiet) {
  if (PyDict_Check(o) && PyDict_GET_SIZE(o)) {
    oc::RecursionGuard guard(" in schema rebuild");
    py::object d = oc::steal(PyDict_Copy(o));
    PyObject *k, *v;
    Py_ssize_t pos = 0;
    std::vector<std::pair<py::object, py::object>> inner;
    while (PyDict_Next(d.ptr(), &pos, &k, &v))
      if (!is_leaf(v)) inner.emplace_back(oc::borrow(k), oc::borrow(v));
    for (auto& kv : inner) {
      if (!quiet) oc::poll_signals();
      py::object r = oc::steal(rebuild(kv.second.ptr(), quiet));
      oc::check(PyDict_SetItem(d.ptr(), kv.first.ptr(), r.ptr()));
    }
    return d.release().ptr();
  }
  if (PyList_Check(o) && PyList_GET_SIZE(o)) {
    oc::RecursionGuard guard(" in schema rebuild");
    Py_ssize_t n = PyList_GET_SIZE(o);
    py::object l = oc::steal(PyList_New(0));
    // polled before the size is read again
    for (Py_ssize_t i = 0; i < n && i < PyList_GET_SIZE(o); ++i, (void)(quiet || oc::poll_signals())) {
      py::object r = oc::steal(rebuild(PyList_GET_ITEM(o, i), quiet));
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
  oc::check_stack(" in schema walk");  // as deep as the path is long
  py::object e = unwrap(PyTuple_GET_ITEM(path, i));
  if (is_any(e.ptr())) {
    PyObject *k, *v;
    Py_ssize_t pos = 0;
    while (PyDict_Next(node, &pos, &k, &v)) {
      py::object keep = oc::borrow(v);  // the look-ups below may run a key's __eq__
      oc::poll_signals();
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
  oc::check_stack(" in schema walk");  // d levels deep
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

// The exact text a path element stands for (itself, or what an exact
// Optional wraps, read as `nattr` reads it), or null.
PyObject* text_element(PyObject* el) {
  if (PyUnicode_CheckExact(el)) return el;
  if (Py_TYPE(el) != T_Optional) return nullptr;
  PyObject* idict = oc::instance_dict(el);
  if (!idict) return nullptr;
  PyObject* v = PyDict_GetItemWithError(idict, s_schema);
  if (!v && PyErr_Occurred()) throw py::error_already_set();
  return v && PyUnicode_CheckExact(v) ? v : nullptr;
}

// Whether `d` is a dictionary of text keys only that holds `key`: a look-up
// that runs nobody's compare.
static bool holds_text(PyObject* d, PyObject* key) {
  if (!PyDict_Check(d)) return false;
  PyObject *k, *v;
  Py_ssize_t pos = 0;
  while (PyDict_Next(d, &pos, &k, &v))
    if (!PyUnicode_CheckExact(k)) return false;
  PyObject* hit = PyDict_GetItemWithError(d, key);
  if (!hit && PyErr_Occurred()) throw py::error_already_set();
  return hit != nullptr;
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
  // with a work tree: found paths are put at once while nothing waits in
  // `pending` and the put runs no code of the data's keys
  Work* work = nullptr;
  PyObject* value = nullptr;
  Plan* pending = nullptr;

  void found(py::object tp) {
    if (work && pending->empty() && out.empty() && text_path(tp.ptr())) {
      insert(*work, tp.ptr(), value);
      return;
    }
    out.push_back(tp);
  }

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
      found(tp);
      return;
    }
    oc::check_stack(" in schema walk");  // as deep as the path is long
    PyObject* el = PyTuple_GET_ITEM(path, i);
    if (is_any(el)) {
      if (!node || !PyDict_Check(node)) return;
      std::vector<std::pair<py::object, py::object>> kids;
      // a last text key: a kid that holds it yields nothing, so its leaf
      // test (a read of its values) is skipped
      PyObject* last = i == n - 2 ? text_element(PyTuple_GET_ITEM(path, n - 1)) : nullptr;
      PyObject *k, *v;
      Py_ssize_t pos = 0;
      while (PyDict_Next(node, &pos, &k, &v)) {
        if (last && holds_text(v, last)) continue;
        if (leaf_at_depth(v, n - i - 1)) kids.emplace_back(oc::borrow(k), oc::borrow(v));
      }
      for (auto& kv : kids) {
        oc::poll_signals();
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

std::vector<py::object> expand_missing(PyObject* data, PyObject* path, Work* work, PyObject* value,
                                       Plan* pending) {
  Expander x{path, PyTuple_GET_SIZE(path), {}, py::object(), {}, work, value, pending};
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

// A key path of exact texts: putting at it runs nobody's hash or compare.
bool text_path(PyObject* t) {
  Py_ssize_t n = PyTuple_GET_SIZE(t);
  for (Py_ssize_t i = 0; i < n; ++i)
    if (!PyUnicode_CheckExact(PyTuple_GET_ITEM(t, i))) return false;
  return true;
}

// Plan `value` wherever `tree` lacks `path`: the concrete paths of a
// wildcard path, or the declared path itself.
// A list is placed as a copy each time: the schema's own default never
// reaches the result.
// With `put` (for callers whose later look-ups read nothing a put changes),
// a path is put as soon as it is found while nothing is planned before it:
// the same puts in the same order as planning them all first, but each
// while its dictionaries are still in the cache.
void plan(PyObject* tree, PyObject* path, PyObject* value, Plan& out, Work* put) {
  // the put value must be the one planning would rebuild: a leaf
  if (put && ((PyDict_Check(value) && PyDict_GET_SIZE(value)) || (PyList_Check(value) && PyList_GET_SIZE(value))))
    put = nullptr;
  if (path_dynamic(path)) {
    for (auto& cp : expand_missing(tree, path, put, value, &out)) out.emplace_back(cp, oc::steal(rebuild(value)));
  } else if (!present(tree, path, 0)) {
    if (put && out.empty() && text_path(path))
      insert(*put, path, value);
    else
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

}  // namespace schema_engine
