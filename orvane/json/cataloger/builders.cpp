// The models catalogue and the trigger and verification catalogues:
// MakeModels and MakeTriggersVerifications.
#include "cataloger.hpp"

namespace cataloger {

namespace {

// Builds two kinds of catalogue from YAML datafiles: PDF and source links for model features, and
// testcase classes found on disk with their docs, schemas and links. Each constructor loads its
// datafile into attributes of the builder, and the make body fills the builder's output mapping
// from them, so construction has to come first. For testcases, tv_make goes through the root
// entries and hands each definition to TvMake::testcase, which records the top class, walks the
// subdirectories for token-specific classes and merges the extra datafiles last. TvMake carries
// the state these steps share: the catalogue being filled and the latest link path, which an extra
// entry may borrow.
py::object cat(py::handle a, py::handle b) { return oc::steal(PyNumber_Add(a.ptr(), b.ptr())); }

// text.format(branch=branch): the only field a "github" link may hold.
py::object fill_branch(py::handle text, py::handle branch) {
  // With branch "main", "x/{branch}/" becomes "x/main/". A link that names some other field makes
  // format raise KeyError, and one without the field comes back as it was.
  py::dict kw;
  kw[OC_STR("branch")] = branch;
  py::object fmt = oc::getattr(text, OC_STR("format"));
  return oc::steal(PyObject_Call(fmt.ptr(), py::tuple().ptr(), kw.ptr()));
}

[[noreturn]] void unknown_style(py::handle style, py::handle where) {
  // %U accepts str objects only, so both values go through text_of first; a style of None is then
  // reported as 'None'.
  py::object s = text_of(style), w = text_of(where);
  oc::raise_arg(PyExc_ValueError,
                oc::steal(PyUnicode_FromFormat(
                    "Unknown url style '%U' for '%U': expected 'github' or 'bitbucket'", s.ptr(),
                    w.ptr())));
}

// ================================================================ MakeModels

py::object models_init(py::handle self, oc::Args& a) {
  oc::check(PyObject_SetAttr(self.ptr(), OC_STR("output"), py::dict().ptr()));
  py::object data = load_with(a[0], g_yaml().attr("safe_load"));
  py::setattr(self, "datafile", data);
  py::setattr(self, "conf_repo", getitem(data, OC_STR("repo_path_conf")));
  py::setattr(self, "ops_repo", getitem(data, OC_STR("repo_path_ops")));
  py::setattr(self, "branch", getitem(data, OC_STR("branch")));
  py::setattr(self, "style", getitem(data, OC_STR("style")));
  return py::none();
}

// Checks the style before touching output, then writes one record per feature name. The two styles
// place the branch differently: github fills it into the repository link up front, bitbucket
// appends it to each finished link.
py::object models_make(py::handle self, oc::Args&) {
  g_log().attr("info")(py::str("Learning 'Models'"));
  py::object style = oc::getattr(self, OC_STR("style"));
  bool bitbucket = equals(style, OC_STR("bitbucket"));
  if (!bitbucket) {
    if (!equals(style, OC_STR("github"))) unknown_style(style, py::str("Models"));
    py::object branch = oc::getattr(self, OC_STR("branch"));
    // The filled links go back onto the builder, and the reads below pick them up from there. For
    // bitbucket the attributes stay as the datafile gave them.
    py::setattr(self, "conf_repo", fill_branch(oc::getattr(self, OC_STR("conf_repo")), branch));
    py::setattr(self, "ops_repo", fill_branch(oc::getattr(self, OC_STR("ops_repo")), branch));
  }
  py::object conf = text_of(oc::getattr(self, OC_STR("conf_repo")));
  py::object ops = text_of(oc::getattr(self, OC_STR("ops_repo")));
  py::object branch = text_of(oc::getattr(self, OC_STR("branch")));
  py::object out = oc::getattr(self, OC_STR("output"));
  py::str empty("");

  // With feature "bgp", a bitbucket repo "h" and branch "?at=main" give "h/conf/bgp?at=main"; a
  // github repo already filled to "h/main" gives "h/main/conf/bgp".
  auto link = [&](py::handle repo, const char* kind, py::handle feature) {
    py::object f = text_of(feature);
    if (bitbucket)
      return oc::steal(PyUnicode_FromFormat("%U/%s/%U%U", repo.ptr(), kind, f.ptr(), branch.ptr()));
    return oc::steal(PyUnicode_FromFormat("%U/%s/%U", repo.ptr(), kind, f.ptr()));
  };
  // (list, with a conf link, with an ops link), in record order
  const struct { PyObject* list; bool conf, ops; } lists[] = {
      {OC_STR("AVAILABLE_OPS_CONF_FEATURES"), true, true},
      {OC_STR("MODELS_ONLY"), false, false},
      {OC_STR("ONLY_CONF"), true, false},
      {OC_STR("ONLY_OPS"), false, true}};
  // The order matters when a name occurs in more than one list: setitem replaces the earlier
  // record, so the last list decides which links remain.
  for (const auto& l : lists) {
    py::object names = oc::getattr(self, l.list);
    py::object it = oc::steal(PyObject_GetIter(names.ptr()));
    while (PyObject* raw = PyIter_Next(it.ptr())) {
      py::object name = oc::steal(raw);
      oc::poll_signals();
      py::object f = text_of(name);
      py::dict record;
      record[OC_STR("file")] = oc::steal(PyUnicode_FromFormat("_models/%U.pdf", f.ptr()));
      record[OC_STR("conf")] = l.conf ? link(conf, "conf", name) : py::object(empty);
      record[OC_STR("ops")] = l.ops ? link(ops, "ops", name) : py::object(empty);
      setitem(out, name, record);
    }
    // PyIter_Next returns null both at the end and on failure; without this check a failing
    // iterator would look like a short list.
    if (PyErr_Occurred()) throw py::error_already_set();
  }
  return py::none();
}

// ================================================================ MakeTriggersVerifications

py::object tv_init(py::handle self, oc::Args& a) {
  py::dict start;
  start[OC_STR("tokens")] = py::list();
  start[OC_STR("testcases")] = py::list();
  oc::check(PyObject_SetAttr(self.ptr(), OC_STR("output"), start.ptr()));
  py::setattr(self, "datafile", load_with(a[0], g_yaml().attr("safe_load")));
  py::handle type_ = a[1];
  py::setattr(self, "type_", type_);
  // Any type other than "triggers" is handled as a verification here, while make separately
  // compares type_ with "verifications".
  bool trigger = equals(type_, OC_STR("triggers"));
  py::setattr(self, "mode", py::str(trigger ? "trigger" : "verification"));
  py::object loc = getitem(g_PACKAGE_LOCATIONS(), trigger ? OC_STR("apis") : OC_STR("parsers"));
  // The last three characters decide whether the location ends in "src". For "/a/b/src" the parts
  // are "", "a", "b", "src": triggers drop two and get "/a", verifications drop one and get
  // "/a/b". A location with another ending is kept whole.
  py::object tail = getitem(loc, py::slice(py::int_(-3), py::none(), py::none()));
  if (equals(tail, OC_STR("src"))) {
    py::object parts = loc.attr("split")("/");
    py::object kept = getitem(parts, py::slice(py::none(), py::int_(trigger ? -2 : -1), py::none()));
    loc = py::str("/").attr("join")(kept);
  }
  py::setattr(self, "package_location", loc);
  return py::none();
}

// Compares the two sequences position by position and returns the items of the second that differ,
// with None standing in past the end of the shorter one. ["r", "x"] against ["r", "x", "y"] gives
// ["y"]; swapped, the result is [None]. It is no set difference: one item inserted early shifts
// the later ones and may report them too.
py::object tv_find_diff(py::handle, oc::Args& a) {
  py::object l1 = oc::steal(PySequence_List(a[0].ptr()));
  py::object l2 = oc::steal(PySequence_List(a[1].ptr()));
  py::object result = oc::steal(PyList_New(0));
  Py_ssize_t n1 = PyList_GET_SIZE(l1.ptr()), n2 = PyList_GET_SIZE(l2.ptr());
  Py_ssize_t n = n1 > n2 ? n1 : n2;
  for (Py_ssize_t i = 0; i < n; ++i) {
    oc::poll_signals();
    // the copies are ours: no comparison can change their size
    py::object x = oc::borrow(i < n1 ? PyList_GET_ITEM(l1.ptr(), i) : Py_None);
    py::object y = oc::borrow(i < n2 ? PyList_GET_ITEM(l2.ptr(), i) : Py_None);
    if (oc::check(PyObject_RichCompareBool(y.ptr(), x.ptr(), Py_NE)))
      oc::check(PyList_Append(result.ptr(), y.ptr()));
  }
  return result;
}

// One call of make: the builder, its catalogue and the most recent link path.
struct TvMake {
  // Borrowed, not owned: a TvMake is a local of tv_make and does not outlive the call that
  // received the builder.
  py::handle self;
  py::object out;          // the catalogue mapping
  py::object recent;       // most recent link path (null until an entry is recorded)
  py::object prefix;       // package_location + "/"
  py::object os_path, import_module;
  // When set, extra datafiles may only update entries found on disk; merge_extras raises instead
  // of adding a new one.
  bool verifications = false;

