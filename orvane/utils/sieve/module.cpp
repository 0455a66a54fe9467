// orvane.utils.sieve: chainable filters over the leaf entries of a nested
// dictionary, value extraction, numeric comparisons and a query text.
//
// Every internal call a subclass (or an instance attribute) could replace
// goes through the instance; when the method found there is this module's
// own, the work is done inline instead, which is what keeps the filters
// linear and allocation-light.
#include <oc/oc.hpp>

#include <algorithm>
#include <cstring>
#include <memory>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace py = pybind11;

namespace {

oc::Global g_re, g_ast, g_Iterable, g_str_to_list, g_ListDict, g_IndexMarker, g_log, g_Sieve;

const char* const kCallPattern = "(?P<function>\\w+)\\((?P<arguments>[\\S\\s]+)?\\)";

// ------------------------------------------------------------ small helpers

inline py::object pybool(bool b) { return oc::borrow(b ? Py_True : Py_False); }
inline py::object pyint(Py_ssize_t i) { return oc::steal(PyLong_FromSsize_t(i)); }

PyObject* kw_contains_regex_icase;  // ("_contains", "regex", "ignore_case")
PyObject* kw_contains_regex;        // ("_contains", "regex")
PyObject* kw_ignore_case;           // ("ignore_case",)
PyObject* kw_ignore_case_key;       // ("ignore_case_key",)
PyObject* kw_ignore_case_value;     // ("ignore_case_value",)
PyObject* kw_key_indices;           // ("key_indices",)

// "{}".format(o)
py::object fmt1(const char* pattern, PyObject* o) {
  py::object text = oc::steal(PyObject_Format(o, nullptr));
  std::string p(pattern);
  size_t at = p.find("{}");
  return oc::steal(PyUnicode_FromFormat("%s%U%s", p.substr(0, at).c_str(), text.ptr(),
                                p.substr(at + 2).c_str()));
}

[[noreturn]] void raise_plain_from(py::object msg, py::error_already_set& cause) {
  py::object exc = oc::make_exc(py::handle(PyExc_Exception), msg);
  oc::raise_from(exc, oc::caught(cause));
}

void log_at(const char* level, py::object msg) { oc::call(oc::getattr(g_log().ptr(), oc::intern(level)).ptr(), {msg.ptr()}); }

// ------------------------------------------------------------ overridable methods

enum Method {
  M_ITER, M_CONTAINS, M_REGEX, M_LIST, M_IMFP, M_COLLECT, M_PAIR,
  M_EVAL, M_SUBDICT, M_FIND, M_RECONSTRUCT, M_INIT, M_COUNT
};
const char* const kMethodName[M_COUNT] = {
    "__iter__", "_contains", "_item_in_full_path_regex", "_contains_value_is_list",
    "_item_matched_full_path", "_index_collector", "_contains_key_value",
    "_evaluate_operator", "_subdict", "_find_item_value", "reconstruct", "__init__"};
PyMethodDef* g_def[M_COUNT];
PyObject* g_descr[M_COUNT];  // the descriptors as installed on the class

// What the one-entry rebuild of `_find_item_value` relies on, as loaded.
PyObject* g_orig_sieve;
PyObject* g_orig_listdict;
PyObject* g_orig_ld_append;
PyObject* g_orig_ld_reconstruct;
PyObject* g_entry_type;  // the type of the entries ListDict makes

bool is_own(PyObject* self, int m) {
  py::object f = oc::getattr(self, oc::intern(kMethodName[m]));
  return PyCFunction_Check(f.ptr()) && ((PyCFunctionObject*)f.ptr())->m_ml == g_def[m] &&
         PyCFunction_GET_SELF(f.ptr()) == self;
}

// The marker class of the loaded entry list when its markers were found to
// equal no builtin value, with the comparison methods it had then.
PyObject* g_plain_marker = nullptr;
PyObject* g_plain_marker_eq = nullptr;
PyObject* g_plain_marker_ne = nullptr;

// `exact` if it is that class with those methods still, else null.
PyTypeObject* plain_marker(PyTypeObject* exact) {
  if (!exact || (PyObject*)exact != g_plain_marker) return nullptr;
  py::object eq = oc::getattr((PyObject*)exact, OC_STR("__eq__")), ne = oc::getattr((PyObject*)exact, OC_STR("__ne__"));
  return eq.ptr() == g_plain_marker_eq && ne.ptr() == g_plain_marker_ne ? exact : nullptr;
}

// IndexMarker as bound now. Where its markers are known to equal no builtin
// value (`plain`), a marker against such a value needs no call into Python;
// otherwise the markers are asked.
struct Markers {
  py::object cls = g_IndexMarker();
  PyTypeObject* exact = PyType_Check(cls.ptr()) ? (PyTypeObject*)cls.ptr() : nullptr;
  PyTypeObject* plain = plain_marker(exact);

  bool is(PyObject* o) const {
    if (exact && Py_TYPE(o) == exact) return true;
    if (PyUnicode_CheckExact(o) && exact) return false;
    return oc::check(PyObject_IsInstance(o, cls.ptr())) != 0;
  }
  // builtin kinds whose equality never reaches into Python code
  enum Kind { TEXT, NUMBER, NONE, CONTAINER, OTHER };
  static Kind kind(PyObject* o) {
    PyTypeObject* t = Py_TYPE(o);
    if (t == &PyUnicode_Type) return TEXT;
    if (t == &PyLong_Type || t == &PyFloat_Type || t == &PyBool_Type) return NUMBER;
    if (o == Py_None) return NONE;
    if (t == &PyList_Type || t == &PyTuple_Type || t == &PyDict_Type) return CONTAINER;
    return OTHER;
  }
  static bool text_eq(PyObject* a, PyObject* b) {
    Py_hash_t ha = ((PyASCIIObject*)a)->hash, hb = ((PyASCIIObject*)b)->hash;
    if (ha != -1 && hb != -1 && ha != hb) return false;
    Py_ssize_t n = PyUnicode_GET_LENGTH(a);
    if (n != PyUnicode_GET_LENGTH(b) || PyUnicode_KIND(a) != PyUnicode_KIND(b)) return false;
    return std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b), n * PyUnicode_KIND(a)) == 0;
  }
  // 1: equal, 0: not, -1: ask the objects
  int quick(PyObject* a, PyObject* b) const {
    Kind ka = kind(a), kb = kind(b);
    if (ka == TEXT && kb == TEXT) return text_eq(a, b);
    if (ka != OTHER && kb != OTHER && ka != kb) return 0;
    if (plain && ((Py_TYPE(a) == plain && kb != OTHER) || (Py_TYPE(b) == plain && ka != OTHER)))
      return 0;
    return -1;
  }
  // a == b as membership and index() test it: identity first
  bool eq(PyObject* a, PyObject* b) const {
    if (a == b) return true;
    int q = quick(a, b);
    if (q >= 0) return q == 1;
    return oc::check(PyObject_RichCompareBool(a, b, Py_EQ)) != 0;
  }
  // bool(a == b) or bool(a != b), the operators themselves
  bool op(PyObject* a, PyObject* b, int cmp) const {
    int q = -1;
    if (a != b) {
      q = quick(a, b);
    } else {
      Kind k = kind(a);  // a float may be a NaN; other objects answer for themselves
      if (k == TEXT || k == NONE || (k == NUMBER && Py_TYPE(a) != &PyFloat_Type)) q = 1;
    }
    if (q >= 0) return (q == 1) == (cmp == Py_EQ);
    return oc::truth(oc::steal(PyObject_RichCompare(a, b, cmp)).ptr());
  }
  py::object index_of(PyObject* m) const { return oc::getattr(m, OC_STR("index")); }
};

// One path entry, read as (path, value).
struct Entry {
  PyObject* item;
  PyObject* path;
  PyObject* value;
  py::object hold_p, hold_v;

  explicit Entry(PyObject* it) : item(it) {
    if (PyTuple_Check(it) && PyTuple_GET_SIZE(it) == 2) {
      path = PyTuple_GET_ITEM(it, 0);
      value = PyTuple_GET_ITEM(it, 1);
    } else {
      hold_p = oc::getattr(it, OC_STR("path"));
      hold_v = oc::getattr(it, OC_STR("value"));
      path = hold_p.ptr();
      value = hold_v.ptr();
    }
    if (!PyTuple_Check(path)) {
      hold_p = oc::steal(PySequence_Tuple(path));
      path = hold_p.ptr();
    }
  }
  Py_ssize_t plen() const { return PyTuple_GET_SIZE(path); }
  PyObject* at(Py_ssize_t i) const { return PyTuple_GET_ITEM(path, i); }
};

