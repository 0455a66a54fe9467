/*
 * Runs a command that learns features on devices, sums up the results in printed boxes, and writes
 * results to files. A caller starts with parse_args and prepare, then passes the inputs to
 * learn_and_report, which goes through run_workers, store_records and print_boxes. The state these
 * share is the summary table, keyed by device name and then by feature; a device's row must be
 * there before its records are stored. File output is a separate path: json_text builds the text
 * with FastJson or json.dumps, and write_text encodes it and hands it to write_file_whole.
 */
#include <oc/learn.hpp>

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <string>
#include <vector>

namespace oc::learn {

namespace {

// Goes through the sequence protocol, so lists, tuples and other sequences work alike; the result
// is an owned reference.
py::object item(py::handle seq, Py_ssize_t i) { return steal(PySequence_GetItem(seq.ptr(), i)); }

void add(py::handle box, py::handle text) { box.attr("add_message")(text); }

}  // namespace

// The conversions are those of PyUnicode_FromFormatV, not of printf: %U takes a str object and %S
// takes an object whose str() is used, which can run Python code and raise. Nothing checks the
// variable arguments, so pass raw pointers (.ptr()) and not py::object values.
py::str fmt(const char* f, ...) {
  va_list ap;
  va_start(ap, f);
  PyObject* s = PyUnicode_FromFormatV(f, ap);
  va_end(ap);
  return py::reinterpret_steal<py::str>(check(s));
}

// The Global records the module's dictionary and the name, not the value, so a later rebinding of
// the name from Python is what g.get() returns.
void bind(py::module_& m, Global& g, const char* name, py::object value) {
  m.attr(name) = value;
  g.bind(m, name);
}

// Tries kestro.async first and kestro.async_ second. An ImportError leads to the second name;
// another error, such as the AttributeError of a module without pcall, goes to the caller.
py::object load_pcall() {
  try {
    return py::module_::import("importlib").attr("import_module")("kestro.async").attr("pcall");
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ImportError)) throw;
  }
  return import_attr("kestro.async_", "pcall");
}

// Does super(cls, self).__init__(*args, **kwargs). Both arguments of super are given because its
// short form reads them from a Python frame, which C++ code does not have.
void init_base(py::handle cls, py::handle self, Args& a) {
  py::object sup = py::module_::import("builtins").attr("super")(cls, self);
  steal(PyObject_Call(sup.attr("__init__").ptr(), a.varargs().ptr(), a.varkw().ptr()));
}

// With nargs "*", argparse leaves None for an absent --devices or --via and an empty list for an
// absent positional. prepare tests these by truth and vias() accepts None, so keep that in step
// when changing the defaults.
void add_options(py::handle parser, const char* positional, const char* positional_help,
                 const char* devices_help) {
  py::object add = parser.attr("add_argument");
  add(positional, py::arg("nargs") = "*", py::arg("help") = positional_help);
  add("--testbed-file", py::arg("help") = "specify testbed_file yaml");
  add("--devices", py::arg("nargs") = "*", py::arg("help") = devices_help);
  add("--output", py::arg("default") = ".",
      py::arg("help") = "Which directory to store logs, by default it will be current directory "
                        "(Optional)");
  add("--single-process", py::arg("action") = "store_true",
      py::arg("help") = "Learn one device at the time instead of in parallel (Optional)");
  add("--via", py::arg("nargs") = "*",
      py::arg("help") = "List of connection to use per device \"zentra-1:ssh\"");
}

