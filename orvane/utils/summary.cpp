// orvane.utils.summary: fixed-width text boxes logged line by line, each
// line at its own level, and the section/profile/trigger blocks built on them.
#include <oc/oc.hpp>

namespace py = pybind11;

namespace {

// Bound in the module init below to the module attributes of the same purpose, so none of the
// functions here may run before that has finished.
oc::Global g_textwrap, g_logger, g_msg, g_yaml;
PyObject* g_msg_class = nullptr;  // the module's own Msg, for the direct build
PyObject* g_msg_init = nullptr;   // and its __init__

// Interned attribute names of the hot paths.
struct Names {
  // The module init fills these by position, so a new name must be added at the same place in both
  // lists. The spelling `lenght` is the real attribute name that summary_init sets.
  PyObject *msg, *level, *lenght, *width, *summary_msgs, *wrap, *info, *init;
} N;

// Both exact ints that fit a long: their values.
bool small_ints(PyObject* a, PyObject* b, long& x, long& y) {
  // Exact ints only: a subclass, bool included, may bring its own comparison and is left to
  // Python.
  if (!PyLong_CheckExact(a) || !PyLong_CheckExact(b)) return false;
  int oa = 0, ob = 0;
  x = PyLong_AsLongAndOverflow(a, &oa);
  y = PyLong_AsLongAndOverflow(b, &ob);
  // On overflow the conversion gives -1 and sets the flag without raising, so the caller can fall
  // back with no error to clear.
  return !oa && !ob;
}
// a < b (op Py_LT) or a > b (Py_GT), with a C fast path for small ints.
bool less_or_greater(PyObject* a, PyObject* b, int op) {
  // Pass only Py_LT or Py_GT: the fast path takes anything but Py_LT as "greater", while the
  // fallback hands `op` to Python as it is.
  long x, y;
  if (small_ints(a, b, x, y)) return op == Py_LT ? x < y : x > y;
  return oc::check(PyObject_RichCompareBool(a, b, op)) != 0;
}

// ---------------------------------------------------------------- Msg

py::object msg_init(py::handle self, oc::Args& a) {
  // new_msg sets the same two attributes without coming through here; a field added to one must be
  // added to the other.
  py::setattr(self, N.msg, a[0]);
  py::setattr(self, N.level, a[1]);
  return py::none();
}

// Msg(text, level), skipping the generic __init__ slot while Msg is ours.
py::object new_msg(py::handle text, py::handle level) {
  py::handle cls = g_msg.get();
  // Both tests are by identity: the module's Msg must still be the class built at import, and its
  // own dictionary must still hold the original __init__. If either was replaced, for instance by
  // a test or a plugin, the ordinary call further down runs the replacement.
  if (cls.ptr() == g_msg_class &&
      PyDict_GetItemWithError(oc::type_dict(g_msg_class), N.init) == g_msg_init) {
    PyTypeObject* tp = (PyTypeObject*)g_msg_class;
    py::object obj = oc::steal(tp->tp_alloc(tp, 0));
    py::setattr(obj, N.msg, text);
    py::setattr(obj, N.level, level);
    return obj;
  }
  // The dictionary lookup above gives null both for a missing key and for an error; an error has
  // to be thrown before another call is made with it pending.
  if (PyErr_Occurred()) throw py::error_already_set();
  return oc::call(cls, {text.ptr(), level.ptr()});
}

// ---------------------------------------------------------------- Summary

py::object ruler(char edge, char fill, py::handle width) {
  // Two columns go to the edges: width 10 gives "+", eight "=" and "+". Repeating a string a
  // negative number of times gives an empty one, so a width below 2 still yields the two edges.
  py::object inner = oc::steal(PyNumber_Subtract(width.ptr(), py::int_(2).ptr()));
  py::object body = oc::steal(PyNumber_Multiply(py::str(std::string(1, fill)).ptr(), inner.ptr()));
  py::str side(std::string(1, edge));
  return oc::steal(PyUnicode_Concat(oc::steal(PyUnicode_Concat(side.ptr(), body.ptr())).ptr(),
                                    side.ptr()));
}

void append_line(py::handle self, const char* ruler_name) {
  // The ruler is read from the instance at each call, so assigning a new `sep_line` changes the
  // separators added afterwards, not those already in the list.
  py::object lines = oc::getattr(self, N.summary_msgs);
  oc::append(lines, new_msg(oc::getattr(self, oc::intern(ruler_name)), N.info));
}

// The attributes come first because the three calls at the end read them: the rulers,
// `summary_msgs`, `width` and `lenght`. `lenght` is the longest level name seen so far and starts
// at 4, the length of "info". The calls go through the instance, so a subclass's overrides take
// part and must cope with running this early.
py::object summary_init(py::handle self, oc::Args& a) {
  py::handle title = a[0], width = a[1];
  py::setattr(self, "lenght", py::int_(4));
  py::setattr(self, "title", title);
  py::setattr(self, "width", width);
  py::setattr(self, "summary_msgs", py::list());
  py::setattr(self, "title_line", ruler('+', '=', width));
  py::setattr(self, "subtitle_line", ruler('|', '=', width));
  py::setattr(self, "sep_line", ruler('|', '-', width));
  py::setattr(self, "star_line", ruler('|', '*', width));
  self.attr("add_title_line")();
  self.attr("add_message")(title);
  self.attr("add_title_line")();
  return py::none();
}

py::object add_title_line(py::handle self, oc::Args&) { append_line(self, "title_line"); return py::none(); }
py::object add_subtitle_line(py::handle self, oc::Args&) {
  append_line(self, "subtitle_line");
  return py::none();
}
py::object add_sep_line(py::handle self, oc::Args&) { append_line(self, "sep_line"); return py::none(); }
py::object add_star_line(py::handle self, oc::Args&) { append_line(self, "star_line"); return py::none(); }

// "| {msg} {l:>{width}}" with l = "|" and width = box width - len(line) - 3.
py::object boxed(py::handle line, py::handle width) {
  Py_ssize_t n = PyObject_Length(line.ptr());
  if (n < 0) throw py::error_already_set();
  int overflow = 0;
  // A width that is no exact int becomes -1, which makes `field` negative and sends it to the
  // format below.
  long w = PyLong_CheckExact(width.ptr()) ? PyLong_AsLongAndOverflow(width.ptr(), &overflow) : -1;
  long field = w - (long)n - 3;
  if (!PyUnicode_CheckExact(line.ptr()) || overflow || !PyLong_CheckExact(width.ptr()) ||
      field < 0 || field > (1L << 20)) {
    // anything unusual goes through the format itself, errors included
    py::object fw = oc::steal(PyNumber_Subtract(width.ptr(), py::int_(n + 3).ptr()));
    // `fw` is the same width - n - 3 worked out by Python, so very large ints and other number
    // types keep their own behaviour.
    return py::str("| {msg} {l:>{width}}")
        .attr("format")(py::arg("msg") = line, py::arg("l") = "|", py::arg("width") = fw);
  }
  // `field` counts the closing "|" itself, so one less is padding. For "abc" in width 10, field is
  // 4 and pad is 3; the result has 3 + 4 + 3 = 10 characters. Fields 0 and 1 both give no padding,
  // as right-aligning one character does.
  Py_ssize_t pad = field > 1 ? field - 1 : 0;
  // The widest character decides the storage of the new string. The bars and spaces are ASCII and
  // never need more than the line does.
  Py_UCS4 maxc = PyUnicode_MAX_CHAR_VALUE(line.ptr());
  py::object out = oc::steal(PyUnicode_New(n + 4 + pad, maxc));
  PyObject* o = out.ptr();
  Py_ssize_t at = 0;
  PyUnicode_WRITE(PyUnicode_KIND(o), PyUnicode_DATA(o), at++, '|');
  PyUnicode_WRITE(PyUnicode_KIND(o), PyUnicode_DATA(o), at++, ' ');
  if (PyUnicode_CopyCharacters(o, at, line.ptr(), 0, n) < 0) throw py::error_already_set();
  at += n;
  // The extra space is the literal one between the message and the field in the format string.
  for (Py_ssize_t i = 0; i < pad + 1; ++i) PyUnicode_WRITE(PyUnicode_KIND(o), PyUnicode_DATA(o), at++, ' ');
  PyUnicode_WRITE(PyUnicode_KIND(o), PyUnicode_DATA(o), at++, '|');
  return out;
}

// Box each line that `wrap` returned and append it at `level`.
void add_wrapped(py::handle lines, py::handle wrapped, py::handle width, py::handle level) {
  if (PyList_CheckExact(wrapped.ptr())) {
    // The size is read again on each pass, as boxing a line or polling for signals may run Python
    // code that changes the list.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(wrapped.ptr()); ++i, oc::poll_signals()) {
      py::object line = oc::borrow(PyList_GET_ITEM(wrapped.ptr(), i));  // held: boxing may run Python code
      oc::append(lines, new_msg(boxed(line, width), level));
    }
    return;
  }
  // A replaced `wrap` may return some other iterable, which is walked by the normal protocol.
  for (py::handle line : wrapped) {
    oc::poll_signals();
    oc::append(lines, new_msg(boxed(line, width), level));
  }
}