  // ------------------------------------------------------------ entries

  // out[T], after T joined `testcases` (once per testcase step run).
  py::object join(py::handle name, bool& joined) {
    if (!joined) {
      py::object testcases = getitem(out, OC_STR("testcases"));
      if (!contains(testcases, name)) testcases.attr("append")(name);
      if (!contains(out, name)) setitem(out, name, py::dict());
      joined = true;
    }
    return getitem(out, name);
  }

  py::object link_path(py::handle file) {
    // With the prefix "/a/", "/a/b/c.py" becomes "b/c.py". A path outside the package location has
    // nothing to cut and stays absolute.
    return file.attr("replace")(prefix, "");
  }

  // The link of `path` by the root entry's url settings.
  py::object url_of(py::handle root_entry, py::handle path) {
    py::object url = getitem(root_entry, OC_STR("url"));
    py::object branch = getitem(url, OC_STR("branch"));
    py::object style = getitem(url, OC_STR("style"));
    if (equals(style, OC_STR("bitbucket"))) {
      py::object p = text_of(getitem(url, OC_STR("link"))), t = text_of(path), b = text_of(branch);
      return oc::steal(PyUnicode_FromFormat("%U%U%U", p.ptr(), t.ptr(), b.ptr()));
    }
    if (equals(style, OC_STR("github"))) {
      py::object p = text_of(fill_branch(getitem(url, OC_STR("link")), branch));
      py::object t = text_of(path);
      return oc::steal(PyUnicode_FromFormat("%U%U", p.ptr(), t.ptr()));
    }
    unknown_style(style, getitem(root_entry, OC_STR("root")));
  }

