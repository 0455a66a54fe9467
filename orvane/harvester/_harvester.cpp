// Harvester: the base class of device-output parsers (contexts, validation
// and hand-over between contexts, raw-data records, selected keys, key-usage
// tracing), the key-usage hooks and the Tcl parser loader.
#include <oc/oc.hpp>

#include <cstdlib>
#include <string>

namespace py = pybind11;

namespace {

// Attribute and key names, null until intern_names has filled them at module start. No function
// that uses them may run before that.
PyObject* s_device;
PyObject* s_context;
PyObject* s_parsed_output;
PyObject* s_schema;
PyObject* s_command;
PyObject* s_schema_validated;
PyObject* s_schema_not_validated;
PyObject* s_key_unmatched;
PyObject* s_raw_output;
PyObject* s_execute;
PyObject* s_connected;
PyObject* s_cli_command;
PyObject* s_CONTEXT_LIST;
PyObject* s_key_traceable;
PyObject* s_parser;
PyObject* s_path;
PyObject* s_call_parser;
PyObject* s_parse_selected_keys;
PyObject* s_validate;
PyObject* s_tracer;
PyObject* s_ran;
PyObject* s_eval;
PyObject* s_info;
PyObject* s_raw_data;
PyObject* s_output;
PyObject* s_kwargs_key;
PyObject* s_command_key;
PyObject* s_output_key;
PyObject* s_ignore_update;
PyObject* s_module;
PyObject* s_name;
PyObject* kw_validate;  // ("command", "warn_unsupported_keys")

// A plain pointer without a reference of its own, set by define_classes. Key tracing reads its
// switch from this class and not from the parser's type, so a subclass that defines its own
// key_traceable does not change tracing.
PyObject* T_Harvester;

oc::Global g_logger, g_Schema, g_Path, g_KeyTrail, g_merge_dict, g_ListDict, g_banner, g_vantor,
    g_SchemaEmptyParserError, g_SchemaMissingKeyError, g_ParseSelectedKeysException,
    g_InvalidCommandError, g_SchemaUnsupportedKeyError, g_tcl, g_os, g_pformat, g_tclparser;


py::object class_name(PyObject* self) {
  return oc::getattr((PyObject*)Py_TYPE(self), s_name);
}

// Reads __debug__ from the builtins of the running frame, where it is normally found. The fallback
// is asked only when the name is missing there.
bool assertions_enabled() {
  PyObject* v = PyDict_GetItemString(PyEval_GetBuiltins(), "__debug__");
  return v ? v == Py_True : oc::assertions_on();
}

// ---------------------------------------------------------------- Harvester

py::object h_init(py::handle self, oc::Args& a) {
  PyObject* me = self.ptr();
  // A single name is wrapped in a list, because iterating the string 'cli' would give 'c', 'l' and
  // 'i'.
  py::object names = PyUnicode_Check(a.raw(1)) ? oc::steal(Py_BuildValue("[O]", a.raw(1))) : oc::borrow(a.raw(1));
  oc::setattr(me, s_device, a.raw(0));
  py::object lst = oc::steal(PyList_New(0));
  bool check = assertions_enabled();
  py::object it = oc::steal(PyObject_GetIter(names.ptr()));
  while (PyObject* n = PyIter_Next(it.ptr())) {
    py::object name = oc::steal(n);
    oc::poll_signals();
    // Keeps the first occurrence and the given order, so ['cli', 'xml', 'cli'] becomes ['cli',
    // 'xml']. The order matters, as h_parse runs the contexts from first to last.
    if (!oc::check(PySequence_Contains(lst.ptr(), n))) oc::check(PyList_Append(lst.ptr(), n));
    if (check) {
      // Read through the instance, so a subclass can define its own CONTEXT_LIST. The check is
      // skipped when Python runs without assertions.
      py::object allowed = oc::getattr(me, s_CONTEXT_LIST);
      if (!oc::check(PySequence_Contains(allowed.ptr(), n))) {
        py::object msg = oc::steal(PyUnicode_FromFormat("unknown context %S supplied in parser", n));
        oc::raise_arg(PyExc_AssertionError, msg);
      }
    }
  }
  if (PyErr_Occurred()) throw py::error_already_set();
  oc::setattr(me, s_context, lst.ptr());
  // The remaining keywords become attributes of the parser.
  py::dict kw = a.varkw();
  PyObject *k, *v;
  Py_ssize_t pos = 0;
  while (PyDict_Next(kw.ptr(), &pos, &k, &v)) oc::setattr(me, k, v);
  // Set last, so a `parsed_output` keyword cannot survive construction.
  oc::setattr(me, s_parsed_output, Py_None);
  return py::none();
}

// Looks the context method up and returns it uncalled; run_context makes the call. A missing
// attribute is replaced by an AttributeError that names the context and the class, while other
// errors raised by the lookup pass through unchanged.
py::object h_call_parser(py::handle self, oc::Args& a) {
  PyObject* r = PyObject_GetAttr(self.ptr(), a.raw(0));
  if (r) return oc::steal(r);
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
  PyErr_Clear();
  py::object cn = class_name(self.ptr());
  py::object msg = oc::steal(PyUnicode_FromFormat(
      "'%S' has not been defined in class '%S'.Make sure the parser object has correct context "
      "method associate with.",
      a.raw(0), cn.ptr()));
  py::object exc = oc::steal(PyObject_CallOneArg(PyExc_AttributeError, msg.ptr()));
  // Raising from None hides the first AttributeError, so the traceback shows only the message
  // built here.
  oc::raise_from(exc, py::none());
}

// Flattens the output into (path, value) pairs, keeps the pairs whose path equals a selected key's
// pattern, and rebuilds a nested result from them. The result follows the order of the selected
// keys, and for each key the order of the leaves.
py::object h_parse_selected_keys(py::handle self, oc::Args& a) {
  py::object kept = oc::steal(PyObject_CallNoArgs(g_ListDict.get().ptr()));
  py::object flat = oc::steal(PyObject_CallOneArg(g_ListDict.get().ptr(), a.raw(1)));
  py::object pairs = oc::steal(PySequence_List(flat.ptr()));
  Py_ssize_t n = PyList_GET_SIZE(pairs.ptr());
  // Each leaf's Path is built once here and reused for all selected keys. Entry i belongs to entry
  // i of `pairs`, so the two must stay the same length and in the same order.
  std::vector<py::object> leaf_paths;
  leaf_paths.reserve(n);
  py::object path_hold = g_Path();  // held: constructing a Path may rebind it
  PyObject* path_cls = path_hold.ptr();
  for (Py_ssize_t i = 0; i < n; ++i) {
    oc::poll_signals();
    py::object p = oc::steal(PySequence_GetItem(PyList_GET_ITEM(pairs.ptr(), i), 0));
    leaf_paths.push_back(oc::steal(PyObject_CallOneArg(path_cls, p.ptr())));
  }
  py::object it = oc::steal(PyObject_GetIter(a.raw(0)));
  while (PyObject* key = PyIter_Next(it.ptr())) {
    py::object keyo = oc::steal(key);
    oc::poll_signals(n);  // one look at every leaf path
    py::object pattern = oc::steal(PyObject_CallOneArg(path_cls, key));
    bool matched = false;
    for (Py_ssize_t i = 0; i < n; ++i) {
      // The loop goes on after a match, since one pattern may equal several leaves. A leaf that
      // matches two selected keys is appended twice.
      if (!oc::check(PyObject_RichCompareBool(pattern.ptr(), leaf_paths[i].ptr(), Py_EQ))) continue;
      PyObject* entry = PyList_GET_ITEM(pairs.ptr(), i);
      py::object p = oc::steal(PySequence_GetItem(entry, 0));
      py::object v = oc::steal(PySequence_GetItem(entry, 1));
      oc::call_method(kept, OC_STR("append"), {py::make_tuple(p, v)});
      matched = true;
    }
    if (!matched) {
      // The first key without a match ends the selection. It is stored on the parser before the
      // raise because the exception carries no key; select_keys reads it back for its message.
      oc::setattr(self.ptr(), s_key_unmatched, key);
      oc::raise_exc(g_ParseSelectedKeysException.get());
    }
  }
  if (PyErr_Occurred()) throw py::error_already_set();
  return oc::call_method(kept, OC_STR("reconstruct"));
}

// The raw-data wrapper around a device's execute: self is (parser, execute).
py::object execute_wrapper_body(py::handle self, oc::Args& a) {
  PyObject* parser = PyTuple_GET_ITEM(self.ptr(), 0);
  PyObject* wrapped = PyTuple_GET_ITEM(self.ptr(), 1);
  py::tuple args = a.varargs();
  py::dict kw = a.varkw();
  // The call gets its own copy of the keywords, apart from the dict that the record is made from.
  py::object call_kw = oc::steal(PyDict_Copy(kw.ptr()));
  // When the wrapped execute raises, the error leaves here and no record is made.
  py::object out = oc::steal(PyObject_Call(wrapped, args.ptr(), call_kw.ptr()));
  // the command ran: its output is recorded whatever the arguments are
  py::object parts = oc::steal(PyList_New(0));
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(args.ptr()); ++i) {
    PyObject* x = PyTuple_GET_ITEM(args.ptr(), i);
    // Non-string arguments are turned into text, so execute('show', 5) is recorded as 'show 5'.
    py::object s = PyUnicode_Check(x) ? oc::borrow(x) : oc::steal(PyObject_Str(x));
    oc::check(PyList_Append(parts.ptr(), s.ptr()));
  }
  py::object sep = oc::steal(PyUnicode_FromString(" "));
  py::object cmd = oc::steal(PyUnicode_Join(sep.ptr(), parts.ptr()));
  py::object rec = oc::steal(PyDict_New());
  oc::check(PyDict_SetItem(rec.ptr(), s_command_key, cmd.ptr()));
  py::object rkw = oc::steal(PyDict_Copy(kw.ptr()));
  oc::check(PyDict_SetItem(rec.ptr(), s_kwargs_key, rkw.ptr()));
  oc::check(PyDict_SetItem(rec.ptr(), s_output_key, out.ptr()));
  // The list is fetched from the parser on each call, so the record goes to whichever raw_output
  // the parser holds at that moment.
  py::object lst = oc::getattr(parser, s_raw_output);
  oc::call_method(lst, OC_STR("append"), {rec});
  return out;
}

