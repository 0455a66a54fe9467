// orvane.utils.diff: `expand`, the item classes' constructors and text, the
// straight building of the module's own items, and DiffList's text.
#include "diff.hpp"

#include <algorithm>
#include <vector>

namespace diffmod {

// ---------------------------------------------------------------- expand

py::object expand(PyObject* d, Py_ssize_t indent, PyObject* sign, bool colon);

py::object call_expand(PyObject* d, Py_ssize_t indent, PyObject* sign, bool colon) {
  py::handle f = g_expand.get();
  if (f.ptr() == own_expand) return expand(d, indent, sign, colon);
  static PyObject* kw = oc::kwnames({"sign", "colon"});
  py::int_ ind(indent);
  return oc::call(f, {d, ind.ptr(), sign, colon ? Py_True : Py_False}, kw);
}

py::object expand(PyObject* d, Py_ssize_t indent, PyObject* sign, bool colon) {
  oc::RecursionGuard guard(" in expand");
  PyObject* c = colon ? OC_STR(":") : OC_STR("");
  py::object b = blanks(indent);
  py::object pieces = oc::steal(PyList_New(0));
  if (PyDict_Check(d)) {
    py::object items = oc::steal(PyMapping_Items(d));
    Py_ssize_t n = PyList_GET_SIZE(items.ptr());
    std::vector<std::pair<py::object, py::object>> v;  // (str(pair), pair)
    v.reserve(n);
    for (Py_ssize_t i = 0; i < n; ++i) {
      oc::poll_signals();
      py::object pair = oc::borrow(PyList_GET_ITEM(items.ptr(), i));
      v.emplace_back(to_str(pair), pair);
    }
    std::stable_sort(v.begin(), v.end(), [](const auto& x, const auto& y) {
      return PyUnicode_Compare(x.first.ptr(), y.first.ptr()) < 0;
    });
    for (auto& pair : v) {
      oc::poll_signals();
      auto kv = unpack2(pair.second.ptr());
      PyObject* k = kv.first.ptr();
      PyObject* val = kv.second.ptr();
      oc::check(PyList_Append(pieces.ptr(), cat({OC_STR("\n"), sign, b.ptr(), k, c}).ptr()));
      oc::check(PyList_Append(pieces.ptr(), call_expand(val, indent + 1, sign, colon).ptr()));
    }
  } else if (is_seq(d)) {
    py::object it = oc::steal(PyObject_GetIter(d));
    Py_ssize_t k = 0;
    while (PyObject* raw = PyIter_Next(it.ptr())) {
      py::object e = oc::steal(raw);
      oc::poll_signals();
      py::int_ pos(k++);
      oc::check(PyList_Append(
          pieces.ptr(), cat({OC_STR("\n"), sign, b.ptr(), OC_STR("index["), pos.ptr(), OC_STR("]"), c}).ptr()));
      oc::check(PyList_Append(pieces.ptr(), call_expand(e.ptr(), indent + 1, sign, colon).ptr()));
    }
    if (PyErr_Occurred()) throw py::error_already_set();
  } else {
    py::object t = to_str(d);
    if (PyUnicode_GET_LENGTH(t.ptr()) == 0) return oc::borrow(OC_STR(""));
    return oc::steal(PyUnicode_Concat(OC_STR(" "), t.ptr()));
  }
  return join(OC_STR(""), pieces);
}

Py_ssize_t as_index(py::handle o) {
  Py_ssize_t n = PyNumber_AsSsize_t(o.ptr(), PyExc_OverflowError);
  if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
  return n;
}

py::object fn_expand(py::handle, oc::Args& a) {
  return expand(a.raw(0), as_index(a[1]), a.raw(2), oc::truth(a[3]));
}

// ---------------------------------------------------------------- items

// The fields of an entry after its sign, in the order BaseItem sets them.
void entry_fields(py::handle self, py::handle value, py::handle path, py::handle item, py::handle config,
                  py::handle exclude) {
  oc::setattr(self, OC_STR("value"), value);
  oc::setattr(self, OC_STR("path"), path);
  oc::setattr(self, OC_STR("item"), item);
  oc::setattr(self, OC_STR("config"), config);
  if (oc::truth(exclude)) {
    oc::setattr(self, OC_STR("exclude"), exclude);
  } else {
    oc::setattr(self, OC_STR("exclude"), py::list());
  }
}

py::object baseitem_init(py::handle self, oc::Args& a) {
  entry_fields(self, a[0], a[1], a[2], a[3], a[4]);
  return py::none();
}

// A non-empty exact text holding none of the characters str.splitlines
// breaks at: one line as it is.
bool one_line(PyObject* s) {
  if (!PyUnicode_CheckExact(s) || PyUnicode_GET_LENGTH(s) == 0) return false;
  const int kind = PyUnicode_KIND(s);
  const void* data = PyUnicode_DATA(s);
  for (Py_ssize_t i = 0, n = PyUnicode_GET_LENGTH(s); i < n; ++i) {
    Py_UCS4 ch = PyUnicode_READ(kind, data, i);
    if (ch < 0x20 ? (ch >= 0x0a && ch <= 0x0d) || (ch >= 0x1c && ch <= 0x1e)
                  : ch == 0x85 || ch == 0x2028 || ch == 0x2029) {
      return false;
    }
  }
  return true;
}

// The lines of a path, as its splitlines gives them: found in place in an
// exact one-byte text of a few lines whose only line breaks are line feeds
// (made only for the lines asked for), else through splitlines.
class PathLines {
 public:
  explicit PathLines(py::handle path) : path_(path) {
    if (!spans(path.ptr())) list_ = splitlines(path);
  }
  Py_ssize_t size() const {
    return list_ ? PyList_GET_SIZE(list_.ptr()) : n_ - 1;
  }
  py::object at(Py_ssize_t i) const {
    if (list_) return oc::borrow(PyList_GET_ITEM(list_.ptr(), i));
    return oc::steal(PyUnicode_Substring(path_.ptr(), starts_[i], starts_[i + 1] - 1));
  }