// The checks come before the side effects: a missing testbed file or feature list throws before
// the testbed is loaded, and a malformed --via value throws before the output directory is made.
Inputs prepare(py::handle self, py::handle args, const char* feature_attr, const char* word,
               py::handle orvane, py::handle os) {
  Inputs in;
  py::object testbed_file = args.attr("testbed_file");
  if (!check(PyObject_IsTrue(testbed_file.ptr())))
    raise_arg(PyExc_Exception,
              fmt("No --testbed-file provided, orvane %s --help for usage", word));
  in.features = args.attr(feature_attr);
  if (!check(PyObject_IsTrue(in.features.ptr())))
    raise_arg(PyExc_Exception, fmt("No feature provided, orvane %s --help for usage", word));
  in.testbed = orvane.attr("init")(testbed_file);
  in.devices = args.attr("devices");
  if (!check(PyObject_IsTrue(in.devices.ptr()))) in.devices = in.testbed.attr("devices");
  // The empty dictionary goes in first, so self has a vias attribute even when parsing the values
  // below throws.
  py::setattr(self, "vias", py::dict());
  py::setattr(self, "vias", vias(args.attr("via")));
  in.output = args.attr("output");
  // exist_ok lets a second run write into the directory of an earlier one.
  os.attr("makedirs")(in.output, py::arg("exist_ok") = true);
  return in;
}

// Gives a null object, to be tested by the caller, in two cases: the name is not in the testbed,
// which also puts a row {"connected": False} into the summary table, or the device is already in
// devices_obj. That second test is by identity, so two texts that look up the same object yield
// the device once.
py::object find_device(py::handle tb_devices, py::handle text, py::handle summary_table,
                       py::handle devices_obj, py::handle ordered_dict) {
  if (!check(PySequence_Contains(tb_devices.ptr(), text.ptr()))) {
    py::object table = ordered_dict();
    table["connected"] = py::bool_(false);
    check(PyObject_SetItem(summary_table.ptr(), text.ptr(), table.ptr()));
    return py::object();
  }
  py::object dev = steal(PyObject_GetItem(tb_devices.ptr(), text.ptr()));
  for (py::handle d : devices_obj) {
    oc::poll_signals();
    if (d.ptr() == dev.ptr()) return py::object();
  }
  return dev;
}

// The name is tried before the alias, so an entry under the name wins when both are present. With
// neither, the result is a null object rather than None.
py::object via_for(py::handle vias, py::handle device) {
  py::object name = device.attr("name");
  if (check(PySequence_Contains(vias.ptr(), name.ptr())))
    return steal(PyObject_GetItem(vias.ptr(), name.ptr()));
  py::object alias = device.attr("alias");
  if (check(PySequence_Contains(vias.ptr(), alias.ptr())))
    return steal(PyObject_GetItem(vias.ptr(), alias.ptr()));
  return py::object();
}

// A feature is run on the devices and its records stored before the next feature starts; the boxes
// are printed once, after the last. devices_obj is walked anew for each feature, so it must be a
// collection and not a one-time iterator. An exception from a worker call leaves before printing.
void learn_and_report(py::handle self, const char* worker, py::handle features,
                      py::handle devices_obj, py::handle directory, bool single,
                      py::handle summary_table, py::handle testbed, const BoxTexts& box,
                      const Road& road) {
  if (py::len(devices_obj) == 0) {
    road.log.attr("error")("No devices provided exists");
    return;
  }
  for (py::handle feature : road.tqdm(features)) {
    oc::poll_signals();
    // The worker is looked up on self by name, so a subclass's override is the one that runs.
    py::object records = run_workers(self.attr(worker), devices_obj, feature, directory, single,
                                     road.pcall, road.product);
    store_records(records, summary_table, feature, box.data_key, road.ordered_dict);
  }
  print_boxes(box, summary_table, testbed, road.summary, road.log);
}

// The temporaries of quoted_list live until the full expression ends, which keeps their pointers
// valid while fmt reads them. Features ["bgp"] and devices ["r1"] give: Learning '['bgp']' on
// devices '['r1']'.
void log_learning(py::handle log, py::handle features, py::handle devices) {
  log.attr("info")(fmt("\nLearning '%U' on devices '%U'", quoted_list(features).ptr(),
                       quoted_list(devices).ptr()));
}

