// orvane.utils.dotpath: query-path splitting, regex-item checks and
// attribute loading by dotted name.
#include <oc/oc.hpp>

#include <algorithm>
#include <cstring>
#include <vector>

namespace py = pybind11;

namespace {

// Each global is bound to a module attribute of the same name in OC_MODULE, so none of them can be
// called before the module has been initialised.
oc::Global g_deque, g_re, g_importlib, g_lookup, g_str_to_list;
// Holds a reference taken in OC_MODULE and never given back, so the pointer stays valid for the
// identity test in str_to_list.
PyObject* g_deque_type = nullptr;  // collections.deque, for the fast build

// ---------------------------------------------------------------- str_to_list

// "(", ")" or a word character as the host's regex engine reads "\w".
constexpr bool ascii_run_char(unsigned c) {
  // Parentheses count as run characters, so an unclosed "(" that step 1 leaves in the text can
  // still be part of a joined run in step 2.
  return c == '(' || c == ')' || c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
         (c >= 'A' && c <= 'Z');
}
// Filled at compile time from ascii_run_char. Only indexes below 128 exist, which run_char checks
// before it reads.
struct AsciiRunTable {
  bool v[128];
  constexpr AsciiRunTable() : v() {
    for (unsigned c = 0; c < 128; ++c) v[c] = ascii_run_char(c);
  }
};
constexpr AsciiRunTable kRun;
inline bool run_char(Py_UCS4 c) { return c < 128 ? kRun.v[c] : Py_UNICODE_ISALNUM(c); }
inline bool space_char(Py_UCS4 c) { return Py_UNICODE_ISSPACE(c); }

// Position and length count characters of the text, not bytes. The length takes in both
// parentheses.
struct Span {
  Py_ssize_t at, len;
};

// Text items stay str; those reading as int() would read them become ints.
py::object make_item(int kind, const void* data, Py_ssize_t len) {
  // The str is built before the trimming below, which only moves i and n, so an item that stays
  // text keeps its outer spaces.
  py::object s = oc::steal(PyUnicode_FromKindAndData(kind, data, len));
  // Outer spaces can be here because split_path has already turned "~" into a space: "~12~"
  // arrives as " 12 " and becomes the integer 12.
  Py_ssize_t i = 0, n = len;
  while (i < n && PyUnicode_READ(kind, data, i) == ' ') ++i;
  while (n > i && PyUnicode_READ(kind, data, n - 1) == ' ') --n;
  if (i < n && (PyUnicode_READ(kind, data, i) == '+' || PyUnicode_READ(kind, data, i) == '-')) ++i;
  // Nothing but spaces, or a sign with no digits after it, stays text.
  if (i == n) return s;
  // This scan spares ordinary names a failed integer conversion and the exception that comes with
  // it. Decimal digits of other scripts pass too, as int() accepts them.
  for (Py_ssize_t k = i; k < n; ++k) {
    Py_UCS4 c = PyUnicode_READ(kind, data, k);
    if (c != '_' && !Py_UNICODE_ISDECIMAL(c)) return s;
  }
  // The conversion skips outer spaces and reads the sign itself, so it gets the whole str. Single
  // underscores between digits are allowed: "1_000" gives 1000.
  PyObject* v = PyLong_FromUnicodeObject(s.ptr(), 10);
  if (v) return oc::steal(v);
  // Anything but a ValueError, such as running out of memory, is a real failure and goes to the
  // caller.
  if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw py::error_already_set();
  PyErr_Clear();  // "1__0", "_1", too many digits: stays text
  return s;
}

// First position >= from where `needle` occurs in `hay`, or -1.
template <class C>
Py_ssize_t find_at(const std::vector<C>& hay, Py_ssize_t from, const std::vector<C>& needle) {
  const C* begin = hay.data();
  // The needle must be non-empty and no longer than the text. Both hold in split_path: a run has
  // at least three characters and is cut from a text whose length never changes.
  const C* last = begin + hay.size() - needle.size();  // last possible start
  const C first = needle[0];
  const size_t rest = (needle.size() - 1) * sizeof(C);
  for (const C* p = begin + from; p <= last; ++p) {
    // One-byte text lets memchr jump to the next candidate. Wider text is compared one character
    // at a time, because memchr looks at single bytes.
    if constexpr (sizeof(C) == 1) {
      p = static_cast<const C*>(std::memchr(p, first, last - p + 1));
      if (!p) return -1;
    } else if (*p != first) {
      continue;
    }
    if (std::memcmp(p + 1, needle.data() + 1, rest) == 0) return p - begin;
  }
  return -1;
}

// All steps edit one copy in place and keep its length, so positions found early stay valid. With
// "interface[(.*)][mtu 1500]", step 1 blanks "(.*)", step 2 makes "mtu~1500", step 3 turns the
// brackets into spaces and step 4 puts "(.*)" back, which gives "interface", "(.*)" and "mtu
// 1500".
template <class C>
py::list split_path(const C* src, Py_ssize_t n, int kind) {
  std::vector<C> t(src, src + n);

  // 1. groups: "(" up to the first ")" with no line feed between, blanked
  std::vector<Span> groups;
  // Groups do not nest: in "(a(b)c)" the group is "(a(b)" and "c)" is left as ordinary text.
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (t[i] != '(') continue;
    Py_ssize_t r = i + 1;
    while (r < n && t[r] != ')' && t[r] != '\n') ++r;
    oc::poll_signals(r - i);
    // Without a ")" before the line feed or the end, the "(" is no group and the search goes on at
    // the next character.
    if (r == n || t[r] == '\n') continue;
    groups.push_back({i, r + 1 - i});
    // Blanking hides brackets and spaces inside the group from steps 2 and 3, which would
    // otherwise change the regex.
    std::fill(t.begin() + i, t.begin() + r + 1, C(' '));
    i = r;
  }

