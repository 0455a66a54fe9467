// orvane.utils.sieve: chainable filters over the leaf entries of a nested
// dictionary, value extraction, numeric comparisons and a query text. This
// file holds the module frame: its globals, the class and its methods, and
// what is recorded at load time for the guarded fast paths.
//
// Every internal call a subclass (or an instance attribute) could replace
// goes through the instance; when the method found there is this module's
// own, the work is done inline instead, which is what keeps the filters
// linear and allocation-light.
#include "context.hpp"

using namespace sv;

namespace {

// The module's imports as its attributes, read back at each use.
void bind_globals(py::module_& m, py::module_& listdict) {
  m.attr("re") = py::module_::import("re");
  m.attr("ast") = py::module_::import("ast");
  m.attr("logging") = py::module_::import("logging");
  m.attr("Iterable") = oc::import_attr("typing", "Iterable");
  m.attr("str_to_list") = oc::import_attr("orvane.utils.dotpath", "str_to_list");
  // Both names come from the listdict module passed in, the same one record_originals reads, so a
  // comparison with the recorded class succeeds until somebody rebinds the attribute.
  m.attr("ListDict") = listdict.attr("ListDict");
  m.attr("IndexMarker") = listdict.attr("IndexMarker");
  m.attr("log") = m.attr("logging").attr("getLogger")(m.attr("__name__"));
  g_re.bind(m, "re");
  g_ast.bind(m, "ast");
  g_Iterable.bind(m, "Iterable");
  g_str_to_list.bind(m, "str_to_list");
  g_ListDict.bind(m, "ListDict");
  g_IndexMarker.bind(m, "IndexMarker");
  g_log.bind(m, "log");
  // Bound by name before define_class has created the class. This works because the attribute is
  // read at use, but nothing may read it until then.
  g_Sieve.bind(m, "Sieve");
}

// Each tuple names the trailing arguments of a call, in order. With kw_contains_regex, the call
// {value, item, keep, regex} passes the last two by keyword and the first two by position, so a
// changed order here has to be matched at the call sites.
void make_keyword_names() {
  kw_contains_regex_icase = oc::kwnames({"_contains", "regex", "ignore_case"});
  kw_contains_regex = oc::kwnames({"_contains", "regex"});
  kw_ignore_case = oc::kwnames({"ignore_case"});
  kw_ignore_case_key = oc::kwnames({"ignore_case_key"});
  kw_ignore_case_value = oc::kwnames({"ignore_case_value"});
  kw_key_indices = oc::kwnames({"key_indices"});
}

py::object define_class(py::module_& m) {
  oc::Class sieve(m, "Sieve", py::make_tuple(py::module_::import("builtins").attr("object")));
  // The order of parameters in each signature text fixes the index the body reads with a.raw(i).
  // In contains_key_value, escape_special_chars_key is number 5 and ignore_case_value number 8;
  // inserting a parameter in the middle shifts all those after it without any compile error.
  sieve.def<sieve_init>("__init__", "var=None")
      .def<sieve_iter>("__iter__", "")
      .def<sieve_repr>("__repr__", "")
      .def<sieve_getitem>("__getitem__", "key")
      .def<sieve_len>("__len__", "")
      .def<sieve_eq>("__eq__", "other")
      .def<sieve_contains>("contains",
                           "value, regex=False, _contains=True, level=None, "
                           "escape_special_chars=None, ignore_case=False")
      .def<sieve_not_contains>("not_contains", "*args, **kwargs")
      .def<sieve__contains>("_contains",
                            "value, item, _contains=False, regex=False, ignore_case=False")
      .def<sieve_regex>("_item_in_full_path_regex", "value, full_path, _contains, ignore_case=False")
      .def<sieve_contains_key_value>(
          "contains_key_value",
          "key, value, key_regex=False, value_regex=False, _contains=True, "
          "escape_special_chars_key=None, escape_special_chars_value=None, "
          "ignore_case_key=False, ignore_case_value=False")
      .def<sieve_list>("_contains_value_is_list",
                       "value, item, full_path, regex, _contains, key_indices=None")
      .def<sieve_not_contains_key_value>("not_contains_key_value", "*args, **kwargs")
      .def<sieve_matched>("_item_matched_full_path",
                          "value, full_path, _regex, ignore_case_key=False, "
                          "ignore_case_value=False")
      .def<sieve_collect>("_index_collector", "value, full_path")
      .def<sieve_pair>("_contains_key_value",
                       "value, full_path, key_indices, value_regex, _contains, "
                       "ignore_case_value=False")
      .def<sieve_value_operator>("value_operator", "key, operator, value")
      .def<sieve_sum_value_operator>("sum_value_operator", "key, operator, value")
      .def<sieve_evaluate>("_evaluate_operator", "value_left, value_right, operator")
      .def<sieve_get_values>("get_values", "key, index=None, conditions_key_value=None, **kwargs")
      .def<sieve_subdict>("_subdict", "item, exclude_length")
      .def<sieve_count>("count", "")
      .def<sieve_raw>("raw", "key")
      .def<sieve_reconstruct>("reconstruct", "")
      .def<sieve_find>("_find_item_value", "item, key")
      .def_static<sieve_query_validator>("query_validator", "query")
      .def_static<sieve_str_to_sieve_query>("str_to_sieve_query", "output, query")
      .def_static<sieve_split>("_splitted_query_list", "query")
      .def<sieve_escape>("_escape_special_chars", "user_input, special_char_list");
  return sieve.finish();
}

// The method descriptors as installed, so an instance can tell its own.
void record_methods(py::object cls) {
  // Read from the class's own dictionary, which yields the stored descriptors themselves without
  // attribute lookup.
  PyObject* ns = oc::type_dict(cls.ptr());
  // The M_ constants index kMethodName, g_descr and g_def alike, so the three must stay in the
  // same order.
  for (int i = 0; i < M_COUNT; ++i) {
    PyObject* d = PyDict_GetItemString(ns, kMethodName[i]);
    // A listed name has to be an ordinary method; a static method is not a method descriptor and
    // would stop the import here, as would a missing name.
    if (!d || !PyObject_TypeCheck(d, &PyMethodDescr_Type))
      throw std::runtime_error(std::string("Sieve: no method ") + kMethodName[i]);
    // The dictionary lookup only lends the descriptor. The reference taken here keeps it alive if
    // the class attribute is replaced, so its address cannot be reused by another object and pass
    // for the original.
    Py_INCREF(d);
    g_descr[i] = d;
    g_def[i] = ((PyMethodDescrObject*)d)->d_method;
  }
}

// What the guarded shortcuts rely on, as loaded.
void record_originals(py::object cls, py::module_& listdict) {
  // The references taken in this function are held for good, because the checks compare addresses
  // and a freed class or function could have its address reused.
  g_orig_sieve = cls.ptr();
  Py_INCREF(g_orig_sieve);
  g_orig_listdict = py::object(listdict.attr("ListDict")).release().ptr();
  // Fetched from the class, just as can_shortcut does later, so both lookups give the same object
  // while nothing has been replaced; a bound method would be a new object each time.
  g_orig_ld_append = py::getattr(py::handle(g_orig_listdict), "append").release().ptr();
  g_orig_ld_reconstruct = py::getattr(py::handle(g_orig_listdict), "reconstruct").release().ptr();
}

void probe_entry_type() {
  // what ListDict.append stores unchanged: the type of the entries it makes
  py::object probe = py::reinterpret_borrow<py::object>(g_orig_listdict)(py::dict());
  probe.attr("append")(py::make_tuple(py::make_tuple(), py::none()));
  // compare_leaves appends an entry of exactly this type straight to the result list; other types
  // go through the result's add.
  g_entry_type = (PyObject*)Py_TYPE(PyList_GET_ITEM(probe.ptr(), 0));
  Py_INCREF(g_entry_type);
}

void probe_markers(py::module_& m) {
  // a marker the entry list makes, against builtin values of each kind
  PyObject* cls_m = m.attr("IndexMarker").ptr();
  bool plain = false;
  try {
    // The dictionary {"l": [0]} gives one entry whose path is "l" followed by a marker, which is
    // why the marker is read at index 1.
    py::dict data;
    py::list one;
    one.append(0);
    data["l"] = one;
    py::object ld = py::reinterpret_borrow<py::object>(g_orig_listdict)(data);
    py::object path = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(ld.ptr(), 0)).attr("path");
    py::object marker = path[py::int_(1)];
    // The type must be IndexMarker exactly; a subclass could bring its own comparison.
    plain = PyType_Check(cls_m) && Py_TYPE(marker.ptr()) == (PyTypeObject*)cls_m;
    py::object values = py::make_tuple(0, 0.0, false, py::str("0"), py::none(), py::tuple(),
                                       py::list(), py::dict());
    for (py::handle v : values) {
      if (!plain) break;
      // Both operand orders and both operators are tried, since either side's method may answer. A
      // failed comparison returns -1, which fits neither 0 nor 1 and so counts as not plain.
      plain = PyObject_RichCompareBool(marker.ptr(), v.ptr(), Py_EQ) == 0 &&
              PyObject_RichCompareBool(v.ptr(), marker.ptr(), Py_EQ) == 0 &&
              PyObject_RichCompareBool(marker.ptr(), v.ptr(), Py_NE) == 1 &&
              PyObject_RichCompareBool(v.ptr(), marker.ptr(), Py_NE) == 1;
      // The failed comparison leaves a Python error pending, which has to be cleared or it would
      // surface in a later, unrelated call.
      if (PyErr_Occurred()) {
        PyErr_Clear();
        plain = false;
      }
    }
  } catch (py::error_already_set&) {
    plain = false;
  }
  if (plain) {
    g_plain_marker = cls_m;
    Py_INCREF(g_plain_marker);
    // Recorded together with the class, as they were at load. These lookups are outside the try
    // block, so a failure here does stop the import.
    g_plain_marker_eq = PyObject_GetAttrString(cls_m, "__eq__");
    g_plain_marker_ne = PyObject_GetAttrString(cls_m, "__ne__");
    g_plain_marker_hash = PyObject_GetAttrString(cls_m, "__hash__");
    if (!g_plain_marker_eq || !g_plain_marker_ne || !g_plain_marker_hash) throw py::error_already_set();
  }
}

}  // namespace

OC_MODULE(sieve, m) {
  // The order below matters: the methods can be recorded only once the class exists, and both
  // probes build their samples from g_orig_listdict, which record_originals sets.
  py::module_ listdict = py::module_::import("kestro.datastructures.listdict");
  bind_globals(m, listdict);
  make_keyword_names();
  py::object cls = define_class(m);
  record_methods(cls);
  record_originals(cls, listdict);
  probe_entry_type();
  probe_markers(m);
  oc::set_slot(cls, Py_tp_iter, (void*)slot_iter);
  oc::set_slot(cls, Py_tp_repr, (void*)slot_repr);
  oc::set_slot(cls, Py_mp_subscript, (void*)slot_getitem);
  // Length is installed in both the mapping and the sequence slot, because C callers may ask
  // through either one.
  oc::set_slot(cls, Py_mp_length, (void*)slot_len);
  oc::set_slot(cls, Py_sq_length, (void*)slot_len);
}
