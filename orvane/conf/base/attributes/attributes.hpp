// orvane.conf.base.attributes: what the module's files share. The module
// names read at each use, the interned attribute names, the lazy iterator
// the generator methods return, debug traces, the super() and own-method
// look-ups, and each file's registration step for the module entry.
#pragma once

#include <oc/oc.hpp>

#include <initializer_list>

namespace attributes {

namespace py = pybind11;
using oc::Ref;

// ------------------------------------------------------------ module state

// Module names, read at each use (outside code may replace them).
extern oc::Global g_managedattribute, g_Base, g_KeyedSubAttributes, g_AttributesHelper, g_Sized,
    g_Sequence, g_Mapping, g_Iterable, g_defaultdict, g_copy, g_log, g_marker, g_warnings,
    g_UnsupportedAttributeWarning;

// Interned attribute names.
extern PyObject *s_parent, *s_dunder_get, *s_dunder_set, *s_dunder_delete, *s_getattribute,
    *s_setattr, *s_delattr, *s_getattribute_inherit, *s_inheritmanagedattribute, *s_inherit,
    *s_ma_attr, *s_dunder_dir, *s_testbed, *s_devices, *s_device, *s_device_name,
    *s_interfaces, *s_interface_name, *s_os, *s_data, *s_sanitize_key, *s_sanitize_item,
    *s_assert_key_allowed, *s_assert_item_allowed, *s_sort_key, *s_cls, *s_parent_,
    *s_parent_keys_attribute, *s_allowed_keys, *s_name, *s_missing, *s_pop, *s_obj,
    *s_attributes, *s_create_attributes, *s_value_generator, *s_namespace_generator,
    *s_mapping_items, *s_isinherited, *s_get, *s_keys, *s_debug, *s_isEnabledFor, *s_items,
    *s_Formatter, *s_ValueNotAllowed, *s_format, *s_star;

// AttributesHelper.value_generator as the class made it (formatting runs
// the selection in C while it is not replaced).
extern PyObject* o_value_generator;

// ------------------------------------------------------------ support.cpp

// The logger `log` of the module: traces are on unless it is a plain
// Logger whose level leaves debug out.
bool debug_on();

// Debug trace: format and arguments handed to the logger separately.
inline py::handle as_handle(PyObject* p) { return p; }
inline py::handle as_handle(py::handle h) { return h; }

template <class... A>
void emit(const char* fmt, const A&... args) {
  g_log().attr("debug")(fmt, as_handle(args)...);
}

template <class... A>
void trace(const char* fmt, const A&... args) {
  if (debug_on()) emit(fmt, args...);
}

// The entry of the next class after `after` in type(self).__mro__ that
// holds `name` (borrowed), or nullptr: what zero-argument super() finds.
PyObject* super_entry(PyObject* self, PyObject* after, PyObject* name);
// super(after, self).<method> bound, new reference.
PyObject* super_method(PyObject* self, PyObject* after, PyObject* name);
// The instance dict (borrowed) or nullptr.
PyObject* inst_dict(PyObject* self);
// A method of the instance that a subclass may replace: the C body runs
// unless it is replaced on the class or in the instance dict.
bool own_method(PyObject* self, PyObject* name, PyObject* orig);

// An iterator that does its work step by step as items are requested; its
// state lives in Python objects so the collector sees them.
struct Gen;
using Step = PyObject* (*)(Gen*);  // item, or NULL (error set, or the end)
struct Gen {
  PyObject_HEAD
  Step step;
  bool running;
  int phase;
  Py_ssize_t pos;
  PyObject* s[12];
};
// A new lazy iterator running `step`, its first slots holding `state`.
py::object make_gen(Step step, std::initializer_list<py::handle> state);

// Replace cls.<name> (a method descriptor) by a signed method with the
// Signature of `params` (named defaults as in oc::Params).
void attach_signature(py::handle cls, const char* name, const char* params,
                      oc::NamedDefaults named);

// The lazy iterator type, the signed-method type and the logger methods
// the traces compare against.
void init_support(py::module_& m);

// ------------------------------------------------------------ helper.cpp

// What a formatting call works out once for all its fields (the helper's
// obj and attributes are not changed after construction).
struct FieldContext {
  int debug = -1;          // debug traces on (1), off (0), ask each time (-1)
  int own_selection = -1;  // the helper's value_generator is the class's own
  py::object obj, attributes;  // read once; null: read at each field
};

// The value that value_generator yields (new ref), or nullptr (no error)
// when it yields nothing.
PyObject* select_value(py::handle self, py::handle name, py::handle force, py::handle dflt,
                       py::handle inh, const FieldContext* ctx = nullptr);
// The first item of `it`, or nullptr (no error) when it has none.
PyObject* first_of(py::handle gen);

// ------------------------------------------------------------ registration steps

// AttributesInheriter (with the module function `_PyType_Lookup` its reads use).
py::object add_inheriter(py::module_& m);
// SubAttributes, KeyedSubAttributes, DeviceSubAttributes, InterfaceSubAttributes.
void add_sub_attributes(py::module_& m, py::handle ai_cls);
// SanitizedDict and SubAttributesDict.
void add_dicts(py::module_& m);
// AttributesHelper (with its Formatter) and AttributesHelper2.
void add_helpers(py::module_& m);

// formatter.cpp: the formatting call's own types and caches.
void init_formatting(py::module_& m);
// AttributesHelper.Formatter (and its ValueNotAllowed), nested in `helper`.
py::object add_formatter(py::module_& m, oc::Class& helper);
// AttributesHelper.format, format_dict and format_list.
void def_format_methods(oc::Class& helper);

}  // namespace attributes
