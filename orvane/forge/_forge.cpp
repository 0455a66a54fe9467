// Parser generator front end: show-command output from a device, the output
// cache or the caller, handed to the forge engine to check, fill or tabulate
// attribute values.
#include <oc/oc.hpp>

#include <string>
#include <unordered_map>

namespace py = pybind11;

namespace {

// Each is bound by bind_globals to the module attribute of the given name and called with () to
// get the object.
oc::Global g_tcl, g_core, g_logger, g_re, g_glb_regex_tags, g_get_os_type, g_showCmdCache, g_Device;
PyObject* g_itemgetter0 = nullptr;
PyObject* g_tabular_base = nullptr;  // core.column_table_result_core_t when the class was made

py::object str_of(py::handle o) { return oc::steal(PyObject_Str(o.ptr())); }
// Fetched from the engine module on each call. The mapping holds, by device name, the text to be
// parsed next.
py::object text_to_parse() { return oc::getattr(g_core(), OC_STR("text_to_parse")); }

// Joins with an empty separator. The parts must already be text, since PyUnicode_Join does not
// convert, hence the str_of calls at the call sites.
py::object concat(std::initializer_list<py::handle> parts) {
  py::list l;
  for (py::handle p : parts) {
    oc::poll_signals();
    l.append(p);
  }
  return oc::steal(PyUnicode_Join(OC_STR(""), l.ptr()));
}

// ------------------------------------------------------------------ small functions

py::object isstr(py::handle, oc::Args& a) { return py::bool_(PyUnicode_Check(a.raw(0))); }

py::object extend(py::handle, oc::Args& a) {
  oc::getattr(g_core(), OC_STR("extend"))(a[0], a[1], a[2]);
  return py::none();
}

py::object extend_markup(py::handle, oc::Args& a) {
  oc::getattr(g_core(), OC_STR("extend_markup"))(a[0]);
  return py::none();
}

// The OS of a connected device: its `os`, else the Tcl bridge's answer for
// the connection handle, else "unknown".
py::object os_of(py::handle device, py::handle conn) {
  // An `os` attribute wins even when the connection has a handle, and its value is returned as it
  // stands, without lowercasing.
  if (PyObject_HasAttr(device.ptr(), OC_STR("os"))) return oc::getattr(device, OC_STR("os"));
  if (!PyObject_HasAttr(conn.ptr(), OC_STR("handle"))) return py::str("unknown");
  try {
    // Sends "<handle> get_os_type" to the Tcl interpreter; the answer is lowercased.
    py::object cmd = py::str("{} get_os_type").attr("format")(oc::getattr(conn, OC_STR("handle")));
    py::object answer = oc::getattr(g_tcl(), OC_STR("eval"))(cmd);
    return answer.attr("lower")();
  } catch (py::error_already_set& e) {
    // Any Python error from the bridge is replaced by one Exception saying that the device has no
    // `os`, with the first error kept as its context.
    py::object cause = oc::caught(e);
    py::object msg = py::str("'%s' doesn't have 'os'").attr("__mod__")(str_of(device));
    oc::raise_in_context(oc::make_exc(py::handle(PyExc_Exception), msg), cause);
  }
}

py::object get_os_type(py::handle, oc::Args& a) {
  py::handle device = a[0], alias = a[1];
  // A true alias names the device attribute that holds the connection; without one the device is
  // its own connection.
  py::object conn = oc::truth(alias) ? oc::steal(PyObject_GetAttr(device.ptr(), str_of(alias).ptr()))
                                 : py::reinterpret_borrow<py::object>(device);
  try {
    // First tries is_connected as a method taking `alias`. A TypeError is read as "this device has
    // no such method", for example because is_connected is a plain bool, and leads to the
    // attribute form below. os_of runs inside the same try, so a TypeError raised there takes that
    // path too.
    py::dict kw;
    kw["alias"] = alias;
    py::object connected = oc::steal(
        PyObject_Call(oc::getattr(device, OC_STR("is_connected")).ptr(), py::tuple().ptr(), kw.ptr()));
    if (!oc::truth(connected)) return py::str("unknown");
    return os_of(device, conn);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_TypeError)) throw;
  }
  // Devices of the second kind may only have a hostname. It is stored on the device as `name`,
  // because the rest of the module files output under device.name.
  if (!PyObject_HasAttr(device.ptr(), OC_STR("name")))
    py::setattr(device, OC_STR("name"), oc::getattr(device, OC_STR("hostname")));
  // Here is_connected is read for its truth and not called.
  if (!oc::truth(oc::getattr(device, OC_STR("is_connected")))) return py::str("unknown");
  return os_of(device, conn);
}

// ------------------------------------------------------------------ CmdCache

