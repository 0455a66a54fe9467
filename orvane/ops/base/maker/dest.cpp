// orvane.ops.base.maker: destination building and merging. The deep copy
// of parser output, _merge_dict, CmdDict's tags (keep_going,
// _list_to_dict), and Leaf._build_dest, which turns a walk's value or
// branches into the dict stored under the destination path and folds the
// branches into one.
#include "maker.hpp"

namespace maker {

// ---------------------------------------------------------------- deep copies

// copy.deepcopy(obj, memo) with the common kinds of parser output done here:
// plain dicts, lists and tuples, CmdDicts and atoms. Anything else goes to
// copy.deepcopy with the same memo, so shared objects stay shared.
py::object deep(py::handle obj, py::dict& memo, py::handle cmddict_cls, bool quiet) {
  PyObject* o = obj.ptr();
  PyTypeObject* t = Py_TYPE(o);
  if (o == Py_None || t == &PyUnicode_Type || t == &PyLong_Type || t == &PyBool_Type ||
      t == &PyFloat_Type || t == &PyBytes_Type || PyType_Check(o)) {
    return oc::borrow(o);
  }
  oc::RecursionGuard guard(" in deepcopy");
  py::object id = oc::steal(PyLong_FromVoidPtr(o));
  PyObject* seen = PyDict_GetItemWithError(memo.ptr(), id.ptr());
  if (seen) return oc::borrow(seen);
  if (PyErr_Occurred()) throw py::error_already_set();
  if (t == &PyDict_Type) {
    py::object out = oc::steal(PyDict_New());
    oc::check(PyDict_SetItem(memo.ptr(), id.ptr(), out.ptr()));
    PyObject *k, *v;
    Py_ssize_t pos = 0;
    while (PyDict_Next(o, &pos, &k, &v)) {
      py::object key = oc::borrow(k), value = oc::borrow(v);
      if (!quiet) oc::poll_signals();
      py::object ck = deep(key, memo, cmddict_cls, quiet);
      py::object cv = deep(value, memo, cmddict_cls, quiet);
      oc::check(PyDict_SetItem(out.ptr(), ck.ptr(), cv.ptr()));
    }
    return out;
  }
  if (t == &PyList_Type) {
    py::object out = oc::steal(PyList_New(0));
    oc::check(PyDict_SetItem(memo.ptr(), id.ptr(), out.ptr()));
    // polled before the size is read again
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(o); ++i, (void)(quiet || oc::poll_signals())) {
      py::object item = oc::borrow(PyList_GET_ITEM(o, i));
      oc::check(PyList_Append(out.ptr(), deep(item, memo, cmddict_cls, quiet).ptr()));
    }
    return out;
  }
  if ((PyObject*)t == cmddict_cls.ptr()) {
    py::tuple none;
    py::object out = oc::steal(t->tp_new(t, none.ptr(), nullptr));
    oc::check(PyDict_SetItem(memo.ptr(), id.ptr(), out.ptr()));
    py::object state = oc::steal(PyObject_GenericGetDict(o, nullptr));
    py::object own = oc::steal(PyObject_GenericGetDict(out.ptr(), nullptr));
    if (PyDict_GET_SIZE(state.ptr())) {
      own.attr("update")(deep(state, memo, cmddict_cls, quiet));
    }
    py::list items = oc::steal(PySequence_List(oc::steal(PyDict_Items(o)).ptr()));
    for (py::handle kv : items) {
      if (!quiet) oc::poll_signals();
      py::object k = deep(PyTuple_GET_ITEM(kv.ptr(), 0), memo, cmddict_cls, quiet);
      py::object v = deep(PyTuple_GET_ITEM(kv.ptr(), 1), memo, cmddict_cls, quiet);
      oc::check(PyObject_SetItem(out.ptr(), k.ptr(), v.ptr()));
    }
    return out;
  }
  return oc::borrow(s_stdlib_deepcopy)(obj, memo);
}

// copy.deepcopy(obj) through the module's `copy`, fast when it is the stdlib's.
py::object deepcopy(py::handle obj) {
  py::object fn = g_copy().attr("deepcopy");
  if (fn.ptr() != s_stdlib_deepcopy) return fn(obj);
  py::dict memo;
  py::object cls = g_CmdDict();
  return deep(obj, memo, cls);
}

