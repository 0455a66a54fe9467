// orvane.utils.diff: the key order of the walk (`sorter`, the fast sort of
// plain keys) and `recursive_sort`.
#include "diff.hpp"

#include <algorithm>
#include <vector>

namespace diffmod {

// ---------------------------------------------------------------- sorter

int group_of(PyObject* o) {
  if (PyLong_Check(o)) return 0;
  if (PyUnicode_Check(o)) return 1;
  if (PyDict_Check(o)) return 2;
  if (PyList_Check(o)) return 3;
  return 4;
}

py::object sorter_key(PyObject* o) {
  int g = group_of(o);
  py::object v;
  if (g == 2) {
    v = oc::steal(PyList_New(0));
    py::object it = oc::steal(PyObject_GetIter(o));
    while (PyObject* k = PyIter_Next(it.ptr())) {
      py::object kk = oc::steal(k);
      oc::poll_signals();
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
  std::vector<Py_ssize_t> order;
};

bool same_texts(const std::vector<PyObject*>& a, PyObject* const* b, Py_ssize_t n) {
  if ((Py_ssize_t)a.size() != n) return false;
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (!same_text(a[i], b[i])) return false;
  }
  return true;
}

void sort_texts(PyObject** items, Py_ssize_t n) {
  static OrderCache* cache = new OrderCache[64];
  Py_hash_t h = PyObject_Hash(items[0]);
  if (h == -1) throw py::error_already_set();
  OrderCache& slot = cache[(size_t)((Py_uhash_t)h ^ (Py_uhash_t)n * 1000003u) % 64];
  std::vector<PyObject*> v(items, items + n);
  if (same_texts(slot.keys, items, n)) {
    for (Py_ssize_t i = 0; i < n; ++i) items[i] = v[slot.order[i]];
    return;
  }
  std::vector<Py_ssize_t> order(n);
  for (Py_ssize_t i = 0; i < n; ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](Py_ssize_t a, Py_ssize_t b) { return text_less(v[a], v[b]); });
  for (PyObject* k : slot.keys) Py_DECREF(k);
  for (PyObject* k : v) Py_INCREF(k);
  slot.keys = v;
  slot.order = order;
  for (Py_ssize_t i = 0; i < n; ++i) items[i] = v[order[i]];
}

// Reorder `items` in place as sorting with `sorter` would, when the module's
// own `sorter` is in place and every item is an int or a text; else false.
bool sort_plain(PyObject** items, Py_ssize_t n) {
  if (g_sorter.get().ptr() != own_sorter) return false;
  bool texts = true;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyTypeObject* t = Py_TYPE(items[i]);
    if (t != &PyUnicode_Type && t != &PyLong_Type && t != &PyBool_Type) return false;
    texts = texts && t == &PyUnicode_Type;
  }
  if (n < 2) return true;
  if (texts && n <= 256) {
    sort_texts(items, n);
    return true;
  }
  // ints (bools among them) before texts; each group by value
  bool failed = false;
  std::stable_sort(items, items + n, [&](PyObject* a, PyObject* b) {
    bool sa = PyUnicode_Check(a), sb = PyUnicode_Check(b);
    if (sa != sb) return sb;
    if (failed) return false;
    int r = sa ? text_less(a, b) : PyObject_RichCompareBool(a, b, Py_LT);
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
  static PyObject* kw = oc::kwnames({"key"});
  py::object sort = oc::steal(PyObject_GetAttr((PyObject*)&PyList_Type, OC_STR("sort")));
  oc::call(sort, {l, g_sorter.get().ptr()}, kw);
}

// Sort a list in place as list.sort(key=sorter) would.
void sort_by_sorter(py::handle lst) {
  PyObject* l = lst.ptr();
  if (!sort_plain(&PyList_GET_ITEM(l, 0), PyList_GET_SIZE(l))) sort_list_with_sorter(l);
}

void Keys::fill(PyObject* iterable) {
  py::object it = oc::steal(PyObject_GetIter(iterable));
  while (PyObject* k = PyIter_Next(it.ptr())) v.push_back(k);
  if (PyErr_Occurred()) throw py::error_already_set();
}

void Keys::sort() {
  if (sort_plain(v.data(), (Py_ssize_t)v.size())) return;
  py::object l = oc::steal(PyList_New(0));
  for (PyObject* p : v) oc::check(PyList_Append(l.ptr(), p));
  sort_list_with_sorter(l.ptr());
  for (Py_ssize_t i = 0; i < (Py_ssize_t)v.size(); ++i) {
    PyObject* n = Py_NewRef(PyList_GET_ITEM(l.ptr(), i));
    Py_DECREF(v[i]);
    v[i] = n;
  }
}

// ---------------------------------------------------------------- recursive_sort

py::object recursive_sort(PyObject* item);

py::object call_recursive_sort(PyObject* item) {
  py::handle f = g_recursive_sort.get();
  if (f.ptr() == own_recursive_sort) return recursive_sort(item);
  return oc::steal(PyObject_CallOneArg(f.ptr(), item));
}

py::object recursive_sort(PyObject* item) {
  oc::RecursionGuard guard(" in recursive_sort");
  if (PyList_Check(item)) {
    // polled before the size is read again
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(item); ++i, oc::poll_signals()) {
      py::object e = oc::borrow(PyList_GET_ITEM(item, i));
      py::object s = call_recursive_sort(e.ptr());
      if (i < PyList_GET_SIZE(item)) oc::check(PyList_SetItem(item, i, s.release().ptr()));
    }
    sort_by_sorter(py::handle(item));
    return oc::borrow(item);
  }
  if (PyDict_Check(item)) {
    py::object items = oc::steal(PyMapping_Items(item));
    py::object update = oc::getattr(item, OC_STR("update"));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
      oc::poll_signals();
      auto kv = unpack2(PyList_GET_ITEM(items.ptr(), i));  // (a list of our own)
      py::object s = call_recursive_sort(kv.second.ptr());
      py::dict one;
      one[kv.first] = s;
      oc::steal(PyObject_CallOneArg(update.ptr(), one.ptr()));
    }
    py::object pairs = oc::steal(PyMapping_Items(item));
    sort_by_sorter(pairs);
    return oc::steal(PyObject_CallOneArg(g_OrderedDict().ptr(), pairs.ptr()));
  }
  return oc::borrow(item);
}

py::object fn_recursive_sort(py::handle, oc::Args& a) { return recursive_sort(a.raw(0)); }

}  // namespace diffmod