 private:
  // starts_: where each line begins, then one past the end of the last one's
  // line feed
  bool spans(PyObject* t) {
    if (!PyUnicode_CheckExact(t) || PyUnicode_KIND(t) != PyUnicode_1BYTE_KIND) return false;
    const Py_UCS1* d = PyUnicode_1BYTE_DATA(t);
    const Py_ssize_t n = PyUnicode_GET_LENGTH(t);
    n_ = 0;
    starts_[n_++] = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
      Py_UCS1 ch = d[i];
      if (ch == '\n') {
        if (n_ == MAX) return false;
        starts_[n_++] = i + 1;
      } else if ((ch >= 0x0b && ch <= 0x0d) || (ch >= 0x1c && ch <= 0x1e) || ch == 0x85) {
        return false;
      }
    }
    // a last line without its line feed; none after a final one
    if (n > 0 && d[n - 1] != '\n') {
      if (n_ == MAX) return false;
      starts_[n_++] = n + 1;
    }
    return true;
  }
  static constexpr int MAX = 33;
  py::handle path_;
  py::object list_;
  Py_ssize_t starts_[MAX];
  int n_ = 0;
};

// Lines of an entry: the path lines, then the key with its value. With
// `into`, when the sign and the path are texts whose lines stay lines, the
// lines go straight to `into` as splitlines of the text would give them, the
// first of them up to `*skipped` == `skip` left out, and the result is null.
py::object entry_text(py::handle self, bool signed_form, py::handle into = {}, Py_ssize_t skip = 0,
                      Py_ssize_t* skipped = nullptr) {
  py::object sign = signed_form ? oc::getattr(self, OC_STR("sign")) : py::object(py::str(""));
  py::object path = oc::getattr(self, OC_STR("path"));
  bool config = oc::truth(oc::getattr(self, OC_STR("config")));
  PyObject* c = (signed_form && !config) ? OC_STR(":") : OC_STR("");
  const bool direct = into && PyUnicode_CheckExact(path.ptr()) && one_line(sign.ptr());
  py::object lines = direct ? oc::borrow(into.ptr()) : oc::steal(PyList_New(0));
  Py_ssize_t indent = 0;
  if (oc::truth(path)) {
    PathLines pl(path);
    for (Py_ssize_t i = 0; i < pl.size(); ++i) {
      if (direct && *skipped < skip && i == *skipped) {
        ++*skipped;  // a line of its own, dropped by the caller
        ++indent;
        continue;
      }
      py::object b = blanks(indent++);
      oc::check(PyList_Append(lines.ptr(), cat({sign.ptr(), b.ptr(), pl.at(i).ptr(), c}).ptr()));
    }
  }
  py::object value = oc::getattr(self, OC_STR("value"));
  py::object ex = call_expand(value.ptr(), indent + 1, sign.ptr(), signed_form && !config);
  py::object item = oc::getattr(self, OC_STR("item"));
  py::object b = blanks(indent);
  py::object last = cat({sign.ptr(), b.ptr(), item.ptr(), c, ex.ptr()});
  if (!direct) {
    oc::check(PyList_Append(lines.ptr(), last.ptr()));
    return join(OC_STR("\n"), lines);
  }
  // the path lines are lines of their own: the text's lines are theirs and
  // then the last line's
  if (one_line(last.ptr())) {
    oc::check(PyList_Append(lines.ptr(), last.ptr()));
  } else {
    py::object more = splitlines(last);
    Py_ssize_t n = PyList_GET_SIZE(lines.ptr());
    oc::check(PyList_SetSlice(lines.ptr(), n, n, more.ptr()));
  }
  return py::object();
}

