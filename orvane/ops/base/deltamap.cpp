// orvane.ops.base.deltamap: added, removed and modified leaves of two nested
// dictionaries, with bracket key paths.
#include <oc/oc.hpp>

#include <vector>

namespace py = pybind11;

namespace {

// Bound to the module's names in OC_MODULE and called to build results. The class behind DiffList
// may have been replaced, which is why extend_to and select test for a real list.
oc::Global g_DiffList, g_DictDiffAddItem, g_DictDiffRemoveItem, g_DictDiffDiffItem;

// The classes as their methods' `super()` sees them.
PyObject* c_DictDiffAddItem = nullptr;
PyObject* c_DictDiffRemoveItem = nullptr;
PyObject* c_DictDiffDiffItem = nullptr;

// Names for the values passed to oc::call, matched by position: the first value belongs to the
// first name. Reordering one side without the other would swap arguments silently.
PyObject* kw_item_path_value = nullptr;  // ("item", "path", "value")
PyObject* kw_value_old_path = nullptr;   // ("value", "old_value", "path")


py::object fmt(py::handle o) { return oc::steal(PyObject_Format(o.ptr(), nullptr)); }

// Concatenate str parts.
py::object concat(std::initializer_list<PyObject*> parts) {
  py::object out = oc::steal(PyUnicode_FromStringAndSize("", 0));
  for (PyObject* p : parts) {
    PyObject* r = PyUnicode_Concat(out.ptr(), p);
    out = oc::steal(r);
  }
  return out;
}

// super(cls, self).__init__(*args, **kwargs)
void super_init(PyObject* cls, py::handle self, py::tuple args, py::dict kwargs) {
  // cls is the class that defines the calling method. Using the type of self would send an
  // instance of a subclass back into the same __init__ without end.
  py::object sup =
      oc::steal(PyObject_CallFunctionObjArgs((PyObject*)&PySuper_Type, cls, self.ptr(), nullptr));
  py::object init = oc::getattr(sup, OC_STR("__init__"));
  oc::steal(PyObject_Call(init.ptr(), args.ptr(), kwargs.ptr()));
}

bool is_empty_str(PyObject* p) {
  if (PyUnicode_Check(p)) return PyUnicode_GET_LENGTH(p) == 0;
  return oc::check(PyObject_RichCompareBool(p, OC_STR(""), Py_EQ)) == 1;
}

// ---------------------------------------------------------------- DiffList

py::object difflist_str(py::handle self, oc::Args&) {
  py::object parts = oc::steal(PyList_New(0));
  py::object seq = oc::steal(PySequence_List(self.ptr()));  // a copy: str() runs Python code
  Py_ssize_t n = PyList_GET_SIZE(seq.ptr());
  for (Py_ssize_t i = 0; i < n; ++i) {
    py::object s = oc::steal(PyObject_Str(PyList_GET_ITEM(seq.ptr(), i)));
    oc::check(PyList_Append(parts.ptr(), s.ptr()));
  }
  return oc::steal(PyUnicode_Join(OC_STR("\n"), parts.ptr()));
}

// ---------------------------------------------------------------- DeltaMap

py::object dm_init(py::handle self, oc::Args& a) {
  // Only keeps the two dictionaries. `diffs` is first set by findDiff, which has to run before
  // added, removed, modified or str() is used.
  py::setattr(self, OC_STR("d1"), a[0]);
  py::setattr(self, OC_STR("d2"), a[1]);
  return py::none();
}

py::object dm_walk(py::handle self, oc::Args& a);

// Value of `key` in mapping `m`.
py::object item_of(PyObject* m, PyObject* key) {
  if (PyDict_CheckExact(m)) {
    PyObject* v = PyDict_GetItemWithError(m, key);
    if (v) return oc::borrow(v);
    // A failing lookup keeps its own error; a key that is simply absent raises KeyError, as
    // indexing would.
    if (PyErr_Occurred()) throw py::error_already_set();
    oc::raise_arg(PyExc_KeyError, key);
  }
  return oc::steal(PyObject_GetItem(m, key));
}

py::object key_set(PyObject* m) {
  py::object keys = oc::steal(PyObject_CallMethodNoArgs(m, OC_STR("keys")));
  return oc::steal(PySet_New(keys.ptr()));
}

// R.extend(xs): the result list may come from a replaced DiffList.
void extend_to(PyObject* R, PyObject* xs) {
  if (!PyList_Check(R)) {
    oc::steal(PyObject_CallMethodOneArg(R, OC_STR("extend"), xs));
    return;
  }
  py::object l = PyList_Check(xs) ? oc::borrow(xs) : oc::steal(PySequence_List(xs));
  // The length is read after xs has been turned into a list, since that step can run Python code
  // that changes R. Assigning to the empty slice at n appends.
  Py_ssize_t n = PyList_GET_SIZE(R);
  oc::check(PyList_SetSlice(R, n, n, l.ptr()));
}

// N is the newer side and O the older. With N = {a: {x: 1, y: 2}, b: 3}, O = {a: {x: 5}, c: 4} and
// an empty path, b is added and c removed; then a is in both, so the level below runs with path
// "a" and yields y added as a['y'] and x modified from 5 to 1 as a['x']. The result keeps this
// order: added, removed, then common keys.
py::object walk(py::handle self, PyObject* N, PyObject* O, PyObject* P) {
  oc::RecursionGuard guard(" in DeltaMap._findDiff");
  py::object R = g_DiffList()();
  std::vector<py::object> added, removed, common;
  // Plain dicts keep their key order in the result, with common keys in N's order. The set
  // operations used for other mappings give no fixed order. Either way the keys are held in
  // vectors, so Python code run later cannot disturb the loops.
  if (PyDict_CheckExact(N) && PyDict_CheckExact(O)) {
    py::object kn = oc::steal(PyDict_Keys(N));
    py::object ko = oc::steal(PyDict_Keys(O));
    for (Py_ssize_t i = 0, n = PyList_GET_SIZE(kn.ptr()); i < n; ++i) {
      oc::poll_signals();
      PyObject* k = PyList_GET_ITEM(kn.ptr(), i);
      (oc::check(PyDict_Contains(O, k)) ? common : added).push_back(oc::borrow(k));
    }
    for (Py_ssize_t i = 0, n = PyList_GET_SIZE(ko.ptr()); i < n; ++i) {
      oc::poll_signals();
      PyObject* k = PyList_GET_ITEM(ko.ptr(), i);
      if (!oc::check(PyDict_Contains(N, k))) removed.push_back(oc::borrow(k));
    }
  } else {
    py::object kn = key_set(N), ko = key_set(O);
    auto fill = [](std::vector<py::object>& out, py::object s) {
      py::object it = oc::steal(PyObject_GetIter(s.ptr()));
      while (PyObject* k = PyIter_Next(it.ptr())) {
        out.push_back(oc::steal(k));
        oc::poll_signals();
      }
      if (PyErr_Occurred()) throw py::error_already_set();
    };
    fill(common, oc::steal(PyNumber_And(kn.ptr(), ko.ptr())));
    fill(added, oc::steal(PyNumber_Subtract(kn.ptr(), ko.ptr())));
    fill(removed, oc::steal(PyNumber_Subtract(ko.ptr(), kn.ptr())));
  }
  // A key found on one side gives one item, even when its value is a dictionary; the walk does not
  // go into it. The item gets the parent path and the key apart and joins them in set_leaf_path.
  for (auto& k : added) {
    oc::poll_signals();
    py::object v = item_of(N, k.ptr());
    py::object it = oc::call(g_DictDiffAddItem(), {k.ptr(), P, v.ptr()}, kw_item_path_value);
    oc::append(R, it);
  }
  for (auto& k : removed) {
    oc::poll_signals();
    py::object v = item_of(O, k.ptr());
    py::object it = oc::call(g_DictDiffRemoveItem(), {k.ptr(), P, v.ptr()}, kw_item_path_value);
    oc::append(R, it);
  }
  // An empty path marks the outermost level. A caller who starts with path "cfg" gets "cfg['a']"
  // for key a, as if the dictionaries were nested.
  const bool top = is_empty_str(P);
  for (auto& k : common) {
    oc::poll_signals();
    py::object nv = item_of(N, k.ptr());
    py::object ov = item_of(O, k.ptr());
    auto child = [&]() -> py::object {
      // At the top the key itself is the path, whatever its type; below, both parts become text.
      // Key 1 at the top and key 2 under it give "1['2']".
      if (top) return k;
      py::object ks = oc::steal(PyObject_Str(k.ptr()));
      py::object ps = oc::steal(PyObject_Str(P));
      return concat({ps.ptr(), OC_STR("['"), ks.ptr(), OC_STR("']")});
    };
    // Exact dicts only: a value of a dict subclass is compared as a whole below.
    if (Py_IS_TYPE(nv.ptr(), &PyDict_Type) && Py_IS_TYPE(ov.ptr(), &PyDict_Type)) {
      py::object c = child();
      // the level below takes a text path, so a non-text key still nests
      if (!PyUnicode_Check(c.ptr())) c = oc::steal(PyObject_Str(c.ptr()));
      py::object fn = oc::getattr(self, OC_STR("_findDiff"));
      py::object sub;
      // When the attribute is still this module's own function bound to this object, walk is
      // called directly, which skips the argument handling. A subclass or instance that replaces
      // _findDiff is called by keyword instead.
      if (PyCFunction_Check(fn.ptr()) &&
          PyCFunction_GET_FUNCTION(fn.ptr()) ==
              (PyCFunction)(void (*)(void))oc::detail::Tramp<dm_walk>::call &&
          PyCFunction_GET_SELF(fn.ptr()) == self.ptr()) {
        sub = walk(self, nv.ptr(), ov.ptr(), c.ptr());
      } else {
        static PyObject* names = oc::kwnames({"d1", "d2", "path"});
        sub = oc::call(fn, {nv.ptr(), ov.ptr(), c.ptr()}, names);
      }
      extend_to(R.ptr(), sub.ptr());
      continue;
    }
    // The comparison object is tested for truth separately because PyObject_RichCompareBool treats
    // one and the same object as equal. This way a NaN shared by both sides counts as modified, as
    // it does with != in Python.
    py::object ne = oc::steal(PyObject_RichCompare(nv.ptr(), ov.ptr(), Py_NE));
    if (oc::truth(ne)) {
      py::object c = child();
      // Takes the full path, unlike added and removed items, and so needs no key.
      py::object it = oc::call(g_DictDiffDiffItem(), {nv.ptr(), ov.ptr(), c.ptr()}, kw_value_old_path);
      oc::append(R, it);
    }
  }
  return R;
}

py::object dm_walk(py::handle self, oc::Args& a) { return walk(self, a.raw(0), a.raw(1), a.raw(2)); }

py::object dm_findDiff(py::handle self, oc::Args& a) {
  static PyObject* names = oc::kwnames({"d1", "d2", "path"});
  py::object d1 = oc::getattr(self, OC_STR("d1"));
  py::object d2 = oc::getattr(self, OC_STR("d2"));
  py::object fn = oc::getattr(self, OC_STR("_findDiff"));
  // d2 goes first because walk takes the newer side first: a key present just in d2 counts as
  // added. A second call replaces the earlier diffs.
  py::object r = oc::call(fn, {d2.ptr(), d1.ptr(), a.raw(0)}, names);
  py::setattr(self, OC_STR("diffs"), r);
  return py::none();
}

// A new DiffList of the items of `diffs` that are `cls` instances, sorted.
py::object select(py::handle self, py::handle cls) {
  py::object diffs = oc::getattr(self, OC_STR("diffs"));
  py::object out = g_DiffList()();
  py::object it = oc::steal(PyObject_GetIter(diffs.ptr()));
  while (PyObject* raw = PyIter_Next(it.ptr())) {
    py::object e = oc::steal(raw);
    oc::poll_signals();
    if (oc::check(PyObject_IsInstance(e.ptr(), cls.ptr()))) oc::append(out, e);
  }
  if (PyErr_Occurred()) throw py::error_already_set();
  // Sorting compares items through item_lt, so their paths must be comparable. Top-level paths are
  // the raw keys, and a mix of numbers and texts there raises TypeError.
  if (PyList_Check(out.ptr()))
    oc::check(PyList_Sort(out.ptr()));
  else
    oc::steal(PyObject_CallMethodNoArgs(out.ptr(), OC_STR("sort")));
  return out;
}

py::object dm_added(py::handle self, oc::Args&) { return select(self, g_DictDiffAddItem()); }
py::object dm_removed(py::handle self, oc::Args&) { return select(self, g_DictDiffRemoveItem()); }
py::object dm_modified(py::handle self, oc::Args&) { return select(self, g_DictDiffDiffItem()); }

py::object dm_str(py::handle self, oc::Args&) {
  // Shows the items in the order of the walk, not sorted as added, removed and modified return
  // them.
  return oc::steal(PyObject_Str(oc::getattr(self, OC_STR("diffs")).ptr()));
}

// ---------------------------------------------------------------- items

py::object item_init(py::handle self, oc::Args& a) {
  // _path is what the walk passed in. The public path is set by the subclasses, and __lt__ needs
  // it.
  py::setattr(self, OC_STR("item"), a[2]);
  py::setattr(self, OC_STR("_path"), a[1]);
  py::setattr(self, OC_STR("value"), a[0]);
  return py::none();
}

py::object item_lt(py::handle self, oc::Args& a) {
  py::object mine = oc::getattr(self, OC_STR("path"));
  py::object theirs = oc::getattr(a[0], OC_STR("path"));
  return oc::steal(PyObject_RichCompare(mine.ptr(), theirs.ptr(), Py_LT));
}

// Needs item and _path from item_init. _path "a" and item "y" give "a['y']"; with an empty _path
// the item is stored unchanged, so a key that is not text keeps its type.
void set_leaf_path(py::handle self) {
  py::object p = oc::getattr(self, OC_STR("_path"));
  py::object item = oc::getattr(self, OC_STR("item"));
  if (oc::truth(p)) {
    py::object fp = fmt(p), fi = fmt(item);
    py::setattr(self, OC_STR("path"), concat({fp.ptr(), OC_STR("['"), fi.ptr(), OC_STR("']")}));
  } else {
    py::setattr(self, OC_STR("path"), item);
  }
}

py::object add_init(py::handle self, oc::Args& a) {
  super_init(c_DictDiffAddItem, self, a.varargs(), a.varkw());
  set_leaf_path(self);
  return py::none();
}

py::object remove_init(py::handle self, oc::Args& a) {
  super_init(c_DictDiffRemoveItem, self, a.varargs(), a.varkw());
  set_leaf_path(self);
  return py::none();
}

py::object line(py::handle self, PyObject* head, PyObject* value_attr) {
  py::object p = fmt(oc::getattr(self, OC_STR("path")));
  py::object v = fmt(oc::getattr(self, value_attr));
  return concat({head, p.ptr(), OC_STR(": "), v.ptr()});
}

py::object add_str(py::handle self, oc::Args&) { return line(self, OC_STR(" +"), OC_STR("value")); }
py::object remove_str(py::handle self, oc::Args&) { return line(self, OC_STR(" -"), OC_STR("value")); }

py::object diff_init(py::handle self, oc::Args& a) {
  // The base stores the new value as `value`, which is then renamed to new_value, so a modified
  // item has no `value` attribute. old_value is a parameter of its own and is kept out of the
  // forwarded arguments, because the base __init__ does not take it.
  super_init(c_DictDiffDiffItem, self, a.varargs(), a.varkw());
  py::setattr(self, OC_STR("new_value"), oc::getattr(self, OC_STR("value")));
  oc::check(PyObject_DelAttr(self.ptr(), OC_STR("value")));
  py::setattr(self, OC_STR("old_value"), a[0]);
  py::setattr(self, OC_STR("path"), oc::getattr(self, OC_STR("_path")));
  return py::none();
}

py::object diff_str(py::handle self, oc::Args&) {
  // The new value comes first: 5 changed to 1 at b prints " +b: 1" and then " -b: 5".
  py::object plus = line(self, OC_STR(" +"), OC_STR("new_value"));
  py::object minus = line(self, OC_STR(" -"), OC_STR("old_value"));
  return concat({plus.ptr(), OC_STR("\n"), minus.ptr()});
}

}  // namespace

