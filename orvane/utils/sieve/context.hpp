// orvane.utils.sieve: the state of one public call (which methods are the
// module's own, the rebuilt dictionary) and the native bodies of the
// overridable steps the filters share.
#pragma once
#include "sieve.hpp"

namespace sv {

// ------------------------------------------------------------ per-call context

// The state of one public call: the instance, which of its methods are this
// module's own, and the rebuilt dictionary held for the call.
struct Ctx {
  // Borrowed: no reference is taken, so a Ctx must not outlive the call that was handed the
  // instance.
  PyObject* self;
  Markers mk;
  // One answer per method: -1 not asked yet, 0 replaced, 1 the module's own. It is filled on first
  // use and kept for the call, so a method swapped halfway through is not noticed once its answer
  // is in.
  signed char own[M_COUNT];
  py::object rebuilt;
  // Borrowed, and compared by address only; the caller keeps the value alive while the cache is in
  // use.
  PyObject* eq_value = nullptr;                   // value of the cached list tests
  // The keys are bare addresses without a reference. That holds up only for nodes reached through
  // the native _subdict, which walks the one dictionary kept in rebuilt.
  std::unordered_map<PyObject*, bool> eq_cache;   // rebuilt list -> value == list

  // Filling every byte with 0xFF gives -1 in a signed char, so the whole table starts as not
  // asked.
  explicit Ctx(PyObject* s) : self(s) { std::memset(own, -1, sizeof own); }

  bool nat(int m) {
    if (own[m] < 0) own[m] = is_own(self, m) ? 1 : 0;
    return own[m] == 1;
  }
  // Looked up on the instance each time, so an attribute set on the object is found as well as a
  // subclass override.
  py::object method(int m) { return oc::getattr(self, oc::intern(kMethodName[m])); }
  py::object paths() { return oc::getattr(self, OC_STR("paths")); }

  // for x in self
  template <class F>
  void each_entry(F&& f) {
    // An unreplaced __iter__ lets the entries be read from self.paths directly; a replaced one is
    // honoured by iterating the instance itself.
    if (nat(M_ITER)) {
      each(paths().ptr(), f);
    } else {
      each(self, f);
    }
  }

  py::object reconstructed() {
    // Goes through the instance, so an overridden reconstruct is used. It runs at most once per
    // Ctx after succeeding, and entries changed later in the call do not show up in the result.
    if (!rebuilt) rebuilt = oc::steal(PyObject_CallNoArgs(method(M_RECONSTRUCT).ptr()));
    return rebuilt;
  }

