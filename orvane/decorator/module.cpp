// orvane.decorator: the managedattribute descriptor and the mixedmethod
// decorator.
//
// managedattribute keeps its settings as ordinary attributes of the
// descriptor (`_managedattribute__get`, ...). Reads and writes on an owning
// instance go through C slots; they take a shortcut over the descriptor's
// dict only while the hooks a subclass or a caller may replace
// (`_default_getter`, `_transform`, ...) are still the class's own.
//
// Each concern has its own file in this folder and decorator.hpp holds what
// they share; this file holds the module state and builds the module.
#include "decorator.hpp"

#include <string>
#include <utility>

namespace decorator {

// Borrowed from the module object by PyModule_GetDict, so it must not be released here.
PyObject* g_module_dict = nullptr;
PyObject* g_ma = nullptr;
PyObject* g_mixed = nullptr;
PyObject* g_not_specified = nullptr;
PyObject* g_storage_cache = nullptr;
// g_actions[i] and g_action_kw[i] describe the same action: the enum member and the constructor
// keyword that selects it.
PyObject* g_actions[A_COUNT];
PyObject* g_action_kw[A_COUNT];
PyObject *s_get, *s_set, *s_del, *s_def, *s_def_action, *s_name, *s_attr, *s_getter_doc, *s_doc,
    *s_type, *s_gettype;
PyObject *s_default_getter, *s_default_setter, *s_default_deleter, *s_transform, *s_copy,
    *s_dunder_get, *s_dunder_init, *s_auto_ref, *s_func, *s_isabstract, *s_value;
// Owned references to the entries found in the finished class's dict. record_hooks fills them, and
// they stay null until it has run.
PyObject *o_default_getter, *o_default_setter, *o_default_deleter, *o_transform, *o_copy,
    *o_dunder_get, *o_dunder_init;
oc::Global g_partial;
oc::Global g_managedattribute;
PyObject* g_fields[F_COUNT];
PyObject* g_hooks[H_COUNT];
PyObject* g_hook_orig[H_COUNT];

namespace {

const char* MA_DOC =
    "managedattribute(fget=not_specified, fset=not_specified, fdel=not_specified, ...)\n\n"
    "A data descriptor declaring a documented attribute with an optional\n"
    "default or one-time initialiser, conversion rules applied on assignment\n"
    "(type) and on reading (gettype), and a read-only mode.\n\n"
    "The value lives in the owning instance under `attr` when given, else\n"
    "under the attribute name with a leading underscore. Use it as a\n"
    "decorator on a getter, or assign an instance built with `name=`.";

// The interned field and hook names, and the field table.
void intern_names() {
  // The `_managedattribute__` prefix is what Python's name mangling makes of `__get` inside a
  // class named managedattribute, so the settings read like that class's private attributes.
  s_get = oc::intern("_managedattribute__get");
  s_set = oc::intern("_managedattribute__set");
  s_del = oc::intern("_managedattribute__del");
  s_def = oc::intern("_managedattribute__def");
  s_def_action = oc::intern("_managedattribute__def_action");
  s_name = oc::intern("__name__");
  s_attr = oc::intern("_managedattribute__attr");
  s_getter_doc = oc::intern("_managedattribute__getter_doc");
  s_doc = oc::intern("__doc__");
  s_type = oc::intern("_managedattribute__type");
  s_gettype = oc::intern("_managedattribute__gettype");
  s_default_getter = oc::intern("_default_getter");
  s_default_setter = oc::intern("_default_setter");
  s_default_deleter = oc::intern("_default_deleter");
  s_transform = oc::intern("_transform");
  s_copy = oc::intern("copy");
  s_dunder_get = oc::intern("__get__");
  s_dunder_init = oc::intern("__init__");
  s_auto_ref = oc::intern("auto_ref");
  s_func = oc::intern("func");
  s_isabstract = oc::intern("__isabstractmethod__");
  s_value = oc::intern("value");
  // The order here fixes each field's index in g_fields, so it has to change together with the
  // constants that index the table. Hook names and `func`, `auto_ref` and `value` are interned
  // above but are not fields.
  PyObject* fields[F_COUNT] = {s_get,  s_set,        s_del, s_def,  s_def_action, s_name,
                               s_attr, s_getter_doc, s_doc, s_type, s_gettype};
  for (int i = 0; i < F_COUNT; ++i) g_fields[i] = fields[i];
}

// The Constants and DefaultActions enums; fills g_actions and g_action_kw.
std::pair<py::object, py::object> make_enums() {
  // Both enums use Enum's functional form, called with a name and a list of (member, value) pairs.
  // The explicit module and qualname tell Enum where the class is to be found, which pickling by
  // name depends on.
  py::object Enum = oc::import_attr("enum", "Enum");
  py::dict ekw;
  ekw["module"] = "orvane.decorator";
  ekw["qualname"] = "managedattribute.Constants";
  py::list cnames;
  cnames.append(py::make_tuple("not_specified", 1));
  py::object constants = oc::steal(PyObject_Call(
      Enum.ptr(), py::make_tuple("Constants", cnames).ptr(), ekw.ptr()));
  constants.attr("__doc__") = "Internal contants.";

  // Each row is (member name, member value), and the value is also the constructor keyword. Row
  // order fixes the index: row 0 gives g_actions[0] = function_return_default and g_action_kw[0] =
  // "fdef".
  static const char* action_names[A_COUNT][2] = {
      {"function_return_default", "fdef"}, {"function_set_init", "finit"},
      {"method_return_default", "fdef_method"}, {"method_set_init", "finit_method"},
      {"value_return_default", "default"}, {"value_set_init", "init"}};
  py::list anames;
  for (auto& an : action_names) anames.append(py::make_tuple(an[0], an[1]));
  // The keyword dict is reused, so only the qualname is replaced; the module entry stays as set
  // for Constants.
  ekw["qualname"] = "managedattribute.DefaultActions";
  py::object actions = oc::steal(PyObject_Call(
      Enum.ptr(), py::make_tuple("DefaultActions", anames).ptr(), ekw.ptr()));
  actions.attr("__doc__") =
      "Possible actions to take when a default attribute value is required.\n\n"
      "Each value is the name of the constructor argument that enables the action.";
  for (int i = 0; i < A_COUNT; ++i) {
    // release() hands the reference to the global array, which keeps the member alive without a
    // py::object owner.
    g_actions[i] = py::object(actions.attr(action_names[i][0])).release().ptr();
    g_action_kw[i] = oc::intern(action_names[i][1]);
  }
  return {constants, actions};
}

// managedattribute: its enums and constants, then each file's members in
// the class's order.
py::object make_managedattribute(py::module_& m, py::handle constants, py::handle actions) {
  oc::Class ma(m, "managedattribute", py::make_tuple(oc::borrow((PyObject*)&PyBaseObject_Type)),
               MA_DOC);
  ma.set("Constants", constants);
  // Mirrors the members of Constants onto the class, which makes managedattribute.not_specified
  // the same object as Constants.not_specified. `__members__` is a read-only proxy, so its copy()
  // supplies the real dict that py::dict needs.
  for (auto item : py::reinterpret_borrow<py::dict>(constants.attr("__members__").attr("copy")())) {
    ma.set(std::string(py::str(item.first)).c_str(), item.second);
  }
  // Has to be set before ns_default borrows it below, and before build_init_signature uses it as a
  // parameter default.
  g_not_specified = py::object(constants.attr("not_specified")).release().ptr();
  ma.set("DefaultActions", actions);
  def_rules(ma);
  def_default_accessors(ma);
  const oc::NamedDefaults ns_default = {
      {"orvane.decorator.managedattribute.not_specified", oc::borrow(g_not_specified)}};
  def_constructor_and_copies(ma, ns_default);
  def_descriptor(ma);
  def_inheritance(ma);
  return ma.finish();
}

// The class's own hook objects, which the shortcuts compare against.
void record_hooks(py::handle ma_cls) {
  // Reads the class dict rather than using getattr, so each hook is recorded as stored, for
  // example as a static method object and not the function it unwraps to. The copy turns the
  // class's dict proxy into a dict that PyDict_GetItem accepts.
  py::dict ma_dict = ma_cls.attr("__dict__").attr("copy")();
  auto orig = [&](PyObject* name) {
    // The result is borrowed from the temporary copy, so it needs its own reference to outlive
    // this function. A name the class does not define is recorded as null.
    PyObject* o = PyDict_GetItem(ma_dict.ptr(), name);
    Py_XINCREF(o);
    return o;
  };
  o_default_getter = orig(s_default_getter);
  o_default_setter = orig(s_default_setter);
  o_default_deleter = orig(s_default_deleter);
  o_transform = orig(s_transform);
  o_copy = orig(s_copy);
  o_dunder_get = orig(s_dunder_get);
  o_dunder_init = orig(s_dunder_init);
  PyObject* hooks[H_COUNT][2] = {
      {s_default_getter, o_default_getter}, {s_default_setter, o_default_setter},
      {s_default_deleter, o_default_deleter}, {s_transform, o_transform},
      {s_copy, o_copy}, {s_dunder_get, o_dunder_get}, {s_dunder_init, o_dunder_init}};
  // Splits the pairs into two parallel arrays: g_hooks[i] is the name to look up and
  // g_hook_orig[i] the object expected under it.
  for (int i = 0; i < H_COUNT; ++i) {
    g_hooks[i] = hooks[i][0];
    g_hook_orig[i] = hooks[i][1];
  }
}

}  // namespace

}  // namespace decorator

