// orvane.utils.diff: the short cut over equal branches of plain data, and
// when the walk may take it.
#include "diff.hpp"

#include <cmath>

namespace diffmod {

// ---------------------------------------------------------------- equal plain data

// A branch of two equal containers of plain data gives the walk nothing to
// report, and the walk of it runs no Python code: it is skipped after one
// comparison in C when nothing the walk would do there can be seen.

// Dict keys whose hash, equality and order run no Python code, and which the
// key sort orders in C (sort_plain).
bool plain_key(PyObject* k) {
  PyTypeObject* t = Py_TYPE(k);
  return t == &PyUnicode_Type || t == &PyLong_Type || t == &PyBool_Type;
}

// int's own comparison, called without the dispatch of a rich comparison
// (both sides exact ints: no reflected or subclass operation applies).
richcmpfunc int_compare() {
  static richcmpfunc f = (richcmpfunc)PyType_GetSlot(&PyLong_Type, Py_tp_richcompare);
  return f;
}

// Two leaves that `!=` finds equal without running Python code: exact texts,
// or numbers (int, bool, a float other than NaN: NaN != NaN holds even for
// one and the same object), or None twice.
bool plain_leaves_equal(PyObject* a, PyObject* b) {
  PyTypeObject *ta = Py_TYPE(a), *tb = Py_TYPE(b);
  if (ta == tb) {
    if (ta == &PyUnicode_Type) return same_text(a, b);
    if (ta == &PyLong_Type) {
      if (a == b) return true;
      PyObject* r = int_compare()(a, b, Py_EQ);
      if (!r) {
        PyErr_Clear();
        return false;
      }
      Py_DECREF(r);
      return r == Py_True;
    }
    if (ta == &PyFloat_Type) return PyFloat_AS_DOUBLE(a) == PyFloat_AS_DOUBLE(b);  // false for NaN
    if (ta == &PyBool_Type || a == Py_None) return a == b;
  }
  if (ta == &PyUnicode_Type || tb == &PyUnicode_Type) return false;
  if (a == Py_None || b == Py_None) return false;
  auto number = [](PyObject* o, PyTypeObject* t) {
    return t == &PyLong_Type || t == &PyBool_Type ||
           (t == &PyFloat_Type && !std::isnan(PyFloat_AS_DOUBLE(o)));
  };
  if (!number(a, ta) || !number(b, tb)) return false;
  int r = PyObject_RichCompareBool(a, b, Py_EQ);
  if (r < 0) PyErr_Clear();
  return r == 1;
}

bool plain_equal(PyObject* a, PyObject* b, bool seqs);

// The walk compares a pair of leaves with `!=`, which takes one more step of
// the recursion limit: where that step is not there, the walk is left to meet
// the limit itself.
bool leaf_step_free() {
  if (Py_EnterRecursiveCall("")) {
    PyErr_Clear();
    return false;
  }
  Py_LeaveRecursiveCall();
  return true;
}

bool plain_values_equal(PyObject* a, PyObject* b, bool seqs, bool& leaf_checked) {
  PyTypeObject* t = Py_TYPE(a);
  if (t == &PyDict_Type || t == &PyList_Type || t == &PyTuple_Type) {
    return Py_IS_TYPE(b, t) && plain_equal(a, b, seqs);
  }
  if (!leaf_checked) {
    if (!leaf_step_free()) return false;
    leaf_checked = true;
  }
  return plain_leaves_equal(a, b);
}

// Keys of a's pair and b's that are one key (a's key plain).
inline bool same_key(PyObject* k, PyObject* kb) {
  return k == kb || (Py_IS_TYPE(k, &PyUnicode_Type) && Py_IS_TYPE(kb, &PyUnicode_Type) && same_text(k, kb));
}

// Pairs of values of two dicts, gathered a batch at a time and fetched from
// memory together before they are compared. (Each nesting level of the
// compared data holds one on the C stack: 3.13 lets the C recursion reach
// ten thousand levels.)
struct Batch {
  static constexpr int SIZE = 16;
  PyObject* va[SIZE];
  PyObject* vb[SIZE];
  int n = 0;

