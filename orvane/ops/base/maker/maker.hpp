// orvane.ops.base.maker: what the module's files share. The module's names
// (read at each use), its interned constants, the small text, error and
// lookup helpers, the deep copy, and the bodies the module frame binds.
#pragma once

#include <oc/oc.hpp>

#include <initializer_list>
#include <string>

namespace maker {

namespace py = pybind11;

// ---------------------------------------------------------------- module names

extern oc::Global g_re, g_copy, g_json, g_logging, g_chain, g_product, g_OrderedDict, g_deque;
extern oc::Global g_import_module;
extern oc::Global g_get_parser, g_InvalidDest, g_pcall, g_ConnectionPool, g_Schema;
extern oc::Global g_SchemaEmptyParserError, g_InvalidCommandError, g_Summary, g_QDict;
extern oc::Global g_log, g_DEFAULT_ABSTRACTION;
extern oc::Global g_merge_dict, g_CmdDict, g_keep_going, g_list_to_dict, g_Leaf;
extern oc::Global g_AttributesOptions, g_AttributeOption, g_product_dict;

extern PyObject* s_remove;          // "__remove__"
extern PyObject* s_placeholder;     // r"\{(.*?)\}"
extern PyObject* s_identity;        // the identity function used when a leaf has no action
extern PyObject* s_expand;          // builds the candidate product for _product_dict
extern PyObject* s_stdlib_deepcopy;  // copy.deepcopy as imported
extern PyObject* s_merge_dict;       // the module's own _merge_dict

// ---------------------------------------------------------------- helpers

inline PyObject* builtin(const char* name) {
  return PyDict_GetItemString(PyEval_GetBuiltins(), name);
}
inline bool is_str(py::handle h) { return PyUnicode_Check(h.ptr()); }
inline bool is_dict(py::handle h) { return PyDict_Check(h.ptr()); }
inline py::object type_of(py::handle h) { return oc::borrow((PyObject*)Py_TYPE(h.ptr())); }

// str.startswith for a part (false for anything but a str).
bool starts(py::handle s, const char* prefix);
// `needle in s`, raising what `s` raises.
bool contains_text(py::handle s, const char* needle);
// fmt.format(*args)
py::str format(const char* fmt, std::initializer_list<py::handle> args);

[[noreturn]] void raise_text(PyObject* type, const py::str& text);
// Raise type(text) while handling `e`, so `e` becomes the implicit context.
[[noreturn]] void raise_in(py::error_already_set& e, PyObject* type, const py::str& text);
// Raise type(text) from `e`.
[[noreturn]] void raise_from(py::error_already_set& e, PyObject* type, const py::str& text);
// An ordinary exception (not KeyboardInterrupt / SystemExit / ...).
inline bool ordinary(py::error_already_set& e) { return e.matches(PyExc_Exception); }

// getattr(obj, name), or null when reading fails with any ordinary exception.
py::object attr_unless_failing(py::handle obj, py::handle name);

// len(o) and `item in c`, raising what the object raises.
Py_ssize_t length(py::handle o);
bool has(py::handle c, py::handle item);
// a == b, raising what __eq__ raises.
bool equal(py::handle a, py::handle b);

// re.compile(part); a compile error becomes type(text.format(part)) chained to it.
py::object compile_part(py::handle part, PyObject* type, const char* text);
// callables[name], or the ValueError naming the missing entry.
py::object callable_named(py::handle callables, py::handle name);
// re.findall(r"\{(.*?)\}", item)
py::list placeholders(py::handle item);
// Name of a compiled pattern's first named group; IndexError without one.
py::object first_group(py::handle pattern);
// pattern.match(str(key)) is not None
bool pattern_matches(py::handle pattern, py::handle key);
// deque(iterable) through the module's name.
py::object deque_of(py::handle iterable);

// ---------------------------------------------------------------- deep copies

// copy.deepcopy(obj, memo), the common kinds of parser output done here;
// `quiet` for data known to copy without Python code (the fast path), which
// polls no signals either.
py::object deep(py::handle obj, py::dict& memo, py::handle cmddict_cls, bool quiet = false);
// copy.deepcopy(obj) through the module's `copy`, fast when it is the stdlib's.
py::object deepcopy(py::handle obj);

// ---------------------------------------------------------------- bound bodies

// module functions and CmdDict
py::object expand(py::handle, oc::Args& a);
py::object product_dict(py::handle, oc::Args& a);
py::object identity(py::handle, oc::Args& a);
py::object merge_dict(py::handle, oc::Args& a);
py::object cmddict_init(py::handle self, oc::Args& a);
py::object keep_going(py::handle, oc::Args& a);
py::object list_to_dict(py::handle, oc::Args& a);

// branch records
py::object options_init(py::handle self, oc::Args&);
py::object options_create_branch(py::handle self, oc::Args& a);
py::object option_init(py::handle self, oc::Args& a);

// Leaf
py::object leaf_init(py::handle self, oc::Args& a);
py::object leaf_str_to_list(py::handle, oc::Args& a);
py::object leaf_normalize(py::handle self, oc::Args& a);
py::object leaf_get_regex_groups(py::handle, oc::Args& a);
py::object leaf_validate(py::handle self, oc::Args&);
py::object leaf_parse_single_src(py::handle self, oc::Args& a);
py::object leaf_parse_multi_src(py::handle self, oc::Args& a);
py::object leaf_build_dest(py::handle self, oc::Args& a);
py::object leaf_make(py::handle self, oc::Args&);

// Maker
py::object maker_init(py::handle self, oc::Args& a);
py::object maker_reset_parameters(py::handle self, oc::Args&);
py::object maker_add_leaf(py::handle self, oc::Args& a);
py::object maker_make(py::handle self, oc::Args& a);
py::object maker_verify_schema(py::handle self, oc::Args&);
py::object maker_call_parser(py::handle self, oc::Args& a);
py::object maker_send_cmd(py::handle self, oc::Args& a);
py::object maker_reset(py::handle self, oc::Args&);
py::object maker_dict_to_obj(py::handle self, oc::Args& a);
py::object maker_summarize(py::handle self, oc::Args&);

// ---------------------------------------------------------------- the fast copy path

namespace fast {
// Leaf.make done in one pass; false (nothing changed) when the general path
// must run. `committing` is set once it starts storing: failures after that
// are real.
bool run(py::handle self, bool& committing);
// What make_alike did: `made` leaves made (counted as each is stored), or
// none of the `tried` ones (the caller then makes each itself). Kept from one
// call to the next over the same leaves: `one_attribute_until`, the end of
// the last window of several attributes that could not be merged.
struct Alike {
  size_t made = 0, tried = 0;
  size_t one_attribute_until = 0;
};
// Makes leaves[i], leaves[i + 1], ... together while each copies into its
// attribute along the same key paths as the first leaf of that attribute,
// as their own make would one by one. An error while storing a leaf
// propagates (out.made counts those stored).
void make_alike(py::handle leaves, size_t i, Alike& out);
// Takes the snapshots of the module's classes and names the fast path
// compares against; called once the module's names are bound.
void init(py::module_& m);
}  // namespace fast

}  // namespace maker
