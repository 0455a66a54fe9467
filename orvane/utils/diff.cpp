// orvane.utils.diff: structural diff of dictionaries, configuration
// snapshots and configuration objects, with a line-oriented text form.
#include <oc/oc.hpp>

#include <algorithm>
#include <vector>

namespace py = pybind11;

namespace {

// ---------------------------------------------------------------- helpers

oc::Global g_re, g_Pattern, g_Config, g_OrderedDict, g_Base, g_FeatureBase, g_SubAttributesDict,
    g_SubAttributes, g_DiffList, g_ExcludeList, g_UnchangedItem, g_AddedItem, g_RemovedItem,
    g_ModifiedItem, g_expand, g_sorter, g_recursive_sort;

// The module's own functions, to call them straight when not replaced.
PyObject* own_expand = nullptr;
PyObject* own_sorter = nullptr;
PyObject* own_recursive_sort = nullptr;
PyObject* own_ExcludeList = nullptr;
// The classes as their methods' `super()` sees them.
PyObject* c_UnchangedItem = nullptr;
PyObject* c_AddedItem = nullptr;
PyObject* c_RemovedItem = nullptr;

// Interned text, looked up once per use site.
#define S(lit)                                \
  ([]() -> PyObject* {                        \
    static PyObject* interned = oc::intern(lit); \
    return interned;                          \
  }())

// An object equals itself here without a call to `__eq__`. differ() has no such shortcut for
// general objects, so the two can disagree on a NaN.
bool eq(py::handle a, py::handle b) {
  return oc::check(PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ)) == 1;
}
bool is_seq(PyObject* o) { return PyList_Check(o) || PyTuple_Check(o); }
// format(o) with an empty specification, so a type's own `__format__` decides its text.
py::object fmt(py::handle o) { return oc::steal(PyObject_Format(o.ptr(), nullptr)); }
py::object to_str(py::handle o) { return oc::steal(PyObject_Str(o.ptr())); }

// "".join(format(p) for p in parts)
py::object cat(std::initializer_list<PyObject*> parts) {
  // The parts may be of any type and are only borrowed, so the caller must keep them alive during
  // the call.
  py::object l = oc::steal(PyList_New(0));
  for (PyObject* p : parts) {
    py::object s = fmt(p);
    oc::check(PyList_Append(l.ptr(), s.ptr()));
  }
  return oc::steal(PyUnicode_Join(S(""), l.ptr()));
}
py::object join(PyObject* sep, py::handle list) {
  return oc::steal(PyUnicode_Join(sep, list.ptr()));
}
py::object blanks(Py_ssize_t n) {
  // A negative count gives an empty text.
  return oc::steal(PySequence_Repeat(S(" "), n < 0 ? 0 : n));
}
py::object splitlines(py::handle s) {
  // Line ends are dropped, and an empty text gives an empty list, so an empty path has no levels.
  py::object r = oc::steal(PyObject_CallMethodNoArgs(s.ptr(), S("splitlines")));
  // a list of our own: the callers index it while Python code runs
  if (PyUnicode_CheckExact(s.ptr())) return r;
  return oc::steal(PySequence_List(r.ptr()));
}
// The key and value of one element of an items() list, unpacked as
// `for k, v in d.items()` would (a dict subclass's items may yield anything).
std::pair<py::object, py::object> unpack2(PyObject* pair) {
  // Anything iterable is accepted as a pair, as in Python: the text "ab" unpacks to 'a' and 'b'.
  // The results are references of their own and outlive the pair.
  py::object t = PyTuple_Check(pair) ? oc::borrow(pair) : oc::steal(PySequence_Tuple(pair));
  Py_ssize_t n = PyTuple_GET_SIZE(t.ptr());
  if (n > 2) oc::raise(PyExc_ValueError, "too many values to unpack (expected 2)");
  if (n < 2) {
    oc::raise(PyExc_ValueError,
              "not enough values to unpack (expected 2, got " + std::to_string(n) + ")");
  }
  return {oc::borrow(PyTuple_GET_ITEM(t.ptr(), 0)), oc::borrow(PyTuple_GET_ITEM(t.ptr(), 1))};
}

py::object index_name(py::handle k) { return cat({S("index["), k.ptr(), S("]")}); }

// The last values belong to the keywords, in the order of kwnames, and those before them are
// positional. Four values with the names (sign, colon) make two positional arguments and two
// keywords.
py::object call_kw(py::handle fn, std::initializer_list<PyObject*> vals, PyObject* kwnames) {
  std::vector<PyObject*> v(vals);
  size_t nargs = v.size() - (size_t)PyTuple_GET_SIZE(kwnames);
  return oc::steal(PyObject_Vectorcall(fn.ptr(), v.data(), nargs, kwnames));
}
// Callers keep the tuple in a static, so it is built once per use site. Its order must match that
// of the last values handed to call_kw.
PyObject* names(std::initializer_list<const char*> ns) {
  PyObject* t = PyTuple_New((Py_ssize_t)ns.size());
  Py_ssize_t i = 0;
  for (const char* n : ns) PyTuple_SET_ITEM(t, i++, Py_NewRef(oc::intern(n)));
  return t;  // immortal
}

// True when `bound` is the module's own method F bound to `self` (not replaced).
template <oc::Body F>
bool is_own(py::handle bound, py::handle self) {
  // All three tests are needed: a builtin function, bound to this very instance, whose C entry
  // point is the one generated for F. An override in a subclass or on the instance fails one of
  // them and is then called through Python.
  return PyCFunction_Check(bound.ptr()) && PyCFunction_GET_SELF(bound.ptr()) == self.ptr() &&
         PyCFunction_GET_FUNCTION(bound.ptr()) == (PyCFunction)(void (*)(void))oc::detail::Tramp<F>::call;
}

// super(cls, self).__init__(*args, **kwargs)
void super_init(PyObject* cls, py::handle self, py::tuple args, py::dict kwargs) {
  // `cls` has to be the class that defines the running method, not the type of self; with the
  // latter a further subclass would call its own `__init__` forever.
  py::object sup = oc::steal(
      PyObject_CallFunctionObjArgs((PyObject*)&PySuper_Type, cls, self.ptr(), nullptr));
  py::object init = oc::getattr(sup, S("__init__"));
  oc::steal(PyObject_Call(init.ptr(), args.ptr(), kwargs.ptr()));
}

// Exact builtin values are none of the outside kinds compared (sub-attribute
// classes, base and feature objects, snapshots): skip their instance tests.
bool plain_scalar(PyObject* o) {
  // Despite the name, exact containers count as well. The test is on the exact type, so a dict
  // subclass, which may be one of the outside classes, still goes through the full tests.
  PyTypeObject* t = Py_TYPE(o);
  return t == &PyUnicode_Type || t == &PyLong_Type || t == &PyBool_Type || t == &PyFloat_Type ||
         o == Py_None || t == &PyBytes_Type || t == &PyComplex_Type || t == &PyDict_Type ||
         t == &PyList_Type || t == &PyTuple_Type || t == &PySet_Type || t == &PyFrozenSet_Type;
}

[[noreturn]] void unsupported(py::handle o) {
  py::object t = to_str(py::handle((PyObject*)Py_TYPE(o.ptr())));
  oc::raise(PyExc_TypeError, "Type " + std::string(py::str(t)) + " is not supported");
}

// Kinds of compared object, found once an object; each access rule tests
// them in its own order.
enum : unsigned { K_DICT = 1, K_SAD = 2, K_FEATURE = 4, K_SA = 8, K_BASE = 16, K_CONFIG = 32, K_SEQ = 64 };
constexpr unsigned K_OBJECT = K_FEATURE | K_SA | K_BASE;

// One object can carry several bits, for instance a dict subclass that is also a
// SubAttributesDict. The access rules below settle which bit wins.
unsigned kinds(PyObject* o) {
  unsigned k = 0;
  if (PyDict_Check(o)) k |= K_DICT;
  if (is_seq(o)) k |= K_SEQ;
  // The dict and sequence bits are set before this return, so a plain list still reports K_SEQ.
  if (plain_scalar(o)) return k;
  if (oc::isinstance(o, g_SubAttributesDict())) k |= K_SAD;
  py::object cls = oc::getattr(o, S("__class__"));
  if (oc::check(PyObject_IsSubclass(cls.ptr(), g_FeatureBase().ptr()))) k |= K_FEATURE;
  if (oc::isinstance(o, g_SubAttributes())) k |= K_SA;
  if (oc::isinstance(o, g_Base())) k |= K_BASE;
  if (oc::isinstance(o, g_Config())) k |= K_CONFIG;
  return k;
}

// ---------------------------------------------------------------- sorter

int group_of(PyObject* o) {
  // A bool is an int in Python, so it lands in group 0.
  if (PyLong_Check(o)) return 0;
  if (PyUnicode_Check(o)) return 1;
  if (PyDict_Check(o)) return 2;
  if (PyList_Check(o)) return 3;
  return 4;
}