// A full path (the path followed by the value) as a borrowed array.
struct FullPath {
  PyObject* buf[24];
  std::vector<PyObject*> big;
  PyObject* const* it = nullptr;
  Py_ssize_t n = 0;
  py::object tup;

  explicit FullPath(const Entry& e) {
    n = e.plen() + 1;
    PyObject** d = buf;
    if (n > 24) {
      big.resize(n);
      d = big.data();
    }
    for (Py_ssize_t i = 0; i + 1 < n; ++i) d[i] = e.at(i);
    d[n - 1] = e.value;
    it = d;
  }
  py::object given;  // the caller's full path, when it came from outside

  explicit FullPath(py::object t) : tup(t), given(std::move(t)) {
    if (!PyTuple_CheckExact(tup.ptr())) tup = oc::steal(PySequence_Tuple(tup.ptr()));
    it = &PyTuple_GET_ITEM(tup.ptr(), 0);
    n = PyTuple_GET_SIZE(tup.ptr());
  }
  PyObject* operator[](Py_ssize_t i) const { return it[i < 0 ? i + n : i]; }
  PyObject* tuple() {
    if (!tup) {
      tup = oc::steal(PyTuple_New(n));
      for (Py_ssize_t i = 0; i < n; ++i) {
        Py_INCREF(it[i]);
        PyTuple_SET_ITEM(tup.ptr(), i, it[i]);
      }
    }
    return tup.ptr();
  }
};

// First position of x in the tuple, or -1.
Py_ssize_t index_of(const Markers& mk, PyObject* tup, PyObject* x) {
  Py_ssize_t n = PyTuple_GET_SIZE(tup);
  for (Py_ssize_t i = 0; i < n; ++i)
    if (mk.eq(PyTuple_GET_ITEM(tup, i), x)) return i;
  return -1;
}
[[noreturn]] void raise_not_in_tuple() { oc::raise(PyExc_ValueError, "tuple.index(x): x not in tuple"); }

// A compiled full-match pattern built on first use from str(source).
struct Pattern {
  PyObject* source = nullptr;
  bool icase = false;
  py::object fullmatch;
  py::object seen;  // text -> matched, for this pattern

  void reset(PyObject* src, bool ic) {
    source = src;
    icase = ic;
    fullmatch = py::object();
    seen = py::object();
  }
  bool full(PyObject* el) {
    if (!fullmatch) {
      py::object re = g_re();
      py::object flags = icase ? oc::getattr(re.ptr(), OC_STR("IGNORECASE")) : pyint(0);
      py::object text = oc::steal(PyObject_Str(source));
      py::object pat = oc::call(oc::getattr(re.ptr(), OC_STR("compile")).ptr(), {text.ptr(), flags.ptr()});
      fullmatch = oc::getattr(pat.ptr(), OC_STR("fullmatch"));
      seen = oc::steal(PyDict_New());
    }
    py::object s = PyUnicode_CheckExact(el) ? oc::borrow(el) : oc::steal(PyObject_Str(el));
    if (PyUnicode_CheckExact(s.ptr())) {
      PyObject* hit = PyDict_GetItemWithError(seen.ptr(), s.ptr());
      if (hit) return hit == Py_True;
      if (PyErr_Occurred()) throw py::error_already_set();
    }
    py::object m = oc::steal(PyObject_CallOneArg(fullmatch.ptr(), s.ptr()));
    bool matched = m.ptr() != Py_None;
    if (PyUnicode_CheckExact(s.ptr()))
      oc::check(PyDict_SetItem(seen.ptr(), s.ptr(), matched ? Py_True : Py_False));
    return matched;
  }
};

// Positions of a full path: native, or the very list an override returned.
struct Positions {
  std::vector<Py_ssize_t> v;
  py::object obj;

  bool truthy_() const { return obj ? oc::truth(obj.ptr()) : !v.empty(); }
  bool has(Py_ssize_t i) const {
    if (!obj) {
      for (Py_ssize_t x : v)
        if (x == i) return true;
      return false;
    }
    return oc::check(PySequence_Contains(obj.ptr(), pyint(i).ptr())) != 0;
  }
  py::object list() const {
    if (obj) return obj;
    py::object l = oc::steal(PyList_New((Py_ssize_t)v.size()));
    for (size_t i = 0; i < v.size(); ++i) PyList_SET_ITEM(l.ptr(), i, PyLong_FromSsize_t(v[i]));
    return l;
  }
};

// A new plain Sieve to fill; an entry that the known ListDict.append would
// keep as it is goes in directly.
struct Result {
  py::object obj, paths, append;
  bool direct = false;
  Result() {
    obj = oc::steal(PyObject_CallNoArgs(g_Sieve().ptr()));
    paths = oc::getattr(obj.ptr(), OC_STR("paths"));
    append = oc::getattr(paths.ptr(), OC_STR("append"));
    direct = (PyObject*)Py_TYPE(paths.ptr()) == g_orig_listdict && PyMethod_Check(append.ptr()) &&
             PyMethod_GET_FUNCTION(append.ptr()) == g_orig_ld_append &&
             PyMethod_GET_SELF(append.ptr()) == paths.ptr();
  }
  void add(PyObject* item) {
    if (direct && (PyObject*)Py_TYPE(item) == g_entry_type) {
      oc::check(PyList_Append(paths.ptr(), item));
      return;
    }
    oc::steal(PyObject_CallOneArg(append.ptr(), item));
  }
};

// Calls f(entry) for each element of seq, a list walked in place when its
// iteration is the list's own.
template <class F>
void each(PyObject* seq, F&& f) {
  if (PyList_Check(seq) && Py_TYPE(seq)->tp_iter == PyList_Type.tp_iter) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(seq); ++i) {
      py::object it = oc::borrow(PyList_GET_ITEM(seq, i));
      f(it.ptr());
    }
    return;
  }
  py::object iter = oc::steal(PyObject_GetIter(seq));
  while (PyObject* x = PyIter_Next(iter.ptr())) {
    py::object it = oc::steal(x);
    f(x);
  }
  if (PyErr_Occurred()) throw py::error_already_set();
}

std::vector<py::object> snapshot(PyObject* seq) {
  std::vector<py::object> out;
  each(seq, [&](PyObject* x) { out.push_back(oc::borrow(x)); });
  return out;
}

// ------------------------------------------------------------ per-call context

// The state of one public call: the instance, which of its methods are this
// module's own, and the rebuilt dictionary held for the call.
struct Ctx {
  PyObject* self;
  Markers mk;
  signed char own[M_COUNT];
  py::object rebuilt;
  PyObject* eq_value = nullptr;                   // value of the cached list tests
  std::unordered_map<PyObject*, bool> eq_cache;   // rebuilt list -> value == list

  explicit Ctx(PyObject* s) : self(s) { std::memset(own, -1, sizeof own); }

  bool nat(int m) {
    if (own[m] < 0) own[m] = is_own(self, m) ? 1 : 0;
    return own[m] == 1;
  }
  py::object method(int m) { return oc::getattr(self, oc::intern(kMethodName[m])); }
  py::object paths() { return oc::getattr(self, OC_STR("paths")); }

  // for x in self
  template <class F>
  void each_entry(F&& f) {
    if (nat(M_ITER)) {
      each(paths().ptr(), f);
    } else {
      each(self, f);
    }
  }

  py::object reconstructed() {
    if (!rebuilt) rebuilt = oc::steal(PyObject_CallNoArgs(method(M_RECONSTRUCT).ptr()));
    return rebuilt;
  }

  // node of the rebuilt dictionary at path[:n]
  py::object walk(py::object node, PyObject* path, Py_ssize_t n) {
    for (Py_ssize_t j = 0; j < n; ++j) {
      PyObject* el = PyTuple_GET_ITEM(path, j);
      if (mk.is(el)) {
        node = oc::steal(PyObject_GetItem(node.ptr(), mk.index_of(el).ptr()));
      } else {
        node = oc::steal(PyObject_GetItem(node.ptr(), el));
      }
    }
    return node;
  }

