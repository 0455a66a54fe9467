// orvane.hilite: a stand-in for the regular-expression module that records
// which lines its patterns' match calls saw and matched, and reports them as
// a coloured listing and as the share of characters named groups captured.
// Importing it puts one recorder into sys.modules['re'].
#include <oc/oc.hpp>

#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace {

// Each handle is bound to the module attribute of the same name in OC_MODULE, before replace_re
// runs. `g_re` has to lead to the real module: the recorder falls back on it for whatever it
// lacks, and patterns are compiled through it.
oc::Global g_re, g_sys, g_reload, g_bcolours, g_hilite_pattern;
PyObject* g_pattern_cls = nullptr;
PyObject* g_pattern_dict = nullptr;  // mappingproxy of hilite_pattern's own dict
PyObject* g_match_type = nullptr;    // re.Match (a final type)


// --------------------------------------------------------------- recorder

py::object hilite_init(py::handle self, oc::Args&) {
  py::setattr(self, OC_STR("lines"), py::list());
  py::setattr(self, OC_STR("_current_line"), py::none());
  return py::none();
}

// A fresh list replaces the old one instead of emptying it, so a caller still holding the earlier
// `lines` keeps its contents. The pending line is dropped too, otherwise it would turn up in the
// next recording.
py::object hilite_reset(py::handle self, oc::Args&) {
  py::setattr(self, OC_STR("lines"), py::list());
  py::setattr(self, OC_STR("_current_line"), py::none());
  return py::none();
}

// Builds the call hilite_pattern(self, *args, **kwargs), so the recorder becomes the pattern's
// `parent` and the remaining arguments reach the real `compile` in pattern_init. PyTuple_SET_ITEM
// takes over a reference, hence the Py_NewRef on each item.
py::object hilite_compile(py::handle self, oc::Args& a) {
  py::tuple rest = a.varargs();
  Py_ssize_t n = PyTuple_GET_SIZE(rest.ptr());
  py::object args = oc::steal(PyTuple_New(n + 1));
  PyTuple_SET_ITEM(args.ptr(), 0, Py_NewRef(self.ptr()));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyTuple_SET_ITEM(args.ptr(), i + 1, Py_NewRef(PyTuple_GET_ITEM(rest.ptr(), i)));
  }
  return oc::steal(PyObject_Call(g_hilite_pattern().ptr(), args.ptr(), a.varkw().ptr()));
}

py::object hilite_getattr(py::handle, oc::Args& a) { return oc::getattr(g_re(), a[0].ptr()); }

// The C slot of hilite itself (subclasses go through __getattr__): what the
// recorder lacks comes from the real module.
PyObject* hilite_getattro(PyObject* self, PyObject* name) {
  PyObject* found = PyObject_GenericGetAttr(self, name);
  if (found || !PyErr_ExceptionMatches(PyExc_AttributeError)) return found;
  PyErr_Clear();
  OC_TRY
    return oc::getattr(g_re(), name).release().ptr();
  OC_CATCH(nullptr)
}

// The codes of bcolours, read when a report runs.
struct Codes {
  py::object red, green, blue, end;
  Codes() {
    py::object c = g_bcolours();
    red = oc::getattr(c, OC_STR("RED"));
    green = oc::getattr(c, OC_STR("GREEN"));
    blue = oc::getattr(c, OC_STR("BLUE"));
    end = oc::getattr(c, OC_STR("ENDC"));
  }
};

[[noreturn]] void cannot_report(py::handle entry) {
  py::object text = oc::steal(PyObject_Repr(entry.ptr()));
  PyErr_Format(PyExc_TypeError,
               "cannot report the record entry %U: only text lines and matches of text "
               "patterns are reported",
               text.ptr());
  throw py::error_already_set();
}

// "{}".format(x) of a text piece
py::object concat(std::initializer_list<py::handle> parts) {
  py::list pieces;
  for (py::handle p : parts) pieces.append(oc::steal(PyObject_Format(p.ptr(), OC_STR(""))));
  return oc::steal(PyUnicode_Join(OC_STR(""), pieces.ptr()));
}