// The group number leads the key, so values of different groups are never compared with each
// other. A dict is ranked by its key texts: {'b': 1, 'a': 2} gives (2, ['b', 'a']). Lists all get
// the same key and keep their relative order. Values of group 4 are compared directly, which
// raises if they have no order.
py::object sorter_key(PyObject* o) {
  int g = group_of(o);
  py::object v;
  if (g == 2) {
    v = oc::steal(PyList_New(0));
    py::object it = oc::steal(PyObject_GetIter(o));
    while (PyObject* k = PyIter_Next(it.ptr())) {
      py::object kk = oc::steal(k);
      oc::check(PyList_Append(v.ptr(), to_str(kk).ptr()));
    }
    if (PyErr_Occurred()) throw py::error_already_set();
  } else if (g == 3) {
    v = py::none();
  } else {
    v = oc::borrow(o);
  }
  return py::make_tuple(py::int_(g), v);
}

py::object fn_sorter(py::handle, oc::Args& a) { return sorter_key(a.raw(0)); }

// Sibling dictionaries of learnt data mostly share one key list: remember the
// order found for recent lists of text keys and reuse it for an equal list.
struct OrderCache {
  std::vector<PyObject*> keys;  // strong references
  // order[i] is the index in `keys` of the item that belongs at sorted position i. `keys` holds
  // the texts in the order they arrived, not sorted, and both vectors have the same length.
  std::vector<Py_ssize_t> order;
};

bool same_texts(const std::vector<PyObject*>& a, PyObject* const* b, Py_ssize_t n) {
  if ((Py_ssize_t)a.size() != n) return false;
  for (Py_ssize_t i = 0; i < n; ++i) {
    // Keys repeated between dictionaries are often the very same object, so the pointer test
    // settles most positions without comparing text.
    if (a[i] != b[i] && PyUnicode_Compare(a[i], b[i]) != 0) return false;
  }
  return true;
}

void sort_texts(PyObject** items, Py_ssize_t n) {
  // A table of 64 slots, allocated once and never freed. A list that falls on an occupied slot
  // replaces what is there.
  static OrderCache* cache = new OrderCache[64];
  // Needs at least one item; sort_plain calls this with two or more.
  Py_hash_t h = PyObject_Hash(items[0]);
  if (h == -1) throw py::error_already_set();
  OrderCache& slot = cache[(size_t)((Py_uhash_t)h ^ (Py_uhash_t)n * 1000003u) % 64];
  // The pointers are copied first, because `items` is overwritten while the permutation is read
  // from it.
  std::vector<PyObject*> v(items, items + n);
  // The slot number comes just from the first key and the count, so the full comparison is what
  // makes reuse correct. With keys (b, a) the stored order is (1, 0), and an equal list is
  // rearranged without sorting.
  if (same_texts(slot.keys, items, n)) {
    for (Py_ssize_t i = 0; i < n; ++i) items[i] = v[slot.order[i]];
    return;
  }
  std::vector<Py_ssize_t> order(n);
  for (Py_ssize_t i = 0; i < n; ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](Py_ssize_t a, Py_ssize_t b) { return PyUnicode_Compare(v[a], v[b]) < 0; });
  // The caller still owns the new keys, so dropping the old references first cannot free a key
  // that is in both lists.
  for (PyObject* k : slot.keys) Py_DECREF(k);
  for (PyObject* k : v) Py_INCREF(k);
  slot.keys = v;
  slot.order = order;
  for (Py_ssize_t i = 0; i < n; ++i) items[i] = v[order[i]];
}

// Reorder `items` in place as sorting with `sorter` would, when the module's
// own `sorter` is in place and every item is an int or a text; else false.
bool sort_plain(PyObject** items, Py_ssize_t n) {
  // A false result is returned before anything has moved, so the caller can start the general sort
  // from the unchanged order.
  if (g_sorter.get().ptr() != own_sorter) return false;
  bool texts = true;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyTypeObject* t = Py_TYPE(items[i]);
    // Exact types only: a subclass may define its own ordering, which the C comparisons would
    // bypass.
    if (t != &PyUnicode_Type && t != &PyLong_Type && t != &PyBool_Type) return false;
    texts = texts && t == &PyUnicode_Type;
  }
  if (n < 2) return true;
  // The limit keeps long key lists out of the cache, which would hold on to their texts.
  if (texts && n <= 256) {
    sort_texts(items, n);
    return true;
  }
  // ints (bools among them) before texts; each group by value
  bool failed = false;
  std::stable_sort(items, items + n, [&](PyObject* a, PyObject* b) {
    bool sa = PyUnicode_Check(a), sb = PyUnicode_Check(b);
    // When just one side is text, a goes first exactly if b is the text one.
    if (sa != sb) return sb;
    // After a failed comparison the Python error stays pending, so no further one is made; the
    // sort runs to its end on false answers and the error is thrown afterwards.
    if (failed) return false;
    int r = sa ? (PyUnicode_Compare(a, b) < 0) : PyObject_RichCompareBool(a, b, Py_LT);
    if (r < 0) {
      failed = true;
      return false;
    }
    return r == 1;
  });
  if (failed) throw py::error_already_set();
  return true;
}

// list.sort(key=sorter), through the interpreter.
void sort_list_with_sorter(PyObject* l) {
  static PyObject* kw = names({"key"});
  // The method is taken from the list type itself, so a list subclass that overrides `sort` is not
  // consulted.
  py::object sort = oc::steal(PyObject_GetAttr((PyObject*)&PyList_Type, S("sort")));
  call_kw(sort, {l, g_sorter.get().ptr()}, kw);
}

// Sort a list in place as list.sort(key=sorter) would.
void sort_by_sorter(py::handle lst) {
  PyObject* l = lst.ptr();
  if (!sort_plain(&PyList_GET_ITEM(l, 0), PyList_GET_SIZE(l))) sort_list_with_sorter(l);
}

// Owned key references of one level of the walk.
struct Keys {
  std::vector<PyObject*> v;
  Keys() = default;
  // A copy would release the same references twice, so copying is ruled out.
  Keys(const Keys&) = delete;
  Keys& operator=(const Keys&) = delete;
  ~Keys() {
    for (PyObject* p : v) Py_DECREF(p);
  }
  // push adds a reference of its own, while fill takes over the one PyIter_Next hands out; the
  // destructor drops exactly one per entry in both cases.
  void push(PyObject* p) { v.push_back(Py_NewRef(p)); }
  void fill(PyObject* iterable) {
    py::object it = oc::steal(PyObject_GetIter(iterable));
    while (PyObject* k = PyIter_Next(it.ptr())) v.push_back(k);
    if (PyErr_Occurred()) throw py::error_already_set();
  }
  void sort() {
    // The general path sorts a temporary list and copies the result back. That list holds the same
    // objects, so each position in v has its counterpart there.
    if (sort_plain(v.data(), (Py_ssize_t)v.size())) return;
    py::object l = oc::steal(PyList_New(0));
    for (PyObject* p : v) oc::check(PyList_Append(l.ptr(), p));
    sort_list_with_sorter(l.ptr());
    for (Py_ssize_t i = 0; i < (Py_ssize_t)v.size(); ++i) {
      // The new reference is taken before the old one is dropped, so each slot of v owns what it
      // points to throughout.
      PyObject* n = Py_NewRef(PyList_GET_ITEM(l.ptr(), i));
      Py_DECREF(v[i]);
      v[i] = n;
    }
  }
};

// ---------------------------------------------------------------- recursive_sort

py::object recursive_sort(PyObject* item);

// Recursion goes straight to the C++ function while the module's name still refers to it. Once
// someone rebinds `recursive_sort`, nested levels use the replacement too.
py::object call_recursive_sort(PyObject* item) {
  py::handle f = g_recursive_sort.get();
  if (f.ptr() == own_recursive_sort) return recursive_sort(item);
  return oc::steal(PyObject_CallOneArg(f.ptr(), item));
}

// Changes its argument: a list is sorted in place and returned itself, while a dict has its values
// replaced and is then returned as a new OrderedDict. Other values, tuples among them, come back
// untouched.
py::object recursive_sort(PyObject* item) {
  // Turns nesting that is too deep, or a container that holds itself, into a RecursionError
  // instead of a stack overflow.
  oc::RecursionGuard guard(" in recursive_sort");
  if (PyList_Check(item)) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(item); ++i) {
      py::object e = oc::borrow(PyList_GET_ITEM(item, i));
      py::object s = call_recursive_sort(e.ptr());
      // The size is read again because the call may have run code that shortened the list.
      // PyList_SetItem takes over the reference.
      if (i < PyList_GET_SIZE(item)) oc::check(PyList_SetItem(item, i, s.release().ptr()));
    }
    sort_by_sorter(py::handle(item));
    return oc::borrow(item);
  }
  if (PyDict_Check(item)) {
    py::object items = oc::steal(PyMapping_Items(item));
    // Values are written back one at a time through the object's own `update`, so a dict subclass
    // sees each change.
    py::object update = oc::getattr(item, S("update"));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
      auto kv = unpack2(PyList_GET_ITEM(items.ptr(), i));  // (a list of our own)
      py::object s = call_recursive_sort(kv.second.ptr());
      py::dict one;
      one[kv.first] = s;
      oc::steal(PyObject_CallOneArg(update.ptr(), one.ptr()));
    }
    // The items are read a second time to pick up the sorted values. The pairs are tuples, so
    // sort_plain declines and they are ordered as (key, value); keys without a common order, such
    // as 1 and 'a', raise TypeError.
    py::object pairs = oc::steal(PyMapping_Items(item));
    sort_by_sorter(pairs);
    return oc::steal(PyObject_CallOneArg(g_OrderedDict().ptr(), pairs.ptr()));
  }
  return oc::borrow(item);
}