py::object refresh_cache(py::handle self, oc::Args& a) {
  // Runs the command on the connection and files the output twice under the device's name: in the
  // engine's text mapping, ready for parsing, and in this object's cache, for later checks on the
  // same device. The cache has one entry per device, so output of a different command replaces it.
  py::handle obj = a[0];
  py::object core = g_core();
  // The command is looked up by OS and key, so the `show_command` argument is a key into the
  // engine's tables rather than the text sent to the device.
  py::object cmd =
      oc::getattr(core, OC_STR("_get_show_command"))(oc::getattr(obj, OC_STR("_device_os")), a[1]);
  py::object device = oc::getattr(obj, OC_STR("_device"));
  py::object alias = oc::getattr(obj, OC_STR("_device_conn_alias"));
  py::object conn =
      oc::truth(alias) ? oc::steal(PyObject_GetAttr(device.ptr(), str_of(alias).ptr())) : device;
  py::object out = oc::call_method(conn, OC_STR("execute"), {cmd});
  py::object name = oc::getattr(device, OC_STR("name"));
  py::object texts = text_to_parse();
  oc::check(PyObject_SetItem(texts.ptr(), name.ptr(), out.ptr()));
  // check_parse sets this flag to True after a failed check to force a new run. Having now run the
  // command, the object returns to the setting it was built with.
  py::setattr(obj, OC_STR("_refresh_cache"), oc::getattr(obj, OC_STR("_refresh_cache_init")));
  py::object stored = oc::steal(PyObject_GetItem(texts.ptr(), name.ptr()));
  oc::check(PyObject_SetItem(oc::getattr(self, OC_STR("cache")).ptr(), name.ptr(), stored.ptr()));
  return py::none();
}

// Fill the engine's text slot of the object's device: the caller's output,
// a fresh run, or the cached output (a run when there is none).
void load_text(py::handle obj, py::handle given) {
  // The sources are tried in a fixed order: given text, a forced refresh, the cache, then a run.
  // Empty given text is false and so falls through to the device or the cache. In each case the
  // text ends up in the engine's slot for the device name, which is where the parser is told to
  // look.
  py::object name = oc::getattr(oc::getattr(obj, OC_STR("_device")), OC_STR("name"));
  py::object texts = text_to_parse();
  if (oc::truth(given)) {
    oc::check(PyObject_SetItem(texts.ptr(), name.ptr(), given.ptr()));
    return;
  }
  py::object cache = g_showCmdCache();
  // refresh_cache writes the engine's slot as well as the cache, so nothing is left to copy here.
  if (oc::truth(oc::getattr(obj, OC_STR("_refresh_cache")))) {
    oc::call_method(cache, OC_STR("refresh_cache"), {obj, oc::getattr(obj, OC_STR("_show_command"))});
    return;
  }
  py::object table = oc::getattr(cache, OC_STR("cache"));
  // The cached text is copied back each time because the engine's slot may hold something else by
  // now, such as caller-supplied output or the altered text that tabular_init stores.
  if (oc::check(PySequence_Contains(table.ptr(), name.ptr()))) {
    py::object out = oc::steal(PyObject_GetItem(table.ptr(), name.ptr()));
    oc::check(PyObject_SetItem(texts.ptr(), name.ptr(), out.ptr()));
    return;
  }
  oc::getattr(g_logger(), OC_STR("warning"))(
      "refresh_cache = False but no output found for %s => collect output", name);
  // With nothing cached, the command is run even though refresh was declined; the warning above
  // records it.
  oc::call_method(cache, OC_STR("refresh_cache"), {obj, oc::getattr(obj, OC_STR("_show_command"))});
}

// Device fields shared by the forge classes; returns false when neither a
// device nor output text was given.
bool choose_device(py::handle self, py::handle device, py::handle alias, py::handle output, py::handle os) {
  // A device takes precedence over output: its OS is then detected and the `os` argument is not
  // used. Output alone gets a placeholder Device and the caller's OS.
  if (oc::truth(device)) {
    py::setattr(self, OC_STR("_device"), device);
    py::setattr(self, OC_STR("_device_conn_alias"), alias);
    py::dict kw;
    kw["device"] = device;
    kw["alias"] = alias;
    // Called through the module's name rather than directly, so a replacement for get_os_type is
    // honoured.
    py::setattr(self, OC_STR("_device_os"),
       oc::steal(PyObject_Call(g_get_os_type().ptr(), py::tuple().ptr(), kw.ptr())));
    return true;
  }
  if (oc::truth(output)) {
    // Each such object uses the same device name, so they share one text slot and one cache entry;
    // the last text loaded is the one in place.
    py::setattr(self, OC_STR("_device"), g_Device()("device_name"));
    py::setattr(self, OC_STR("_device_conn_alias"), py::str("any"));
    py::setattr(self, OC_STR("_device_os"), os);
    return true;
  }
  return false;
}