  bool full() const { return n == SIZE; }
  void add(PyObject* v, PyObject* w) {
    __builtin_prefetch(v);
    __builtin_prefetch(w);
    va[n] = v;
    vb[n++] = w;
  }
  // The pairs gathered are equal (and the batch is empty again).
  bool equal(bool seqs, bool& leaf_checked) {
    int m = n;
    n = 0;
    for (int i = 0; i < m; ++i) {
      if (!plain_values_equal(va[i], vb[i], seqs, leaf_checked)) return false;
    }
    return true;
  }
};

// b[k], null when b lacks k (b's keys plain: no Python code runs).
PyObject* plain_lookup(PyObject* b, PyObject* k) {
  PyObject* w = PyDict_GetItemWithError(b, k);
  if (!w) PyErr_Clear();
  return w;
}

// Every key of the dict is plain (a look-up in it runs no Python code).
bool dict_keys_plain(PyObject* d) {
  Py_ssize_t pos = 0;
  PyObject *k, *v;
  while (PyDict_Next(d, &pos, &k, &v)) {
    if (!plain_key(k)) return false;
  }
  return true;
}

// The same, of a dict read as a table.
bool plain_keys(const oc::DictTable& t) {
  if (t.text_keys) return true;
  for (Py_ssize_t i = 0; i < t.n; ++i) {
    if (t.at[i * t.stride + 1] && !plain_key(t.at[i * t.stride])) return false;
  }
  return true;
}

// plain_equal of two dicts of one size read from their tables: b's keys are
// taken in step with a's while they come in a's order, then looked up (only
// once b's keys are seen plain).
__attribute__((noinline)) bool tables_equal(PyObject* b, const oc::DictTable& ta, const oc::DictTable& tb, bool seqs,
                                            bool& leaf_checked) {
  Batch batch;
  Py_ssize_t j = 0;
  bool in_step = true;
  for (Py_ssize_t i = 0; i < ta.n; ++i) {
    PyObject* const* ea = ta.at + i * ta.stride;
    PyObject* v = ea[1];
    if (!v) continue;  // a deleted slot
    PyObject* k = ea[0];
    if (!plain_key(k)) return false;
    PyObject* w = nullptr;
    if (in_step) {
      while (j < tb.n && !tb.at[j * tb.stride + 1]) ++j;
      if (j < tb.n && same_key(k, tb.at[j * tb.stride])) {
        w = tb.at[j++ * tb.stride + 1];
      } else {
        in_step = false;
        if (!plain_keys(tb)) return false;
      }
    }
    if (!w && !(w = plain_lookup(b, k))) return false;
    batch.add(v, w);
    if (batch.full() && !batch.equal(seqs, leaf_checked)) return false;
  }
  return batch.equal(seqs, leaf_checked);
}

// plain_equal of two dicts of one size read through PyDict_Next (split
// tables, or a table layout this build cannot read).
__attribute__((noinline)) bool entries_equal(PyObject* a, PyObject* b, bool seqs, bool& leaf_checked) {
  Batch batch;
  Py_ssize_t pos = 0, pos_b = 0;
  bool in_step = true;  // so far b's keys came in a's order
  PyObject *k, *v, *kb, *w;
  while (PyDict_Next(a, &pos, &k, &v)) {
    if (!plain_key(k)) return false;
    if (!(in_step && PyDict_Next(b, &pos_b, &kb, &w) && same_key(k, kb))) {
      // (when in step, the same key: keys of a dict are unique, so b[k] is w)
      if (in_step && !dict_keys_plain(b)) return false;
      in_step = false;
      if (!(w = plain_lookup(b, k))) return false;
    }
    batch.add(v, w);
    if (batch.full() && !batch.equal(seqs, leaf_checked)) return false;
  }
  return batch.equal(seqs, leaf_checked);
}

// True when the walk of the pair (a, b) certainly appends nothing and runs no
// Python code: exact dicts (with plain keys), lists or tuples (when `seqs`)
// of plain leaves, equal position by position and key by key. False means
// "not shown": the walk looks for itself. Each container pair takes a step of
// the recursion limit as the walk's level does, so a pair the walk would stop
// at the limit is left to the walk.
bool plain_equal(PyObject* a, PyObject* b, bool seqs) {
  PyTypeObject* t = Py_TYPE(a);
  // (a list pair the walk hands to the order-insensitive comparison is sorted
  // there, even one list against itself)
  if (t != &PyDict_Type && !(seqs && (t == &PyList_Type || t == &PyTuple_Type))) return false;
  oc::RecursionGuard level("", std::nothrow);
  if (!level) {
    PyErr_Clear();
    return false;
  }
  if (a == b) return true;
  if (!Py_IS_TYPE(b, t)) return false;
  bool leaf_checked = false;  // the step a leaf comparison takes is free here
  if (t == &PyDict_Type) {
    if (PyDict_GET_SIZE(a) != PyDict_GET_SIZE(b)) return false;
    oc::DictTable ta, tb;
    if (oc::dict_table(a, &ta) && oc::dict_table(b, &tb)) return tables_equal(b, ta, tb, seqs, leaf_checked);
    return entries_equal(a, b, seqs, leaf_checked);
  }
  Py_ssize_t n = Py_SIZE(a);
  if (Py_SIZE(b) != n) return false;
  PyObject* const* ea = t == &PyList_Type ? &PyList_GET_ITEM(a, 0) : &PyTuple_GET_ITEM(a, 0);
  PyObject* const* eb = t == &PyList_Type ? &PyList_GET_ITEM(b, 0) : &PyTuple_GET_ITEM(b, 0);
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (i + 8 < n) {
      __builtin_prefetch(ea[i + 8]);
      __builtin_prefetch(eb[i + 8]);
    }
    if (!plain_values_equal(ea[i], eb[i], seqs, leaf_checked)) return false;
  }
  return true;
}