  static py::object doc_of(py::handle cls) {
    // This tests for a null pointer, not for Python truth: a __description__ that is empty or None
    // still takes precedence over __doc__.
    if (py::object d = oc::attr_or_null(cls, OC_STR("__description__"))) return d;
    return oc::getattr(cls, OC_STR("__doc__"));
  }

  // Stores the schema as its str() text, which JSON can hold whatever type the class used. A class
  // without the attribute gets no "schema" key.
  static void put_schema(py::handle entry, py::handle cls) {
    if (py::object s = oc::attr_or_null(cls, OC_STR("schema")))
      setitem(entry, OC_STR("schema"), oc::steal(PyObject_Str(s.ptr())));
  }

  // The class `name` of the module `modname`, or null when absent or false.
  py::object class_in(py::handle mod, py::handle name) {
    py::object cls = oc::attr_or_null(mod, name.ptr());
    if (cls && !oc::truth(cls)) return py::object();
    return cls;
  }

  // Writes the entry of the base class under the fixed key "top". `source` is the definition's own
  // source block even when the class was looked up through "cmd". merge_extras later reads this
  // entry's source as the default for entries it adds.
  void record_top(py::handle tname, bool& joined, py::handle mod, py::handle cls,
                  py::handle root_entry, py::handle source) {
    py::object tmap = join(tname, joined);
    py::dict entry;
    entry[OC_STR("doc")] = doc_of(cls);
    py::object file = oc::getattr(mod, OC_STR("__file__"));
    entry[OC_STR("contribute")] = py::bool_(contains(file, OC_STR("contrib")));
    py::object path = link_path(file);
    // Remembered for merge_extras, which links an added entry to this path if its datafile names
    // no "source_old".
    recent = path;
    entry[OC_STR("url")] = url_of(root_entry, path);
    put_schema(entry, cls);
    entry[OC_STR("source")] = source;
    setitem(tmap, OC_STR("top"), entry);
  }

