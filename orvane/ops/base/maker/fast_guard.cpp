// orvane.ops.base.maker: the guards of the fast copy path. What it compares
// against (the module's classes and names as they were at import), the check
// that nothing it bypasses has been replaced since, and the kinds of values
// it handles itself.
#include "fast.hpp"

namespace maker {
namespace fast {

ClassSnapshot s_leaf_cls, s_cmddict_cls, s_options_cls, s_option_cls;
PyObject *o_re, *o_re_compile, *o_re_findall, *o_deque, *o_copy;
PyObject *o_CmdDict, *o_AttributesOptions, *o_AttributeOption;
PyObject *o_merge_dict, *o_list_to_dict, *o_keep_going;
PyObject* s_slotnames;
PyObject* s_leaf_dict_name;
PyObject* s_items_name;
PyObject* s_missing_name;
PyObject* s_getitem_name;
PyObject* s_dict_getitem;  // dict.__getitem__
PyObject* s_empty_tuple;
PyObject* s_dict_items;  // dict.items
const char* const kMethods[] = {"make", "_parse_single_src", "_parse_multi_src", "_build_dest",
                                "_get_regex_groups"};
PyObject* s_method_names[5];

ClassSnapshot snapshot(py::handle cls) {
  ClassSnapshot s;
  s.cls = cls.ptr();
  s.entries = oc::check(PyDict_Copy(oc::type_dict(cls.ptr())));
  s.mro = ((PyTypeObject*)cls.ptr())->tp_mro;
  Py_INCREF(s.mro);
  return s;
}

// The class still holds exactly what it held at import (copy's
// `__slotnames__` cache aside), has the same bases and looks attributes up
// the ordinary way.
bool class_intact(const ClassSnapshot& s) {
  PyTypeObject* t = (PyTypeObject*)s.cls;
  if (Py_TYPE(s.cls) != &PyType_Type) return false;
  if (!t->tp_mro || PyObject_RichCompareBool(t->tp_mro, s.mro, Py_EQ) != 1) {
    PyErr_Clear();
    return false;
  }
  if (t->tp_getattro != PyObject_GenericGetAttr || t->tp_setattro != PyObject_GenericSetAttr) {
    return false;
  }
  PyObject* d = oc::type_dict(t);
  Py_ssize_t extra = PyDict_GetItemWithError(d, s_slotnames) ? 1 : 0;
  if (PyErr_Occurred()) return false;
  if (PyDict_GET_SIZE(d) - extra != PyDict_GET_SIZE(s.entries)) return false;
  PyObject *k, *v;
  Py_ssize_t pos = 0;
  while (PyDict_Next(s.entries, &pos, &k, &v)) {
    if (PyDict_GetItemWithError(d, k) != v) return false;
  }
  return true;
}

bool global_is(const oc::Global& g, PyObject* orig) {
  try {
    return g.get().ptr() == orig;
  } catch (py::error_already_set&) {
    return false;
  }
}

bool module_attr_is(PyObject* module, const char* name, PyObject* orig) {
  PyObject* v = PyObject_GetAttrString(module, name);
  if (!v) {
    PyErr_Clear();
    return false;
  }
  bool same = v == orig;
  Py_DECREF(v);
  return same;
}

bool env_intact(py::handle self) {
  if ((PyObject*)Py_TYPE(self.ptr()) != s_leaf_cls.cls) return false;
  if (!class_intact(s_leaf_cls) || !class_intact(s_cmddict_cls) || !class_intact(s_options_cls) ||
      !class_intact(s_option_cls)) {
    return false;
  }
  if (((PyTypeObject*)o_CmdDict)->tp_base != &PyDict_Type) return false;
  if (!global_is(g_re, o_re) || !global_is(g_deque, o_deque) || !global_is(g_copy, o_copy) ||
      !global_is(g_CmdDict, o_CmdDict) || !global_is(g_AttributesOptions, o_AttributesOptions) ||
      !global_is(g_AttributeOption, o_AttributeOption) || !global_is(g_merge_dict, o_merge_dict) ||
      !global_is(g_list_to_dict, o_list_to_dict) || !global_is(g_keep_going, o_keep_going)) {
    return false;
  }
  if (!module_attr_is(o_re, "compile", o_re_compile) ||
      !module_attr_is(o_re, "findall", o_re_findall) ||
      !module_attr_is(o_copy, "deepcopy", s_stdlib_deepcopy)) {
    return false;
  }
  PyObject* own = PyObject_GenericGetDict(self.ptr(), nullptr);
  if (!own) {
    PyErr_Clear();
    return false;
  }
  bool clean = true;
  for (PyObject* name : s_method_names) {
    if (PyDict_GetItemWithError(own, name)) clean = false;
  }
  Py_DECREF(own);
  if (PyErr_Occurred()) {
    PyErr_Clear();
    return false;
  }
  return clean;
}

// ---------------------------------------------------------------- kinds of values

bool pure(PyObject* o, int depth) {
  if (atom(o)) return true;
  if (depth > 60) return false;
  PyTypeObject* t = Py_TYPE(o);
  if (t == &PyDict_Type) {
    PyObject *k, *v;
    Py_ssize_t pos = 0;
    while (PyDict_Next(o, &pos, &k, &v)) {
      if (!atom(k) || !pure(v, depth + 1)) return false;
    }
    return true;
  }
  if (t == &PyList_Type || t == &PyTuple_Type) {
    Py_ssize_t n = PySequence_Fast_GET_SIZE(o);
    PyObject** items = PySequence_Fast_ITEMS(o);
    for (Py_ssize_t i = 0; i < n; ++i) {
      if (!pure(items[i], depth + 1)) return false;
    }
    return true;
  }
  return false;
}

// A level the walk can index and iterate as the dict it is: a plain dict, or
// a dict subclass that overrides neither lookup nor items (the parser
// result wrapper).
bool walkable(PyObject* o) {
  PyTypeObject* t = Py_TYPE(o);
  if (t == &PyDict_Type) return true;
  if (!PyDict_Check(o)) return false;
  if (t->tp_getattro != PyObject_GenericGetAttr || t->tp_iter != PyDict_Type.tp_iter ||
      oc::type_lookup(t, s_getitem_name) != s_dict_getitem || oc::type_lookup(t, s_missing_name)) {
    return false;
  }
  if (oc::type_lookup(t, s_items_name) != s_dict_items) return false;
  PyObject* own = PyObject_GenericGetDict(o, nullptr);  // an instance attribute would shadow it
  if (!own) {
    PyErr_Clear();
    return false;
  }
  bool plain = PyDict_Check(own) && !PyDict_GetItemWithError(own, s_items_name) && !PyErr_Occurred();
  Py_DECREF(own);
  PyErr_Clear();
  return plain;
}


// ---------------------------------------------------------------- import

void init(py::module_& m) {
  s_leaf_cls = snapshot(m.attr("Leaf"));
  s_cmddict_cls = snapshot(m.attr("CmdDict"));
  s_options_cls = snapshot(m.attr("AttributesOptions"));
  s_option_cls = snapshot(m.attr("AttributeOption"));
  auto keep = [&m](const char* name) { return py::object(m.attr(name)).release().ptr(); };
  o_re = keep("re");
  o_re_compile = py::object(m.attr("re").attr("compile")).release().ptr();
  o_re_findall = py::object(m.attr("re").attr("findall")).release().ptr();
  o_deque = keep("deque");
  o_copy = keep("copy");
  o_CmdDict = keep("CmdDict");
  o_AttributesOptions = keep("AttributesOptions");
  o_AttributeOption = keep("AttributeOption");
  o_merge_dict = keep("_merge_dict");
  o_list_to_dict = keep("_list_to_dict");
  o_keep_going = keep("keep_going");
  oc::CollectorPause::prepare();
  s_slotnames = oc::intern("__slotnames__");
  s_leaf_dict_name = oc::intern("leaf_dict");
  s_items_name = oc::intern("items");
  s_missing_name = oc::intern("__missing__");
  s_getitem_name = oc::intern("__getitem__");
  s_dict_getitem = PyDict_GetItemString(oc::type_dict(&PyDict_Type), "__getitem__");
  s_empty_tuple = PyTuple_New(0);
  {
    // dict versions: a new dict gets a newer one, a change gives a newer one still
    py::dict d1, d2;
    uint64_t v1 = version(d1.ptr()), v2 = version(d2.ptr());
    d1["x"] = 1;
    s_versions_work = v2 > v1 && version(d1.ptr()) > v2;
  }
  for (int i = 0; i < 5; ++i) s_method_names[i] = oc::intern(kMethods[i]);
  s_dict_items = PyDict_GetItemString(oc::type_dict(&PyDict_Type), "items");
}

}  // namespace fast
}  // namespace maker
