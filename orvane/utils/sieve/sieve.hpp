// orvane.utils.sieve, shared by every file of the module: the module
// globals read at each use, the table of methods a subclass may override,
// index markers, path entries and full paths, compiled patterns, match
// positions and the result being filled.
#pragma once
#include <oc/oc.hpp>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace sv {

namespace py = pybind11;

inline oc::Global g_re, g_ast, g_Iterable, g_str_to_list, g_ListDict, g_IndexMarker, g_log, g_Sieve;

inline const char* const kCallPattern = "(?P<function>\\w+)\\((?P<arguments>[\\S\\s]+)?\\)";

// ------------------------------------------------------------ small helpers

inline py::object pybool(bool b) { return oc::borrow(b ? Py_True : Py_False); }
inline py::object pyint(Py_ssize_t i) { return oc::steal(PyLong_FromSsize_t(i)); }

inline PyObject* kw_contains_regex_icase;  // ("_contains", "regex", "ignore_case")
inline PyObject* kw_contains_regex;        // ("_contains", "regex")
inline PyObject* kw_ignore_case;           // ("ignore_case",)
inline PyObject* kw_ignore_case_key;       // ("ignore_case_key",)
inline PyObject* kw_ignore_case_value;     // ("ignore_case_value",)
inline PyObject* kw_key_indices;           // ("key_indices",)

// "{}".format(o)
inline py::object fmt1(const char* pattern, PyObject* o) {
  py::object text = oc::steal(PyObject_Format(o, nullptr));
  std::string p(pattern);
  size_t at = p.find("{}");
  return oc::steal(PyUnicode_FromFormat("%s%U%s", p.substr(0, at).c_str(), text.ptr(),
                                p.substr(at + 2).c_str()));
}

[[noreturn]] inline void raise_plain_from(py::object msg, py::error_already_set& cause) {
  py::object exc = oc::make_exc(py::handle(PyExc_Exception), msg);
  oc::raise_from(exc, oc::caught(cause));
}

inline void log_at(const char* level, py::object msg) { oc::call(oc::getattr(g_log().ptr(), oc::intern(level)).ptr(), {msg.ptr()}); }

// ------------------------------------------------------------ overridable methods

enum Method {
  M_ITER, M_CONTAINS, M_REGEX, M_LIST, M_IMFP, M_COLLECT, M_PAIR,
  M_EVAL, M_SUBDICT, M_FIND, M_RECONSTRUCT, M_INIT, M_COUNT
};
inline const char* const kMethodName[M_COUNT] = {
    "__iter__", "_contains", "_item_in_full_path_regex", "_contains_value_is_list",
    "_item_matched_full_path", "_index_collector", "_contains_key_value",
    "_evaluate_operator", "_subdict", "_find_item_value", "reconstruct", "__init__"};
inline PyMethodDef* g_def[M_COUNT];
inline PyObject* g_descr[M_COUNT];  // the descriptors as installed on the class

// What the one-entry rebuild of `_find_item_value` relies on, as loaded.
inline PyObject* g_orig_sieve;
inline PyObject* g_orig_listdict;
inline PyObject* g_orig_ld_append;
inline PyObject* g_orig_ld_reconstruct;
inline PyObject* g_entry_type;  // the type of the entries ListDict makes

inline bool is_own(PyObject* self, int m) {
  py::object f = oc::getattr(self, oc::intern(kMethodName[m]));
  return PyCFunction_Check(f.ptr()) && ((PyCFunctionObject*)f.ptr())->m_ml == g_def[m] &&
         PyCFunction_GET_SELF(f.ptr()) == self;
}

// The marker class of the loaded entry list when its markers were found to
// equal no builtin value, with the comparison methods it had then.
inline PyObject* g_plain_marker = nullptr;
inline PyObject* g_plain_marker_eq = nullptr;
inline PyObject* g_plain_marker_ne = nullptr;
inline PyObject* g_plain_marker_hash = nullptr;

// `exact` if it is that class with those methods still, else null.
inline PyTypeObject* plain_marker(PyTypeObject* exact) {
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
    return oc::same_text(a, b);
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

// The hash of an exact text, its own cached one when it has it.
inline Py_hash_t text_hash(PyObject* text) {
  Py_hash_t h = ((PyASCIIObject*)text)->hash;
  if (h == -1 && (h = PyObject_Hash(text)) == -1) throw py::error_already_set();
  return h;
}

// First position of an element equal to x among n items, or -1.
inline Py_ssize_t first_equal(const Markers& mk, PyObject* const* items, Py_ssize_t n, PyObject* x) {
  if (PyUnicode_CheckExact(x)) {
    // the usual key: a text of another hash is another text
    Py_hash_t hx = text_hash(x);
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* el = items[i];
      if (el == x) return i;
      PyTypeObject* t = Py_TYPE(el);
      if (t == &PyUnicode_Type) {
        Py_hash_t he = ((PyASCIIObject*)el)->hash;
        if ((he == -1 || he == hx) && Markers::text_eq(el, x)) return i;
        continue;
      }
      // numbers, None and plain markers never equal a text
      if (t == &PyLong_Type || t == mk.plain || el == Py_None || t == &PyFloat_Type ||
          t == &PyBool_Type)
        continue;
      if (mk.eq(el, x)) return i;
    }
    return -1;
  }
  for (Py_ssize_t i = 0; i < n; ++i)
    if (mk.eq(items[i], x)) return i;
  return -1;
}