py::object fn_recursive_sort(py::handle, oc::Args& a) { return recursive_sort(a.raw(0)); }

// ---------------------------------------------------------------- expand

py::object expand(PyObject* d, Py_ssize_t indent, PyObject* sign, bool colon);

// As with call_recursive_sort, a rebound `expand` takes over for the nested levels. It gets sign
// and colon by keyword, so it must accept those names.
py::object call_expand(PyObject* d, Py_ssize_t indent, PyObject* sign, bool colon) {
  py::handle f = g_expand.get();
  if (f.ptr() == own_expand) return expand(d, indent, sign, colon);
  static PyObject* kw = names({"sign", "colon"});
  py::int_ ind(indent);
  return call_kw(f, {d, ind.ptr(), sign, colon ? Py_True : Py_False}, kw);
}

// Renders the value that follows a key. With indent 1, sign "+" and colon on, {'a': {'b': 1}}
// gives "\n+ a:" and then, one level deeper, "\n+  b:" and " 1". Each nested line brings its own
// leading newline, so the result can be appended to the line of the key.
py::object expand(PyObject* d, Py_ssize_t indent, PyObject* sign, bool colon) {
  oc::RecursionGuard guard(" in expand");
  PyObject* c = colon ? S(":") : S("");
  py::object b = blanks(indent);
  py::object pieces = oc::steal(PyList_New(0));
  if (PyDict_Check(d)) {
    py::object items = oc::steal(PyMapping_Items(d));
    Py_ssize_t n = PyList_GET_SIZE(items.ptr());
    // Entries are ordered by the text of the whole pair, not by key value: 10 comes before 2,
    // because "(10, " sorts before "(2, ". The texts are made before the sort, so no Python code
    // runs inside the comparison.
    std::vector<std::pair<py::object, py::object>> v;  // (str(pair), pair)
    v.reserve(n);
    for (Py_ssize_t i = 0; i < n; ++i) {
      py::object pair = oc::borrow(PyList_GET_ITEM(items.ptr(), i));
      v.emplace_back(to_str(pair), pair);
    }
    std::stable_sort(v.begin(), v.end(), [](const auto& x, const auto& y) {
      return PyUnicode_Compare(x.first.ptr(), y.first.ptr()) < 0;
    });
    for (auto& pair : v) {
      auto kv = unpack2(pair.second.ptr());
      PyObject* k = kv.first.ptr();
      PyObject* val = kv.second.ptr();
      oc::check(PyList_Append(pieces.ptr(), cat({S("\n"), sign, b.ptr(), k, c}).ptr()));
      oc::check(PyList_Append(pieces.ptr(), call_expand(val, indent + 1, sign, colon).ptr()));
    }
  } else if (is_seq(d)) {
    py::object it = oc::steal(PyObject_GetIter(d));
    Py_ssize_t k = 0;
    while (PyObject* raw = PyIter_Next(it.ptr())) {
      py::object e = oc::steal(raw);
      // Elements have no key, so their position stands in for it, counted from 0 and shown as
      // index[0], index[1] and so on.
      py::int_ pos(k++);
      oc::check(PyList_Append(
          pieces.ptr(), cat({S("\n"), sign, b.ptr(), S("index["), pos.ptr(), S("]"), c}).ptr()));
      oc::check(PyList_Append(pieces.ptr(), call_expand(e.ptr(), indent + 1, sign, colon).ptr()));
    }
    if (PyErr_Occurred()) throw py::error_already_set();
  } else {
    py::object t = to_str(d);
    // An empty text adds not even the blank, so the line ends with the key. An empty dict or list
    // likewise adds nothing.
    if (PyUnicode_GET_LENGTH(t.ptr()) > 0) {
      oc::check(PyList_Append(pieces.ptr(), S(" ")));
      oc::check(PyList_Append(pieces.ptr(), t.ptr()));
    }
  }
  return join(S(""), pieces);
}

Py_ssize_t as_index(py::handle o) {
  Py_ssize_t n = PyNumber_AsSsize_t(o.ptr(), PyExc_OverflowError);
  // -1 is a valid result as well, so only the pending error shows a failure. A number too large
  // for the type raises OverflowError.
  if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
  return n;
}

py::object fn_expand(py::handle, oc::Args& a) {
  return expand(a.raw(0), as_index(a[1]), a.raw(2), oc::truth(a[3]));
}

// ---------------------------------------------------------------- items

py::object baseitem_init(py::handle self, oc::Args& a) {
  oc::setattr(self, S("value"), a[0]);
  oc::setattr(self, S("path"), a[1]);
  oc::setattr(self, S("item"), a[2]);
  oc::setattr(self, S("config"), a[3]);
  // A missing or empty exclude becomes a new list for each entry, so entries do not share one.
  if (oc::truth(a[4])) {
    oc::setattr(self, S("exclude"), a[4]);
  } else {
    oc::setattr(self, S("exclude"), py::list());
  }
  return py::none();
}

// Lines of an entry: the path lines, then the key with its value.
py::object entry_text(py::handle self, bool signed_form) {
  // With path "a\nb", item "c", value 5 and sign "+", the signed form is "+a:", "+ b:", "+  c: 5".
  // The other form has neither sign nor colon: "a", " b", "  c 5".
  py::object sign = signed_form ? oc::getattr(self, S("sign")) : py::object(py::str(""));
  py::object path = oc::getattr(self, S("path"));
  bool config = oc::truth(oc::getattr(self, S("config")));
  // Configuration lines are printed without a colon, since the key is the line itself.
  PyObject* c = (signed_form && !config) ? S(":") : S("");
  py::object lines = oc::steal(PyList_New(0));
  Py_ssize_t indent = 0;
  if (oc::truth(path)) {
    py::object pl = splitlines(path);
    // Each line of the path is one ancestor and is indented one blank more than the line before;
    // the key then stands one level below the last.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(pl.ptr()); ++i) {
      py::object b = blanks(indent++);
      oc::check(PyList_Append(lines.ptr(),
                              cat({sign.ptr(), b.ptr(), PyList_GET_ITEM(pl.ptr(), i), c}).ptr()));
    }
  }
  py::object value = oc::getattr(self, S("value"));
  // Nested values start one level deeper than the key. A simple value ignores the indent and
  // follows on the same line.
  py::object ex = call_expand(value.ptr(), indent + 1, sign.ptr(), signed_form && !config);
  py::object item = oc::getattr(self, S("item"));
  py::object b = blanks(indent);
  oc::check(PyList_Append(lines.ptr(), cat({sign.ptr(), b.ptr(), item.ptr(), c, ex.ptr()}).ptr()));
  return join(S("\n"), lines);
}

py::object baseitem_str(py::handle self, oc::Args&) { return entry_text(self, true); }
py::object baseitem_diff_string(py::handle self, oc::Args&) { return entry_text(self, false); }

// CLS is the address of the global and not its value, because the class object does not exist
// until the module is loaded; it is read at each call.
template <PyObject** CLS>
py::object signed_init(py::handle self, oc::Args& a, const char* sign) {
  oc::setattr(self, S("sign"), py::str(sign));
  super_init(*CLS, self, a.varargs(), a.varkw());
  return py::none();
}
py::object unchanged_init(py::handle self, oc::Args& a) { return signed_init<&c_UnchangedItem>(self, a, " "); }
py::object added_init(py::handle self, oc::Args& a) { return signed_init<&c_AddedItem>(self, a, "+"); }
py::object removed_init(py::handle self, oc::Args& a) { return signed_init<&c_RemovedItem>(self, a, "-"); }

py::object modified_init(py::handle self, oc::Args& a) {
  py::handle items = a[0];
  oc::setattr(self, S("items"), items);
  oc::setattr(self, S("config"), a[2]);
  oc::setattr(self, S("keep_order"), a[3]);
  py::object path;
  // With no items there is no first entry to take a path from, so the path stays empty.
  if (!oc::truth(items)) {
    path = py::str("");
  } else {
    py::object seq = oc::steal(PySequence_List(items.ptr()));  // a copy: reads run Python code
    Py_ssize_t n = PyList_GET_SIZE(seq.ptr());
    PyObject* const* el = &PyList_GET_ITEM(seq.ptr(), 0);
    // items[i], as indexing fails when a true `items` holds fewer
    auto at = [&](Py_ssize_t i) -> py::object {
      if (i < n) return oc::borrow(el[i]);
      return oc::steal(PySequence_GetItem(items.ptr(), i));
    };
    py::object first = oc::getattr(at(0), S("path"));
    bool same = true;
    // Stops at the first path that differs. If all agree, that path is used as it is and no lines
    // need comparing.
    for (Py_ssize_t i = 0; same && i < n; ++i) same = eq(oc::getattr(el[i], S("path")), first);
    if (same) {
      path = first;
    } else {
      py::object l0 = splitlines(first);
      // The shared part is taken from the first two items: paths "a\nb" and "a\nc" have k = 1 and
      // give "a". With no common line the path is empty.
      py::object l1 = splitlines(oc::getattr(at(1), S("path")));
      Py_ssize_t k = 0, m = std::min(PyList_GET_SIZE(l0.ptr()), PyList_GET_SIZE(l1.ptr()));
      while (k < m && eq(PyList_GET_ITEM(l0.ptr(), k), PyList_GET_ITEM(l1.ptr(), k))) ++k;
      py::object head = oc::steal(PyList_GetSlice(l0.ptr(), 0, k));
      path = join(S("\n"), head);
    }
  }
  oc::setattr(self, S("path"), path);
  oc::setattr(self, S("item"), py::str(""));
  if (oc::truth(a[1])) {
    oc::setattr(self, S("exclude"), a[1]);
  } else {
    oc::setattr(self, S("exclude"), py::list());
  }
  return py::none();
}

