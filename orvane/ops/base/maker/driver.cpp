// orvane.ops.base.maker: the Maker driver. Maker's fields and leaves, make()
// (choosing the leaves, running each distinct parser once, locally or in
// forked children through pcall, then letting every leaf copy), the parser
// call, the command summary and the final schema check.
#include "maker.hpp"

#include <algorithm>

namespace maker {

// ---------------------------------------------------------------- Maker

py::object maker_reset_parameters(py::handle self, oc::Args&) {
  // A fresh table is built here instead of emptying the old lists. The four keys are read back by
  // the same literal text in run_parsers and maker_summarize, so a renamed key has to change in
  // those places too.
  py::dict table;
  table["Learn commands"] = g_OrderedDict()();
  table["Executed Fine"] = py::list();
  table["Not accepted"] = py::list();
  table["Empty"] = py::list();
  py::setattr(self, "summary_table", table);
  return py::none();
}

// Falsy input such as None or an empty tuple becomes a new empty list. The type test is exact, so
// even a subclass of list is refused, but it runs only while assertions are on; otherwise another
// truthy value is returned as it is.
py::object checked_list(py::handle value, const char* what) {
  if (!oc::truth(value)) return py::list();
  if (oc::assertions_on() && Py_TYPE(value.ptr()) != &PyList_Type) {
    std::string msg = std::string("'") + what + "' needs to be a 'list'. {} is of type '{}'";
    raise_text(PyExc_AssertionError,
               format(msg.c_str(), {value, type_of(value)}));
  }
  return oc::borrow(value.ptr());
}

py::object maker_init(py::handle self, oc::Args& a) {
  py::setattr(self, "attributes", checked_list(a[1], "attributes"));
  py::setattr(self, "commands", checked_list(a[2], "commands"));
  py::setattr(self, "parent", a[0]);
  // These containers have to exist before a leaf is added: maker_add_leaf hands `outputs` and
  // `_keys` to the leaves it creates.
  py::setattr(self, "leafs", py::list());
  py::setattr(self, "outputs", py::dict());
  py::setattr(self, "_keys", py::list());
  py::setattr(self, "raw_data", a[3]);
  self.attr("reset_parameters")();
  return py::none();
}

py::object maker_add_leaf(py::handle self, oc::Args& a) {
  // cmd, device, src, dest, keys, callables, action, revision, **kwargs
  py::object leafs = self.attr("leafs");
  // One leaf is created for each dict that comes out of the extra keyword arguments; the fixed
  // arguments are the same for all of them.
  py::object combos = g_product_dict()(a.varkw());
  // Position 4, the caller's `keys`, is a null entry that the loop skips. The leaf gets the
  // maker's own `_keys` list instead, the one maker_reset later walks to remove attributes from
  // the parent.
  static const char* fixed[] = {"cmd", "device", "src", "dest", nullptr, "callables", "action",
                                "revision"};
  for (py::handle extra : combos) {
    oc::poll_signals();
    py::dict kw;
    kw["parent"] = self.attr("parent");
    kw["attributes"] = self.attr("attributes");
    kw["outputs"] = self.attr("outputs");
    kw["keys"] = self.attr("_keys");
    for (int i = 0; i < 8; ++i) {
      if (fixed[i]) kw[fixed[i]] = a[i];
    }
    py::object leaf_cls = g_Leaf();
    for (auto item : py::reinterpret_borrow<py::dict>(extra)) {
      // An extra argument may not override one that is already set. The error is worded like
      // Python's own for a repeated keyword, which merging into one dict would otherwise hide.
      if (kw.contains(item.first)) {
        py::object where = oc::steal(PyObject_Str(leaf_cls.attr("__qualname__").ptr()));
        std::string mod = py::str(leaf_cls.attr("__module__"));
        raise_text(PyExc_TypeError,
                   format("{}.{}() got multiple values for keyword argument '{}'",
                          {py::str(mod), where, item.first}));
      }
      kw[item.first] = item.second;
    }
    leafs.attr("append")(oc::steal(PyObject_Call(leaf_cls.ptr(), py::tuple().ptr(), kw.ptr())));
  }
  return py::none();
}

// Going through a list first gives log and error texts one form: a src tuple ('a', 'b') is shown
// as ['a', 'b'].
py::str leaf_src_text(py::handle leaf) {
  return py::str(oc::steal(PySequence_List(leaf.attr("src").ptr())));
}

bool is_pool(py::handle device) {
  int r = PyObject_IsInstance(device.ptr(), g_ConnectionPool().ptr());
  // A negative result means the instance check itself raised. Without this test the error would
  // stay pending while the device was treated as not being a pool.
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// The texts "empty" and "invalid" are the markers maker_call_parser returns in place of parsed
// output; any other result counts as passed. Both sides have to keep the same two words.
void sort_result(py::handle out, py::list& empty, py::list& invalid, py::list& passed,
                 py::handle leaf) {
  if (equal(out, py::str("empty"))) {
    empty.append(leaf);
  } else {
    (equal(out, py::str("invalid")) ? invalid : passed).append(leaf);
  }
}

// A leaf whose command is given as text gets the parser class for it.
void resolve_parser(py::handle leaf, py::handle cmd) {
  // Runs of spaces shrink to one, so "show   version" becomes "show version". This text is kept in
  // `command` for the parser's constructor, while the lookup below still uses `cmd` as it was
  // given.
  py::setattr(leaf, "command", g_re().attr("sub")(" +", " ", cmd));
  try {
    // Work on a copy, because `revision` is set on it below and would otherwise carry over from
    // one leaf to the next through the shared default.
    py::object abstract = g_DEFAULT_ABSTRACTION().attr("copy")();
    py::object revision = leaf.attr("revision");
    // A single revision is wrapped in a list, so 1 becomes [1], and the wrapped form is stored
    // back on the leaf as well.
    if (!PyList_Check(revision.ptr())) {
      py::list one;
      one.append(revision);
      py::setattr(leaf, "revision", one);
    }
    abstract["revision"] = leaf.attr("revision");
    py::object found = g_get_parser()(cmd, leaf.attr("device").attr("device"),
                                      py::arg("abstract") = abstract);
    py::setattr(leaf, "cmd", found[py::int_(0)]);
  } catch (py::error_already_set& e) {
    if (!ordinary(e)) throw;
    raise_in(e, PyExc_Exception, format("Could not find parser class for command '{}'", {cmd}));
  }
}

// A leaf error of the kinds that mean a faulty rule becomes the creation
// error; other ordinary errors are logged and the leaf is skipped.
void leaf_failed(py::error_already_set& e, py::handle leaf, bool pass_invalid_dest) {
  // Call this only from inside a catch block, since the bare `throw` statements below pass on the
  // exception being handled. Returning normally means the error was logged and the caller may go
  // on with the next leaf.
  if (e.matches(PyExc_AttributeError) || e.matches(PyExc_ValueError) ||
      e.matches(PyExc_TypeError)) {
    raise_from(e, PyExc_Exception,
               format("Creation of the leaf with 'src' {} failed to be created.",
                      {leaf_src_text(leaf)}));
  }
  // make_leaves asks for an invalid destination to reach its caller. choose_leaves does not, so
  // there it is treated like other ordinary errors.
  if (pass_invalid_dest && e.matches(g_InvalidDest().ptr())) throw;
  if (!ordinary(e)) throw;
  py::object err = oc::caught(e);
  g_log().attr("debug")(format("Creation of leaf with src {} failed to be created; {}",
                               {leaf_src_text(leaf), err}));
}

// What make() chose: per parser class and keyword text the leaf whose
// parser runs, and the leaves that reuse an output of an equal run.
struct Chosen {
  // Two levels: parser class, then the keyword text, then the leaf. The ordered outer dict makes
  // the parsers run in the order in which their first leaves were filed.
  py::object to_learn;
  py::list after;
};

// Normalizes and checks one leaf and files it under its parser run.
void file_leaf(py::handle leaf, py::handle cmd, py::handle parent, py::handle outputs,
               Chosen& chosen) {
  // Normalizing has to come first, before validation and before `_str_kwargs` is read as part of
  // the key. A leaf that does not validate is dropped without an error and never reaches the
  // summary.
  leaf.attr("_normalize")(py::arg("callables") = parent.attr("callables"));
  py::object ok = leaf.attr("_validate")();
  if (!oc::truth(ok)) return;
  py::object str_kwargs = leaf.attr("_str_kwargs");
  // An earlier make() already ran this parser with the same arguments, so its stored output is
  // used again and nothing is run.
  if (has(outputs, cmd) && has(outputs[cmd], str_kwargs)) {
    chosen.after.append(leaf);
    return;
  }
  // The same run may already be planned in this round. With two leaves of one class and equal
  // keyword text, the first goes to `to_learn` and the second to `after`, so the parser runs once
  // and both copy from its output.
  bool in_learn = has(chosen.to_learn, cmd);
  if (in_learn && has(chosen.to_learn[cmd], str_kwargs)) {
    chosen.after.append(leaf);
    return;
  }
  if (!in_learn) chosen.to_learn[cmd] = py::dict();
  chosen.to_learn[cmd][str_kwargs] = leaf;
}

// The leaves to make: each with its parser class, those of the requested
// commands only (crossing them off `commands_copy`), not made before.
void choose_leaves(py::handle self, bool have_commands, py::handle commands,
                   py::handle commands_copy, py::handle outputs, py::handle parent,
                   Chosen& chosen) {
  // Iterate over a snapshot, as the calls in the loop run Python code that could change the
  // maker's list.
  py::list leafs = oc::steal(PySequence_List(self.attr("leafs").ptr()));
  for (py::handle leaf : leafs) {
    oc::poll_signals();
    py::object cmd = leaf.attr("cmd");
    if (is_str(cmd)) {
      // This call is outside the try block below, so a command without a parser class ends make()
      // instead of being logged and skipped.
      resolve_parser(leaf, cmd);
      cmd = leaf.attr("cmd");
    }
    if (have_commands) {
      if (!has(commands, cmd)) continue;
      try {
        // Crossing off comes before the `_made` test, so a command whose leaves were made earlier
        // still counts as known. A second leaf of the same command finds it gone already, and that
        // ValueError is expected.
        commands_copy.attr("remove")(cmd);
      } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
      }
    }
    if (leaf.attr("_made").ptr() == Py_True) continue;
    try {
      file_leaf(leaf, cmd, parent, outputs, chosen);
    } catch (py::error_already_set& e) {
      leaf_failed(e, leaf, false);
    }
  }
}

// The results of the parser runs, sorted for the summary table.
struct Runs {
  py::list pooled, invalid, empty, passed;
};

// Runs the parsers of local devices now; pooled ones are queued.
void run_local(py::handle self, py::handle to_learn, py::handle outputs, py::dict& kwargs,
               Runs& runs) {
  py::object log = g_log();
  // Checked once up front, because turning whole outputs into JSON is costly. With an effective
  // level of 20 and DEBUG at 10, nothing is dumped.
  bool dump = log.attr("getEffectiveLevel")().cast<long>() <=
              g_logging().attr("DEBUG").cast<long>();
  for (auto pk : to_learn.attr("items")()) {
    oc::poll_signals();
    py::object pcls = pk[py::int_(0)];
    py::object by_kwargs = pk[py::int_(1)];
    for (py::handle leaf : by_kwargs.attr("values")()) {
      oc::poll_signals();
      // The inner dict is created for pooled leaves too, before they are queued: run_pooled stores
      // into outputs[cmd] without checking that it exists.
      if (!has(outputs, pcls)) outputs[pcls] = py::dict();
      if (is_pool(leaf.attr("device"))) {
        // pcall hands `_send_cmd` nothing but the leaf, so the call's keyword arguments travel on
        // the leaf itself. maker_call_parser picks them up there.
        if (length(kwargs) > 0) leaf.attr("pcall_kwargs").attr("update")(kwargs);
        runs.pooled.append(leaf);
        continue;
      }
      // `_call_parser` is looked up on the object, so a subclass override or a replaced method is
      // honoured.
      py::object out = oc::steal(PyObject_Call(self.attr("_call_parser").ptr(),
                                               py::make_tuple(oc::borrow(leaf.ptr())).ptr(),
                                               kwargs.ptr()));
      sort_result(out, runs.empty, runs.invalid, runs.passed, leaf);
      if (dump) {
        log.attr("debug")(g_json().attr("dumps")(out, py::arg("indent") = 2,
                                                 py::arg("default") = oc::borrow(builtin("str"))));
      }
      // Stored twice: on the leaf for its own make, and in `outputs` under class and keyword text,
      // where leaves with an equal run find it in make_leaves and in later make() calls.
      py::setattr(leaf, "output", out);
      outputs[leaf.attr("cmd")][leaf.attr("_str_kwargs")] = out;
    }
  }
}

// Runs the queued parsers of pooled devices in forked children.
void run_pooled(py::handle self, py::handle outputs, Runs& runs) {
  if (PyList_GET_SIZE(runs.pooled.ptr()) == 0) return;
  py::object results = g_pcall()(self.attr("_send_cmd"), py::arg("leaf") = runs.pooled);
  py::list rs = oc::steal(PySequence_List(results.ptr()));
  // Results belong to leaves by position. The smaller size keeps the index inside both lists.
  Py_ssize_t n = std::min(PyList_GET_SIZE(rs.ptr()), PyList_GET_SIZE(runs.pooled.ptr()));
  for (Py_ssize_t i = 0; i < n; ++i) {
    oc::poll_signals();
    py::handle out = PyList_GET_ITEM(rs.ptr(), i);
    py::handle leaf = PyList_GET_ITEM(runs.pooled.ptr(), i);
    if (out.is_none()) {
      // the pool swallowed the failure: nothing was parsed
      runs.invalid.append(leaf);
    } else {
      sort_result(out, runs.empty, runs.invalid, runs.passed, leaf);
    }
    py::setattr(leaf, "output", out);
    outputs[leaf.attr("cmd")][leaf.attr("_str_kwargs")] = out;
  }
}

// Runs every chosen parser once and records the runs in the summary table.
void run_parsers(py::handle self, py::handle to_learn, py::handle outputs, py::dict& kwargs) {
  py::object table = self.attr("summary_table");
  if (!has(table, py::str("Learn commands"))) {
    table["Learn commands"] = to_learn;
  }
  // The table gathers runs over several make() calls. The lists below are extended, not replaced,
  // until maker_summarize prints them and resets the table.
  table["Learn commands"].attr("update")(to_learn);
  Runs runs;
  run_local(self, to_learn, outputs, kwargs, runs);
  run_pooled(self, outputs, runs);
  table["Executed Fine"].attr("extend")(runs.passed);
  table["Not accepted"].attr("extend")(runs.invalid);
  table["Empty"].attr("extend")(runs.empty);
}

// Every chosen leaf copies from its output: those whose parser ran first,
// then those reusing an output.
void make_leaves(py::handle to_learn, py::handle after, py::handle outputs) {
  // Leaves that share a run get their output now, since when they were filed the parser had
  // possibly not run yet.
  for (py::handle leaf : after) {
    oc::poll_signals();
    py::setattr(leaf, "output", outputs[leaf.attr("cmd")][leaf.attr("_str_kwargs")]);
  }
  py::list ordered;
  for (py::handle by_kwargs : to_learn.attr("values")()) {
    for (py::handle leaf : by_kwargs.attr("values")()) {
      oc::poll_signals();
      ordered.append(leaf);
    }
  }
  for (py::handle leaf : after) {
    oc::poll_signals();
    ordered.append(leaf);
  }
  size_t n = (size_t)PyList_GET_SIZE(ordered.ptr()), i = 0;
  fast::Alike together;
  while (i < n) {
    oc::poll_signals();
    // alike leaves made together where their own make would copy the same
    together.made = together.tried = 0;
    try {
      // Tries to make a group starting at leaf i. Afterwards `made` says how many are finished and
      // `tried` how many were looked at. If made is 3 at i = 0, the loop goes on at leaf 3.
      fast::make_alike(ordered, i, together);
    } catch (py::error_already_set& e) {
      // If two leaves were done from i = 0 before the error, leaf 2 is the one reported and the
      // loop goes on at leaf 3, so finished leaves are not made again.
      i += together.made;  // the leaf being stored failed as in its own make
      py::object leaf = ordered[i++];
      leaf_failed(e, leaf, true);
      continue;
    }
    if (together.made) {
      i += together.made;
      continue;
    }
    // Nothing was made together, so the leaves looked at are made one by one without trying them
    // as a group again. With tried = 4 this makes four leaves; with tried = 0 the minimum of one
    // keeps the outer loop moving.
    for (size_t end = i + std::max<size_t>(1, together.tried); i < end; ++i) {
      oc::poll_signals();
      py::object leaf = ordered[i];
      try {
        leaf.attr("make")();
      } catch (py::error_already_set& e) {
        leaf_failed(e, leaf, true);
      }
    }
  }
}

py::object maker_make(py::handle self, oc::Args& a) {
  py::dict kwargs = a.varkw();
  py::object final_call = kwargs.contains("final_call") ? py::object(kwargs["final_call"])
                                                        : py::object(py::none());
  py::setattr(self, "print", final_call);
  bool is_final = oc::truth(final_call);
  // Taken out so that it is not passed on to the parsers with the remaining keyword arguments.
  if (is_final) PyDict_DelItemString(kwargs.ptr(), "final_call");

  Chosen chosen;
  chosen.to_learn = g_OrderedDict()();
  py::setattr(self, "commands_copy", py::list());
  py::object commands = self.attr("commands");
  bool have_commands = oc::truth(commands);
  // A copy, because choose_leaves removes entries from it while `commands` stays the full list to
  // test against.
  if (have_commands) py::setattr(self, "commands_copy", commands.attr("copy")());
  py::object commands_copy = self.attr("commands_copy");
  py::object outputs = self.attr("outputs");
  py::object parent = self.attr("parent");
  choose_leaves(self, have_commands, commands, commands_copy, outputs, parent, chosen);

  // What is left was matched by no leaf: with commands [A, B] and leaves for A alone, B remains
  // and is reported. The test comes before run_parsers, so a wrong command fails before any parser
  // is run by this call.
  if (is_final && oc::truth(commands_copy)) {
    raise_text(PyExc_ValueError,
               format("Provided commands '{}' is not part of the '{}' ops structure.",
                      {commands_copy, parent}));
  }
  py::setattr(self, "learned", chosen.to_learn);
  if (oc::truth(chosen.to_learn)) run_parsers(self, chosen.to_learn, outputs, kwargs);
  // The summary is printed before the leaves copy, so it appears even when a leaf then fails. The
  // schema check has to come last, as it reads the attributes on the parent.
  if (is_final) self.attr("summarize_show_commands")();
  make_leaves(chosen.to_learn, chosen.after, outputs);
  if (is_final) self.attr("_verify_schema")();
  return py::none();
}

py::object maker_call_parser(py::handle self, oc::Args& a) {
  py::handle leaf = a[0];
  py::object device = oc::borrow(a[1].ptr());
  if (!oc::truth(device)) device = leaf.attr("device");
  py::object context_manager = leaf.attr("parent").attr("context_manager");
  py::dict params;
  py::object pcall_kwargs = leaf.attr("pcall_kwargs");
  // Later updates win, so call arguments override the leaf's own. Arguments stored for a forked
  // run take the place of those passed directly; the two are not combined.
  params.attr("update")(leaf.attr("kwargs"));
  if (oc::truth(pcall_kwargs)) {
    params.attr("update")(pcall_kwargs);
  } else {
    params.attr("update")(a.varkw());
  }
  py::object raw_data = self.attr("raw_data");
  if (oc::truth(raw_data)) params["raw_data"] = raw_data;
  py::object cmd = leaf.attr("cmd");
  py::dict ctor;
  ctor["device"] = device;
  // A context registered under the parser class goes to the constructor by value. A list of
  // contexts becomes a list of their values in the same order.
  if (has(context_manager, cmd)) {
    py::object entry = context_manager[cmd];
    if (PyList_Check(entry.ptr())) {
      py::list ctx;
      for (py::handle c : entry) ctx.append(c.attr("value"));
      ctor["context"] = ctx;
    } else {
      ctor["context"] = entry.attr("value");
    }
  }
  ctor["command"] = leaf.attr("command");
  try {
    py::object parser = oc::steal(PyObject_Call(cmd.ptr(), py::tuple().ptr(), ctor.ptr()));
    py::object parsed = oc::steal(
        PyObject_Call(parser.attr("parse").ptr(), py::tuple().ptr(), params.ptr()));
    py::object result = g_QDict()(parsed);
    // Wrapping the parsed data in a new object leaves the parser's raw text behind, so it is
    // carried over when the parser offers it.
    py::object raw = attr_unless_failing(parser, py::str("raw_output"));
    if (raw) py::setattr(result, "raw_output", raw);
    return result;
  } catch (py::error_already_set& e) {
    // These two failures become marker texts, so one command without usable output does not stop
    // the others. Empty is tested first and wins if an error matches both kinds. Other errors go
    // up to the caller.
    bool empty = e.matches(g_SchemaEmptyParserError().ptr());
    bool invalid = !empty && e.matches(g_InvalidCommandError().ptr());
    if (!empty && !invalid) throw;
    py::object err = oc::caught(e);
    g_log().attr("info")(format("Could not learn {}\n{}", {cmd, err}));
    return py::str(empty ? "empty" : "invalid");
  }
}

py::object maker_send_cmd(py::handle self, oc::Args& a) {
  py::handle leaf = a[0];
  py::object cm = leaf.attr("device").attr("allocate")();
  // The steps of a Python `with` statement written out: both methods come from the type, and
  // `__exit__` is fetched before `__enter__` runs, so an object lacking it fails before a
  // connection is taken.
  py::object exit = py::type::handle_of(cm).attr("__exit__");
  py::object conn = py::type::handle_of(cm).attr("__enter__")(cm);
  py::object result;
  try {
    result = self.attr("_call_parser")(oc::borrow(leaf.ptr()), py::arg("device") = conn);
  } catch (py::error_already_set& e) {
    py::object value = oc::caught(e);
    py::object handled = exit(cm, e.type(), value, e.trace());
    // The context manager swallowed the error, so there is no result. run_pooled files the None
    // under "Not accepted".
    if (oc::truth(handled)) return py::none();
    oc::reraise(e);
  }
  // Kept outside the try block, so an error raised while leaving the context does not lead to a
  // second `__exit__` call.
  exit(cm, py::none(), py::none(), py::none());
  return result;
}

py::object maker_reset(py::handle self, oc::Args&) {
  py::setattr(self, "leafs", py::list());
  py::setattr(self, "outputs", py::dict());
  py::object parent = self.attr("parent");
  for (py::handle name : self.attr("_keys")) {
    oc::poll_signals();
    if (PyObject_DelAttr(parent.ptr(), name.ptr()) < 0) {
      // An attribute that was never set or is already gone is no problem here. Errors outside
      // Exception, such as a keyboard interrupt, are still passed on.
      if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
      PyErr_Clear();
    }
  }
  // The names are dropped only after their attributes were deleted. Leaves added from now on
  // receive this new list.
  py::setattr(self, "_keys", py::list());
  return py::none();
}

py::object maker_summarize(py::handle self, oc::Args&) {
  py::object table = self.attr("summary_table");
  static const char* lists[] = {"Executed Fine", "Not accepted", "Empty"};
  static const char* heads[] = {"- Parsed commands", "- Commands not accepted on the device",
                                "- Commands with empty output"};
  py::object sections[3];
  for (int i = 0; i < 3; ++i) sections[i] = table[lists[i]];
  py::object cls_name = py::type::handle_of(self.attr("parent")).attr("__name__");
  py::object summary =
      g_Summary()(py::arg("title") = format("Commands for learning feature '{}'", {cls_name}),
                  py::arg("width") = 150);
  for (int i = 0; i < 3; ++i) {
    // A section without leaves gets no heading at all.
    if (!oc::truth(sections[i])) continue;
    summary.attr("add_message")(py::arg("msg") = py::str(heads[i]));
    summary.attr("add_sep_line")();
    for (py::handle leaf : sections[i]) {
      oc::poll_signals();
      py::object kw = leaf.attr("kwargs");
      py::str cmd_text(leaf.attr("cmd"));
      if (oc::truth(kw)) {
        summary.attr("add_message")(
            py::arg("msg") = format("  cmd: {}, arguments: {}", {cmd_text, leaf.attr("_str_kwargs")}));
      } else {
        summary.attr("add_message")(py::arg("msg") = format("  cmd: {}", {cmd_text}));
      }
    }
    summary.attr("add_subtitle_line")();
  }
  summary.attr("print")();
  // Clears what was just printed, so the next summary lists only later runs.
  self.attr("reset_parameters")();
  return py::none();
}

py::object maker_verify_schema(py::handle self, oc::Args&) {
  py::object parent = self.attr("parent");
  py::object schema = attr_unless_failing(parent, py::str("schema"));
  if (!schema) return py::bool_(false);
  // A maker limited to some attributes or commands may leave parts of the schema unfilled, so the
  // check is skipped. False means it did not run; None means it ran and found no violation.
  if (oc::truth(self.attr("attributes"))) return py::bool_(false);
  if (oc::truth(self.attr("commands"))) return py::bool_(false);
  for (py::handle kv : schema.attr("items")()) {
    oc::poll_signals();
    py::object key = kv[py::int_(0)];
    if (!PyUnicode_Check(key.ptr())) {
      // getattr's own TypeError for a non-str name
      oc::check(PyObject_GetAttr(parent.ptr(), key.ptr()));
    }
    py::object value = attr_unless_failing(parent, key);
    // An attribute that is absent from the parent is passed over, not reported; only values that
    // exist are validated.
    if (!value) continue;
    g_Schema()(schema[key]).attr("validate")(value);
  }
  return py::none();
}

py::object maker_dict_to_obj(py::handle self, oc::Args& a) {
  py::object conf = oc::borrow(a[0].ptr());
  py::handle struct_to_map = a[1];
  py::handle structure = a[2];
  py::list descend;
  // Given on the outer call only. It moves `conf` to the entry of the parent's device and saves
  // the structure on the object, where the recursive calls below, which do not pass it, read it
  // again.
  if (oc::truth(structure)) {
    py::object device = self.attr("parent").attr("device");
    py::setattr(self, "device", device);
    py::setattr(self, "old_struct", structure);
    conf = conf.attr("device_attr")[device];
    py::object devices = attr_unless_failing(conf, py::str("devices"));
    if (devices) devices.attr("append")(device);
  }
  // Plain values are set at once and nested dicts are put off until after the loop. For {"a": 1,
  // "b": {"c": 2}}, conf.a becomes 1 first, then the call for "b" sets c to 2 on the object found
  // under "b".
  for (py::handle key : struct_to_map.attr("keys")()) {
    oc::poll_signals();
    py::object value = struct_to_map[key];
    if (is_dict(value)) {
      descend.append(key);
    } else {
      py::setattr(conf, key, value);
    }
  }
  for (py::handle key : descend) {
    oc::poll_signals();
    py::object old = self.attr("old_struct");
    // Keys of the saved structure are reached as attributes, others by index. The lookup uses the
    // outermost structure at every depth, since the recursive calls do not replace it.
    py::object target = has(old, key) ? py::object(conf.attr(key)) : py::object(conf[key]);
    self.attr("dict_to_obj")(py::arg("conf") = target, py::arg("struct_to_map") = struct_to_map[key]);
  }
  return conf;
}

}  // namespace maker
