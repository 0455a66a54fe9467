// orvane.ops.base.maker: learns ops objects from parser output.
//
// A Maker holds Leaf copy rules (command, device, source path into the
// parser output, destination path into the ops object); make() runs each
// distinct parser once, lets each leaf copy what its source path selects,
// prints the command summary and checks the ops object's schema.
//
// This file is the module frame: the module's names and constants, the
// helpers every file uses, _product_dict, and the module's bindings. The
// Leaf's paths and sources are in leaf.cpp, destination building and merging
// in dest.cpp, the fast copy path of Leaf.make in fast_*.cpp, the Maker
// driver in driver.cpp.
#include "maker.hpp"

namespace maker {

// ---------------------------------------------------------------- module names

oc::Global g_re, g_copy, g_json, g_logging, g_chain, g_product, g_OrderedDict, g_deque;
oc::Global g_import_module;
oc::Global g_get_parser, g_InvalidDest, g_pcall, g_ConnectionPool, g_Schema;
oc::Global g_SchemaEmptyParserError, g_InvalidCommandError, g_Summary, g_QDict;
oc::Global g_log, g_DEFAULT_ABSTRACTION;
oc::Global g_merge_dict, g_CmdDict, g_keep_going, g_list_to_dict, g_Leaf;
oc::Global g_AttributesOptions, g_AttributeOption, g_product_dict;

// bind_functions fills these six raw pointers, so code that uses one must run after it. Nothing
// here drops the references again, which lets a borrowed handle to them stay valid for the rest of
// the run.
PyObject* s_remove;
PyObject* s_placeholder;
PyObject* s_identity;
PyObject* s_expand;
PyObject* s_stdlib_deepcopy;
PyObject* s_merge_dict;

// ---------------------------------------------------------------- helpers

bool starts(py::handle s, const char* prefix) {
  // A value that is not text gives false here; PyUnicode_Tailmatch would raise for it.
  if (!PyUnicode_Check(s.ptr())) return false;
  py::str p(prefix);
  // Direction -1 asks for a prefix match. The call answers 1, 0 or -1, and check has to see the -1
  // before the comparison with 1 turns it into a plain false.
  return oc::check((int)PyUnicode_Tailmatch(s.ptr(), p.ptr(), 0, PY_SSIZE_T_MAX, -1)) == 1;
}

// This is Python's `needle in s`: a substring test when s is text, an element or key test when s
// is a container.
bool contains_text(py::handle s, const char* needle) { return has(s, py::str(needle)); }

// Runs Python's own str.format with the arguments as positional fields, so each argument's
// `__format__` decides how it prints, and a literal brace in fmt must be doubled.
py::str format(const char* fmt, std::initializer_list<py::handle> args) {
  py::tuple t(args.size());
  size_t i = 0;
  for (py::handle a : args) t[i++] = oc::borrow(a.ptr());
  return py::reinterpret_steal<py::str>(
      oc::check(PyObject_Call(py::str(fmt).attr("format").ptr(), t.ptr(), nullptr)));
}

[[noreturn]] void raise_text(PyObject* type, const py::str& text) { oc::raise_arg(type, text); }

[[noreturn]] void raise_in(py::error_already_set& e, PyObject* type, const py::str& text) {
  oc::raise_in_context(oc::make_exc(type, text), oc::caught(e));
}

[[noreturn]] void raise_from(py::error_already_set& e, PyObject* type, const py::str& text) {
  oc::raise_from(oc::make_exc(type, text), oc::caught(e));
}

// Returns an empty object, not None, when the read fails with an Exception of whatever kind, so
// callers must test the result before using it. KeyboardInterrupt and SystemExit do not derive
// from Exception and still propagate.
py::object attr_unless_failing(py::handle obj, py::handle name) {
  PyObject* v = PyObject_GetAttr(obj.ptr(), name.ptr());
  if (v) return oc::steal(v);
  if (PyErr_ExceptionMatches(PyExc_Exception)) {
    PyErr_Clear();
    return py::object();
  }
  throw py::error_already_set();
}

Py_ssize_t length(py::handle o) {
  Py_ssize_t n = PyObject_Length(o.ptr());
  // A negative length means a Python error is already set, so it is thrown as it stands.
  if (n < 0) throw py::error_already_set();
  return n;
}

bool has(py::handle c, py::handle item) { return oc::contains(c, item); }

// PyObject_RichCompareBool takes an object as equal to itself without calling `__eq__`, so a NaN
// equals the same NaN object here.
bool equal(py::handle a, py::handle b) {
  return oc::check(PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ)) == 1;
}