// Prints the shared path once, unsigned, and then each entry without its own copy of it. Path "a"
// with the entries "-a:\n- b: 1" and "+a:\n+ b: 2" gives " a:", "- b: 1", "+ b: 2".
py::object modified_str(py::handle self, oc::Args&) {
  py::object path = oc::getattr(self, S("path"));
  PyObject* c = oc::truth(oc::getattr(self, S("config"))) ? S("") : S(":");
  py::object lines = oc::steal(PyList_New(0));
  Py_ssize_t r = 0;
  if (oc::truth(path)) {
    py::object pl = splitlines(path);
    // r is the number of lines to cut from each entry below, so it must equal the number of path
    // lines printed here.
    r = PyList_GET_SIZE(pl.ptr());
    for (Py_ssize_t i = 0; i < r; ++i) {
      py::object b = blanks(i);
      oc::check(PyList_Append(lines.ptr(),
                              cat({S(" "), b.ptr(), PyList_GET_ITEM(pl.ptr(), i), c}).ptr()));
    }
  }
  py::object subs = oc::steal(PySequence_List(oc::getattr(self, S("items")).ptr()));
  // Without keep_order the entries are sorted by their item text. A nested ModifiedItem has an
  // empty item and so comes before named entries.
  if (!oc::truth(oc::getattr(self, S("keep_order")))) {
    Py_ssize_t n = PyList_GET_SIZE(subs.ptr());
    std::vector<std::pair<py::object, py::object>> v;  // (str(sub.item), sub)
    v.reserve(n);
    for (Py_ssize_t i = 0; i < n; ++i) {
      py::object sub = oc::borrow(PyList_GET_ITEM(subs.ptr(), i));
      v.emplace_back(to_str(oc::getattr(sub, S("item"))), sub);
    }
    // The sort has to be stable: a changed value is an old and a new entry with the same item, and
    // the old one must stay first.
    std::stable_sort(v.begin(), v.end(), [](const auto& x, const auto& y) {
      return PyUnicode_Compare(x.first.ptr(), y.first.ptr()) < 0;
    });
    for (Py_ssize_t i = 0; i < n; ++i) {
      // PyList_SetItem takes over a reference, hence the inc_ref; v still owns the entries while
      // the list slots are overwritten one after the other.
      oc::check(PyList_SetItem(subs.ptr(), i, v[i].second.inc_ref().ptr()));
    }
  }
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(subs.ptr()); ++i) {
    py::object sl = splitlines(to_str(PyList_GET_ITEM(subs.ptr(), i)));
    // An entry's text starts with its own path lines, and the first r of them are the ones already
    // printed. A path that goes deeper keeps its remaining lines.
    py::object rest = oc::steal(PyList_GetSlice(sl.ptr(), r, PY_SSIZE_T_MAX));
    oc::check(PyList_Append(lines.ptr(), join(S("\n"), rest).ptr()));
  }
  return join(S("\n"), lines);
}

// ---------------------------------------------------------------- DiffList

py::object difflist_str(py::handle self, oc::Args&) {
  py::object parts = oc::steal(PyList_New(0));
  py::object it = oc::steal(PyObject_GetIter(self.ptr()));
  while (PyObject* raw = PyIter_Next(it.ptr())) {
    py::object e = oc::steal(raw);
    oc::check(PyList_Append(parts.ptr(), to_str(e).ptr()));
  }
  if (PyErr_Occurred()) throw py::error_already_set();
  return join(S("\n"), parts);
}

// Joins the unsigned text of the direct entries that carry the given sign. A ModifiedItem sets no
// `sign`, so changes nested in one do not appear here.
py::object difflist_diff_string(py::handle self, oc::Args& a) {
  py::handle t = a[0];
  if (!eq(t, S("+")) && !eq(t, S("-"))) {
    oc::raise(PyExc_ValueError, "diff_type must be either '+' or '-'.");
  }
  py::object parts = oc::steal(PyList_New(0));
  py::object it = oc::steal(PyObject_GetIter(self.ptr()));
  while (PyObject* raw = PyIter_Next(it.ptr())) {
    py::object e = oc::steal(raw);
    PyObject* sign = PyObject_GetAttr(e.ptr(), S("sign"));
    if (!sign) {
      // Any ordinary failure to read the sign counts as having none and skips the entry;
      // KeyboardInterrupt and its like are passed on.
      if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
      PyErr_Clear();
      continue;
    }
    py::object s = oc::steal(sign);
    if (!eq(s, t)) continue;
    py::object txt = oc::steal(PyObject_CallMethodNoArgs(e.ptr(), S("diff_string")));
    oc::check(PyList_Append(parts.ptr(), txt.ptr()));
  }
  if (PyErr_Occurred()) throw py::error_already_set();
  return join(S("\n"), parts);
}

// ---------------------------------------------------------------- ExcludeList

// Equality of two texts without a call.
bool same_text(PyObject* a, PyObject* b) {
  // Both arguments must be text objects, since the length macro does no check. Comparing the
  // lengths first settles most unequal pairs.
  return a == b || (PyUnicode_GET_LENGTH(a) == PyUnicode_GET_LENGTH(b) && PyUnicode_Compare(a, b) == 0);
}

// Works in two passes: every compiled pattern gets a chance to match the item, and only then are
// the entries compared for equality. As a slot function it returns 1, 0 or -1 and must not let a
// C++ exception out, which is what the surrounding macros handle.
int exclude_contains(PyObject* self, PyObject* item) {
  OC_TRY
    PyObject* pattern = nullptr;
    py::object pattern_hold;
    // The size is read at each step, because a match may run code that changes the list.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(self); ++i) {
      PyObject* raw = PyList_GET_ITEM(self, i);
      // Exact texts cannot be patterns. Skipping them first means that a list of plain names never
      // looks up the pattern type.
      if (PyUnicode_CheckExact(raw)) continue;
      if (!pattern) {
        pattern_hold = g_Pattern();  // held across the matches
        pattern = pattern_hold.ptr();
      }
      py::object e = oc::borrow(raw);  // the list may change under the match
      if (!oc::isinstance(e, pattern)) continue;
      PyObject* m = PyObject_CallMethodOneArg(e.ptr(), S("match"), item);
      if (!m) {
        // A key that is not text makes `match` raise TypeError, and the text of the key is tried
        // instead: the int 10 is matched as "10".
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        PyObject* txt = PyObject_Str(item);
        m = txt ? PyObject_CallMethodOneArg(e.ptr(), S("match"), txt) : nullptr;
        Py_XDECREF(txt);
        int hit = m ? PyObject_IsTrue(m) : -1;
        Py_XDECREF(m);
        if (hit == 1) return 1;
        // Whatever goes wrong in the second try counts as no match, so the error is dropped and
        // the next pattern is tried.
        PyErr_Clear();
        continue;
      }
      py::object mo = oc::steal(m);
      if (oc::truth(mo)) return 1;
    }
    // Other keys use the list's own membership test. The loop below does the same for exact text,
    // with a shortcut for text entries.
    if (!PyUnicode_CheckExact(item)) return PyList_Type.tp_as_sequence->sq_contains(self, item);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(self); ++i) {
      PyObject* e = PyList_GET_ITEM(self, i);
      if (PyUnicode_CheckExact(e)) {
        if (same_text(e, item)) return 1;
        continue;
      }
      // The comparison may run Python code that removes the entry from the list, so it is held
      // meanwhile.
      Py_INCREF(e);
      int r = PyObject_RichCompareBool(e, item, Py_EQ);
      Py_DECREF(e);
      if (r != 0) return r;
    }
    return 0;
  OC_CATCH(-1)
}

py::object exclude_contains_method(py::handle self, oc::Args& a) {
  int r = exclude_contains(self.ptr(), a.raw(0));
  if (r < 0) throw py::error_already_set();
  return py::bool_(r == 1);
}

bool in_exclude(py::handle exclude, PyObject* key) {
  // Just the exact class takes the direct call; a subclass may override `__contains__` and goes
  // through the interpreter.
  if (own_ExcludeList && Py_IS_TYPE(exclude.ptr(), (PyTypeObject*)own_ExcludeList)) {
    return oc::check(exclude_contains(exclude.ptr(), key)) == 1;
  }
  return oc::check(PySequence_Contains(exclude.ptr(), key)) == 1;
}

// ---------------------------------------------------------------- access rules