// First position of x in the tuple, or -1.
inline Py_ssize_t index_of(const Markers& mk, PyObject* tup, PyObject* x) {
  return first_equal(mk, &PyTuple_GET_ITEM(tup, 0), PyTuple_GET_SIZE(tup), x);
}
[[noreturn]] inline void raise_not_in_tuple() { oc::raise(PyExc_ValueError, "tuple.index(x): x not in tuple"); }

// The first position of a text in paths of plain elements (texts, numbers,
// None, plain markers), for a walk over many entries: the leading elements
// of a path that are the very objects already found plain and unequal to
// the text in the path before need no second look. The path before is
// borrowed, so forgotten before anything that could run outside code (and
// free it).
struct TextScan {
  PyObject* text;
  Py_hash_t hash;
  PyTypeObject* plain;  // the plain marker class, or null
  PyObject* prev = nullptr;
  Py_ssize_t prev_clean = 0;

  TextScan(PyObject* t, PyTypeObject* p) : text(t), hash(text_hash(t)), plain(p) {}
  void forget() { prev = nullptr; }
  // `steps` entries of a walk for poll_signals, before the list's size is
  // read again: a poll may run Python code that frees the path before
  void poll(Py_ssize_t steps) {
    if (oc::poll_signals(steps)) forget();
  }
  static constexpr Py_ssize_t kStretch = 4096;  // entries walked between two such polls

  static constexpr Py_ssize_t kNotPlain = -1;
  // the text's first position in the exact tuple `path`, its length when
  // absent, or kNotPlain when an element before it is no plain element
  [[gnu::always_inline]] inline Py_ssize_t find(PyObject* path) {
    Py_ssize_t n = PyTuple_GET_SIZE(path), j = 0;
    if (prev) {
      Py_ssize_t same = prev_clean < n ? prev_clean : n;
      while (j < same && PyTuple_GET_ITEM(path, j) == PyTuple_GET_ITEM(prev, j)) ++j;
    }
    for (; j < n; ++j) {
      PyObject* el = PyTuple_GET_ITEM(path, j);
      PyTypeObject* t = Py_TYPE(el);
      if (t == &PyUnicode_Type) {
        if (el == text) break;
        Py_hash_t h = ((PyASCIIObject*)el)->hash;
        if ((h == -1 || h == hash) && Markers::text_eq(el, text)) break;
      } else if (t != &PyLong_Type && t != &PyBool_Type && t != &PyFloat_Type && el != Py_None &&
                 (t != plain || !plain)) {
        prev = nullptr;
        return kNotPlain;
      }
    }
    prev = path;
    prev_clean = j;
    return j;
  }
};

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

// A list whose iteration is the list's own: its items may be read in place.
inline bool in_place(PyObject* seq) { return PyList_Check(seq) && Py_TYPE(seq)->tp_iter == PyList_Type.tp_iter; }

// Calls f(entry) for each element of seq, a list walked in place when its
// iteration is the list's own; each element a step for poll_signals.
template <class F>
inline void each(PyObject* seq, F&& f) {
  if (in_place(seq)) {
    // polled before the size is read again
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(seq); oc::poll_signals(), ++i) {
      py::object it = oc::borrow(PyList_GET_ITEM(seq, i));
      f(it.ptr());
    }
    return;
  }
  py::object iter = oc::steal(PyObject_GetIter(seq));
  while (PyObject* x = PyIter_Next(iter.ptr())) {
    py::object it = oc::steal(x);
    oc::poll_signals();
    f(x);
  }
  if (PyErr_Occurred()) throw py::error_already_set();
}

// A scratch vector taken from, and handed back to, a few kept between
// calls: the big per-call buffers would otherwise go back to the system at
// each call and be faulted in again page by page at the next.
template <class T>
struct Kept {
  static constexpr size_t kSpares = 4, kMaxBytes = size_t(16) << 20;
  std::vector<T> v;
  static std::vector<std::vector<T>>& spares() {
    static std::vector<std::vector<T>>* s = new std::vector<std::vector<T>>();
    return *s;
  }
  Kept() {
    auto& s = spares();
    if (!s.empty()) {
      v.swap(s.back());
      s.pop_back();
    }
  }
  ~Kept() {
    v.clear();
    auto& s = spares();
    if (s.size() < kSpares && v.capacity() * sizeof(T) <= kMaxBytes) s.push_back(std::move(v));
  }
  Kept(const Kept&) = delete;
  Kept& operator=(const Kept&) = delete;
};