  // Stores the entry at the nested place its tokens spell out: chain ["x", "y"] ends up as
  // out[T]["x"]["y"]. Tokens on the way are registered in the catalogue's token list, and levels
  // not seen before start as empty dicts.
  void record_token(py::handle tname, bool& joined, py::handle chain, py::handle mod,
                    py::handle cls, py::handle root_entry, py::handle source) {
    py::object tmap = join(tname, joined);
    py::dict entry;
    entry[OC_STR("doc")] = doc_of(cls);
    entry[OC_STR("source")] = source;
    put_schema(entry, cls);
    py::object path = link_path(oc::getattr(mod, OC_STR("__file__")));
    recent = path;
    entry[OC_STR("url")] = url_of(root_entry, path);
    entry[OC_STR("groups")] = py::list();

    // node descends while holder trails one level behind, because the entry is set on the parent
    // under the last token. An entry already stored at an upper level is descended into like a
    // plain dict, so "x" can hold its own fields and the key "y" side by side.
    py::object node = tmap, holder, last;
    Py_ssize_t n = PyList_GET_SIZE(chain.ptr());
    for (Py_ssize_t i = 0; i < n; ++i, oc::poll_signals()) {
      py::object t = oc::borrow(PyList_GET_ITEM(chain.ptr(), i));
      if (!contains(node, t)) setitem(node, t, py::dict());
      holder = node;
      node = getitem(node, t);
      // Fetched from out again rather than kept, as the sort below replaces the list object and an
      // older reference would no longer be the catalogue's list.
      py::object tokens = getitem(out, OC_STR("tokens"));
      if (!contains(tokens, t)) tokens.attr("append")(t);
      last = t;
      // Python code may run during the step, so the size is read again before the next unchecked
      // PyList_GET_ITEM.
      n = PyList_GET_SIZE(chain.ptr());
    }
    setitem(out, OC_STR("tokens"), sorted_list(getitem(out, OC_STR("tokens"))));
    // Replaces the node just created for the last token with the finished entry. An empty chain
    // leaves holder null and nothing is stored.
    if (holder) setitem(holder, last, entry);
  }

  // ------------------------------------------------------------ token walk

  void token_walk(py::handle tname, bool& joined, py::handle moddir, py::handle first,
                  py::handle pkgpath, py::handle fname, py::handle clsname,
                  py::handle root_entry, py::handle source) {
    py::object ignore = oc::getattr(self, OC_STR("IGNORE_DIR"));
    if (contains(ignore, first) || oc::truth(first.attr("startswith")("."))) return;
    // Seeded with the first directory's name, because _find_diff reports only the parts below
    // walk_root and would leave it out.
    py::object running = oc::steal(PyList_New(0));
    oc::check(PyList_Append(running.ptr(), first.ptr()));
    py::object walk_root = os_path.attr("join")(moddir, first);
    py::object root_parts = walk_root.attr("split")("/");
    // Looked up on the builder rather than called directly, so an override in a subclass takes
    // effect.
    py::object find_diff = oc::getattr(self, OC_STR("_find_diff"));
    py::object wanted = cat(fname, py::str(".py"));
    py::object x7qd = py::str("x7qd"), x7610 = py::str("x7610");

    py::object walk = g_os().attr("walk")(walk_root);
    py::object it = oc::steal(PyObject_GetIter(walk.ptr()));
    while (PyObject* raw = PyIter_Next(it.ptr())) {
      py::object step = oc::steal(raw);
      oc::poll_signals();
      py::object v = oc::steal(PySequence_GetItem(step.ptr(), 0));
      py::object dirs = oc::steal(PySequence_GetItem(step.ptr(), 1));
      py::object files = oc::steal(PySequence_GetItem(step.ptr(), 2));
      // prune in place: the walk reads the same list to descend
      py::object kept = oc::steal(PyList_New(0));
      for (py::handle d : dirs) {
        oc::poll_signals();
        if (!contains(ignore, d)) oc::check(PyList_Append(kept.ptr(), d.ptr()));
      }
      oc::check(PySequence_SetSlice(dirs.ptr(), 0, PY_SSIZE_T_MAX, kept.ptr()));

      // For a walk root ".../x" and the step ".../x/y" this yields ["y"]. The names are added to
      // those of earlier steps; running is not reset between directories.
      py::object more = find_diff(root_parts, v.attr("split")("/"));
      py::object grown = oc::steal(PySequence_InPlaceConcat(running.ptr(), more.ptr()));
      running = grown;

      // Picks this step's tokens out of the accumulated names. After visiting x/y and then x/z,
      // running is ["x", "y", "z"]; for the path ".../x/z" the name "y" is not in the path text,
      // so the chain becomes ["x", "z"].
      py::object chain = oc::steal(PyList_New(0));
      py::object names = oc::steal(PySequence_List(running.ptr()));
      for (Py_ssize_t i = 0, n = PyList_GET_SIZE(names.ptr()); i < n; ++i) {
        oc::poll_signals();
        py::object t = oc::borrow(PyList_GET_ITEM(names.ptr(), i));
        // A repeat of either of these two names removes the chain's last element. With chain
        // ["x7qd", "k"] and "x7qd" again, "k" is dropped and the earlier "x7qd" stays; if the
        // repeated name was itself last, it is removed and the next test can append it again.
        if ((equals(t, x7qd.ptr()) || equals(t, x7610.ptr())) && contains(chain, t)) {
          Py_ssize_t len = PyList_GET_SIZE(chain.ptr());
          oc::check(PyList_SetSlice(chain.ptr(), len - 1, len, nullptr));
        }
        if (contains(v, t) && !contains(chain, t)) oc::check(PyList_Append(chain.ptr(), t.ptr()));
      }
      if (!contains(files, wanted)) continue;
      // The chain must mirror real packages, as it becomes part of the import name: package "p.a",
      // chain ["x", "y"] and file "b" give "p.a.x.y.b". An import error is not caught here and
      // ends the run.
      py::object dotted = py::str(".").attr("join")(chain);
      py::object p = text_of(pkgpath), c = text_of(dotted), f = text_of(fname);
      py::object modname = oc::steal(PyUnicode_FromFormat("%U.%U.%U", p.ptr(), c.ptr(), f.ptr()));
      py::object mod = import_module(modname);
      if (py::object cls = class_in(mod, clsname))
        record_token(tname, joined, chain, mod, cls, root_entry, source);
    }
    if (PyErr_Occurred()) throw py::error_already_set();
  }