py::object get_keys(PyObject* obj, unsigned k) {
  // Dict-like kinds win over object kinds here, and sequences are tested last. The keys of a
  // sequence are its positions 0 to n-1, found by iterating rather than by asking for its length.
  if (k & (K_DICT | K_SAD)) return oc::steal(PyObject_CallMethodNoArgs(obj, S("keys")));
  if (k & K_OBJECT) {
    // An object's keys are the names stored in its `__dict__`, so private names such as "_x"
    // appear as they are; convert() maps them to public ones where it can.
    py::object d = oc::getattr(obj, S("__dict__"));
    return oc::steal(PyObject_CallMethodNoArgs(d.ptr(), S("keys")));
  }
  if (k & K_CONFIG) {
    py::object c = oc::getattr(obj, S("config"));
    return oc::steal(PyObject_CallMethodNoArgs(c.ptr(), S("keys")));
  }
  if (k & K_SEQ) {
    py::object out = oc::steal(PyList_New(0));
    py::object it = oc::steal(PyObject_GetIter(obj));
    Py_ssize_t n = 0;
    while (PyObject* raw = PyIter_Next(it.ptr())) {
      Py_DECREF(raw);
      oc::check(PyList_Append(out.ptr(), py::int_(n++).ptr()));
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return out;
  }
  unsupported(obj);
}

py::object get_value(PyObject* obj, unsigned k, PyObject* name) {
  // An exact dict has no `__missing__`, so an absent key is a KeyError at once. Subclasses such as
  // defaultdict take the general item access below.
  if (PyDict_CheckExact(obj)) {
    PyObject* v = PyDict_GetItemWithError(obj, name);
    if (v) return oc::borrow(v);
    if (PyErr_Occurred()) throw py::error_already_set();
    oc::raise_arg(PyExc_KeyError, name);
  }
  if (k & (K_DICT | K_SAD | K_SEQ)) return oc::steal(PyObject_GetItem(obj, name));
  if (k & K_OBJECT) return oc::steal(PyObject_GetAttr(obj, name));
  if (k & K_CONFIG) {
    py::object c = oc::getattr(obj, S("config"));
    return oc::steal(PyObject_GetItem(c.ptr(), name));
  }
  unsupported(obj);
}

py::object get_path(PyObject* obj, unsigned k, PyObject* path, PyObject* key) {
  // At the top level the path is just the key's text, so an element of a compared list shows as
  // "0" there. Below that, a list under "a" gives "a\nindex[0]".
  if (PyUnicode_Check(path) ? PyUnicode_GET_LENGTH(path) == 0 : eq(path, S(""))) return to_str(key);
  if (k & (K_DICT | K_SAD | K_OBJECT | K_CONFIG)) return cat({path, S("\n"), to_str(key).ptr()});
  if (k & K_SEQ) return cat({path, S("\n"), index_name(key).ptr()});
  unsupported(obj);
}

// Decides between descending and comparing as a whole. A list against a tuple, or a dict against a
// list, is not descended into and is reported as one changed value.
bool is_recursive(PyObject* a, PyObject* b) {
  if (PyDict_Check(a) && PyDict_Check(b)) return true;
  if (PyList_Check(a) && PyList_Check(b)) return true;
  if (PyTuple_Check(a) && PyTuple_Check(b)) return true;
  if (plain_scalar(a) || plain_scalar(b)) return false;
  unsigned ka = kinds(a), kb = kinds(b);
  // The two objects must share at least one of the three kinds; their exact classes may differ.
  return ka & kb & (K_SAD | K_SA | K_BASE);
}

py::object m_find_parent_class(py::handle self, oc::Args& a);

// Follows `parent` upwards until an object has none that can be read, and returns the class of
// that topmost object.
py::object find_parent_class(py::handle self, PyObject* obj) {
  oc::RecursionGuard guard(" in _find_parent_class");
  PyObject* parent = PyObject_GetAttr(obj, S("parent"));
  if (parent) {
    py::object p = oc::steal(parent);
    py::object fn = oc::getattr(self, S("_find_parent_class"));
    if (is_own<m_find_parent_class>(fn, self)) {
      return find_parent_class(self, p.ptr());
    }
    return oc::steal(PyObject_CallOneArg(fn.ptr(), p.ptr()));
  }
  // a parent chain that loops ends in the recursion error
  if (!PyErr_ExceptionMatches(PyExc_Exception) || PyErr_ExceptionMatches(PyExc_RecursionError)) {
    throw py::error_already_set();
  }
  PyErr_Clear();
  return oc::getattr(obj, S("__class__"));
}

// For plain objects, "_x" becomes "x" when the class of the topmost parent has an attribute "x";
// otherwise the stored name is kept. Exactly one underscore is removed.
py::object convert(py::handle self, PyObject* obj, unsigned k, PyObject* var) {
  // item-access kinds keep their keys as they are
  if (k & (K_DICT | K_SEQ | K_SAD | K_CONFIG)) return oc::borrow(var);
  // A key without `startswith` is not text and is returned as it is.
  PyObject* r = PyObject_CallMethodOneArg(var, S("startswith"), S("_"));
  if (!r) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return oc::borrow(var);
  }
  if (!oc::truth(oc::steal(r))) return oc::borrow(var);
  py::object short_name = oc::steal(PySequence_GetSlice(var, 1, PY_SSIZE_T_MAX));
  py::object cls = oc::steal(PyObject_CallMethodOneArg(self.ptr(), S("_find_parent_class"), obj));
  PyObject* found = PyObject_GetAttr(cls.ptr(), short_name.ptr());
  // Just the existence of the attribute matters, so the value is released right away.
  if (found) {
    Py_DECREF(found);
    return short_name;
  }
  if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
  PyErr_Clear();
  return oc::borrow(var);
}

py::object m_get_keys(py::handle, oc::Args& a) { return get_keys(a.raw(0), kinds(a.raw(0))); }
py::object m_get_attr(py::handle, oc::Args& a) { return get_value(a.raw(0), kinds(a.raw(0)), a.raw(1)); }
py::object m_get_path(py::handle, oc::Args& a) {
  return get_path(a.raw(0), kinds(a.raw(0)), a.raw(1), a.raw(2));
}
py::object m_is_recursive(py::handle, oc::Args& a) { return py::bool_(is_recursive(a.raw(0), a.raw(1))); }
py::object m_convert(py::handle self, oc::Args& a) {
  return convert(self, a.raw(0), kinds(a.raw(0)), a.raw(1));
}
py::object m_find_parent_class(py::handle self, oc::Args& a) { return find_parent_class(self, a.raw(0)); }

// Each callable is given the key and, as `_path`, the path of the containing object. The first
// true answer skips the key and the rest are not asked.
bool execute_callables(py::handle self, PyObject* key, PyObject* path) {
  py::object calls = oc::getattr(self, S("_callables"));
  // The common case of no callables is settled without creating an iterator or an argument list.
  if (PyList_CheckExact(calls.ptr()) && PyList_GET_SIZE(calls.ptr()) == 0) return false;
  static PyObject* kw = names({"_path"});
  py::object it = oc::steal(PyObject_GetIter(calls.ptr()));
  while (PyObject* raw = PyIter_Next(it.ptr())) {
    py::object fn = oc::steal(raw);
    if (oc::truth(call_kw(fn, {key, path}, kw))) return true;
  }
  if (PyErr_Occurred()) throw py::error_already_set();
  return false;
}

py::object m_execute_callables(py::handle self, oc::Args& a) {
  return py::bool_(execute_callables(self, a.raw(0), a.raw(1)));
}

// ---------------------------------------------------------------- Diff

py::object m_walk(py::handle self, oc::Args& a);
py::object m_list_ignoring_index(py::handle self, oc::Args& a);

template <oc::Body F>
bool bind_hook(py::handle self, const char* name, py::object& out) {
  out = oc::getattr(self, oc::intern(name));
  return is_own<F>(out, self);
}

// The methods the walk calls, resolved once a walk: the module's own ones are
// called straight, overrides through the instance.
struct Hooks {
  // Borrowed: the caller's reference to the Diff must outlive the Hooks. An override set on the
  // instance during a walk goes unnoticed until new Hooks are made.
  py::handle self;
  py::object f_walk, f_keys, f_attr, f_path, f_rec, f_conv, f_calls, f_list;
  // A true flag means the method is the module's own and can be called directly; a false one sends
  // the call through the stored f_ object of the same name.
  bool walk, keys, attr, path, rec, conv, calls, list;