OC_MODULE(deltamap, m) {
  kw_item_path_value = oc::kwnames({"item", "path", "value"});
  kw_value_old_path = oc::kwnames({"value", "old_value", "path"});

  m.attr("total_ordering") = oc::import_attr("functools", "total_ordering");
  py::object list_t = oc::borrow((PyObject*)&PyList_Type);
  py::object object_t = oc::borrow((PyObject*)&PyBaseObject_Type);

  oc::Class difflist(m, "DiffList", py::make_tuple(list_t));
  difflist.def<difflist_str>("__str__", "");
  difflist.finish();
  g_DiffList.bind(m, "DiffList");

  oc::Class dm(m, "DeltaMap", py::make_tuple(object_t),
               "Take two dictionary, and create a diff\n\n    Output is very similar to Linux diff\n    ");
  dm.def<dm_init>("__init__", "d1, d2", "Accepts two dictionary")
      .def<dm_findDiff>("findDiff", "path='', **kwargs", "Figure out the difference")
      .def<dm_added>("added", "")
      .def<dm_removed>("removed", "")
      .def<dm_modified>("modified", "")
      .def<dm_str>("__str__", "")
      .def<dm_walk>("_findDiff", "d1, d2, path=''");
  dm.finish();

  oc::Class base(m, "DictDiffItem", py::make_tuple(object_t));
  base.def<item_init>("__init__", "value, path, item=None").def<item_lt>("__lt__", "other");
  py::object base_cls = base.create();
  // total_ordering derives the other comparisons from __lt__, and it has to run before the
  // subclasses are built on the result. The class it returns is put into the module by hand on the
  // next line.
  base_cls = m.attr("total_ordering")(base_cls);
  m.attr("DictDiffItem") = base_cls;

  oc::Class add(m, "DictDiffAddItem", py::make_tuple(base_cls));
  add.def<add_init>("__init__", "*args, **kwargs").def<add_str>("__str__", "");
  // The raw pointer takes a reference of its own, so the class that super_init uses stays alive
  // even if the module's name is bound to something else.
  c_DictDiffAddItem = add.finish().inc_ref().ptr();
  g_DictDiffAddItem.bind(m, "DictDiffAddItem");

  oc::Class rem(m, "DictDiffRemoveItem", py::make_tuple(base_cls));
  rem.def<remove_init>("__init__", "*args, **kwargs").def<remove_str>("__str__", "");
  c_DictDiffRemoveItem = rem.finish().inc_ref().ptr();
  g_DictDiffRemoveItem.bind(m, "DictDiffRemoveItem");

  oc::Class dif(m, "DictDiffDiffItem", py::make_tuple(base_cls));
  dif.def<diff_init>("__init__", "old_value, *args, **kwargs").def<diff_str>("__str__", "");
  c_DictDiffDiffItem = dif.finish().inc_ref().ptr();
  g_DictDiffDiffItem.bind(m, "DictDiffDiffItem");
}
