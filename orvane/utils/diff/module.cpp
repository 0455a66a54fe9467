// orvane.utils.diff: structural diff of dictionaries, configuration
// snapshots and configuration objects, with a line-oriented text form. This
// file: the module frame, the Diff object and the module's initialisation.
#include "diff.hpp"

namespace diffmod {

// ---------------------------------------------------------------- module names and own objects

oc::Global g_re, g_Pattern, g_Config, g_OrderedDict, g_Base, g_FeatureBase, g_SubAttributesDict,
    g_SubAttributes, g_DiffList, g_ExcludeList, g_UnchangedItem, g_AddedItem, g_RemovedItem,
    g_ModifiedItem, g_expand, g_sorter, g_recursive_sort;

// The module's own functions, to call them straight when not replaced.
PyObject* own_expand = nullptr;
// Strong reference compared by identity: sort_plain sorts in C only while the module name `sorter`
// still holds this object, and otherwise leaves the sort to list.sort with whatever is bound
// there.
PyObject* own_sorter = nullptr;
PyObject* own_recursive_sort = nullptr;
// plain_exclude accepts an exclusion list only when its type is exactly this class; a subclass or
// a replacement sends the walk down the full path.
PyObject* own_ExcludeList = nullptr;
PyObject* own_DiffList = nullptr;
PyObject* re_Pattern = nullptr;  // re.Pattern, as found at import
// Null until bind_imports sets it; Fields::read compares this dict's stamp to learn whether a
// module name may have been rebound since its last reading.
PyObject* module_dict = nullptr;
// The classes as their methods' `super()` sees them.
PyObject* c_BaseItem = nullptr;
PyObject* c_ModifiedItem = nullptr;
PyObject* c_UnchangedItem = nullptr;
PyObject* c_AddedItem = nullptr;
PyObject* c_RemovedItem = nullptr;

// ---------------------------------------------------------------- Diff

py::object diff_init(py::handle self, oc::Args& a) {
  // The indexes follow the signature given in define_diff, so a[4] is verbose and a[5] is
  // list_order; a change to that text must be matched here.
  py::handle obj1 = a[0], obj2 = a[1], mode = a[2], exclude = a[3];
  // Read through self, so a subclass or an instance may supply its own allowed_mode.
  py::object allowed = oc::getattr(self, OC_STR("allowed_mode"));
  if (!oc::check(PySequence_Contains(allowed.ptr(), mode.ptr()))) {
    py::object msg = cat({OC_STR("'"), mode.ptr(), OC_STR("' is not part of the available mode "), allowed.ptr()});
    oc::raise_arg(PyExc_ValueError, msg);
  }
  // The test runs one way: obj1 must be an instance of obj2's class. Diff(OrderedDict(), {})
  // passes because OrderedDict derives from dict, while Diff({}, OrderedDict()) raises TypeError.
  if (!oc::isinstance(obj1, py::handle((PyObject*)Py_TYPE(obj2.ptr())))) {
    py::object msg = cat({OC_STR("Both object are not of the same type, cannot be compared\n "),
                          (PyObject*)Py_TYPE(obj1.ptr()), OC_STR("\n"), (PyObject*)Py_TYPE(obj2.ptr())});
    oc::raise_arg(PyExc_TypeError, msg);
  }
  // Attributes are set only after both checks have passed, so a rejected mode or type pair leaves
  // none of them behind.
  oc::setattr(self, OC_STR("mode"), mode);
  oc::setattr(self, OC_STR("obj1"), obj1);
  oc::setattr(self, OC_STR("obj2"), obj2);
  oc::setattr(self, OC_STR("verbose"), a[4]);
  oc::setattr(self, OC_STR("list_order"), a[5]);
  oc::setattr(self, OC_STR("config"), py::bool_(oc::isinstance(obj1, g_Config())));
  // These two names are excluded even when the caller excludes nothing; the caller's own items are
  // added after them.
  py::list start;
  start.append(py::str("_parent"));
  start.append(py::str("parent"));
  py::object ex = g_ExcludeList()(start);
  oc::setattr(self, OC_STR("exclude"), ex);
  // The attribute and this local are the same list, so the callables appended in the loop below
  // show up in self._callables. While it stays empty, Fields::read can report no_callables, which
  // the short cut over equal branches relies on.
  py::list callables;
  oc::setattr(self, OC_STR("_callables"), callables);
  // None, an empty text and an empty list all stop here, with just the two default names excluded.
  if (!oc::truth(exclude)) return py::none();
  py::object items;
  // A list is copied because the loop runs Python code that could change the caller's list
  // meanwhile. Anything else, a tuple included, counts as one single item.
  if (PyList_Check(exclude.ptr())) {
    items = oc::steal(PySequence_List(exclude.ptr()));
  } else {
    items = py::list();
    oc::check(PyList_Append(items.ptr(), exclude.ptr()));
  }
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
    oc::poll_signals();
    py::object item = oc::borrow(PyList_GET_ITEM(items.ptr(), i));
    // Tested before startswith, which a function does not have; a callable goes to _callables and
    // stays out of the exclusion list.
    if (PyCallable_Check(item.ptr())) {
      callables.append(item);
      continue;
    }
    // The opening parenthesis alone marks a regex: '(ab|cd)' is compiled and stored as a pattern,
    // while 'ab' is stored as the text it is. An item without a startswith method raises
    // AttributeError here.
    py::object starts = oc::steal(PyObject_CallMethodOneArg(item.ptr(), OC_STR("startswith"), OC_STR("(")));
    if (oc::truth(starts)) {
      // Whatever Python exception the compile raises, not just re.error, becomes a ValueError that
      // carries it as the cause.
      try {
        item = oc::getattr(g_re(), OC_STR("compile"))(item);
      } catch (py::error_already_set& e) {
        py::object cause = oc::caught(e);
        py::object msg = cat({OC_STR("'"), item.ptr(), OC_STR("' is not a valid regex expression")});
        oc::raise_from(oc::make_exc(py::handle(PyExc_ValueError), msg), cause);
      }
    }
    py::object append = oc::getattr(ex, OC_STR("append"));
    append(item);
  }
  return py::none();
}