// The text must hold exactly one %s, filled with str(self). For checks this runs check_str on a
// half-built object, which is why that method tests for the attributes it reads.
[[noreturn]] void raise_no_input(py::handle self, const char* text) {
  py::object msg = py::str(text).attr("__mod__")(str_of(self));
  oc::raise_exc(oc::make_exc(py::handle(PyExc_AttributeError), msg));
}

// ------------------------------------------------------------------ oper_check

// Steps shared by the oper_check and oper_fill constructors.
void check_common(py::handle self, py::handle device, py::handle show_command, py::handle pairs,
                  py::handle refresh, py::handle alias, py::handle output, py::handle os) {
  // The parameter defaults to None in the signature because those before it are optional, so its
  // absence has to be detected by hand. It is tested before any field is set.
  if (pairs.is_none()) {
    py::object msg =
        py::str("'%s' missing 1 required positional argument: 'attrvalpairs'").attr("__mod__")(str_of(self));
    oc::raise_exc(oc::make_exc(py::handle(PyExc_TypeError), msg));
  }
  py::setattr(self, OC_STR("raw_cli"), output);
  py::setattr(self, OC_STR("_errors"), py::list());
  py::setattr(self, OC_STR("_show_command"), show_command);
  // Two copies of the setting: the first is the working flag, raised after a failure, and the
  // second is what refresh_cache restores.
  py::setattr(self, OC_STR("_refresh_cache"), refresh);
  py::setattr(self, OC_STR("_refresh_cache_init"), refresh);
  if (!choose_device(self, device, alias, output, os))
    raise_no_input(self, "Neither 'device' nor 'device_output' has been passed when calling '%s'");
}

// The indexes follow the parameter string given in add_classes, so the two must be edited
// together. Pairs are processed last because the OS found by check_common decides their order.
py::object check_init(py::handle self, oc::Args& a) {
  check_common(self, a[0], a[1], a[2], a[3], a[5], a[6], a[7]);
  py::setattr(self, OC_STR("_fill"), py::bool_(false));
  py::setattr(self, OC_STR("_skip"), py::bool_(false));
  py::setattr(self, OC_STR("_negate"), a[4]);
  // Goes through the method so that a subclass may override it, and leaves `reorder` at its
  // default of True.
  oc::call_method(self, OC_STR("process_attrvalpairs"), {a[2], oc::getattr(self, OC_STR("_device_os"))});
  return py::none();
}

py::object process_attrvalpairs(py::handle self, oc::Args& a) {
  py::object pairs = py::reinterpret_borrow<py::object>(a[0]);
  py::list reordered;
  py::object tags = g_glb_regex_tags();
  if (oc::truth(a[2]) && oc::truth(tags)) {
    // Looked up by OS, so an OS without an entry in the tag table raises here instead of skipping
    // the reordering.
    py::object order = oc::steal(PyObject_GetItem(tags.ptr(), a.raw(1)));
    // The pairs are walked once for each tag, so they must be a container that can be iterated
    // repeatedly, not a generator.
    for (py::handle tag : order)
      for (py::handle pair : pairs) {
        oc::poll_signals();
        py::object first = oc::steal(PySequence_GetItem(pair.ptr(), 0));
        if (oc::check(PyObject_RichCompareBool(tag.ptr(), first.ptr(), Py_EQ))) reordered.append(pair);
      }
  }
  // The reordered list is used only if no pair was lost or doubled. With tag order a, b, c, the
  // pairs (c, 1), (a, 2) become (a, 2), (c, 1). Adding (x, 3), which matches no tag, gives two
  // against three, and the caller's order is kept.
  if (PyList_GET_SIZE(reordered.ptr()) == oc::check(PyObject_Length(pairs.ptr()))) pairs = reordered;
  // Looks at the first pair alone and wants an exact tuple; an empty set of pairs is invalid as
  // well.
  bool valid =
      oc::truth(pairs) && Py_IS_TYPE(oc::steal(PySequence_GetItem(pairs.ptr(), 0)).ptr(), &PyTuple_Type);
  if (!valid) {
    // The rejection is recorded, not raised. `_attributes` stays unset, and check_parse and
    // check_str recognise a rejected check by that.
    oc::call_method(self, OC_STR("error"), {py::str("attrvalpairs is invalid {}").attr("format")(pairs)});
    return py::none();
  }
  py::list attributes, values;
  for (py::handle pair : pairs) {
    oc::poll_signals();
    attributes.append(oc::steal(PySequence_GetItem(pair.ptr(), 0)));
    values.append(oc::steal(PySequence_GetItem(pair.ptr(), 1)));
  }
  py::setattr(self, OC_STR("_attributes"), attributes);
  // Both names refer to one list. The parser is handed `_values` and check_str prints
  // `_values_debug`, so a change made in place shows in both.
  py::setattr(self, OC_STR("_values"), values);
  py::setattr(self, OC_STR("_values_debug"), values);
  return py::none();
}