  // 2. joined runs: run chars, whitespace, run chars, anything up to "]"
  std::vector<std::vector<C>> runs;
  for (Py_ssize_t i = 0; i < n;) {
    if (!run_char(t[i])) { ++i; continue; }
    Py_ssize_t j = i;
    while (j < n && run_char(t[j])) ++j;
    // space_char accepts a line feed, so this gap may cross one, while the stretch up to "]" below
    // may not.
    Py_ssize_t k = j;
    while (k < n && space_char(t[k])) ++k;
    if (k == j || k == n || !run_char(t[k])) { i = j; continue; }
    Py_ssize_t m = k;
    while (m < n && run_char(t[m])) ++m;
    // The tail may hold "[" and further spaces: "a b[c d]" gives the run "a b[c d", which becomes
    // "a~b[c~d" and ends as the items "a b" and "c d".
    Py_ssize_t r = m;
    while (r < n && t[r] != ']' && t[r] != '\n') ++r;
    oc::poll_signals(r - i);
    // Going on from j, not from r, gives the second word its own chance to start a run.
    if (r == n || t[r] == '\n') { i = j; continue; }
    // The run is copied because the replacements below change t.
    runs.emplace_back(t.begin() + i, t.begin() + r);  // without its "]"
    i = r + 1;
  }
  std::vector<C> joined;
  for (const std::vector<C>& old : runs) {
    // A run whose gaps hold no plain space, only tabs for example, would be replaced by itself.
    if (std::find(old.begin(), old.end(), C(' ')) == old.end()) continue;
    oc::poll_signals(n);  // a pass over the whole text
    joined = old;
    // "~" takes exactly the place of one space, so the replacement is as long as the run and no
    // later position shifts. A run already altered by an earlier replacement is simply not found.
    std::replace(joined.begin(), joined.end(), C(' '), C('~'));
    // every occurrence, left to right, not overlapping (str.replace)
    for (Py_ssize_t at = 0; (at = find_at(t, at, old)) >= 0; at += (Py_ssize_t)old.size())
      std::copy(joined.begin(), joined.end(), t.begin() + at);
  }

  // 3. brackets become separators; 4. groups written back
  for (C& c : t)
    if (c == '[' || c == ']') c = ' ';
  // Copied from src, which was never edited, and only after step 3, so brackets inside a regex
  // survive.
  for (const Span& g : groups) std::copy(src + g.at, src + g.at + g.len, t.begin() + g.at);