// Runs the comparison and stores its result in self.diffs, which str() and diff_string read; it
// returns None. The walk is reached through the attribute _findDiff_obj, so an override in a
// subclass takes effect.
py::object diff_findDiff(py::handle self, oc::Args&) {
  static PyObject* kw = oc::kwnames({"obj1", "obj2"});
  py::object o1 = oc::getattr(self, OC_STR("obj1")), o2 = oc::getattr(self, OC_STR("obj2"));
  py::object fn = oc::getattr(self, OC_STR("_findDiff_obj"));
  // The objects are swapped on purpose: the walk's obj1 is the newer object. For Diff({'b': 7},
  // {'f': 7}) the walk gets obj1={'f': 7} and obj2={'b': 7}, so what its obj1 alone holds is an
  // addition.
  py::object r = oc::call(fn, {o2.ptr(), o1.ptr()}, kw);
  oc::setattr(self, OC_STR("diffs"), r);
  return py::none();
}

// Needs findDiff to have run: without self.diffs this raises AttributeError, whereas diff_string
// returns an empty text.
py::object diff_str(py::handle self, oc::Args&) { return to_str(oc::getattr(self, OC_STR("diffs"))); }

py::object diff_diff_string(py::handle self, oc::Args& a) {
  PyObject* diffs = PyObject_GetAttr(self.ptr(), OC_STR("diffs"));
  // Only a missing attribute means "no result yet"; an error of another kind, say from a property,
  // is passed on.
  if (!diffs) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return py::str("");
  }
  py::object d = oc::steal(diffs);
  return oc::steal(PyObject_CallMethodOneArg(d.ptr(), OC_STR("diff_string"), a.raw(0)));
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

// The module names it imports, bound as module attributes.
void bind_imports(py::module_& m) {
  py::object re = py::module_::import("re");
  m.attr("re") = re;
  // Older Pythons expose the type of compiled patterns as re._pattern_type, later ones as
  // re.Pattern; if both are absent the import fails.
  PyObject* pt = PyObject_GetAttr(re.ptr(), OC_STR("_pattern_type"));
  if (!pt) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    pt = oc::check(PyObject_GetAttr(re.ptr(), OC_STR("Pattern")));
  }
  m.attr("Pattern") = oc::steal(pt);
  // One row serves both loops below, which set the module attribute and then bind the global under
  // the same name. The name may differ from the imported attribute, as it does for Base.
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
  for (const Import& i : imports) m.attr(i.name) = oc::import_attr(i.module, i.attr);
  // PyModule_GetDict gives a borrowed reference, so one is taken here to keep the dict alive for
  // the later stamp checks.
  module_dict = Py_NewRef(PyModule_GetDict(m.ptr()));
  g_re.bind(m, "re");
  g_Pattern.bind(m, "Pattern");
  // Must follow the attribute set above and the bind, since the value is read back through the
  // global.
  re_Pattern = g_Pattern().inc_ref().ptr();
  for (const Import& i : imports) i.global->bind(m, i.name);
}