// Puts the previous execute back on the device when parse ends.
struct ExecuteRestore {
  // `device` stays null until the wrapper is in place, which makes the destructor do nothing for a
  // parse without raw data. `had_own` tells whether execute was stored on the instance before.
  py::object device, wrapper, previous;
  bool had_own = false;
  ~ExecuteRestore() {
    if (!device) return;
    PyObject *t, *v, *tb;
    // A pending Python error is set aside while the attribute calls below run and is put back at
    // the end, so the clean-up neither loses nor replaces it.
    PyErr_Fetch(&t, &v, &tb);
    PyObject* cur = PyObject_GetAttr(device.ptr(), s_execute);
    // Acts only if execute is still this wrapper; a replacement installed during the parse is left
    // in place.
    if (cur == wrapper.ptr()) {
      // An execute that was stored on the instance is stored again. One that came from the class
      // is uncovered by deleting the wrapper, so the device does not end up with an instance
      // attribute it never had.
      int rc = had_own ? PyObject_SetAttr(device.ptr(), s_execute, previous.ptr())
                       : PyObject_DelAttr(device.ptr(), s_execute);
      // A destructor must not throw, so a failed restore is reported as unraisable.
      if (rc < 0) PyErr_WriteUnraisable(device.ptr());
    }
    Py_XDECREF(cur);
    PyErr_Clear();
    PyErr_Restore(t, v, tb);
  }
};