  // self._subdict(item, length)
  py::object subdict(PyObject* item, PyObject* path, Py_ssize_t length) {
    if (!nat(M_SUBDICT)) return oc::call(method(M_SUBDICT).ptr(), {item, pyint(length).ptr()});
    Py_ssize_t n = PyTuple_GET_SIZE(path), end = length + 1;
    if (end < 0) end = end + n < 0 ? 0 : end + n;
    if (end > n) end = n;
    return walk(reconstructed(), path, end);
  }

  bool value_equals(PyObject* value, PyObject* sub, bool cacheable) {
    if (!cacheable) return mk.op(value, sub, Py_EQ);
    if (eq_value != value) {
      eq_cache.clear();
      eq_value = value;
    }
    auto hit = eq_cache.find(sub);
    if (hit != eq_cache.end()) return hit->second;
    bool r = mk.op(value, sub, Py_EQ);
    eq_cache.emplace(sub, r);
    return r;
  }

  // _contains_value_is_list, native
  bool list_test(PyObject* value, PyObject* item, PyObject* path, const FullPath& fp, bool regex,
                 bool keep, const Positions* keys, PyObject* keys_obj) {
    if (regex) return false;
    bool cacheable = nat(M_SUBDICT);
    for (Py_ssize_t i = 0; i < fp.n; ++i) {
      PyObject* el = fp[i];
      if (!mk.is(el)) continue;
      Py_ssize_t pos = index_of(mk, path, el);
      if (pos < 0) raise_not_in_tuple();
      Py_ssize_t length = pos - 1;
      // a position past a caller's shorter full path fails as indexing it would
      py::object past;
      if (length >= fp.n) {
        if (!fp.given) oc::raise(PyExc_IndexError, "tuple index out of range");
        past = oc::steal(PyObject_GetItem(fp.given.ptr(), pyint(length).ptr()));
      }
      if (mk.is(past ? past.ptr() : fp[length])) continue;
      if (keys && keys->truthy_() && !keys->has(length)) continue;
      if (keys_obj && oc::truth(keys_obj) &&
          !oc::check(PySequence_Contains(keys_obj, pyint(length).ptr())))
        continue;
      py::object sub = subdict(item, path, length);
      if (value_equals(value, sub.ptr(), cacheable)) return keep;
    }
    return !keep;
  }

  bool regex_test(Pattern& pat, const FullPath& fp, bool keep) {
    for (Py_ssize_t i = 0; i < fp.n; ++i) {
      if (mk.is(fp[i])) continue;
      if (pat.full(fp[i])) return keep;
    }
    return !keep;
  }

  bool member(PyObject* value, const FullPath& fp) {
    for (Py_ssize_t i = 0; i < fp.n; ++i)
      if (mk.eq(fp[i], value)) return true;
    return false;
  }

  // _contains, native; the result object as the match test gives it
  py::object contains_one(PyObject* value, const Entry& e, PyObject* keep, PyObject* regex,
                          PyObject* icase, Pattern& pat) {
    FullPath fp(e);
    bool bkeep = oc::truth(keep);
    if (PyList_Check(value) || PyTuple_Check(value)) {
      if (nat(M_LIST)) return pybool(list_test(value, e.item, e.path, fp, oc::truth(regex), bkeep,
                                               nullptr, nullptr));
      return oc::call(method(M_LIST).ptr(), {value, e.item, fp.tuple(), regex, keep});
    }
    if (oc::truth(regex)) {
      if (nat(M_REGEX)) return pybool(regex_test(pat, fp, bkeep));
      return oc::call(method(M_REGEX).ptr(), {value, fp.tuple(), keep, icase ? icase : Py_False},
                  kw_ignore_case);
    }
    return pybool(member(value, fp) == bkeep);
  }

  // self._contains(value, item, _contains=keep, regex=regex[, ignore_case=icase])
  bool contains(PyObject* value, const Entry& e, PyObject* keep, PyObject* regex,
                PyObject* icase, Pattern& pat) {
    if (nat(M_CONTAINS)) return oc::truth(contains_one(value, e, keep, regex, icase, pat).ptr());
    py::object f = method(M_CONTAINS);
    if (icase) return oc::truth(oc::call(f.ptr(), {value, e.item, keep, regex, icase},
                                  kw_contains_regex_icase).ptr());
    return oc::truth(oc::call(f.ptr(), {value, e.item, keep, regex}, kw_contains_regex).ptr());
  }

  // _index_collector, native: every position holding an element equal to x
  void collect(PyObject* x, const FullPath& fp, std::vector<Py_ssize_t>& out) {
    for (Py_ssize_t j = 0; j < fp.n; ++j)
      if (mk.eq(fp[j], x)) out.push_back(j);
  }

  // _item_matched_full_path, native (icase: either case switch)
  Positions matched(PyObject* value, FullPath& fp, bool regex, Pattern& pat) {
    Positions out;
    bool own_collect = nat(M_COLLECT);
    if (!own_collect) out.obj = oc::steal(PyList_New(0));
    for (Py_ssize_t i = 0; i < fp.n; ++i) {
      PyObject* el = fp[i];
      bool hit = (regex && !mk.is(el)) ? pat.full(el) : mk.op(el, value, Py_EQ);
      if (!hit) continue;
      if (own_collect) {
        collect(el, fp, out.v);
      } else {
        py::object got = oc::call(method(M_COLLECT).ptr(), {el, fp.tuple()});
        py::object r = oc::steal(PySequence_InPlaceConcat(out.obj.ptr(), got.ptr()));
      }
    }
    return out;
  }

  // self._item_matched_full_path(value, full_path, regex, <kw>=icase)
  Positions matched_via(PyObject* value, FullPath& fp, PyObject* regex, PyObject* icase,
                        PyObject* icase_kw, Pattern& pat) {
    if (nat(M_IMFP)) return matched(value, fp, oc::truth(regex), pat);
    Positions out;
    out.obj = oc::call(method(M_IMFP).ptr(), {value, fp.tuple(), regex, icase}, icase_kw);
    return out;
  }

  // _contains_key_value, native
  bool pair(PyObject* value, FullPath& fp, const Positions& keys, PyObject* value_regex,
            bool keep, PyObject* icase_value, Pattern& pat) {
    Positions vals = matched_via(value, fp, value_regex, icase_value, kw_ignore_case_value, pat);
    bool found = false;
    if (!keys.obj && !vals.obj) {
      for (Py_ssize_t k : keys.v)
        if (vals.has(k + 1)) {
          found = true;
          break;
        }
    } else {
      py::object one = pyint(1), vl = vals.list();
      py::object it = oc::steal(PyObject_GetIter(keys.list().ptr()));
      while (PyObject* k = PyIter_Next(it.ptr())) {
        py::object kk = oc::steal(k);
        py::object next = oc::steal(PyNumber_Add(k, one.ptr()));
        if (oc::check(PySequence_Contains(vl.ptr(), next.ptr()))) {
          found = true;
          break;
        }
      }
      if (PyErr_Occurred()) throw py::error_already_set();
    }
    return keep ? found : !found;
  }

  // One-entry rebuild of `_find_item_value` read straight from the path:
  // allowed while Sieve and ListDict are the ones this module was built on.
  int shortcut = -1;
  bool can_shortcut() {
    if (shortcut < 0) {
      PyObject* cls = g_Sieve().ptr();
      bool ok = cls == g_orig_sieve && g_ListDict().ptr() == g_orig_listdict;
      if (ok) {
        ok = oc::getattr(cls, OC_STR("__init__")).ptr() == g_descr[M_INIT] &&
             oc::getattr(cls, OC_STR("reconstruct")).ptr() == g_descr[M_RECONSTRUCT] &&
             oc::getattr(g_orig_listdict, OC_STR("append")).ptr() == g_orig_ld_append &&
             oc::getattr(g_orig_listdict, OC_STR("reconstruct")).ptr() == g_orig_ld_reconstruct;
      }
      shortcut = ok ? 1 : 0;
    }
    return shortcut == 1;
  }

  // _find_item_value, native: false when the key is not in the path
  bool find(const Entry& e, PyObject* key, py::object& out) {
    Py_ssize_t k = index_of(mk, e.path, key);
    if (k < 0) return false;
    if (!can_shortcut()) {
      out = find_rebuilt(e, k);
      return true;
    }
    Py_ssize_t last = e.plen() - 1;
    if (k == last) {
      out = classify(oc::borrow(e.value));
      return true;
    }
    PyObject* next = e.at(k + 1);
    if (!mk.is(next)) {
      out = oc::borrow(next);  // a dictionary of one key
      return true;
    }
    // a list of one element
    out = oc::steal(PyList_New(0));
    if (k + 1 == last && PyList_Check(e.value) && PyList_GET_SIZE(e.value) == 0)
      oc::check(PyList_Append(out.ptr(), e.value));
    return true;
  }