using Spans = std::vector<std::pair<Py_ssize_t, Py_ssize_t>>;

// The spans of groups 1.. of a match: re.Match hands them all over at once
// (its `regs`); other match objects answer `groups` and `span` one by one.
// A group whose value is empty or absent gets the span (0, 0).
Spans group_spans(py::handle m) {
  Spans out;
  if (Py_TYPE(m.ptr()) == (PyTypeObject*)g_match_type) {
    py::object regs = oc::getattr(m, OC_STR("regs"));
    for (Py_ssize_t n = 1; n < PyTuple_GET_SIZE(regs.ptr()); ++n) {
      PyObject* span = PyTuple_GET_ITEM(regs.ptr(), n);
      Py_ssize_t start = PyLong_AsSsize_t(PyTuple_GET_ITEM(span, 0));
      Py_ssize_t end = PyLong_AsSsize_t(PyTuple_GET_ITEM(span, 1));
      // -1 is also the regular position of a group that took no part in the match, so only a set
      // exception marks a failed conversion.
      if ((start == -1 || end == -1) && PyErr_Occurred()) throw py::error_already_set();
      out.emplace_back(end > start && start >= 0 ? start : 0, end > start && start >= 0 ? end : 0);
    }
    return out;
  }
  py::object groups = oc::steal(PySequence_Tuple(oc::getattr(m, OC_STR("groups"))().ptr()));
  py::object span_fn = oc::getattr(m, OC_STR("span"));
  for (Py_ssize_t n = 1; n <= PyTuple_GET_SIZE(groups.ptr()); ++n) {
    py::object value = oc::borrow(PyTuple_GET_ITEM(groups.ptr(), n - 1));
    py::object span = span_fn(py::int_(n));
    if (value.is_none() || !oc::truth(value)) {
      out.emplace_back(0, 0);
      continue;
    }
    Py_ssize_t start = PyLong_AsSsize_t(py::object(span[py::int_(0)]).ptr());
    if (start == -1 && PyErr_Occurred()) throw py::error_already_set();
    Py_ssize_t end = PyLong_AsSsize_t(py::object(span[py::int_(1)]).ptr());
    if (end == -1 && PyErr_Occurred()) throw py::error_already_set();
    // These positions are passed on as the object reported them, not clamped as in the branch
    // above, so colour_match has to clip them to the line.
    out.emplace_back(start, end);
  }
  return out;
}

// Marks every character that lies in some group, then writes the line as runs of equal colour. For
// "ab12" with one group at (2, 4) the marks are 0011: at i = 2 the run "ab" is written and green
// switched on, at i = 4 the run "12" is written. The result is RED, "ab", GREEN, "12". No end code
// is added, because the next entry sets its own colour and the listing closes with ENDC.
py::object colour_match(py::handle m, const Codes& c) {
  py::object line = oc::getattr(m, OC_STR("string"));
  if (!PyUnicode_Check(line.ptr())) cannot_report(m);
  Py_ssize_t len = PyUnicode_GET_LENGTH(line.ptr());
  std::vector<char> green(static_cast<size_t>(len), 0);
  std::set<std::pair<Py_ssize_t, Py_ssize_t>> seen;
  for (const auto& span : group_spans(m)) {
    oc::poll_signals();
    // Empty spans colour nothing, and nested groups often share one span, which needs marking only
    // once.
    if (span.second <= span.first || !seen.insert(span).second) continue;
    for (Py_ssize_t i = span.first < 0 ? 0 : span.first; i < span.second && i < len; ++i) {
      green[(size_t)i] = 1;
    }
  }
  // colours are told apart by their codes, as the listing emits them
  bool same = oc::check(PyObject_RichCompareBool(c.red.ptr(), c.green.ptr(), Py_EQ)) != 0;
  py::list out;
  out.append(c.red);
  char current = 0;
  Py_ssize_t run = 0;
  // The loop goes one step past the last character so that the final run is flushed. The `i > run`
  // test avoids an empty piece when the first character is already green.
  for (Py_ssize_t i = 0; i <= len; ++i) {
    char colour = i < len && !same ? green[(size_t)i] : current;
    if (i == len || colour != current) {
      if (i > run) out.append(oc::steal(PyUnicode_Substring(line.ptr(), run, i)));
      if (i == len) break;
      out.append(colour ? c.green : c.red);
      current = colour;
      run = i;
    }
  }
  return oc::steal(PyUnicode_Join(OC_STR(""), out.ptr()));
}