// ---------------------------------------------------------------- merging and tags

py::object merge_dict(py::handle, oc::Args& a) {
  py::handle A = a[0], Bd = a[1];
  py::object path = a[2].is_none() ? py::object(py::list()) : oc::borrow(a[2].ptr());
  PyObject* s_leaf_dict = OC_STR("leaf_dict");
  py::list keys = oc::steal(PySequence_List(Bd.ptr()));
  for (py::handle key : keys) {
    oc::poll_signals();
    py::object bv = Bd[key];
    if (has(A, key)) {
      py::object av = A[key];
      if (is_dict(av) && is_dict(bv)) {
        py::object sub = oc::steal(PySequence_List(path.ptr()));
        sub.attr("append")(py::str(key));
        g_merge_dict()(av, bv, sub);
      } else {
        if (!equal(av, bv)) {
          raise_text(PyExc_Exception,
                     format("{} cannot be merged as it already exists with type {}.",
                            {key, type_of(av)}));
        }
      }
    } else {
      oc::check(PyObject_SetItem(A.ptr(), key.ptr(), bv.ptr()));
      py::object bl = oc::getattr(Bd, s_leaf_dict);
      if (has(bl, key)) {
        py::object al = oc::getattr(A, s_leaf_dict);
        oc::check(PyObject_SetItem(al.ptr(), key.ptr(), bl[key].ptr()));
      }
    }
  }
  return oc::borrow(A.ptr());
}

py::object cmddict_init(py::handle self, oc::Args& a) {
  py::object init = oc::borrow((PyObject*)&PyDict_Type).attr("__init__");
  py::tuple args = py::make_tuple(oc::borrow(self.ptr())) + a.varargs();
  oc::check(PyObject_Call(init.ptr(), args.ptr(), a.varkw().ptr()));
  py::setattr(self, "leaf_dict", py::dict());
  return py::none();
}

py::object keep_going(py::handle, oc::Args& a) {
  py::object cmd = oc::borrow(a[1].ptr());
  py::object result = g_CmdDict()(oc::borrow(a[0].ptr()));
  py::object leaf_dict = result.attr("leaf_dict");
  py::list items = oc::steal(PySequence_List(result.attr("items")().ptr()));
  for (py::handle kv : items) {
    oc::poll_signals();
    py::object k = kv[py::int_(0)], v = kv[py::int_(1)];
    if (is_dict(v)) {
      result[k] = g_keep_going()(v, cmd);
    } else {
      leaf_dict[k] = cmd;
    }
  }
  return result;
}

py::object list_to_dict(py::handle, oc::Args& a) {
  py::object output = oc::borrow(a[1].ptr()), cmd = oc::borrow(a[2].ptr());
  py::object ret = g_CmdDict()();
  py::object iter = oc::steal(PyObject_GetIter(a[0].ptr()));
  while (PyObject* raw = PyIter_Next(iter.ptr())) {
    py::object keys = oc::steal(raw);
    oc::poll_signals();
    py::object level = ret;
    Py_ssize_t m = length(keys);
    for (Py_ssize_t j = 0; j < m; ++j) {
      oc::poll_signals();
      py::object key = keys[py::int_(j)];
      if (j < m - 1) {
        if (!has(level, key)) level[key] = g_CmdDict()();
        level = level[key];
      } else if (is_dict(output)) {
        level[key] = g_keep_going()(output, cmd);
      } else {
        level[key] = output;
        level.attr("leaf_dict")[key] = cmd;
      }
    }
  }
  if (PyErr_Occurred()) throw py::error_already_set();
  return ret;
}

// ---------------------------------------------------------------- Leaf._build_dest