  py::object find_rebuilt(const Entry& e, Py_ssize_t k) {
    Result one;
    one.add(e.item);
    py::object node = oc::steal(PyObject_CallNoArgs(oc::getattr(one.obj.ptr(), OC_STR("reconstruct")).ptr()));
    py::object zero = pyint(0);
    for (Py_ssize_t j = 0; j <= k; ++j) {
      PyObject* el = e.at(j);
      node = oc::steal(PyObject_GetItem(node.ptr(), mk.is(el) ? zero.ptr() : el));
    }
    return classify(node);
  }

  static py::object classify(py::object node) {
    PyObject* n = node.ptr();
    if (PyDict_Check(n)) {
      py::object keys = oc::steal(PySequence_List(n));
      if (PyList_GET_SIZE(keys.ptr()) == 0) oc::raise(PyExc_IndexError, "list index out of range");
      return oc::borrow(PyList_GET_ITEM(keys.ptr(), 0));
    }
    if (PyList_Check(n)) {
      Py_ssize_t len = PyList_GET_SIZE(n);
      if (len == 1) {
        PyObject* only = PyList_GET_ITEM(n, 0);
        if (PyList_Check(only) && PyList_GET_SIZE(only) == 0) return node;
      }
      if (len > 1) return oc::borrow(PyList_GET_ITEM(n, 0));
      return oc::steal(PyList_New(0));
    }
    return node;
  }

  // self._find_item_value(item, key); false on ValueError
  bool find_via(const Entry& e, PyObject* key, py::object& out) {
    if (nat(M_FIND)) return find(e, key, out);
    try {
      out = oc::call(method(M_FIND).ptr(), {e.item, key});
      return true;
    } catch (py::error_already_set& err) {
      if (err.matches(PyExc_ValueError)) return false;
      throw;
    }
  }

  // _evaluate_operator
  int op = -2;  // -2 unknown, -1 generic, else a Py_ comparison
  int resolve_op(PyObject* oper) {
    static const char* const texts[6] = {">", "<", ">=", "<=", "==", "!="};
    static const int ops[6] = {Py_GT, Py_LT, Py_GE, Py_LE, Py_EQ, Py_NE};
    for (int i = 0; i < 6; ++i) {
      bool same;
      if (PyUnicode_CheckExact(oper)) {
        same = PyUnicode_CompareWithASCIIString(oper, texts[i]) == 0;
      } else {
        py::object t = oc::steal(PyUnicode_FromString(texts[i]));
        same = oc::check(PyObject_RichCompareBool(oper, t.ptr(), Py_EQ)) != 0;
      }
      if (same) return ops[i];
    }
    oc::raise_arg(PyExc_Exception, fmt1("Operator {} is not supported", oper));
  }
  py::object evaluate(PyObject* left, PyObject* right, PyObject* oper) {
    if (!nat(M_EVAL)) return oc::call(method(M_EVAL).ptr(), {left, right, oper});
    if (op == -2) op = PyUnicode_CheckExact(oper) ? resolve_op(oper) : -1;
    int o = op == -1 ? resolve_op(oper) : op;
    return oc::steal(PyObject_RichCompare(left, right, o));
  }
};

// float(found), or the plain Exception the numeric filters raise
py::object to_float(PyObject* found) {
  if (PyFloat_CheckExact(found)) return oc::borrow(found);
  try {
    return oc::steal(PyNumber_Float(found));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError)) throw;
    log_at("debug", fmt1("{} is not of type float", found));
    raise_plain_from(fmt1("{} must be of type float", found), e);
  }
}

py::object threshold(PyObject* value, const char* message) {
  try {
    return oc::steal(PyNumber_Float(value));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError)) throw;
    raise_plain_from(fmt1(message, value), e);
  }
}

// ------------------------------------------------------------ core protocol

py::object sieve_init(py::handle self, oc::Args& a) {
  py::object var = oc::borrow(a.raw(0));
  if (!oc::truth(var.ptr())) var = oc::steal(PyDict_New());
  py::object kept = oc::truth(var.ptr()) ? var : oc::steal(PyDict_New());
  oc::check(PyObject_SetAttr(self.ptr(), oc::intern("var"), kept.ptr()));
  py::object paths = oc::steal(PyObject_CallOneArg(g_ListDict().ptr(), var.ptr()));
  oc::check(PyObject_SetAttr(self.ptr(), oc::intern("paths"), paths.ptr()));
  return py::none();
}

PyObject* slot_iter(PyObject* self) {
  OC_TRY
    return PyObject_GetIter(oc::getattr(self, OC_STR("paths")).ptr());
  OC_CATCH(nullptr)
}
py::object sieve_iter(py::handle self, oc::Args&) { return oc::steal(slot_iter(self.ptr())); }

PyObject* slot_repr(PyObject* self) {
  OC_TRY
    return fmt1("Sieve(paths={})", oc::getattr(self, OC_STR("paths")).ptr()).release().ptr();
  OC_CATCH(nullptr)
}
py::object sieve_repr(py::handle self, oc::Args&) { return oc::steal(slot_repr(self.ptr())); }

PyObject* slot_getitem(PyObject* self, PyObject* key) {
  OC_TRY
    return PyObject_GetItem(oc::getattr(self, OC_STR("paths")).ptr(), key);
  OC_CATCH(nullptr)
}
py::object sieve_getitem(py::handle self, oc::Args& a) { return oc::steal(slot_getitem(self.ptr(), a.raw(0))); }

Py_ssize_t slot_len(PyObject* self) {
  OC_TRY
    return PyObject_Length(oc::getattr(self, OC_STR("paths")).ptr());
  OC_CATCH(-1)
}
py::object sieve_len(py::handle self, oc::Args&) {
  Py_ssize_t n = slot_len(self.ptr());
  if (n < 0) throw py::error_already_set();
  return pyint(n);
}

py::object sieve_eq(py::handle self, oc::Args& a) {
  py::object mine = oc::getattr(self.ptr(), OC_STR("paths"));
  py::object theirs = oc::getattr(a.raw(0), OC_STR("paths"));
  return oc::steal(PyObject_RichCompare(mine.ptr(), theirs.ptr(), Py_EQ));
}

py::object sieve_count(py::handle self, oc::Args&) {
  Py_ssize_t n = PyObject_Length(self.ptr());
  if (n < 0) throw py::error_already_set();
  return pyint(n);
}

py::object sieve_reconstruct(py::handle self, oc::Args&) {
  return oc::steal(PyObject_CallNoArgs(oc::getattr(oc::getattr(self.ptr(), "paths").ptr(), OC_STR("reconstruct")).ptr()));
}

py::object sieve_raw(py::handle self, oc::Args& a) {
  py::object keys = oc::call(g_str_to_list().ptr(), {a.raw(0)});
  py::object node = oc::steal(PyObject_CallNoArgs(oc::getattr(self.ptr(), OC_STR("reconstruct")).ptr()));
  each(keys.ptr(), [&](PyObject* k) {
    py::object text = oc::steal(PyObject_Str(k));
    try {
      node = oc::steal(PyObject_GetItem(node.ptr(), text.ptr()));
      return;
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_KeyError) && !e.matches(PyExc_TypeError)) throw;
    }
    try {
      py::object n = oc::steal(PyNumber_Long(k));
      node = oc::steal(PyObject_GetItem(node.ptr(), n.ptr()));
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_KeyError)) throw;
      py::object exc = oc::make_exc(py::handle(PyExc_KeyError),
                                    fmt1("'{} does not exists in the dictionary", k));
      oc::raise_in_context(exc, oc::caught(e));
    }
  });
  return node;
}

// ------------------------------------------------------------ value filter

py::object sieve_escape(py::handle, oc::Args& a) {
  py::object text = oc::borrow(a.raw(0));
  each(a.raw(1), [&](PyObject* piece) {
    py::object replace;
    try {
      replace = oc::getattr(text.ptr(), OC_STR("replace"));
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_AttributeError)) throw;
      py::object exc = oc::make_exc(
          py::handle(PyExc_AttributeError),
          fmt1("Special characters cannot be skipped when the input is not a string. {}",
               oc::caught(e).ptr()));
      oc::raise_in_context(exc, oc::caught(e));
    }
    py::object with = fmt1("\\{}", piece);
    text = oc::call(replace.ptr(), {piece, with.ptr()});
  });
  return text;
}