py::object hilite_colour_output(py::handle self, oc::Args&) {
  Codes c;
  // A copy is walked because formatting entries or asking them for spans may run Python code that
  // changes `lines`. The copy also keeps each entry alive meanwhile.
  py::object lines = oc::steal(PySequence_List(oc::getattr(self, OC_STR("lines")).ptr()));
  py::list out;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(lines.ptr()); ++i, oc::poll_signals()) {
    py::object entry = oc::borrow(PyList_GET_ITEM(lines.ptr(), i));
    if (PyUnicode_Check(entry.ptr())) {
      // A line that no pattern took is marked with "<<<<"; an empty one gets the colour codes
      // alone.
      if (PyUnicode_GET_LENGTH(entry.ptr())) {
        out.append(concat({c.red, entry, py::str(" "), c.blue, py::str("<<<<"), c.end}));
      } else {
        out.append(concat({c.red, entry, c.end}));
      }
    } else if (PyBytes_Check(entry.ptr()) || PyByteArray_Check(entry.ptr())) {
      cannot_report(entry);
    } else {
      out.append(colour_match(entry, c));
    }
  }
  // The closing code is an element of its own, so it stands on the last line of the listing. With
  // no entries the listing is just this code.
  out.append(concat({c.end}));
  return oc::steal(PyUnicode_Join(OC_STR("\n"), out.ptr()));
}

Py_ssize_t length(py::handle text) {
  Py_ssize_t n = PyObject_Length(text.ptr());
  if (n < 0) throw py::error_already_set();
  return n;
}

// Divides the characters held by named groups by the characters of all recorded lines. An
// unmatched "abcd" and a match on "ab12" whose named group took "12" give 2 / 8 = 0.25. A total of
// zero gives 0.0 instead of a division by zero.
py::object hilite_percentage(py::handle self, oc::Args&) {
  py::object lines = oc::steal(PySequence_List(oc::getattr(self, OC_STR("lines")).ptr()));
  long long total = 0, captured = 0;
  // Keyed by object address, so group numbers are read once per pattern however many entries it
  // produced. The addresses stay unique only while the patterns live, which `keep` ensures.
  std::unordered_map<PyObject*, std::vector<Py_ssize_t>> named_groups;
  py::list keep;  // the patterns named_groups is keyed by
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(lines.ptr()); ++i, oc::poll_signals()) {
    py::object entry = oc::borrow(PyList_GET_ITEM(lines.ptr(), i));
    if (PyUnicode_Check(entry.ptr())) {
      total += PyUnicode_GET_LENGTH(entry.ptr());
      continue;
    }
    if (PyBytes_Check(entry.ptr()) || PyByteArray_Check(entry.ptr())) cannot_report(entry);
    py::object line = oc::getattr(entry, OC_STR("string"));
    if (!PyUnicode_Check(line.ptr())) cannot_report(entry);
    total += PyUnicode_GET_LENGTH(line.ptr());
    if (Py_TYPE(entry.ptr()) == (PyTypeObject*)g_match_type) {
      // named groups by their numbers: no groupdict built per entry
      py::object pattern = oc::getattr(entry, OC_STR("re"));
      auto known = named_groups.find(pattern.ptr());
      if (known == named_groups.end()) {
        std::vector<Py_ssize_t> numbers;
        py::object index = oc::getattr(pattern, OC_STR("groupindex"));
        py::object values = oc::steal(PySequence_List(oc::getattr(index, OC_STR("values"))().ptr()));
        for (Py_ssize_t k = 0; k < PyList_GET_SIZE(values.ptr()); ++k) {
          Py_ssize_t n = PyLong_AsSsize_t(PyList_GET_ITEM(values.ptr(), k));
          if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
          numbers.push_back(n);
        }
        keep.append(pattern);
        known = named_groups.emplace(pattern.ptr(), std::move(numbers)).first;
      }
      Spans spans = group_spans(entry);
      for (Py_ssize_t n : known->second) {
        // group_spans leaves out group 0, so group n sits at n - 1. A group that was empty or took
        // no part has the span (0, 0) and adds nothing.
        if (n >= 1 && (size_t)n <= spans.size()) captured += spans[n - 1].second - spans[n - 1].first;
      }
      continue;
    }
    // Other match objects need not offer `re` or `regs`, so their named values are measured
    // directly; None and empty values count for nothing.
    py::object named = oc::getattr(entry, OC_STR("groupdict"))();
    py::object values = oc::steal(PySequence_List(oc::getattr(named, OC_STR("values"))().ptr()));
    for (Py_ssize_t k = 0; k < PyList_GET_SIZE(values.ptr()); ++k) {
      py::object v = oc::borrow(PyList_GET_ITEM(values.ptr(), k));
      if (!v.is_none() && oc::truth(v)) captured += length(v);
    }
  }
  return py::float_(total ? (double)captured / (double)total : 0.0);
}