// The fold `merged = _merge_dict(copy, merged)` over per-branch results, in
// one pass: walking from the newest result to the oldest, a key already
// present keeps the newer value (dicts are merged the same way, level by
// level) and a new key is appended with its tag. Gives the fold's keys,
// order, values and tags without its quadratic re-merging. Returns null
// when two values clash, so the caller folds and raises the fold's error.
bool merge_level(py::list& ds, PyObject* s_leaf_dict) {
  oc::RecursionGuard guard(" in _merge_dict");
  Py_ssize_t k = PyList_GET_SIZE(ds.ptr());
  py::handle N = PyList_GET_ITEM(ds.ptr(), k - 1);
  if (!PyDict_Check(N.ptr())) return false;
  py::object nl = oc::getattr(N, s_leaf_dict);
  py::dict pending;  // key -> [newest dict, older dicts...]
  for (Py_ssize_t j = k - 2; j >= 0; --j) {
    oc::poll_signals();
    py::handle D = PyList_GET_ITEM(ds.ptr(), j);
    if (!PyDict_Check(D.ptr())) return false;
    py::object dl = oc::getattr(D, s_leaf_dict);
    if (!PyDict_Check(dl.ptr())) return false;
    py::list items = oc::steal(PySequence_List(oc::steal(PyDict_Items(D.ptr())).ptr()));
    for (py::handle kv : items) {
      oc::poll_signals();
      py::handle key = PyTuple_GET_ITEM(kv.ptr(), 0);
      py::handle v = PyTuple_GET_ITEM(kv.ptr(), 1);
      // a key's __eq__ may change any of these dicts: hold what is read
      py::object cur = oc::borrow(PyDict_GetItemWithError(N.ptr(), key.ptr()));
      if (!cur) {
        if (PyErr_Occurred()) throw py::error_already_set();
        oc::check(PyDict_SetItem(N.ptr(), key.ptr(), v.ptr()));
        py::object tag = oc::borrow(PyDict_GetItemWithError(dl.ptr(), key.ptr()));
        if (tag) {
          oc::check(PyObject_SetItem(nl.ptr(), key.ptr(), tag.ptr()));
        } else if (PyErr_Occurred()) {
          throw py::error_already_set();
        }
        continue;
      }
      if (PyDict_Check(cur.ptr()) && PyDict_Check(v.ptr())) {
        py::object group = oc::borrow(PyDict_GetItemWithError(pending.ptr(), key.ptr()));
        if (!group) {
          if (PyErr_Occurred()) throw py::error_already_set();
          group = py::list();
          oc::check(PyList_Append(group.ptr(), cur.ptr()));
          pending[key] = group;
        }
        oc::check(PyList_Append(group.ptr(), v.ptr()));
      } else if (!equal(cur, v)) {
        return false;
      }
    }
  }
  for (auto item : pending) {
    oc::poll_signals();
    py::list group = py::reinterpret_borrow<py::list>(item.second);
    group.attr("reverse")();  // oldest first, newest last
    if (!merge_level(group, s_leaf_dict)) return false;
  }
  return true;
}

py::object merge_newest_first(py::list& copies) {
  static PyObject* s_leaf_dict = oc::intern("leaf_dict");
  py::list ds = copies;
  Py_ssize_t k = PyList_GET_SIZE(ds.ptr());
  for (Py_ssize_t j = 0; j < k; ++j) {
    oc::poll_signals();
    PyObject* d = PyList_GET_ITEM(ds.ptr(), j);
    if (!PyDict_Check(d) || !PyObject_HasAttr(d, s_leaf_dict)) return py::object();
  }
  if (!merge_level(ds, s_leaf_dict)) return py::object();
  return oc::borrow(PyList_GET_ITEM(ds.ptr(), k - 1));
}

// A branch's value: its output, or for a marker branch the key it recorded.
py::object branch_value(py::handle branch) {
  py::object out = branch.attr("output");
  bool marker = equal(out, s_remove);
  if (!marker) return out;
  return branch.attr("key")[py::int_(-1)];
}

// The branches a walk produced, side by side: each branch's value, the keys
// gathered for its destination path, and the branch record itself.
struct Branches {
  py::list values, key_lists, branch_list;
};

