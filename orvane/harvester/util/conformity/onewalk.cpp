// Validate with the defaults and fallbacks of wildcard levels in one walk:
// each level's puts are validated as items after its own, while the level is
// in the cache, and no level is copied first. The walk gives the result the
// two steps give (puts into a copy-on-write tree, then validation) only
// where it can see everything they do: it reads exact dictionaries with text
// keys, builtin leaves and our own exact nodes, runs no code of anybody
// else's, and gives up, leaving no trace, at anything else (an error, a key
// of another type, a subclass, a node kind it does not follow).
#include "engine.hpp"

#include <algorithm>

namespace schema_engine {

namespace {

using oc::same_text;

struct GiveUp {};

// One text key put into every dictionary one level below `prefix`.
struct Put {
  PyObject* key;    // borrowed from the collected tree
  PyObject* value;  // borrowed from the collected tree or the data
};

struct Level {
  std::vector<PyObject*> prefix;  // texts, borrowed from the schema
  std::vector<Put> defaults, fallbacks;
};

bool text_keys(PyObject* d) {
  PyObject *k, *v;
  Py_ssize_t pos = 0;
  while (PyDict_Next(d, &pos, &k, &v))
    if (!PyUnicode_CheckExact(k)) return false;
  return true;
}

PyObject* item_of(PyObject* d, PyObject* key) {
  PyObject* v = PyDict_GetItemWithError(d, key);
  if (!v && PyErr_Occurred()) throw py::error_already_set();
  return v;
}

struct Walk {
  std::vector<Level> levels;
  std::vector<PyObject*> chain;  // the data keys from the root, borrowed
  oc::StepBudget budget;         // a long walk is left to the general path, which polls

  // A put path of the form (texts..., Any, text) with a leaf value.
  bool add(PyObject* path, PyObject* value, bool fallback) {
    if (!PyTuple_Check(path) || PyDict_Check(value) || PyList_Check(value)) return false;
    Py_ssize_t n = PyTuple_GET_SIZE(path);
    if (n < 2 || Py_TYPE(PyTuple_GET_ITEM(path, n - 2)) != T_Any) return false;
    PyObject* key = text_element(PyTuple_GET_ITEM(path, n - 1));
    if (!key) return false;
    std::vector<PyObject*> prefix;
    for (Py_ssize_t i = 0; i + 2 < n; ++i) {
      PyObject* t = text_element(PyTuple_GET_ITEM(path, i));
      if (!t) return false;
      prefix.push_back(t);
    }
    Level* lv = nullptr;
    for (Level& l : levels)
      if (l.prefix.size() == prefix.size() &&
          std::equal(prefix.begin(), prefix.end(), l.prefix.begin(), same_text))
        lv = &l;
    if (!lv) {
      levels.push_back({prefix, {}, {}});
      lv = &levels.back();
    }
    // a key put twice into one level (the steps let the later put decide)
    // is not followed
    for (auto* puts : {&lv->defaults, &lv->fallbacks})
      for (Put& p : *puts)
        if (same_text(p.key, key)) return false;
    (fallback ? lv->fallbacks : lv->defaults).push_back({key, value});
    return true;
  }

  // The level whose puts go into the dictionary at the chain, if any.
  Level* level_here() {
    for (Level& l : levels)
      if (chain.size() == l.prefix.size() + 1 &&
          std::equal(l.prefix.begin(), l.prefix.end(), chain.begin(), same_text))
        return &l;
    return nullptr;
  }

  // A dictionary at the chain that is not walked as a level: nothing may be
  // put into it or beneath it.
  void no_puts_below(PyObject* v) {
    if (!PyDict_Check(v) || !PyDict_GET_SIZE(v)) return;
    for (Level& l : levels) {
      if (chain.size() > l.prefix.size() + 1) continue;
      size_t m = std::min(chain.size(), l.prefix.size());
      if (std::equal(chain.begin(), chain.begin() + m, l.prefix.begin(), same_text)) throw GiveUp();
    }
  }