inline std::vector<py::object> snapshot(PyObject* seq) {
  std::vector<py::object> out;
  each(seq, [&](PyObject* x) { out.push_back(oc::borrow(x)); });
  return out;
}


// The same test for entries of plain data: (path, value) pairs of exact
// tuples (or the entry list's own pair type, still hashing and comparing as
// a tuple) whose elements are texts, numbers, None or plain markers of an
// int position. Their Python hashes run no code but the markers' own; the
// table hashes the texts and numbers alike and every marker the same, then
// compares as the set does, so it finds exactly the entries the set would
// without asking any marker for its hash.
struct PlainSeen {
  struct Slot {
    Py_hash_t hash;
    PyObject* item;  // a borrowed candidate; null: empty
  };
  Kept<Slot> kept;
  std::vector<Slot>& table = kept.v;
  size_t used = 0;
  PlainSeen() { table.assign(64, Slot{0, nullptr}); }

  // the marker class as loaded, with the comparison and hash it had then
  static bool markers_usable(const Markers& mk) {
    if (!mk.plain) return false;
    py::object h = oc::getattr((PyObject*)mk.plain, OC_STR("__hash__"));
    return h.ptr() == g_plain_marker_hash;
  }
  static bool tuple_like(PyTypeObject* t) {
    return t == &PyTuple_Type || ((PyObject*)t == g_entry_type &&
                                  t->tp_hash == PyTuple_Type.tp_hash &&
                                  t->tp_richcompare == PyTuple_Type.tp_richcompare);
  }
  static bool entry_shape(const Entry& e) {
    return tuple_like(Py_TYPE(e.item)) && PyTuple_GET_SIZE(e.item) == 2 &&
           PyTuple_CheckExact(e.path);
  }
  // a marker's position, when it is an exact int (new reference), else
  // null; one that cannot be read leaves the entry to the Python set
  static PyObject* position(PyObject* marker) {
    PyObject* at = PyObject_GetAttr(marker, OC_STR("index"));
    if (!at) {
      if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
      PyErr_Clear();
      return nullptr;
    }
    if (PyLong_CheckExact(at)) return at;
    Py_DECREF(at);
    return nullptr;
  }
  // whether one element of a full path is plain data
  static bool plain(const Markers& mk, PyObject* x) {
    Markers::Kind k = Markers::kind(x);
    if (k == Markers::TEXT || k == Markers::NUMBER || k == Markers::NONE) return true;
    if (k != Markers::OTHER || Py_TYPE(x) != mk.plain) return false;
    PyObject* at = position(x);
    Py_XDECREF(at);
    return at != nullptr;
  }
  static Py_hash_t hash_or_throw(Py_hash_t h) {
    if (h == -1) throw py::error_already_set();
    return h;
  }
  // markers all hash alike: equal ones are found by comparing the entries
  static Py_hash_t element_hash(PyObject* x) {
    Markers::Kind k = Markers::kind(x);
    if (k == Markers::NONE) return 0x5eed;
    if (k == Markers::OTHER) return 0x1d3;
    if (k == Markers::TEXT) return text_hash(x);
    return hash_or_throw(PyObject_Hash(x));
  }
  // the table's hash of a candidate known to be plain data
  static Py_hash_t hash(const Entry& e) {
    Py_uhash_t acc = 0x345678UL + (Py_uhash_t)e.plen();
    for (Py_ssize_t i = 0; i < e.plen(); ++i)
      acc = (acc ^ (Py_uhash_t)element_hash(e.at(i))) * 1000003UL;
    acc = (acc ^ (Py_uhash_t)element_hash(e.value)) * 1000003UL;
    return (Py_hash_t)acc;
  }

  bool has(PyObject* item, Py_hash_t h) const {
    size_t mask = table.size() - 1;
    for (size_t i = (size_t)h & mask; table[i].item; i = (i + 1) & mask)
      if (table[i].hash == h &&
          oc::check(PyObject_RichCompareBool(table[i].item, item, Py_EQ)))
        return true;
    return false;
  }
  void put(std::vector<Slot>& into, Slot s) {
    size_t mask = into.size() - 1, i = (size_t)s.hash & mask;
    while (into[i].item) i = (i + 1) & mask;
    into[i] = s;
  }
  void add(PyObject* item, Py_hash_t h) {
    if (2 * (used + 1) > table.size()) {
      Kept<Slot> bigger;
      bigger.v.assign(table.size() * 2, Slot{0, nullptr});
      for (const Slot& s : table)
        if (s.item) put(bigger.v, s);
      table.swap(bigger.v);
    }
    put(table, Slot{h, item});
    ++used;
  }
};

}  // namespace sv