// Prepares raw_output in one of two ways. On a connected device, execute is wrapped and each call
// adds a record. Otherwise the text came in through the `output` keyword, and a single record is
// built from it at once.
void setup_raw_data(PyObject* self, py::dict kwargs, ExecuteRestore& restore) {
  py::object empty = oc::steal(PyList_New(0));
  // A fresh list for each parse, so records from an earlier one are not carried over.
  oc::setattr(self, s_raw_output, empty.ptr());
  py::object device = oc::getattr(self, s_device);
  py::object connected = oc::getattr(device.ptr(), s_connected);
  if (oc::truth(connected.ptr())) {
    py::object previous = oc::getattr(device.ptr(), s_execute);
    bool had_own = false;
    PyObject* idict = oc::instance_dict(device.ptr());
    // Looks only in the instance's own dictionary; an execute inherited from the class does not
    // count. Without an instance dictionary the answer stays false.
    if (idict) had_own = oc::check(PyDict_Contains(idict, s_execute));
    py::object bound = py::make_tuple(oc::borrow(self), previous);
    py::object wrapper = oc::function<execute_wrapper_body>(
        "execute_wrapper", "*args, **kwargs", "Records each command and its output.",
        "Harvester.parse.<locals>.execute_wrapper", bound, "orvane.harvester._harvester");
    oc::setattr(device.ptr(), s_execute, wrapper.ptr());
    // Filled in only after the wrapper was set, so a failed setattr leaves nothing to undo.
    restore.device = device;
    restore.wrapper = wrapper;
    restore.previous = previous;
    restore.had_own = had_own;
    return;
  }
  py::object rec = oc::steal(PyDict_New());
  py::object cli = oc::getattr(self, s_cli_command);
  oc::check(PyDict_SetItem(rec.ptr(), s_command_key, cli.ptr()));
  py::object kw = oc::steal(PyDict_New());
  PyObject *k, *v;
  Py_ssize_t pos = 0;
  // 'output' is left out of the recorded keywords because it has a field of its own in the record.
  while (PyDict_Next(kwargs.ptr(), &pos, &k, &v)) {
    int same = oc::check(PyObject_RichCompareBool(k, s_output, Py_EQ));
    if (!same) oc::check(PyDict_SetItem(kw.ptr(), k, v));
  }
  oc::check(PyDict_SetItem(rec.ptr(), s_kwargs_key, kw.ptr()));
  PyObject* out = PyDict_GetItemWithError(kwargs.ptr(), s_output);
  if (!out && PyErr_Occurred()) throw py::error_already_set();
  // A call without `output` is recorded with None.
  oc::check(PyDict_SetItem(rec.ptr(), s_output_key, out ? out : Py_None));
  py::object lst = oc::steal(Py_BuildValue("[O]", rec.ptr()));
  oc::setattr(self, s_raw_output, lst.ptr());
}

// Only these three spellings turn the mode on; 'TRUE' or 'yes' counts as off, like an unset
// variable. h_parse asks on each call that does not pass warn_unsupported_keys, so a change in the
// environment takes effect at the next parse.
bool env_mode() {
  const char* v = std::getenv("ORVANEPARSER_WARN_UNSUPPORTED_KEYS");
  if (!v) return false;
  std::string s(v);
  return s == "True" || s == "true" || s == "1";
}

py::object call_kw(PyObject* fn, py::dict kwargs) {
  py::object empty = oc::steal(PyTuple_New(0));
  // PyObject_Call takes null for no keywords.
  return oc::steal(PyObject_Call(fn, empty.ptr(), PyDict_GET_SIZE(kwargs.ptr()) ? kwargs.ptr() : nullptr));
}

// The class is looked up through the vantor module when an error has to be tested, not at import.
bool is_subcommand_failure(py::error_already_set& e) {
  py::object core = oc::getattr(g_vantor.get(), OC_STR("core"));
  py::object errors = oc::getattr(core, OC_STR("errors"));
  py::object cls = oc::getattr(errors, OC_STR("SubCommandFailure"));
  return e.matches(cls);
}

// One call of parse: the contexts run in order, each output validated and,
// while keys are missing, merged with the next one's; then key selection,
// the type check and key tracing.
struct ParseRun {
  // me, ignore_update and name are plain pointers that hold no reference, so a ParseRun must not
  // outlive the h_parse call that filled it.
  PyObject* me;
  py::dict kwargs;
  py::object mode;
  PyObject* ignore_update;
  py::object ctx, ctx_list;
  Py_ssize_t nctx = 0;
  // The result so far: raw after run_context, then replaced by the validated form, then by the
  // selected keys.
  py::object output;
  Py_ssize_t index = 0;
  PyObject* name = nullptr;  // borrowed from ctx_list
  // Paths reported missing by the contexts that handed over. select_keys falls back on them when
  // the caller selected nothing.
  py::object missing_keys_list = oc::steal(PyList_New(0));