  // A copy made as `rebuild` makes it, of containers whose copying runs no
  // code: exact dictionaries with text or integer keys, exact lists.
  void copyable(PyObject* o) {
    if (PyDict_CheckExact(o)) {
      oc::RecursionGuard guard(" in schema rebuild");
      PyObject *k, *v;
      Py_ssize_t pos = 0;
      while (PyDict_Next(o, &pos, &k, &v)) {
        if (!budget.step() || (!PyUnicode_CheckExact(k) && !PyLong_CheckExact(k))) throw GiveUp();
        copyable(v);
      }
    } else if (PyList_CheckExact(o)) {
      oc::RecursionGuard guard(" in schema rebuild");
      if (!budget.step(PyList_GET_SIZE(o))) throw GiveUp();
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(o); ++i) copyable(PyList_GET_ITEM(o, i));
    } else if (PyDict_Check(o) || PyList_Check(o)) {
      throw GiveUp();
    }
  }

  // value_test
  PyObject* value(PyObject* sv, PyObject* v, bool cow) {
    bool nonempty = (PyDict_Check(v) && PyDict_GET_SIZE(v)) || (PyList_Check(v) && PyList_GET_SIZE(v));
    if (!cow || !nonempty || (PyDict_Check(v) && PyDict_Check(sv))) return wrap(sv, v, cow);
    no_puts_below(v);
    copyable(v);
    py::object copy = oc::steal(rebuild(v, true));
    return wrap(sv, copy.ptr(), false);
  }

  // vwrap, for the schema values a plain schema holds
  PyObject* wrap(PyObject* sv, PyObject* v, bool cow) {
    PyTypeObject* t = Py_TYPE(sv);
    if (t == T_Any) {
      no_puts_below(v);
      return Py_NewRef(v);
    }
    if (t == T_Schema || t == T_Default || t == T_Fallback) return vnode(sv, v, cow);
    if (t == &PyType_Type && is_basic(sv)) {
      // a false test would read the value's __class__
      if (!PyObject_TypeCheck(v, (PyTypeObject*)sv)) throw GiveUp();
      no_puts_below(v);
      return Py_NewRef(v);
    }
    if (t == &PyDict_Type) return level(sv, v, cow);
    throw GiveUp();
  }

  PyObject* vnode(PyObject* node, PyObject* v, bool cow) {
    oc::RecursionGuard guard(" in schema validation");
    VKind k = vkind(node);
    if (k == VK_DEFAULT && v == Py_None) {
      PyObject* idict = oc::instance_dict(node);
      PyObject* d = idict ? item_of(idict, s_default) : nullptr;
      if (!d) throw GiveUp();
      return Py_NewRef(d);
    }
    if (k != VK_SCHEMA && k != VK_DEFAULT) throw GiveUp();
    return node_value(node, v, cow);
  }

  // node_validate: the node's own attributes, as the general path reads them
  // on success
  PyObject* node_value(PyObject* node, PyObject* v, bool cow) {
    PyObject* idict = oc::instance_dict(node);
    if (!idict) throw GiveUp();
    PyObject* sv = item_of(idict, s_schema);
    PyObject* st = item_of(idict, s_schemaType);
    PyObject* path = item_of(idict, s_path);
    if (!sv || st != (PyObject*)Py_TYPE(sv) || !path || !PyList_CheckExact(path)) throw GiveUp();
    if (PyDict_CheckExact(sv)) {
      // a success empties a list of missing keys left by an earlier failure
      PyObject* missed = item_of(idict, s_missed);
      if (!missed || (PyList_Check(missed) && PyList_GET_SIZE(missed))) throw GiveUp();
    }
    return wrap(sv, v, cow);
  }

  // The dictionary branch over an exact dictionary with text keys, then the
  // level's puts as further items.
  PyObject* level(PyObject* schema, PyObject* data, bool cow) {
    if (!PyDict_CheckExact(data)) throw GiveUp();
    oc::RecursionGuard guard(" in schema validation");
    std::shared_ptr<SchemaInfo> info = schema_info(schema);
    py::object valid = oc::steal(PyDict_New());
    size_t nkeys = info->keys.size();
    char cov_small[64];
    std::vector<char> cov_big;
    char* coverage = cov_small;
    if (nkeys > sizeof cov_small) {
      cov_big.assign(nkeys, 0);
      coverage = cov_big.data();
    } else {
      std::fill(cov_small, cov_small + nkeys, 0);
    }
    PyObject *k, *v;
    Py_ssize_t pos = 0;
    bool leaf = false;
    while (PyDict_Next(data, &pos, &k, &v)) {
      if (!budget.step() || !PyUnicode_CheckExact(k)) throw GiveUp();
      leaf = leaf || is_leaf(v);
      item(*info, coverage, valid.ptr(), k, v, cow);
    }
    // a dictionary of the wildcard gets a put it lacks when one of its values
    // is a leaf (with the defaults in, for the fallbacks: the same test, as
    // defaults are leaves); keys of one level are distinct
    Level* lv = leaf ? level_here() : nullptr;
    if (lv)
      for (auto* puts : {&lv->defaults, &lv->fallbacks})
        for (Put& p : *puts)
          if (!item_of(data, p.key)) item(*info, coverage, valid.ptr(), p.key, p.value, cow);
    for (size_t i = 0; i < nkeys; ++i)
      if (info->required[i] && !coverage[i]) throw GiveUp();
    return valid.release().ptr();
  }

