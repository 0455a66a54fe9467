// The schema engine module: the interned names, classes and globals, and
// the module entry that binds the imports and defines the classes.
//
// Validation follows the node model (a fresh wrapper node per key and value)
// without building the wrappers: a wrapper is its schema value plus a key
// path kept on a shared chain, turned into a list only when an error needs
// it. Key tests run in "try" mode, answering a simple mismatch without
// raising. Defaults and fallbacks walk the data tree instead of flattened
// pair lists, so presence tests are dictionary lookups.
#include "engine.hpp"

#include <stdexcept>

namespace schema_engine {

// ---------------------------------------------------------------- names

PyObject* s_schema;
PyObject* s_schemaType;
// The one-walk path follows a node only while this attribute is exactly the type of its `schema`
// value, so the two attributes have to change together.
PyObject* s_missed;
PyObject* s_description;
// On a Default node this attribute is what the one-walk path returns when the data value is None,
// without testing it against the schema.
PyObject* s_default;
PyObject* s_path;
PyObject* s_validate;
// Holds the source key path on a Fallback node. The one-walk path accepts only an exact, non-empty
// tuple of texts here, such as ("a", "b", "c").
PyObject* s_fallback;
PyObject* s_schemas;
PyObject* s_keys;
PyObject* s_name;
PyObject* s_copy;
PyObject* s_append;
PyObject* s_remove;
PyObject* s_match;
PyObject* s_compile;
PyObject* s_warning;
PyObject* s_split;
PyObject* s_dot;
PyObject* s_empty;
PyObject* s_na;
PyObject* s_star;
PyObject* s_list;
PyObject* s_apply_defaults;
PyObject* s_apply_fallback;
PyObject* s_collect_defaults;
PyObject* s_collect_fallbacks;
PyObject* kw_cmd_warn;  // ("command", "warn_unsupported_keys")

// Our own classes (the objects this module made).
PyTypeObject* T_Schema;
// The T_ pointers take no reference of their own, while the V_ and M_ entries each own one through
// class_entry. All of them are null until the define_ steps have run.
PyTypeObject* T_Optional;
PyTypeObject* T_Required;
// The one-walk path compares this with Py_TYPE for identity, so an instance of a subclass of Any
// is not taken as a wildcard there.
PyTypeObject* T_Any;
PyTypeObject* T_And;
PyTypeObject* T_Or;
PyTypeObject* T_Default;
PyTypeObject* T_Fallback;
PyTypeObject* T_Use;
PyTypeObject* T_ListOf;
PyTypeObject* T_Path;
// Their `validate` entries, to spot subclasses that override it.
PyObject* V_Schema;
PyObject* V_Default;
PyObject* V_And;
PyObject* V_Or;
PyObject* V_Use;
PyObject* V_ListOf;
PyObject* M_apply_defaults;
PyObject* M_apply_fallback;
PyObject* M_collect_defaults;
PyObject* M_collect_fallbacks;

oc::Global g_SchemaError, g_SchemaTypeError, g_SchemaValueError, g_SchemaClassError,
    g_SchemaMissingKeyError, g_SchemaEmptyParserError, g_SchemaUnsupportedKeyError,
    g_SchemaFallbackError, g_SchemaFallbackLoopError, g_log, g_re;

// Each slot owns its reference and is filled by bind_imports. The size has to match the name list
// and the loop there.
PyObject* basic_types[8];

// Looks only in the class's own dictionary, so an inherited method is not found and the lookup
// throws: asking for "validate" on Schema works, asking on Required would fail because that class
// defines none. The dictionary returns a borrowed reference, so one is added for the global that
// keeps the entry.
PyObject* class_entry(py::object cls, const char* name) {
  PyObject* d = oc::type_dict(cls.ptr());
  PyObject* v = PyDict_GetItemString(d, name);
  if (!v) throw std::runtime_error(std::string("missing class entry ") + name);
  Py_INCREF(v);
  return v;
}

// ---------------------------------------------------------------- module entry steps

void intern_names() {
  // These globals are null until this runs, so it has to come before any code that looks up an
  // attribute through them.
  s_schema = oc::intern("schema");
  s_schemaType = oc::intern("schemaType");
  s_missed = oc::intern("missed");
  s_description = oc::intern("description");
  s_default = oc::intern("default");
  s_path = oc::intern("path");
  s_validate = oc::intern("validate");
  s_fallback = oc::intern("fallback");
  s_schemas = oc::intern("schemas");
  s_keys = oc::intern("keys");
  s_name = oc::intern("__name__");
  s_copy = oc::intern("copy");
  s_append = oc::intern("append");
  s_remove = oc::intern("remove");
  s_match = oc::intern("match");
  s_compile = oc::intern("compile");
  s_warning = oc::intern("warning");
  s_split = oc::intern("split");
  s_dot = oc::intern(".");
  s_empty = oc::intern("");
  s_na = oc::intern("n/a");
  s_star = oc::intern("*");
  s_list = oc::intern("list");
  s_apply_defaults = oc::intern("apply_defaults");
  s_apply_fallback = oc::intern("apply_fallback");
  s_collect_defaults = oc::intern("collect_defaults");
  s_collect_fallbacks = oc::intern("collect_fallbacks");
  // release() passes the tuple's reference to the raw global, which keeps it alive after the
  // temporary is gone. The order is part of the value: "command" at index 0,
  // "warn_unsupported_keys" at index 1.
  kw_cmd_warn = py::make_tuple(py::str("command"), py::str("warn_unsupported_keys")).release().ptr();
}

// The key cache's tables, the callback that drops a dead node's entries, and
// the compiled-pattern cache.
void make_tables(py::module_& m) {
  // The three tables are held by plain pointers, so no destructor runs for them when the process
  // exits, a time when the Python objects they refer to may already be gone.
  g_cache = new InfoMap();
  g_owners = new std::unordered_map<PyObject*, OwnerRec>();
  g_ref_owner = new std::unordered_map<PyObject*, PyObject*>();
  // The callback has to be a Python callable, so it is registered on the module as a function
  // taking the reference, and the global keeps a reference of its own.
  g_forget = oc::def_function<forget_owner>(m, "_forget", "ref",
                                            "Drop the schema entries built under a node that died.")
                 .release()
                 .ptr();
  g_recache = PyDict_New();
}

// The builtin types a schema value is compared with, and the module globals
// (re, logging, log, the exception classes) read at each use.
void bind_imports(py::module_& m) {
  py::module_ builtins = py::module_::import("builtins");
  const char* basics[8] = {"list", "set", "int", "float", "str", "tuple", "bool", "dict"};
  // release() leaves the reference with the array, so the types can later be compared by address
  // without being looked up again.
  for (int i = 0; i < 8; ++i) basic_types[i] = py::object(builtins.attr(basics[i])).release().ptr();

  // Here and below, the module attribute is set first and the Global is then bound under the same
  // name, so the two strings have to stay equal.
  m.attr("re") = py::module_::import("re");
  g_re.bind(m, "re");
  m.attr("logging") = py::module_::import("logging");
  m.attr("log") = py::module_::import("logging").attr("getLogger")(m.attr("__name__"));
  g_log.bind(m, "log");
  py::module_ ex = py::module_::import("orvane.harvester.util.exceptions");
  // This list and exc_globals are parallel: entry i of one belongs to entry i of the other, as
  // index 3 is "SchemaClassError" here and g_SchemaClassError there. A new exception goes into
  // both at the same index, with both sizes and the loop bound raised.
  const char* exc_names[9] = {"SchemaError",           "SchemaTypeError",
                              "SchemaValueError",      "SchemaClassError",
                              "SchemaMissingKeyError", "SchemaEmptyParserError",
                              "SchemaUnsupportedKeyError", "SchemaFallbackError",
                              "SchemaFallbackLoopError"};
  oc::Global* exc_globals[9] = {&g_SchemaError,           &g_SchemaTypeError,
                                &g_SchemaValueError,      &g_SchemaClassError,
                                &g_SchemaMissingKeyError, &g_SchemaEmptyParserError,
                                &g_SchemaUnsupportedKeyError, &g_SchemaFallbackError,
                                &g_SchemaFallbackLoopError};
  for (int i = 0; i < 9; ++i) {
    m.attr(exc_names[i]) = ex.attr(exc_names[i]);
    exc_globals[i]->bind(m, exc_names[i]);
  }
}

// Has to run before define_subclasses, which needs the returned class as a base. The entries
// recorded at the end are the ones an unmodified subclass inherits, so a different entry found on
// a type means that it overrides the method.
py::object define_schema(py::module_& m) {
  py::object object = py::module_::import("builtins").attr("object");
  oc::Class schema(m, "Schema", py::make_tuple(object),
                   "Provides the ability to define a schema (requirements) for input data and\n"
                   "to validate whether input data meets them.\n\n"
                   "Args:\n    schema: any data structure or callable\n"
                   "    description: a description of the key\n"
                   "    default: a default value for the key");
  // `top` defaults to True here but to False in the `validate` of And, Or, Default, Use and
  // ListOf, so a direct call on one of those does not count as a top call unless it says so.
  schema.def<schema_init>("__init__", "schema, path=None, description=None, default='n/a', **kwargs")
      .def<schema_str>("__str__", "")
      .def<schema_repr>("__repr__", "")
      .def_classmethod<schema_priority>("priority", "obj",
                                        "Key priority: 3 for Any, 2 for Optional, 1 otherwise.")
      .def<schema_collect_defaults>("collect_defaults", "")
      .def<schema_collect_fallbacks>("collect_fallbacks", "")
      .def<schema_apply_defaults>("apply_defaults", "data")
      .def<schema_apply_fallback>("apply_fallback", "data")
      .def<schema_validate>("validate",
                            "data, top=True, command='', warn_unsupported_keys=False");
  // The methods are added before finish() and the entries are read after it, because class_entry
  // needs the finished class's dictionary.
  py::object Schema = schema.finish();
  T_Schema = (PyTypeObject*)Schema.ptr();
  V_Schema = class_entry(Schema, "validate");
  M_apply_defaults = class_entry(Schema, "apply_defaults");
  M_apply_fallback = class_entry(Schema, "apply_fallback");
  M_collect_defaults = class_entry(Schema, "collect_defaults");
  M_collect_fallbacks = class_entry(Schema, "collect_fallbacks");
  return Schema;
}

// Optional, Required, Any, And, Or, Default, Fallback, Use and ListOf.
void define_subclasses(py::module_& m, py::object Schema) {
  // Optional comes first because Any, Default and Fallback take it as their base, which also makes
  // each of them pass a subclass test for Optional.
  oc::Class optional(m, "Optional", py::make_tuple(Schema), "Marks an optional part of the schema.");
  py::object Optional = optional.finish();
  T_Optional = (PyTypeObject*)Optional.ptr();

  oc::Class required(m, "Required", py::make_tuple(Schema), "Marks a required part of the schema.");
  T_Required = (PyTypeObject*)required.finish().ptr();

  oc::Class any(m, "Any", py::make_tuple(Optional),
                "Marks a part of a schema that matches anything (a wildcard); it is also "
                "optional.");
  // Takes keywords only: a wildcard has no schema argument to give.
  any.def<any_init>("__init__", "**kwargs");
  py::object Any = any.finish();
  T_Any = (PyTypeObject*)Any.ptr();

  // `tag` gives each class its own registration, so error texts name it
  auto combinator = [&](const char* name, const char* doc, PyTypeObject** t, PyObject** v,
                        auto tag, auto validate) {
    // A function parameter is not a constant expression, so the number is read from the type of
    // `tag`: integral_constant<int, 0> gives 0 for And, and 1 comes out for Or.
    constexpr int Tag = decltype(tag)::value;
    oc::Class c(m, name, py::make_tuple(Schema), doc);
    c.template def<and_init, Tag>("__init__", "*schemas, **kwargs")
        .template def<andor_str, Tag>("__str__", "");
    // The caller's lambda adds the one method that differs between And and Or. It has to run
    // before finish(), or the class_entry call after it would find no "validate" and throw.
    validate(c);
    py::object cls = c.finish();
    *t = (PyTypeObject*)cls.ptr();
    *v = class_entry(cls, "validate");
  };
  combinator("And", "The data must pass all of the requirements of the schema.", &T_And, &V_And,
             std::integral_constant<int, 0>(), [](oc::Class& c) {
               c.def<and_validate_py>("validate", "data, top=False, command='', **kwargs");
             });
  combinator("Or", "The data must pass one of the requirements of the schema.", &T_Or, &V_Or,
             std::integral_constant<int, 1>(), [](oc::Class& c) {
               c.def<or_validate_py>("validate", "data, top=False, command='', **kwargs");
             });

  oc::Class dflt(m, "Default", py::make_tuple(Optional),
                 "An optional key whose value, when the data lacks it, is the default.");
  // `default` has no default value here, unlike in Schema, so a Default cannot be made without
  // one.
  dflt.def<default_init>("__init__", "schema, default, **kwargs")
      .def<default_validate_py>("validate", "data, top=False, command='', **kwargs");
  py::object Default = dflt.finish();
  T_Default = (PyTypeObject*)Default.ptr();
  V_Default = class_entry(Default, "validate");

  oc::Class fb(m, "Fallback", py::make_tuple(Optional),
               "An optional key whose value, when the data lacks it, is copied from another "
               "key path ('a.b.c') of the same data. Schema and data must be dictionaries.");
  // Only the constructor is replaced. `validate` is inherited from Schema, which is why there is
  // no V_ entry for Fallback: class_entry would throw on it.
  fb.def<fallback_init>("__init__", "schema, fallback, **kwargs");
  py::object Fallback = fb.finish();
  T_Fallback = (PyTypeObject*)Fallback.ptr();

  oc::Class use(m, "Use", py::make_tuple(Schema));
  // With no `__init__` of its own, Use is built with Schema's arguments, and so is ListOf below.
  use.def<use_validate_py>("validate", "data, top=False, command='', **kwargs");
  py::object Use = use.finish();
  T_Use = (PyTypeObject*)Use.ptr();
  V_Use = class_entry(Use, "validate");

  oc::Class listof(m, "ListOf", py::make_tuple(Schema));
  listof.def<listof_validate_py>("validate", "data, top=False, command='', **kwargs");
  py::object ListOf = listof.finish();
  T_ListOf = (PyTypeObject*)ListOf.ptr();
  V_ListOf = class_entry(ListOf, "validate");
}

void define_path(py::module_& m) {
  py::object tuple = py::module_::import("builtins").attr("tuple");
  // As a tuple subclass, a Path passes PyTuple_Check but not PyTuple_CheckExact, so code that
  // takes either kind of key path has to use the former.
  oc::Class path(m, "Path", py::make_tuple(tuple),
                 "A key path whose text elements on the left side of == are patterns and "
                 "whose Any elements are wildcards.");
  // Equality depends on the side. Python asks the right operand first when its type is a subclass
  // of the left one's, so in `plain_tuple == path` the Path still acts as the left side and its
  // texts are the patterns.
  path.def<path_hash_py>("__hash__", "")
      .def<path_eq_py>("__eq__", "other")
      .def<path_is_dynamic>("is_dynamic", "", "True when an element is an Any wildcard.")
      .def<path_missing_from>("missing_from", "paths",
                              "The concrete key paths this path stands for that are not among "
                              "`paths`.");
  py::object Path = path.finish();
  T_Path = (PyTypeObject*)Path.ptr();
  // The slots are written on the finished type, so `==` and hash() reach the C functions directly,
  // while `__eq__` and `__hash__` serve explicit method calls. Both routes have to give the same
  // answers, so a change to one belongs in the other.
  oc::set_slot(Path, Py_tp_richcompare, (void*)path_richcompare);
  oc::set_slot(Path, Py_tp_hash, (void*)path_hash);
}

}  // namespace schema_engine

using namespace schema_engine;

// The order matters: names and tables exist before any class is defined, and Schema exists before
// its subclasses. define_path needs only the builtin tuple, but T_Path stays null until it has
// run. A Python error in a step, such as a failed import, makes the import of this module fail.
OC_MODULE(conformity, m) {
  oc::CollectorPause::prepare();
  intern_names();
  make_tables(m);
  bind_imports(m);
  py::object Schema = define_schema(m);
  define_subclasses(m, Schema);
  define_path(m);
}