// `text` is a format template with one field, which receives the part that failed to compile.
// Errors that ordinary() rejects pass through unchanged; the others are replaced by `type` with
// the first error attached.
py::object compile_part(py::handle part, PyObject* type, const char* text) {
  try {
    return oc::call_method(g_re(), OC_STR("compile"), {part});
  } catch (py::error_already_set& e) {
    if (!ordinary(e)) throw;
    raise_from(e, type, format(text, {part}));
  }
}

// The membership test comes first so that an unknown name raises a ValueError quoting that name,
// and not the bare KeyError of the lookup.
py::object callable_named(py::handle callables, py::handle name) {
  if (!has(callables, name)) {
    raise_text(PyExc_ValueError, format("'{}' is not defined in 'callables' dictionary", {name}));
  }
  return callables[name];
}

// With one group in the pattern, findall returns just the text between the braces: "a{x}b{y}"
// gives ['x', 'y']. The lazy match ends at the nearest closing brace, and "{}" gives an empty
// text.
py::list placeholders(py::handle item) {
  return oc::call_method(g_re(), OC_STR("findall"), {s_placeholder, item});
}

// Returns the name of the first named group: for (?P<a>.)(?P<b>.) that is 'a'. Unnamed groups do
// not appear in groupindex, so a pattern that has no other kind ends in the IndexError below.
py::object first_group(py::handle pattern) {
  py::object gi = oc::getattr(pattern, OC_STR("groupindex"));
  py::object it = oc::steal(PyObject_GetIter(gi.ptr()));
  PyObject* first = PyIter_Next(it.ptr());
  if (!first) {
    // PyIter_Next returns null both at the end and on failure; just the pending error tells the
    // two apart.
    if (PyErr_Occurred()) throw py::error_already_set();
    oc::raise(PyExc_IndexError, "list index out of range");
  }
  return oc::steal(first);
}

// The key is turned into text first, so an int key 10 is matched as "10". `match` is anchored at
// the start only: the pattern "1" accepts that key too.
bool pattern_matches(py::handle pattern, py::handle key) {
  py::object text = oc::steal(PyObject_Str(key.ptr()));
  return !oc::call_method(pattern, OC_STR("match"), {text}).is_none();
}

py::object deque_of(py::handle iterable) { return oc::call(g_deque.get(), {iterable}); }

// ---------------------------------------------------------------- module functions

// _product_dict(dicts): lazily yields one dict per combination of candidates.
py::object expand(py::handle, oc::Args& a) {
  // a shallow copy; anything but a dict is copied as dict() would
  PyObject* src = a[0].ptr();
  // Names and candidates are both read from this copy, so they stay in step even if splitting or
  // listing a value runs code that changes the caller's dict.
  py::dict copy = py::reinterpret_steal<py::dict>(oc::check(
      PyDict_Check(src) ? PyDict_Copy(src) : PyObject_CallOneArg((PyObject*)&PyDict_Type, src)));
  py::list names, cands;
  for (auto item : copy) {
    oc::poll_signals();
    py::handle v = item.second;
    names.append(item.first);
    py::object c;
    // Each value becomes a sequence of candidates. The text 'a,b' gives 'a' and 'b', with blanks
    // around a comma kept; an int stands for itself; None becomes one empty text.
    if (is_str(v)) {
      c = PyUnicode_GET_LENGTH(v.ptr()) == 0 ? py::object(py::make_tuple(py::str("")))
                                             : py::object(v.attr("split")(","));
    } else if (PyLong_Check(v.ptr())) {
      c = py::make_tuple(oc::borrow(v.ptr()));
    } else if (v.is_none()) {
      c = py::make_tuple(py::str(""));
    } else {
      // Other values must be iterable, or this raises TypeError. An empty one has no candidates,
      // and then the whole product is empty and no dict is yielded.
      c = oc::steal(PySequence_List(v.ptr()));
    }
    cands.append(c);
  }
  // The last key varies fastest: {'a': '1,2', 'b': 3} gives {'a': '1', 'b': 3} and then {'a': '2',
  // 'b': 3}. An empty input dict still gives one combination, the empty dict.
  py::object combos = oc::steal(PyObject_Call(g_product().ptr(), py::tuple(cands).ptr(), nullptr));
  // `repeat` never ends, so it is the end of `combos` that stops this map. Each step pairs the one
  // shared list of names with the next combination.
  py::object zips = oc::borrow(builtin("map"))(oc::borrow(builtin("zip")),
                                      oc::import_attr("itertools", "repeat")(names), combos);
  return oc::borrow(builtin("map"))(oc::borrow(builtin("dict")), zips);
}

// Mapping _expand over a one-element tuple puts off all its work to the first step of the
// iteration. A bad value therefore raises there and not at the call, and changes made to the dict
// before that step are still seen.
py::object product_dict(py::handle, oc::Args& a) {
  py::object once = oc::borrow(builtin("map"))(oc::borrow(s_expand), py::make_tuple(oc::borrow(a[0].ptr())));
  return g_chain().attr("from_iterable")(once);
}

