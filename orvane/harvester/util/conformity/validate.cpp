// Validation: a schema value against data through the node model without
// building the wrapper nodes (dispatch by schema kind, the dictionary branch,
// the combinators, ListOf and the call of an overridden validate).
#include "engine.hpp"

#include <algorithm>

namespace schema_engine {

// ---------------------------------------------------------------- validation core

VKind vkind(PyObject* node) {
  PyObject* v = oc::type_lookup(Py_TYPE(node), s_validate);
  if (v == V_Schema) return VK_SCHEMA;
  if (v == V_Default) return VK_DEFAULT;
  if (v == V_And) return VK_AND;
  if (v == V_Or) return VK_OR;
  if (v == V_Use) return VK_USE;
  if (v == V_ListOf) return VK_LISTOF;
  return VK_OTHER;
}

PyObject* vwrap(PyObject* sv, Frame& f, PyObject* data, Ctx& c, bool tr);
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

// Run `fn`; a SchemaMissingKeyError is merged into `missed` (made on the
// first one: most levels never need it) and reported as
// 1, any other SchemaError (when `swallow`) as 2, success as 0.
template <class F>
int guarded(F&& fn, py::object& missed, bool swallow, py::object& out) {
  try {
    out = fn();
    return 0;
  } catch (py::error_already_set& e) {
    if (error_matches(e, g_SchemaMissingKeyError)) {
      if (!missed) missed = oc::steal(PyList_New(0));
      merge_missing(e.value().ptr(), missed.ptr());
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

// Whether the sorted entry `j` is a text marker naming the key whose marker
// positions are `lit_hits`.
bool literal_hit(PyObject* lit_hits, size_t j) {
  bool hit = false;
  if (lit_hits)
    for (Py_ssize_t h = 0; h < PyList_GET_SIZE(lit_hits); ++h)
      if ((size_t)PyLong_AsSsize_t(PyList_GET_ITEM(lit_hits, h)) == j) hit = true;
  return hit;
}

// One call of the dictionary branch: the schema's cached entry, the data's
// items and what the steps below collect (valid pairs, covered schema keys,
// missing-key records of nested levels).
struct DictBranch {
  std::shared_ptr<SchemaInfo> info;
  Frame& f;
  PyObject* data;
  Ctx& c;
  py::object missed;  // missing-key records of nested levels, made on the first
  // filled by insertion, as a dictionary built in Python is: a presized one
  // would hold a larger table than the keys it ends with need
  py::object valid = oc::steal(PyDict_New());
  char cov_small[64];
  std::vector<char> cov_big;
  char* coverage = cov_small;

  DictBranch(std::shared_ptr<SchemaInfo> i, Frame& fr, PyObject* d, Ctx& cx)
      : info(std::move(i)), f(fr), data(d), c(cx) {
    size_t nkeys = info->keys.size();
    if (nkeys > sizeof cov_small) {
      cov_big.assign(nkeys, 0);
      coverage = cov_big.data();
    } else {
      std::fill(cov_small, cov_small + nkeys, 0);
    }
  }

  // The data's items, in priority order (plain keys keep the data's order).
  std::vector<std::pair<py::object, py::object>> items() {
    std::vector<std::pair<py::object, py::object>> out;
    PyObject *k, *v;
    Py_ssize_t pos = 0;
    bool plain = true;
    while (PyDict_Next(data, &pos, &k, &v))
      if (!PyUnicode_CheckExact(k) && !PyLong_CheckExact(k) && priority_of(k) != 1) plain = false;
    pos = 0;
    out.reserve(PyDict_GET_SIZE(data));
    while (PyDict_Next(data, &pos, &k, &v)) out.emplace_back(oc::borrow(k), oc::borrow(v));
    if (!plain)
      std::stable_sort(out.begin(), out.end(), [](auto& a, auto& b) {
        return priority_of(a.first.ptr()) < priority_of(b.first.ptr());
      });
    return out;
  }

  // The value `v` of data key `k` against schema value `sv` (key position
  // `idx`); 0 when it passed, with the result in `out`.
  int test_value(PyObject* k, PyObject* v, PyObject* sv, int idx, py::object& out) {
    Chain* chain = f.chain;
    size_t base = f.len;
    chain->push(k);
    int st;
    try {
      st = guarded([&] {
        Frame vf(chain, base + 1);
        return value_test(sv, vf, v, c);
      }, missed, false, out);
    } catch (...) {
      chain->pop();
      throw;
    }
    chain->pop();
    coverage[idx] = 1;
    return st;
  }

  // A data key the schema lists as it is.
  void test_listed(PyObject* k, PyObject* v, PyObject* hit) {
    int idx = (int)PyLong_AsLong(hit);
    py::object r;
    if (test_value(k, v, info->values[idx], idx, r) == 0)
      oc::check(PyDict_SetItem(valid.ptr(), k, r.ptr()));
  }

  // Any other data key: the schema's keys in priority order, the first whose
  // key test and value test pass.
  void test_by_schema_keys(PyObject* k, PyObject* v) {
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
        if (!literal_hit(lit_hits, j)) continue;
        mk = oc::borrow(k);
      }
      int st = mk ? 0 : guarded([&]() -> py::object {
        Frame kf(f.chain, f.len);
        PyObject* r = vwrap(en.key, kf, k, c, true);
        if (!r) return py::object();
        return oc::steal(r);
      }, missed, true, mk);
      if (st != 0 || !mk) continue;
      py::object mv;
      if (test_value(k, v, en.value, en.idx, mv) == 0) {
        oc::check(PyDict_SetItem(valid.ptr(), mk.ptr(), mv.ptr()));
        break;
      }
    }
  }

  // Required schema keys no data key covered, and the missing keys nested
  // levels reported, raised as one SchemaMissingKeyError; `node_missed` (a
  // real node's `missed` list) keeps the nested records or is emptied.
  void raise_missing(PyObject* node_missed) {
    size_t nkeys = info->keys.size();
    bool uncovered = false;
    for (size_t i = 0; i < nkeys; ++i)
      if (info->required[i] && !coverage[i]) uncovered = true;
    Py_ssize_t nmissed = missed ? PyList_GET_SIZE(missed.ptr()) : 0;
    if (uncovered || nmissed) {
      py::object mkeys = oc::steal(PyList_New(0));
      py::object mpaths = oc::steal(PyList_New(0));
      for (size_t i = 0; i < nkeys; ++i) {
        if (info->required[i] && !coverage[i]) {
          py::object s = oc::steal(PyObject_Str(info->keys[i]));
          oc::check(PyList_Append(mkeys.ptr(), s.ptr()));
          oc::check(PyList_Append(mpaths.ptr(), f.get()));
        }
      }
      for (Py_ssize_t i = 0; missed && i < PyList_GET_SIZE(missed.ptr()); ++i) {
        py::object rec = oc::borrow(PyList_GET_ITEM(missed.ptr(), i));  // its pop may run Python code
        py::object last = oc::call_method(rec, OC_STR("pop"));
        oc::check(PyList_Append(mkeys.ptr(), last.ptr()));
        oc::check(PyList_Append(mpaths.ptr(), rec.ptr()));
      }
      if (node_missed)
        oc::check(PyList_SetSlice(node_missed, 0, PY_SSIZE_T_MAX, missed ? missed.ptr() : nullptr));
      raise_call(g_SchemaMissingKeyError.get().ptr(), py::make_tuple(mpaths, mkeys, oc::borrow(c.command)));
    }
    if (node_missed && PyList_GET_SIZE(node_missed))
      oc::check(PyList_SetSlice(node_missed, 0, PY_SSIZE_T_MAX, nullptr));
  }

  // Data keys no schema key took: logged as a warning, or raised.
  void report_unsupported() {
    if (PyDict_GET_SIZE(valid.ptr()) >= PyDict_GET_SIZE(data)) return;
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
};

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
  DictBranch br(info, f, data, c);
  py::object data_keep = oc::borrow(data);
  for (auto& kv : br.items()) {
    oc::poll_signals();
    PyObject* k = kv.first.ptr();
    PyObject* hit = PyDict_GetItemWithError(info->index.ptr(), k);
    if (!hit && PyErr_Occurred()) throw py::error_already_set();
    if (hit)
      br.test_listed(k, kv.second.ptr(), hit);
    else
      br.test_by_schema_keys(k, kv.second.ptr());
  }
  br.raise_missing(node_missed);
  br.report_unsupported();
  return br.valid.release().ptr();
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
    py::object err = oc::fetch_error();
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
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(fast.ptr()); ++i, oc::poll_signals()) {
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
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(fast.ptr()); ++i, oc::poll_signals()) {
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
  py::object err = oc::fetch_error();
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
  // polled before the size is read again
  for (Py_ssize_t i = 0; i < n && i < PyList_GET_SIZE(data); ++i, oc::poll_signals()) {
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
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(errors.ptr()); ++i, oc::poll_signals()) {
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

}  // namespace schema_engine
