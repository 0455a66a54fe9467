// orvane.ops.docscrape: drafts the ops schema module "ops_schema.py" from a
// folder of saved documentation pages, rewriting each page's `self.<attr> =`
// code blocks into schema dictionaries whose variable keys and leaves are
// `Any()`. Run it with scripts/docscrape (orvane-docscrape when installed).
#include <oc/oc.hpp>

namespace py = pybind11;

namespace {

// These are tied to module attributes and read when main runs, so setting IGNORE or DESTFILE on
// the module beforehand changes what main skips and where it writes.
oc::Global g_os, g_re, g_argparse, g_BeautifulSoup, g_IGNORE, g_DESTFILE;

// The rewriting chain: (pattern, replacement), applied in this order.
const char* const CHAIN[][2] = {
    {"\t", "    "},                                        // tabs
    {" *\\#[\\S ]+", ""},                                  // comments
    {"\\[[\\S ]+\\]: {", "Any(): {"},                      // bracketed keys
    {"((?!\\')\\S)((?!\\')[\\S ])+: *{", "Any(): {"},      // unquoted keys
    {"\\= *\\n *{", "= {"},                                // "=" and "{" on two lines
    {"(\\} *(?!\\,))", "},"},                              // closing braces
    {"\\n", "\n            "},                             // indentation
    {" *self\\.", "            '"},                        // the attribute's key
    {" *=", "':"},                                         // ... closed
    {"(\\: *(?!\\{)\\S+\\,{0,1})", ": Any(),"},            // leaves
};
constexpr int NCHAIN = sizeof(CHAIN) / sizeof(CHAIN[0]);

bool starts_with_self(py::handle text) {
  py::object stripped = oc::getattr(text, "lstrip")();
  py::object r = oc::getattr(stripped, "startswith")(py::str("self"));
  return oc::truth(r);
}

py::object docscrape_main(py::handle, oc::Args&) {
  py::object parser = g_argparse().attr("ArgumentParser")();
  parser.attr("add_argument")("--html_path", py::arg("required") = true,
                              py::arg("help") = "path to the folder of html files");
  // parse_args reads the command line; without --html_path it exits here, before a page is opened.
  py::object folder = parser.attr("parse_args")().attr("html_path");

  // The patterns are compiled once, ahead of the loop over the pages, and the list keeps the order
  // of CHAIN.
  py::object compile = oc::getattr(g_re(), "compile");
  py::list chain;
  for (int i = 0; i < NCHAIN; ++i) {
    chain.append(py::make_tuple(compile(py::str(CHAIN[i][0])), py::str(CHAIN[i][1])));
  }

  py::list pieces;
  pieces.append(py::str("from orvane.harvester.util.conformity import Any\n\n"));
  // The four blanks at the end join the four that open each page's key, which puts the key at
  // column eight. The text closing a page ends the same way for the next one.
  pieces.append(py::str("class Ops_structure:\n\n    ops_schema = {\n    "));

  py::object os = g_os();
  py::object join = oc::getattr(oc::getattr(os, "path"), "join");
  py::object ignore = g_IGNORE();
  // listdir promises no order, so the order of the keys in the schema follows the file system.
  py::object names = oc::getattr(os, "listdir")(folder);
  py::object it = oc::steal(PyObject_GetIter(names.ptr()));
  while (PyObject* raw = PyIter_Next(it.ptr())) {
    py::object name = oc::steal(raw);
    oc::poll_signals();
    // Names are compared whole and with their case.
    if (oc::check(PySequence_Contains(ignore.ptr(), name.ptr()))) continue;
    py::object soup;
    {
      py::object page = py::module_::import("builtins").attr("open")(join(folder, name));
      try {
        soup = g_BeautifulSoup()(page, "lxml");
      } catch (...) {
        page.attr("close")();
        throw;
      }
      page.attr("close")();
    }
    // The key is the lower-case text before the first dot: "Vlan.Extra.htm" becomes 'vlan'.
    py::object key = oc::getattr(oc::getattr(name, "split")(py::str("."))[py::int_(0)], "lower")();
    pieces.append(py::str("    '"));
    pieces.append(key);
    pieces.append(py::str("': {\n"));
    py::object blocks = oc::getattr(soup, "select")(py::str(".syntaxhighlighter-pre"));
    for (py::handle block : blocks) {
      oc::poll_signals();
      py::object text = oc::getattr(block, "get_text")();
      // Other code blocks are dropped; a page without a fitting block still gets its key, with an
      // empty dictionary.
      if (!starts_with_self(text)) continue;
      for (py::handle step : chain) {
        oc::poll_signals();
        // Each step works on the result of the one before. "self.x = 5" becomes "'x = 5" once the
        // prefix is replaced, then "'x': 5", and the last step turns that into "'x': Any(),". The
        // leaf step looks for a colon, so it must follow the step that makes one.
        text = oc::getattr(step[py::int_(0)], "sub")(step[py::int_(1)], text);
      }
      pieces.append(text);
      pieces.append(py::str("\n"));
    }
    pieces.append(py::str("        },\n\n    "));
  }
  // The loop ends on null both after the last name and on an error, so the error is checked before
  // anything is written.
  if (PyErr_Occurred()) throw py::error_already_set();

  // The last piece is the end of the last page, or the class header when no page was read.
  // Trimming its blank lines lets the closing brace follow directly in both cases.
  Py_ssize_t last = PyList_GET_SIZE(pieces.ptr()) - 1;
  py::object trimmed = oc::getattr(oc::borrow(PyList_GET_ITEM(pieces.ptr(), last)), "rstrip")();
  // PyList_SetItem takes over the reference, hence the release.
  oc::check(PyList_SetItem(pieces.ptr(), last, trimmed.release().ptr()));
  pieces.append(py::str("\n    }"));
  py::object out = oc::steal(PyUnicode_Join(OC_STR(""), pieces.ptr()));
  // written whole: a failed write leaves an earlier file as it was
  py::object encoding = oc::import_attr("locale", "getpreferredencoding")(false);
  // The std::string must outlive the write, because c_str() points into it.
  std::string enc = py::str(encoding);
  oc::write_file_whole(g_DESTFILE(), out, enc.c_str());
  return py::none();
}

}  // namespace

OC_MODULE(docscrape, m) {
  m.attr("os") = py::module_::import("os");
  m.attr("re") = py::module_::import("re");
  m.attr("argparse") = py::module_::import("argparse");
  m.attr("BeautifulSoup") = oc::import_attr("bs4", "BeautifulSoup");
  m.attr("IGNORE") = py::make_tuple("AAA.htm", "Template.htm");
  m.attr("DESTFILE") = "ops_schema.py";
  g_os.bind(m, "os");
  g_re.bind(m, "re");
  g_argparse.bind(m, "argparse");
  g_BeautifulSoup.bind(m, "BeautifulSoup");
  g_IGNORE.bind(m, "IGNORE");
  g_DESTFILE.bind(m, "DESTFILE");
  oc::def_function<docscrape_main>(m, "main", "",
                                   "Write ops_schema.py from the pages of --html_path.");
}