// Negation yields a real bool, whereas without it the argument is returned as it is.
py::object check_result(py::handle self, oc::Args& a) {
  if (oc::truth(oc::getattr(self, OC_STR("_negate")))) return py::bool_(!oc::truth(a[0]));
  return py::reinterpret_borrow<py::object>(a[0]);
}

// Goes through the object's `result` method, so negation and any override apply to both outcomes
// of a parse.
py::object result_of(py::handle self, bool value) {
  return oc::call_method(self, OC_STR("result"), {py::bool_(value)});
}

// A check whose pairs were rejected has no attribute lists: its parse and
// text form fail, and the diagnosis that says why is kept.
[[noreturn]] void raise_rejected(py::handle self) {
  py::object msg =
      py::str("'{}' object has no attribute '_attributes' (its attrvalpairs were rejected)")
          .attr("format")(oc::getattr(oc::getattr(self, OC_STR("__class__")), OC_STR("__name__")));
  oc::raise_exc(oc::make_exc(py::handle(PyExc_AttributeError), msg));
}

py::object check_parse(py::handle self, oc::Args&) {
  if (!PyObject_HasAttr(self.ptr(), OC_STR("_attributes"))) raise_rejected(self);
  // Starts a new diagnosis for this run, so repeated tests do not pile up old messages.
  py::setattr(self, OC_STR("_errors"), py::list());
  py::object core = g_core();
  py::object os = oc::getattr(self, OC_STR("_device_os"));
  py::object attributes = oc::getattr(self, OC_STR("_attributes"));
  py::object get_regex = oc::getattr(core, OC_STR("_get_regex"));
  // All attributes must have a regular expression before any output is fetched, which spares the
  // device a useless command. This False is returned directly and not through `result`, so a
  // negated check gets False here too.
  for (py::handle attr : attributes) {
    oc::poll_signals();
    if (!oc::truth(get_regex(os, attr))) {
      oc::getattr(g_logger(), OC_STR("warning"))("No regular expression defined for attribute %s", attr);
      return py::bool_(false);
    }
  }
  // Must come before the parser is built: the parser gets the device name, not the text.
  load_text(self, oc::getattr(self, OC_STR("raw_cli")));
  py::object device = oc::getattr(self, OC_STR("_device"));
  py::object name = oc::getattr(device, OC_STR("name"));
  py::object values = oc::getattr(self, OC_STR("_values"));
  py::object parser = oc::getattr(core, OC_STR("_parser_gen_t"))(
      os, attributes, values, oc::getattr(self, OC_STR("_fill")), name, oc::getattr(self, OC_STR("_skip")));
  py::object out = oc::call_method(parser, OC_STR("_parser_validate"));
  // The engine returns (success, per-attribute findings, message). The length is checked first
  // because the item macros below do no bounds checking.
  py::object triple = oc::steal(PySequence_Tuple(out.ptr()));
  if (PyTuple_GET_SIZE(triple.ptr()) != 3)
    oc::raise(PyExc_ValueError, "expected 3 values from _parser_validate, got " +
                                    std::to_string(PyTuple_GET_SIZE(triple.ptr())));
  py::object validate = oc::borrow(PyTuple_GET_ITEM(triple.ptr(), 0));
  py::object dictio = oc::borrow(PyTuple_GET_ITEM(triple.ptr(), 1));
  py::object msg = oc::borrow(PyTuple_GET_ITEM(triple.ptr(), 2));
  if (oc::truth(validate)) return result_of(self, true);
  oc::call_method(self, OC_STR("error"), {msg});
  oc::call_method(self, OC_STR("error"),
                  {concat({py::str("Node: "), str_of(name), py::str(", Show command: "),
                           str_of(oc::getattr(self, OC_STR("_show_command")))})});
  // Makes the next parse run the command again instead of using the cached output, unless the
  // caller supplied text. It also makes check_str include the annotated output.
  py::setattr(self, OC_STR("_refresh_cache"), py::bool_(true));
  Py_ssize_t i = 0;
  for (py::handle attr : attributes) {
    oc::poll_signals();
    // An attribute can be missing, matched (its entry equals True), or different, in which case
    // the entry holds the `value` found and the `line` it was on. The first and last are reported;
    // a match adds nothing.
    if (!oc::check(PySequence_Contains(dictio.ptr(), attr.ptr()))) {
      oc::call_method(
          self, OC_STR("error"),
          {py::str("Attribute %s not found in the show command (or forge stopped before at an error)")
               .attr("__mod__")(py::make_tuple(attr))});
    } else {
      py::object entry = oc::steal(PyObject_GetItem(dictio.ptr(), attr.ptr()));
      if (!oc::check(PyObject_RichCompareBool(entry.ptr(), Py_True, Py_EQ))) {
        // The values run parallel to the attributes, so i has to advance for each attribute,
        // including missing and matched ones.
        py::object expected = oc::steal(PySequence_GetItem(values.ptr(), i));
        py::object text = concat({py::str("Attribute "), str_of(attr), py::str(" has value '"),
                                  str_of(entry[py::str("value")]), py::str("' (expected '"), str_of(expected),
                                  py::str("')")});
        oc::call_method(self, OC_STR("error"), {text, entry[py::str("line")]});
      }
    }
    ++i;
  }
  return result_of(self, false);
}