py::object escaped(py::handle self, PyObject* value, PyObject* chars) {
  if (!oc::truth(chars)) return oc::borrow(value);
  return oc::call(oc::getattr(self.ptr(), OC_STR("_escape_special_chars")).ptr(), {value, chars});
}

// entries of `set` by the list's own membership test, fast when hashable
struct Seen {
  py::object set = oc::steal(PySet_New(nullptr));
  PyObject* list;
  explicit Seen(PyObject* l) : list(l) {}
  bool has(PyObject* e) {
    int r = PySet_Contains(set.ptr(), e);
    if (r >= 0) return r == 1;
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
    PyErr_Clear();
    return oc::check(PySequence_Contains(list, e)) != 0;
  }
  void add(PyObject* e) {
    if (PySet_Add(set.ptr(), e) < 0) {
      if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
      PyErr_Clear();
    }
  }
};

// Candidates of the level widening by the text elements of their full
// paths, so a text level key finds its entries without testing them all.
// Objects of other kinds that could claim equality with a text are tested.
struct TextIndex {
  struct Hash {
    size_t operator()(PyObject* t) const { return (size_t)PyObject_Hash(t); }
  };
  struct Same {
    bool operator()(PyObject* a, PyObject* b) const { return a == b || Markers::text_eq(a, b); }
  };
  // wanted text (borrowed from the level keys) -> candidate positions, ascending
  std::unordered_map<PyObject*, std::vector<Py_ssize_t>, Hash, Same> where;
  std::vector<Py_ssize_t> odd;

  TextIndex(const Markers& mk, const std::vector<Entry>& cands,
            const std::vector<py::object>& wanted) {
    for (auto& w : wanted)
      if (PyUnicode_CheckExact(w.ptr())) where.emplace(w.ptr(), std::vector<Py_ssize_t>());
    for (size_t i = 0; i < cands.size(); ++i) {
      FullPath fp(cands[i]);
      bool other = false;
      for (Py_ssize_t j = 0; j < fp.n; ++j) {
        PyObject* x = fp[j];
        Markers::Kind k = Markers::kind(x);
        if (k == Markers::TEXT) {
          auto hit = where.find(x);
          if (hit == where.end()) continue;
          auto& at = hit->second;
          if (at.empty() || at.back() != (Py_ssize_t)i) at.push_back(i);
        } else if (k == Markers::OTHER && (!mk.plain || Py_TYPE(x) != mk.plain)) {
          other = true;
        }
      }
      if (other) odd.push_back(i);
    }
  }
  // ascending positions of the candidates whose full path holds `key`
  std::vector<Py_ssize_t> holding(Ctx& c, PyObject* key, const std::vector<Entry>& cands) {
    std::vector<Py_ssize_t> out;
    auto hit = where.find(key);
    if (hit != where.end()) out = hit->second;
    size_t indexed = out.size();
    for (Py_ssize_t i : odd) {
      if (std::binary_search(out.begin(), out.begin() + indexed, i)) continue;
      if (c.member(key, FullPath(cands[i]))) out.push_back(i);
    }
    std::inplace_merge(out.begin(), out.begin() + indexed, out.end());
    return out;
  }
};

py::object sieve_contains(py::handle self, oc::Args& a) {
  py::object value = escaped(self, a.raw(0), a.raw(4));
  PyObject *regex = a.raw(1), *keep = a.raw(2), *level = a.raw(3), *icase = a.raw(5);
  Ctx c(self.ptr());
  Result first;
  Pattern pat;
  pat.reset(value.ptr(), oc::truth(icase));
  c.each_entry([&](PyObject* item) {
    Entry e(item);
    if (c.contains(value.ptr(), e, keep, regex, icase, pat)) first.add(item);
  });
  if (!oc::truth(level)) return first.obj;

  Result res;
  py::object res_paths = oc::getattr(res.obj.ptr(), OC_STR("paths"));
  Seen seen(res_paths.ptr());
  bool bkeep = oc::truth(keep);
  std::vector<py::object> matched = snapshot(oc::getattr(first.obj.ptr(), OC_STR("paths")).ptr());
  std::vector<py::object> cands;
  if (bkeep) {
    c.each_entry([&](PyObject* x) { cands.push_back(oc::borrow(x)); });
  } else {
    cands = matched;
  }
  std::vector<Entry> cand_entries;
  cand_entries.reserve(cands.size());
  for (auto& x : cands) cand_entries.emplace_back(x.ptr());
  py::object sl = oc::steal(PySlice_New(nullptr, level, nullptr));
  auto level_key = [&](PyObject* m) {
    Entry e(m);
    py::object prefix = oc::steal(PyObject_GetItem(e.path, sl.ptr()));
    Py_ssize_t n = PyObject_Length(prefix.ptr());
    if (n < 0) throw py::error_already_set();
    return n ? oc::steal(PySequence_GetItem(prefix.ptr(), n - 1)) : oc::steal(PySequence_GetItem(e.path, -1));
  };
  auto take = [&](PyObject* cand) {
    if (seen.has(cand)) return;
    res.add(cand);
    seen.add(cand);
  };
  bool own_contains = c.nat(M_CONTAINS);
  if (own_contains && !oc::truth(regex) && matched.size() > 4) {
    // the native test has no side effects: all level keys first, then one
    // index of the candidates by the text keys among them
    std::vector<py::object> keys;
    for (auto& m : matched) keys.push_back(level_key(m.ptr()));
    TextIndex index(c.mk, cand_entries, keys);
    py::object done = oc::steal(PySet_New(nullptr));
    Pattern none;
    for (auto& key : keys) {
      if (PyUnicode_CheckExact(key.ptr())) {
        // a text key met before pulls in nothing new
        if (oc::check(PySet_Contains(done.ptr(), key.ptr()))) continue;
        oc::check(PySet_Add(done.ptr(), key.ptr()));
        std::vector<Py_ssize_t> hold = index.holding(c, key.ptr(), cand_entries);
        if (bkeep) {
          for (Py_ssize_t i : hold) take(cands[i].ptr());
          continue;
        }
        size_t h = 0;
        for (size_t i = 0; i < cands.size(); ++i) {
          if (h < hold.size() && hold[h] == (Py_ssize_t)i) {
            ++h;
          } else {
            take(cands[i].ptr());
          }
        }
        continue;
      }
      none.reset(key.ptr(), false);
      for (size_t i = 0; i < cands.size(); ++i)
        if (c.contains(key.ptr(), cand_entries[i], keep, regex, nullptr, none)) take(cands[i].ptr());
    }
    return res.obj;
  }
  for (auto& m : matched) {
    py::object key = level_key(m.ptr());
    Pattern kpat;
    kpat.reset(key.ptr(), false);
    for (size_t i = 0; i < cands.size(); ++i)
      if (c.contains(key.ptr(), cand_entries[i], keep, regex, nullptr, kpat)) take(cands[i].ptr());
  }
  return res.obj;
}

// self.<name>(*args, _contains=False, **kwargs)
py::object call_negated(py::handle self, const char* name, oc::Args& a) {
  py::object f = oc::getattr(self.ptr(), name);
  py::object kw = oc::steal(PyDict_New());
  oc::check(PyDict_SetItem(kw.ptr(), oc::intern("_contains"), Py_False));
  PyObject *k, *v;
  Py_ssize_t pos = 0;
  while (PyDict_Next(a.varkw().ptr(), &pos, &k, &v)) {
    if (PyDict_Contains(kw.ptr(), k))
      oc::raise(PyExc_TypeError, py::str(oc::getattr(f.ptr(), OC_STR("__qualname__"))).cast<std::string>() +
                                     "() got multiple values for keyword argument '" +
                                     py::str(k).cast<std::string>() + "'");
    oc::check(PyDict_SetItem(kw.ptr(), k, v));
  }
  return oc::steal(PyObject_Call(f.ptr(), a.varargs().ptr(), kw.ptr()));
}

py::object sieve_not_contains(py::handle self, oc::Args& a) {
  return call_negated(self, "contains", a);
}

py::object sieve__contains(py::handle self, oc::Args& a) {
  Ctx c(self.ptr());
  Entry e(a.raw(1));
  Pattern pat;
  pat.reset(a.raw(0), oc::truth(a.raw(4)));
  return c.contains_one(a.raw(0), e, a.raw(2), a.raw(3), a.raw(4), pat);
}