  // ------------------------------------------------------------ extra datafiles

  void merge_extras(py::handle tname, py::handle extras, py::handle root_entry) {
    each_item(extras, [&](py::object x, py::object content) {
      if (!contains(content, tname)) return;
      py::object values = getitem(content, tname);
      py::object t = text_of(tname), xs = text_of(x);
      // A testcase that an extra datafile describes but for which no class was recorded is an
      // error, not something to create here.
      if (!contains(out, tname)) {
        if (verifications)
          oc::raise_arg(PyExc_Exception,
                        oc::steal(PyUnicode_FromFormat(
                            "\n  The class used for '%U' does not exist.\n  Most likely scenario "
                            "is it was renamed without updating the verification_datafiles.",
                            t.ptr())));
        oc::raise_arg(PyExc_KeyError, tname);
      }
      py::object tmap = getitem(out, tname);
      if (contains(tmap, x)) {
        py::object entry = getitem(tmap, x);
        // Updates the stored entry in place: keys from the datafile replace those found on disk,
        // and the others, such as "url", survive unless the datafile also gives them.
        entry.attr("update")(values);
        if (!contains(entry, OC_STR("groups"))) setitem(entry, OC_STR("groups"), py::list());
        return;
      }
      if (verifications)
        oc::raise_arg(PyExc_Exception,
                      oc::steal(PyUnicode_FromFormat(
                          "\n  The %U verification_datafile cannot have '%U'.\n  Details: The "
                          "parser used by '%U' does not exist for %U\n",
                          xs.ptr(), t.ptr(), t.ptr(), xs.ptr())));
      py::dict entry;
      entry[OC_STR("doc")] = py::str("");
      // Needs the testcase's "top" entry; if only token classes were found, this lookup fails.
      // "doc" and "source" are defaults that the update below can override, whereas "contribute"
      // and "url" are set afterwards and win over the datafile.
      entry[OC_STR("source")] = getitem(getitem(tmap, OC_STR("top")), OC_STR("source"));
      entry.attr("update")(values);
      if (!contains(entry, OC_STR("groups"))) entry[OC_STR("groups")] = py::list();
      entry[OC_STR("contribute")] =
          py::bool_(contains(getitem(entry, OC_STR("source")), OC_STR("contrib")));
      // The path comes from "source_old" when given, else from the last recorded link path, which
      // may belong to another testcase or root. With neither, no link can be formed and the call
      // raises.
      py::object path;
      if (contains(entry, OC_STR("source_old"))) {
        path = getitem(entry, OC_STR("source_old")).attr("replace")(prefix, "");
        recent = path;
      } else if (recent) {
        path = recent;
      } else {
        oc::raise_arg(PyExc_ValueError,
                      oc::steal(PyUnicode_FromFormat(
                          "Testcase '%U': no link path known for the entry the extra datafile "
                          "'%U' adds (no 'source_old' given and no entry recorded before it)",
                          t.ptr(), xs.ptr())));
      }
      // An unsupported url style raises here, before the token list or the testcase's map has
      // gained the new key.
      py::object url = url_of(root_entry, path);
      py::object tokens = getitem(out, OC_STR("tokens"));
      if (!contains(tokens, x)) tokens.attr("append")(x);
      entry[OC_STR("url")] = url;
      setitem(tmap, x, entry);
    });
  }