py::object baseitem_str(py::handle self, oc::Args&) { return entry_text(self, true); }
py::object baseitem_diff_string(py::handle self, oc::Args&) { return entry_text(self, false); }

template <PyObject** CLS>
py::object signed_init(py::handle self, oc::Args& a, const char* sign) {
  oc::setattr(self, OC_STR("sign"), py::str(sign));
  super_init(*CLS, self, a.varargs(), a.varkw());
  return py::none();
}
py::object unchanged_init(py::handle self, oc::Args& a) { return signed_init<&c_UnchangedItem>(self, a, " "); }
py::object added_init(py::handle self, oc::Args& a) { return signed_init<&c_AddedItem>(self, a, "+"); }
py::object removed_init(py::handle self, oc::Args& a) { return signed_init<&c_RemovedItem>(self, a, "-"); }

// The fields of a ModifiedItem, in the order its constructor sets them.
void modified_fields(py::handle self, py::handle items, py::handle exclude, py::handle config,
                     py::handle keep_order) {
  oc::setattr(self, OC_STR("items"), items);
  oc::setattr(self, OC_STR("config"), config);
  oc::setattr(self, OC_STR("keep_order"), keep_order);
  py::object path;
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
    py::object first = oc::getattr(at(0), OC_STR("path"));
    bool same = true;
    for (Py_ssize_t i = 0; same && i < n; ++i) {
      oc::poll_signals();
      same = eq(oc::getattr(el[i], OC_STR("path")), first);
    }
    if (same) {
      path = first;
    } else {
      py::object l0 = splitlines(first);
      py::object l1 = splitlines(oc::getattr(at(1), OC_STR("path")));
      Py_ssize_t k = 0, m = std::min(PyList_GET_SIZE(l0.ptr()), PyList_GET_SIZE(l1.ptr()));
      while (k < m && eq(PyList_GET_ITEM(l0.ptr(), k), PyList_GET_ITEM(l1.ptr(), k))) ++k;
      py::object head = oc::steal(PyList_GetSlice(l0.ptr(), 0, k));
      path = join(OC_STR("\n"), head);
    }
  }
  oc::setattr(self, OC_STR("path"), path);
  oc::setattr(self, OC_STR("item"), py::str(""));
  if (oc::truth(exclude)) {
    oc::setattr(self, OC_STR("exclude"), exclude);
  } else {
    oc::setattr(self, OC_STR("exclude"), py::list());
  }
}