  explicit Hooks(py::handle s) : self(s) {
    walk = bind_hook<m_walk>(s, "_findDiff_obj", f_walk);
    keys = bind_hook<m_get_keys>(s, "_get_keys", f_keys);
    attr = bind_hook<m_get_attr>(s, "_get_attr", f_attr);
    path = bind_hook<m_get_path>(s, "_get_path", f_path);
    rec = bind_hook<m_is_recursive>(s, "_is_recursive", f_rec);
    conv = bind_hook<m_convert>(s, "_convert", f_conv);
    calls = bind_hook<m_execute_callables>(s, "_execute_callables", f_calls);
    list = bind_hook<m_list_ignoring_index>(s, "_diff_list_ignoring_index", f_list);
  }
  static py::object call(py::handle f, std::initializer_list<PyObject*> args) {
    std::vector<PyObject*> v(args);
    return oc::steal(PyObject_Vectorcall(f.ptr(), v.data(), v.size(), nullptr));
  }
  // `kind`: kinds() of the object
  py::object get_keys(PyObject* o, unsigned kind) { return keys ? ::get_keys(o, kind) : call(f_keys, {o}); }
  py::object get_attr(PyObject* o, unsigned kind, PyObject* k) {
    return attr ? get_value(o, kind, k) : call(f_attr, {o, k});
  }
  py::object get_path(PyObject* o, unsigned kind, PyObject* p, PyObject* k) {
    return path ? ::get_path(o, kind, p, k) : call(f_path, {o, p, k});
  }
  bool is_recursive(PyObject* a, PyObject* b) {
    return rec ? ::is_recursive(a, b) : oc::truth(call(f_rec, {a, b}));
  }
  py::object convert(PyObject* o, unsigned kind, PyObject* k) {
    return conv ? ::convert(self, o, kind, k) : call(f_conv, {o, k});
  }
  bool skip_by_callables(PyObject* k, PyObject* p) {
    return calls ? execute_callables(self, k, p) : oc::truth(call(f_calls, {k, p}));
  }
};

py::object walk(Hooks& h, PyObject* o1, PyObject* o2, PyObject* path, bool iterable_parent);
py::object list_ignoring_index(py::handle self, PyObject* newer, PyObject* older, PyObject* path);

// An overridden _findDiff_obj gets all four arguments by keyword, so it must keep these parameter
// names.
py::object call_walk(Hooks& h, PyObject* o1, PyObject* o2, PyObject* path, bool flag) {
  if (h.walk) return walk(h, o1, o2, path, flag);
  static PyObject* kw = names({"obj1", "obj2", "path", "iterable_parent"});
  return call_kw(h.f_walk, {o1, o2, path, flag ? Py_True : Py_False}, kw);
}

// a != b, as the interpreter tells it.
bool differ(PyObject* a, PyObject* b) {
  // Two exact objects of the same simple type are compared directly. Everything else uses `!=`
  // itself, so an unusual `__ne__` is respected and a NaN differs even from itself.
  PyTypeObject* t = Py_TYPE(a);
  if (t == Py_TYPE(b) && (t == &PyUnicode_Type || t == &PyLong_Type || t == &PyBool_Type)) {
    return t == &PyUnicode_Type ? !same_text(a, b) : oc::check(PyObject_RichCompareBool(a, b, Py_NE)) == 1;
  }
  return oc::truth(oc::steal(PyObject_RichCompare(a, b, Py_NE)));
}

// An unset mode skips nothing; otherwise only the entries of the chosen mode are kept.
bool mode_skips(py::handle self, PyObject* allowed) {
  py::object mode = oc::getattr(self, S("mode"));
  return oc::truth(mode) && !eq(mode, allowed);
}

// Added and removed keys: one entry each.
void add_entries(Hooks& h, py::handle R, const Keys& keys, PyObject* obj, unsigned kind, PyObject* path,
                 PyObject* mode, py::handle cls) {
  static PyObject* kw = names({"item", "path", "value", "exclude", "config"});
  py::handle self = h.self;
  for (PyObject* key : keys.v) {
    // Mode and exclude are read from the instance for each key, so a callable that changes them
    // affects the keys that follow.
    if (mode_skips(self, mode)) continue;
    if (in_exclude(oc::getattr(self, S("exclude")), key)) continue;
    if (h.skip_by_callables(key, path)) continue;
    py::object name = h.convert(obj, kind, key);
    py::object value = h.get_attr(obj, kind, name.ptr());
    // The name is turned into index[n] only after the value has been fetched, because the lookup
    // needs the plain position.
    if (kind & K_SEQ) name = index_name(name);
    py::object ex = oc::getattr(self, S("exclude")), cfg = oc::getattr(self, S("config"));
    py::object it = call_kw(cls, {name.ptr(), path, value.ptr(), ex.ptr(), cfg.ptr()}, kw);
    oc::append(R, it);
  }
}

// o1 is the newer object and o2 the older one. Keys only in o1 are reported as added, keys only in
// o2 as removed, and shared keys are either descended into or compared as values. The result is a
// list of entries in which nested changes are wrapped in a ModifiedItem.
py::object walk(Hooks& h, PyObject* o1, PyObject* o2, PyObject* path, bool iterable_parent) {
  oc::RecursionGuard guard(" in Diff._findDiff_obj");
  py::handle self = h.self;
  py::object R = g_DiffList()();
  // The same object on both sides cannot differ, so no key is read, even in verbose mode.
  if (o1 == o2) return R;

  const unsigned k1 = kinds(o1), k2 = kinds(o2);
  Keys added, removed, common;
  // Two exact dicts are compared key by key without building sets. An overridden _get_keys rules
  // this out, since its answer may differ from the dict's real keys.
  if (h.keys && PyDict_CheckExact(o1) && PyDict_CheckExact(o2)) {
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(o1, &pos, &k, &v)) {
      Py_INCREF(k);  // the test may run Python code
      int in2 = PyDict_Contains(o2, k);
      // `push` takes its own reference and skips the push on an error, which is thrown only after
      // the temporary reference is dropped.
      if (in2 >= 0) (in2 ? common : added).push(k);
      Py_DECREF(k);
      oc::check(in2);
    }
    // every key of o1 in o2 and as many keys: nothing removed
    if ((Py_ssize_t)common.v.size() != PyDict_GET_SIZE(o2)) {
      pos = 0;
      while (PyDict_Next(o2, &pos, &k, &v)) {
        Py_INCREF(k);
        int in1 = PyDict_Contains(o1, k);
        if (in1 == 0) removed.push(k);
        Py_DECREF(k);
        oc::check(in1);
      }
    }
  } else {
    // Keys pass through sets and must be hashable; two lists of lengths 3 and 2 give {0, 1, 2} and
    // {0, 1}, so position 2 is added.
    py::object s1 = oc::steal(PySet_New(h.get_keys(o1, k1).ptr()));
    py::object s2 = oc::steal(PySet_New(h.get_keys(o2, k2).ptr()));
    added.fill(oc::steal(PyNumber_Subtract(s1.ptr(), s2.ptr())).ptr());
    removed.fill(oc::steal(PyNumber_Subtract(s2.ptr(), s1.ptr())).ptr());
    common.fill(oc::steal(PyNumber_And(s1.ptr(), s2.ptr())).ptr());
  }
  // Set differences have no fixed order, and a dict's order depends on insertion; sorting makes
  // the output the same for equal input.
  added.sort();
  removed.sort();
  common.sort();

  // Added entries come first, then removed ones, then changes, and the printed text follows that
  // order.
  add_entries(h, R, added, o1, k1, path, S("add"), g_AddedItem());
  add_entries(h, R, removed, o2, k2, path, S("remove"), g_RemovedItem());

  static PyObject* kw_branch = names({"items", "exclude", "config", "keep_order"});
  static PyObject* kw_leaf = names({"items", "exclude", "config"});
  static PyObject* kw_new = names({"item", "path", "value", "config"});
  static PyObject* kw_old = names({"item", "path", "value", "exclude", "config"});
  bool changed_leaf = false;
  const bool o1_seq = k1 & K_SEQ;
  for (PyObject* key : common.v) {
    if (in_exclude(oc::getattr(self, S("exclude")), key)) continue;
    if (h.skip_by_callables(key, path)) continue;
    py::object v1 = h.get_attr(o1, k1, key);
    py::object v2 = h.get_attr(o2, k2, key);
    if (h.is_recursive(v1.ptr(), v2.ptr())) {
      py::object name = h.convert(o1, k1, key);
      py::object bpath = h.get_path(o1, k1, path, name.ptr());
      // Once a list or tuple has been entered, the flag stays set for everything below it; it
      // decides which parts can show unchanged elements.
      bool flag = iterable_parent || is_seq(v1.ptr());
      py::object items;
      // Ignoring the order only applies from a list or tuple downwards; dicts above it are still
      // compared key by key.
      if (flag && oc::truth(oc::getattr(self, S("list_order")))) {
        if (h.list) {
          items = list_ignoring_index(self, v1.ptr(), v2.ptr(), bpath.ptr());
        } else {
          items = Hooks::call(h.f_list, {v1.ptr(), v2.ptr(), bpath.ptr()});
        }
      } else {
        items = call_walk(h, v1.ptr(), v2.ptr(), bpath.ptr(), flag);
      }
      // An empty result is false, so a branch without differences leaves no trace.
      if (!oc::truth(items)) continue;  // nothing differs below
      py::object verbose = oc::getattr(self, S("verbose"));
      // In verbose mode the entries below a list keep the order of their positions, so that
      // unchanged and changed elements are not regrouped by sorting. Without verbose its own false
      // value is passed on.
      py::object keep = oc::truth(verbose) ? py::object(py::bool_(flag)) : verbose;
      py::object ex = oc::getattr(self, S("exclude")), cfg = oc::getattr(self, S("config"));
      py::object mi = call_kw(g_ModifiedItem(), {items.ptr(), ex.ptr(), cfg.ptr(), keep.ptr()}, kw_branch);
      oc::append(R, mi);
      continue;
    }
    if (differ(v1.ptr(), v2.ptr())) {
      // Only changed values are filtered here. Branches are descended into in every mode, because
      // added or removed keys may lie deeper.
      if (mode_skips(self, S("modified"))) continue;
      py::object n1 = h.convert(o1, k1, key), n2 = h.convert(o2, k2, key);
      // If the two sides map the key to different public names, neither fits both, so the stored
      // key is shown.
      py::object name = eq(n1, n2) ? n1 : oc::borrow(key);
      if (o1_seq) name = index_name(name);
      py::object cfg = oc::getattr(self, S("config"));
      py::object nw = call_kw(g_AddedItem(), {name.ptr(), path, v1.ptr(), cfg.ptr()}, kw_new);
      py::object ex = oc::getattr(self, S("exclude"));
      cfg = oc::getattr(self, S("config"));
      py::object od = call_kw(g_RemovedItem(), {name.ptr(), path, v2.ptr(), ex.ptr(), cfg.ptr()}, kw_old);
      py::list pair;
      // The old value goes first, so a change prints as "-" followed by "+".
      pair.append(od);
      pair.append(nw);
      ex = oc::getattr(self, S("exclude"));
      cfg = oc::getattr(self, S("config"));
      py::object mi = call_kw(g_ModifiedItem(), {pair.ptr(), ex.ptr(), cfg.ptr()}, kw_leaf);
      oc::append(R, mi);
      // Tells the end of the walk that unchanged neighbours are worth showing.
      changed_leaf = true;
      continue;
    }
    // Equal values are recorded just inside lists, and only in verbose mode; elsewhere they are
    // passed over.
    if (iterable_parent && oc::truth(oc::getattr(self, S("verbose")))) {
      py::object name = h.convert(o1, k1, key);
      if (o1_seq) name = index_name(name);
      py::object cfg = oc::getattr(self, S("config"));
      py::object it = call_kw(g_UnchangedItem(), {name.ptr(), path, v1.ptr(), cfg.ptr()}, kw_new);
      oc::append(R, it);
    }
  }
  // Unchanged entries stay only if a value at this very level changed. From [1, 2] to [1, 5],
  // index[0] is kept beside the change at index[1]; from [1, 2] to [1, 2, 3] only the new index[2]
  // remains. This also lets a list without differences come back empty, which the caller reads as
  // no change.
  if (!changed_leaf && oc::truth(oc::getattr(self, S("verbose")))) {
    py::object kept = g_DiffList()();
    py::object unchanged = g_UnchangedItem();
    py::object all = oc::steal(PySequence_List(R.ptr()));  // isinstance may run Python code
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(all.ptr()); ++i) {
      PyObject* e = PyList_GET_ITEM(all.ptr(), i);
      if (!oc::isinstance(e, unchanged)) oc::append(kept, e);
    }
    R = kept;
  }
  return R;
}