  // ------------------------------------------------------------ one testcase

  void testcase(py::handle tname, py::handle defn, py::handle root_entry, py::handle extras) {
    if (!contains(defn, OC_STR("source"))) {
      py::object t = text_of(tname);
      g_log().attr("info")(oc::steal(PyUnicode_FromFormat("'%U' is missing 'source'", t.ptr())));
      return;
    }
    // the two lists of the catalogue's top level are no testcase names
    for (PyObject* own : {OC_STR("tokens"), OC_STR("testcases")}) {
      // With such a name, join would find the key already in out and return the list where a
      // testcase map is expected.
      if (equals(tname, own)) {
        py::object n = text_of(tname);
        oc::raise_arg(PyExc_ValueError,
                      oc::steal(PyUnicode_FromFormat(
                          "Testcase '%U' clashes with the catalogue's own '%U' list", n.ptr(),
                          n.ptr())));
      }
    }
    py::object source = getitem(defn, OC_STR("source"));
    py::object csrc = source;
    // For this generic template class the class of interest is the one named under "cmd", so the
    // lookup switches to that block.
    if (equals(getitem(source, OC_STR("class")), OC_STR("orvane.harness.base.Template")) &&
        contains(defn, OC_STR("cmd")))
      csrc = getitem(defn, OC_STR("cmd"));
    // A "cmd" block without a class leaves the testcase out silently, extras included.
    if (!contains(csrc, OC_STR("class"))) return;

    py::object modpath, clsname;
    // "a.b.C" gives module "a.b" and class "C"; with a "pkg" of "p" the module becomes "p.a.b".
    split_last(getitem(csrc, OC_STR("class")), modpath, clsname);
    if (contains(csrc, OC_STR("pkg"))) {
      py::object p = text_of(getitem(csrc, OC_STR("pkg"))), m = text_of(modpath);
      modpath = oc::steal(PyUnicode_FromFormat("%U.%U", p.ptr(), m.ptr()));
    }

    // Finds the directory that holds the root package by cutting its dotted name from its path.
    // Root "p.q" at "/x/lib/p/q" is found at index 7, leaving "/x/lib/", to which the module's
    // path is added. If the name does not occur in the path, the package directory itself is used.
    py::object root = getitem(root_entry, OC_STR("root"));
    py::object pkg = import_module(root);
    py::object first = getitem(oc::getattr(pkg, OC_STR("__path__")), py::int_(0));
    py::object root_dir = root.attr("replace")(".", "/");
    Py_ssize_t at = PyLong_AsSsize_t(first.attr("find")(root_dir).ptr());
    // -1 is also find's ordinary answer for "not found", so the pending exception is what tells a
    // failed conversion apart.
    if (at == -1 && PyErr_Occurred()) throw py::error_already_set();
    py::object lib_root =
        at < 0 ? first : getitem(first, py::slice(py::none(), py::int_(at), py::none()));
    py::object r = text_of(lib_root), l = text_of(modpath.attr("replace")(".", "/"));
    py::object modfile = oc::steal(PyUnicode_FromFormat("%U/%U.py", r.ptr(), l.ptr()));

    bool joined = false;
    // A missing base module is no error, since token directories may still hold variants. Testing
    // for the file first keeps the import from raising in that case.
    if (oc::truth(os_path.attr("isfile")(modfile))) {
      py::object mod = import_module(modpath);
      if (py::object cls = class_in(mod, clsname))
        record_top(tname, joined, mod, cls, root_entry, source);
    }
    py::object pkgpath, fname;
    // Splits the module name again for the walk: "p.a.b" gives package "p.a" and file name "b". A
    // module name without a dot raises ValueError.
    split_last(modpath, pkgpath, fname);

    py::object moddir = os_path.attr("dirname")(modfile);
    py::object walk = g_os().attr("walk")(moddir);
    py::object it = oc::steal(PyObject_GetIter(walk.ptr()));
    // Only the first step of this walk is used, for the immediate subdirectories; token_walk
    // starts a walk of its own in each.
    PyObject* top = PyIter_Next(it.ptr());
    if (!top) {
      if (PyErr_Occurred()) throw py::error_already_set();
      return;  // the module directory cannot be listed
    }
    py::object step = oc::steal(top);
    py::object subdirs = oc::steal(PySequence_List(
        oc::steal(PySequence_GetItem(step.ptr(), 1)).ptr()));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(subdirs.ptr()); ++i) {
      oc::poll_signals();
      py::object n = oc::borrow(PyList_GET_ITEM(subdirs.ptr(), i));
      token_walk(tname, joined, moddir, n, pkgpath, fname, clsname, root_entry, source);
    }
    merge_extras(tname, extras, root_entry);
    // merge_extras may have appended tokens, so the list is sorted once more even if record_token
    // already did so.
    setitem(out, OC_STR("tokens"), sorted_list(getitem(out, OC_STR("tokens"))));
  }