// Drops from the collection the branches whose key for `part`'s group the
// pattern (or the callable it names) refuses.
void filter_branches(py::handle items, py::handle part, py::handle callables) {
  py::object pattern = compile_part(part, PyExc_ValueError, "'{}' is not a valid regex expression");
  py::object var = first_group(pattern);
  py::list keep;
  py::list current = oc::steal(PySequence_List(items.ptr()));
  for (py::handle branch : current) {
    oc::poll_signals();
    py::object variables = branch.attr("variables");
    if (!has(variables, var)) {
      raise_text(PyExc_ValueError,
                 format("'{}' is not in the possible group of choice: '{}'", {var, variables}));
    }
    py::object index = variables.attr("index")(var);
    py::object key = branch.attr("key")[index];
    py::list refs = placeholders(part);
    bool passes;
    if (PyList_GET_SIZE(refs.ptr()) == 1) {
      callable_named(callables, PyList_GET_ITEM(refs.ptr(), 0));
      passes = !key.is_none();
    } else {
      passes = pattern_matches(pattern, key);
    }
    if (passes) keep.append(branch);
  }
  // drop the refused branches from the collection itself
  oc::check(PySequence_SetSlice(items.ptr(), 0, PY_SSIZE_T_MAX, keep.ptr()));
}

// One entry for a plain walk result; for branch records, the branches the
// destination patterns accept.
void collect_branches(Branches& br, py::handle dest, py::handle output, bool is_options,
                      py::handle callables) {
  if (!is_options) {
    br.values.append(output);
    br.key_lists.append(py::list());
    return;
  }
  py::object items = output.attr("items");
  if (length(items) == 0) {
    raise_text(PyExc_Exception, format("No matching output for '{}'", {dest}));
  }
  for (py::handle part : py::reinterpret_borrow<py::iterable>(dest)) {
    oc::poll_signals();
    if (starts(part, "(?")) filter_branches(items, part, callables);
  }
  for (py::handle branch : items) {
    oc::poll_signals();
    br.values.append(branch.attr("output"));
    br.key_lists.append(py::list());
    br.branch_list.append(branch);
  }
}

// The value stored when the destination path is only the attribute name.
py::object value_without_path(py::handle output, bool is_options) {
  if (!is_options) return oc::borrow(output.ptr());
  Py_ssize_t nb = length(output.attr("items"));
  if (nb > 1) {
    oc::raise_exc(g_InvalidDest()(
        py::str("The output contains more than 1 branch, but no regex was provided in the dest")));
  }
  return branch_value(output.attr("items")[py::int_(0)]);
}

// What the walk along the destination parts yields: one tagged dict per
// branch, and the values of marker branches with no key above them.
struct Placed {
  py::list results, bare;
};

struct DestContext {
  py::object action, cmd, parent, list_to_dict;
};

// A pattern part: each branch contributes the key its group recorded.
void place_pattern_part(const DestContext& c, Branches& br, Placed& out, py::handle part,
                        bool last) {
  py::object pattern = compile_part(part, PyExc_Exception, "'{}' is not a valid regex expression");
  py::object var = first_group(pattern);
  Py_ssize_t nb = PyList_GET_SIZE(br.branch_list.ptr());
  for (Py_ssize_t b = 0; b < nb; ++b) {
    oc::poll_signals();
    py::handle branch = PyList_GET_ITEM(br.branch_list.ptr(), b);
    py::list keys = py::reinterpret_borrow<py::list>(PyList_GET_ITEM(br.key_lists.ptr(), b));
    py::object variables = branch.attr("variables");
    py::object key = branch.attr("key")[variables.attr("index")(var)];
    py::object bout = branch.attr("output");
    if (!last) {
      keys.append(key);
    } else if (equal(bout, s_remove)) {
      if (PyList_GET_SIZE(keys.ptr()) == 0) {
        out.bare.append(c.action(key));
      } else {
        out.results.append(c.list_to_dict(py::make_tuple(keys), c.action(key), c.cmd));
      }
    } else {
      keys.append(key);
      out.results.append(c.list_to_dict(py::make_tuple(keys), c.action(bout), c.cmd));
    }
  }
}

// A literal (or `{self.x}`) part: the same key for every branch.
void place_literal_part(const DestContext& c, Branches& br, Placed& out, py::handle part,
                        bool last) {
  py::object text = starts(part, "{")
                        ? py::object(oc::borrow(part.ptr()).attr("format")(py::arg("self") = c.parent))
                        : oc::borrow(part.ptr());
  Py_ssize_t nk = PyList_GET_SIZE(br.key_lists.ptr());
  for (Py_ssize_t b = 0; b < nk; ++b) {
    oc::poll_signals();
    py::list keys = py::reinterpret_borrow<py::list>(PyList_GET_ITEM(br.key_lists.ptr(), b));
    keys.append(text);
    if (last) {
      out.results.append(c.list_to_dict(py::make_tuple(keys),
                                        c.action(oc::borrow(PyList_GET_ITEM(br.values.ptr(), b))),
                                        c.cmd));
    }
  }
}