// Leaves in sys.argv the program name and the words this parser did not know, for a later parser
// to read: with the program "prog" and unknown words "--x 1" it becomes ["prog", "--x", "1"]. This
// changes state of the whole process.
py::object parse_args(py::handle self, py::handle argv) {
  py::object parser = self.attr("parser");
  self.attr("add_general_opts")(parser);
  py::object parsed = parser.attr("parse_known_args")(argv);
  py::object args = item(parsed, 0), unknown = item(parsed, 1);
  py::object sys = py::module_::import("sys");
  py::object old = sys.attr("argv");
  // A new list replaces sys.argv instead of the old one being edited, so code that holds the old
  // list keeps its content.
  py::list fresh;
  fresh.append(item(old, 0));
  for (py::handle w : unknown) {
    oc::poll_signals();
    fresh.append(w);
  }
  sys.attr("argv") = fresh;
  return args;
}

// "zentra-1:ssh" becomes {"zentra-1": "ssh"}. One part ("a") or three ("a:b:c") raise ValueError,
// and a device given twice keeps its last connection.
py::dict vias(py::handle values) {
  py::dict out;
  if (values.is_none()) return out;
  for (py::handle v : values) {
    oc::poll_signals();
    py::object parts = v.attr("split")(":");
    if (py::len(parts) != 2)
      raise_arg(PyExc_ValueError, fmt("--via value '%S' is not device:connection", v.ptr()));
    check(PyObject_SetItem(out.ptr(), item(parts, 0).ptr(), item(parts, 1).ptr()));
  }
  return out;
}

// A slash would turn the name into a path with directories and a null byte would end it early, so
// both are refused. Text that has no UTF-8 form, such as a lone surrogate, raises as well.
py::str file_text(py::handle value) {
  py::str text = py::reinterpret_steal<py::str>(check(PyObject_Str(value.ptr())));
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
  if (!s) throw py::error_already_set();
  // memchr gets the length, because a C string search would stop at the very null byte looked for.
  if (std::memchr(s, '/', n) || std::memchr(s, '\0', n))
    raise_arg(PyExc_ValueError, fmt("Cannot use '%U' in a file name", text.ptr()));
  return text;
}

// ["a", 1] gives "['a', '1']" and an empty iterable "[]". The items go through str(), not repr(),
// and quotes inside them are not escaped.
py::str quoted_list(py::handle iterable) {
  py::list parts;
  for (py::handle v : iterable) {
    oc::poll_signals();
    parts.append(fmt("'%S'", v.ptr()));
  }
  py::str joined = py::str(", ").attr("join")(parts);
  return fmt("[%U]", joined.ptr());
}

// Uses the locale's encoding; the argument False asks for it without a change of the process
// locale. A character the encoding lacks raises before the target is touched, since
// write_file_whole encodes first.
void write_text(py::handle path, py::handle text) {
  py::object enc = py::module_::import("locale").attr("getpreferredencoding")(false);
  std::string e = py::str(enc);
  write_file_whole(path, text, e.c_str());
}

namespace {

// The text json.dumps(obj, sort_keys=True, indent=2, separators=(",", ": "))
// gives, for the values whose text is fixed by their type: exact dicts with
// str keys, lists, tuples, str, int, float, bool and None. Anything else
// (subclasses, other keys or values, a cycle, deep nesting) makes it give
// up, and the caller asks json.dumps itself.
class FastJson {
 public:
  // After false, `out` holds a partial text that must be dropped. Nothing here empties `out`, so
  // take a new encoder for each value.
  bool encode(PyObject* o) { return value(o, 0); }
  std::string out;

 private:
  // Bounds the C++ recursion. The outermost container is level 0, so 200 nested containers are
  // encoded and one more makes the encoder give up.
  static constexpr int MAX_DEPTH = 200;
  // The containers open at this moment, outermost first, as borrowed pointers. An object met twice
  // side by side is no cycle, because it was popped in between.
  std::vector<PyObject*> path_;

  void newline(int level) {
    out.push_back('\n');
    out.append(static_cast<size_t>(2 * level), ' ');
  }