using namespace decorator;

OC_MODULE(decorator, m) {
  g_module_dict = PyModule_GetDict(m.ptr());
  g_storage_cache = PyDict_New();
  // The classes built below and record_hooks use these interned names, so they must exist first.
  intern_names();

  py::module_ functools = py::module_::import("functools");
  // partial is published as a module attribute because g_partial is bound to that name; mm_get
  // gets it from there.
  m.attr("partial") = functools.attr("partial");
  g_partial.bind(m, "partial");
  m.attr("__all__") = py::make_tuple("mixedmethod", "managedattribute");

  auto [constants, actions] = make_enums();
  py::object ma_cls = make_managedattribute(m, constants, actions);
  // Creates g_sigmethod_type, which is null until now and is called on the next line.
  init_sigmethod_type(m);
  // Takes the raw `__init__` out of the class dict and puts back a wrapper that carries a
  // Signature. The signature builder needs g_not_specified, so the class must have been made
  // already.
  ma_cls.attr("__init__") = oc::borrow((PyObject*)g_sigmethod_type)(ma_cls.attr("__dict__")["__init__"],
                                                                   build_init_signature());
  g_ma = ma_cls.ptr();
  Py_INCREF(g_ma);
  g_managedattribute.bind(m, "managedattribute");
  // Must follow the replacement of `__init__` above: recorded earlier, the original would be the
  // unwrapped method and would no longer match what the class holds.
  record_hooks(ma_cls);
  set_descriptor_slots(ma_cls);

  // Runs after the names and partial are ready, since constructing and reading a mixedmethod uses
  // both.
  add_mixedmethod(m);
}