py::object identity(py::handle, oc::Args& a) { return oc::borrow(a[0].ptr()); }

// ---------------------------------------------------------------- module

// m.name = module.attr, read back at run time through `g`.
void bind_from(py::module_& m, oc::Global& g, const char* name, const char* module,
               const char* attr) {
  m.attr(name) = oc::import_attr(module, attr);
  g.bind(m, name);
}

// One text serves as both import path and attribute name, which suits undotted modules; a name
// inside a package goes through bind_from.
void bind_module(py::module_& m, oc::Global& g, const char* name) {
  m.attr(name) = py::module_::import(name);
  g.bind(m, name);
}

// This is both the logger's name and the module name given to the two functions that
// bind_functions creates without adding them to the module.
const char* const kSelfName = "orvane.ops.base.maker";

// The modules and names the module imports, then its logger and defaults.
void bind_imports(py::module_& m) {
  bind_module(m, g_re, "re");
  bind_module(m, g_copy, "copy");
  bind_module(m, g_json, "json");
  bind_module(m, g_logging, "logging");
  bind_from(m, g_chain, "chain", "itertools", "chain");
  bind_from(m, g_product, "product", "itertools", "product");
  bind_from(m, g_OrderedDict, "OrderedDict", "collections", "OrderedDict");
  bind_from(m, g_deque, "deque", "collections", "deque");
  bind_from(m, g_import_module, "import_module", "importlib", "import_module");

  bind_from(m, g_get_parser, "get_parser", "orvane.libs.parser.utils.common", "get_parser");
  bind_from(m, g_InvalidDest, "InvalidDest", "orvane.ops.base.exceptions", "InvalidDest");
  try {
    // `async` is a reserved word in Python, so a module of that name cannot be written in an
    // import statement and is reached through a call.
    m.attr("pcall") = py::module_::import("importlib").attr("import_module")("kestro.async").attr("pcall");
  } catch (py::error_already_set& e) {
    // Just a failed import leads to the second path. A module that loads but has no `pcall` raises
    // AttributeError, which is passed on.
    if (!e.matches(PyExc_ImportError)) throw;
    m.attr("pcall") = oc::import_attr("kestro.async_", "pcall");
  }
  bind_from(m, g_ConnectionPool, "ConnectionPool", "kestro.connections.pool", "ConnectionPool");
  bind_from(m, g_Schema, "Schema", "orvane.harvester.util.conformity", "Schema");
  bind_from(m, g_SchemaEmptyParserError, "SchemaEmptyParserError", "orvane.harvester.util.exceptions", "SchemaEmptyParserError");
  bind_from(m, g_InvalidCommandError, "InvalidCommandError", "orvane.harvester.util.exceptions", "InvalidCommandError");
  bind_from(m, g_Summary, "Summary", "orvane.utils.summary", "Summary");
  bind_from(m, g_QDict, "QDict", "orvane.conf.base.utils", "QDict");

  // The logger and the default dict are set directly here, as pcall is above; bind_own_names binds
  // all three later. DEFAULT_ABSTRACTION is a single mutable dict, so changing it in place changes
  // it for every reader.
  m.attr("log") = py::module_::import("logging").attr("getLogger")(kSelfName);
  py::dict dflt;
  dflt["revision"] = py::none();
  m.attr("DEFAULT_ABSTRACTION") = dflt;
}

// The interned constants, the module functions and CmdDict.
void bind_functions(py::module_& m) {
  const char* self_name = kSelfName;
  s_remove = oc::intern("__remove__");
  // Taken once at load, while g_copy is read at each use: replacing copy.deepcopy later does not
  // change this pointer.
  s_stdlib_deepcopy = py::object(py::module_::import("copy").attr("deepcopy")).release().ptr();
  // One lazy group between literal braces; placeholders() depends on there being exactly one,
  // because findall returns tuples as soon as there are two.
  s_placeholder = py::str("\\{(.*?)\\}").release().ptr();
  // This function and s_expand below are created but not added to the module, so they are
  // reachable just through these pointers.
  s_identity = oc::function<identity>("<lambda>", "x", nullptr, "Leaf.<lambda>", py::handle(),
                                      self_name)
                   .release()
                   .ptr();
  s_expand = oc::function<expand>("_expand", "dicts", nullptr, "_product_dict.<locals>._expand",
                                  py::handle(), self_name)
                 .release()
                 .ptr();

  oc::def_function<product_dict>(m, "_product_dict", "dicts");
  // Kept besides g_merge_dict: that one follows the module's current `_merge_dict`, this one stays
  // with the function defined here even if the name is rebound.
  s_merge_dict = oc::def_function<merge_dict>(m, "_merge_dict", "a, b, path=None",
                                             "merges b into a for as many level as there is")
                     .release()
                     .ptr();

  py::object dict_type = oc::borrow((PyObject*)&PyDict_Type);
  oc::Class cmddict(m, "CmdDict", py::make_tuple(dict_type));
  cmddict.def<cmddict_init>("__init__", "*args, **kwargs");
  cmddict.finish();

  oc::def_function<keep_going>(
      m, "keep_going", "output, cmd",
      " Recursively loop over the dict until we reach the deepest level\n"
      "    then we assing the cmd to the dictionary keys.");
  oc::def_function<list_to_dict>(
      m, "_list_to_dict", "path, output, cmd",
      "From a list create a dictionary structure\n\n    Last value of the list is the value of the "
      "dictionary");
}