  bool string(PyObject* s) {
    static const char hex[] = "0123456789abcdef";
    Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    int kind = PyUnicode_KIND(s);
    const void* data = PyUnicode_DATA(s);
    out.push_back('"');
    for (Py_ssize_t i = 0; i < n; ++i) {
      Py_UCS4 c = PyUnicode_READ(kind, data, i);
      if (c >= ' ' && c <= '~' && c != '\\' && c != '"') {
        out.push_back(static_cast<char>(c));
        continue;
      }
      switch (c) {
        case '\\': out.append("\\\\"); continue;
        case '"': out.append("\\\""); continue;
        case '\n': out.append("\\n"); continue;
        case '\r': out.append("\\r"); continue;
        case '\t': out.append("\\t"); continue;
        case '\b': out.append("\\b"); continue;
        case '\f': out.append("\\f"); continue;
        default: break;
      }
      auto u = [&](Py_UCS4 v) {
        char b[6] = {'\\', 'u', hex[(v >> 12) & 15], hex[(v >> 8) & 15], hex[(v >> 4) & 15],
                     hex[v & 15]};
        out.append(b, 6);
      };
      if (c >= 0x10000) {
        Py_UCS4 v = c - 0x10000;
        u(0xd800 | ((v >> 10) & 0x3ff));
        u(0xdc00 | (v & 0x3ff));
      } else {
        u(c);
      }
    }
    out.push_back('"');
    return true;
  }

  // Expects an exact int or float, as value() has checked; anything that is not an exact int is
  // read as a float without a test.
  bool number(PyObject* o) {
    if (PyLong_CheckExact(o)) {
      int overflow = 0;
      long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
      if (!overflow) {
        // -1 is both a valid result and the error mark, so the error state decides.
        if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
        out.append(std::to_string(v));
        return true;
      }
      // Ints beyond 64 bits take their digits from str(), where Python's limit on the length of
      // such a conversion applies.
      py::object text = steal(PyObject_Str(o));
      Py_ssize_t n = 0;
      const char* t = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
      if (!t) throw py::error_already_set();
      out.append(t, static_cast<size_t>(n));
      return true;
    }
    double d = PyFloat_AS_DOUBLE(o);
    if (d != d) {
      out.append("NaN");
    } else if (d == Py_HUGE_VAL) {
      out.append("Infinity");
    } else if (d == -Py_HUGE_VAL) {
      out.append("-Infinity");
    } else {
      // 'r' gives the shortest digits that read back as the same double, and the flag keeps a
      // float recognisable: 1.0 is written "1.0", not "1". The buffer is ours to free.
      char* t = PyOS_double_to_string(d, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
      if (!t) throw py::error_already_set();
      out.append(t);
      PyMem_Free(t);
    }
    return true;
  }

  // A container that is already open means a cycle. false is not an error here: json.dumps then
  // gets the object and reports the cycle itself.
  bool container(PyObject* o, int level) {
    if (level >= MAX_DEPTH) return false;
    for (PyObject* p : path_)
      if (p == o) return false;
    path_.push_back(o);
    bool ok = PyDict_CheckExact(o) ? dict(o, level) : sequence(o, level);
    path_.pop_back();
    return ok;
  }

  bool sequence(PyObject* o, int level) {
    // exact lists and tuples, read while no Python code runs
    Py_ssize_t n = PyList_CheckExact(o) ? PyList_GET_SIZE(o) : PyTuple_GET_SIZE(o);
    // An empty list stays on one line, while [1] at level 0 is "[", a line with two spaces and 1,
    // and "]" on its own line.
    if (n == 0) {
      out.append("[]");
      return true;
    }
    out.push_back('[');
    for (Py_ssize_t i = 0; i < n; ++i) {
      if (i) out.push_back(',');
      newline(level + 1);
      PyObject* item = PyList_CheckExact(o) ? PyList_GET_ITEM(o, i) : PyTuple_GET_ITEM(o, i);
      if (!value(item, level + 1)) return false;
    }
    newline(level);
    out.push_back(']');
    return true;
  }

  bool dict(PyObject* o, int level) {
    if (PyDict_GET_SIZE(o) == 0) {
      out.append("{}");
      return true;
    }
    std::vector<std::pair<PyObject*, PyObject*>> items;
    items.reserve(static_cast<size_t>(PyDict_GET_SIZE(o)));
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(o, &pos, &k, &v)) {
      // Keys of another type would need json's own conversion and ordering, so the whole encoding
      // is given up before this dictionary writes anything.
      if (!PyUnicode_CheckExact(k)) return false;
      items.emplace_back(k, v);
    }
    // PyUnicode_Compare orders by code point, as Python sorts str, so "B" precedes "a". Keys of a
    // dictionary differ, so no tie arises.
    std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) {
      return PyUnicode_Compare(a.first, b.first) < 0;
    });
    out.push_back('{');
    bool first = true;
    for (auto& [key, val] : items) {
      if (!first) out.push_back(',');
      first = false;
      newline(level + 1);
      string(key);
      out.append(": ");
      if (!value(val, level + 1)) return false;
    }
    newline(level);
    out.push_back('}');
    return true;
  }

  // Exact types only: an OrderedDict or an IntEnum member ends in false and is left to json.dumps,
  // which honours subclasses.
  bool value(PyObject* o, int level) {
    if (PyUnicode_CheckExact(o)) return string(o);
    if (o == Py_None) return out.append("null"), true;
    if (o == Py_True) return out.append("true"), true;
    if (o == Py_False) return out.append("false"), true;
    if (PyLong_CheckExact(o) || PyFloat_CheckExact(o)) return number(o);
    if (PyDict_CheckExact(o) || PyList_CheckExact(o) || PyTuple_CheckExact(o))
      return container(o, level);
    return false;
  }
};