py::object check_error(py::handle self, oc::Args& a) {
  py::object errors = oc::getattr(self, OC_STR("_errors"));
  // Stored as (line, message), the reverse of the argument order, so that key 0 sorts by line.
  // Keying on the line alone means messages are never compared, and the stable sort keeps entries
  // for one line in the order they arrived. Entries recorded without a line have the largest
  // default and go last.
  oc::call_method(errors, OC_STR("append"), {py::make_tuple(a[1], a[0])});
  py::dict kw;
  kw["key"] = oc::borrow(g_itemgetter0);
  oc::steal(PyObject_Call(oc::getattr(errors, OC_STR("sort")).ptr(), py::tuple().ptr(), kw.ptr()));
  return py::none();
}

py::object check_str(py::handle self, oc::Args&) {
  py::list out;
  out.append(py::str("Forge attributes : "));
  py::object errors;
  // Absent when str() is called before check_common has set it, as happens for the missing-pairs
  // error.
  if (PyObject_HasAttr(self.ptr(), OC_STR("_errors"))) errors = oc::getattr(self, OC_STR("_errors"));
  bool has_errors = errors && oc::truth(errors);
  // Before the pairs were read there is nothing to show; a rejected set of
  // pairs makes the lookup below fail.
  if (PyObject_HasAttr(self.ptr(), OC_STR("_attributes"))) {
    py::object values = oc::getattr(self, OC_STR("_values_debug"));
    Py_ssize_t i = 0;
    for (py::handle attr : oc::getattr(self, OC_STR("_attributes"))) {
      oc::poll_signals();
      out.append(str_of(attr));
      out.append(py::str(" : "));
      out.append(str_of(oc::steal(PySequence_GetItem(values.ptr(), i++))));
      out.append(py::str(" - "));
    }
  } else if (has_errors) {
    // Errors without attribute lists mean the pairs were rejected. With neither, the object is
    // still being built and the bare heading is returned.
    raise_rejected(self);
  }
  if (!has_errors) return oc::steal(PyUnicode_Join(OC_STR(""), out.ptr()));
  out.append(py::str("\n\n: Diagnosis : \n"));
  py::list messages;
  // Maps an output line to the first message recorded for it; further messages for that line
  // appear only in the diagnosis list.
  std::unordered_map<long long, PyObject*> first_on_line;  // borrowed from `errors`
  for (py::handle e : errors) {
    oc::poll_signals();
    py::object line = oc::steal(PySequence_GetItem(e.ptr(), 0));
    py::object msg = oc::steal(PySequence_GetItem(e.ptr(), 1));
    messages.append(msg);
    int overflow = 0;
    // A line that is not an int gives -1 and is left out, as is one too large for long long.
    // Entries with the default line are stored, but no output line reaches that number.
    long long k = PyLong_Check(line.ptr()) ? PyLong_AsLongLongAndOverflow(line.ptr(), &overflow) : -1;
    if (!overflow && k >= 0 && !first_on_line.count(k)) first_on_line[k] = msg.ptr();
  }
  out.append(oc::steal(PyUnicode_Join(OC_STR("\n"), messages.ptr())));
  py::object name = oc::getattr(oc::getattr(self, OC_STR("_device")), OC_STR("name"));
  py::object text = oc::call_method(text_to_parse(), OC_STR("get"), {name});
  // The output is shown only while the refresh flag equals True, which is so after a failed parse
  // or when the object was built with refresh_cache=True and has kept that setting.
  if (!text.is_none() && oc::check(PyObject_RichCompareBool(oc::getattr(self, OC_STR("_refresh_cache")).ptr(),
                                                            Py_True, Py_EQ))) {
    out.append(py::str("\n"));
    py::object lines = oc::call_method(text, OC_STR("split"), {py::str("\n")});
    long long k = 0;
    for (py::handle line : lines) {
      oc::poll_signals();
      auto it = first_on_line.find(k++);
      if (it == first_on_line.end()) {
        out.append(line);
      } else {
        // Padding to 80 columns lines the markers up; longer lines are not cut.
        out.append(oc::call_method(line, OC_STR("ljust"), {py::int_(80)}));
        out.append(py::str("<=== %s").attr("__mod__")(py::make_tuple(oc::borrow(it->second))));
      }
      out.append(py::str("\n"));
    }
  }
  return oc::steal(PyUnicode_Join(OC_STR(""), out.ptr()));
}