py::object add_message(py::handle self, oc::Args& a) {
  py::handle msg = a[0], level = a[2];
  Py_ssize_t lvl_len = PyObject_Length(level.ptr());
  if (lvl_len < 0) throw py::error_already_set();
  py::int_ lvl(lvl_len);
  // Keeps `lenght` at the maximum: a "warning" message raises it from 4 to 7, and summary_print
  // then pads the "info" lines by 3.
  if (less_or_greater(lvl.ptr(), oc::getattr(self, N.lenght).ptr(), Py_GT)) py::setattr(self, N.lenght, lvl);

  py::object width = oc::getattr(self, N.width);
  // Leaves room for "| " and " |": with width 80 texts wrap at 76, and a full line of 76 makes a
  // box of exactly 80. A wider wrap would push the closing bar out of line.
  py::object wrap_width = oc::steal(PyNumber_Subtract(width.ptr(), py::int_(4).ptr()));
  py::object wrap = oc::getattr(g_textwrap(), N.wrap);
  py::object lines = oc::getattr(self, N.summary_msgs);
  // Each item is wrapped on its own, so line breaks between items survive. textwrap.wrap returns
  // an empty list for a blank text, which therefore adds no line.
  if (PyList_Check(msg.ptr())) {
    for (py::handle item : msg) {
      oc::poll_signals();
      add_wrapped(lines, oc::call(wrap, {item.ptr(), wrap_width.ptr()}), width, level);
    }
  } else {
    add_wrapped(lines, oc::call(wrap, {msg.ptr(), wrap_width.ptr()}), width, level);
  }
  return py::none();
}