py::object sieve_regex(py::handle self, oc::Args& a) {
  Ctx c(self.ptr());
  FullPath fp(oc::borrow(a.raw(1)));
  Pattern pat;
  pat.reset(a.raw(0), oc::truth(a.raw(3)));
  return pybool(c.regex_test(pat, fp, oc::truth(a.raw(2))));
}

py::object sieve_list(py::handle self, oc::Args& a) {
  Ctx c(self.ptr());
  Entry e(a.raw(1));
  FullPath fp(oc::borrow(a.raw(2)));
  PyObject* keys = a.raw(5) == Py_None ? nullptr : a.raw(5);
  return pybool(c.list_test(a.raw(0), e.item, e.path, fp, oc::truth(a.raw(3)), oc::truth(a.raw(4)),
                            nullptr, keys));
}

py::object sieve_subdict(py::handle self, oc::Args& a) {
  Ctx c(self.ptr());
  Entry e(a.raw(0));
  py::object end = oc::steal(PyNumber_Add(a.raw(1), pyint(1).ptr()));
  py::object sl = oc::steal(PySlice_New(nullptr, end.ptr(), nullptr));
  py::object prefix = oc::steal(PyObject_GetItem(e.path, sl.ptr()));
  if (!PyTuple_Check(prefix.ptr())) prefix = oc::steal(PySequence_Tuple(prefix.ptr()));
  py::object node = oc::steal(PyObject_CallNoArgs(c.method(M_RECONSTRUCT).ptr()));
  return c.walk(node, prefix.ptr(), PyTuple_GET_SIZE(prefix.ptr()));
}

// ------------------------------------------------------------ key-value filter

py::object sieve_contains_key_value(py::handle self, oc::Args& a) {
  py::object key = escaped(self, a.raw(0), a.raw(5));
  py::object value = escaped(self, a.raw(1), a.raw(6));
  PyObject *key_regex = a.raw(2), *value_regex = a.raw(3), *keep = a.raw(4);
  PyObject *icase_key = a.raw(7), *icase_value = a.raw(8);
  bool bkeep = oc::truth(keep);
  bool is_seq = PyList_Check(value.ptr()) || PyTuple_Check(value.ptr());
  Ctx c(self.ptr());
  Result res;
  Pattern kpat, vpat;
  kpat.reset(key.ptr(), oc::truth(icase_key));
  vpat.reset(value.ptr(), oc::truth(icase_value));
  each(c.paths().ptr(), [&](PyObject* item) {
    Entry e(item);
    FullPath fp(e);
    Positions keys = c.matched_via(key.ptr(), fp, key_regex, icase_key, kw_ignore_case_key, kpat);
    if (!keys.truthy_()) {
      if (!bkeep) res.add(item);
      return;
    }
    bool put = false;
    if (is_seq) {
      if (c.nat(M_LIST)) {
        put = c.list_test(value.ptr(), item, e.path, fp, oc::truth(value_regex), bkeep, &keys, nullptr);
      } else {
        put = oc::truth(oc::call(c.method(M_LIST).ptr(),
                          {value.ptr(), item, fp.tuple(), value_regex, keep, keys.list().ptr()},
                          kw_key_indices).ptr());
      }
    }
    if (!put) {
      if (c.nat(M_PAIR)) {
        put = c.pair(value.ptr(), fp, keys, value_regex, bkeep, icase_value, vpat);
      } else {
        put = oc::truth(oc::call(c.method(M_PAIR).ptr(),
                          {value.ptr(), fp.tuple(), keys.list().ptr(), value_regex, keep,
                           icase_value},
                          kw_ignore_case_value).ptr());
      }
    }
    if (put) res.add(item);
  });
  return res.obj;
}

py::object sieve_not_contains_key_value(py::handle self, oc::Args& a) {
  return call_negated(self, "contains_key_value", a);
}

py::object sieve_matched(py::handle self, oc::Args& a) {
  Ctx c(self.ptr());
  FullPath fp(oc::borrow(a.raw(1)));
  Pattern pat;
  pat.reset(a.raw(0), oc::truth(a.raw(3)) || oc::truth(a.raw(4)));
  return c.matched(a.raw(0), fp, oc::truth(a.raw(2)), pat).list();
}

py::object sieve_collect(py::handle self, oc::Args& a) {
  Ctx c(self.ptr());
  FullPath fp(oc::borrow(a.raw(1)));
  std::vector<Py_ssize_t> pos;
  c.collect(a.raw(0), fp, pos);
  py::object set = oc::steal(PySet_New(nullptr));
  for (Py_ssize_t p : pos) oc::check(PySet_Add(set.ptr(), pyint(p).ptr()));
  return oc::steal(PySequence_List(set.ptr()));
}

py::object sieve_pair(py::handle self, oc::Args& a) {
  Ctx c(self.ptr());
  FullPath fp(oc::borrow(a.raw(1)));
  Positions keys;
  keys.obj = oc::borrow(a.raw(2));
  Pattern pat;
  pat.reset(a.raw(0), oc::truth(a.raw(5)));
  return pybool(c.pair(a.raw(0), fp, keys, a.raw(3), oc::truth(a.raw(4)), a.raw(5), pat));
}

// ------------------------------------------------------------ numeric comparisons

py::object sieve_value_operator(py::handle self, oc::Args& a) {
  PyObject *key = a.raw(0), *oper = a.raw(1);
  py::object limit = threshold(a.raw(2), "{} must be of type int");
  Ctx c(self.ptr());
  Result res;
  each(c.paths().ptr(), [&](PyObject* item) {
    Entry e(item);
    py::object found;
    if (!c.find_via(e, key, found)) return;
    py::object f = to_float(found.ptr());
    if (oc::truth(c.evaluate(f.ptr(), limit.ptr(), oper).ptr())) res.add(item);
  });
  return res.obj;
}

py::object sieve_sum_value_operator(py::handle self, oc::Args& a) {
  PyObject *key = a.raw(0), *oper = a.raw(1);
  py::object limit = threshold(a.raw(2), "{} must be of type float");
  Ctx c(self.ptr());
  Result res;
  double total = 0;
  bool any = false;
  each(c.paths().ptr(), [&](PyObject* item) {
    Entry e(item);
    py::object found;
    if (!c.find_via(e, key, found)) return;
    py::object f = to_float(found.ptr());
    total += PyFloat_AS_DOUBLE(f.ptr());
    any = true;
  });
  py::object sum = any ? oc::steal(PyFloat_FromDouble(total)) : pyint(0);
  if (oc::truth(c.evaluate(sum.ptr(), limit.ptr(), oper).ptr()) && any) {
    py::object k = oc::steal(PyObject_Format(key, nullptr)), v = oc::steal(PyObject_Format(sum.ptr(), nullptr));
    log_at("debug", oc::steal(PyUnicode_FromFormat("sum_value_of_%U: %U", k.ptr(), v.ptr())));
    py::object path = oc::steal(PyTuple_Pack(1, key));
    py::object pair = oc::steal(PyTuple_Pack(2, path.ptr(), sum.ptr()));
    res.add(pair.ptr());
  }
  return res.obj;
}

py::object sieve_evaluate(py::handle self, oc::Args& a) {
  Ctx c(self.ptr());
  c.own[M_EVAL] = 1;
  c.op = -1;
  return c.evaluate(a.raw(0), a.raw(1), a.raw(2));
}

py::object sieve_find(py::handle self, oc::Args& a) {
  Ctx c(self.ptr());
  Entry e(a.raw(0));
  py::object out;
  if (!c.find(e, a.raw(1), out)) raise_not_in_tuple();
  return out;
}

// ------------------------------------------------------------ value extraction