// ---------------------------------------------------------- the patterns

py::object pattern_init(py::handle self, oc::Args& a) {
  py::setattr(self, OC_STR("parent"), a[0]);
  py::object compile = oc::getattr(g_re(), OC_STR("compile"));
  py::setattr(self, OC_STR("compiled"),
     oc::steal(PyObject_Call(compile.ptr(), a.varargs().ptr(), a.varkw().ptr())));
  return py::none();
}

// The pending-line rules: a line enters the record once, as the match that
// took it or, when no pattern took it, as text once a different line comes.
void record(py::handle pattern, py::handle outcome, py::handle line) {
  py::object parent = oc::getattr(pattern, OC_STR("parent"));
  py::object lines = oc::getattr(parent, OC_STR("lines"));
  py::object pending = oc::getattr(parent, OC_STR("_current_line"));
  bool matched = outcome.ptr() != Py_None && oc::truth(outcome);
  auto append = [&](py::handle item) {
    // The direct append is for an exact list; anything else put into `lines` is asked for its own
    // `append`.
    if (PyList_CheckExact(lines.ptr())) {
      oc::check(PyList_Append(lines.ptr(), item.ptr()));
    } else {
      oc::getattr(lines, OC_STR("append"))(item);
    }
  };
  // Compared by value, so the same text in another string object still counts as the pending line.
  bool differs = !pending.is_none() &&
                 oc::check(PyObject_RichCompareBool(pending.ptr(), line.ptr(), Py_NE)) != 0;
  if (matched) {
    if (differs) {
      append(pending);
      // Cleared before the match is appended, so that a failure there cannot leave text pending
      // that is already in the record.
      py::setattr(parent, OC_STR("_current_line"), py::none());
    }
    append(outcome);
    py::setattr(parent, OC_STR("_current_line"), py::none());
  } else {
    if (differs) append(pending);
    py::setattr(parent, OC_STR("_current_line"), line);
  }
}

// The text a match call was given: the first positional argument, else the
// `string` keyword.
py::handle match_text(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (nargs > 0) return args[0];
  if (kwnames) {
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(kwnames); ++i) {
      PyObject* key = PyTuple_GET_ITEM(kwnames, i);
      if (PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, "string") == 0) {
        return args[nargs + i];
      }
    }
  }
  return py::none();
}