// DiffList and ExcludeList.
void define_lists(py::module_& m) {
  py::object list_t = oc::borrow((PyObject*)&PyList_Type);
  oc::Class dl(m, "DiffList", py::make_tuple(list_t),
               "List with a modified __str__ to print each item of the diff");
  dl.def<difflist_str>("__str__", "").def<difflist_diff_string>("diff_string", "diff_type");
  dl.finish();
  g_DiffList.bind(m, "DiffList");
  own_DiffList = g_DiffList().inc_ref().ptr();

  oc::Class el(m, "ExcludeList", py::make_tuple(list_t), "List with a regexp capable __contains__");
  el.def<exclude_contains_method>("__contains__", "item");
  py::object el_cls = el.finish();
  // With the slot set directly, `key in exclude` enters the C function without going through the
  // Python-level method. The method defined above remains for explicit calls, so the two have to
  // agree. The class must be finished first, as the slot is written on the type itself.
  oc::set_slot(el_cls, Py_sq_contains, (void*)exclude_contains);
  own_ExcludeList = el_cls.inc_ref().ptr();
  g_ExcludeList.bind(m, "ExcludeList");
}

void define_diff(py::module_& m) {
  py::object object_t = oc::borrow((PyObject*)&PyBaseObject_Type);
  oc::Class diff(m, "Diff", py::make_tuple(object_t), DIFF_DOC);
  py::list modes;
  for (const char* s : {"add", "remove", "modified"}) modes.append(py::str(s));
  // None is a member of the list so that the default mode passes the check in diff_init.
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
}

// The item classes, and their constructors and text methods as found now.
void define_items(py::module_& m) {
  py::object object_t = oc::borrow((PyObject*)&PyBaseObject_Type);
  oc::Class bi(m, "BaseItem", py::make_tuple(object_t),
               "Parent for Add/Remove for dictionary comparison ");
  bi.def<baseitem_init>("__init__", "value, path, item, config, exclude=None")
      .def<baseitem_str>("__str__", "")
      .def<baseitem_diff_string>("diff_string", "");
  py::object bi_cls = bi.finish();
  c_BaseItem = bi_cls.inc_ref().ptr();

  // The three classes from here on add only a constructor and inherit the text methods of
  // BaseItem, which is why its finished class is needed first.
  oc::Class ui(m, "UnchangedItem", py::make_tuple(bi_cls));
  ui.def<unchanged_init>("__init__", "*args, **kwargs");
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

  // Derives from object, not BaseItem, so it needs its own __str__.
  oc::Class mi(m, "ModifiedItem", py::make_tuple(object_t), "Diff Add/Remove/Diff objects together");
  mi.def<modified_init>("__init__", "items, exclude=None, config=False, keep_order=False")
      .def<modified_str>("__str__", "");
  c_ModifiedItem = mi.finish().inc_ref().ptr();
  struct Init {
    PyObject** init;
    PyObject* cls;
  };
  // Runs after all five classes are finished, since the table copies the c_ pointers by value and
  // they are null before that. The references released into the init_ globals are kept for good.
  for (Init i : {Init{&init_BaseItem, c_BaseItem}, Init{&init_UnchangedItem, c_UnchangedItem},
                 Init{&init_AddedItem, c_AddedItem}, Init{&init_RemovedItem, c_RemovedItem},
                 Init{&init_ModifiedItem, c_ModifiedItem}}) {
    *i.init = oc::getattr(i.cls, OC_STR("__init__")).release().ptr();
  }
  // Two text methods suffice: the added, removed and unchanged items share BaseItem's.
  str_BaseItem = oc::getattr(c_BaseItem, OC_STR("__str__")).release().ptr();
  str_ModifiedItem = oc::getattr(c_ModifiedItem, OC_STR("__str__")).release().ptr();
  g_ModifiedItem.bind(m, "ModifiedItem");
}

void define_functions(py::module_& m) {
  own_expand = oc::def_function<fn_expand>(m, "expand", "d, indent, sign='', colon=True").inc_ref().ptr();
  // The key is a pair of group number and value, so groups decide first: ['b', 2, 'a'] sorts to
  // [2, 'a', 'b'], as ints are group 0 and texts group 1.
  own_sorter = oc::def_function<fn_sorter>(m, "sorter", "item", "Sorter function.\n    int > str > dict > list > other")
                   .inc_ref().ptr();
  // call_recursive_sort recurses directly in C while the module name holds this function, and
  // calls the replacement otherwise.
  own_recursive_sort = oc::def_function<fn_recursive_sort>(m, "recursive_sort", "item").inc_ref().ptr();
  g_expand.bind(m, "expand");
  g_sorter.bind(m, "sorter");
  g_recursive_sort.bind(m, "recursive_sort");
}

}  // namespace diffmod

using namespace diffmod;

// bind_imports comes first and fills module_dict and re_Pattern; the later steps define the
// classes and functions and record the own_ pointers that the walk's short cuts compare with. No
// comparison runs at import.
OC_MODULE(diff, m) {
  bind_imports(m);
  define_lists(m);
  define_diff(m);
  define_items(m);
  define_functions(m);
}