py::object m_walk(py::handle self, oc::Args& a) {
  // Calls from Python resolve the hooks afresh; the recursion in C++ then passes the same ones
  // down.
  Hooks h(self);
  return walk(h, a.raw(0), a.raw(1), a.raw(2), oc::truth(a[3]));
}

// Items for the elements of `list1` that `list2` lacks, each position once.
void get_diffs(py::handle self, PyObject* list1, PyObject* list2, py::handle cls, PyObject* path,
               py::handle out) {
  static PyObject* kw = names({"item", "path", "value", "config"});
  // Sorting works on the lists themselves, so the caller's data is reordered, and the positions
  // reported below are those of the sorted list: in [3, 1] against [1], the missing 3 is shown as
  // index[1].
  py::object l1 = call_recursive_sort(list1);
  py::object l2 = call_recursive_sort(list2);
  // copies: the equality tests run Python code
  py::object s1 = oc::steal(PySequence_List(l1.ptr()));
  py::object s2 = oc::steal(PySequence_List(l2.ptr()));
  Py_ssize_t n1 = PyList_GET_SIZE(s1.ptr()), n2 = PyList_GET_SIZE(s2.ptr());
  // These pointers are borrowed from s1 and s2, which must stay unchanged until the end of the
  // function.
  PyObject* const* e1 = &PyList_GET_ITEM(s1.ptr(), 0);
  PyObject* const* e2 = &PyList_GET_ITEM(s2.ptr(), 0);
  std::vector<PyObject*> missing;
  for (Py_ssize_t i = 0; i < n1; ++i) {
    bool found = false;
    // Tests membership only, so the number of copies does not count: [1, 1] against [1] shows no
    // difference.
    for (Py_ssize_t j = 0; !found && j < n2; ++j) found = e1[i] == e2[j] || eq(e2[j], e1[i]);
    if (!found) missing.push_back(e1[i]);
  }
  // Equal missing elements would each find all their copies. Marking positions gives [5, 5] two
  // entries, index[0] and index[1], and not four.
  std::vector<bool> reported(n1, false);
  for (PyObject* m : missing) {
    for (Py_ssize_t pos = 0; pos < n1; ++pos) {
      if (reported[pos] || !(e1[pos] == m || eq(e1[pos], m))) continue;
      reported[pos] = true;
      py::object name = index_name(py::int_(pos));
      py::object cfg = oc::getattr(self, S("config"));
      py::object it = call_kw(cls, {name.ptr(), path, e1[pos], cfg.ptr()}, kw);
      oc::check(PyList_Append(out.ptr(), it.ptr()));
    }
  }
}

// What only the older list holds comes first as removed, then what only the newer one holds as
// added. A changed element therefore shows as one of each, with no link between them.
py::object list_ignoring_index(py::handle self, PyObject* newer, PyObject* older, PyObject* path) {
  py::list out;
  get_diffs(self, older, newer, g_RemovedItem(), path, out);
  get_diffs(self, newer, older, g_AddedItem(), path, out);
  return out;
}

py::object m_list_ignoring_index(py::handle self, oc::Args& a) {
  return list_ignoring_index(self, a.raw(0), a.raw(1), a.raw(2));
}

py::object diff_init(py::handle self, oc::Args& a) {
  py::handle obj1 = a[0], obj2 = a[1], mode = a[2], exclude = a[3];
  // Read through the instance, so a subclass can offer other modes by redefining allowed_mode.
  py::object allowed = oc::getattr(self, S("allowed_mode"));
  if (!oc::check(PySequence_Contains(allowed.ptr(), mode.ptr()))) {
    py::object msg = cat({S("'"), mode.ptr(), S("' is not part of the available mode "), allowed.ptr()});
    oc::raise_arg(PyExc_ValueError, msg);
  }
  // The test runs in one direction: an OrderedDict as obj1 against a dict as obj2 passes, the
  // reverse raises TypeError.
  if (!oc::isinstance(obj1, py::handle((PyObject*)Py_TYPE(obj2.ptr())))) {
    py::object msg = cat({S("Both object are not of the same type, cannot be compared\n "),
                          (PyObject*)Py_TYPE(obj1.ptr()), S("\n"), (PyObject*)Py_TYPE(obj2.ptr())});
    oc::raise_arg(PyExc_TypeError, msg);
  }
  oc::setattr(self, S("mode"), mode);
  oc::setattr(self, S("obj1"), obj1);
  oc::setattr(self, S("obj2"), obj2);
  oc::setattr(self, S("verbose"), a[4]);
  oc::setattr(self, S("list_order"), a[5]);
  // Decided by the older object alone; it switches off the colons in all entries of this
  // comparison.
  oc::setattr(self, S("config"), py::bool_(oc::isinstance(obj1, g_Config())));
  py::list start;
  // Links from a child to its parent are left out, or the walk of configuration objects would
  // climb back up. The names apply to dict keys as well.
  start.append(py::str("_parent"));
  start.append(py::str("parent"));
  py::object ex = g_ExcludeList()(start);
  oc::setattr(self, S("exclude"), ex);
  py::list callables;
  // The list is stored while still empty; the loop below fills this same object, so the instance
  // sees the callables.
  oc::setattr(self, S("_callables"), callables);
  if (!oc::truth(exclude)) return py::none();
  py::object items;
  // Only a list counts as several entries; anything else is wrapped as a single one.
  if (PyList_Check(exclude.ptr())) {
    items = oc::steal(PySequence_List(exclude.ptr()));
  } else {
    items = py::list();
    oc::check(PyList_Append(items.ptr(), exclude.ptr()));
  }
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
    py::object item = oc::borrow(PyList_GET_ITEM(items.ptr(), i));
    // Callables are tested first and kept apart, since they are called with the key and its path
    // rather than compared with the key.
    if (PyCallable_Check(item.ptr())) {
      callables.append(item);
      continue;
    }
    py::object starts = oc::steal(PyObject_CallMethodOneArg(item.ptr(), S("startswith"), S("(")));
    // An opening parenthesis marks a regular expression, so "(a.*)" is compiled while "a.*" stays
    // a plain key that must match exactly.
    if (oc::truth(starts)) {
      try {
        item = oc::getattr(g_re(), S("compile"))(item);
      } catch (py::error_already_set& e) {
        py::object cause = oc::caught(e);
        py::object msg = cat({S("'"), item.ptr(), S("' is not a valid regex expression")});
        // A bad expression surfaces as a ValueError that quotes it, with the original error as its
        // cause.
        oc::raise_from(oc::make_exc(py::handle(PyExc_ValueError), msg), cause);
      }
    }
    py::object append = oc::getattr(ex, S("append"));
    append(item);
  }
  return py::none();
}