PyObject* wrapper_match(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  OC_TRY
    py::object pattern = oc::borrow(self);
    // hilite_pattern's own slot would only pass `compiled` on to the generic lookup
    py::object compiled = oc::steal(Py_TYPE(self) == (PyTypeObject*)g_pattern_cls
                                        ? PyObject_GenericGetAttr(self, OC_STR("compiled"))
                                        : PyObject_GetAttr(self, OC_STR("compiled")));
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    // Room for the receiver and up to eight arguments without an allocation; longer calls use the
    // vector. The pointers are borrowed from the caller's arguments.
    PyObject* small[9];
    std::vector<PyObject*> big;
    PyObject** call = small;
    if (nargs + nkw + 1 > 9) {
      big.resize((size_t)(nargs + nkw + 1));
      call = big.data();
    }
    call[0] = compiled.ptr();
    for (Py_ssize_t i = 0; i < nargs + nkw; ++i) call[i + 1] = args[i];
    // The method call expects its receiver in slot 0 and counts it as positional, hence nargs + 1;
    // keyword values are not counted. It runs before record(), so a match call that raises leaves
    // the record untouched.
    py::object outcome = oc::steal(PyObject_VectorcallMethod(
        OC_STR("match"), call, (size_t)(nargs + 1), kwnames));
    py::object line = oc::borrow(match_text(args, nargs, kwnames).ptr());
    record(pattern, outcome, line);
    return outcome.release().ptr();
  OC_CATCH(nullptr)
}

// Must have static storage, since each function object made from it keeps a pointer to it.
PyMethodDef g_wrapper_def = {"wrapper_match", (PyCFunction)(void (*)(void))wrapper_match,
                             METH_FASTCALL | METH_KEYWORDS,
                             "wrapper_match($self, /, *args, **kwargs)\n--\n\n"
                             "The real match of the compiled pattern; its outcome is recorded."};

// `match` yields a new function object bound to this pattern. Every other name, `search` or
// `groups` for instance, is answered by the real compiled pattern, so calls through it are not
// recorded.
py::object pattern_missing(py::handle self, py::handle name) {
  // a pattern without `compiled` comes back here through its own lookup
  oc::RecursionGuard guard(" while looking up a recording pattern's attribute");
  if (PyUnicode_Check(name.ptr()) && PyUnicode_CompareWithASCIIString(name.ptr(), "match") == 0) {
    return oc::steal(PyCFunction_NewEx(&g_wrapper_def, self.ptr(), nullptr));
  }
  return oc::getattr(oc::getattr(self, OC_STR("compiled")), name.ptr());
}

py::object pattern_getattr(py::handle self, oc::Args& a) { return pattern_missing(self, a[0]); }

// The C slot of hilite_pattern itself (subclasses go through __getattr__):
// `match` is found without raising an AttributeError first, unless the
// instance or the class holds a `match` of its own.
PyObject* pattern_getattro(PyObject* self, PyObject* name) {
  OC_TRY
    if (name == OC_STR("match") ||
        (PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, "match") == 0)) {
      // The mapping proxy is a live view, so a `match` assigned to the class later is noticed. If
      // the class or the instance has one, the generic lookup below finds it.
      bool own = oc::check(PySequence_Contains(g_pattern_dict, name)) != 0;
      if (!own) {
        py::object dict = oc::steal(PyObject_GenericGetDict(self, nullptr));
        own = PyDict_Check(dict.ptr()) && oc::check(PyDict_Contains(dict.ptr(), name)) != 0;
      }
      if (!own) return PyCFunction_NewEx(&g_wrapper_def, self, nullptr);
    }
    PyObject* found = PyObject_GenericGetAttr(self, name);
    if (found || !PyErr_ExceptionMatches(PyExc_AttributeError)) return found;
    PyErr_Clear();
    return pattern_missing(self, name).release().ptr();
  OC_CATCH(nullptr)
}

// ------------------------------------------------------------ import time