// The fields the walk reads at every key (exclude, _callables, verbose,
// list_order) are plain instance attributes of `self`: no class in its MRO
// names them (no property or other descriptor), attribute access is the
// generic one and the metaclass is `type`.
bool plain_fields(py::handle self) {
  PyTypeObject* t = Py_TYPE(self.ptr());
  if (!Py_IS_TYPE((PyObject*)t, &PyType_Type)) return false;
  if (PyType_GetSlot(t, Py_tp_getattro) != (void*)PyObject_GenericGetAttr) return false;
  py::object mro = oc::getattr((PyObject*)t, OC_STR("__mro__"));
  if (!PyTuple_CheckExact(mro.ptr())) return false;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro.ptr()); ++i) {
    py::object d = oc::getattr(PyTuple_GET_ITEM(mro.ptr(), i), OC_STR("__dict__"));
    for (PyObject* name : {OC_STR("exclude"), OC_STR("_callables"), OC_STR("verbose"), OC_STR("list_order")}) {
      if (oc::check(PySequence_Contains(d.ptr(), name))) return false;
    }
  }
  return true;
}

// The exclusion list is the module's own, of texts and compiled patterns
// only: its membership test runs no Python code.
bool plain_exclude(PyObject* ex) {
  if (!own_ExcludeList || !Py_IS_TYPE(ex, (PyTypeObject*)own_ExcludeList)) return false;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(ex); ++i) {
    PyObject* e = PyList_GET_ITEM(ex, i);
    if (!PyUnicode_CheckExact(e) && (PyObject*)Py_TYPE(e) != re_Pattern) return false;
  }
  return true;
}

// The module's own object is what the module's dict holds under `name` (so
// the dict's stamp tells when the name changes).
bool held_by_module(const char* name, PyObject* own) {
  PyObject* v = PyDict_GetItemWithError(module_dict, oc::intern(name));
  if (!v) PyErr_Clear();
  return v == own;
}

void Fields::read(Hooks& h) {
  valid = false;
  plain = false;
  if (!h.plain) return;
  py::handle self = h.self;
  FieldsSeen& seen = h.seen;
  // read again only when self's attributes, its class or the module's names
  // may have changed since the last reading
  PyObject* idict = oc::instance_dict(self.ptr());
  unsigned version = oc::type_version(Py_TYPE(self.ptr()));
  if (!(seen.held && idict == seen.idict && version == seen.type_version && oc::dict_stamp(idict) == seen.idict_stamp &&
        oc::dict_stamp(module_dict) == seen.module_stamp)) {
    // the fields are read without Python code only while no class names them
    // (a class may have changed since the walk began)
    seen.plain = plain_fields(self) && g_DiffList.get().ptr() == own_DiffList &&
                 g_sorter.get().ptr() == own_sorter && g_Pattern.get().ptr() == re_Pattern;
    if (seen.plain) {
      seen.exclude = oc::getattr(self, OC_STR("exclude"));
      seen.verbose = oc::getattr(self, OC_STR("verbose"));
      seen.list_order = oc::getattr(self, OC_STR("list_order"));
      seen.calls = oc::getattr(self, OC_STR("_callables"));
    }
    seen.held = seen.plain && idict && version && held_by_module("DiffList", own_DiffList) &&
                held_by_module("sorter", own_sorter) && held_by_module("Pattern", re_Pattern);
    if (seen.held) {
      seen.idict = idict;
      seen.type_version = version;
      seen.idict_stamp = oc::dict_stamp(idict);
      seen.module_stamp = oc::dict_stamp(module_dict);
    }
  }
  plain = seen.plain;
  if (!plain) return;
  exclude = seen.exclude;
  verbose = seen.verbose;
  list_order = seen.list_order;
  // (the lists themselves may have changed)
  no_callables = PyList_CheckExact(seen.calls.ptr()) && PyList_GET_SIZE(seen.calls.ptr()) == 0;
  exclude_plain = plain_exclude(exclude.ptr());
  valid = true;
}

// Skip the branch (v1, v2) of the walk: what the walk of it would do cannot be
// seen (the module's own hooks, names and exclusion list, no callables, not
// verbose, no order-insensitive lists below) and it would report nothing.
// `flag` is the branch's list flag; `f` holds the fields as they are now.
bool plain_skip(const Fields& f, PyObject* v1, PyObject* v2, bool flag) {
  if (!f.seen_plain()) return false;
  if (f.verbose.ptr() != Py_False && f.verbose.ptr() != Py_None) return false;
  bool seqs = f.list_order.ptr() == Py_False || f.list_order.ptr() == Py_None;
  // order-insensitive lists sort in place: only branches without any list
  if (!seqs && flag) return false;
  return plain_equal(v1, v2, seqs);
}

// Two values whose `!=` runs no Python code.
bool plain_leaf(PyObject* o) {
  PyTypeObject* t = Py_TYPE(o);
  return t == &PyUnicode_Type || t == &PyLong_Type || t == &PyBool_Type || t == &PyFloat_Type || o == Py_None;
}

}  // namespace diffmod