py::object summary_print(py::handle self, oc::Args&) {
  py::object lines = oc::getattr(self, N.summary_msgs);
  py::object logger = g_logger();
  // Padding waits until now because it depends on the longest level in the whole box, which a late
  // message can still raise.
  for (py::handle m : lines) {
    oc::poll_signals();
    py::object level = oc::getattr(m, N.level);
    Py_ssize_t n = PyObject_Length(level.ptr());
    if (n < 0) throw py::error_already_set();
    py::object lenght = oc::getattr(self, N.lenght);
    py::int_ nl(n);
    if (less_or_greater(nl.ptr(), lenght.ptr(), Py_LT)) {
      py::object count = oc::steal(PyNumber_Subtract(lenght.ptr(), nl.ptr()));
      py::object pad = oc::steal(PyNumber_Multiply(py::str(" ").ptr(), count.ptr()));
      py::setattr(m, N.msg, oc::steal(PyNumber_Add(pad.ptr(), oc::getattr(m, N.msg).ptr())));
    }
    // The level is used as the name of the logger method, so "error" calls logger.error, and a
    // name the logger lacks raises AttributeError.
    oc::call(oc::getattr(logger, level.ptr()), {oc::getattr(m, N.msg)});
  }
  return py::none();
}

// The prefix goes before the whole text, so only its first line is indented. The message must be a
// text; adding a list to the prefix raises TypeError.
py::object add_indent(py::handle, oc::Args& a) {
  const char* prefix = oc::truth(a[1]) ? "    - " : "    ";
  return oc::steal(PyNumber_Add(py::str(prefix).ptr(), a.raw(0)));
}

py::object summarize_section(py::handle self, oc::Args& a) {
  py::handle message = a[0], device = a[1], level = a[2], end = a[3];
  // None and an empty device name both leave out the header and its separator.
  if (oc::truth(device)) {
    self.attr("add_message")(py::str("* Summary for device: {}").format(device));
    self.attr("add_sep_line")();
  }
  // textwrap keeps whitespace at the start of a text, so the indent survives the wrapping in
  // add_message; continuation lines start at the left edge.
  py::object text = self.attr("add_indent")(message, end);
  self.attr("add_message")(text, py::arg("level") = level);
  self.attr("add_subtitle_line")();
  return py::none();
}

py::object summarize_profile(py::handle self, oc::Args& a) {
  py::handle device = a[0], diff = a[1], golden = a[2], pts = a[3];
  self.attr("add_message")(py::str("* Summary for device: {}").format(device));
  const char *loc, *loc2;
  // `golden` only matters when `pts` is true; otherwise the two fixed configuration descriptions
  // are used.
  if (oc::truth(pts)) {
    loc = oc::truth(golden) ? "pts_golden_config" : "Common Setup snapshot";
    loc2 = "OPS object snapspshot";
  } else {
    loc = "original configuration taken at common setup";
    loc2 = "the one taken at common cleanup";
  }
  if (oc::truth(diff)) {
    py::object text = py::str(
        "Comparison between {loc} and {loc2} is different as per the following diffs:\n")
        .attr("format")(py::arg("loc") = loc, py::arg("loc2") = loc2);
    self.attr("add_message")(self.attr("add_indent")(text, true), py::arg("level") = "error");
    // Split first, since textwrap turns line breaks within one text into spaces and would run the
    // diff lines together.
    py::object lines = py::str(diff).attr("splitlines")();
    self.attr("add_message")(lines, py::arg("level") = "error");
  } else {
    py::object text = py::str("Comparison between {loc} and OPS object snapshots are equal")
                          .attr("format")(py::arg("loc") = loc);
    self.attr("add_message")(self.attr("add_indent")(text, true), py::arg("level") = "info");
  }
  self.attr("add_star_line")();
  return py::none();
}