  // The output of context `index` (merged into the previous ones after the first).
  void run_context() {
    // Goes through the parser's own call_parser attribute, so a subclass can override how context
    // methods are found.
    py::object method = oc::steal(PyObject_CallMethodOneArg(me, s_call_parser, name));
    if (index == 0) {
      try {
        output = call_kw(method.ptr(), kwargs);
      } catch (py::error_already_set& e) {
        // Only the first context turns a SubCommandFailure into InvalidCommandError, with the
        // failure as its cause. In a later context it leaves parse unchanged.
        if (!is_subcommand_failure(e)) throw;
        py::object cause = oc::caught(e);
        oc::raise_from(g_InvalidCommandError.get(), cause);
      }
    } else {
      // Each later context gets the same keywords as the first; its result goes second into
      // merge_dict, after the output gathered so far.
      py::object fresh = call_kw(method.ptr(), kwargs);
      py::dict mkw;
      mkw[py::handle(s_ignore_update)] = oc::borrow(ignore_update);
      output = oc::steal(PyObject_Call(g_merge_dict.get().ptr(), py::make_tuple(output, fresh).ptr(), mkw.ptr()));
    }
    // Mirrored on the parser because check_type reads it from there.
    oc::setattr(me, s_parsed_output, output.ptr());
  }

  // Validate the output against the parser's schema; true when the contexts
  // stop here (no schema, or it validated), false to hand over to the next.
  bool validated() {
    py::object schema = oc::getattr(me, s_schema);
    // An empty or None schema accepts whatever the context returned and leaves schema_validated
    // untouched.
    if (!oc::truth(schema.ptr())) return true;
    try {
      py::object node = oc::steal(PyObject_CallOneArg(g_Schema.get().ptr(), schema.ptr()));
      py::object command = oc::getattr(me, s_command);
      // The first two are the receiver and the positional output, which is why the count is 2. The
      // other two are matched by position with the names in kw_validate, so the orders must agree.
      PyObject* args[4] = {node.ptr(), output.ptr(), command.ptr(), mode.ptr()};
      // If validate raises, the assignment does not happen and `output` keeps the unvalidated
      // result, which the next context is then merged with.
      output = oc::steal(PyObject_VectorcallMethod(s_validate, args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                             kw_validate));
      oc::setattr(me, s_parsed_output, output.ptr());
      oc::setattr(me, s_schema_validated, Py_True);
      return true;
    } catch (py::error_already_set& e) {
      // These two leave unchanged. They have to be tested before the general case below, which
      // would wrap them in a plain Exception.
      if (e.matches(g_SchemaEmptyParserError.get()) || e.matches(g_SchemaUnsupportedKeyError.get()))
        throw;
      if (e.matches(g_SchemaMissingKeyError.get())) {
        // Returns only when another context is left to try; after the last one it raises.
        hand_over(e);
        return false;
      }
      // KeyboardInterrupt, SystemExit and others outside Exception are not wrapped.
      if (!e.matches(PyExc_Exception)) throw;
      py::object cause = oc::caught(e);
      py::object cn = class_name(me);
      py::object msg = oc::steal(PyUnicode_FromFormat("Parser %S schema checking failed", cn.ptr()));
      oc::raise_from(oc::steal(PyObject_CallOneArg(PyExc_Exception, msg.ptr())), cause);
    }
  }

  // Missing keys: noted, and re-raised after the last context.
  void hand_over(py::error_already_set& e) {
    py::object err = oc::caught(e);
    // The parser is attached before a possible re-raise, so whoever catches the error can reach
    // it.
    oc::setattr(err.ptr(), s_parser, me);
    py::object p = oc::getattr(err.ptr(), s_path);
    // A path missing in several contexts is listed once.
    if (!oc::check(PySequence_Contains(missing_keys_list.ptr(), p.ptr())))
      oc::check(PyList_Append(missing_keys_list.ptr(), p.ptr()));
    // With one context the first missing key is final. With two, index 0 logs and goes on, and
    // index 1 raises. This also keeps `index + 1` below inside the list.
    if (index == nctx - 1) oc::reraise(e);
    py::object msg = oc::steal(PyUnicode_FromFormat(
        "Context '%S' did not satisfy all the schema keys checking now with '%S'", name,
        PyList_GET_ITEM(ctx_list.ptr(), index + 1)));
    oc::steal(PyObject_CallMethodOneArg(g_logger.get().ptr(), s_info, msg.ptr()));
  }