void replace_re(py::module_& m) {
  py::object recorder = m.attr("hilite")();
  py::object modules = oc::getattr(g_sys(), OC_STR("modules"));
  oc::check(PyObject_SetItem(modules.ptr(), OC_STR("re"), recorder.ptr()));
  // A list of the names is taken first, because a reload may import modules and change the
  // dictionary during the walk.
  py::object keys = oc::steal(PySequence_List(modules.ptr()));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.ptr()); ++i) {
    oc::poll_signals();
    py::object key = oc::borrow(PyList_GET_ITEM(keys.ptr(), i));
    if (!PyUnicode_Check(key.ptr())) continue;
    // The trailing dot limits this to modules below the package; the package's own name does not
    // match.
    py::object starts = oc::steal(PyObject_CallMethod(key.ptr(), "startswith", "s", "orvane.libs.parser."));
    if (!oc::truth(starts)) continue;
    try {
      py::object mod = oc::steal(PyObject_GetItem(modules.ptr(), key.ptr()));
      g_reload()(mod);
    } catch (py::error_already_set& e) {
      // A module that fails to reload is passed over and the rest still get their turn.
      // KeyboardInterrupt and SystemExit do not derive from Exception and so end the import.
      if (!e.matches(PyExc_Exception)) throw;
    }
  }
}

}  // namespace

OC_MODULE(hilite, m) {
  m.doc() = "Records which lines the regular-expression patterns of parsers matched";
  // Has to be read before replace_re changes sys.modules, or the name would lead to the recorder
  // itself.
  m.attr("re") = py::module_::import("re");
  m.attr("sys") = py::module_::import("sys");
  m.attr("reload") = oc::import_attr("importlib", "reload");
  m.attr("defaultdict") = oc::import_attr("collections", "defaultdict");
  g_re.bind(m, "re");
  g_sys.bind(m, "sys");
  g_reload.bind(m, "reload");
  g_bcolours.bind(m, "bcolours");
  g_hilite_pattern.bind(m, "hilite_pattern");

  // Terminal escape sequences; a colour stays in force until another code follows, which is why
  // the listing ends with ENDC.
  const char* const codes[][2] = {{"HEADER", "\x1b[95m"}, {"BLUE", "\x1b[94m"},
                                  {"GREEN", "\x1b[92m"},  {"ORANGE", "\x1b[93m"},
                                  {"RED", "\x1b[91m"},    {"ENDC", "\x1b[0m"},
                                  {"BOLD", "\x1b[1m"},    {"UNDERLINE", "\x1b[4m"}};
  oc::Class colours(m, "bcolours");
  for (const auto& code : codes) colours.set(code[0], py::str(code[1]));
  colours.finish();

  oc::Class recorder(m, "hilite");
  recorder.def<hilite_init>("__init__", "*args, **kwargs")
      .def<hilite_reset>("reset", "")
      .def<hilite_compile>("compile", "*args, **kwargs")
      .def<hilite_getattr>("__getattr__", "attr")
      .def<hilite_colour_output>("colour_output", "")
      .def<hilite_percentage>("percentage", "");
  py::object recorder_cls = recorder.finish();
  oc::set_slot(recorder_cls, Py_tp_getattro, (void*)hilite_getattro);

  oc::Class pattern(m, "hilite_pattern");
  pattern.def<pattern_init>("__init__", "parent, *args, **kwargs")
      .def<pattern_getattr>("__getattr__", "attr");
  py::object pattern_cls = pattern.finish();
  // These references are never released: the slot functions compare against them for as long as
  // the process runs.
  g_pattern_cls = pattern_cls.inc_ref().ptr();
  g_pattern_dict = oc::check(PyObject_GetAttrString(g_pattern_cls, "__dict__"));
  g_match_type = oc::check(PyObject_GetAttrString(m.attr("re").ptr(), "Match"));
  oc::set_slot(pattern_cls, Py_tp_getattro, (void*)pattern_getattro);

  // Comes last because the reloaded modules may compile and use patterns at once, which needs both
  // classes, their slots and the globals above.
  replace_re(m);
}