  // 5, 6. split at whitespace; "~" is a space; integers read as int()
  py::list items;
  for (Py_ssize_t i = 0; i < n;) {
    if (space_char(t[i])) { ++i; continue; }
    Py_ssize_t e = i;
    while (e < n && !space_char(t[e])) ++e;
    oc::poll_signals(e - i);
    // Done per item after its end is known, since a space put in earlier would split the item. A
    // "~" typed in the query becomes a space too.
    std::replace(t.begin() + i, t.begin() + e, C('~'), C(' '));
    items.append(make_item(kind, t.data() + i, e - i));
    i = e;
  }
  return items;
}

// The TypeError the host's regex search gives for a non-text argument.
[[noreturn]] void not_text(py::handle obj) {
  if (PyObject_CheckBuffer(obj.ptr()))
    oc::raise(PyExc_TypeError, "cannot use a string pattern on a bytes-like object");
  oc::raise(PyExc_TypeError, std::string("expected string or bytes-like object, got '") +
                                 Py_TYPE(obj.ptr())->tp_name + "'");
}

py::object str_to_list(py::handle, oc::Args& a) {
  PyObject* s = a.raw(0);
  // The length, kind and data macros below are valid only for a str, so this test has to come
  // first.
  if (!PyUnicode_Check(s)) not_text(a[0]);
  Py_ssize_t n = PyUnicode_GET_LENGTH(s);
  int kind = PyUnicode_KIND(s);
  const void* data = PyUnicode_DATA(s);
  py::list items;
  // The storage width picks the template instance, so the text is scanned in its own width without
  // widening it first.
  switch (kind) {
    case PyUnicode_1BYTE_KIND: items = split_path(static_cast<const Py_UCS1*>(data), n, kind); break;
    case PyUnicode_2BYTE_KIND: items = split_path(static_cast<const Py_UCS2*>(data), n, kind); break;
    default: items = split_path(static_cast<const Py_UCS4*>(data), n, kind); break;
  }
  py::object deque = g_deque();
  // With the original deque type the whole list is handed over in one call. A replaced deque is
  // created empty and filled through its own append.
  if (deque.ptr() == g_deque_type) return deque(items);
  py::object out = deque();
  py::object append = out.attr("append");
  for (py::handle item : items) {
    oc::poll_signals();
    append(item);
  }
  return out;
}

// ---------------------------------------------------------------- structure_verifier

py::object structure_verifier(py::handle, oc::Args& a) {
  // Called through the module attribute, so the splitting rules are those of str_to_list and the
  // items arrive as str or int.
  py::object items = g_str_to_list()(a[0]);
  py::object compile = g_re().attr("compile");
  for (py::handle item : items) {
    oc::poll_signals();
    // Only text starting with "(" is taken as a regex. Integers and plain keys are skipped.
    if (!PyUnicode_Check(item.ptr()) || PyUnicode_GET_LENGTH(item.ptr()) == 0 ||
        PyUnicode_READ_CHAR(item.ptr(), 0) != '(')
      continue;
    py::object pattern;
    try {
      pattern = compile(item);
    } catch (py::error_already_set& e) {
      // KeyboardInterrupt and SystemExit are not subclasses of Exception and pass through
      // unchanged.
      if (!e.matches(PyExc_Exception)) throw;
      py::object cause = oc::caught(e);
      std::string key = py::str(item);
      oc::raise_from(oc::make_exc(py::handle(PyExc_ValueError),
                                  "'" + key + "' is not a valid regex expression"),
                     cause);
    }
    py::object text = pattern.attr("pattern");
    // Only "(.*)" lets the loop go on. The first other pattern that compiles ends it, and later
    // items are not compiled.
    if (!(PyUnicode_Check(text.ptr()) && PyUnicode_CompareWithASCIIString(text.ptr(), "(.*)") == 0))
      break;
  }
  return py::none();
}

// ---------------------------------------------------------------- load_attribute

bool names_abstraction_package(py::handle exc) {
  py::str text(exc);
  return PySequence_Contains(text.ptr(), py::str("abstraction package").ptr()) == 1;
}