  // The selected keys (or the missing ones) kept from the output.
  void select_keys(PyObject* selected_keys) {
    py::object keys;
    // Keys given by the caller take precedence over the missing ones. With neither, the output is
    // returned whole.
    if (oc::truth(selected_keys)) keys = oc::borrow(selected_keys);
    else if (PyList_GET_SIZE(missing_keys_list.ptr())) keys = missing_keys_list;
    if (!keys || !oc::truth(keys.ptr())) return;
    try {
      py::object meth = oc::getattr(me, s_parse_selected_keys);
      py::object args = py::make_tuple(keys, output);
      // the call's keywords, less `output`, which goes by position here
      py::object kw = oc::steal(PyDict_Copy(kwargs.ptr()));
      // Passing `output` both by position and by keyword would raise TypeError. Only the copy is
      // changed, so run.kwargs keeps it.
      if (oc::check(PyDict_Contains(kw.ptr(), s_output))) oc::check(PyDict_DelItem(kw.ptr(), s_output));
      output = oc::steal(PyObject_Call(meth.ptr(), args.ptr(), kw.ptr()));
    } catch (py::error_already_set& e) {
      // Other errors from the selection, such as a TypeError, are not handled here and leave parse
      // as they are.
      if (!e.matches(g_ParseSelectedKeysException.get())) throw;
      py::object caught = oc::caught(e);
      bool validated = oc::truth(oc::attr_or_none(me, "schema_validated"));
      oc::setattr(me, s_schema_not_validated, validated ? Py_False : Py_True);
      long lhs = (validated ? 0L : 1L) & (long)index;
      py::object last = oc::borrow(PyList_GET_ITEM(ctx_list.ptr(), nctx - 1));
      py::object pos = oc::steal(PyObject_CallMethodOneArg(ctx.ptr(), oc::intern("index"), last.ptr()));
      py::object lhs_o = oc::steal(PyLong_FromLong(lhs));
      if (oc::check(PyObject_RichCompareBool(lhs_o.ptr(), pos.ptr(), Py_EQ))) {
        // h_parse_selected_keys stored this key just before it raised. The KeyError is raised in
        // the context of that exception, so both appear in the traceback.
        py::object km = oc::getattr(me, s_key_unmatched);
        py::object msg = oc::steal(PyUnicode_FromFormat(
            "The selected key '%S' is not found in parser output, key selection failed", km.ptr()));
        oc::raise_in_context(oc::steal(PyObject_CallOneArg(PyExc_KeyError, msg.ptr())), caught);
      }
    }
  }

  void check_type() {
    py::object parsed = oc::getattr(me, s_parsed_output);
    // Looks at the parser's parsed_output, which select_keys does not update, so the type is
    // checked on the output before selection. None and empty results pass whatever their type, and
    // dict subclasses are accepted.
    if (oc::truth(parsed.ptr()) && !PyDict_Check(parsed.ptr())) {
      py::object ptype = oc::steal(PyObject_Str((PyObject*)Py_TYPE(parsed.ptr())));
      py::object msg = oc::steal(PyUnicode_FromFormat(
          "Output of parser '%S'.'%S' is of type '%U' while the parser output should be a 'dict'.",
          me, name, ptype.ptr()));
      oc::raise_arg(PyExc_TypeError, msg);
    }
  }

  // The output as a KeyTrail tree while key tracing is on.
  py::object result() {
    py::object traceable = oc::getattr(T_Harvester, s_key_traceable);
    if (!oc::truth(traceable.ptr())) return output;
    py::object mod = oc::getattr(me, s_module);
    py::object cn = class_name(me);
    // The record is kept under 'module.Class', so all instances of one parser class share an
    // entry.
    py::object pname = oc::steal(PyUnicode_FromFormat("%S.%S", mod.ptr(), cn.ptr()));
    py::object tracer = oc::getattr(g_KeyTrail.get().ptr(), s_tracer);
    int has = oc::check(PySequence_Contains(tracer.ptr(), pname.ptr()));
    // The set is created at the first traced parse of a class. Later parses keep the existing one,
    // so key usage adds up over them.
    if (!has) {
      py::object empty = oc::steal(PySet_New(nullptr));
      oc::check(PyObject_SetItem(tracer.ptr(), pname.ptr(), empty.ptr()));
    }
    py::object convert = oc::getattr(g_KeyTrail.get().ptr(), oc::intern("convert"));
    return oc::call(convert, {output, pname});
  }
};

// Control goes through run_context and validated for each context until one is accepted, then
// through select_keys, check_type and result. An error in one of these leaves at once, and the
// restorer still puts the device's execute back.
py::object h_parse(py::handle self, oc::Args& a) {
  ParseRun run;
  run.me = self.ptr();
  PyObject* selected_keys = a.raw(0);
  run.ignore_update = a.raw(2);
  PyObject* warn = a.raw(3);
  // Copied because 'raw_data' is removed below; the caller's keywords stay as they were.
  run.kwargs = py::reinterpret_steal<py::dict>(oc::check(PyDict_Copy(a.varkw().ptr())));

  // None leaves the choice to the environment. An explicit value is passed on to validate as
  // given, even False.
  run.mode = warn == Py_None ? oc::borrow(env_mode() ? Py_True : Py_False) : oc::borrow(warn);

  PyObject* raw = PyDict_GetItemWithError(run.kwargs.ptr(), s_raw_data);
  if (!raw && PyErr_Occurred()) throw py::error_already_set();
  py::object raw_data = raw ? oc::borrow(raw) : oc::borrow(Py_False);
  // Removed before the contexts run, since their methods receive all remaining keywords and would
  // otherwise be given this one too.
  if (raw) oc::check(PyDict_DelItem(run.kwargs.ptr(), s_raw_data));
  // Must live until the end of the function: its destructor is what unwraps execute, on a normal
  // return as well as on an exception. It is declared before the wrapper is installed for that
  // reason.
  ExecuteRestore restore;
  if (oc::truth(raw_data.ptr())) setup_raw_data(run.me, run.kwargs, restore);

  run.ctx = oc::getattr(run.me, s_context);
  // A list of its own, so run.name stays valid even if a context method replaces or changes the
  // parser's `context`.
  run.ctx_list = oc::steal(PySequence_List(run.ctx.ptr()));
  run.nctx = PyList_GET_SIZE(run.ctx_list.ptr());
  // A parser built with an empty context list runs nothing and gives None.
  if (run.nctx == 0) return py::none();
  for (run.index = 0; run.index < run.nctx; ++run.index) {
    run.name = PyList_GET_ITEM(run.ctx_list.ptr(), run.index);
    run.run_context();
    // Leaves index and name at the accepted context; select_keys uses the index and check_type
    // puts the name in its message.
    if (run.validated()) break;
  }
  if (run.index == run.nctx) run.index = run.nctx - 1;
  run.select_keys(selected_keys);
  run.check_type();
  return run.result();
}