// The signature texts fix the order of the parameters, and bodies read their arguments by
// position, as expand does with a[0]. Changing the order in a text means changing the indexes in
// its body.
void bind_classes(py::module_& m) {
  oc::Class maker(m, "Maker");
  maker.def<maker_init>("__init__", "parent, attributes=None, commands=None, raw_data=False")
      .def<maker_reset_parameters>("reset_parameters", "")
      .def<maker_add_leaf>("add_leaf",
                           "*, cmd, device, src, dest, keys=None, callables=None, action=None, "
                           "revision=None, **kwargs",
                           "Add a leaf to Maker")
      .def<maker_make>("make", "**kwargs", "Create all the leafs")
      .def<maker_verify_schema>("_verify_schema", "")
      .def<maker_call_parser>("_call_parser", "leaf, device=None, **kwargs")
      .def<maker_send_cmd>("_send_cmd", "leaf", "Call orvane.harvester with acquired connection")
      .def<maker_reset>("_reset", "")
      .def<maker_dict_to_obj>(
          "dict_to_obj", "conf, struct_to_map, struct=None",
          "Convert the given dictionary into a conf object format.\n\n"
          "        Args:\n"
          "            self (`Maker`): Maker object\n"
          "            conf (`obj`): Conf object to be filled with the passed dictionary keys\n"
          "            struct_to_map (`dict`): Dictionary that has the attributes to be mapped to "
          "the conf object\n"
          "            struct (`list`): List of structural attributes in the conf object\n")
      .def<maker_summarize>("summarize_show_commands", "", "Build a summary table for the commands");
  maker.finish();

  oc::Class leaf(m, "Leaf", py::tuple(),
                 "Object mentioning where to take the information and where to store it");
  leaf.def<leaf_init>("__init__",
                      "*, parent, cmd, device, src, dest, attributes, outputs, keys=None, "
                      "callables=None, action=None, command='', revision=None, **kwargs")
      .def<leaf_str_to_list>("_str_to_list", "string")
      .def<leaf_validate>("_validate", "")
      .def<leaf_normalize>("_normalize", "callables")
      .def<leaf_get_regex_groups>("_get_regex_groups", "items", "Get the regex groups for src/dest")
      .def<leaf_make>("make", "")
      .def<leaf_build_dest>("_build_dest", "dest, output")
      .def<leaf_parse_single_src>("_parse_single_src", "output, src, option=None")
      .def<leaf_parse_multi_src>("_parse_multi_src", "item, output, src, option");
  leaf.finish();

  oc::Class options(m, "AttributesOptions");
  options.def<options_init>("__init__", "").def<options_create_branch>("create_branch", "var, key");
  options.finish();
  oc::Class option(m, "AttributeOption");
  option.def<option_init>("__init__", "var, key");
  option.finish();
}

// The module's own names, read back at each use.
void bind_own_names(py::module_& m) {
  g_pcall.bind(m, "pcall");
  g_log.bind(m, "log");
  g_DEFAULT_ABSTRACTION.bind(m, "DEFAULT_ABSTRACTION");
  g_merge_dict.bind(m, "_merge_dict");
  g_CmdDict.bind(m, "CmdDict");
  g_keep_going.bind(m, "keep_going");
  g_list_to_dict.bind(m, "_list_to_dict");
  g_Leaf.bind(m, "Leaf");
  g_AttributesOptions.bind(m, "AttributesOptions");
  g_AttributeOption.bind(m, "AttributeOption");
  g_product_dict.bind(m, "_product_dict");
}

// The order matters: bind_imports, bind_functions and bind_classes create the attributes that
// bind_own_names then ties to the globals, and fast::init comes last, when the module holds all
// its names.
void init_module(py::module_& m) {
  bind_imports(m);
  bind_functions(m);
  bind_classes(m);
  bind_own_names(m);
  fast::init(m);
}

}  // namespace maker

OC_MODULE(maker, m) { maker::init_module(m); }