// Follows the names one by one from obj. A name that cannot be read is skipped and the next one is
// tried on the same object, so "a.b.c" gives a.c when a has no b.
py::object walk(py::object obj, py::handle names, py::handle pkg, py::handle attr_name,
                py::handle device) {
  for (py::handle name : names) {
    oc::poll_signals();
    PyObject* next = PyObject_GetAttr(obj.ptr(), name.ptr());
    if (next) {
      obj = oc::steal(next);
      continue;
    }
    py::error_already_set e;
    // This one failure is reported instead of skipped. It is recognised by its message text, so a
    // change of that wording would turn it into a skipped name.
    if (e.matches(PyExc_LookupError) && names_abstraction_package(e.value())) {
      py::object ctx = oc::caught(e);
      py::object who = device.is_none() ? py::object(py::none()) : device.attr("name");
      py::object msg = py::str("Could not find {}.{} for device {}").format(pkg, attr_name, who);
      oc::raise_in_context(oc::make_exc(py::handle(PyExc_LookupError), msg), ctx);
    }
    if (!e.matches(PyExc_Exception)) throw e;
    // any other failure: the name is passed over
  }
  return obj;
}

py::object load_attribute(py::handle, oc::Args& a) {
  py::handle pkg = a[0], attr_name = a[1], device = a[2];
  py::object import_module = g_importlib().attr("import_module");
  if (oc::truth(pkg)) {
    // The last part of the dotted package name: "a.b.c" gives "c".
    py::object short_name = pkg.attr("split")(".")[py::int_(-1)];
    py::object package = import_module(pkg);
    py::object flag_obj = oc::attr_or_none(package, "__abstract_pkg");  // absent counts as None
    py::list names = attr_name.attr("split")(".");
    if (oc::truth(flag_obj)) {
      py::dict packages;
      packages[short_name] = package;
      py::object lookup = g_lookup().attr("from_device")(device, py::arg("packages") = packages);
      // The walk starts at the lookup object, not at the package, so the package's short name must
      // come first: pkg "a.b" with "x.y" walks b, x, y.
      names.insert(0, short_name);
      return walk(lookup, names, pkg, attr_name, device);
    }
    return walk(package, names, pkg, attr_name, device);
  }
  // Without a package the last dot separates module and attribute: "a.b.c" imports "a.b" and reads
  // "c".
  py::object parts = attr_name.attr("rsplit")(".", 1);
  Py_ssize_t got = py::len(parts);
  // A name without a dot yields one part and ends here, before anything is imported.
  if (got != 2) {
    oc::raise(PyExc_ValueError,
              "not enough values to unpack (expected 2, got " + std::to_string(got) + ")");
  }
  py::object mod_name = parts[py::int_(0)], name = parts[py::int_(1)];
  py::object module = import_module(mod_name);
  PyObject* found = PyObject_GetAttr(module.ptr(), name.ptr());
  if (found) return oc::steal(found);
  py::error_already_set e;
  // Unlike in walk, a missing attribute is an error here. Other exceptions raised while reading it
  // go on unchanged.
  if (!e.matches(PyExc_AttributeError)) throw e;
  py::object cause = oc::caught(e);
  py::object msg = py::str("Couldn't find '{}' in '{}'").format(name, module);
  oc::raise_from(oc::make_exc(py::handle(PyExc_AttributeError), msg), cause);
}

}  // namespace

OC_MODULE(dotpath, m) {
  py::module_ collections = py::module_::import("collections");
  m.attr("collections") = collections;
  m.attr("importlib") = py::module_::import("importlib");
  m.attr("re") = py::module_::import("re");
  py::object deque = collections.attr("deque");
  // inc_ref keeps the type alive after the local deque object is gone.
  g_deque_type = deque.inc_ref().ptr();
  m.attr("deque") = deque;
  m.attr("Lookup") = oc::import_attr("orvane.abstract", "Lookup");
  g_deque.bind(m, "deque");
  g_re.bind(m, "re");
  g_importlib.bind(m, "importlib");
  g_lookup.bind(m, "Lookup");
  // The function is put on the module only below, so this name can be read no earlier than the
  // first call of structure_verifier.
  g_str_to_list.bind(m, "str_to_list");

  oc::def_function<str_to_list>(m, "str_to_list", "string",
                                "Split a query path into its keys (a deque of str and int).");
  oc::def_function<structure_verifier>(
      m, "structure_verifier", "string, data",
      "Check the regex items of a query path; raise ValueError for an invalid one.");
  oc::def_function<load_attribute>(m, "load_attribute", "pkg, attr_name, device=None",
                                   "Load an attribute by dotted name, from `pkg` when given.");
}
