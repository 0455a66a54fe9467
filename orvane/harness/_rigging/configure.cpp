// Configuration datafile application: configure (the records of every
// device, the templates rendered on the way, the summary box), the batch
// driver pcall_configure with its worker _configure_on_device, the sequence
// numbers, and verify_configuration.
#include "rigging.hpp"

#include <unordered_map>
#include <vector>

namespace rigging {

namespace {

// The names in each tuple belong to the last values of a call, and the values before them go by
// position. With ("exc_info",) and the values {text, exc}, text is positional and exc is the
// keyword. The names must therefore stand in the order in which the call sites list their values.
// All of these are null until init_configure has run.
PyObject* s_kw_title_width = nullptr;          // ("title", "width")
PyObject* s_kw_message_level = nullptr;        // ("message", "level")
PyObject* s_kw_message_level_end = nullptr;    // ("message", "level", "end")
PyObject* s_kw_goto = nullptr;                 // ("goto",)
PyObject* s_kw_ikwargs = nullptr;              // ("ikwargs",)
PyObject* s_kw_exc_info = nullptr;             // ("exc_info",)
PyObject* s_kw_key = nullptr;                  // ("key",)
oc::Global g_max;                              // the builtin, as module code reads it

// Words that make a template argument's value a secret in the failure line.
const char* const SECRET_WORDS[] = {"password", "secret", "key", "token", "community"};

// Identical objects count as equal without a call to __eq__, which is how PyObject_RichCompareBool
// works. The result can also be -1 for a comparison that raised, so it goes through the check
// before it is read as a truth value.
bool equals(py::handle a, PyObject* b) {
  return oc::check(PyObject_RichCompareBool(a.ptr(), b, Py_EQ)) != 0;
}

void set(py::handle dict, PyObject* key, py::handle value) {
  oc::check(PyDict_SetItem(dict.ptr(), key, value.ptr()));
}

// mapping.get(key, dflt): straight for an exact dict, else the method.
py::object get(py::handle mapping, PyObject* key, py::handle dflt) {
  // The test is for an exact dict, so a dict subclass still answers through its own get method.
  if (PyDict_CheckExact(mapping.ptr())) {
    PyObject* v = PyDict_GetItemWithError(mapping.ptr(), key);
    if (v) return oc::borrow(v);
    // A null result means either a missing key or a failed __hash__ or __eq__. Only the error
    // indicator tells them apart, and without this test a failure would pass for the default.
    if (PyErr_Occurred()) throw py::error_already_set();
    return oc::borrow(dflt.ptr());
  }
  return oc::call_method(mapping, OC_STR("get"), {key, dflt});
}

py::object get(py::handle mapping, py::handle key, py::handle dflt) {
  return get(mapping, key.ptr(), dflt);
}

// mapping.get(key, make()), the default made only when an exact dict lacks the key.
template <class F>
py::object get_or(py::handle mapping, PyObject* key, F make) {
  // The get method needs its default up front, so make() runs here even when the key is present.
  if (!PyDict_CheckExact(mapping.ptr())) return get(mapping, key, make());
  PyObject* v = PyDict_GetItemWithError(mapping.ptr(), key);
  if (v) return oc::borrow(v);
  if (PyErr_Occurred()) throw py::error_already_set();
  return make();
}

py::list goto_cleanup() {
  py::list out;
  out.append(py::handle(OC_STR("common_cleanup")));
  return out;
}

// log.<level>(text, exc_info=exc)
void log_with_traceback(PyObject* level, py::handle text, py::handle exc) {
  // exc is handed over as the exc_info value itself, so the logged traceback is that of this
  // exception, whatever the interpreter currently regards as being handled.
  oc::call_method(g_log(), level, {text, exc}, s_kw_exc_info);
}

// How the interpreter names a callable in its call errors: "mod.Qual()".
py::object function_str(py::handle func) {
  // A function m of class C in module a.b gives "a.b.C.m()", while the builtin len gives "len()"
  // because its module is left out. An object without __qualname__ is written as its plain str(),
  // with no parentheses added.
  py::object q = oc::attr_or_null(func, OC_STR("__qualname__"));
  if (!q) return py::str(func);
  py::object m = oc::attr_or_null(func, OC_STR("__module__"));
  if (m && PyUnicode_Check(m.ptr()) && !equals(m, OC_STR("builtins"))) {
    return cat({m, OC_STR("."), q, OC_STR("()")});
  }
  return cat({q, OC_STR("()")});
}

// The keywords of `func(..., **extra)` on top of `base` (a new dict, filled
// by the caller), with the interpreter's errors for a non-mapping, a key that
// is not a text and a keyword given twice.
void merge_keywords(py::handle func, py::dict base, py::handle extra) {
  if (!PyDict_Check(extra.ptr()) && !oc::has_attr(extra, "keys")) {
    oc::raise_arg(PyExc_TypeError,
                  cat({function_str(func), OC_STR(" argument after ** must be a mapping, not "),
                       py::str(Py_TYPE(extra.ptr())->tp_name)}));
  }
  // PyMapping_Keys returns a separate list, so the loop does not depend on the mapping staying
  // unchanged while values are fetched and hashes are computed.
  py::object keys = oc::steal(PyMapping_Keys(extra.ptr()));
  for (py::handle key : keys) {
    oc::poll_signals();
    if (!PyUnicode_Check(key.ptr())) {
      oc::raise_arg(PyExc_TypeError, cat({function_str(func), OC_STR(" keywords must be strings")}));
    }
    // The test comes before the value is fetched, so a repeated name is refused and never
    // overwrites what the caller put in base. In render, base already holds 'path' and 'file', so
    // a template argument named 'path' ends here as a TypeError, which render then reports as a
    // failed template.
    if (PyDict_Contains(base.ptr(), key.ptr())) {
      oc::raise_arg(PyExc_TypeError, cat({function_str(func),
                                          OC_STR(" got multiple values for keyword argument '"),
                                          key, OC_STR("'")}));
    }
    oc::check(PyDict_SetItem(base.ptr(), key.ptr(), getitem(extra, key).ptr()));
  }
}

// cat() in one allocation: each part that is not an exact text enters as
// format(part, ''), as str.format does.
py::object concat(std::initializer_list<py::handle> parts) {
  constexpr size_t MAXPARTS = 8;
  // The array of held texts has a fixed size of 8, so a longer list goes to cat() instead of
  // running past its end.
  if (parts.size() > MAXPARTS) return cat(parts);
  py::object texts[MAXPARTS];
  Py_ssize_t total = 0;
  Py_UCS4 maxchar = 0;
  size_t n = 0;
  for (py::handle part : parts) {
    oc::poll_signals();
    // Each text is kept in texts[] until the copy below. A formatted part may be a temporary that
    // nothing else owns, and the second loop must read the same object whose length was counted
    // here.
    py::object t = PyUnicode_CheckExact(part.ptr())
                       ? oc::borrow(part.ptr())
                       : oc::steal(PyObject_Format(part.ptr(), OC_STR("")));
    total += PyUnicode_GET_LENGTH(t.ptr());
    // PyUnicode_New picks the storage width from maxchar, so it has to cover the widest part.
    // ASCII parts report 127 and a part with "é" reports 255, so their result is created for 255.
    // A bound that is too small would make the copy fail.
    Py_UCS4 mc = PyUnicode_MAX_CHAR_VALUE(t.ptr());
    if (mc > maxchar) maxchar = mc;
    texts[n++] = std::move(t);
  }
  py::object out = oc::steal(PyUnicode_New(total, maxchar));
  Py_ssize_t at = 0;
  // The parts are written end to end, at being the next free position. For "tftp", "://", "srv",
  // "/" and "r1.cfg" the total is 4+3+3+1+6 = 17, and the copies start at 0, 4, 7, 10 and 11.
  for (size_t i = 0; i < n; ++i) {
    Py_ssize_t len = PyUnicode_GET_LENGTH(texts[i].ptr());
    if (PyUnicode_CopyCharacters(out.ptr(), at, texts[i].ptr(), 0, len) < 0) {
      throw py::error_already_set();
    }
    at += len;
  }
  return out;
}

// func(*args, **kwargs) with kwargs a dict
py::object call_with(py::handle func, py::tuple args, py::dict kwargs) {
  return oc::steal(PyObject_Call(func.ptr(), args.ptr(), kwargs.ptr()));
}

// ---------------------------------------------------------------- the template failure line

bool secret_name(py::handle key) {
  // The key is lowered first and a word may stand anywhere in it, so "API_Token" matches through
  // "token", and "monkey" matches too through "key". A key that is not a text is judged by its
  // str().
  py::object lower = oc::call_method(py::str(key), OC_STR("lower"), {});
  for (const char* word : SECRET_WORDS) {
    if (contains(lower, oc::intern(word))) return true;
  }
  return false;
}

// A copy of a value for log lines: every value under a secret key name is
// "***", at any depth; keys JSON cannot take become text.
py::object masked(py::handle value) {
  // The function calls itself for nested values, and a container that holds itself would never
  // come to an end, so the depth is guarded.
  oc::RecursionGuard guard(" while masking a value for the log");
  bool sequence = PyList_Check(value.ptr()) || PyTuple_Check(value.ptr());
  // Besides real dicts, an object with both items and keys is treated as a mapping, so that
  // secrets inside other mapping types are masked as well. Lists, tuples and texts are ruled out
  // before the attributes are looked up.
  if (PyDict_Check(value.ptr()) || (!sequence && !PyUnicode_Check(value.ptr()) &&
                                    oc::has_attr(value, "items") && oc::has_attr(value, "keys"))) {
    py::dict out;
    py::object items = oc::steal(PyMapping_Items(value.ptr()));
    for (py::handle item : items) {
      py::object kv = oc::steal(PySequence_Tuple(item.ptr()));
      // PyTuple_GET_ITEM does no bounds check, so the size has to be confirmed before the two
      // reads below.
      if (PyTuple_GET_SIZE(kv.ptr()) != 2) oc::raise(PyExc_ValueError, "not a key and value pair");
      py::handle key = PyTuple_GET_ITEM(kv.ptr(), 0), v = PyTuple_GET_ITEM(kv.ptr(), 1);
      // These are the key types that json.dumps accepts, with bool covered by the integer test.
      // Other keys become their str(), and if two keys then have the same text, the later value
      // replaces the earlier one.
      bool plain = PyUnicode_Check(key.ptr()) || PyLong_Check(key.ptr()) ||
                   PyFloat_Check(key.ptr()) || key.is_none();
      py::object k = plain ? oc::borrow(key.ptr()) : py::object(py::str(key));
      // A value under a secret key is replaced as a whole and not descended into, so {"password":
      // {"a": 1}} becomes {"password": "***"}. The test uses the original key, not its converted
      // form.
      oc::check(PyDict_SetItem(out.ptr(), k.ptr(),
                               secret_name(key) ? OC_STR("***") : masked(v).ptr()));
    }
    return out;
  }
  if (sequence) {
    py::list out;
    py::object seq = oc::steal(PySequence_List(value.ptr()));
    for (py::handle v : seq) out.append(masked(v));
    // A tuple stays a tuple, but an instance of a tuple subclass comes back as a plain one.
    if (PyTuple_Check(value.ptr())) return oc::steal(PyList_AsTuple(out.ptr()));
    return out;
  }
  // Anything else is returned as the same object, not a copy. A secret inside a plain text is
  // therefore kept, since masking goes by key names.
  return oc::borrow(value.ptr());
}

// The template arguments as the failure line writes them.
py::object arguments_json(py::handle arguments) {
  try {
    py::dict kw;
    // default=str lets json.dumps write values it has no form for, such as a path object, as their
    // text instead of raising.
    kw["default"] = oc::borrow((PyObject*)&PyUnicode_Type);
    return call_with(oc::getattr(g_json(), OC_STR("dumps")), py::make_tuple(masked(arguments)), kw);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    // This runs while a template failure is being reported, so an ordinary error here must not
    // take the place of that report. The line gets the name of the error's type and not its
    // message. Exceptions outside Exception, such as KeyboardInterrupt, still go on.
    return cat({OC_STR("<not printable: "), py::str(Py_TYPE(e.value().ptr())->tp_name),
                OC_STR(">")});
  }
}

// ---------------------------------------------------------------- records

struct Run {
  // These two are borrowed handles, so a Run must not outlive the call whose arguments they are.
  // The address and protocol are owned references.
  py::handle section, testbed;
  py::object address, protocol;
};

// Records start as copies of these (their keys in the records' order, the
// values to be filled None): a copy of a small dict takes no resizing.
PyObject* s_placeholder = nullptr;
// The 'type' value "jinja" is preset here, and configure_on_device chooses between rendered text
// and file copy by it.
PyObject* s_template_record = nullptr;
// This shape has no 'type', which sends its records to the file copy in configure_on_device. Apart
// from 'sleep' and 'verify', which worker_record removes, the keys of such a record become keyword
// arguments of copyfile, so adding a key here changes that call.
PyObject* s_copy_record = nullptr;

// The caller owns the returned dict. The shapes made from it are never released, since they serve
// as patterns for the life of the process.
PyObject* record_shape(std::initializer_list<std::pair<const char*, PyObject*>> items) {
  PyObject* d = oc::check(PyDict_New());
  for (auto& [key, value] : items) oc::check(PyDict_SetItem(d, oc::intern(key), value));
  return d;
}

// The copy is shallow, so all records made from one shape share its values. A shape may hold None,
// texts and numbers, but a list or dict in it would be shared between devices; that is why
// placeholder() sets a new list for 'invalid'.
py::dict fresh(PyObject* shape) {
  return py::reinterpret_steal<py::dict>(oc::check(PyDict_Copy(shape)));
}

// Stands for a sequence number at which this device has nothing to do, and keeps the later records
// at their positions. Its 'rendered' and 'config_file' are empty, so pcall_configure passes over
// it, but it must carry the device, because the final responsiveness check reads the device from
// the first record of each list.
py::dict placeholder(py::handle device, py::handle seq) {
  py::dict r = fresh(s_placeholder);
  set(r, OC_STR("device"), device);
  set(r, OC_STR("invalid"), py::list());
  set(r, OC_STR("sequence"), seq);
  return r;
}

// The rendered text of a template entry, or the section failed.
py::object render(const Run& run, py::handle device, py::handle dev, py::handle seq,
                  py::handle entry) {
  // Both are set before the try so that the handler can write them whichever step failed. If
  // building the Path raises, for instance, the line shows None for both.
  py::object fullpath = py::none(), arguments = py::none();
  try {
    fullpath = oc::getattr(g_pathlib(), OC_STR("Path"))(getitem(entry, OC_STR("jinja2_config")));
    oc::call_method(g_log(), OC_STR("debug"), {cat({OC_STR("fullpath: "), py::str(fullpath)})});
    // The loader takes directory and file name apart: "tmpl/base.j2" gives the absolute path of
    // "tmpl" as path and "base.j2" as file.
    py::object path =
        py::str(oc::call_method(oc::getattr(fullpath, OC_STR("parent")), OC_STR("absolute"), {}));
    oc::call_method(g_log(), OC_STR("debug"), {cat({OC_STR("path: "), path})});
    py::object file = oc::getattr(fullpath, OC_STR("name"));
    arguments = get(entry, OC_STR("jinja2_arguments"), py::dict());
    py::object loader = oc::getattr(oc::getattr(device, OC_STR("api")), OC_STR("load_jinja_template"));
    py::dict kw;
    set(kw, OC_STR("path"), path);
    set(kw, OC_STR("file"), file);
    merge_keywords(loader, kw, arguments);
    return call_with(loader, py::tuple(), kw);
  } catch (py::error_already_set& e) {
    // Ordinary errors become a failed section; KeyboardInterrupt and SystemExit are let through.
    if (!e.matches(PyExc_Exception)) throw;
    py::object exc = oc::caught(e);
    HandledException handled(exc);
    log_with_traceback(OC_STR("exception"),
                       cat({OC_STR("Provided Jinja2 file "), py::str(fullpath),
                            OC_STR(" is not valid for device "), dev, OC_STR(" seq "),
                            py::str(seq), OC_STR(" with jinja2_arguments\n"),
                            arguments_json(arguments)}),
                       exc);
    // The 1 passed to the call below counts just the section as positional, and the list after it
    // is matched with the name 'goto'. The array holds bare pointers, so hold takes over the
    // released list and keeps it alive until the call is over.
    PyObject* args[2] = {run.section.ptr(), goto_cleanup().release().ptr()};
    py::object hold = oc::steal(args[1]);
    oc::steal(PyObject_VectorcallMethod(OC_STR("failed"), args, 1, s_kw_goto));
    return py::none();
  }
}

// The copy record's file address on the server.
py::object copy_source(const Run& run, py::handle device, bool junos, py::handle config_file) {
  if (junos) {
    py::object username =
        getitem(oc::getattr(device, OC_STR("filetransfer_attributes")), OC_STR("username"));
    if (username.is_none()) {
      return concat({run.address, OC_STR(":/"), config_file});
    }
    return concat({username, OC_STR("@"), run.address, OC_STR(":/"), config_file});
  }
  return concat({run.protocol, OC_STR("://"), run.address, OC_STR("/"), config_file});
}

// The record of one device for one sequence number.
py::dict build_record(const Run& run, py::handle device, py::handle dev, py::handle seq,
                      py::handle config) {
  // The sequence numbers are collected over all devices, so this device may lack the number. A
  // missing entry and an empty one both give a placeholder.
  py::object entry = get(config, seq, Py_None);
  if (!oc::truth(entry)) return placeholder(device, seq);

  py::object type = get(entry, OC_STR("type"), OC_STR("setup"));
  bool setup = equals(type, OC_STR("setup"));
  bool cleanup = !setup && equals(type, OC_STR("cleanup"));
  if (!setup && !cleanup) {
    oc::call_method(run.section, OC_STR("failed"),
                {cat({OC_STR("Configuration 'type' must be either setup or cleanup - not '"),
                      type, OC_STR("'")})});
  }
  // Setup entries are passed over in a common cleanup section, and cleanup entries in a common
  // setup section; other kinds of section take both. In common setup, a device with setup entry 1
  // and cleanup entry 2 gets a real record followed by a placeholder.
  if (setup && oc::check(PyObject_IsInstance(run.section.ptr(), g_CommonCleanup().ptr()))) {
    return placeholder(device, seq);
  }
  if (cleanup && oc::check(PyObject_IsInstance(run.section.ptr(), g_CommonSetup().ptr()))) {
    return placeholder(device, seq);
  }

  py::dict r;
  // An entry that has both keys is treated as a template and its 'config' is not used. Rendering
  // happens while the records are being built, before pcall_configure has applied anything to a
  // device.
  if (oc::truth(get(entry, OC_STR("jinja2_config"), Py_None))) {
    py::object rendered = render(run, device, dev, seq, entry);
    r = fresh(s_template_record);
    set(r, OC_STR("device"), device);
    set(r, OC_STR("sleep"), get(entry, OC_STR("sleep"), py::int_(0)));
    set(r, OC_STR("rendered"), rendered);
    set(r, OC_STR("config_file"), getitem(entry, OC_STR("jinja2_config")));
    set(r, OC_STR("configure_arguments"), get(entry, OC_STR("configure_arguments"), py::dict()));
    set(r, OC_STR("verify"), get(entry, OC_STR("verify"), Py_None));
    set(r, OC_STR("sequence"), seq);
  } else {
    bool junos = equals(oc::getattr(device, OC_STR("os")), OC_STR("junos"));
    py::object source = copy_source(run, device, junos, getitem(entry, OC_STR("config")));
    r = fresh(s_copy_record);
    set(r, OC_STR("device"), device);
    set(r, OC_STR("source"), source);
    set(r, OC_STR("destination"), junos ? OC_STR("") : OC_STR("running-config"));
    py::object invalid = get_or(entry, OC_STR("invalid"), [] { return py::list(); });
    set(r, OC_STR("invalid"), invalid);
    set(r, OC_STR("sleep"), get(entry, OC_STR("sleep"), py::int_(0)));
    set(r, OC_STR("config_file"), getitem(entry, OC_STR("config")));
    set(r, OC_STR("verify"), get(entry, OC_STR("verify"), Py_None));
  }
  // The key is added only when the entry has it. A copy record's keys are passed to copyfile as
  // keywords, so leaving vrf out differs from passing it as None.
  if (contains(entry, OC_STR("vrf"))) set(r, OC_STR("vrf"), getitem(entry, OC_STR("vrf")));
  return r;
}

// summary.summarize_section(message=text, level=level)
void box_section(py::handle summary, py::handle text, PyObject* level) {
  oc::call_method(summary, OC_STR("summarize_section"), {text, level}, s_kw_message_level);
}

void print_box(py::handle summary) {
  oc::call_method(summary, OC_STR("print"), {});
  log_info(OC_STR("\n"));
}

// The box is printed before skipped() is called, since an exception from skipped() would leave
// this function. configure reads data['devices'] right after its own call to this, so skipped()
// has to leave by an exception when there are no devices.
void skip_nothing_to_apply(py::handle section, py::handle summary) {
  box_section(summary, OC_STR("No configuration to apply on any device"), OC_STR("warning"));
  print_box(summary);
  oc::call_method(section, OC_STR("skipped"), {OC_STR("No configuration to be applied on any device")});
}

// The truth test comes first, so that data of None is not searched for a key.
bool has_devices(py::handle data) {
  return oc::truth(data) && contains(data, OC_STR("devices"));
}

py::object joined_names(py::handle mapping) {
  // Iterating the mapping yields its keys, which must all be texts for the join. An empty mapping
  // gives an empty text.
  py::object names = oc::steal(PySequence_List(mapping.ptr()));
  return oc::steal(PyUnicode_Join(OC_STR(", "), names.ptr()));
}

}  // namespace

// ---------------------------------------------------------------- _get_config_sequence

py::object get_config_sequence(py::handle, oc::Args& a) {
  // The set collects a sequence number used by several devices once. The mappings {1: .., 2: ..}
  // and {2: .., "10": ..} give [1, 2, "10"].
  py::object keys = oc::steal(PySet_New(nullptr));
  py::object maps = oc::steal(PyObject_GetIter(a[0].ptr()));
  while (PyObject* m = PyIter_Next(maps.ptr())) {
    py::object mapping = oc::steal(m);
    oc::poll_signals();
    if (PyDict_CheckExact(mapping.ptr())) {
      Py_ssize_t pos = 0;
      PyObject *k, *v;
      while (PyDict_Next(mapping.ptr(), &pos, &k, &v)) {
        py::object key = oc::borrow(k);  // held across a key's own __hash__/__eq__
        oc::poll_signals();
        oc::check(PySet_Add(keys.ptr(), key.ptr()));
      }
      continue;
    }
    py::object it = oc::steal(PyObject_GetIter(mapping.ptr()));
    while (PyObject* k = PyIter_Next(it.ptr())) {
      py::object key = oc::steal(k);
      oc::poll_signals();
      oc::check(PySet_Add(keys.ptr(), key.ptr()));
    }
    // PyIter_Next returns null both at the end and on an error, so the error indicator decides.
    // Without this test a failing iterator would give a sequence that is silently cut short.
    if (PyErr_Occurred()) throw py::error_already_set();
  }
  if (PyErr_Occurred()) throw py::error_already_set();
  py::object out = oc::steal(PySequence_List(keys.ptr()));
  // Sorting by int makes numbers and numeric texts comparable and puts "10" after 2. The keys
  // themselves stay unconverted, because build_record looks them up in the configuration again. A
  // key that int() rejects makes the sort raise.
  PyObject* args[2] = {out.ptr(), (PyObject*)&PyLong_Type};
  oc::steal(PyObject_VectorcallMethod(OC_STR("sort"), args, 1, s_kw_key));
  return out;
}

// ---------------------------------------------------------------- configure

// Without a file server: an error when the datafile has configurations to
// copy, a skip when it has nothing to apply.
void check_no_server(const Run& run, py::handle section, py::handle data, py::handle summary) {
  if (!oc::truth(run.protocol)) {
    py::object sieve = g_Sieve()(data);
    // A datafile that needs files copied cannot go on without a server. One that holds templates
    // alone can, and passes through both branches untouched. What remains, no devices or neither
    // kind of configuration, is skipped.
    if (has_devices(data) && oc::truth(oc::call_method(sieve, OC_STR("contains"), {OC_STR("config")}))) {
      box_section(summary,
                  OC_STR("Can't proceed with configuration, Server info is missing from the "
                         "testbed yaml file"),
                  OC_STR("error"));
      print_box(summary);
      oc::call_method(section, OC_STR("errored"),
                  {cat({OC_STR("To copy the configuration to the devices, a server must be "
                               "provided in the testbed datafile. Supported types: "),
                        oc::steal(PyUnicode_Join(OC_STR(", "),
                                                 g_VALID_FILE_TRANSFER_PROTOCOL().ptr()))})});
    } else if (!(has_devices(data) &&
                 oc::truth(oc::call_method(sieve, OC_STR("contains"), {OC_STR("jinja2_config")})))) {
      skip_nothing_to_apply(section, summary);
    }
  }
}

// device name -> its configuration records, in sorted device order; TGN-type
// devices and devices without a record left out.
py::dict device_records(const Run& run, py::handle data, py::handle testbed) {
  py::dict device_dict;
  py::object configs = getitem(data, OC_STR("devices"));
  // One common sequence serves all devices, so their record lists have equal length and position k
  // means the same sequence number in each. pcall_configure depends on this when it forms its
  // batches.
  py::object sequence = g__get_config_sequence()(oc::call_method(configs, OC_STR("values"), {}));
  py::object items = oc::steal(PySequence_List(oc::call_method(configs, OC_STR("items"), {}).ptr()));
  // The pairs compare by name first, and names are distinct, so the configurations, which may have
  // no order, are not compared.
  oc::check(PyList_Sort(items.ptr()));
  py::object devices = oc::getattr(testbed, OC_STR("devices"));
  for (py::handle item : items) {
    oc::poll_signals();
    py::object pair2 = oc::steal(PySequence_Tuple(item.ptr()));
    py::handle dev = PyTuple_GET_ITEM(pair2.ptr(), 0), config = PyTuple_GET_ITEM(pair2.ptr(), 1);
    // This comes before the type test, so even a device of an excluded type has to be in the
    // testbed.
    if (!contains(devices, dev)) {
      oc::raise_arg(PyExc_Exception,
                    cat({OC_STR("Couldn't configure '"), dev,
                         OC_STR("' as it does notexists in the testbed file but is defined in "
                                "the config datafile")}));
    }
    py::object device = getitem(devices, dev);
    if (contains(g_EXCLUDED_DEVICE_TYPES(), oc::getattr(device, OC_STR("type")))) continue;
    py::list records;
    for (py::handle seq : sequence) {
      oc::poll_signals();
      records.append(build_record(run, device, dev, seq, config));
    }
    // The list is empty when no device has any sequence number. pcall_configure reads the first
    // record of each list without testing for one, so an empty list must not be stored.
    if (PyList_GET_SIZE(records.ptr()) > 0) {
      oc::check(PyDict_SetItem(device_dict.ptr(), dev.ptr(), records.ptr()));
    }
  }
  return device_dict;
}

py::object configure(py::handle, oc::Args& a) {
  py::handle section = a[0], testbed = a[1];
  log_info(OC_STR("Configure each device with the configuration provided in the 'Config datafile'"));
  py::object parent = oc::getattr(section, OC_STR("parent"));
  log_info(cat({OC_STR("For more information visit Orvane configure section "),
                oc::getattr(parent, OC_STR("url")),
                OC_STR("/harness/user/gettingstarted.html#configuration")}));
  py::object data = oc::getattr(parent, OC_STR("config_data"));
  py::object requested = oc::getattr(parent, OC_STR("filetransfer_protocol"));
  if (!oc::truth(requested)) requested = py::none();

  PyObject* sargs[2] = {OC_STR("Configuration Summary"), nullptr};
  // The argument array holds bare pointers, so the number is kept in a variable that lives beyond
  // the call.
  py::int_ width(150);
  sargs[1] = width.ptr();
  py::object summary = oc::steal(PyObject_Vectorcall(g_Summary().ptr(), sargs, 0, s_kw_title_width));

  py::object found = g__configure_find_protocol()(section, requested, testbed, summary);
  py::object pair = oc::steal(PySequence_Tuple(found.ptr()));
  Py_ssize_t n = PyTuple_GET_SIZE(pair.ptr());
  if (n != 2) {
    oc::raise(PyExc_ValueError, n > 2 ? std::string("too many values to unpack (expected 2)")
                                      : "not enough values to unpack (expected 2, got " +
                                            std::to_string(n) + ")");
  }
  Run run{section, testbed, oc::borrow(PyTuple_GET_ITEM(pair.ptr(), 0)),
          oc::borrow(PyTuple_GET_ITEM(pair.ptr(), 1))};

  // The order matters: the missing server is dealt with first, then the transfer arguments are set
  // if there is a protocol, and the records are built last, since copy_source takes the username
  // from the device's filetransfer_attributes.
  check_no_server(run, section, data, summary);
  if (oc::truth(run.protocol)) {
    g_set_filetransfer_argument()(section, testbed, run.address, run.protocol);
  }
  if (!has_devices(data)) skip_nothing_to_apply(section, summary);

  py::dict device_dict = device_records(run, data, testbed);

  try {
    g_pcall_configure()(device_dict);
  } catch (py::error_already_set& e) {
    // A failure is turned into a printed summary, a log entry with traceback and a failed section
    // that goes on to common_cleanup. The names listed are those of all devices with records, not
    // just the one that failed.
    if (!e.matches(PyExc_Exception)) throw;
    py::object exc = oc::caught(e);
    HandledException handled(exc);
    py::object message = cat({OC_STR("Failed in applying configuration(s) on one of the devices '"),
                              joined_names(device_dict), OC_STR("'")});
    oc::call_method(summary, OC_STR("summarize_section"), {message, OC_STR("error"), Py_False},
                s_kw_message_level_end);
    print_box(summary);
    log_with_traceback(OC_STR("exception"), OC_STR("Failed to configure devices"), exc);
    oc::call_method(section, OC_STR("failed"), {fmt("{err}", py::arg("err") = exc), goto_cleanup()},
                s_kw_goto);
    return py::none();
  }

  py::object configured = oc::steal(PyDict_Items(device_dict.ptr()));
  for (py::handle item : configured) {
    oc::poll_signals();
    py::handle dev = PyTuple_GET_ITEM(item.ptr(), 0);
    oc::call_method(summary, OC_STR("add_message"),
                {cat({OC_STR("Successfully applied the following configuration(s) on device: "),
                      dev})});
    oc::call_method(summary, OC_STR("add_sep_line"), {});
    py::object records = oc::borrow(PyTuple_GET_ITEM(item.ptr(), 1));
    for (py::handle record : records) {
      oc::poll_signals();
      py::object file = getitem(record, OC_STR("config_file"));
      // Placeholders have an empty 'config_file', so the summary leaves them out.
      if (!oc::truth(file)) continue;
      oc::call_method(summary, OC_STR("add_message"),
                  {cat({file, OC_STR(" ("), get(record, OC_STR("sequence"), Py_None),
                        OC_STR(")")})});
    }
    oc::call_method(summary, OC_STR("add_subtitle_line"), {});
  }
  print_box(summary);

  // This pause is the datafile's own 'sleep', taken once after everything has succeeded. It comes
  // on top of the per-entry pauses that apply_batch makes.
  if (contains(data, OC_STR("sleep"))) {
    py::object seconds = getitem(data, OC_STR("sleep"));
    log_info(cat({OC_STR("Sleeping for '"), seconds,
                  OC_STR("' seconds to make sure the configuration is stable. Sleeping time can "
                         "be adjusted in the configuration datafile")}));
    oc::getattr(g_time(), OC_STR("sleep"))(seconds);
  }
  log_info(cat({OC_STR("Configuration applied on the following devices: "),
                joined_names(device_dict)}));
  return py::none();
}

// ---------------------------------------------------------------- pcall_configure

namespace {

// The worker record of a configuration record: every key but 'sleep' and 'verify'.
py::dict worker_record(py::handle record) {
  if (PyDict_CheckExact(record.ptr())) {
    // The keys are removed from a copy because the original is still needed: apply_batch reads
    // 'sleep' from the batch, and pcall_configure reads 'verify' after this call. Left in, they
    // would reach copyfile as keywords.
    py::dict out = fresh(record.ptr());
    for (PyObject* key : {OC_STR("sleep"), OC_STR("verify")}) {
      if (oc::check(PyDict_Contains(out.ptr(), key))) oc::check(PyDict_DelItem(out.ptr(), key));
    }
    return out;
  }
  py::dict out;
  py::object items = oc::steal(PyMapping_Items(record.ptr()));
  for (py::handle item : items) {
    oc::poll_signals();
    py::object kv = oc::steal(PySequence_Tuple(item.ptr()));
    py::handle k = PyTuple_GET_ITEM(kv.ptr(), 0);
    if (equals(k, OC_STR("sleep")) || equals(k, OC_STR("verify"))) continue;
    oc::check(PyDict_SetItem(out.ptr(), k.ptr(), PyTuple_GET_ITEM(kv.ptr(), 1)));
  }
  return out;
}

// pcall(function, ikwargs=calls)
void pcall_each(py::handle function, py::handle calls) {
  // The count of 1 in the call makes function positional and calls the keyword 'ikwargs'. Each
  // dict in the list holds the keyword arguments for one run of the function.
  PyObject* args[2] = {function.ptr(), calls.ptr()};
  oc::steal(PyObject_Vectorcall(g_pcall().ptr(), args, 1, s_kw_ikwargs));
}

// One batch: logged, applied in parallel, settled.
void apply_batch(py::handle batch, py::handle calls) {
  log_info(g_banner()(py::handle(OC_STR("Applying configurations in parallel"))));
  for (py::handle call : calls) {
    oc::poll_signals();
    log_info(concat({OC_STR("Applying '"), getitem(call, OC_STR("config_file")), OC_STR("' on '"),
                  getitem(call, OC_STR("device")), OC_STR("' #"),
                  get(call, OC_STR("sequence"), Py_None)}));
  }
  pcall_each(g__configure_on_device(), calls);
  // The pause is taken once for the whole batch: sleeps of 0, 30 and 10 give one pause of 30, and
  // all zeros give none. The values come from the batch, not from calls, whose records have lost
  // 'sleep'. Placeholders add a 0, which does not change the longest.
  py::list sleeps;
  for (py::handle entry : batch) {
    oc::poll_signals();
    if (!oc::truth(entry) || !contains(entry, OC_STR("sleep"))) continue;
    sleeps.append(getitem(entry, OC_STR("sleep")));
  }
  py::object longest = g_max()(sleeps);
  if (oc::truth(longest)) {
    log_info(cat({OC_STR("Sleeping for the '"), longest,
                  OC_STR("' seconds , the longest provided in the config datafile per "
                         "configuration file")}));
    oc::getattr(g_time(), OC_STR("sleep"))(longest);
  }
}

// The verification entries in rounds: round k holds the k-th entry of each
// device (devices by identity, in first-seen order), so that no two entries
// of one device run at once.
std::vector<py::list> verification_rounds(py::handle entries) {
  std::vector<std::pair<py::object, std::vector<py::object>>> by_device;
  // The raw pointer can serve as a key because by_device owns a reference to each device, so its
  // address cannot be reused by another object meanwhile.
  std::unordered_map<PyObject*, size_t> at;  // a device (held above) -> its place
  for (py::handle entry : entries) {
    oc::poll_signals();
    PyObject* device = PyDict_GetItemWithError(entry.ptr(), OC_STR("device"));
    if (!device) oc::check(-1);
    // emplace keeps an existing place and otherwise assigns the next free one, which is the index
    // the push_back on the next line fills. The two must stay together for the places to be right.
    auto found = at.emplace(device, by_device.size());
    if (found.second) by_device.push_back({oc::borrow(device), {}});
    by_device[found.first->second].second.push_back(oc::borrow(entry.ptr()));
  }
  // each round from the devices that still have entries
  std::vector<py::list> rounds;
  std::vector<size_t> live(by_device.size());
  for (size_t d = 0; d < live.size(); ++d) live[d] = d;
  // Each device in live has more than k entries, so list[k] exists. With three entries for A and
  // one for B, the rounds are [A1, B1], [A2] and [A3].
  for (size_t k = 0; !live.empty(); ++k) {
    py::list round;
    size_t kept = 0;
    for (size_t d : live) {
      oc::poll_signals();
      std::vector<py::object>& list = by_device[d].second;
      round.append(list[k]);
      // live is compacted in place while it is being read. kept never passes the position being
      // read, so no unread index is overwritten, and the resize waits until the loop is over.
      if (k + 1 < list.size()) live[kept++] = d;
    }
    live.resize(kept);
    rounds.push_back(round);
  }
  return rounds;
}

}  // namespace

py::object pcall_configure(py::handle, oc::Args& a) {
  py::handle device_dict = a[0];
  py::list verifications;
  py::object lists = oc::steal(PySequence_Tuple(oc::call_method(device_dict, OC_STR("values"), {}).ptr()));
  // The k-th batch holds the k-th record of each device: [a1, a2] and [b1, b2] give (a1, b1) and
  // (a2, b2). A sequence number is thus applied on all devices before the next one starts. Shorter
  // lists are filled up with None, which the loops below pass over.
  py::object batches = oc::steal(PyObject_CallObject(g_zip_longest().ptr(), lists.ptr()));
  for (py::handle batch : batches) {
    oc::poll_signals();
    py::list calls;
    for (py::handle entry : batch) {
      oc::poll_signals();
      if (!oc::truth(entry)) continue;
      if (!oc::truth(get(entry, OC_STR("rendered"), Py_None)) &&
          !oc::truth(get(entry, OC_STR("config_file"), Py_None))) {
        continue;
      }
      calls.append(worker_record(entry));
      // Verifications are just collected here and run after the last batch, so they see the
      // devices with all configurations applied.
      py::object verify = get(entry, OC_STR("verify"), Py_None);
      if (oc::truth(verify)) {
        py::dict v;
        set(v, OC_STR("device"), getitem(entry, OC_STR("device")));
        set(v, OC_STR("args"), verify);
        verifications.append(v);
      }
    }
    // A batch made up of placeholders is passed over entirely, with no banner and no pause.
    if (PyList_GET_SIZE(calls.ptr()) == 0) continue;
    try {
      apply_batch(batch, calls);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
      // The error is logged and passed on to the caller, so later batches, the verifications and
      // the responsiveness check do not run.
      log_error(OC_STR("Issue while applying the configuration on the devices."));
      throw;
    }
  }

  if (PyList_GET_SIZE(verifications.ptr()) > 0) {
    for (py::list& round : verification_rounds(verifications)) {
      oc::poll_signals();
      pcall_each(g_verify_configuration(), round);
    }
  }

  log_info(g_banner()(py::handle(OC_STR("Checking devices are still alive after applying configuration"))));
  py::object lists2 = oc::call_method(device_dict, OC_STR("values"), {});
  for (py::handle list : lists2) {
    oc::poll_signals();
    // The first record is enough because all records in a list belong to the same device. It may
    // be a placeholder.
    py::object device = getitem(getitem(list, py::int_(0)), OC_STR("device"));
    try {
      log_info(cat({OC_STR("Sending empty command on device '"), oc::getattr(device, OC_STR("name")),
                    OC_STR("'")}));
      oc::call_method(device, OC_STR("execute"), {OC_STR("")});
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
      py::object exc = oc::caught(e);
      log_error(py::str(exc));
      // The first device that fails ends the loop, and the new error names it and keeps the
      // original as its cause.
      oc::raise_from(oc::make_exc(PyExc_Exception,
                                  cat({oc::getattr(device, OC_STR("name")),
                                       OC_STR(" is not responding after applying configuration")})),
                     exc);
    }
  }
  return py::none();
}

// ---------------------------------------------------------------- _configure_on_device

namespace {

// The text of a worker record in log lines: 'rendered' shown by its length,
// values under secret key names as "***".
py::object record_text(py::dict record) {
  PyObject* found = PyDict_GetItemWithError(record.ptr(), OC_STR("rendered"));
  if (!found) {
    if (PyErr_Occurred()) throw py::error_already_set();
    return py::str(masked(record));
  }
  py::object rendered = oc::borrow(found);
  py::object text = PyUnicode_Check(rendered.ptr()) ? rendered : py::object(py::str(rendered));
  // The length goes into a shallow copy, so the caller's record keeps its rendered text. A text of
  // 1200 characters shows as "<1200 characters>".
  py::dict shown = py::reinterpret_steal<py::dict>(oc::check(PyDict_Copy(record.ptr())));
  set(shown, OC_STR("rendered"),
      cat({OC_STR("<"), py::int_(PyUnicode_GetLength(text.ptr())), OC_STR(" characters>")}));
  return py::str(masked(shown));
}

}  // namespace

py::object configure_on_device(py::handle, oc::Args& a) {
  py::dict record = a.varkw();
  py::object device = get(record, OC_STR("device"), Py_None);
  py::object rendered = get(record, OC_STR("rendered"), Py_None);
  py::object arguments = get(record, OC_STR("configure_arguments"), py::dict());
  py::object config_file = get(record, OC_STR("config_file"), Py_None);
  py::object type = get(record, OC_STR("type"), Py_None);
  // 'type' is read first and then removed, because the rest of the record may be passed to
  // copyfile as keywords.
  if (PyDict_Contains(record.ptr(), OC_STR("type"))) {
    oc::check(PyDict_DelItem(record.ptr(), OC_STR("type")));
  }

  // A missing device is logged and ends this run normally, so no exception comes back from the
  // worker for it.
  if (!oc::truth(device)) {
    log_error(cat({OC_STR("No device "), record_text(record)}));
    return py::none();
  }
  // This test must come before the one on config_file, since template records carry a
  // 'config_file' too and would otherwise be sent to the file copy.
  if (equals(type, OC_STR("jinja"))) {
    py::object method = oc::getattr(device, OC_STR("configure"));
    py::dict kw;
    merge_keywords(method, kw, arguments);
    call_with(method, py::make_tuple(rendered), kw);
  } else if (oc::truth(config_file)) {
    py::object transfer = oc::call_method(g_FileUtils(), OC_STR("from_device"), {device});
    // The whole remaining record is passed on as keywords, including 'device', 'source',
    // 'destination', 'invalid' and, if the entry had one, 'vrf'.
    call_with(oc::getattr(transfer, OC_STR("copyfile")), py::tuple(), record);
  } else {
    log_info(cat({OC_STR("Nothing to configure for device "), device, OC_STR(" with "),
                  record_text(record)}));
  }
  return py::none();
}

// ---------------------------------------------------------------- verify_configuration

namespace {

// raise Exception(f"{head}{name}{tail}{e}") in place of the ordinary error
// `e` just caught (kept as its context); anything else goes on.
[[noreturn]] void replace_error(py::error_already_set& e, const char* head, py::handle name,
                                const char* tail) {
  // The bare throw rethrows the exception being handled, so this function may be called only from
  // inside a catch block.
  if (!e.matches(PyExc_Exception)) throw;
  py::object exc = oc::caught(e);
  oc::raise_in_context(
      oc::make_exc(PyExc_Exception, cat({py::str(head), name, py::str(tail), exc})), exc);
}

}  // namespace

py::object verify_configuration(py::handle, oc::Args& a) {
  py::handle device = a[0], args = a[1];
  if (!oc::truth(args)) return py::none();
  for (PyObject* key : {OC_STR("method"), OC_STR("max_time"), OC_STR("interval")}) {
    // A key with a false value counts as missing, so a max_time or interval of 0 is refused here
    // as well.
    if (!contains(args, key) || !oc::truth(getitem(args, key))) {
      oc::raise_arg(PyExc_Exception,
                    cat({OC_STR("timeout has been provided but '"), key, OC_STR("' is missing")}));
    }
  }
  py::object full_name = getitem(args, OC_STR("method"));
  py::object module_path, method_name;
  try {
    // "pkg.mod.check" splits at its last dot into "pkg.mod" and "check". A name without a dot
    // gives a single part, and the unpacking error raised below is then wrapped in the message
    // that names the method.
    py::object parts = oc::steal(PySequence_Tuple(
        oc::call_method(full_name, OC_STR("rsplit"), {OC_STR("."), py::int_(1)}).ptr()));
    Py_ssize_t n = PyTuple_GET_SIZE(parts.ptr());
    if (n != 2) {
      oc::raise(PyExc_ValueError, n > 2 ? std::string("too many values to unpack (expected 2)")
                                        : "not enough values to unpack (expected 2, got " +
                                              std::to_string(n) + ")");
    }
    module_path = oc::borrow(PyTuple_GET_ITEM(parts.ptr(), 0));
    method_name = oc::borrow(PyTuple_GET_ITEM(parts.ptr(), 1));
  } catch (py::error_already_set& e) {
    replace_error(e, "Method name '", full_name, "' is not a valid one\n");
  }
  py::object method;
  try {
    py::object module = oc::getattr(g_importlib(), OC_STR("import_module"))(module_path);
    method = oc::getattr(module, method_name.ptr());
  } catch (py::error_already_set& e) {
    replace_error(e, "Could not find '", full_name, "' - It could not be loaded\n");
  }
  py::object max_time = getitem(args, OC_STR("max_time"));
  py::object interval = getitem(args, OC_STR("interval"));
  py::object kwargs = get(args, OC_STR("parameters"), py::dict());
  // The device is passed to the method under the name 'device', taking the place of any value the
  // parameters had there. The key is set in the parameters mapping itself, not in a copy.
  oc::check(PyObject_SetItem(kwargs.ptr(), OC_STR("device"), device.ptr()));
  log_info(cat({full_name, OC_STR(" has been provided to verify the configuration")}));

  py::object timeout = g_Timeout()(max_time, interval);
  // A true result ends the verification. A false result and an ordinary exception are treated
  // alike: wait for the interval and try again until iterate() says the time is up, and then the
  // error after the loop is raised.
  while (oc::truth(oc::call_method(timeout, OC_STR("iterate"), {}))) {
    oc::poll_signals();
    try {
      // The keywords are gathered anew on each pass, so a method that changes its own keyword dict
      // does not affect the next try.
      py::dict kw;
      merge_keywords(method, kw, kwargs);
      if (oc::truth(call_with(method, py::tuple(), kw))) return py::none();
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
      py::object exc = oc::caught(e);
      log_error(cat({full_name, OC_STR(" has raised an exception - Trying again\n"), exc}));
    }
    oc::call_method(timeout, OC_STR("sleep"), {});
  }
  oc::raise_arg(PyExc_Exception,
                cat({full_name, OC_STR(" failed to verify the configuration")}));
}

// This has to run before the other functions here are called, since the name tuples and record
// shapes they use are null until then.
void init_configure(py::module_& m) {
  s_kw_title_width = oc::kwnames({"title", "width"});
  s_kw_message_level = oc::kwnames({"message", "level"});
  s_kw_message_level_end = oc::kwnames({"message", "level", "end"});
  s_kw_goto = oc::kwnames({"goto"});
  s_kw_ikwargs = oc::kwnames({"ikwargs"});
  s_kw_exc_info = oc::kwnames({"exc_info"});
  s_kw_key = oc::kwnames({"key"});
  g_max.bind(m, "max");
  PyObject* empty = oc::intern("");
  PyObject* zero = PyLong_FromLong(0);
  // 'source', 'destination', 'rendered', 'config_file' and 'verify' are false values on purpose of
  // the tests in pcall_configure, which then neither applies nor verifies the entry. The 0 for
  // 'sleep' gives apply_batch a number to compare.
  s_placeholder = record_shape({{"device", Py_None}, {"source", empty}, {"destination", empty},
                                {"invalid", Py_None}, {"type", Py_None}, {"rendered", empty},
                                {"sleep", zero}, {"config_file", empty}, {"verify", empty},
                                {"sequence", Py_None}});
  s_template_record = record_shape({{"device", Py_None}, {"sleep", Py_None}, {"rendered", Py_None},
                                    {"type", oc::intern("jinja")}, {"config_file", Py_None},
                                    {"configure_arguments", Py_None}, {"verify", Py_None},
                                    {"sequence", Py_None}});
  s_copy_record = record_shape({{"device", Py_None}, {"source", Py_None}, {"destination", Py_None},
                                {"invalid", Py_None}, {"sleep", Py_None}, {"config_file", Py_None},
                                {"verify", Py_None}});
}

}  // namespace rigging