  // text.rsplit(".", 1) into exactly two parts (the unpacking error otherwise).
  static void split_last(py::handle text, py::object& head, py::object& tail) {
    py::object parts = text.attr("rsplit")(".", 1);
    Py_ssize_t n = PyObject_Length(parts.ptr());
    if (n < 0) throw py::error_already_set();
    if (n != 2) {
      if (n < 2)
        oc::raise(PyExc_ValueError,
                  "not enough values to unpack (expected 2, got " + std::to_string(n) + ")");
      oc::raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    }
    head = getitem(parts, py::int_(0));
    tail = getitem(parts, py::int_(1));
  }
};

py::object tv_make(py::handle self, oc::Args&) {
  py::object data = oc::getattr(self, OC_STR("datafile"));
  // Without root directories there is nothing to search: the call returns an empty dict instead of
  // None, and output keeps its two empty lists.
  if (!contains(data, OC_STR("root_directories"))) return py::dict();
  // One run serves all root entries, so the latest link path carries over from one root to the
  // next.
  TvMake run;
  run.self = self;
  run.out = oc::getattr(self, OC_STR("output"));
  run.prefix = cat(oc::getattr(self, OC_STR("package_location")), py::str("/"));
  run.os_path = g_os().attr("path");
  run.import_module = g_importlib().attr("import_module");
  run.verifications = equals(oc::getattr(self, OC_STR("type_")), OC_STR("verifications"));
  py::object mode = oc::getattr(self, OC_STR("mode"));
  py::object lookup = oc::getattr(oc::steal(PyImport_ImportModule("orvane.json.cataloger")),
                              OC_STR("datafile"));
  py::object safe_load = g_yaml().attr("safe_load");

  each_item(getitem(data, OC_STR("root_directories")), [&](py::object name, py::object entry) {
    py::object text = text_of(name);
    g_log().attr("info")(oc::steal(PyUnicode_FromFormat("Learning '%U'", text.ptr())));
    if (!contains(entry, OC_STR("yaml"))) return;
    py::object cases = load_with(lookup(mode, getitem(entry, OC_STR("yaml"))), safe_load);
    // Loaded once per root and shared by its testcases. The key x serves twice: lookup finds the
    // file by it, and merge_extras uses it as the entry's key in the testcase's map.
    py::dict extras;
    if (contains(entry, OC_STR("extra_yamls"))) {
      for (py::handle x : getitem(entry, OC_STR("extra_yamls"))) {
        oc::poll_signals();
        extras[x] = load_with(lookup(mode, x), safe_load);
      }
    }
    run.out = oc::getattr(self, OC_STR("output"));
    each_item(cases, [&](py::object tname, py::object defn) {
      run.testcase(tname, defn, entry, extras);
    });
  });
  return py::none();
}

}  // namespace

// The bodies above have internal linkage, so other files reach them through these slots, which are
// filled during static initialisation.
Fill fill_models_init(slot_models_init, &models_init);
Fill fill_models_make(slot_models_make, &models_make);
Fill fill_tv_init(slot_tv_init, &tv_init);
Fill fill_tv_find_diff(slot_tv_find_diff, &tv_find_diff);
Fill fill_tv_make(slot_tv_make, &tv_make);

}  // namespace cataloger