py::object modified_init(py::handle self, oc::Args& a) {
  modified_fields(self, a[0], a[1], a[2], a[3]);
  return py::none();
}

// ---------------------------------------------------------------- building items

// The constructors of the module's item classes, as found at import.
PyObject* init_BaseItem = nullptr;
PyObject* init_UnchangedItem = nullptr;
PyObject* init_AddedItem = nullptr;
PyObject* init_RemovedItem = nullptr;
PyObject* init_ModifiedItem = nullptr;

// A new instance of `cls`, not yet initialised, when calling `cls` would run
// only the module's own constructors: `cls` is the module's class `own`
// (derived from `base`, itself derived from object), made by `type`, with
// object's allocation and the constructors found at import. Else null.
py::object bare_instance(PyObject* cls, PyObject* own, PyObject* own_init, PyObject* base, PyObject* base_init) {
  if (cls != own || !Py_IS_TYPE(cls, &PyType_Type)) return py::object();
  PyTypeObject* t = (PyTypeObject*)cls;
  if (PyType_GetSlot(t, Py_tp_new) != PyType_GetSlot(&PyBaseObject_Type, Py_tp_new)) return py::object();
  if ((PyObject*)t->tp_base != base) return py::object();
  if (base_init) {
    if ((PyObject*)((PyTypeObject*)base)->tp_base != (PyObject*)&PyBaseObject_Type) return py::object();
    if (oc::getattr(base, OC_STR("__init__")).ptr() != base_init) return py::object();
  }
  if (oc::getattr(cls, OC_STR("__init__")).ptr() != own_init) return py::object();
  static PyObject* no_args = PyTuple_New(0);
  return oc::steal(t->tp_new(t, no_args, nullptr));
}

// cls(item=name, path=path, value=value, exclude=exclude, config=config), or
// without `exclude` when it is null: an entry as the comparison builds one.
py::object new_entry(py::handle cls, PyObject* name, PyObject* path, PyObject* value, PyObject* exclude,
                     PyObject* config) {
  struct Own {
    PyObject** cls;
    PyObject** init;
    const char* sign;
  };
  static const Own owns[] = {{&c_AddedItem, &init_AddedItem, "+"},
                             {&c_RemovedItem, &init_RemovedItem, "-"},
                             {&c_UnchangedItem, &init_UnchangedItem, " "}};
  for (const Own& o : owns) {
    if (cls.ptr() != *o.cls) continue;
    py::object obj = bare_instance(cls.ptr(), *o.cls, *o.init, c_BaseItem, init_BaseItem);
    if (!obj) break;
    oc::setattr(obj, OC_STR("sign"), py::handle(oc::intern(o.sign)));
    entry_fields(obj, value, path, name, config, exclude ? exclude : Py_None);
    return obj;
  }
  static PyObject* kw5 = oc::kwnames({"item", "path", "value", "exclude", "config"});
  static PyObject* kw4 = oc::kwnames({"item", "path", "value", "config"});
  if (exclude) return oc::call(cls, {name, path, value, exclude, config}, kw5);
  return oc::call(cls, {name, path, value, config}, kw4);
}

// cls(items=items, exclude=exclude, config=config, keep_order=keep_order), or
// without `keep_order` when it is null.
py::object new_modified(py::handle cls, PyObject* items, PyObject* exclude, PyObject* config,
                        PyObject* keep_order) {
  py::object obj = bare_instance(cls.ptr(), c_ModifiedItem, init_ModifiedItem,
                                 (PyObject*)&PyBaseObject_Type, nullptr);
  if (obj) {
    modified_fields(obj, items, exclude, config, keep_order ? keep_order : Py_False);
    return obj;
  }
  static PyObject* kw4 = oc::kwnames({"items", "exclude", "config", "keep_order"});
  static PyObject* kw3 = oc::kwnames({"items", "exclude", "config"});
  if (keep_order) return oc::call(cls, {items, exclude, config, keep_order}, kw4);
  return oc::call(cls, {items, exclude, config}, kw3);
}