// Recorded prefixes, grouped by length for a hashed test.
struct Covered {
  std::map<Py_ssize_t, py::object> by_len;  // length -> set of path prefixes
  bool has(const Entry& e) {
    for (auto& [len, set] : by_len) {
      if (e.plen() < len) continue;
      py::object prefix = oc::steal(PyTuple_GetSlice(e.path, 0, len));
      if (oc::check(PySet_Contains(set.ptr(), prefix.ptr()))) return true;
    }
    return false;
  }
  void add(const Entry& e, Py_ssize_t len) {
    auto& set = by_len[len];
    if (!set) set = oc::steal(PySet_New(nullptr));
    py::object prefix = oc::steal(PyTuple_GetSlice(e.path, 0, len));
    oc::check(PySet_Add(set.ptr(), prefix.ptr()));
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

py::object sieve_get_values(py::handle self, oc::Args& a) {
  PyObject *key = a.raw(0), *index = a.raw(1);
  py::dict extra = a.varkw();
  PyObject *k, *v;
  Py_ssize_t pos = 0;
  while (PyDict_Next(extra.ptr(), &pos, &k, &v))
    log_at("warning", oc::steal(PyUnicode_FromFormat("Argument '%U' is not implemented.", k)));

  py::object values = oc::steal(PyList_New(0));
  Covered exclude;
  py::object conditions = a.raw(2) == Py_None ? oc::steal(PyDict_New()) : oc::borrow(a.raw(2));
  if (!PyDict_Check(conditions.ptr()))
    oc::raise(PyExc_TypeError, "conditions_key_value must be a dictionary");
  bool conditional = oc::truth(conditions.ptr());

  Ctx c(self.ptr());
  py::object paths = c.paths();
  py::object met = oc::steal(PyDict_New());
  if (conditional) {
    each(paths.ptr(), [&](PyObject* item) {
      Entry e(item);
      PyObject* last = e.plen() ? e.at(e.plen() - 1) : nullptr;
      if (!last) oc::raise(PyExc_IndexError, "tuple index out of range");
      if (!oc::check(PySequence_Contains(conditions.ptr(), last))) return;
      py::object want = oc::steal(PyObject_GetItem(conditions.ptr(), last));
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
  // condition_met[parent]; a parent holding none of the condition keys
  // has not met them
  auto holds = [&](const Entry& e) {
    if (!conditional) return true;
    py::object parent = parent_text(e);
    PyObject* r = PyDict_GetItemWithError(met.ptr(), parent.ptr());
    if (!r) {
      if (PyErr_Occurred()) throw py::error_already_set();
      return false;
    }
    return oc::truth(r);
  };

  int posform = -1;
  py::object position;
  each(paths.ptr(), [&](PyObject* item) {
    Entry e(item);
    if (exclude.has(e)) return;
    if (posform < 0) {
      position = position_form(key);
      posform = position ? 1 : 0;
    }
    py::object next;
    if (posform) {
      py::object path = oc::steal(PySequence_GetItem(item, 0));
      try {
        next = oc::steal(PyObject_GetItem(path.ptr(), position.ptr()));
      } catch (py::error_already_set& err) {
        if (err.matches(PyExc_IndexError)) return;
        throw;
      }
    } else if (!c.find_via(e, key, next)) {
      return;
    }
    Py_ssize_t at = index_of(c.mk, e.path, next.ptr());
    bool leaf = c.mk.op(e.value, next.ptr(), Py_EQ) && at < 0;
    if (leaf) {
      if (holds(e)) oc::check(PyList_Append(values.ptr(), next.ptr()));
      return;
    }
    Py_ssize_t length;
    if (at >= 0) {
      length = at + 1;
    } else {
      length = index_of(c.mk, e.path, key);
      if (length < 0) raise_not_in_tuple();
      next = c.subdict(item, e.path, length);
    }
    exclude.add(e, length);
    if (holds(e)) add_values(values.ptr(), next.ptr());
  });
  return select(values, index);
}

// ------------------------------------------------------------ query text

py::object sieve_split(py::handle, oc::Args& a) {
  py::object query = oc::borrow(a.raw(0));
  if (!oc::check(PyObject_IsInstance(query.ptr(), g_Iterable().ptr())))
    query = oc::steal(PyObject_Str(query.ptr()));
  if (PyUnicode_Check(query.ptr())) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(query.ptr());
    std::vector<Py_UCS4> text(n);
    for (Py_ssize_t i = 0; i < n; ++i) text[i] = PyUnicode_READ_CHAR(query.ptr(), i);
    bool changed = false;
    for (Py_ssize_t i = 0; i + 1 < n; ++i) {
      Py_UCS4 before = text[i == 0 ? n - 1 : i - 1];
      if (text[i] == '.' && before == ')' && Py_UNICODE_ISALPHA(text[i + 1])) {
        text[i] = ';';
        changed = true;
      }
    }
    if (changed)
      query = oc::steal(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, text.data(), n));
  }
  py::object split;
  try {
    split = oc::getattr(query.ptr(), OC_STR("split"));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_AttributeError)) throw;
    return oc::steal(PyList_New(0));
  }
  return oc::call(split.ptr(), {py::str(";").ptr()});
}

py::object call_pattern() {
  return oc::call(oc::getattr(g_re().ptr(), OC_STR("compile")).ptr(), {py::str(kCallPattern).ptr()});
}

py::object sieve_query_validator(py::handle, oc::Args& a) {
  py::object cls = g_Sieve();
  py::object calls = oc::call(oc::getattr(cls.ptr(), OC_STR("_splitted_query_list")).ptr(), {a.raw(0)});
  if (!oc::truth(calls.ptr())) return pybool(false);
  py::object match = oc::getattr(call_pattern().ptr(), OC_STR("match"));
  bool ok = true;
  each(calls.ptr(), [&](PyObject* text) {
    if (!ok) return;
    py::object m = oc::call(match.ptr(), {text});
    if (m.ptr() == Py_None) {
      ok = false;
      return;
    }
    py::object name = oc::call(oc::getattr(m.ptr(), OC_STR("group")).ptr(), {py::str("function").ptr()});
    PyObject* found = PyObject_GetAttr(cls.ptr(), name.ptr());
    if (!found) {
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
      PyErr_Clear();
      ok = false;
      return;
    }
    Py_DECREF(found);
  });
  return pybool(ok);
}

// (positional values, keyword dict) of an argument text, literals only
std::pair<py::object, py::object> read_arguments(PyObject* text) {
  py::object ast = g_ast();
  py::object source = fmt1("f({})", text);
  py::object tree = oc::call(oc::getattr(ast.ptr(), OC_STR("parse")).ptr(), {source.ptr()});
  py::object body = oc::getattr(tree.ptr(), OC_STR("body"));
  py::object first = oc::steal(PySequence_GetItem(body.ptr(), 0));
  py::object node = oc::getattr(first.ptr(), OC_STR("value"));
  py::object literal = oc::getattr(ast.ptr(), OC_STR("literal_eval"));
  py::object args = oc::getattr(node.ptr(), OC_STR("args"));
  py::object keywords = oc::getattr(node.ptr(), OC_STR("keywords"));
  py::object pos = oc::steal(PyList_New(0));
  each(args.ptr(), [&](PyObject* n) {
    oc::check(PyList_Append(pos.ptr(), oc::call(literal.ptr(), {n}).ptr()));
  });
  py::object kw = oc::steal(PyDict_New());
  each(keywords.ptr(), [&](PyObject* k) {
    py::object name = oc::getattr(k, OC_STR("arg"));
    py::object val = oc::call(literal.ptr(), {oc::getattr(k, OC_STR("value")).ptr()});
    oc::check(PyDict_SetItem(kw.ptr(), name.ptr(), val.ptr()));
  });
  return {oc::steal(PySequence_Tuple(pos.ptr())), kw};
}

py::object sieve_str_to_sieve_query(py::handle, oc::Args& a) {
  py::object cls = g_Sieve();
  py::object calls = oc::call(oc::getattr(cls.ptr(), OC_STR("_splitted_query_list")).ptr(), {a.raw(1)});
  py::object match = oc::getattr(call_pattern().ptr(), OC_STR("match"));
  py::object current;
  try {
    current = oc::steal(PyObject_CallOneArg(cls.ptr(), a.raw(0)));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    py::object caught = oc::caught(e);
    py::object exc = oc::make_exc(
        py::handle(PyExc_Exception),
        fmt1("Issue creating filtering object, as the output is not as expected, {}",
             oc::steal(PyObject_Str(caught.ptr())).ptr()));
    oc::raise_in_context(exc, caught);
  }
  py::object previous;
  each(calls.ptr(), [&](PyObject* text) {
    if (!oc::check(PyObject_IsInstance(current.ptr(), cls.ptr())))
      oc::raise_arg(PyExc_Exception,
                    fmt1("The output of the previous function does not provide the appropriate "
                         "input for the next function ==> {}",
                         previous ? previous.ptr() : Py_None));
    py::object m = oc::call(match.ptr(), {text});
    py::object group = oc::getattr(m.ptr(), OC_STR("group"));
    py::object name = oc::call(group.ptr(), {py::str("function").ptr()});
    py::object arguments = oc::call(group.ptr(), {py::str("arguments").ptr()});
    if (arguments.ptr() != Py_None) {
      auto [pos, kw] = read_arguments(arguments.ptr());
      py::object f = oc::steal(PyObject_GetAttr(current.ptr(), name.ptr()));
      current = oc::steal(PyObject_Call(f.ptr(), pos.ptr(), kw.ptr()));
    } else {
      py::object f = oc::steal(PyObject_GetAttr(current.ptr(), name.ptr()));
      current = oc::steal(PyObject_CallNoArgs(f.ptr()));
    }
    previous = oc::borrow(text);
  });
  if (oc::check(PyObject_IsInstance(current.ptr(), cls.ptr())))
    return oc::steal(PyObject_CallNoArgs(oc::getattr(current.ptr(), OC_STR("reconstruct")).ptr()));
  return current;
}

}  // namespace