// The same object that result() writes to, so a reader of Harvester.tracer sees the live record,
// not a copy.
py::object tracer_get(py::handle, oc::Args&) {
  return oc::getattr(g_KeyTrail.get().ptr(), s_tracer);
}

// classproperty.__get__: the getter bound to the owner class, called.
py::object cp_get(py::handle self, oc::Args& a) {
  py::object fget = oc::getattr(self.ptr(), oc::intern("fget"));
  PyObject* owner = a.raw(1);
  // __get__ may be called with an instance alone; its type then serves as the owner.
  if (owner == Py_None) owner = (PyObject*)Py_TYPE(a.raw(0));
  // The getter is a classmethod object, which cannot be relied on as a plain callable. Binding it
  // to the owner first yields a function that needs no arguments.
  py::object bound = oc::call_method(fget, OC_STR("__get__"), {py::none(), owner});
  return oc::steal(PyObject_CallNoArgs(bound.ptr()));
}

// ---------------------------------------------------------------- hooks

py::object enable_key_usage_trace(py::handle, oc::Args&) {
  // Written on the base class, which result() reads at the end of each parse, so it takes effect
  // for existing parsers too.
  oc::setattr(T_Harvester, s_key_traceable, Py_True);
  return py::none();
}

py::object log_key_usage_trace(py::handle, oc::Args&) {
  py::object title = oc::steal(PyUnicode_FromString("Harvester Key Usage"));
  py::object b = oc::steal(PyObject_CallOneArg(g_banner.get().ptr(), title.ptr()));
  oc::steal(PyObject_CallMethodOneArg(g_logger.get().ptr(), s_info, b.ptr()));
  // Goes through the classproperty on Harvester and so ends in tracer_get.
  py::object tracer = oc::getattr(T_Harvester, s_tracer);
  py::object text = oc::steal(PyObject_CallOneArg(g_pformat.get().ptr(), tracer.ptr()));
  oc::steal(PyObject_CallMethodOneArg(g_logger.get().ptr(), s_info, text.ptr()));
  return py::none();
}

// ---------------------------------------------------------------- Tcl loader

// The elements of a Tcl list text.
std::vector<std::string> tcl_list(const std::string& s) {
  // Handles three forms of element. For {a b} "c d" e the result is 'a b', 'c d' and 'e'. An
  // element that is never closed ends with the text, and what was read of it is kept.
  std::vector<std::string> out;
  size_t i = 0, n = s.size();
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (i < n) {
    while (i < n && space(s[i])) ++i;
    // Trailing white space ends the list here without adding an empty element.
    if (i >= n) break;
    std::string el;
    if (s[i] == '{') {
      int depth = 1;
      ++i;
      while (i < n && depth) {
        // Inside braces an escaped character is kept together with its backslash, and an escaped
        // brace does not change the depth.
        if (s[i] == '\\' && i + 1 < n) {
          el += s[i];
          el += s[i + 1];
          i += 2;
          continue;
        }
        if (s[i] == '{') ++depth;
        // The brace that closes the element is dropped, while inner ones are kept: {a {b c}} gives
        // 'a {b c}'.
        if (s[i] == '}' && --depth == 0) break;
        el += s[i++];
      }
      ++i;
    } else if (s[i] == '"') {
      ++i;
      while (i < n && s[i] != '"') {
        // Unlike in braces, the backslash itself is dropped and the character after it is taken as
        // it is, so an escaped quote does not end the element.
        if (s[i] == '\\' && i + 1 < n) ++i;
        el += s[i++];
      }
      ++i;
    } else {
      while (i < n && !space(s[i])) {
        if (s[i] == '\\' && i + 1 < n) ++i;
        el += s[i++];
      }
    }
    // Reached for empty elements too, so {} adds an empty string.
    out.push_back(el);
  }
  return out;
}

// `s` as one Tcl word: every character Tcl would interpret is escaped.
std::string tcl_word(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (std::string(" \t\n\r\"{}[]$;\\").find(c) != std::string::npos) out += '\\';
    out += c;
  }
  // An empty string needs the braces, since it would otherwise vanish from the command.
  return out.empty() ? "{}" : out;
}

// The text must be valid UTF-8, as it is decoded into a Python string. The bridge is looked up at
// each call, so a missing `tcl` shows up here and not when the module is imported.
py::object tcl_eval(const std::string& text) {
  py::object tcl = g_tcl();
  py::object t = oc::steal(PyUnicode_FromStringAndSize(text.data(), (Py_ssize_t)text.size()));
  return oc::steal(PyObject_CallMethodOneArg(tcl.ptr(), s_eval, t.ptr()));
}