// str() of an item. The module's own __str__ (found on the item's class) is
// called straight, under the recursion step str() takes.
PyObject* str_BaseItem = nullptr;      // BaseItem.__str__, as found at import
PyObject* str_ModifiedItem = nullptr;  // ModifiedItem.__str__
py::object item_text(PyObject* item);
constexpr const char* STR_STEP = " while getting the str of an object";

// Appends to `out` the elements that str() of the ModifiedItem `self` joins
// with line feeds; false when an element may hold a line break itself.
bool modified_elements(py::handle self, py::handle out, Py_ssize_t skip = 0, Py_ssize_t* skipped = nullptr);

// Appends to `out` what a ModifiedItem takes of its sub-item `sub`:
// splitlines(str(sub))[skip:] joined by line feeds. Clean lines (no line
// break inside) are appended one by one, the empty rest as one empty element;
// false when one appended element may hold line breaks.
bool sub_lines(PyObject* sub, py::handle out, Py_ssize_t skip) {
  PyObject* o = out.ptr();
  const Py_ssize_t start = PyList_GET_SIZE(o);
  py::object f = oc::getattr((PyObject*)Py_TYPE(sub), OC_STR("__str__"));
  // lines of their own at the start that the sub-item leaves out itself
  Py_ssize_t skipped = 0;
  if (f.ptr() == str_ModifiedItem) {
    bool clean;
    {
      oc::RecursionGuard guard(STR_STEP);
      clean = modified_elements(sub, out, skip, &skipped);
    }
    Py_ssize_t n = PyList_GET_SIZE(o);
    if (!clean) {
      // splitlines of the joined text, from scratch
      py::object tail = oc::steal(PyList_GetSlice(o, start, n));
      oc::check(PyList_SetSlice(o, start, n, nullptr));
      py::object lines = splitlines(join(OC_STR("\n"), tail));
      oc::check(PyList_SetSlice(o, start, start, lines.ptr()));
    } else if (n > start && PyUnicode_GET_LENGTH(PyList_GET_ITEM(o, n - 1)) == 0) {
      oc::check(PyList_SetSlice(o, n - 1, n, nullptr));  // splitlines drops a last empty line
    }
  } else {
    py::object text;
    if (f.ptr() == str_BaseItem) {
      oc::RecursionGuard guard(STR_STEP);
      text = entry_text(py::handle(sub), true, out, skip, &skipped);
    } else {
      text = to_str(sub);
    }
    if (text) {
      py::object lines = splitlines(text);
      if (!PyUnicode_CheckExact(text.ptr())) {
        // the lines of a text of another type, as they are
        py::object rest = oc::steal(PyList_GetSlice(lines.ptr(), skip, PY_SSIZE_T_MAX));
        oc::check(PyList_Append(o, join(OC_STR("\n"), rest).ptr()));
        return false;
      }
      oc::check(PyList_SetSlice(o, start, start, lines.ptr()));
    }
  }
  Py_ssize_t n = PyList_GET_SIZE(o);
  Py_ssize_t drop = std::min(skip - skipped, n - start);
  if (drop > 0) oc::check(PyList_SetSlice(o, start, start + drop, nullptr));
  if (PyList_GET_SIZE(o) == start) oc::check(PyList_Append(o, OC_STR("")));
  return true;
}