// Values with no key above them: one value, or equal ones, or a conflict.
py::object single_bare_value(const Placed& out, py::handle last_part) {
  py::object first = oc::borrow(PyList_GET_ITEM(out.bare.ptr(), 0));
  bool same = PyList_GET_SIZE(out.results.ptr()) == 0;
  for (py::handle v : out.bare) {
    oc::poll_signals();
    if (!same) break;
    same = equal(first, v);
  }
  if (!same) {
    raise_text(PyExc_Exception, format("{} cannot be merged as it already exists with type {}.",
                                       {last_part, type_of(first)}));
  }
  return first;
}

// Deep copies of the per-branch results (a result that cannot be copied is
// used as it is).
py::list copies_of(const py::list& results) {
  py::list copies;
  for (py::handle result : results) {
    oc::poll_signals();
    try {
      copies.append(deepcopy(result));
    } catch (py::error_already_set& e) {
      if (!ordinary(e)) throw;
      copies.append(result);
    }
  }
  return copies;
}

// The per-branch results folded into one, newest taking precedence.
py::object merge_results(const py::list& results) {
  py::object merge = g_merge_dict();
  if (merge.ptr() == s_merge_dict && PyList_GET_SIZE(results.ptr()) > 0) {
    py::list copies = copies_of(results);
    py::object fast = merge_newest_first(copies);
    if (fast) return fast;
  }
  // Fold the branches one by one: each newer result takes the merged ones
  // (this also raises the fold's own error for clashing values).
  py::object merged = py::dict();
  for (py::handle copy : copies_of(results)) {
    oc::poll_signals();
    merged = merge(copy, merged);
  }
  return merged;
}

py::object leaf_build_dest(py::handle self, oc::Args& a) {
  py::handle dest = a[0];
  py::object output = oc::borrow(a[1].ptr());
  DestContext c;
  c.action = self.attr("action");
  c.cmd = self.attr("cmd");
  py::object callables = self.attr("callables");
  c.parent = self.attr("parent");
  py::object options_cls = g_AttributesOptions();
  bool is_options = oc::check(PyObject_IsInstance(output.ptr(), options_cls.ptr())) != 0;

  Branches br;
  collect_branches(br, dest, output, is_options, callables);
  if (length(dest) == 0) return c.action(value_without_path(output, is_options));
  // A marker branch stores the key it recorded, never the marker itself.
  if (is_options) {
    Py_ssize_t nv = PyList_GET_SIZE(br.values.ptr());
    for (Py_ssize_t b = 0; b < nv; ++b) {
      oc::poll_signals();
      PyList_SetItem(br.values.ptr(), b,
                     branch_value(PyList_GET_ITEM(br.branch_list.ptr(), b)).release().ptr());
    }
  }

  Placed out;
  c.list_to_dict = g_list_to_dict();
  // the parts dest yields, however long it says it is
  py::list dparts = oc::steal(PySequence_List(dest.ptr()));
  Py_ssize_t n = PyList_GET_SIZE(dparts.ptr());
  for (Py_ssize_t i = 0; i < n; ++i) {
    oc::poll_signals();
    py::handle part = PyList_GET_ITEM(dparts.ptr(), i);
    bool last = i == n - 1;
    if (!starts(part, "(?")) {
      place_literal_part(c, br, out, part, last);
      continue;
    }
    if (!is_options) {
      // A plain walk result has no recorded keys to fill the pattern with; the
      // pattern is compiled first, so a faulty one reports its own error.
      first_group(compile_part(part, PyExc_Exception, "'{}' is not a valid regex expression"));
      raise_text(PyExc_LookupError,
                 format("'{}' has no matching group in a source path without patterns", {part}));
    }
    place_pattern_part(c, br, out, part, last);
  }
  if (PyList_GET_SIZE(out.bare.ptr()) > 0) return single_bare_value(out, dparts[py::int_(n - 1)]);
  return merge_results(out.results);
}
}  // namespace maker