PyObject* s_json_module = nullptr;  // the standard json module and its dumps
PyObject* s_json_dumps = nullptr;

}  // namespace

py::object json_text(py::handle json_mod, py::handle obj) {
  // Both references are kept for good, so the pointer comparison below cannot meet a reused
  // address. The module is stored last: if fetching dumps fails, the next call tries again.
  if (!s_json_module) {
    py::object j = py::module_::import("json");
    s_json_dumps = py::object(j.attr("dumps")).release().ptr();
    s_json_module = j.release().ptr();
  }
  py::object dumps = json_mod.attr("dumps");
  // Both the module and its dumps must be the standard ones; a replaced dumps is called as the
  // caller expects.
  if (json_mod.ptr() == s_json_module && dumps.ptr() == s_json_dumps) {
    FastJson enc;
    if (enc.encode(obj.ptr()))
      return steal(PyUnicode_DecodeASCII(enc.out.data(), static_cast<Py_ssize_t>(enc.out.size()),
                                         "strict"));
  }
  return dumps(obj, py::arg("sort_keys") = true, py::arg("indent") = 2,
               py::arg("separators") = py::make_tuple(",", ": "));
}

// The text is complete before the file is opened, so an object that cannot be serialised leaves an
// existing file as it was.
void write_json(py::handle json_mod, py::handle path, py::handle obj) {
  write_text(path, json_text(json_mod, obj));
}

py::object failure_text(py::handle ffe, py::handle exc) {
  py::object type = borrow((PyObject*)Py_TYPE(exc.ptr()));
  PyObject* raw_tb = PyException_GetTraceback(exc.ptr());  // new reference or NULL
  py::object tb = raw_tb ? steal(raw_tb) : py::object(py::none());
  return ffe(py::arg("exc_type") = type, py::arg("exc_value") = exc, py::arg("tb") = tb);
}

// Uses Python's ==, so a value that is not a str normally compares unequal instead of failing, but
// its own __eq__ may run and raise.
bool equals(py::handle obj, const char* literal) {
  py::str lit(literal);
  return check(PyObject_RichCompareBool(obj.ptr(), lit.ptr(), Py_EQ)) != 0;
}