// With `skipped`, the first of its path lines up to `*skipped` == `skip` are
// left out when they are lines of their own (the caller drops them).
bool modified_elements(py::handle self, py::handle out, Py_ssize_t skip, Py_ssize_t* skipped) {
  py::object path = oc::getattr(self, OC_STR("path"));
  PyObject* c = oc::truth(oc::getattr(self, OC_STR("config"))) ? OC_STR("") : OC_STR(":");
  bool clean = true;
  Py_ssize_t r = 0;
  if (oc::truth(path)) {
    PathLines pl(path);
    clean = PyUnicode_CheckExact(path.ptr());  // else its lines are whatever its splitlines gives
    r = pl.size();
    for (Py_ssize_t i = 0; i < r; ++i) {
      if (clean && skipped && *skipped < skip && i == *skipped) {
        ++*skipped;
        continue;
      }
      py::object b = blanks(i);
      oc::check(PyList_Append(out.ptr(), cat({OC_STR(" "), b.ptr(), pl.at(i).ptr(), c}).ptr()));
    }
  }
  py::object subs = oc::steal(PySequence_List(oc::getattr(self, OC_STR("items")).ptr()));
  if (!oc::truth(oc::getattr(self, OC_STR("keep_order")))) {
    Py_ssize_t n = PyList_GET_SIZE(subs.ptr());
    std::vector<std::pair<py::object, py::object>> v;  // (str(sub.item), sub)
    v.reserve(n);
    for (Py_ssize_t i = 0; i < n; ++i) {
      oc::poll_signals();
      py::object sub = oc::borrow(PyList_GET_ITEM(subs.ptr(), i));
      v.emplace_back(to_str(oc::getattr(sub, OC_STR("item"))), sub);
    }
    std::stable_sort(v.begin(), v.end(), [](const auto& x, const auto& y) {
      return PyUnicode_Compare(x.first.ptr(), y.first.ptr()) < 0;
    });
    for (Py_ssize_t i = 0; i < n; ++i) {
      oc::poll_signals();
      oc::check(PyList_SetItem(subs.ptr(), i, v[i].second.inc_ref().ptr()));
    }
  }
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(subs.ptr()); ++i) {
    oc::poll_signals();
    clean = sub_lines(PyList_GET_ITEM(subs.ptr(), i), out, r) && clean;
  }
  return clean;
}

py::object modified_str(py::handle self, oc::Args&) {
  py::object lines = oc::steal(PyList_New(0));
  modified_elements(self, lines);
  return join(OC_STR("\n"), lines);
}

py::object item_text(PyObject* item) {
  py::object f = oc::getattr((PyObject*)Py_TYPE(item), OC_STR("__str__"));
  if (f.ptr() != str_ModifiedItem && f.ptr() != str_BaseItem) return to_str(item);
  oc::RecursionGuard guard(STR_STEP);
  if (f.ptr() == str_BaseItem) return entry_text(py::handle(item), true);
  py::object lines = oc::steal(PyList_New(0));
  modified_elements(item, lines);
  return join(OC_STR("\n"), lines);
}

// ---------------------------------------------------------------- DiffList

py::object difflist_str(py::handle self, oc::Args&) {
  py::object parts = oc::steal(PyList_New(0));
  py::object it = oc::steal(PyObject_GetIter(self.ptr()));
  while (PyObject* raw = PyIter_Next(it.ptr())) {
    py::object e = oc::steal(raw);
    oc::poll_signals();
    oc::check(PyList_Append(parts.ptr(), item_text(e.ptr()).ptr()));
  }
  if (PyErr_Occurred()) throw py::error_already_set();
  return join(OC_STR("\n"), parts);
}

py::object difflist_diff_string(py::handle self, oc::Args& a) {
  py::handle t = a[0];
  if (!eq(t, OC_STR("+")) && !eq(t, OC_STR("-"))) {
    oc::raise(PyExc_ValueError, "diff_type must be either '+' or '-'.");
  }
  py::object parts = oc::steal(PyList_New(0));
  py::object it = oc::steal(PyObject_GetIter(self.ptr()));
  while (PyObject* raw = PyIter_Next(it.ptr())) {
    py::object e = oc::steal(raw);
    oc::poll_signals();
    PyObject* sign = PyObject_GetAttr(e.ptr(), OC_STR("sign"));
    if (!sign) {
      if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
      PyErr_Clear();
      continue;
    }
    py::object s = oc::steal(sign);
    if (!eq(s, t)) continue;
    py::object txt = oc::steal(PyObject_CallMethodNoArgs(e.ptr(), OC_STR("diff_string")));
    oc::check(PyList_Append(parts.ptr(), txt.ptr()));
  }
  if (PyErr_Occurred()) throw py::error_already_set();
  return join(OC_STR("\n"), parts);
}

}  // namespace diffmod
