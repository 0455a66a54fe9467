// orvane.conf.base.attributes: attribute inheritance from a parent object,
// sub-attribute objects and the dictionaries that create them, and the
// attribute selection helper used by configuration builders. This file is
// the module frame: its state, the names it binds, and the entry that
// registers each file's classes in order.
#include "attributes.hpp"

namespace attributes {

// Builds the Python module in stages: the string names come first, then the imports and globals,
// then the classes. The names and globals declared here are visible to the whole namespace because
// the shared code reads them directly; the trace check, for instance, takes the logger from g_log
// and looks up s_debug on its type. A global is tied to a module name rather than to an object, so
// it can be bound before the class of that name exists. The class stages depend on everything the
// earlier stages filled in.
oc::Global g_managedattribute, g_Base, g_KeyedSubAttributes, g_AttributesHelper, g_Sized,
    g_Sequence, g_Mapping, g_Iterable, g_defaultdict, g_copy, g_log, g_marker, g_warnings,
    g_UnsupportedAttributeWarning;

// These pointers are null until intern_names runs. own_method, debug_on and similar helpers hand
// them straight to type and dictionary look-ups, so no such helper may run before that.
PyObject *s_parent, *s_dunder_get, *s_dunder_set, *s_dunder_delete, *s_getattribute,
    *s_setattr, *s_delattr, *s_getattribute_inherit, *s_inheritmanagedattribute, *s_inherit,
    *s_ma_attr, *s_dunder_dir, *s_testbed, *s_devices, *s_device, *s_device_name,
    *s_interfaces, *s_interface_name, *s_os, *s_data, *s_sanitize_key, *s_sanitize_item,
    *s_assert_key_allowed, *s_assert_item_allowed, *s_sort_key, *s_cls, *s_parent_,
    *s_parent_keys_attribute, *s_allowed_keys, *s_name, *s_missing, *s_pop, *s_obj,
    *s_attributes, *s_create_attributes, *s_value_generator, *s_namespace_generator,
    *s_mapping_items, *s_isinherited, *s_get, *s_keys, *s_debug, *s_isEnabledFor, *s_items,
    *s_Formatter, *s_ValueNotAllowed, *s_format, *s_star;

PyObject* o_value_generator = nullptr;

namespace {

void intern_names() {
  s_parent = oc::intern("parent");
  s_dunder_get = oc::intern("__get__");
  s_dunder_set = oc::intern("__set__");
  s_dunder_delete = oc::intern("__delete__");
  s_getattribute = oc::intern("__getattribute__");
  s_setattr = oc::intern("__setattr__");
  s_delattr = oc::intern("__delattr__");
  s_getattribute_inherit = oc::intern("__getattribute_inherit__");
  s_inheritmanagedattribute = oc::intern("__inheritmanagedattribute__");
  s_inherit = oc::intern("_inherit");
  // This is the form Python gives `__attr` when it is written inside a class named
  // managedattribute. C++ code gets no such mangling, so the full name has to be spelled out.
  s_ma_attr = oc::intern("_managedattribute__attr");
  s_dunder_dir = oc::intern("__dir__");
  s_testbed = oc::intern("testbed");
  s_devices = oc::intern("devices");
  s_device = oc::intern("device");
  s_device_name = oc::intern("device_name");
  s_interfaces = oc::intern("interfaces");
  s_interface_name = oc::intern("interface_name");
  s_os = oc::intern("os");
  s_data = oc::intern("data");
  s_sanitize_key = oc::intern("_sanitize_key");
  s_sanitize_item = oc::intern("_sanitize_item");
  s_assert_key_allowed = oc::intern("_assert_key_allowed");
  s_assert_item_allowed = oc::intern("_assert_item_allowed");
  s_sort_key = oc::intern("_sort_key");
  s_cls = oc::intern("_cls");
  // The trailing underscore tells this name, "_parent", from s_parent, which is "parent". Mixing
  // them up compiles and silently reads a different attribute.
  s_parent_ = oc::intern("_parent");
  s_parent_keys_attribute = oc::intern("_parent_keys_attribute");
  s_allowed_keys = oc::intern("allowed_keys");
  s_name = oc::intern("name");
  // Unlike s_dunder_get and its neighbours, this variable holds a double-underscore name without
  // saying so; s_get, by contrast, is the plain "get".
  s_missing = oc::intern("__missing__");
  s_pop = oc::intern("pop");
  s_obj = oc::intern("obj");
  s_attributes = oc::intern("attributes");
  s_create_attributes = oc::intern("_create_attributes");
  s_value_generator = oc::intern("value_generator");
  s_namespace_generator = oc::intern("namespace_generator");
  s_mapping_items = oc::intern("mapping_items");
  s_isinherited = oc::intern("isinherited");
  s_get = oc::intern("get");
  s_keys = oc::intern("keys");
  s_debug = oc::intern("debug");
  s_isEnabledFor = oc::intern("isEnabledFor");
  s_items = oc::intern("items");
  s_Formatter = oc::intern("Formatter");
  s_ValueNotAllowed = oc::intern("ValueNotAllowed");
  s_format = oc::intern("format");
  s_star = oc::intern("*");
}

// The module's imports and the names it reads at each use.
void bind_names(py::module_& m) {
  // Names the module binds.
  py::module_ abc = py::module_::import("collections.abc");
  py::module_ collections = py::module_::import("collections");
  m.attr("copy") = py::module_::import("copy");
  m.attr("inspect") = py::module_::import("inspect");
  m.attr("logging") = py::module_::import("logging");
  m.attr("string") = py::module_::import("string");
  m.attr("UserDict") = collections.attr("UserDict");
  m.attr("defaultdict") = collections.attr("defaultdict");
  for (const char* n : {"Sequence", "Mapping", "Iterable", "Sized"}) m.attr(n) = abc.attr(n);
  // The module's `warnings` is kestro.log.warnings, not the standard library module, so code going
  // through g_warnings reaches the kestro one.
  m.attr("warnings") = py::module_::import("kestro.log.warnings");
  m.attr("managedattribute") = oc::import_attr("orvane.decorator", "managedattribute");
  py::module_ base = py::module_::import("orvane.conf.base.base");
  m.attr("Base") = base.attr("Base");
  m.attr("ConfigurableBase") = base.attr("ConfigurableBase");
  m.attr("log") = py::module_::import("logging").attr("getLogger")("orvane.conf.base.attributes");
  // Calling `object` gives a fresh instance that is identical to nothing else, so an `is` test can
  // tell it from any value a caller passes, None included.
  m.attr("_marker") = oc::steal(PyObject_CallNoArgs((PyObject*)&PyBaseObject_Type));
  g_managedattribute.bind(m, "managedattribute");
  g_Base.bind(m, "Base");
  // KeyedSubAttributes, AttributesHelper and UnsupportedAttributeWarning are not yet in the module
  // when they are bound here; they must be added before the first use of their globals.
  g_KeyedSubAttributes.bind(m, "KeyedSubAttributes");
  g_AttributesHelper.bind(m, "AttributesHelper");
  g_Sized.bind(m, "Sized");
  g_Sequence.bind(m, "Sequence");
  g_Mapping.bind(m, "Mapping");
  g_Iterable.bind(m, "Iterable");
  g_defaultdict.bind(m, "defaultdict");
  g_copy.bind(m, "copy");
  g_log.bind(m, "log");
  g_marker.bind(m, "_marker");
  g_warnings.bind(m, "warnings");
  g_UnsupportedAttributeWarning.bind(m, "UnsupportedAttributeWarning");
}

}  // namespace

}  // namespace attributes

OC_MODULE(attributes, m) {
  using namespace attributes;
  intern_names();
  bind_names(m);
  // This has to precede the classes: make_gen allocates from the iterator type created there, and
  // attach_signature calls the wrapper type fetched there.
  init_support(m);
  init_formatting(m);

  oc::Class warn(m, "UnsupportedAttributeWarning", py::make_tuple(oc::borrow(PyExc_UserWarning)),
                 "Warning about an attribute value that a configuration template cannot use.");
  warn.finish();

  // The returned class is an input of add_sub_attributes, so these two calls cannot be swapped.
  py::object ai_cls = add_inheriter(m);
  add_sub_attributes(m, ai_cls);
  add_dicts(m);
  add_helpers(m);
}