// Single mode calls the worker here, one device after another, and returns the results in that
// order. Otherwise pcall gets the argument lists, and its result must be iterable for
// store_records.
py::object run_workers(py::handle worker, py::handle devices, py::handle feature,
                       py::handle directory, bool single, py::handle pcall, py::handle product) {
  if (single) {
    py::list records;
    for (py::handle d : devices) {
      oc::poll_signals();
      records.append(worker(d, feature, directory));
    }
    return records;
  }
  py::list one_feature, one_dir;
  one_feature.append(feature);
  one_dir.append(directory);
  // The one-element lists let product pair each device with the same feature and directory:
  // devices d1 and d2 give (d1, f, dir) and (d2, f, dir).
  py::object iargs = steal(PySequence_List(product(devices, one_feature, one_dir).ptr()));
  return pcall(worker, py::arg("iargs") = iargs);
}

// A record is read by position: data, console, exception, device name. The device's row is looked
// up and not made here; a second record for the same device and feature replaces the first.
void store_records(py::handle records, py::handle summary_table, py::handle feature,
                   const char* data_key, py::handle ordered_dict) {
  for (py::handle rec : records) {
    oc::poll_signals();
    py::object data = item(rec, 0), console = item(rec, 1), exc = item(rec, 2),
               name = item(rec, 3);
    py::object entry = ordered_dict();
    entry["console"] = console;
    entry[data_key] = data;
    entry["exception"] = exc;
    py::object table = steal(PyObject_GetItem(summary_table.ptr(), name.ptr()));
    check(PyObject_SetItem(table.ptr(), feature.ptr(), entry.ptr()));
  }
}

// The texts in `t` are format strings for fmt, so their conversions must fit the single object
// passed with them.
void print_boxes(const BoxTexts& t, py::handle summary_table, py::handle testbed,
                 py::handle summary_cls, py::handle log) {
  // Walks a copy in a list, so Python code called in the loop can change the table without
  // breaking the walk.
  py::object items = steal(PySequence_List(summary_table.attr("items")().ptr()));
  for (py::handle kv : items) {
    oc::poll_signals();
    py::object key = item(kv, 0), table = item(kv, 1);
    py::object box = summary_cls(fmt(t.title, key.ptr()), 80);
    t.connection_lines(box, key, table);
    box.attr("add_sep_line")();
    py::object entries = steal(PySequence_List(table.attr("items")().ptr()));
    // -1 for a device without entries, so the loop body is not entered.
    Py_ssize_t last = py::len(entries) - 1;
    for (Py_ssize_t pos = 0; pos <= last; ++pos) {
      oc::poll_signals();
      py::object entry = item(entries, pos);
      py::object feature = item(entry, 0), rec = item(entry, 1);
      bool skipped = false;
      // t.skip is an array of names ended by a null pointer.
      for (const char* const* s = t.skip; *s; ++s) skipped = skipped || equals(feature, *s);
      if (skipped) continue;
      py::object data = rec[t.data_key], console = rec["console"], exc = rec["exception"];
      if (!exc.is_none()) {
        add(box, fmt(t.could_not, feature.ptr()));
        add(box, fmt(" -  Exception:      %S", exc.ptr()));
        // With neither data nor console there is nothing to list, so a hint about the cause takes
        // the place of those lines. An exception that did leave one of them falls through to the
        // lines below.
        if (data.is_none() && console.is_none()) {
          py::object dev = steal(PyObject_GetItem(testbed.attr("devices").ptr(), key.ptr()));
          add(box, py::str(equals(dev.attr("os"), "generic")
                               ? " -  Mandatory field 'os' was not given in the yaml file"
                               : " -  Feature not yet developed for this os"));
          if (pos != last) box.attr("add_sep_line")();
          continue;
        }
      } else {
        add(box, fmt(t.learnt, feature.ptr()));
      }
      add(box, fmt(t.data_line, data.ptr()));
      // A null console_line means this command has no console text to show.
      if (t.console_line) add(box, fmt(t.console_line, console.ptr()));
      if (pos != last) box.attr("add_sep_line")();
    }
    box.attr("add_subtitle_line")();
    box.attr("print")();
    log.attr("info")("\n");
  }
}

}  // namespace oc::learn