  // node of the rebuilt dictionary at path[:n]
  py::object walk(py::object node, PyObject* path, Py_ssize_t n) {
    oc::poll_signals(n);
    // With path ("a", marker, "b") and n = 2 this takes node["a"] and then the list element at the
    // marker's index. With n = 0 the node comes back unchanged.
    for (Py_ssize_t j = 0; j < n; ++j) {
      PyObject* el = PyTuple_GET_ITEM(path, j);
      // A marker stands for a list position and is not itself a subscript, so its index is
      // extracted first; any other element is used as the key as it is.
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
    // The prefix includes position length, hence the + 1, and the bounds follow the Python slice
    // path[:length + 1]. For a path of 4, length 1 gives end 2, length -3 gives -2 and so 2,
    // length -6 gives -5 and so 0, and length 9 is cut to 4. An end of 0 yields the whole rebuilt
    // dictionary.
    Py_ssize_t n = PyTuple_GET_SIZE(path), end = length + 1;
    if (end < 0) end = end + n < 0 ? 0 : end + n;
    if (end > n) end = n;
    return walk(reconstructed(), path, end);
  }

  bool value_equals(PyObject* value, PyObject* sub, bool cacheable) {
    // An overridden _subdict may return a temporary whose address is reused by the next one, so a
    // cached answer could belong to another object; such results are compared afresh.
    if (!cacheable) return mk.op(value, sub, Py_EQ);
    // The cache serves one value at a time. Another value object empties it, because the stored
    // answers say nothing about the new one.
    if (eq_value != value) {
      eq_cache.clear();
      eq_value = value;
    }
    // Entries below the same list reach the same node, so a list with a thousand leaves is
    // compared with the value once instead of a thousand times.
    auto hit = eq_cache.find(sub);
    if (hit != eq_cache.end()) return hit->second;
    bool r = mk.op(value, sub, Py_EQ);
    eq_cache.emplace(sub, r);
    return r;
  }

  // _contains_value_is_list, native
  bool list_test(PyObject* value, PyObject* item, PyObject* path, const FullPath& fp, bool regex,
                 bool keep, const Positions* keys, PyObject* keys_obj) {
    // A list or tuple is never used as a pattern. The answer is false whatever keep says, so in
    // the key-value filter the decision passes on to the pair test.
    if (regex) return false;
    bool cacheable = nat(M_SUBDICT);
    oc::poll_signals(fp.n);
    for (Py_ssize_t i = 0; i < fp.n; ++i) {
      PyObject* el = fp[i];
      if (!mk.is(el)) continue;
      // The position is looked up in the entry's own path instead of taken from i, since a caller
      // may have supplied a different full path. A marker missing from the entry's path raises.
      Py_ssize_t pos = index_of(mk, path, el);
      if (pos < 0) raise_not_in_tuple();
      // The element before the marker leads to the list. In path ("a", marker, "b") the marker is
      // at 1, so length is 0 and the node compared is rebuilt["a"], the list as a whole.
      Py_ssize_t length = pos - 1;
      // a position past a caller's shorter full path fails as indexing it would
      py::object past;
      if (length >= fp.n) {
        if (!fp.given) oc::raise(PyExc_IndexError, "tuple index out of range");
        past = oc::steal(PyObject_GetItem(fp.given.ptr(), pyint(length).ptr()));
      }
      // A marker just before this one means the list sits directly inside another list; such an
      // inner list is not compared.
      if (mk.is(past ? past.ptr() : fp[length])) continue;
      // With key positions given, only a list directly under a matched key counts: positions {0}
      // admit length 0 and nothing else. Absent or empty positions set no limit.
      if (keys && keys->truthy_() && !keys->has(length)) continue;
      // The same limit for positions that arrive as a Python object; membership is asked of the
      // object itself, so any container will do.
      if (keys_obj && oc::truth(keys_obj) &&
          !oc::check(PySequence_Contains(keys_obj, pyint(length).ptr())))
        continue;
      py::object sub = subdict(item, path, length);
      // The first equal list settles the answer: found gives keep, and running out of markers
      // gives !keep. A negated test is therefore true only when no list matched.
      if (value_equals(value, sub.ptr(), cacheable)) return keep;
    }
    return !keep;
  }

  bool regex_test(Pattern& pat, const FullPath& fp, bool keep) {
    oc::poll_signals(fp.n);
    for (Py_ssize_t i = 0; i < fp.n; ++i) {
      // Markers are never offered to the pattern, so a list index cannot satisfy a text search.
      if (mk.is(fp[i])) continue;
      if (pat.full(fp[i])) return keep;
    }
    return !keep;
  }

  bool member(PyObject* value, const FullPath& fp) { return first_equal(mk, fp.it, fp.n, value) >= 0; }

  // _contains, native; the result object as the match test gives it
  py::object contains_one(PyObject* value, const Entry& e, PyObject* keep, PyObject* regex,
                          PyObject* icase, Pattern& pat) {
    FullPath fp(e);
    bool bkeep = oc::truth(keep);
    // The sequence check comes before the regex check, so a list value goes to the list step even
    // with regex set, and that step then decides what regex means for it.
    if (PyList_Check(value) || PyTuple_Check(value)) {
      if (nat(M_LIST)) return pybool(list_test(value, e.item, e.path, fp, oc::truth(regex), bkeep,
                                               nullptr, nullptr));
      return oc::call(method(M_LIST).ptr(), {value, e.item, fp.tuple(), regex, keep});
    }
    if (oc::truth(regex)) {
      if (nat(M_REGEX)) return pybool(regex_test(pat, fp, bkeep));
      // A null icase means the caller gave no case switch; the override is then told False
      // explicitly.
      return oc::call(method(M_REGEX).ptr(), {value, fp.tuple(), keep, icase ? icase : Py_False},
                  kw_ignore_case);
    }
    // Equality of the two flags covers both modes: keep true wants the value present, keep false
    // wants it absent.
    return pybool(member(value, fp) == bkeep);
  }

  // self._contains(value, item, _contains=keep, regex=regex[, ignore_case=icase])
  bool contains(PyObject* value, const Entry& e, PyObject* keep, PyObject* regex,
                PyObject* icase, Pattern& pat) {
    if (nat(M_CONTAINS)) return oc::truth(contains_one(value, e, keep, regex, icase, pat).ptr());
    py::object f = method(M_CONTAINS);
    // ignore_case is passed on only when the caller had one, so an override whose signature lacks
    // that parameter can still be called without it.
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
    // The result lives in one of two places: out.v for native positions, or out.obj for a Python
    // list once an override is involved. pair picks its branch by whether obj is set.
    Positions out;
    bool own_collect = nat(M_COLLECT);
    // Created before the scan so that a path without hits still yields a real, empty list.
    if (!own_collect) out.obj = oc::steal(PyList_New(0));
    for (Py_ssize_t i = 0; i < fp.n; ++i) {
      PyObject* el = fp[i];
      // Even in regex mode a marker is compared with ==, as it is not text for a pattern.
      bool hit = (regex && !mk.is(el)) ? pat.full(el) : mk.op(el, value, Py_EQ);
      if (!hit) continue;
      oc::poll_signals(fp.n);  // the collection scans the whole path
      if (own_collect) {
        // Each hit collects all equal positions, so repeats are expected: value "a" in ("a", "b",
        // "a") hits at 0 and 2 and leaves 0, 2, 0, 2. Code using the positions must not take them
        // as unique.
        collect(el, fp, out.v);
      } else {
        py::object got = oc::call(method(M_COLLECT).ptr(), {el, fp.tuple()});
        // The in-place concatenation extends out.obj itself; r is merely the second reference it
        // returns, dropped at the end of the block.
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
    // The override's result is kept as returned, without conversion, so pair has to work with
    // objects that may not be lists of ints.
    out.obj = oc::call(method(M_IMFP).ptr(), {value, fp.tuple(), regex, icase}, icase_kw);
    return out;
  }

  // _contains_key_value, native
  bool pair(PyObject* value, FullPath& fp, const Positions& keys, PyObject* value_regex,
            bool keep, PyObject* icase_value, Pattern& pat) {
    Positions vals = matched_via(value, fp, value_regex, icase_value, kw_ignore_case_value, pat);
    bool found = false;
    // Plain integer arithmetic is used only when both sides came from the native steps; one Python
    // object on either side sends both through Python's + and membership test.
    if (!keys.obj && !vals.obj) {
      for (Py_ssize_t k : keys.v) {
        oc::poll_signals(1 + (long)vals.v.size());
        // The value must directly follow the key. In ("a", "b", 5), key "b" is at 1 and value 5 at
        // 2, so 1 + 1 matches; key "a" at 0 would need the value at 1 and does not.
        if (vals.has(k + 1)) {
          found = true;
          break;
        }
      }
    } else {
      py::object one = pyint(1), vl = vals.list();
      py::object it = oc::steal(PyObject_GetIter(keys.list().ptr()));
      while (PyObject* k = PyIter_Next(it.ptr())) {
        py::object kk = oc::steal(k);
        py::object next = oc::steal(PyNumber_Add(k, one.ptr()));
        if (oc::contains(vl, next)) {
          found = true;
          break;
        }
      }
      // PyIter_Next returns null both at the end and on failure, so only the pending error tells
      // the two apart.
      if (PyErr_Occurred()) throw py::error_already_set();
    }
    return keep ? found : !found;
  }

  // One-entry rebuild of `_find_item_value` read straight from the path:
  // allowed while Sieve and ListDict are the ones this module was built on.
  int shortcut = -1;
  bool can_shortcut() {
    // Answered once per Ctx. compare_leaves reads the field directly and takes its fast route only
    // when it is already 1, so an entry has to come through here first.
    if (shortcut < 0) {
      PyObject* cls = g_Sieve().ptr();
      bool ok = cls == g_orig_sieve && g_ListDict().ptr() == g_orig_listdict;
      if (ok) {
        // These are the steps the slow route depends on. If one has been replaced, the rebuild has
        // to run for real so that the replacement takes effect.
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
    // A key at the end of the path owns the leaf. For path ("a", "b") with value 5, key "b" gives
    // 5, while key "a" gives "b", the first key of the dictionary below it.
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
    // Mirrors classify for a one-element list: [[]] is returned as it is and every other single
    // element gives []. The element is the leaf value itself only when the marker is last in the
    // path.
    if (k + 1 == last && PyList_Check(e.value) && PyList_GET_SIZE(e.value) == 0)
      oc::check(PyList_Append(out.ptr(), e.value));
    return true;
  }

  py::object find_rebuilt(const Entry& e, Py_ssize_t k) {
    Result one;
    one.add(e.item);
    py::object node = oc::steal(PyObject_CallNoArgs(oc::getattr(one.obj.ptr(), OC_STR("reconstruct")).ptr()));
    py::object zero = pyint(0);
    oc::poll_signals(k);
    for (Py_ssize_t j = 0; j <= k; ++j) {
      PyObject* el = e.at(j);
      // The rebuilt structure holds a single entry, so its lists have one element and the index is
      // 0 whatever position the marker recorded.
      node = oc::steal(PyObject_GetItem(node.ptr(), mk.is(el) ? zero.ptr() : el));
    }
    return classify(node);
  }

  // Reduces a node to the value reported: a dictionary gives its first key, a list of several its
  // first element, a list of one or none an empty list except for [[]], and anything else itself.
  // So {"x": 1} gives "x", [7, 8] gives 7 and [7] gives []. An empty dictionary raises IndexError.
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
      // Only ValueError means the key is absent, matching what tuple.index raises; other errors
      // from an override reach the caller.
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
      // An exact str is compared without running outside code. Other objects are asked through
      // their own ==, which may raise.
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
    // The resolved operator is remembered without remembering its text, so one Ctx must serve one
    // operator. Objects other than an exact str are resolved again each time, because their == may
    // answer differently.
    if (op == -2) op = PyUnicode_CheckExact(oper) ? resolve_op(oper) : -1;
    int o = op == -1 ? resolve_op(oper) : op;
    // Returns the comparison's own result object. Unlike PyObject_RichCompareBool this has no
    // identity short cut, so a NaN compared with itself stays unequal.
    return oc::steal(PyObject_RichCompare(left, right, o));
  }
};

// float(found), or the plain Exception the numeric filters raise
inline py::object to_float(PyObject* found) {
  if (PyFloat_CheckExact(found)) return oc::borrow(found);
  try {
    return oc::steal(PyNumber_Float(found));
  } catch (py::error_already_set& e) {
    // Only ValueError is translated: "2.5" becomes 2.5, "abc" ends in the plain Exception, and
    // None raises its TypeError unchanged.
    if (!e.matches(PyExc_ValueError)) throw;
    log_at("debug", fmt1("{} is not of type float", found));
    raise_plain_from(fmt1("{} must be of type float", found), e);
  }
}

// The same conversion for the caller's limit, without the log line. The message must contain one
// {} for the value, and a TypeError passes through here too.
inline py::object threshold(PyObject* value, const char* message) {
  try {
    return oc::steal(PyNumber_Float(value));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError)) throw;
    raise_plain_from(fmt1(message, value), e);
  }
}

// ------------------------------------------------------------ what the files define

// protocol.cpp
py::object sieve_init(py::handle self, oc::Args& a);
// The slot_ functions have the raw C signatures of type slots, while the sieve_ functions beside
// them are installed as named methods.
PyObject* slot_iter(PyObject* self);
py::object sieve_iter(py::handle self, oc::Args&);
PyObject* slot_repr(PyObject* self);
py::object sieve_repr(py::handle self, oc::Args&);
PyObject* slot_getitem(PyObject* self, PyObject* key);
py::object sieve_getitem(py::handle self, oc::Args& a);
Py_ssize_t slot_len(PyObject* self);
py::object sieve_len(py::handle self, oc::Args&);
py::object sieve_eq(py::handle self, oc::Args& a);
py::object sieve_count(py::handle self, oc::Args&);
py::object sieve_reconstruct(py::handle self, oc::Args&);
py::object sieve_raw(py::handle self, oc::Args& a);

// contains.cpp
py::object sieve_escape(py::handle, oc::Args& a);
py::object escaped(py::handle self, PyObject* value, PyObject* chars);
py::object sieve_contains(py::handle self, oc::Args& a);
py::object call_negated(py::handle self, const char* name, oc::Args& a);
py::object sieve_not_contains(py::handle self, oc::Args& a);
py::object sieve__contains(py::handle self, oc::Args& a);
py::object sieve_regex(py::handle self, oc::Args& a);
py::object sieve_list(py::handle self, oc::Args& a);
py::object sieve_subdict(py::handle self, oc::Args& a);

// key_value.cpp
py::object sieve_contains_key_value(py::handle self, oc::Args& a);
py::object sieve_not_contains_key_value(py::handle self, oc::Args& a);
py::object sieve_matched(py::handle self, oc::Args& a);
py::object sieve_collect(py::handle self, oc::Args& a);
py::object sieve_pair(py::handle self, oc::Args& a);

// numbers.cpp
py::object sieve_value_operator(py::handle self, oc::Args& a);
py::object sieve_sum_value_operator(py::handle self, oc::Args& a);
py::object sieve_evaluate(py::handle self, oc::Args& a);
py::object sieve_find(py::handle self, oc::Args& a);

// values.cpp
py::object sieve_get_values(py::handle self, oc::Args& a);

// query.cpp
py::object sieve_split(py::handle, oc::Args& a);
py::object sieve_query_validator(py::handle, oc::Args& a);
py::object sieve_str_to_sieve_query(py::handle, oc::Args& a);

}  // namespace sv