// Calls `parse` through the object, so a subclass that overrides it is tested by its own version.
py::object check_test(py::handle self, oc::Args&) { return oc::call_method(self, OC_STR("parse")); }
py::object check_dump(py::handle self, oc::Args&) { return str_of(self); }

// ------------------------------------------------------------------ oper_fill

py::object fill_init(py::handle self, oc::Args& a) {
  py::handle pairs = a[2], pattern = a[4];
  check_common(self, a[0], a[1], pairs, a[3], a[6], a[7], a[8]);
  // The inherited check_parse hands these settings to the engine, so fill mode needs no parse
  // method of its own.
  py::setattr(self, OC_STR("_fill"), py::bool_(true));
  py::setattr(self, OC_STR("_skip"), a[5]);
  py::setattr(self, OC_STR("_negate"), py::bool_(false));
  py::object os = oc::getattr(self, OC_STR("_device_os"));
  // Without a pattern the caller's pairs are all there is, and they are put in the OS's tag order.
  if (!oc::truth(pattern)) {
    oc::call_method(self, OC_STR("process_attrvalpairs"), {pairs, os, py::bool_(true)});
    return py::none();
  }
  // Names are collected before anything is appended, so that tags the caller already asked for
  // keep their expected values and are not added twice.
  py::list callers;
  for (py::handle pair : pairs) {
    oc::poll_signals();
    callers.append(oc::steal(PySequence_GetItem(pair.ptr(), 0)));
  }
  // re.match anchors at the start, so the leading ".*" lets the pattern match later in the tag.
  py::object rx = concat({py::str(".*"), pattern});
  py::object match = oc::getattr(g_re(), OC_STR("match"));
  py::list added;
  py::object order = oc::steal(PyObject_GetItem(g_glb_regex_tags().ptr(), os.ptr()));
  for (py::handle tag : order) {
    oc::poll_signals();
    // A value of None asks the engine to fill the attribute in. With tags a.x, a.y, b.z, pattern
    // "a" and the caller's pair (a.y, 5), the outcome is (a.y, 5), (a.x, None).
    if (!match(rx, tag).is_none()) added.append(py::make_tuple(tag, py::none()));
  }
  for (py::handle pair : added) {
    oc::poll_signals();
    py::object tag = oc::steal(PySequence_GetItem(pair.ptr(), 0));
    // Appends to the object the caller passed in, so it must have `append`, and the caller sees it
    // grow.
    if (!oc::check(PySequence_Contains(callers.ptr(), tag.ptr())))
      oc::call_method(pairs, OC_STR("append"), {pair});
  }
  // Reordering is switched off, so the caller's pairs stay in front and the added ones follow in
  // tag order.
  oc::call_method(self, OC_STR("process_attrvalpairs"), {pairs, os, py::bool_(false)});
  return py::none();
}

// ------------------------------------------------------------------ oper_fill_tabular