// ---------------------------------------------------------------- TriggerSummary

py::object summarize(py::handle self, oc::Args& a) {
  // Title and message go through the instance's add_message, so each may be a text or a list of
  // texts.
  self.attr("add_message")(a[0], py::arg("indent") = a[2]);
  self.attr("add_sep_line")();
  self.attr("add_message")(a[1], py::arg("indent") = a[2]);
  self.attr("add_subtitle_line")();
  return py::none();
}

py::object summarize_trigger(py::handle self, oc::Args& a) {
  py::object lines = a[0].attr("splitlines")();
  self.attr("summarize")("Description", lines, py::arg("indent") = true);
  // Block style puts each key on its own line, and splitting the dump makes each of those a
  // separate box line. Nested keys keep their leading spaces through the wrapping.
  py::object text = g_yaml().attr("dump")(a[1], py::arg("default_flow_style") = false,
                                         py::arg("indent") = 4);
  self.attr("summarize")("Trigger datafile parameters:", text.attr("splitlines")(),
                         py::arg("indent") = true);
  return py::none();
}

}  // namespace

OC_MODULE(summary, m) {
  // Comes first, as the functions registered below use these names. The order must match the
  // members of Names.
  N = {oc::intern("msg"),          oc::intern("level"), oc::intern("lenght"), oc::intern("width"),
       oc::intern("summary_msgs"), oc::intern("wrap"),  oc::intern("info"),   oc::intern("__init__")};
  m.attr("yaml") = py::module_::import("yaml");
  py::module_ logging = py::module_::import("logging");
  m.attr("logging") = logging;
  m.attr("textwrap") = py::module_::import("textwrap");
  m.attr("logger") = logging.attr("getLogger")("orvane.utils.summary");
  g_textwrap.bind(m, "textwrap");
  g_logger.bind(m, "logger");
  // Bound before the class exists, so new_msg must not be called until Msg has been added to the
  // module.
  g_msg.bind(m, "Msg");
  g_yaml.bind(m, "yaml");

  oc::Class msg(m, "Msg", py::tuple(), "One line of a summary box and its log level.");
  msg.def<msg_init>("__init__", "msg, level='info'");
  py::object msg_cls = msg.finish();
  // This reference and the next are never released, so the addresses new_msg compares cannot be
  // reused by other objects.
  g_msg_class = msg_cls.inc_ref().ptr();
  // Taken from the class dictionary, not by attribute access, so that it is the very object
  // new_msg looks up there.
  g_msg_init = py::object(msg_cls.attr("__dict__")["__init__"]).inc_ref().ptr();

  oc::Class summary(m, "Summary", py::tuple(),
                    "A fixed-width text box built line by line and logged line by line.");
  // The order of the names in these signatures fixes the a[0], a[1] positions the functions read;
  // moving a parameter means changing its function too.
  summary.def<summary_init>("__init__", "title, width")
      .def<add_title_line>("add_title_line", "", "Add the title ruler.")
      .def<add_subtitle_line>("add_subtitle_line", "", "Add the subtitle ruler.")
      .def<add_sep_line>("add_sep_line", "", "Add the separator ruler.")
      .def<add_star_line>("add_star_line", "", "Add the star ruler.")
      .def<add_message>("add_message", "msg, indent=False, level='info'",
                        "Wrap a text (or each text of a list) into boxed lines at `level`.")
      .def<summary_print>("print", "", "Log every line at its level, padded to line up.")
      .def<add_indent>("add_indent", "msg, end=True", "Indent a text, with a bullet when `end`.")
      .def<summarize_section>("summarize_section", "message, device=None, level='info', end=True",
                              "Add a section: optional device header, the message, a ruler.")
      .def<summarize_profile>("summarize_profile", "device, diff=None, golden=False, PTS=True",
                              "Add the outcome of comparing two snapshots of a device.");
  py::object summary_cls = summary.finish();

  // Summary has to be finished first, as it is the base class here; TriggerSummary inherits its
  // __init__ and box methods.
  oc::Class trigger(m, "TriggerSummary", py::make_tuple(summary_cls),
                    "A summary box with trigger description and parameter blocks.");
  trigger.def<summarize>("summarize", "title, message, indent=False", "Add a titled block.")
      .def<summarize_trigger>("summarize_trigger", "description, info",
                              "Add the trigger's description and its parameters as YAML.");
  trigger.finish();
}