// self is the `pkgrequire` text bound by tclparser_call. The decorated function is returned
// unchanged on each path that does not raise.
py::object evaluation_body(py::handle self, oc::Args& a) {
  PyObject* function = a.raw(0);
  py::object guard = g_tclparser();
  // Only the presence of `ran` counts, not its value.
  int has = PyObject_HasAttr(guard.ptr(), s_ran);
  if (has) return oc::borrow(function);
  // Set before the work starts, so the load is attempted once even if a step below raises.
  oc::setattr(guard.ptr(), s_ran, Py_True);
  py::object environ = oc::getattr(g_os.get().ptr(), oc::intern("environ"));
  std::string dir;
  // DORVEX_SHARED takes precedence and is used as given, without a directory check. Only a
  // KeyError counts as unset; other errors are passed on.
  PyObject* shared = PyObject_GetItem(environ.ptr(), oc::intern("DORVEX_SHARED"));
  if (shared) {
    dir = py::str(py::handle(shared));
    Py_DECREF(shared);
  } else {
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
    PyErr_Clear();
    // The fallback is the dorvex-shared directory below KELMAT: with KELMAT=/opt/k it is
    // /opt/k/dorvex-shared, which must exist as a directory.
    PyObject* root = PyObject_GetItem(environ.ptr(), oc::intern("KELMAT"));
    if (!root) {
      if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
      PyErr_Clear();
      oc::raise_arg(PyExc_KeyError,
                    py::str("'KELMAT' and 'DORVEX_SHARED'                               are not "
                            "defined under user environ"));
    }
    py::object rooto = oc::steal(root);
    py::object ospath = oc::getattr(g_os.get().ptr(), oc::intern("path"));
    py::object joined = oc::call_method(ospath, OC_STR("join"), {rooto, py::str("dorvex-shared")});
    py::object isdir = oc::call_method(ospath, OC_STR("isdir"), {joined});
    if (!oc::truth(isdir.ptr())) {
      py::object msg = oc::steal(PyUnicode_FromFormat("%S is not an accessible path", joined.ptr()));
      oc::raise_arg(PyExc_ValueError, msg);
    }
    dir = py::str(joined);
  }
  py::object current = tcl_eval("set auto_path");
  std::string cur = py::str(current);
  // Whole elements are compared, not substrings, so /opt/ab in the list is not taken for /opt/a.
  for (const std::string& el : tcl_list(cur))
    if (el == dir) return oc::borrow(function);
  // Escaping keeps a directory with spaces as a single entry of auto_path.
  tcl_eval("lappend ::auto_path " + tcl_word(dir));
  // Evaluated after the directory has been added, so that Tcl can search it when the script asks
  // for a package.
  py::object pkg = oc::steal(PyObject_CallMethodOneArg(g_tcl.get().ptr(), s_eval, self.ptr()));
  return oc::borrow(function);
}

// Only builds the decorator, with `pkgrequire` bound as its self. Nothing is loaded until that
// decorator is applied to a function.
py::object tclparser_call(py::handle, oc::Args& a) {
  return oc::function<evaluation_body>("evaluation", "function",
                                       "Loads the Tcl parser library once; returns `function`.",
                                       "tclparser.<locals>.evaluation", a[0],
                                       "orvane.harvester._harvester");
}

// ---------------------------------------------------------------- module entry steps

void intern_names() {
  s_device = oc::intern("device");
  s_context = oc::intern("context");
  s_parsed_output = oc::intern("parsed_output");
  s_schema = oc::intern("schema");
  s_command = oc::intern("command");
  s_schema_validated = oc::intern("schema_validated");
  s_schema_not_validated = oc::intern("schema_not_validated");
  s_key_unmatched = oc::intern("key_unmatched");
  s_raw_output = oc::intern("raw_output");
  s_execute = oc::intern("execute");
  s_connected = oc::intern("connected");
  s_cli_command = oc::intern("cli_command");
  s_CONTEXT_LIST = oc::intern("CONTEXT_LIST");
  s_key_traceable = oc::intern("key_traceable");
  s_parser = oc::intern("parser");
  s_path = oc::intern("path");
  s_call_parser = oc::intern("call_parser");
  s_parse_selected_keys = oc::intern("parse_selected_keys");
  s_validate = oc::intern("validate");
  s_tracer = oc::intern("tracer");
  s_ran = oc::intern("ran");
  s_eval = oc::intern("eval");
  s_info = oc::intern("info");
  s_raw_data = oc::intern("raw_data");
  s_output = oc::intern("output");
  // These record keys repeat the text of s_command and s_output above but are separate variables,
  // used for the fields of a raw-data record rather than for attributes and keywords.
  s_kwargs_key = oc::intern("kwargs");
  s_command_key = oc::intern("command");
  s_output_key = oc::intern("output");
  s_ignore_update = oc::intern("ignore_update");
  s_module = oc::intern("__module__");
  s_name = oc::intern("__name__");
  // release() gives up ownership without dropping the reference, so the tuple lives as long as the
  // process.
  kw_validate = py::make_tuple(py::str("command"), py::str("warn_unsupported_keys")).release().ptr();
}