py::object tabular_init(py::handle self, oc::Args& a) {
  // Positions in the argument list, which must match the parameter string given for
  // oper_fill_tabular in add_classes.
  enum { DEVICE, SHOW, REFRESH, HEADER, TERMINAL, INDEX, SKIP_HEADER, TITLE, RIGHT, LABELS, RUN, SKIP_LINE,
         ALIAS, OUTPUT, OS, DELIM };
  py::setattr(self, OC_STR("entries"), py::dict());
  py::setattr(self, OC_STR("_refresh_cache"), a[REFRESH]);
  py::setattr(self, OC_STR("_refresh_cache_init"), a[REFRESH]);
  py::setattr(self, OC_STR("_show_command"), a[SHOW]);
  // Has to precede load_text, which reads `_device` and the fields needed to run the command.
  if (!choose_device(self, a[DEVICE], a[ALIAS], a[OUTPUT], a[OS]))
    raise_no_input(self,
                   "Neither 'device' nor 'device_output' (device output might be empty) has been passed when "
                   "calling '%s'");
  py::handle index = a[INDEX];
  // A single column index is wrapped so that `index` is a list either way. A list is stored as it
  // is, without a copy or a check of its items.
  if (PyLong_Check(index.ptr())) {
    py::list one;
    one.append(index);
    py::setattr(self, OC_STR("index"), one);
  } else if (PyList_Check(index.ptr())) {
    py::setattr(self, OC_STR("index"), index);
  } else {
    oc::raise_exc(oc::make_exc(py::handle(PyExc_ValueError),
                               concat({str_of(index), py::str(" is not an int or list of ints")})));
  }
  load_text(self, a[OUTPUT]);
  py::object name = oc::getattr(oc::getattr(self, OC_STR("_device")), OC_STR("name"));
  py::object texts = text_to_parse();
  py::object text = oc::steal(PyObject_GetItem(texts.ptr(), name.ptr()));
  // Carriage returns would otherwise stay at the line ends, and the added newline makes sure the
  // last line is terminated. Only the engine's slot is changed; the cache keeps the raw output, so
  // the extra newline does not build up over repeated use.
  py::object normal = oc::call_method(text, OC_STR("replace"), {py::str("\r\n"), py::str("\n")});
  normal = oc::steal(PyNumber_Add(normal.ptr(), py::str("\n").ptr()));
  oc::check(PyObject_SetItem(texts.ptr(), name.ptr(), normal.ptr()));
  // Called on the saved base class, after the text is in place, because the base receives only the
  // device name.
  oc::getattr(oc::borrow(g_tabular_base), OC_STR("__init__"))(self, a[HEADER], a[TERMINAL], index,
                                                              a[SKIP_HEADER], a[TITLE], a[RIGHT], a[LABELS],
                                                              a[SKIP_LINE], name, a[DELIM]);
  return py::none();
}

// ------------------------------------------------------------------ Device

py::object device_init(py::handle self, oc::Args& a) {
  // Keeps the name and ignores the extra arguments that the signature accepts.
  py::setattr(self, OC_STR("name"), a[0]);
  return py::none();
}
// Returns None, so the placeholder yields no output of its own; its text comes from the caller
// through load_text.
py::object device_execute(py::handle, oc::Args&) { return py::none(); }
py::object device_is_connected(py::handle, oc::Args&) { return py::bool_(true); }

// The module's names: the standard modules, the optional Tcl bridge, the
// engine module and its tables, the predicate base and the OS list.
void import_names(py::module_& m) {
  for (const char* name : {"logging", "re", "sys"}) m.attr(name) = py::module_::import(name);
  // from kestro import tcl (a submodule is loaded); the bridge is optional
  {
    py::object fromlist = py::make_tuple("tcl");
    // With "tcl" in the from-list the import also tries the submodule, yet returns the package
    // itself, so the attribute still has to be fetched. If either step fails the error is cleared
    // and the module has no `tcl` name.
    PyObject* pkg = PyImport_ImportModuleLevel("kestro", nullptr, nullptr, fromlist.ptr(), 0);
    PyObject* tcl = pkg ? PyObject_GetAttrString(pkg, "tcl") : nullptr;
    Py_XDECREF(pkg);
    if (tcl)
      m.attr("tcl") = oc::steal(tcl);
    else
      PyErr_Clear();
  }
  py::object core = py::module_::import("orvane.forge.core");
  m.attr("core") = core;
  // These names refer to the engine's own objects: changes made in place show up here, but
  // rebinding a name in the engine does not.
  for (const char* name : {"ext_dictio", "_glb_regex", "_glb_show_commands", "_glb_regex_tags"})
    m.attr(name) = core.attr(name);
  m.attr("Predicate") = oc::import_attr("orvane.verdicts", "Predicate");
  py::list oses;
  for (const char* os : {"kolu", "quilo", "vexa", "zentra", "dravel", "ombrix", "feskar", "morla", "lunorv",
                         "zabrel", "wistra", "linux"})
    oses.append(py::str(os));
  // One list object is shared by both modules, so a change made through either is seen in the
  // other.
  core.attr("supported_oses") = oses;
  m.attr("supported_oses") = oses;
  m.attr("logger") = py::module_::import("logging").attr("getLogger")("orvane.forge._forge");
  // release() leaves the reference with the global, which check_error borrows for each sort.
  g_itemgetter0 = py::module_::import("operator").attr("itemgetter")(0).release().ptr();
}

// Runs before add_functions and add_classes, so get_os_type, showCmdCache and Device are bound
// before they are defined. They must not be called until the module is complete.
void bind_globals(py::module_& m) {
  g_tcl.bind(m, "tcl");
  g_core.bind(m, "core");
  g_logger.bind(m, "logger");
  g_re.bind(m, "re");
  g_glb_regex_tags.bind(m, "_glb_regex_tags");
  g_get_os_type.bind(m, "get_os_type");
  g_showCmdCache.bind(m, "showCmdCache");
  g_Device.bind(m, "Device");
}