PYBIND11_MODULE(sieve, m) {
  m.attr("re") = py::module_::import("re");
  m.attr("ast") = py::module_::import("ast");
  m.attr("logging") = py::module_::import("logging");
  m.attr("Iterable") = oc::import_attr("typing", "Iterable");
  m.attr("str_to_list") = oc::import_attr("orvane.utils.dotpath", "str_to_list");
  py::module_ listdict = py::module_::import("kestro.datastructures.listdict");
  m.attr("ListDict") = listdict.attr("ListDict");
  m.attr("IndexMarker") = listdict.attr("IndexMarker");
  m.attr("log") = m.attr("logging").attr("getLogger")(m.attr("__name__"));
  g_re.bind(m, "re");
  g_ast.bind(m, "ast");
  g_Iterable.bind(m, "Iterable");
  g_str_to_list.bind(m, "str_to_list");
  g_ListDict.bind(m, "ListDict");
  g_IndexMarker.bind(m, "IndexMarker");
  g_log.bind(m, "log");
  g_Sieve.bind(m, "Sieve");

  kw_contains_regex_icase = oc::kwnames({"_contains", "regex", "ignore_case"});
  kw_contains_regex = oc::kwnames({"_contains", "regex"});
  kw_ignore_case = oc::kwnames({"ignore_case"});
  kw_ignore_case_key = oc::kwnames({"ignore_case_key"});
  kw_ignore_case_value = oc::kwnames({"ignore_case_value"});
  kw_key_indices = oc::kwnames({"key_indices"});

  oc::Class sieve(m, "Sieve", py::make_tuple(py::module_::import("builtins").attr("object")));
  sieve.def<sieve_init>("__init__", "var=None")
      .def<sieve_iter>("__iter__", "")
      .def<sieve_repr>("__repr__", "")
      .def<sieve_getitem>("__getitem__", "key")
      .def<sieve_len>("__len__", "")
      .def<sieve_eq>("__eq__", "other")
      .def<sieve_contains>("contains",
                           "value, regex=False, _contains=True, level=None, "
                           "escape_special_chars=None, ignore_case=False")
      .def<sieve_not_contains>("not_contains", "*args, **kwargs")
      .def<sieve__contains>("_contains",
                            "value, item, _contains=False, regex=False, ignore_case=False")
      .def<sieve_regex>("_item_in_full_path_regex", "value, full_path, _contains, ignore_case=False")
      .def<sieve_contains_key_value>(
          "contains_key_value",
          "key, value, key_regex=False, value_regex=False, _contains=True, "
          "escape_special_chars_key=None, escape_special_chars_value=None, "
          "ignore_case_key=False, ignore_case_value=False")
      .def<sieve_list>("_contains_value_is_list",
                       "value, item, full_path, regex, _contains, key_indices=None")
      .def<sieve_not_contains_key_value>("not_contains_key_value", "*args, **kwargs")
      .def<sieve_matched>("_item_matched_full_path",
                          "value, full_path, _regex, ignore_case_key=False, "
                          "ignore_case_value=False")
      .def<sieve_collect>("_index_collector", "value, full_path")
      .def<sieve_pair>("_contains_key_value",
                       "value, full_path, key_indices, value_regex, _contains, "
                       "ignore_case_value=False")
      .def<sieve_value_operator>("value_operator", "key, operator, value")
      .def<sieve_sum_value_operator>("sum_value_operator", "key, operator, value")
      .def<sieve_evaluate>("_evaluate_operator", "value_left, value_right, operator")
      .def<sieve_get_values>("get_values", "key, index=None, conditions_key_value=None, **kwargs")
      .def<sieve_subdict>("_subdict", "item, exclude_length")
      .def<sieve_count>("count", "")
      .def<sieve_raw>("raw", "key")
      .def<sieve_reconstruct>("reconstruct", "")
      .def<sieve_find>("_find_item_value", "item, key")
      .def_static<sieve_query_validator>("query_validator", "query")
      .def_static<sieve_str_to_sieve_query>("str_to_sieve_query", "output, query")
      .def_static<sieve_split>("_splitted_query_list", "query")
      .def<sieve_escape>("_escape_special_chars", "user_input, special_char_list");
  py::object cls = sieve.finish();
  PyObject* ns = oc::type_dict(cls.ptr());
  for (int i = 0; i < M_COUNT; ++i) {
    PyObject* d = PyDict_GetItemString(ns, kMethodName[i]);
    if (!d || !PyObject_TypeCheck(d, &PyMethodDescr_Type))
      throw std::runtime_error(std::string("Sieve: no method ") + kMethodName[i]);
    Py_INCREF(d);
    g_descr[i] = d;
    g_def[i] = ((PyMethodDescrObject*)d)->d_method;
  }
  g_orig_sieve = cls.ptr();
  Py_INCREF(g_orig_sieve);
  g_orig_listdict = py::object(listdict.attr("ListDict")).release().ptr();
  g_orig_ld_append = py::getattr(py::handle(g_orig_listdict), "append").release().ptr();
  g_orig_ld_reconstruct = py::getattr(py::handle(g_orig_listdict), "reconstruct").release().ptr();
  {
    // what ListDict.append stores unchanged: the type of the entries it makes
    py::object probe = py::reinterpret_borrow<py::object>(g_orig_listdict)(py::dict());
    probe.attr("append")(py::make_tuple(py::make_tuple(), py::none()));
    g_entry_type = (PyObject*)Py_TYPE(PyList_GET_ITEM(probe.ptr(), 0));
    Py_INCREF(g_entry_type);
  }
  {
    // a marker the entry list makes, against builtin values of each kind
    PyObject* cls_m = m.attr("IndexMarker").ptr();
    bool plain = false;
    try {
      py::dict data;
      py::list one;
      one.append(0);
      data["l"] = one;
      py::object ld = py::reinterpret_borrow<py::object>(g_orig_listdict)(data);
      py::object path = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(ld.ptr(), 0)).attr("path");
      py::object marker = path[py::int_(1)];
      plain = PyType_Check(cls_m) && Py_TYPE(marker.ptr()) == (PyTypeObject*)cls_m;
      py::object values = py::make_tuple(0, 0.0, false, py::str("0"), py::none(), py::tuple(),
                                         py::list(), py::dict());
      for (py::handle v : values) {
        if (!plain) break;
        plain = PyObject_RichCompareBool(marker.ptr(), v.ptr(), Py_EQ) == 0 &&
                PyObject_RichCompareBool(v.ptr(), marker.ptr(), Py_EQ) == 0 &&
                PyObject_RichCompareBool(marker.ptr(), v.ptr(), Py_NE) == 1 &&
                PyObject_RichCompareBool(v.ptr(), marker.ptr(), Py_NE) == 1;
        if (PyErr_Occurred()) {
          PyErr_Clear();
          plain = false;
        }
      }
    } catch (py::error_already_set&) {
      plain = false;
    }
    if (plain) {
      g_plain_marker = cls_m;
      Py_INCREF(g_plain_marker);
      g_plain_marker_eq = PyObject_GetAttrString(cls_m, "__eq__");
      g_plain_marker_ne = PyObject_GetAttrString(cls_m, "__ne__");
      if (!g_plain_marker_eq || !g_plain_marker_ne) throw py::error_already_set();
    }
  }

  oc::set_slot(cls, Py_tp_iter, (void*)slot_iter);
  oc::set_slot(cls, Py_tp_repr, (void*)slot_repr);
  oc::set_slot(cls, Py_mp_subscript, (void*)slot_getitem);
  oc::set_slot(cls, Py_mp_length, (void*)slot_len);
  oc::set_slot(cls, Py_sq_length, (void*)slot_len);
}