// The module globals read at each use: the schema classes, KeyTrail, the
// platform helpers, the exception classes and the optional Tcl bridge.
void bind_imports(py::module_& m) {
  m.attr("os") = py::module_::import("os");
  // Each import is first set as a module attribute and then bound by name, because the Global
  // reads it from the module. Replacing the attribute therefore changes what the functions here
  // use.
  g_os.bind(m, "os");
  m.attr("pformat") = py::module_::import("pprint").attr("pformat");
  g_pformat.bind(m, "pformat");
  m.attr("logger") = py::module_::import("logging").attr("getLogger")(m.attr("__name__"));
  g_logger.bind(m, "logger");
  py::module_ conf = py::module_::import("orvane.harvester.util.conformity");
  // 'Any' is only made available on the module; no Global is bound to it here.
  for (const char* n : {"Schema", "Path", "Any"}) m.attr(n) = conf.attr(n);
  g_Schema.bind(m, "Schema");
  g_Path.bind(m, "Path");
  m.attr("KeyTrail") = oc::import_attr("orvane.harvester.util.keytrail", "KeyTrail");
  g_KeyTrail.bind(m, "KeyTrail");
  m.attr("merge_dict") = oc::import_attr("orvane.harvester.util", "merge_dict");
  g_merge_dict.bind(m, "merge_dict");
  m.attr("ListDict") = oc::import_attr("kestro.datastructures", "ListDict");
  g_ListDict.bind(m, "ListDict");
  m.attr("banner") = oc::import_attr("kestro.log.utils", "banner");
  g_banner.bind(m, "banner");
  m.attr("vantor") = py::module_::import("vantor");
  // Importing a package does not by itself load its submodules; this makes vantor.core.errors
  // reachable for is_subcommand_failure.
  py::module_::import("vantor.core.errors");
  g_vantor.bind(m, "vantor");
  py::module_ ex = py::module_::import("orvane.harvester.util.exceptions");
  struct {
    const char* name;
    oc::Global* g;
  } excs[] = {{"SchemaEmptyParserError", &g_SchemaEmptyParserError},
              {"SchemaMissingKeyError", &g_SchemaMissingKeyError},
              {"ParseSelectedKeysException", &g_ParseSelectedKeysException},
              {"InvalidCommandError", &g_InvalidCommandError},
              {"SchemaUnsupportedKeyError", &g_SchemaUnsupportedKeyError}};
  // Both steps use the same name, so the attribute and its Global cannot drift apart when a class
  // is added to the table.
  for (auto& e : excs) {
    m.attr(e.name) = ex.attr(e.name);
    e.g->bind(m, e.name);
  }
  {
    // from kestro import tcl -- the Tcl bridge is optional
    py::object fromlist = py::make_tuple(py::str("tcl"));
    // The non-empty fromlist makes the import system load kestro.tcl if it is a submodule not yet
    // imported.
    PyObject* pkg = PyImport_ImportModuleLevel("kestro", nullptr, nullptr, fromlist.ptr(), 0);
    PyObject* tcl = pkg ? PyObject_GetAttrString(pkg, "tcl") : nullptr;
    Py_XDECREF(pkg);
    if (tcl) {
      m.attr("tcl") = oc::steal(tcl);
    } else {
      // Whatever went wrong is dropped, and the module loads without a `tcl` attribute.
      PyErr_Clear();
    }
  }
  // Bound even when the import failed, since the name is read only when Tcl code is evaluated.
  g_tcl.bind(m, "tcl");
}

// classproperty, Harvester, the key-usage hooks and the Tcl parser factory.
void define_classes(py::module_& m) {
  py::object builtins = py::module_::import("builtins");
  // Derives from property, which supplies the `fget` that cp_get reads; only __get__ is replaced,
  // so that reading on the class also runs the getter.
  oc::Class cp(m, "classproperty", py::make_tuple(builtins.attr("property")),
               "A read-only property read on the class as well as on instances; its getter is a "
               "class method.");
  cp.def<cp_get>("__get__", "obj, type_=None");
  py::object classproperty = cp.finish();

  oc::Class h(m, "Harvester", py::make_tuple(builtins.attr("object")),
              "Base class of device-output parsers: runs the context methods in order, validates "
              "their output against `schema` and returns the parsed dictionary.");
  // Defaults that subclasses override. A schema of None makes validated accept any output, and
  // CONTEXT_LIST limits the names h_init takes.
  h.set("schema", py::none())
      .set("command", py::none())
      .set("key_traceable", py::bool_(false))
      .set("CONTEXT_LIST", py::make_tuple("cli", "xml", "yang", "rest"))
      .set("DEFAULT_CONTEXT", py::str("cli"))
      .def<h_init>("__init__", "device=None, *, context='cli', **kwargs")
      .def<h_call_parser>("call_parser", "context", "The context method named `context`.")
      .def<h_parse_selected_keys>("parse_selected_keys", "selected_keys, output, **kwargs",
                                  "The leaves of `output` whose key paths match a selected key.")
      .def<h_parse>("parse",
                    "*, selected_keys=None, context=None, ignore_update=True, "
                    "warn_unsupported_keys=None, **kwargs",
                    "Run the contexts, validate and return the parsed output.");
  py::object getter = oc::function<tracer_get>("tracer", "cls", "The key-usage record.",
                                               "Harvester.tracer", m, "orvane.harvester._harvester");
  // The classmethod wrapper is what lets cp_get bind the getter to the owner class.
  py::object cm = builtins.attr("classmethod")(getter);
  h.set("tracer", classproperty(cm));
  py::object Harvester = h.finish();
  T_Harvester = Harvester.ptr();

  oc::def_function<enable_key_usage_trace>(m, "enable_key_usage_trace", "section",
                                           "Turn key-usage tracing on for every parser.");
  oc::def_function<log_key_usage_trace>(m, "log_key_usage_trace", "section",
                                        "Log the key-usage record.");

  // tclparser keeps its `ran` guard as an attribute, so it is an object
  oc::Class tp(m, "_TclParserFactory", py::make_tuple(builtins.attr("object")));
  tp.def<tclparser_call>("__call__", "pkgrequire",
                         "Decorator factory: the first decoration loads the Tcl parser library "
                         "and evaluates `pkgrequire`.");
  py::object factory = tp.create();
  // The name `tclparser` refers to an instance, not to the class. evaluation_body finds this same
  // instance through g_tclparser and keeps `ran` on it.
  m.attr("tclparser") = factory();
  g_tclparser.bind(m, "tclparser");
}

}  // namespace

OC_MODULE(_harvester, m) {
  // The names come first, since the functions published by define_classes use them as soon as they
  // are called.
  intern_names();
  bind_imports(m);
  define_classes(m);
}