py::object diff_findDiff(py::handle self, oc::Args&) {
  static PyObject* kw = names({"obj1", "obj2"});
  py::object o1 = oc::getattr(self, S("obj1")), o2 = oc::getattr(self, S("obj2"));
  py::object fn = oc::getattr(self, S("_findDiff_obj"));
  // The objects are passed in reverse: the walk's obj1 is the newer one, here obj2. Swapping them
  // would turn every "+" into "-".
  py::object r = call_kw(fn, {o2.ptr(), o1.ptr()}, kw);
  // `diffs` exists only from here on. Before findDiff has run, str() of the object raises
  // AttributeError, while diff_string returns an empty text.
  oc::setattr(self, S("diffs"), r);
  return py::none();
}

py::object diff_str(py::handle self, oc::Args&) { return to_str(oc::getattr(self, S("diffs"))); }

py::object diff_diff_string(py::handle self, oc::Args& a) {
  PyObject* diffs = PyObject_GetAttr(self.ptr(), S("diffs"));
  if (!diffs) {
    // Only a missing attribute means that no comparison has been made; other errors are real and
    // passed on.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return py::str("");
  }
  py::object d = oc::steal(diffs);
  return oc::steal(PyObject_CallMethodOneArg(d.ptr(), S("diff_string"), a.raw(0)));
}

const char* DIFF_DOC =
    "Compare two objects and list their differences.\n\n"
    "    Compares two dictionaries, two running-configuration snapshots (Config),\n"
    "    or two configuration or feature objects, recursively.  What only the\n"
    "    second (newer) object holds is shown with '+', what only the first\n"
    "    (older) object holds with '-'; a changed value is its old value with '-'\n"
    "    followed by its new value with '+'.\n\n"
    "    Args:\n"
    "        obj1: the older object.\n"
    "        obj2: the newer object, of the class of obj1 or a base of it.\n"
    "        mode: None (everything), 'add', 'remove' or 'modified'.\n"
    "        exclude: a key, a regex text starting with '(', a callable\n"
    "            taking (key, _path=path), or a list of these; matching keys\n"
    "            are left out with everything below them.\n"
    "        verbose: also show the unchanged elements of changed lists.\n"
    "        list_order: compare lists without regard to element order.\n\n"
    "    Example:\n"
    "        >>> d = Diff({'a': 5, 'b': 7}, {'a': 5, 'f': 7})\n"
    "        >>> d.findDiff()\n"
    "        >>> print(d)\n"
    "        +f: 7\n"
    "        -b: 7\n"
    "    ";

}  // namespace

PYBIND11_MODULE(diff, m) {
  py::object re = py::module_::import("re");
  m.attr("re") = re;
  // Older Pythons name the type of compiled patterns `_pattern_type`, newer ones `Pattern`;
  // whichever is found is published as this module's Pattern.
  PyObject* pt = PyObject_GetAttr(re.ptr(), S("_pattern_type"));
  if (!pt) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    pt = oc::check(PyObject_GetAttr(re.ptr(), S("Pattern")));
  }
  m.attr("Pattern") = oc::steal(pt);
  struct Import {
    oc::Global* global;
    const char* name;
    const char* module;
    const char* attr;
  };
  const Import imports[] = {
      {&g_Config, "Config", "orvane.utils.config", "Config"},
      {&g_OrderedDict, "OrderedDict", "collections", "OrderedDict"},
      {&g_Base, "_orvane_Base", "orvane.base", "Base"},
      {&g_FeatureBase, "FeatureBase", "orvane.conf.base.base", "FeatureBase"},
      {&g_SubAttributesDict, "SubAttributesDict", "orvane.conf.base.attributes", "SubAttributesDict"},
      {&g_SubAttributes, "SubAttributes", "orvane.conf.base.attributes", "SubAttributes"},
  };
  // The attributes are set in one pass and tied to the globals in a later one, so each name exists
  // by the time its global is bound.
  for (const Import& i : imports) m.attr(i.name) = oc::import_attr(i.module, i.attr);
  g_re.bind(m, "re");
  g_Pattern.bind(m, "Pattern");
  for (const Import& i : imports) i.global->bind(m, i.name);

  py::object list_t = oc::borrow((PyObject*)&PyList_Type);
  py::object object_t = oc::borrow((PyObject*)&PyBaseObject_Type);

  oc::Class dl(m, "DiffList", py::make_tuple(list_t),
               "List with a modified __str__ to print each item of the diff");
  dl.def<difflist_str>("__str__", "").def<difflist_diff_string>("diff_string", "diff_type");
  dl.finish();
  g_DiffList.bind(m, "DiffList");

  oc::Class el(m, "ExcludeList", py::make_tuple(list_t), "List with a regexp capable __contains__");
  el.def<exclude_contains_method>("__contains__", "item");
  py::object el_cls = el.finish();
  // Fills the slot behind the `in` operator with the C function itself, so membership tests need
  // not go through the method object.
  oc::set_slot(el_cls, Py_sq_contains, (void*)exclude_contains);
  own_ExcludeList = el_cls.inc_ref().ptr();
  g_ExcludeList.bind(m, "ExcludeList");

  oc::Class diff(m, "Diff", py::make_tuple(object_t), DIFF_DOC);
  py::list modes;
  for (const char* s : {"add", "remove", "modified"}) modes.append(py::str(s));
  // None is listed among the modes so that the default passes the check in diff_init; it selects
  // everything.
  modes.append(py::none());
  diff.set("allowed_mode", modes);
  diff.def<diff_init>("__init__", "obj1, obj2, mode=None, exclude=None, verbose=False, list_order=False")
      .def<diff_str>("__str__", "")
      .def<diff_diff_string>("diff_string", "diff_type")
      .def<diff_findDiff>("findDiff", "")
      .def<m_walk>("_findDiff_obj", "obj1, obj2, path='', iterable_parent=False")
      .def<m_list_ignoring_index>("_diff_list_ignoring_index", "obj1_item, obj2_item, temp_path")
      .def<m_convert>("_convert", "obj, var")
      .def<m_find_parent_class>("_find_parent_class", "obj")
      .def<m_get_keys>("_get_keys", "obj")
      .def<m_get_attr>("_get_attr", "obj, name")
      .def<m_get_path>("_get_path", "obj, path, key")
      .def<m_is_recursive>("_is_recursive", "obj1, obj2")
      .def<m_execute_callables>("_execute_callables", "key, path");
  diff.finish();

  oc::Class bi(m, "BaseItem", py::make_tuple(object_t),
               "Parent for Add/Remove for dictionary comparison ");
  bi.def<baseitem_init>("__init__", "value, path, item, config, exclude=None")
      .def<baseitem_str>("__str__", "")
      .def<baseitem_diff_string>("diff_string", "");
  py::object bi_cls = bi.finish();

  oc::Class ui(m, "UnchangedItem", py::make_tuple(bi_cls));
  ui.def<unchanged_init>("__init__", "*args, **kwargs");
  // signed_init reads this pointer whenever an entry is built, so it must be set before the first
  // instance; the extra reference keeps the class alive. The same holds for the added and removed
  // classes.
  c_UnchangedItem = ui.finish().inc_ref().ptr();
  g_UnchangedItem.bind(m, "UnchangedItem");

  oc::Class ai(m, "AddedItem", py::make_tuple(bi_cls));
  ai.def<added_init>("__init__", "*args, **kwargs");
  c_AddedItem = ai.finish().inc_ref().ptr();
  g_AddedItem.bind(m, "AddedItem");

  oc::Class ri(m, "RemovedItem", py::make_tuple(bi_cls));
  ri.def<removed_init>("__init__", "*args, **kwargs");
  c_RemovedItem = ri.finish().inc_ref().ptr();
  g_RemovedItem.bind(m, "RemovedItem");

  oc::Class mi(m, "ModifiedItem", py::make_tuple(object_t), "Diff Add/Remove/Diff objects together");
  mi.def<modified_init>("__init__", "items, exclude=None, config=False, keep_order=False")
      .def<modified_str>("__str__", "");
  mi.finish();
  g_ModifiedItem.bind(m, "ModifiedItem");

  // These pointers are what the call_ helpers and sort_plain compare the module's current names
  // with, so they must be the very objects stored in the module and not new wrappers of the same
  // functions.
  own_expand = oc::def_function<fn_expand>(m, "expand", "d, indent, sign='', colon=True").inc_ref().ptr();
  own_sorter = oc::def_function<fn_sorter>(m, "sorter", "item", "Sorter function.\n    int > str > dict > list > other")
                   .inc_ref().ptr();
  own_recursive_sort = oc::def_function<fn_recursive_sort>(m, "recursive_sort", "item").inc_ref().ptr();
  g_expand.bind(m, "expand");
  g_sorter.bind(m, "sorter");
  g_recursive_sort.bind(m, "recursive_sort");
}