void add_functions(py::module_& m) {
  oc::def_function<get_os_type>(m, "get_os_type", "device, alias=None", "The OS name of a device, as text.");
  oc::def_function<extend_markup>(m, "extend_markup", "marked_up_input",
                                  "Register regular expressions and show commands from marked-up output.");
  oc::def_function<extend>(m, "extend", "regex_ext=None, show_cmds=None, regex_tags=None",
                           "Register regular expressions, show commands and regex-tag orders per OS.");
  oc::def_function<isstr>(m, "isstr", "s", "True when `s` is a text string.");
}

// CmdCache (and its one instance), oper_check, oper_fill, oper_fill_tabular, Device.
void add_classes(py::module_& m) {
  py::object core = m.attr("core");
  // `cache` is set on the class, so instances share one dict; within this module showCmdCache is
  // the instance used.
  oc::Class cc(m, "CmdCache", py::tuple(), "Last show-command output of each device, by device name.");
  cc.set("cache", py::dict())
      .def<refresh_cache>("refresh_cache", "obj, show_command",
                          "Run the show command for a forge object and keep its output.");
  py::object cc_cls = cc.finish();
  m.attr("showCmdCache") = cc_cls();

  std::string maxsize = std::to_string(PY_SSIZE_T_MAX);
  // Static so that the text passed on by c_str() stays valid after this function returns. The
  // default line is the largest Py_ssize_t, which sorts after any real line number.
  static std::string error_params = "msg, line=" + maxsize;

  // Constructor bodies read their arguments by position, so inserting a parameter in one of these
  // strings shifts the a[i] indexes in the matching function.
  oc::Class chk(m, "oper_check", py::make_tuple(m.attr("Predicate")),
                "Predicate checking attribute values in the output of a show command.");
  chk.def<check_init>("__init__",
                      "device=None, show_command=None, attrvalpairs=None, refresh_cache=False, negate=False, "
                      "device_conn_alias=None, device_output=None, device_os=None")
      .def<process_attrvalpairs>("process_attrvalpairs", "attrvalpairs, os, reorder=True",
                                 "Split the (attribute, value) pairs, in the OS's regex-tag order.")
      .def<check_result>("result", "result", "The result, negated when the check was built with negate.")
      .def<check_parse>("parse", "", "Fetch the output and check the attributes.")
      .def<check_error>("error", error_params.c_str(), "Record a diagnosis entry.")
      .def<check_str>("__str__", "")
      .def<check_test>("test", "")
      .def<check_dump>("dump", "");
  py::object chk_cls = chk.finish();

  // Derives from the finished check class and replaces only the constructor; parsing, errors and
  // text form are inherited.
  oc::Class fill(m, "oper_fill", py::make_tuple(chk_cls),
                 "Attribute check in fill mode: values requested as None are filled by the engine.");
  fill.def<fill_init>("__init__",
                      "device=None, show_command=None, attrvalpairs=None, refresh_cache=False, "
                      "regex_tag_fill_pattern='', skip=False, device_conn_alias=None, device_output=None, "
                      "device_os=None");
  fill.finish();

  // The class is saved with its own reference, so tabular_init calls the initialiser of the true
  // base even if the engine's name is rebound later.
  py::object base = core.attr("column_table_result_core_t");
  g_tabular_base = base.inc_ref().ptr();
  oc::Class tab(m, "oper_fill_tabular", py::make_tuple(base),
                "Show-command output laid out as columns, parsed into `entries` keyed by the index columns.");
  tab.def<tabular_init>("__init__",
                        "device=None, show_command=None, refresh_cache=True, header_fields=None, "
                        "table_terminal_pattern=None, index=0, skip_header=None, table_title_pattern=None, "
                        "right_justified=False, label_fields=None, is_run_command=False, skip_line=None, "
                        "device_conn_alias=None, device_output=None, device_os=None, delimiter=''");
  tab.finish();

  // get_os_type passes `alias` by keyword to is_connected, so that parameter name is part of what
  // a device must offer.
  oc::Class dev(m, "Device", py::tuple(), "Minimal device: a name, always connected.");
  dev.def<device_init>("__init__", "name, *args, **kwargs")
      .def<device_execute>("execute", "*args, **kwargs")
      .def<device_is_connected>("is_connected", "alias, *args, **kwargs");
  dev.finish();
}

}  // namespace

// The order matters: add_classes reads `core` and `Predicate` from the module, which import_names
// has put there.
OC_MODULE(_forge, m) {
  m.doc() = "Front end of the table-driven show-command parser generator.";
  import_names(m);
  bind_globals(m);
  add_functions(m);
  add_classes(m);
}
