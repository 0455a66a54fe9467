// orvane.utils.sieve: value extraction: get_values with its conditions, exclusions and index selection.
#include "context.hpp"

namespace sv {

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

// Whether each parent (by its text) meets every condition key's value; a
// parent holding none of the condition keys has not met them.
struct Conditions {
  py::object wanted;
  bool any;
  py::object met = oc::steal(PyDict_New());

  explicit Conditions(PyObject* given) {
    wanted = given == Py_None ? oc::steal(PyDict_New()) : oc::borrow(given);
    if (!PyDict_Check(wanted.ptr()))
      oc::raise(PyExc_TypeError, "conditions_key_value must be a dictionary");
    any = oc::truth(wanted.ptr());
  }

  void read(Ctx& c, PyObject* paths) {
    if (!any) return;
    each(paths, [&](PyObject* item) {
      Entry e(item);
      PyObject* last = e.plen() ? e.at(e.plen() - 1) : nullptr;
      if (!last) oc::raise(PyExc_IndexError, "tuple index out of range");
      if (!oc::check(PySequence_Contains(wanted.ptr(), last))) return;
      py::object want = oc::steal(PyObject_GetItem(wanted.ptr(), last));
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

  // condition_met[parent]
  bool hold(const Entry& e) {
    if (!any) return true;
    py::object parent = parent_text(e);
    PyObject* r = PyDict_GetItemWithError(met.ptr(), parent.ptr());
    if (!r) {
      if (PyErr_Occurred()) throw py::error_already_set();
      return false;
    }
    return oc::truth(r);
  }
};

// The value an entry gives for `key`, through the "[n]" position form or
// the instance's `_find_item_value`; false when it gives none.
struct ValueOf {
  PyObject* key;
  int posform = -1;
  py::object position;

  bool get(Ctx& c, const Entry& e, py::object& next) {
    if (posform < 0) {
      position = position_form(key);
      posform = position ? 1 : 0;
    }
    if (!posform) return c.find_via(e, key, next);
    py::object path = oc::steal(PySequence_GetItem(e.item, 0));
    try {
      next = oc::steal(PyObject_GetItem(path.ptr(), position.ptr()));
    } catch (py::error_already_set& err) {
      if (err.matches(PyExc_IndexError)) return false;
      throw;
    }
    return true;
  }
};

void warn_unknown_arguments(py::dict extra) {
  PyObject *k, *v;
  Py_ssize_t pos = 0;
  while (PyDict_Next(extra.ptr(), &pos, &k, &v))
    log_at("warning", oc::steal(PyUnicode_FromFormat("Argument '%U' is not implemented.", k)));
}

py::object sieve_get_values(py::handle self, oc::Args& a) {
  PyObject *key = a.raw(0), *index = a.raw(1);
  warn_unknown_arguments(a.varkw());

  py::object values = oc::steal(PyList_New(0));
  Covered exclude;
  Conditions cond(a.raw(2));
  Ctx c(self.ptr());
  py::object paths = c.paths();
  cond.read(c, paths.ptr());

  ValueOf value_of{key};
  each(paths.ptr(), [&](PyObject* item) {
    Entry e(item);
    if (exclude.has(e)) return;
    py::object next;
    if (!value_of.get(c, e, next)) return;
    Py_ssize_t at = index_of(c.mk, e.path, next.ptr());
    bool leaf = c.mk.op(e.value, next.ptr(), Py_EQ) && at < 0;
    if (leaf) {
      if (cond.hold(e)) oc::check(PyList_Append(values.ptr(), next.ptr()));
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
    if (cond.hold(e)) add_values(values.ptr(), next.ptr());
  });
  return select(values, index);
}

}  // namespace sv