  // One item of a level: the listed key, or the first schema key in
  // priority order that takes it.
  void item(SchemaInfo& info, char* coverage, PyObject* valid, PyObject* k, PyObject* v, bool cow) {
    PyObject* hit = item_of(info.index.ptr(), k);
    if (hit) {
      long idx = PyLong_AsLong(hit);
      put_valid(valid, k, info.values[idx], v, cow);
      coverage[idx] = 1;
      return;
    }
    PyObject* lits = PyDict_GET_SIZE(info.literals.ptr()) ? item_of(info.literals.ptr(), k) : nullptr;
    bool direct = !lits && info.text_direct;
    size_t j0 = direct ? (size_t)info.any_pos : 0;
    for (size_t j = j0; j < info.sorted.size(); ++j) {
      const Entry& en = info.sorted[j];
      if (!(direct && j == j0)) {
        if (en.text_skip) {
          if (!literal_hit(lits, j)) continue;
        } else if (Py_TYPE(en.key) != T_Any) {
          throw GiveUp();
        }
      }
      put_valid(valid, k, en.value, v, cow);
      coverage[en.idx] = 1;
      return;
    }
    throw GiveUp();  // an unsupported key
  }

  void put_valid(PyObject* valid, PyObject* k, PyObject* sv, PyObject* v, bool cow) {
    chain.push_back(k);
    py::object r = oc::steal(value(sv, v, cow));
    chain.pop_back();
    oc::check(PyDict_SetItem(valid, k, r.ptr()));
  }
};

// A leaf of plain data at a path of texts that is not a container, or null.
PyObject* plain_leaf(PyObject* data, PyObject* src) {
  if (!PyTuple_CheckExact(src) || !PyTuple_GET_SIZE(src)) return nullptr;
  PyObject* cur = data;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(src); ++i) {
    PyObject* el = PyTuple_GET_ITEM(src, i);
    if (!PyUnicode_CheckExact(el) || !PyDict_CheckExact(cur) || !text_keys(cur)) return nullptr;
    cur = item_of(cur, el);
    if (!cur) return nullptr;
  }
  return PyDict_Check(cur) || PyList_Check(cur) ? nullptr : cur;
}

}  // namespace

PyObject* one_walk(PyObject* node, PyObject* dflt, PyObject* fb, PyObject* data) {
  try {
    Walk w;
    std::vector<PyObject*> path;
    std::vector<std::pair<py::object, py::object>> nested, leaves, pairs;
    schema_leaves(dflt, path, nested, nullptr);
    for (auto& pv : nested) value_leaves(pv.first.ptr(), pv.second.ptr(), leaves);
    for (auto& pv : leaves)
      if (!w.add(pv.first.ptr(), pv.second.ptr(), false)) return nullptr;
    if (PyDict_Check(fb) && PyDict_GET_SIZE(fb)) {
      schema_leaves(fb, path, pairs, nullptr);
      for (auto& pv : pairs) {
        if (Py_TYPE(pv.second.ptr()) != T_Fallback) return nullptr;
        PyObject* idict = oc::instance_dict(pv.second.ptr());
        PyObject* src = idict ? item_of(idict, s_fallback) : nullptr;
        PyObject* value = src ? plain_leaf(data, src) : nullptr;
        if (!value || !w.add(pv.first.ptr(), value, true)) return nullptr;
      }
    }
    return w.node_value(node, data, true);
  } catch (GiveUp&) {
    return nullptr;
  } catch (py::error_already_set&) {
    return nullptr;  // the general path meets it again
  }
}

}  // namespace schema_engine
