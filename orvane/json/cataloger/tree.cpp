// The catalogue tree: recording an entry, source links, the `output`
// property, the environment path and the old flat format.
#include "cataloger.hpp"

namespace cataloger {

namespace {

// mapping[key], created as a new empty dict when missing.
py::object child_mapping(py::handle mapping, PyObject* key) {
  // A null from PyDict_GetItemWithError means a missing key or a failed lookup, so the error flag
  // is tested before a new dict is made. Otherwise a failing hash or comparison would hide behind
  // an empty entry.
  if (PyDict_CheckExact(mapping.ptr())) {
    PyObject* found = PyDict_GetItemWithError(mapping.ptr(), key);
    if (found) return oc::borrow(found);
    if (PyErr_Occurred()) throw py::error_already_set();
  } else if (contains(mapping, key)) {
    return getitem(mapping, key);
  }
  py::object fresh = oc::steal(PyDict_New());
  setitem(mapping, key, fresh);
  return fresh;
}

py::object child_list(py::handle mapping, py::handle key) {
  if (contains(mapping, key)) return getitem(mapping, key);
  py::object fresh = oc::steal(PyList_New(0));
  setitem(mapping, key, fresh);
  return fresh;
}

}  // namespace

// Hands the open file to the loader and closes it on both ways out. After a good load a failing
// close reaches the caller; after a failed load a Python error from close is dropped.
py::object load_with(py::handle path, py::handle loader) {
  py::object f = g_open()(path, "r");
  py::object result;
  try {
    result = loader(f);
  } catch (...) {
    try {
      f.attr("close")();
    } catch (py::error_already_set&) {
      // the loader's error is the one that matters
    }
    // The inner handler has ended by now, so the bare throw passes on the loader's exception and
    // not the one from close.
    throw;
  }
  f.attr("close")();
  return result;
}

// ---------------------------------------------------------------- recording

py::object record_entry(py::handle output, py::handle key, py::handle tokens, py::handle module) {
  // Tested before anything is written, so a refused key leaves output as it was. These names share
  // the top level of output with the entries, and an entry under one of them would mix with
  // catalogue data.
  for (PyObject* own : {OC_STR("tokens"), OC_STR("token_order"), OC_STR("extend_info")}) {
    if (equals(key, own)) {
      py::object k = text_of(key), mod = text_of(module);
      oc::raise_arg(PyExc_ValueError,
                    oc::steal(PyUnicode_FromFormat(
                        "Catalogue entry '%U' from %U clashes with the catalogue's own key",
                        k.ptr(), mod.ptr())));
    }
  }
  if (!contains(output, key)) {
    py::dict entry;
    entry[OC_STR("folders")] = py::dict();
    setitem(output, key, entry);
  }
  py::object node = getitem(output, key);
  py::object out_tokens;  // output["tokens"], read when the first value is registered
  // Each step goes one folder deeper. For key K with steps {dir: a, tokens: {x: 1}} and {dir: b,
  // tokens: {y: 2}}, 1 lands in K/folders/a/tokens/x and 2 in K/folders/a/folders/b/tokens/y,
  // while output["tokens"] gains x: [1] and y: [2]. A step without tokens still creates its folder
  // node, but gives it no "tokens" key.
  py::object steps = oc::steal(PyObject_GetIter(tokens.ptr()));
  while (PyObject* raw = PyIter_Next(steps.ptr())) {
    py::object step = oc::steal(raw);
    oc::poll_signals();
    py::object folders = child_mapping(node, OC_STR("folders"));
    py::object dir = getitem(step, OC_STR("dir"));
    node = child_mapping(folders, dir.ptr());
    each_item(getitem(step, OC_STR("tokens")), [&](py::object name, py::object value) {
      setitem(child_mapping(node, OC_STR("tokens")), name, value);
      if (!out_tokens) out_tokens = getitem(output, OC_STR("tokens"));
      py::object seen = child_list(out_tokens, name);
      if (!contains(seen, value)) {
        if (PyList_CheckExact(seen.ptr()))
          oc::check(PyList_Append(seen.ptr(), value.ptr()));
        else
          seen.attr("append")(value);
      }
    });
  }
  // PyIter_Next returns null at the end and on failure alike; without this test a broken iterator
  // would pass for a short token list.
  if (PyErr_Occurred()) throw py::error_already_set();
  return node;
}

py::object source_link(py::handle root_entry, py::handle path, py::handle line, bool src_dir) {
  py::object url = getitem(root_entry, OC_STR("url"));
  py::object style = getitem(url, OC_STR("style"));
  if (equals(style, OC_STR("bitbucket"))) {
    py::object p = text_of(getitem(url, OC_STR("link"))), t = text_of(path), l = text_of(line);
    return oc::steal(PyUnicode_FromFormat("%U%U#%U", p.ptr(), t.ptr(), l.ptr()));
  }
  if (equals(style, OC_STR("github"))) {
    py::object link = getitem(url, OC_STR("link"));
    py::object branch = getitem(url, OC_STR("branch"));
    py::dict kw;
    kw[OC_STR("branch")] = branch;
    py::object fmt = oc::getattr(link, OC_STR("format"));
    py::object filled = oc::steal(PyObject_Call(fmt.ptr(), py::tuple().ptr(), kw.ptr()));
    py::object p = text_of(filled), t = text_of(path), l = text_of(line);
    return oc::steal(PyUnicode_FromFormat(src_dir ? "%Usrc/%U#L%U" : "%U%U#L%U", p.ptr(),
                                          t.ptr(), l.ptr()));
  }
  py::object s = text_of(style), r = text_of(getitem(root_entry, OC_STR("root")));
  oc::raise_arg(PyExc_ValueError,
                oc::steal(PyUnicode_FromFormat(
                    "Unknown url style '%U' for '%U': expected 'github' or 'bitbucket'", s.ptr(),
                    r.ptr())));
}

// ---------------------------------------------------------------- output

py::object walker_output_get(py::handle self) {
  // Reading the property has a side effect: the sorted lists are written back into _output, and
  // that same object is returned, so the caller shares it with the walker.
  py::object out = oc::getattr(self, OC_STR("_output"));
  if (contains(out, OC_STR("tokens"))) {
    py::object toks = getitem(out, OC_STR("tokens"));
    py::object keys = oc::steal(PySequence_List(toks.ptr()));
    Py_ssize_t n = PyList_GET_SIZE(keys.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
      oc::poll_signals();
      py::object k = oc::borrow(PyList_GET_ITEM(keys.ptr(), i));
      setitem(toks, k, sorted_list(getitem(toks, k)));
    }
  }
  if (contains(out, OC_STR("extend_info"))) {
    py::object lines = sorted_list(getitem(out, OC_STR("extend_info")));
    // Sort and reverse give descending order: a, c, b becomes c, b, a. Equal lines swap places
    // too, which a reverse=True sort would not do.
    oc::check(PyList_Reverse(lines.ptr()));
    setitem(out, OC_STR("extend_info"), lines);
  }
  return out;
}

void walker_output_set(py::handle self, py::handle value) {
  if (!value) oc::raise(PyExc_AttributeError, "can't delete attribute");
  oc::check(PyObject_SetAttr(self.ptr(), OC_STR("_output"), value.ptr()));
}

// Differs from walker_output_get in that output["tokens"] is itself replaced by its sorted list;
// the other getter keeps the mapping and sorts the list under each name.
py::object tv_output_get(py::handle self) {
  py::object out = oc::getattr(self, OC_STR("_output"));
  if (contains(out, OC_STR("tokens")))
    setitem(out, OC_STR("tokens"), sorted_list(getitem(out, OC_STR("tokens"))));
  if (contains(out, OC_STR("extend_info"))) {
    py::object lines = sorted_list(getitem(out, OC_STR("extend_info")));
    oc::check(PyList_Reverse(lines.ptr()));
    setitem(out, OC_STR("extend_info"), lines);
  }
  return out;
}

// ---------------------------------------------------------------- environment

py::object get_environment_path(py::handle, oc::Args&) {
  py::object sys = g_sys();
  bool in_venv;
  // Older virtualenv releases set sys.real_prefix, while a standard venv makes sys.prefix differ
  // from sys.base_prefix. Without either sign the interpreter's own prefix is the answer.
  if (oc::attr_or_null(sys, OC_STR("real_prefix"))) {
    in_venv = true;
  } else {
    py::object base = oc::attr_or_null(sys, OC_STR("base_prefix"));
    in_venv = base && oc::check(PyObject_RichCompareBool(
                          base.ptr(), oc::getattr(sys, OC_STR("prefix")).ptr(), Py_NE));
  }
  if (in_venv) return getitem(g_os().attr("environ"), OC_STR("VIRTUAL_ENV"));
  return oc::getattr(sys, OC_STR("prefix"));
}

// With the environment at /opt/v, "$env(VIRTUAL_ENV)/lib" becomes "/opt/v/lib". A name without the
// marker is returned as it is, before the environment is looked up, so it works outside a virtual
// environment too.
py::object expand(py::handle, oc::Args& a) {
  py::handle name = a[0];
  PyObject* marker = OC_STR("$env(VIRTUAL_ENV)");
  if (!contains(name, marker)) return py::reinterpret_borrow<py::object>(name);
  py::object env = g_get_environment_path()();
  return name.attr("replace")(py::handle(marker), env);
}

// ---------------------------------------------------------------- old format

namespace {

bool is_own_key(PyObject* k) {
  return oc::check(PyObject_RichCompareBool(k, OC_STR("tokens"), Py_EQ)) ||
         oc::check(PyObject_RichCompareBool(k, OC_STR("folders"), Py_EQ));
}

[[noreturn]] void no_tokens() { oc::raise(PyExc_ValueError, "No \"tokens\" in data"); }

// A folder node's entries other than tokens and folders, in its order.
py::object leaf_copy(py::handle node) {
  py::object copy = oc::steal(PyDict_New());
  if (PyDict_CheckExact(node.ptr())) {
    Py_ssize_t pos = 0, size = PyDict_Size(node.ptr());
    PyObject *k, *v;
    while (PyDict_Next(node.ptr(), &pos, &k, &v)) {
      // PyDict_Next only lends its key and value. Signal handlers and comparisons can run Python
      // code that drops them from the dict, so both are held for the length of the step.
      oc::Ref key(Py_NewRef(k)), value(Py_NewRef(v));
      oc::poll_signals();
      if (!PyUnicode_CheckExact(key.p) ? is_own_key(key.p)
                                       : (PyUnicode_Compare(key.p, OC_STR("tokens")) == 0 ||
                                          PyUnicode_Compare(key.p, OC_STR("folders")) == 0)) {
        continue;
      }
      oc::check(PyDict_SetItem(copy.ptr(), key.p, value.p));
      if (PyDict_Size(node.ptr()) != size)
        oc::raise(PyExc_RuntimeError, "dictionary changed size during iteration");
    }
    return copy;
  }
  each_item(node, [&](py::object k, py::object v) {
    if (!is_own_key(k.ptr())) oc::check(PyDict_SetItem(copy.ptr(), k.ptr(), v.ptr()));
  });
  return copy;
}

void flatten_into(py::handle result, py::handle d);

// Writes the node first and then goes into its folders, so the nesting is lost: {a: {tokens: {},
// file: 1, folders: {b: {tokens: {}, file: 2}}}} becomes {a: {file: 1}, b: {file: 2}}. A node
// without "tokens" stops the whole conversion, at whatever depth it sits.
void flatten_node(py::handle result, py::handle name, py::handle node) {
  if (!contains(node, OC_STR("tokens"))) no_tokens();
  oc::check(PyDict_SetItem(result.ptr(), name.ptr(), leaf_copy(node).ptr()));
  if (contains(node, OC_STR("folders"))) {
    // merged entry by entry into the result: a deeper or later name replaces
    // an earlier one in its first place
    flatten_into(result, getitem(node, OC_STR("folders")));
  }
}

void flatten_into(py::handle result, py::handle d) {
  oc::RecursionGuard guard(" while flattening a catalogue");
  if (PyDict_CheckExact(d.ptr())) {
    Py_ssize_t pos = 0, size = PyDict_Size(d.ptr());
    PyObject *k, *v;
    while (PyDict_Next(d.ptr(), &pos, &k, &v)) {
      oc::Ref key(Py_NewRef(k)), node(Py_NewRef(v));
      oc::poll_signals();
      flatten_node(result, key.p, node.p);
      if (PyDict_Size(d.ptr()) != size)
        oc::raise(PyExc_RuntimeError, "dictionary changed size during iteration");
    }
    return;
  }
  each_item(d, [&](py::object k, py::object node) { flatten_node(result, k, node); });
}

}  // namespace

py::object convert_format(py::handle, oc::Args& a) {
  py::object result = oc::steal(PyDict_New());
  flatten_into(result, a[0]);
  return result;
}

// The result goes beside the input: "cat.json" gives "cat_old.json", and a name without an
// extension just gains "_old".
py::object convert_to_old_format(py::handle, oc::Args& a) {
  py::handle file_path = a[0];
  py::object parts = g_os().attr("path").attr("splitext")(file_path);
  py::object stem = text_of(parts[py::int_(0)]), ext = text_of(parts[py::int_(1)]);
  py::object out_path = oc::steal(PyUnicode_FromFormat("%U_old%U", stem.ptr(), ext.ptr()));

  py::object json = g_json();
  py::object data = load_with(file_path, json.attr("load"));
  py::dict out;
  out[OC_STR("tokens")] = getitem(data, OC_STR("tokens"));
  py::object convert = g__convert_format();
  each_item(data, [&](py::object k, py::object v) {
    // The token lists were copied above and token_order is left out; any other key is taken as an
    // entry whose folders are to be flattened.
    if (equals(k, OC_STR("tokens")) || equals(k, OC_STR("token_order"))) return;
    setitem(out, k, convert(getitem(v, OC_STR("folders"))));
  });
  py::dict kw;
  kw["indent"] = 2;
  kw["sort_keys"] = true;
  kw["separators"] = py::make_tuple(",", ": ");
  py::object dumps = json.attr("dumps");
  py::object text = oc::steal(PyObject_Call(dumps.ptr(), py::make_tuple(out).ptr(), kw.ptr()));
  // Reached once the whole text exists, so a value that json cannot write fails before the output
  // file is touched.
  oc::write_file_whole(out_path, text);
  return py::none();
}

}  // namespace cataloger
