// orvane.ops.base.maker: learns ops objects from parser output.
//
// A Maker holds Leaf copy rules (command, device, source path into the
// parser output, destination path into the ops object); make() runs each
// distinct parser once, lets each leaf copy what its source path selects,
// prints the command summary and checks the ops object's schema.
#include <oc/oc.hpp>

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace py = pybind11;

namespace {

// ---------------------------------------------------------------- module names

oc::Global g_re, g_copy, g_json, g_logging, g_chain, g_product, g_OrderedDict, g_deque;
oc::Global g_import_module;
oc::Global g_get_parser, g_InvalidDest, g_pcall, g_ConnectionPool, g_Schema;
oc::Global g_SchemaEmptyParserError, g_InvalidCommandError, g_Summary, g_QDict;
oc::Global g_log, g_DEFAULT_ABSTRACTION;
oc::Global g_merge_dict, g_CmdDict, g_keep_going, g_list_to_dict, g_Leaf;
oc::Global g_AttributesOptions, g_AttributeOption, g_product_dict;

PyObject* s_remove;       // "__remove__"
PyObject* s_placeholder;  // r"\{(.*?)\}"
PyObject* s_identity;     // the identity function used when a leaf has no action
PyObject* s_expand;       // builds the candidate product for _product_dict

// ---------------------------------------------------------------- helpers

inline py::object B(PyObject* p) { return py::reinterpret_borrow<py::object>(p); }
inline PyObject* builtin(const char* name) {
  return PyDict_GetItemString(PyEval_GetBuiltins(), name);
}

bool is_str(py::handle h) { return PyUnicode_Check(h.ptr()); }
bool is_dict(py::handle h) { return PyDict_Check(h.ptr()); }

// str.startswith for a part (parts are always str).
bool starts(py::handle s, const char* prefix) {
  if (!PyUnicode_Check(s.ptr())) return false;
  py::str p(prefix);
  Py_ssize_t r = PyUnicode_Tailmatch(s.ptr(), p.ptr(), 0, PY_SSIZE_T_MAX, -1);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

bool contains_text(py::handle s, const char* needle) {
  py::str n(needle);
  int r = PySequence_Contains(s.ptr(), n.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

py::str format(const char* fmt, std::initializer_list<py::handle> args) {
  py::tuple t(args.size());
  size_t i = 0;
  for (py::handle a : args) t[i++] = B(a.ptr());
  return py::reinterpret_steal<py::str>(
      oc::check(PyObject_Call(py::str(fmt).attr("format").ptr(), t.ptr(), nullptr)));
}

[[noreturn]] void raise_text(PyObject* type, const py::str& text) { oc::raise_arg(type, text); }

// Raise type(text) while handling `e`, so `e` becomes the implicit context.
[[noreturn]] void raise_in(py::error_already_set& e, PyObject* type, const py::str& text) {
  oc::raise_in_context(oc::make_exc(type, text), oc::caught(e));
}

// Raise type(text) from `e`.
[[noreturn]] void raise_from(py::error_already_set& e, PyObject* type, const py::str& text) {
  oc::raise_from(oc::make_exc(type, text), oc::caught(e));
}

// An ordinary exception (not KeyboardInterrupt / SystemExit / ...).
bool ordinary(py::error_already_set& e) { return e.matches(PyExc_Exception); }

// getattr(obj, name), or null when reading fails with an ordinary exception.
py::object try_getattr(py::handle obj, py::handle name) {
  PyObject* v = PyObject_GetAttr(obj.ptr(), name.ptr());
  if (v) return py::reinterpret_steal<py::object>(v);
  if (PyErr_ExceptionMatches(PyExc_Exception)) {
    PyErr_Clear();
    return py::object();
  }
  throw py::error_already_set();
}

bool assertions_on() { return oc::assertions_on(); }


py::object re_compile(py::handle part) { return g_re().attr("compile")(part); }

// re.compile(part); a compile error becomes type(text) chained to it.
py::object compile_part(py::handle part, PyObject* type, const char* text) {
  try {
    return re_compile(part);
  } catch (py::error_already_set& e) {
    if (!ordinary(e)) throw;
    raise_from(e, type, format(text, {part}));
  }
}

// callables[name], or the ValueError naming the missing entry.
py::object callable_named(py::handle callables, py::handle name) {
  int has = PySequence_Contains(callables.ptr(), name.ptr());
  if (has < 0) throw py::error_already_set();
  if (!has) {
    raise_text(PyExc_ValueError, format("'{}' is not defined in 'callables' dictionary", {name}));
  }
  return callables[name];
}

// bool(o), len(o) and `item in c`, raising what the object raises.
bool truth(py::handle o) {
  int r = PyObject_IsTrue(o.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}
Py_ssize_t length(py::handle o) {
  Py_ssize_t n = PyObject_Length(o.ptr());
  if (n < 0) throw py::error_already_set();
  return n;
}
bool has(py::handle c, py::handle item) {
  int r = PySequence_Contains(c.ptr(), item.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

bool equal(py::handle a, py::handle b) {
  int eq = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
  if (eq < 0) throw py::error_already_set();
  return eq == 1;
}

py::list placeholders(py::handle item) { return g_re().attr("findall")(B(s_placeholder), item); }

// Name of a compiled pattern's first named group; IndexError without one.
py::object first_group(py::handle pattern) {
  py::object gi = pattern.attr("groupindex");
  py::object it = oc::steal(PyObject_GetIter(gi.ptr()));
  PyObject* first = PyIter_Next(it.ptr());
  if (!first) {
    if (PyErr_Occurred()) throw py::error_already_set();
    oc::raise(PyExc_IndexError, "list index out of range");
  }
  return py::reinterpret_steal<py::object>(first);
}

bool pattern_matches(py::handle pattern, py::handle key) {
  py::object text = oc::steal(PyObject_Str(key.ptr()));
  return !pattern.attr("match")(text).is_none();
}

py::object deque_of(py::handle iterable) { return g_deque()(iterable); }

// ---------------------------------------------------------------- deep copies

PyObject* s_stdlib_deepcopy;  // copy.deepcopy as imported
PyObject* s_merge_dict;       // the module's own _merge_dict

// copy.deepcopy(obj, memo) with the common kinds of parser output done here:
// plain dicts, lists and tuples, CmdDicts and atoms. Anything else goes to
// copy.deepcopy with the same memo, so shared objects stay shared.
py::object deep(py::handle obj, py::dict& memo, py::handle cmddict_cls) {
  PyObject* o = obj.ptr();
  PyTypeObject* t = Py_TYPE(o);
  if (o == Py_None || t == &PyUnicode_Type || t == &PyLong_Type || t == &PyBool_Type ||
      t == &PyFloat_Type || t == &PyBytes_Type || PyType_Check(o)) {
    return B(o);
  }
  oc::RecursionGuard guard(" in deepcopy");
  py::object id = oc::steal(PyLong_FromVoidPtr(o));
  PyObject* seen = PyDict_GetItemWithError(memo.ptr(), id.ptr());
  if (seen) return B(seen);
  if (PyErr_Occurred()) throw py::error_already_set();
  if (t == &PyDict_Type) {
    py::object out = oc::steal(PyDict_New());
    oc::check(PyDict_SetItem(memo.ptr(), id.ptr(), out.ptr()));
    PyObject *k, *v;
    Py_ssize_t pos = 0;
    while (PyDict_Next(o, &pos, &k, &v)) {
      py::object key = B(k), value = B(v);
      py::object ck = deep(key, memo, cmddict_cls);
      py::object cv = deep(value, memo, cmddict_cls);
      oc::check(PyDict_SetItem(out.ptr(), ck.ptr(), cv.ptr()));
    }
    return out;
  }
  if (t == &PyList_Type) {
    py::object out = oc::steal(PyList_New(0));
    oc::check(PyDict_SetItem(memo.ptr(), id.ptr(), out.ptr()));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(o); ++i) {
      py::object item = B(PyList_GET_ITEM(o, i));
      oc::check(PyList_Append(out.ptr(), deep(item, memo, cmddict_cls).ptr()));
    }
    return out;
  }
  if ((PyObject*)t == cmddict_cls.ptr()) {
    py::tuple none;
    py::object out = oc::steal(t->tp_new(t, none.ptr(), nullptr));
    oc::check(PyDict_SetItem(memo.ptr(), id.ptr(), out.ptr()));
    py::object state = oc::steal(PyObject_GenericGetDict(o, nullptr));
    py::object own = oc::steal(PyObject_GenericGetDict(out.ptr(), nullptr));
    if (PyDict_GET_SIZE(state.ptr())) {
      own.attr("update")(deep(state, memo, cmddict_cls));
    }
    py::list items = oc::steal(PySequence_List(oc::steal(PyDict_Items(o)).ptr()));
    for (py::handle kv : items) {
      py::object k = deep(PyTuple_GET_ITEM(kv.ptr(), 0), memo, cmddict_cls);
      py::object v = deep(PyTuple_GET_ITEM(kv.ptr(), 1), memo, cmddict_cls);
      oc::check(PyObject_SetItem(out.ptr(), k.ptr(), v.ptr()));
    }
    return out;
  }
  return B(s_stdlib_deepcopy)(obj, memo);
}

// copy.deepcopy(obj) through the module's `copy`, fast when it is the stdlib's.
py::object deepcopy(py::handle obj) {
  py::object fn = g_copy().attr("deepcopy");
  if (fn.ptr() != s_stdlib_deepcopy) return fn(obj);
  py::dict memo;
  py::object cls = g_CmdDict();
  return deep(obj, memo, cls);
}

// ---------------------------------------------------------------- module functions

// _product_dict(dicts): lazily yields one dict per combination of candidates.
py::object expand(py::handle, oc::Args& a) {
  // a shallow copy; anything but a dict is copied as dict() would
  PyObject* src = a[0].ptr();
  py::dict copy = py::reinterpret_steal<py::dict>(oc::check(
      PyDict_Check(src) ? PyDict_Copy(src) : PyObject_CallOneArg((PyObject*)&PyDict_Type, src)));
  py::list names, cands;
  for (auto item : copy) {
    py::handle v = item.second;
    names.append(item.first);
    py::object c;
    if (is_str(v)) {
      c = PyUnicode_GET_LENGTH(v.ptr()) == 0 ? py::object(py::make_tuple(py::str("")))
                                             : py::object(v.attr("split")(","));
    } else if (PyLong_Check(v.ptr())) {
      c = py::make_tuple(B(v.ptr()));
    } else if (v.is_none()) {
      c = py::make_tuple(py::str(""));
    } else {
      c = oc::steal(PySequence_List(v.ptr()));
    }
    cands.append(c);
  }
  py::object combos = oc::steal(PyObject_Call(g_product().ptr(), py::tuple(cands).ptr(), nullptr));
  py::object zips = B(builtin("map"))(B(builtin("zip")),
                                      oc::import_attr("itertools", "repeat")(names), combos);
  return B(builtin("map"))(B(builtin("dict")), zips);
}

py::object product_dict(py::handle, oc::Args& a) {
  py::object once = B(builtin("map"))(B(s_expand), py::make_tuple(B(a[0].ptr())));
  return g_chain().attr("from_iterable")(once);
}

py::object identity(py::handle, oc::Args& a) { return B(a[0].ptr()); }

py::object merge_dict(py::handle, oc::Args& a) {
  py::handle A = a[0], Bd = a[1];
  py::object path = a[2].is_none() ? py::object(py::list()) : B(a[2].ptr());
  static PyObject* s_leaf_dict = oc::intern("leaf_dict");
  py::list keys = oc::steal(PySequence_List(Bd.ptr()));
  for (py::handle key : keys) {
    py::object bv = Bd[key];
    int has = PySequence_Contains(A.ptr(), key.ptr());
    if (has < 0) throw py::error_already_set();
    if (has) {
      py::object av = A[key];
      if (is_dict(av) && is_dict(bv)) {
        py::object sub = oc::steal(PySequence_List(path.ptr()));
        sub.attr("append")(py::str(key));
        g_merge_dict()(av, bv, sub);
      } else {
        bool eq = equal(av, bv);
        if (!eq) {
          raise_text(PyExc_Exception,
                     format("{} cannot be merged as it already exists with type {}.",
                            {key, B((PyObject*)Py_TYPE(av.ptr()))}));
        }
      }
    } else {
      oc::check(PyObject_SetItem(A.ptr(), key.ptr(), bv.ptr()));
      py::object bl = oc::steal(PyObject_GetAttr(Bd.ptr(), s_leaf_dict));
      int in = PySequence_Contains(bl.ptr(), key.ptr());
      if (in < 0) throw py::error_already_set();
      if (in) {
        py::object al = oc::steal(PyObject_GetAttr(A.ptr(), s_leaf_dict));
        oc::check(PyObject_SetItem(al.ptr(), key.ptr(), bl[key].ptr()));
      }
    }
  }
  return B(A.ptr());
}

py::object cmddict_init(py::handle self, oc::Args& a) {
  py::object init = B((PyObject*)&PyDict_Type).attr("__init__");
  py::tuple args = py::make_tuple(B(self.ptr())) + a.varargs();
  oc::check(PyObject_Call(init.ptr(), args.ptr(), a.varkw().ptr()));
  py::setattr(self, "leaf_dict", py::dict());
  return py::none();
}

py::object keep_going(py::handle, oc::Args& a) {
  py::object cmd = B(a[1].ptr());
  py::object result = g_CmdDict()(B(a[0].ptr()));
  py::object leaf_dict = result.attr("leaf_dict");
  py::list items = oc::steal(PySequence_List(result.attr("items")().ptr()));
  for (py::handle kv : items) {
    py::object k = kv[py::int_(0)], v = kv[py::int_(1)];
    if (is_dict(v)) {
      result[k] = g_keep_going()(v, cmd);
    } else {
      leaf_dict[k] = cmd;
    }
  }
  return result;
}

py::object list_to_dict(py::handle, oc::Args& a) {
  py::object output = B(a[1].ptr()), cmd = B(a[2].ptr());
  py::object ret = g_CmdDict()();
  py::object iter = oc::steal(PyObject_GetIter(a[0].ptr()));
  while (PyObject* raw = PyIter_Next(iter.ptr())) {
    py::object keys = py::reinterpret_steal<py::object>(raw);
    py::object level = ret;
    Py_ssize_t m = PyObject_Length(keys.ptr());
    if (m < 0) throw py::error_already_set();
    for (Py_ssize_t j = 0; j < m; ++j) {
      py::object key = keys[py::int_(j)];
      if (j < m - 1) {
        int has = PySequence_Contains(level.ptr(), key.ptr());
        if (has < 0) throw py::error_already_set();
        if (!has) level[key] = g_CmdDict()();
        level = level[key];
      } else if (is_dict(output)) {
        level[key] = g_keep_going()(output, cmd);
      } else {
        level[key] = output;
        level.attr("leaf_dict")[key] = cmd;
      }
    }
  }
  if (PyErr_Occurred()) throw py::error_already_set();
  return ret;
}

// ---------------------------------------------------------------- branch records

py::object options_init(py::handle self, oc::Args&) {
  py::setattr(self, "items", py::list());
  return py::none();
}

py::object options_create_branch(py::handle self, oc::Args& a) {
  self.attr("items").attr("append")(g_AttributeOption()(B(a[0].ptr()), B(a[1].ptr())));
  return py::none();
}

py::object option_init(py::handle self, oc::Args& a) {
  py::setattr(self, "variables", deque_of(py::make_tuple(B(a[0].ptr()))));
  py::setattr(self, "key", deque_of(py::make_tuple(B(a[1].ptr()))));
  py::setattr(self, "output", py::none());
  return py::none();
}

// ---------------------------------------------------------------- Leaf

std::string kwargs_text(py::handle kwargs) {
  if (length(kwargs) == 0) return "";
  py::list names = oc::steal(PySequence_List(kwargs.ptr()));
  names.attr("sort")();
  std::string out = "{";
  Py_ssize_t n = PyList_GET_SIZE(names.ptr());
  for (Py_ssize_t i = 0; i < n; ++i) {
    py::handle name = PyList_GET_ITEM(names.ptr(), i);
    py::object value = oc::steal(PyObject_Format(kwargs[name].ptr(), py::str("").ptr()));
    out += "'" + std::string(py::str(name)) + "':'" + std::string(py::str(value)) + "'";
    out += (i + 1 < n) ? "," : "}";
  }
  return out;
}

py::object leaf_init(py::handle self, oc::Args& a) {
  // parent, cmd, device, src, dest, attributes, outputs, keys, callables,
  // action, command, revision, **kwargs
  py::setattr(self, "pcall_kwargs", py::dict());
  py::setattr(self, "cmd", a[1]);
  py::setattr(self, "command", a[10]);
  py::setattr(self, "device", a[2]);
  py::setattr(self, "revision", a[11]);
  py::dict kwargs = a.varkw();
  py::setattr(self, "kwargs", kwargs);
  py::setattr(self, "_str_kwargs", py::str(kwargs_text(kwargs)));
  py::setattr(self, "outputs", a[6]);
  py::setattr(self, "_keys", a[7]);
  py::handle src = a[3], dest = a[4];
  if (assertions_on() && Py_TYPE(src.ptr()) != &PyUnicode_Type) {
    raise_text(PyExc_AssertionError,
               format("'Leaf' 'src' needs to be a 'str'. {} is of type '{}'",
                      {src, B((PyObject*)Py_TYPE(src.ptr()))}));
  }
  py::setattr(self, "dest", dest);
  py::setattr(self, "src", src);
  py::setattr(self, "parent", a[0]);
  py::setattr(self, "_made", py::bool_(false));
  int truth = PyObject_IsTrue(a[8].ptr());
  if (truth < 0) throw py::error_already_set();
  py::setattr(self, "callables", truth ? B(a[8].ptr()) : py::object(py::dict()));
  if (assertions_on() && Py_TYPE(dest.ptr()) != &PyUnicode_Type) {
    raise_text(PyExc_AssertionError,
               format("'Leaf' 'dest' needs to be a 'str'. {} is of type '{}'",
                      {dest, B((PyObject*)Py_TYPE(dest.ptr()))}));
  }
  py::setattr(self, "attributes", a[5]);
  py::setattr(self, "action", a[9].is_none() ? B(s_identity) : B(a[9].ptr()));
  return py::none();
}

py::object leaf_str_to_list(py::handle, oc::Args& a) {
  py::object re = g_re();
  py::str original = py::reinterpret_borrow<py::str>(a[0]);
  py::object s = original;
  // Protect regular-expression parts: blank them out, restore them later.
  std::vector<std::pair<py::object, py::object>> regs;
  py::list found = re.attr("findall")(py::str("\\(.*?\\)"), original);
  for (py::handle m : found) {
    py::object pos = s.attr("find")(m);
    regs.emplace_back(pos, B(m.ptr()));
    py::object blank = oc::steal(PyNumber_Multiply(py::str(" ").ptr(), py::int_(length(m)).ptr()));
    s = s.attr("replace")(m, blank, 1);
  }
  // Keys holding blanks: join them with "~" while splitting.
  py::dict joined_keys;
  py::list spaced = re.attr("findall")(py::str("[\\w]+\\s+[\\w]+.*?]"), s);
  for (py::handle m : spaced) {
    py::object key = B(m.ptr()).attr("replace")("]", "");
    py::object joined = key.attr("replace")(" ", "~");
    joined_keys[joined] = key;
    s = s.attr("replace")(key, joined);
  }
  s = s.attr("replace")("[", " ").attr("replace")("]", " ");
  for (auto& r : regs) {
    py::object pos = r.first;
    py::object end = oc::steal(PyNumber_Add(pos.ptr(), py::int_(length(r.second)).ptr()));
    py::object head = oc::steal(PySequence_GetSlice(s.ptr(), 0, pos.cast<Py_ssize_t>()));
    py::object tail = oc::steal(PyObject_GetItem(
        s.ptr(), oc::steal(PySlice_New(end.ptr(), Py_None, Py_None)).ptr()));
    s = head + r.second + tail;
  }
  py::list pieces = s.attr("split")();
  py::list parts;
  for (py::handle p : pieces) {
    PyObject* mapped = PyDict_GetItemWithError(joined_keys.ptr(), p.ptr());
    if (!mapped && PyErr_Occurred()) throw py::error_already_set();
    parts.append(mapped ? B(mapped) : B(p.ptr()));
  }
  return deque_of(parts);
}

py::object leaf_normalize(py::handle self, oc::Args& a) {
  py::setattr(self, "_made", py::bool_(true));
  py::setattr(self, "src", self.attr("_str_to_list")(self.attr("src")));
  py::setattr(self, "dest", self.attr("_str_to_list")(self.attr("dest")));
  py::handle callables = a[0];
  int truth = PyObject_IsTrue(callables.ptr());
  if (truth < 0) throw py::error_already_set();
  if (truth) {
    callables.attr("update")(self.attr("callables"));
    py::setattr(self, "callables", callables);
  }
  return py::none();
}

py::object leaf_get_regex_groups(py::handle, oc::Args& a) {
  py::set groups;
  for (py::handle item : py::reinterpret_borrow<py::iterable>(a[0])) {
    if (!starts(item, "(?P")) continue;
    py::object pattern = compile_part(item, PyExc_ValueError, "'{}' is not a valid regex expression");
    groups.add(first_group(pattern));
  }
  return groups;
}

py::object leaf_validate(py::handle self, oc::Args&) {
  py::list structure;
  py::object attributes = self.attr("attributes");
  if (attributes.is_none() || !truth(attributes)) return py::bool_(true);
  py::object parent = self.attr("parent");
  py::object callables = self.attr("callables");
  for (py::handle filter : attributes) {
    py::object fparts = oc::steal(PySequence_List(self.attr("_str_to_list")(filter).ptr()));
    py::object dest = self.attr("dest");
    Py_ssize_t nf = PyList_GET_SIZE(fparts.ptr());
    Py_ssize_t nd = length(dest);
    Py_ssize_t n = nf < nd ? nf : nd;
    bool failed = false;
    for (Py_ssize_t i = 0; i < n && !failed; ++i) {
      py::object F = B(PyList_GET_ITEM(fparts.ptr(), i));
      py::object D = dest[py::int_(i)];
      if (starts(D, "{")) D = D.attr("format")(py::arg("self") = parent);
      bool eq = equal(F, D);
      if (eq) {
        structure.append(py::str("[") + F + py::str("]"));
        continue;
      }
      if (starts(F, "(")) {
        py::object pattern = compile_part(F, PyExc_ValueError, "'{}' is not a valid regex expression");
        if (starts(D, "(")) {
          failed = !(std::string(py::str(pattern.attr("pattern"))) == "(.*)");
        } else {
          failed = pattern.attr("match")(D).is_none();
        }
        continue;
      }
      if (starts(D, "(?P")) {
        py::object pattern = compile_part(D, PyExc_ValueError, "'{}' is not a valid regex expression");
        if (!pattern.attr("match")(F).is_none()) {
          py::object idx = dest.attr("index")(D);
          dest[idx] = F;
          py::object src = self.attr("src");
          py::object sidx;
          try {
            sidx = src.attr("index")(D);
          } catch (py::error_already_set& e) {
            if (!ordinary(e)) throw;
            raise_from(e, PyExc_ValueError,
                       format("'{}' does not exists in 'src' {}", {D, src}));
          }
          src[sidx] = F;
        } else {
          py::list refs = placeholders(D);
          failed = !(PyList_GET_SIZE(refs.ptr()) == 1 &&
                     has(callables, PyList_GET_ITEM(refs.ptr(), 0)));
        }
        continue;
      }
      failed = true;
    }
    if (failed) continue;
    if (nf > nd) continue;
    return py::str("").attr("join")(structure);
  }
  return py::none();
}

py::object leaf_parse_single_src(py::handle self, oc::Args& a) {
  py::object output = B(a[0].ptr());
  py::handle src = a[1];
  py::object option = B(a[2].ptr());
  if (length(src) == 0) return output;
  py::object rest = deque_of(src);
  py::object parts = oc::steal(PySequence_List(src.ptr()));
  for (py::handle part : parts) {
    rest.attr("popleft")();
    if (starts(part, "(")) {
      return self.attr("_parse_multi_src")(part, output, py::arg("src") = rest,
                                           py::arg("option") = option);
    }
    if (starts(part, "{")) {
      if (!contains_text(part, "self.")) {
        raise_text(PyExc_TypeError,
                   format("Attribute substitution is only possible for 'self' object, not for "
                          "'{}' object",
                          {part}));
      }
      py::object key = B(part.ptr()).attr("format")(py::arg("self") = self.attr("parent"));
      PyObject* v = PyObject_GetItem(output.ptr(), key.ptr());
      if (!v) {
        py::error_already_set e;
        if (!ordinary(e)) throw e;
        raise_in(e, PyExc_KeyError, format("{} is not a valid key for {}", {key, output}));
      }
      output = py::reinterpret_steal<py::object>(v);
      continue;
    }
    PyObject* v = PyObject_GetItem(output.ptr(), part.ptr());
    if (!v) {
      py::error_already_set e;
      if (!ordinary(e)) throw e;
      raise_in(e, PyExc_NameError, format("Cannot find '{}' in '{}'", {part, output}));
    }
    output = py::reinterpret_steal<py::object>(v);
  }
  return output;
}

py::object leaf_parse_multi_src(py::handle self, oc::Args& a) {
  py::handle item = a[0], output = a[1], src = a[2], option = a[3];
  long amount = 0;
  py::object pattern = compile_part(item, PyExc_Exception, "{} is not a valid regex expression");
  py::object var = first_group(pattern);
  py::object collection = g_AttributesOptions()();
  py::object branches = collection.attr("items");
  py::object single = self.attr("_parse_single_src");

  py::object items;
  PyObject* meth = PyObject_GetAttrString(output.ptr(), "items");
  if (meth) {
    items = py::reinterpret_steal<py::object>(PyObject_CallNoArgs(meth));
    Py_DECREF(meth);
  }
  if (!items) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
    PyErr_Clear();
    py::object key = single(B(output.ptr()), B(src.ptr()));
    collection.attr("create_branch")(var, key);
    py::setattr(branches[py::int_(-1)], "output", B(s_remove));
    return collection;
  }

  py::list refs = placeholders(item);
  bool by_callable = PyList_GET_SIZE(refs.ptr()) == 1;
  py::object fn;
  if (by_callable) {
    fn = callable_named(self.attr("callables"), PyList_GET_ITEM(refs.ptr(), 0));
  }
  py::object match = pattern.attr("match");
  static PyObject* s_variables = oc::intern("variables");
  static PyObject* s_key = oc::intern("key");
  static PyObject* s_items = oc::intern("items");
  py::object options_cls = g_AttributesOptions();
  for (py::handle kv : items) {
    py::object key = kv[py::int_(0)], value = kv[py::int_(1)];
    py::object chosen;
    if (by_callable) {
      chosen = fn(key);
    } else {
      py::object text = oc::steal(PyObject_Str(key.ptr()));
      chosen = match(text).is_none() ? py::object(py::none()) : key;
    }
    if (chosen.is_none()) continue;
    py::object sub;
    try {
      sub = single(value, py::arg("src") = B(src.ptr()), py::arg("option") = B(option.ptr()));
    } catch (py::error_already_set& e) {
      if (e.matches(PyExc_ValueError) || !ordinary(e)) throw;
      continue;
    }
    int isopt = PyObject_IsInstance(sub.ptr(), options_cls.ptr());
    if (isopt < 0) throw py::error_already_set();
    if (isopt) {
      py::object inner = oc::steal(PyObject_GetAttr(sub.ptr(), s_items));
      for (py::handle branch : inner) {
        oc::steal(PyObject_GetAttr(branch.ptr(), s_variables)).attr("appendleft")(var);
        oc::steal(PyObject_GetAttr(branch.ptr(), s_key)).attr("appendleft")(chosen);
        branches.attr("append")(branch);
      }
    } else {
      collection.attr("create_branch")(var, chosen);
      py::setattr(branches[py::int_(-1)], "output", sub);
      ++amount;
    }
  }
  py::object monitor = self.attr("monitor_groups");
  int monitored = PySequence_Contains(monitor.ptr(), var.ptr());
  if (monitored < 0) throw py::error_already_set();
  Py_ssize_t nb = length(branches);
  if (monitored && amount > 1 && nb > 1) {
    oc::raise_exc(g_InvalidDest()(format(
        "'{0}' was not provided in 'dest' but was provided in 'src'. This is only valid if "
        "'{0}' only returned one branch of value, but it has {1} branches",
        {var, py::int_(nb)})));
  }
  return collection;
}

// The fold `merged = _merge_dict(copy, merged)` over per-branch results, in
// one pass: walking from the newest result to the oldest, a key already
// present keeps the newer value (dicts are merged the same way, level by
// level) and a new key is appended with its tag. Gives the fold's keys,
// order, values and tags without its quadratic re-merging. Returns null
// when two values clash, so the caller folds and raises the fold's error.
bool merge_level(py::list& ds, PyObject* s_leaf_dict) {
  Py_ssize_t k = PyList_GET_SIZE(ds.ptr());
  py::handle N = PyList_GET_ITEM(ds.ptr(), k - 1);
  if (!PyDict_Check(N.ptr())) return false;
  py::object nl = oc::steal(PyObject_GetAttr(N.ptr(), s_leaf_dict));
  py::dict pending;  // key -> [newest dict, older dicts...]
  for (Py_ssize_t j = k - 2; j >= 0; --j) {
    py::handle D = PyList_GET_ITEM(ds.ptr(), j);
    if (!PyDict_Check(D.ptr())) return false;
    py::object dl = oc::steal(PyObject_GetAttr(D.ptr(), s_leaf_dict));
    if (!PyDict_Check(dl.ptr())) return false;
    py::list items = oc::steal(PySequence_List(oc::steal(PyDict_Items(D.ptr())).ptr()));
    for (py::handle kv : items) {
      py::handle key = PyTuple_GET_ITEM(kv.ptr(), 0);
      py::handle v = PyTuple_GET_ITEM(kv.ptr(), 1);
      // a key's __eq__ may change any of these dicts: hold what is read
      py::object cur = B(PyDict_GetItemWithError(N.ptr(), key.ptr()));
      if (!cur) {
        if (PyErr_Occurred()) throw py::error_already_set();
        oc::check(PyDict_SetItem(N.ptr(), key.ptr(), v.ptr()));
        py::object tag = B(PyDict_GetItemWithError(dl.ptr(), key.ptr()));
        if (tag) {
          oc::check(PyObject_SetItem(nl.ptr(), key.ptr(), tag.ptr()));
        } else if (PyErr_Occurred()) {
          throw py::error_already_set();
        }
        continue;
      }
      if (PyDict_Check(cur.ptr()) && PyDict_Check(v.ptr())) {
        py::object group = B(PyDict_GetItemWithError(pending.ptr(), key.ptr()));
        if (!group) {
          if (PyErr_Occurred()) throw py::error_already_set();
          group = py::list();
          oc::check(PyList_Append(group.ptr(), cur.ptr()));
          pending[key] = group;
        }
        oc::check(PyList_Append(group.ptr(), v.ptr()));
      } else if (!equal(cur, v)) {
        return false;
      }
    }
  }
  for (auto item : pending) {
    py::list group = py::reinterpret_borrow<py::list>(item.second);
    group.attr("reverse")();  // oldest first, newest last
    if (!merge_level(group, s_leaf_dict)) return false;
  }
  return true;
}

py::object merge_newest_first(py::list& copies) {
  static PyObject* s_leaf_dict = oc::intern("leaf_dict");
  py::list ds = copies;
  Py_ssize_t k = PyList_GET_SIZE(ds.ptr());
  for (Py_ssize_t j = 0; j < k; ++j) {
    PyObject* d = PyList_GET_ITEM(ds.ptr(), j);
    if (!PyDict_Check(d) || !PyObject_HasAttr(d, s_leaf_dict)) return py::object();
  }
  if (!merge_level(ds, s_leaf_dict)) return py::object();
  return B(PyList_GET_ITEM(ds.ptr(), k - 1));
}

// A branch's value: its output, or for a marker branch the key it recorded.
py::object branch_value(py::handle branch) {
  py::object out = branch.attr("output");
  bool marker = equal(out, s_remove);
  if (!marker) return out;
  return branch.attr("key")[py::int_(-1)];
}

py::object leaf_build_dest(py::handle self, oc::Args& a) {
  py::handle dest = a[0];
  py::object output = B(a[1].ptr());
  py::object action = self.attr("action");
  py::object cmd = self.attr("cmd");
  py::object callables = self.attr("callables");
  py::object parent = self.attr("parent");
  py::object options_cls = g_AttributesOptions();
  int is_options = PyObject_IsInstance(output.ptr(), options_cls.ptr());
  if (is_options < 0) throw py::error_already_set();

  py::list values, key_lists, branch_list;
  if (!is_options) {
    values.append(output);
    key_lists.append(py::list());
  } else {
    py::object items = output.attr("items");
    if (length(items) == 0) {
      raise_text(PyExc_Exception, format("No matching output for '{}'", {dest}));
    }
    for (py::handle part : py::reinterpret_borrow<py::iterable>(dest)) {
      if (!starts(part, "(?")) continue;
      py::object pattern = compile_part(part, PyExc_ValueError, "'{}' is not a valid regex expression");
      py::object var = first_group(pattern);
      py::list keep;
      py::list current = oc::steal(PySequence_List(items.ptr()));
      for (py::handle branch : current) {
        py::object variables = branch.attr("variables");
        int has = PySequence_Contains(variables.ptr(), var.ptr());
        if (has < 0) throw py::error_already_set();
        if (!has) {
          raise_text(PyExc_ValueError,
                     format("'{}' is not in the possible group of choice: '{}'", {var, variables}));
        }
        py::object index = variables.attr("index")(var);
        py::object key = branch.attr("key")[index];
        py::list refs = placeholders(part);
        bool passes;
        if (PyList_GET_SIZE(refs.ptr()) == 1) {
          callable_named(callables, PyList_GET_ITEM(refs.ptr(), 0));
          passes = !key.is_none();
        } else {
          passes = pattern_matches(pattern, key);
        }
        if (passes) keep.append(branch);
      }
      // drop the refused branches from the collection itself
      oc::check(PySequence_SetSlice(items.ptr(), 0, PY_SSIZE_T_MAX, keep.ptr()));
    }
    for (py::handle branch : items) {
      values.append(branch.attr("output"));
      key_lists.append(py::list());
      branch_list.append(branch);
    }
  }

  if (length(dest) == 0) {
    py::object value;
    if (is_options) {
      Py_ssize_t nb = length(output.attr("items"));
      if (nb > 1) {
        oc::raise_exc(g_InvalidDest()(
            py::str("The output contains more than 1 branch, but no regex was provided in the dest")));
      }
      value = branch_value(output.attr("items")[py::int_(0)]);
    } else {
      value = output;
    }
    return action(value);
  }
  // A marker branch stores the key it recorded, never the marker itself.
  if (is_options) {
    Py_ssize_t nv = PyList_GET_SIZE(values.ptr());
    for (Py_ssize_t b = 0; b < nv; ++b) {
      PyList_SetItem(values.ptr(), b,
                     branch_value(PyList_GET_ITEM(branch_list.ptr(), b)).release().ptr());
    }
  }
  py::list bare;  // marker branches whose key list stays empty

  py::list results;
  py::object list_to_dict = g_list_to_dict();
  // the parts dest yields, however long it says it is
  py::list dparts = oc::steal(PySequence_List(dest.ptr()));
  Py_ssize_t n = PyList_GET_SIZE(dparts.ptr());
  for (Py_ssize_t i = 0; i < n; ++i) {
    py::handle part = PyList_GET_ITEM(dparts.ptr(), i);
    bool last = i == n - 1;
    if (starts(part, "(?")) {
      py::object pattern = compile_part(part, PyExc_Exception, "'{}' is not a valid regex expression");
      py::object var = first_group(pattern);
      if (!is_options) {
        // A plain walk result has no recorded keys to fill the pattern with.
        raise_text(PyExc_LookupError,
                   format("'{}' has no matching group in a source path without patterns", {part}));
      }
      Py_ssize_t nb = PyList_GET_SIZE(branch_list.ptr());
      for (Py_ssize_t b = 0; b < nb; ++b) {
        py::handle branch = PyList_GET_ITEM(branch_list.ptr(), b);
        py::list keys = py::reinterpret_borrow<py::list>(PyList_GET_ITEM(key_lists.ptr(), b));
        py::object variables = branch.attr("variables");
        py::object key = branch.attr("key")[variables.attr("index")(var)];
        py::object bout = branch.attr("output");
        if (!last) {
          keys.append(key);
        } else {
          bool marker = equal(bout, s_remove);
          if (marker) {
            if (PyList_GET_SIZE(keys.ptr()) == 0) {
              bare.append(action(key));
            } else {
              results.append(list_to_dict(py::make_tuple(keys), action(key), cmd));
            }
          } else {
            keys.append(key);
            results.append(list_to_dict(py::make_tuple(keys), action(bout), cmd));
          }
        }
      }
      continue;
    }
    py::object text = starts(part, "{") ? py::object(B(part.ptr()).attr("format")(py::arg("self") = parent))
                                        : B(part.ptr());
    Py_ssize_t nk = PyList_GET_SIZE(key_lists.ptr());
    for (Py_ssize_t b = 0; b < nk; ++b) {
      py::list keys = py::reinterpret_borrow<py::list>(PyList_GET_ITEM(key_lists.ptr(), b));
      keys.append(text);
      if (last) {
        results.append(list_to_dict(py::make_tuple(keys),
                                    action(B(PyList_GET_ITEM(values.ptr(), b))), cmd));
      }
    }
  }

  if (PyList_GET_SIZE(bare.ptr()) > 0) {
    // values with no key above them: one value, or equal ones, or a conflict
    py::object first = B(PyList_GET_ITEM(bare.ptr(), 0));
    bool same = PyList_GET_SIZE(results.ptr()) == 0;
    for (py::handle v : bare) {
      if (!same) break;
      bool eq = equal(first, v);
      same = eq == 1;
    }
    if (!same) {
      raise_text(PyExc_Exception,
                 format("{} cannot be merged as it already exists with type {}.",
                        {dparts[py::int_(n - 1)], B((PyObject*)Py_TYPE(first.ptr()))}));
    }
    return first;
  }
  auto copies_of = [&results]() {
    py::list copies;
    for (py::handle result : results) {
      try {
        copies.append(deepcopy(result));
      } catch (py::error_already_set& e) {
        if (!ordinary(e)) throw;
        copies.append(result);
      }
    }
    return copies;
  };
  py::object merge = g_merge_dict();
  if (merge.ptr() == s_merge_dict && PyList_GET_SIZE(results.ptr()) > 0) {
    py::list copies = copies_of();
    py::object fast = merge_newest_first(copies);
    if (fast) return fast;
  }
  // Fold the branches one by one: each newer result takes the merged ones
  // (this also raises the fold's own error for clashing values).
  py::object merged = py::dict();
  for (py::handle copy : copies_of()) merged = merge(copy, merged);
  return merged;
}

// ---------------------------------------------------------------- fast copy path
//
// Leaf.make for the common case, in one pass and without the branch records:
// walk the parser output, filter by the destination patterns and merge the
// values straight into the ops attribute. It runs only while nothing it
// would bypass is overridden (the leaf's class and instance, the module's
// names, the classes they hold) and only over data whose copying, comparing
// and printing run no outside code. It changes nothing until it commits:
// whenever it meets anything else it returns false and the general path
// redoes the work from the start. The current attribute is merged in place
// only when reference counts prove nothing else holds any part of it.

namespace fast {

struct ClassSnapshot {
  PyObject* cls = nullptr;
  PyObject* entries = nullptr;  // copy of the class dict at import
  PyObject* mro = nullptr;      // its method resolution order then
};

ClassSnapshot s_leaf_cls, s_cmddict_cls, s_options_cls, s_option_cls;
PyObject *o_re, *o_re_compile, *o_re_findall, *o_deque, *o_copy;
PyObject *o_CmdDict, *o_AttributesOptions, *o_AttributeOption;
PyObject *o_merge_dict, *o_list_to_dict, *o_keep_going;
PyObject* s_slotnames;
PyObject* s_leaf_dict_name;
PyObject* s_items_name;
PyObject* s_missing_name;
PyObject* s_getitem_name;
PyObject* s_dict_getitem;  // dict.__getitem__
PyObject* s_empty_tuple;
PyObject* s_dict_items;  // dict.items
const char* const kMethods[] = {"make", "_parse_single_src", "_parse_multi_src", "_build_dest",
                                "_get_regex_groups"};
PyObject* s_method_names[5];

ClassSnapshot snapshot(py::handle cls) {
  ClassSnapshot s;
  s.cls = cls.ptr();
  s.entries = oc::check(PyDict_Copy(oc::type_dict(cls.ptr())));
  s.mro = ((PyTypeObject*)cls.ptr())->tp_mro;
  Py_INCREF(s.mro);
  return s;
}

// The class still holds exactly what it held at import (copy's
// `__slotnames__` cache aside), has the same bases and looks attributes up
// the ordinary way.
bool class_intact(const ClassSnapshot& s) {
  PyTypeObject* t = (PyTypeObject*)s.cls;
  if (Py_TYPE(s.cls) != &PyType_Type) return false;
  if (!t->tp_mro || PyObject_RichCompareBool(t->tp_mro, s.mro, Py_EQ) != 1) {
    PyErr_Clear();
    return false;
  }
  if (t->tp_getattro != PyObject_GenericGetAttr || t->tp_setattro != PyObject_GenericSetAttr) {
    return false;
  }
  PyObject* d = oc::type_dict(t);
  Py_ssize_t extra = PyDict_GetItemWithError(d, s_slotnames) ? 1 : 0;
  if (PyErr_Occurred()) return false;
  if (PyDict_GET_SIZE(d) - extra != PyDict_GET_SIZE(s.entries)) return false;
  PyObject *k, *v;
  Py_ssize_t pos = 0;
  while (PyDict_Next(s.entries, &pos, &k, &v)) {
    if (PyDict_GetItemWithError(d, k) != v) return false;
  }
  return true;
}

bool global_is(const oc::Global& g, PyObject* orig) {
  try {
    return g.get().ptr() == orig;
  } catch (py::error_already_set&) {
    return false;
  }
}

bool module_attr_is(PyObject* module, const char* name, PyObject* orig) {
  PyObject* v = PyObject_GetAttrString(module, name);
  if (!v) {
    PyErr_Clear();
    return false;
  }
  bool same = v == orig;
  Py_DECREF(v);
  return same;
}

bool env_intact(py::handle self) {
  if ((PyObject*)Py_TYPE(self.ptr()) != s_leaf_cls.cls) return false;
  if (!class_intact(s_leaf_cls) || !class_intact(s_cmddict_cls) || !class_intact(s_options_cls) ||
      !class_intact(s_option_cls)) {
    return false;
  }
  if (((PyTypeObject*)o_CmdDict)->tp_base != &PyDict_Type) return false;
  if (!global_is(g_re, o_re) || !global_is(g_deque, o_deque) || !global_is(g_copy, o_copy) ||
      !global_is(g_CmdDict, o_CmdDict) || !global_is(g_AttributesOptions, o_AttributesOptions) ||
      !global_is(g_AttributeOption, o_AttributeOption) || !global_is(g_merge_dict, o_merge_dict) ||
      !global_is(g_list_to_dict, o_list_to_dict) || !global_is(g_keep_going, o_keep_going)) {
    return false;
  }
  if (!module_attr_is(o_re, "compile", o_re_compile) ||
      !module_attr_is(o_re, "findall", o_re_findall) ||
      !module_attr_is(o_copy, "deepcopy", s_stdlib_deepcopy)) {
    return false;
  }
  PyObject* own = PyObject_GenericGetDict(self.ptr(), nullptr);
  if (!own) {
    PyErr_Clear();
    return false;
  }
  bool clean = true;
  for (PyObject* name : s_method_names) {
    if (PyDict_GetItemWithError(own, name)) clean = false;
  }
  Py_DECREF(own);
  if (PyErr_Occurred()) {
    PyErr_Clear();
    return false;
  }
  return clean;
}

// ---- kinds of values

// Values deep copy keeps as they are, compared and printed without outside code.
inline bool atom(PyObject* o) {
  PyTypeObject* t = Py_TYPE(o);
  return o == Py_None || t == &PyUnicode_Type || t == &PyLong_Type || t == &PyBool_Type ||
         t == &PyFloat_Type || t == &PyBytes_Type || t == &PyComplex_Type;
}

inline bool key_atom(PyObject* o) {
  PyTypeObject* t = Py_TYPE(o);
  return t == &PyUnicode_Type || t == &PyLong_Type || t == &PyBool_Type || t == &PyFloat_Type;
}

// Comparing with a text runs no outside code.
inline bool cmp_safe(PyObject* o) {
  PyTypeObject* t = Py_TYPE(o);
  return atom(o) || t == &PyDict_Type || t == &PyList_Type || t == &PyTuple_Type;
}

// Built of atoms, plain dicts (atom keys), lists and tuples only: deep copy,
// comparison and repr of it run no outside code.
bool pure(PyObject* o, int depth = 0) {
  if (atom(o)) return true;
  if (depth > 60) return false;
  PyTypeObject* t = Py_TYPE(o);
  if (t == &PyDict_Type) {
    PyObject *k, *v;
    Py_ssize_t pos = 0;
    while (PyDict_Next(o, &pos, &k, &v)) {
      if (!atom(k) || !pure(v, depth + 1)) return false;
    }
    return true;
  }
  if (t == &PyList_Type || t == &PyTuple_Type) {
    Py_ssize_t n = PySequence_Fast_GET_SIZE(o);
    PyObject** items = PySequence_Fast_ITEMS(o);
    for (Py_ssize_t i = 0; i < n; ++i) {
      if (!pure(items[i], depth + 1)) return false;
    }
    return true;
  }
  return false;
}

// A level the walk can index and iterate as the dict it is: a plain dict, or
// a dict subclass that overrides neither lookup nor items (the parser
// result wrapper).
bool walkable(PyObject* o) {
  PyTypeObject* t = Py_TYPE(o);
  if (t == &PyDict_Type) return true;
  if (!PyDict_Check(o)) return false;
  if (t->tp_getattro != PyObject_GenericGetAttr || t->tp_iter != PyDict_Type.tp_iter ||
      _PyType_Lookup(t, s_getitem_name) != s_dict_getitem || _PyType_Lookup(t, s_missing_name)) {
    return false;
  }
  if (_PyType_Lookup(t, s_items_name) != s_dict_items) return false;
  PyObject* own = PyObject_GenericGetDict(o, nullptr);  // an instance attribute would shadow it
  if (!own) {
    PyErr_Clear();
    return false;
  }
  bool plain = PyDict_Check(own) && !PyDict_GetItemWithError(own, s_items_name) && !PyErr_Occurred();
  Py_DECREF(own);
  PyErr_Clear();
  return plain;
}

// ---- paths

enum Kind { LITERAL, REGEX, OTHER };

struct Part {
  PyObject* text = nullptr;  // borrowed from the parts list
  Kind kind = LITERAL;
  bool usable = false;   // a named-group pattern without a callable reference
  bool matchall = false;  // (?P<x>.*): matches every key
  py::object pattern, match, var;
};

// Placeholder count of `\{(.*?)\}` in a text.
Py_ssize_t placeholder_count(PyObject* text) {
  py::list found = B(o_re_findall)(B(s_placeholder), B(text));
  return PyList_GET_SIZE(found.ptr());
}

// Prepares a named-group part; false when that cannot be done without
// outside effects (the caller then falls back).
bool prepare_regex(Part& p, py::dict& compiled) {
  PyObject* have = PyDict_GetItemWithError(compiled.ptr(), p.text);
  if (!have) return false;  // only parts compiled for the group sets
  p.pattern = B(have);
  p.var = first_group(p.pattern);
  if (placeholder_count(p.text) == 1) return true;  // callable reference: not usable
  p.match = p.pattern.attr("match");
  py::str any1 = py::str("(?P<") + py::str(p.var) + py::str(">.*)");
  py::str any2 = py::str("(?P<") + py::str(p.var) + py::str(">.*?)");
  py::object src = p.pattern.attr("pattern");
  long flags = p.pattern.attr("flags").cast<long>();
  p.matchall = flags == 32 /* re.UNICODE only */ && (equal(src, any1) || equal(src, any2));
  p.usable = true;
  return true;
}

bool starts_with(PyObject* s, char c) {
  return PyUnicode_GET_LENGTH(s) > 0 && PyUnicode_READ_CHAR(s, 0) == (Py_UCS4)c;
}

bool starts_with2(PyObject* s, char c1, char c2) {
  return PyUnicode_GET_LENGTH(s) > 1 && PyUnicode_READ_CHAR(s, 0) == (Py_UCS4)c1 &&
         PyUnicode_READ_CHAR(s, 1) == (Py_UCS4)c2;
}

bool is_named(PyObject* s) {
  return PyUnicode_GET_LENGTH(s) > 2 && starts_with2(s, '(', '?') &&
         PyUnicode_READ_CHAR(s, 2) == (Py_UCS4)'P';
}

// ---- the walk

enum Status { OK, DROP, BAIL };

struct Walk {
  std::vector<Part> parts;
  std::vector<char> regex_after;  // a pattern part follows position i
  PyObject* monitor = nullptr;    // the leaf's monitor_groups
  size_t depth_total = 0;         // pattern parts in the path
  std::vector<PyObject*> stack;   // keys chosen above the current level
  std::vector<PyObject*> keys;    // depth_total keys per branch
  std::vector<PyObject*> outs;    // value per branch
  std::vector<char> marker;       // a pattern part met a value
  PyObject* single = nullptr;     // the value of a walk without patterns

  size_t count() const { return outs.size(); }
  bool impure = false;  // a value or marker key that deep copy could not keep to itself
  void emit(PyObject* out, bool mark) {
    if (mark ? !atom(stack.back()) : !pure(out)) impure = true;
    keys.insert(keys.end(), stack.begin(), stack.end());
    outs.push_back(out);
    marker.push_back(mark);
  }
  void truncate(size_t n) {
    outs.resize(n);
    marker.resize(n);
    keys.resize(n * depth_total);
  }
};

// repr() of it runs no outside code, so an error message built from it
// that is then dropped has no effect.
bool repr_safe(PyObject* o) { return pure(o); }

Status walk_level(Walk& w, PyObject* cur, size_t i);

Status walk_from(Walk& w, PyObject* cur, size_t i) {
  for (; i < w.parts.size(); ++i) {
    Part& p = w.parts[i];
    if (p.kind == REGEX) return walk_level(w, cur, i);
    if (p.kind != LITERAL) return BAIL;
    if (!walkable(cur)) return repr_safe(cur) ? DROP : BAIL;
    PyObject* v = PyDict_GetItemWithError(cur, p.text);
    if (!v) {
      if (PyErr_Occurred()) return BAIL;
      return repr_safe(cur) ? DROP : BAIL;
    }
    cur = v;
  }
  if (w.stack.empty() && w.depth_total == 0) {
    w.single = cur;
  } else {
    w.emit(cur, false);
  }
  return OK;
}

Status walk_level(Walk& w, PyObject* cur, size_t i) {
  Part& p = w.parts[i];
  if (!p.usable) return BAIL;
  if (!walkable(cur)) {
    // a value where a level was expected: one marker branch keyed by it
    if (i + 1 != w.parts.size() || !(atom(cur) || Py_TYPE(cur) == &PyList_Type ||
                                     Py_TYPE(cur) == &PyTuple_Type)) {
      return BAIL;
    }
    w.stack.push_back(cur);  // the value becomes the branch's key
    w.emit(s_remove, true);
    w.stack.pop_back();
    return OK;
  }
  size_t start = w.count();
  long amount = 0;
  bool ends_here = !w.regex_after[i];
  PyObject *k, *v;
  Py_ssize_t pos = 0;
  while (PyDict_Next(cur, &pos, &k, &v)) {
    if (!key_atom(k)) return BAIL;
    if (!p.matchall) {
      PyObject* text = PyObject_Str(k);
      if (!text) return BAIL;
      PyObject* m = PyObject_CallOneArg(p.match.ptr(), text);
      Py_DECREF(text);
      if (!m) return BAIL;
      bool hit = m != Py_None;
      Py_DECREF(m);
      if (!hit) continue;
    }
    size_t before = w.count();
    w.stack.push_back(k);
    Status st = walk_from(w, v, i + 1);
    w.stack.pop_back();
    if (st == BAIL) return BAIL;
    if (st == DROP) {
      w.truncate(before);
      continue;
    }
    if (ends_here) ++amount;
  }
  size_t nb = w.count() - start;
  int monitored = PySet_Contains(w.monitor, p.var.ptr());
  if (monitored < 0) return BAIL;
  if (monitored && amount > 1 && nb > 1) return BAIL;  // InvalidDest: the general path raises it
  return OK;
}

// ---- merging into the attribute

struct Undo {
  PyObject* dict;  // borrowed: alive in the tree
  PyObject* key;
  PyObject* old;   // the tag it replaced (owned), or null
};

struct Merge {
  PyObject* cmd;
  std::unordered_set<PyObject*>* branching = nullptr;  // nodes holding containers
  bool logging = false;         // record insertions into the existing tree
  std::vector<Undo> undo;
  py::dict memo;                // deep copy memo of the current branch
  bool memo_used = false;

  ~Merge() {
    for (Undo& u : undo) Py_XDECREF(u.old);
  }

  void rollback() {
    for (auto it = undo.rbegin(); it != undo.rend(); ++it) {
      if (it->old) {
        PyDict_SetItem(it->dict, it->key, it->old);
      } else {
        PyDict_DelItem(it->dict, it->key);
      }
    }
    PyErr_Clear();
  }
};

PyObject* leaf_dict_of(PyObject* node) {
  // borrowed; null for a plain dict
  if (Py_TYPE(node) != (PyTypeObject*)o_CmdDict) return nullptr;
  PyObject* state = PyObject_GenericGetDict(node, nullptr);
  if (!state) throw py::error_already_set();
  PyObject* ld = PyDict_GetItemWithError(state, s_leaf_dict_name);
  Py_DECREF(state);
  if (!ld && PyErr_Occurred()) throw py::error_already_set();
  return ld;
}

py::object new_cmddict() {
  PyTypeObject* t = (PyTypeObject*)o_CmdDict;
  py::object d = oc::steal(t->tp_new(t, s_empty_tuple, nullptr));
  py::object ld = oc::steal(PyDict_New());
  oc::check(PyObject_GenericSetAttr(d.ptr(), s_leaf_dict_name, ld.ptr()));
  return d;
}

void put(Merge& m, PyObject* node, PyObject* key, PyObject* value) {
  oc::check(PyDict_SetItem(node, key, value));
  if (m.branching && !atom(value)) m.branching->insert(node);
  if (m.logging) m.undo.push_back({node, key, nullptr});
}

// Tag `key` of `node` with the command; false when the node cannot carry
// tags (the general path then fails on it).
bool tag(Merge& m, PyObject* node, PyObject* key) {
  PyObject* ld = leaf_dict_of(node);
  if (!ld || Py_TYPE(ld) != &PyDict_Type) return false;
  PyObject* old = nullptr;
  if (m.logging) {
    old = PyDict_GetItemWithError(ld, key);
    if (!old && PyErr_Occurred()) throw py::error_already_set();
    Py_XINCREF(old);
  }
  if (PyDict_SetItem(ld, key, m.cmd) < 0) {
    Py_XDECREF(old);
    throw py::error_already_set();
  }
  if (m.logging) m.undo.push_back({ld, key, old});
  return true;
}

py::object copy_value(Merge& m, PyObject* v) {
  if (atom(v)) return B(v);
  m.memo_used = true;
  return deep(v, m.memo, B(o_CmdDict));
}

// A tagged copy of a parser dict (keep_going, then deep copy).
py::object materialize(Merge& m, PyObject* v) {
  oc::RecursionGuard guard(" in deepcopy");
  py::object node = new_cmddict();
  PyObject* ld = leaf_dict_of(node.ptr());
  PyObject *k, *x;
  Py_ssize_t pos = 0;
  while (PyDict_Next(v, &pos, &k, &x)) {
    if (Py_TYPE(x) == &PyDict_Type) {
      py::object child = materialize(m, x);
      oc::check(PyDict_SetItem(node.ptr(), k, child.ptr()));
      if (m.branching) m.branching->insert(node.ptr());
    } else {
      py::object child = copy_value(m, x);
      oc::check(PyDict_SetItem(node.ptr(), k, child.ptr()));
      oc::check(PyDict_SetItem(ld, k, m.cmd));
      if (m.branching && !atom(x)) m.branching->insert(node.ptr());
    }
  }
  return node;
}

bool is_node(PyObject* o) {
  return Py_TYPE(o) == &PyDict_Type || Py_TYPE(o) == (PyTypeObject*)o_CmdDict;
}

// Merge parser dict `v` into `node` as _merge_dict would merge its tagged copy.
bool merge_into(Merge& m, PyObject* node, PyObject* v) {
  PyObject *k, *x;
  Py_ssize_t pos = 0;
  while (PyDict_Next(v, &pos, &k, &x)) {
    PyObject* have = PyDict_GetItemWithError(node, k);
    if (!have) {
      if (PyErr_Occurred()) throw py::error_already_set();
      if (Py_TYPE(x) == &PyDict_Type) {
        put(m, node, k, materialize(m, x).ptr());
      } else {
        put(m, node, k, copy_value(m, x).ptr());
        if (!tag(m, node, k)) return false;
      }
      continue;
    }
    if (PyDict_Check(have) && Py_TYPE(x) == &PyDict_Type) {
      if (!is_node(have) || !merge_into(m, have, x)) return false;
    } else if (!equal(have, x)) {
      return false;
    }
  }
  return true;
}

// Place one branch's value under its key path.
bool insert(Merge& m, PyObject* root, PyObject* const* path, size_t n, PyObject* value) {
  PyObject* node = root;
  for (size_t j = 0; j + 1 < n; ++j) {
    PyObject* child = PyDict_GetItemWithError(node, path[j]);
    if (!child) {
      if (PyErr_Occurred()) throw py::error_already_set();
      py::object fresh = new_cmddict();
      put(m, node, path[j], fresh.ptr());
      child = fresh.ptr();
    } else if (!PyDict_Check(child) || !is_node(child)) {
      return false;
    }
    node = child;
  }
  PyObject* last = path[n - 1];
  PyObject* have = PyDict_GetItemWithError(node, last);
  if (!have && PyErr_Occurred()) throw py::error_already_set();
  if (Py_TYPE(value) == &PyDict_Type) {
    if (!have) {
      put(m, node, last, materialize(m, value).ptr());
      return true;
    }
    if (!PyDict_Check(have) || !is_node(have)) return false;
    return merge_into(m, have, value);
  }
  if (!have) {
    put(m, node, last, copy_value(m, value).ptr());
    return tag(m, node, last);
  }
  return equal(have, value);
}

// Dict stamps change on every change of a dict and grow across all dicts,
// so a dict whose stamp is at most a mark taken after a commit is unchanged
// since. After each commit the module keeps, for the attribute it stored, the
// mark and the nodes that then held containers: the next merge then skips the
// entries of unchanged nodes that held only atoms.
inline uint64_t version(PyObject* d) { return oc::dict_stamp(d); }
bool s_versions_work = false;

uint64_t version_now() { return oc::stamp_now(); }

struct Mark {
  uint64_t at = 0;
  std::unordered_set<PyObject*> branching;  // nodes that held containers
};
std::unordered_map<PyObject*, Mark> s_marks;  // stored attribute -> its mark

// Walks the stored attribute: `pure` when deep copy and comparison of it run
// no outside code, `owned` when nothing but the tree holds any container in
// it (so merging in place cannot be seen). Fills `branching`.
struct Ownership {
  bool pure = true;
  bool owned = true;
  const Mark* mark = nullptr;
  std::unordered_set<PyObject*> branching;
};

inline bool container(PyObject* v) { return !atom(v) && !(PyType_Check(v) && Py_TYPE(v) == &PyType_Type); }

void inspect_tree(PyObject* o, Py_ssize_t refs, Ownership& r, int depth, bool trusted) {
  if (!r.pure) return;
  if (!container(o)) return;
  if (depth > 60) {
    r.pure = false;
    return;
  }
  PyTypeObject* t = Py_TYPE(o);
  if (Py_REFCNT(o) != refs) r.owned = false;
  bool is_dict_node = t == &PyDict_Type || t == (PyTypeObject*)o_CmdDict;
  bool unchanged = trusted && is_dict_node && version(o) <= r.mark->at;
  if (t == (PyTypeObject*)o_CmdDict) {
    if (oc::has_weakrefs(o) != 0) r.owned = false;
    PyObject* state = PyObject_GenericGetDict(o, nullptr);
    if (!state) throw py::error_already_set();
    py::object hold = oc::steal(state);
    if (Py_REFCNT(state) != 2) r.owned = false;
    PyObject* ld = PyDict_GetItemWithError(state, s_leaf_dict_name);
    if (!ld && PyErr_Occurred()) throw py::error_already_set();
    if (PyDict_GET_SIZE(state) != 1 || !ld || Py_TYPE(ld) != &PyDict_Type) {
      r.pure = false;
      return;
    }
    if (Py_REFCNT(ld) != 1) r.owned = false;
    if (!(unchanged && version(state) <= r.mark->at && version(ld) <= r.mark->at)) {
      PyObject *k, *v;
      Py_ssize_t pos = 0;
      while (PyDict_Next(ld, &pos, &k, &v)) {
        if (!atom(k) || container(v)) {
          r.pure = false;
          return;
        }
      }
    }
  }
  if (is_dict_node) {
    if (unchanged && !r.mark->branching.count(o)) return;  // held only atoms, and still does
    bool holds = false;
    PyObject *k, *v;
    Py_ssize_t pos = 0;
    while (PyDict_Next(o, &pos, &k, &v)) {
      if (!atom(k)) {
        r.pure = false;
        return;
      }
      if (!container(v)) continue;
      holds = true;
      inspect_tree(v, 1, r, depth + 1, unchanged);
      if (!r.pure) return;
    }
    if (holds) r.branching.insert(o);
    return;
  }
  if (t == &PyList_Type || t == &PyTuple_Type) {
    Py_ssize_t n = PySequence_Fast_GET_SIZE(o);
    PyObject** items = PySequence_Fast_ITEMS(o);
    for (Py_ssize_t i = 0; i < n; ++i) {
      inspect_tree(items[i], 1, r, depth + 1, false);
      if (!r.pure) return;
    }
    return;
  }
  r.pure = false;
}

// Store `value` as Leaf.make does when no merge is involved; false when the
// general path is needed.
bool store_plain(py::handle self, PyObject* parent, PyObject* name, PyObject* value,
                 py::object& monitor, bool& committing) {
  py::object keys = self.attr("_keys");
  if (Py_TYPE(keys.ptr()) != &PyList_Type) return false;
  PyObject* current = PyObject_GetAttr(parent, name);
  if (!current) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    committing = true;
    py::setattr(self, "monitor_groups", monitor);
    oc::check(PyObject_SetAttr(parent, name, value));
    oc::check(PyList_Append(keys.ptr(), name));
    return true;
  }
  bool both_text = PyUnicode_Check(current) && PyUnicode_Check(value);
  Py_DECREF(current);
  if (!both_text) return false;
  committing = true;
  py::setattr(self, "monitor_groups", monitor);
  oc::check(PyObject_SetAttr(parent, name, value));
  return true;
}

// Runs Leaf.make; false (nothing changed) when the general path must run.
// `committing` is set once it starts storing: failures after that are real.
bool run(py::handle self, bool& committing) {
  if (!env_intact(self)) return false;
  py::object action = self.attr("action");
  if (action.ptr() != s_identity) return false;
  py::object src = self.attr("src"), dest = self.attr("dest");
  if ((PyObject*)Py_TYPE(src.ptr()) != o_deque || (PyObject*)Py_TYPE(dest.ptr()) != o_deque) {
    return false;
  }
  py::list sparts = oc::steal(PySequence_List(src.ptr()));
  py::list dparts = oc::steal(PySequence_List(dest.ptr()));
  Py_ssize_t ns = PyList_GET_SIZE(sparts.ptr()), nd = PyList_GET_SIZE(dparts.ptr());
  if (nd == 0) return false;
  for (py::handle p : sparts) {
    if (Py_TYPE(p.ptr()) != &PyUnicode_Type) return false;
  }
  for (py::handle p : dparts) {
    if (Py_TYPE(p.ptr()) != &PyUnicode_Type) return false;
  }

  // the group sets, as _get_regex_groups gives them; the compiled parts are kept
  py::dict compiled;
  py::set src_groups, dest_groups;
  for (int side = 0; side < 2; ++side) {
    py::list& parts = side ? dparts : sparts;
    py::set& groups = side ? dest_groups : src_groups;
    for (py::handle p : parts) {
      if (!is_named(p.ptr())) continue;
      PyObject* pat = PyObject_CallOneArg(o_re_compile, p.ptr());
      if (!pat) return false;
      py::object pattern = oc::steal(pat);
      py::object gi = pattern.attr("groupindex");
      Py_ssize_t ngroups = PyObject_Length(gi.ptr());
      if (ngroups <= 0) return false;
      groups.add(first_group(pattern));
      compiled[p] = pattern;
    }
  }
  py::object monitor = oc::steal(PyNumber_Subtract(src_groups.ptr(), dest_groups.ptr()));

  Walk w;
  w.monitor = monitor.ptr();
  std::vector<PyObject*> src_vars;
  for (Py_ssize_t i = 0; i < ns; ++i) {
    Part p;
    p.text = PyList_GET_ITEM(sparts.ptr(), i);
    if (starts_with(p.text, '(')) {
      p.kind = REGEX;
      if (is_named(p.text) && !prepare_regex(p, compiled)) return false;
      ++w.depth_total;
    } else if (starts_with(p.text, '{')) {
      p.kind = OTHER;
    }
    w.parts.push_back(std::move(p));
  }
  w.regex_after.assign(ns, 0);
  for (Py_ssize_t i = ns - 2; i >= 0; --i) {
    w.regex_after[i] = w.regex_after[i + 1] || w.parts[i + 1].kind == REGEX;
  }
  for (Part& p : w.parts) {
    if (p.kind == REGEX) src_vars.push_back(p.usable ? p.var.ptr() : nullptr);
  }

  py::object output = self.attr("output");
  if (ns == 0) {
    w.single = output.ptr();
  } else {
    Status st = walk_from(w, output.ptr(), 0);
    if (st != OK) {
      PyErr_Clear();
      return false;
    }
  }
  bool options = w.depth_total > 0;
  size_t R = w.depth_total;

  PyObject* name = PyList_GET_ITEM(dparts.ptr(), 0);
  py::object parent = self.attr("parent");
  PyTypeObject* pt = Py_TYPE(parent.ptr());
  if (pt->tp_getattro != PyObject_GenericGetAttr || pt->tp_setattro != PyObject_GenericSetAttr ||
      _PyType_Lookup(pt, name)) {
    return false;
  }

  // destination parts after the attribute name
  std::vector<Part> rest;
  for (Py_ssize_t j = 1; j < nd; ++j) {
    Part p;
    p.text = PyList_GET_ITEM(dparts.ptr(), j);
    if (starts_with2(p.text, '(', '?')) {
      p.kind = REGEX;
      if (!is_named(p.text) || !prepare_regex(p, compiled) || !p.usable) return false;
    } else if (starts_with(p.text, '{')) {
      return false;
    }
    rest.push_back(std::move(p));
  }
  size_t n = rest.size();

  // branch check against the destination patterns
  std::vector<size_t> alive;
  std::vector<size_t> var_index(n, 0);
  if (options) {
    if (w.count() == 0) return false;  // "No matching output": the general path raises it
    alive.reserve(w.count());
    for (size_t b = 0; b < w.count(); ++b) alive.push_back(b);
    for (size_t j = 0; j < n; ++j) {
      Part& p = rest[j];
      if (p.kind != REGEX) continue;
      size_t idx = R;
      for (size_t q = 0; q < R; ++q) {
        if (src_vars[q] && equal(src_vars[q], p.var)) {
          idx = q;
          break;
        }
        if (!src_vars[q]) return false;
      }
      if (idx == R) return false;
      var_index[j] = idx;
      std::vector<size_t> keep;
      for (size_t b : alive) {
        PyObject* key = w.keys[b * R + idx];
        bool pass = true;
        if (!p.matchall) {
          if (!atom(key)) return false;
          PyObject* text = PyObject_Str(key);
          if (!text) return false;
          PyObject* m = PyObject_CallOneArg(p.match.ptr(), text);
          Py_DECREF(text);
          if (!m) return false;
          pass = m != Py_None;
          Py_DECREF(m);
        }
        if (pass) keep.push_back(b);
      }
      alive.swap(keep);
    }
  } else {
    for (Part& p : rest) {
      if (p.kind == REGEX) return false;  // no recorded keys to fill it with
    }
  }

  // a branch's value, and whether it counts as a marker branch
  auto marked = [&](size_t b) -> int {
    PyObject* out = w.outs[b];
    if (w.marker[b]) return 1;
    if (!cmp_safe(out)) return -1;
    return Py_TYPE(out) == &PyUnicode_Type && equal(out, s_remove) ? 1 : 0;
  };

  if (n == 0) {
    PyObject* value = w.single;
    if (options) {
      if (alive.size() != 1) return false;
      int mk = marked(alive[0]);
      if (mk < 0) return false;
      value = mk ? w.keys[alive[0] * R + R - 1] : w.outs[alive[0]];
    }
    return store_plain(self, parent.ptr(), name, value, monitor, committing);
  }

  // every branch's key path and value
  struct Result {
    size_t first;  // offset in paths
    size_t len;
    PyObject* value;
  };
  std::vector<PyObject*> paths;
  std::vector<Result> results;
  paths.reserve((options ? alive.size() : 1) * n);
  results.reserve(options ? alive.size() : 1);
  std::vector<PyObject*> bare;
  size_t nbranch = options ? alive.size() : 1;
  for (size_t bi = 0; bi < nbranch; ++bi) {
    size_t b = options ? alive[bi] : 0;
    PyObject* out = options ? w.outs[b] : w.single;
    int mk = 0;
    if (options) {
      mk = marked(b);
      if (mk < 0) return false;
    }
    PyObject* value = mk ? w.keys[b * R + R - 1] : out;
    size_t first = paths.size();
    for (size_t j = 0; j < n; ++j) {
      Part& p = rest[j];
      bool last = j + 1 == n;
      if (p.kind == REGEX) {
        PyObject* key = w.keys[b * R + var_index[j]];
        if (!last) {
          paths.push_back(key);
        } else if (mk) {
          if (paths.size() == first) {
            bare.push_back(key);
          } else {
            results.push_back({first, paths.size() - first, key});
          }
        } else {
          paths.push_back(key);
          results.push_back({first, paths.size() - first, out});
        }
      } else {
        paths.push_back(p.text);
        if (last) results.push_back({first, paths.size() - first, value});
      }
    }
  }
  // keys were checked on the walk; values and marker keys when emitted
  if (options ? w.impure : !pure(w.single)) return false;
  if (!bare.empty()) {
    if (!results.empty()) return false;
    for (PyObject* v : bare) {
      if (!atom(v) || !equal(bare[0], v)) return false;
    }
    return store_plain(self, parent.ptr(), name, bare[0], monitor, committing);
  }

  py::object keys_list = self.attr("_keys");
  if (Py_TYPE(keys_list.ptr()) != &PyList_Type) return false;
  py::object cmd = self.attr("cmd");
  PyObject* cur = PyObject_GetAttr(parent.ptr(), name);
  py::object current;
  if (cur) {
    current = oc::steal(cur);
  } else {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
  }

  Merge m;
  m.cmd = cmd.ptr();
  py::object target;
  Ownership own;
  bool track = s_versions_work && (atom(cmd.ptr()) || !container(cmd.ptr()));
  if (track) m.branching = &own.branching;
  if (!current) {
    target = results.empty() ? py::object(py::dict()) : new_cmddict();
  } else {
    if (!is_node(current.ptr())) return false;
    auto found = s_marks.find(current.ptr());
    own.mark = found == s_marks.end() ? nullptr : &found->second;
    inspect_tree(current.ptr(), 2, own, 0, own.mark != nullptr);
    if (!own.pure) return false;
    if (own.owned) {
      target = current;
      m.logging = true;
      m.undo.reserve(2 * results.size());
    } else {
      py::dict memo;
      target = deep(current, memo, B(o_CmdDict));
      track = false;  // the copy's nodes are not the ones inspected
      m.branching = nullptr;
    }
  }
  // newest branch first, as the branch fold and the merge into the attribute give
  try {
    for (auto it = results.rbegin(); it != results.rend(); ++it) {
      bool ok = insert(m, target.ptr(), &paths[it->first], it->len, it->value);
      if (m.memo_used) {
        PyDict_Clear(m.memo.ptr());
        m.memo_used = false;
      }
      if (!ok) {
        if (m.logging) m.rollback();
        return false;
      }
    }
  } catch (py::error_already_set&) {
    if (m.logging) m.rollback();
    throw;
  }
  committing = true;
  py::setattr(self, "monitor_groups", monitor);
  oc::check(PyObject_SetAttr(parent.ptr(), name, target.ptr()));
  oc::check(PyList_Append(keys_list.ptr(), name));
  if (current) s_marks.erase(current.ptr());
  if (track) {
    if (s_marks.size() > 64) s_marks.clear();
    Mark& mark = s_marks[target.ptr()];
    mark.branching.swap(own.branching);
    mark.at = version_now();
  }
  return true;
}

}  // namespace fast

py::object leaf_make(py::handle self, oc::Args&) {
  bool committing = false;
  try {
    bool done = fast::run(self, committing);
    PyErr_Clear();
    if (done) return py::none();
  } catch (py::error_already_set&) {
    if (committing) throw;
  }
  py::object src = self.attr("src"), dest = self.attr("dest");
  py::object src_groups = self.attr("_get_regex_groups")(src);
  py::object dest_groups = self.attr("_get_regex_groups")(dest);
  py::setattr(self, "monitor_groups", oc::steal(PyNumber_Subtract(src_groups.ptr(), dest_groups.ptr())));
  py::object found = self.attr("_parse_single_src")(self.attr("output"), src);
  py::object rest = deque_of(dest);
  py::object name = rest.attr("popleft")();
  py::object value = self.attr("_build_dest")(py::arg("dest") = rest, py::arg("output") = found);
  py::object parent = self.attr("parent");
  py::object current = try_getattr(parent, name);
  if (!current) {
    py::setattr(parent, name, value);
    self.attr("_keys").attr("append")(name);
    return py::none();
  }
  if (is_str(value) && is_str(current)) {
    py::setattr(parent, name, value);
    return py::none();
  }
  if (!is_dict(current)) {
    raise_text(PyExc_ValueError,
               format("'{}' cannot be merged as it is not a dictionary but of type '{}'.",
                      {current, B((PyObject*)Py_TYPE(current.ptr()))}));
  }
  if (!is_dict(value)) {
    raise_text(PyExc_ValueError,
               format("'{}' cannot be merged as it is not a dictionary but of type '{}'.",
                      {value, B((PyObject*)Py_TYPE(value.ptr()))}));
  }
  try {
    py::object copy = deepcopy(current);
    g_merge_dict()(copy, value);
    py::setattr(parent, name, copy);
    self.attr("_keys").attr("append")(name);
  } catch (py::error_already_set& e) {
    if (!ordinary(e)) throw;
    raise_from(e, PyExc_ValueError, format("Cannot set {} to the object", {name}));
  }
  return py::none();
}

// ---------------------------------------------------------------- Maker

py::object maker_reset_parameters(py::handle self, oc::Args&) {
  py::dict table;
  table["Learn commands"] = g_OrderedDict()();
  table["Executed Fine"] = py::list();
  table["Not accepted"] = py::list();
  table["Empty"] = py::list();
  py::setattr(self, "summary_table", table);
  return py::none();
}

py::object checked_list(py::handle value, const char* what) {
  int truth = PyObject_IsTrue(value.ptr());
  if (truth < 0) throw py::error_already_set();
  if (!truth) return py::list();
  if (assertions_on() && Py_TYPE(value.ptr()) != &PyList_Type) {
    std::string msg = std::string("'") + what + "' needs to be a 'list'. {} is of type '{}'";
    raise_text(PyExc_AssertionError,
               format(msg.c_str(), {value, B((PyObject*)Py_TYPE(value.ptr()))}));
  }
  return B(value.ptr());
}

py::object maker_init(py::handle self, oc::Args& a) {
  py::setattr(self, "attributes", checked_list(a[1], "attributes"));
  py::setattr(self, "commands", checked_list(a[2], "commands"));
  py::setattr(self, "parent", a[0]);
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
  py::object combos = g_product_dict()(a.varkw());
  static const char* fixed[] = {"cmd", "device", "src", "dest", nullptr, "callables", "action",
                                "revision"};
  for (py::handle extra : combos) {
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

py::str leaf_src_text(py::handle leaf) {
  return py::str(oc::steal(PySequence_List(leaf.attr("src").ptr())));
}

bool is_pool(py::handle device) {
  int r = PyObject_IsInstance(device.ptr(), g_ConnectionPool().ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

void sort_result(py::handle out, py::list& empty, py::list& invalid, py::list& passed,
                 py::handle leaf) {
  if (equal(out, py::str("empty"))) {
    empty.append(leaf);
  } else {
    (equal(out, py::str("invalid")) ? invalid : passed).append(leaf);
  }
}

py::object maker_make(py::handle self, oc::Args& a) {
  py::dict kwargs = a.varkw();
  py::object final_call = kwargs.contains("final_call") ? py::object(kwargs["final_call"])
                                                        : py::object(py::none());
  py::setattr(self, "print", final_call);
  int is_final = PyObject_IsTrue(final_call.ptr());
  if (is_final < 0) throw py::error_already_set();
  if (is_final) PyDict_DelItemString(kwargs.ptr(), "final_call");

  py::list after;
  py::object to_learn = g_OrderedDict()();
  py::setattr(self, "commands_copy", py::list());
  py::object commands = self.attr("commands");
  int have_commands = PyObject_IsTrue(commands.ptr());
  if (have_commands < 0) throw py::error_already_set();
  if (have_commands) py::setattr(self, "commands_copy", commands.attr("copy")());
  py::object commands_copy = self.attr("commands_copy");
  py::object outputs = self.attr("outputs");
  py::object parent = self.attr("parent");

  py::list leafs = oc::steal(PySequence_List(self.attr("leafs").ptr()));
  for (py::handle leaf : leafs) {
    py::object cmd = leaf.attr("cmd");
    if (is_str(cmd)) {
      py::setattr(leaf, "command", g_re().attr("sub")(" +", " ", cmd));
      try {
        py::object abstract = g_DEFAULT_ABSTRACTION().attr("copy")();
        py::object revision = leaf.attr("revision");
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
        raise_in(e, PyExc_Exception,
                 format("Could not find parser class for command '{}'", {cmd}));
      }
      cmd = leaf.attr("cmd");
    }
    if (have_commands) {
      int in = PySequence_Contains(commands.ptr(), cmd.ptr());
      if (in < 0) throw py::error_already_set();
      if (!in) continue;
      try {
        commands_copy.attr("remove")(cmd);
      } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
      }
    }
    if (leaf.attr("_made").ptr() == Py_True) continue;
    try {
      leaf.attr("_normalize")(py::arg("callables") = parent.attr("callables"));
      py::object ok = leaf.attr("_validate")();
      if (!truth(ok)) continue;
      py::object str_kwargs = leaf.attr("_str_kwargs");
      int in_out = PySequence_Contains(outputs.ptr(), cmd.ptr());
      if (in_out < 0) throw py::error_already_set();
      if (in_out && has(outputs[cmd], str_kwargs)) {
        after.append(leaf);
        continue;
      }
      int in_learn = PySequence_Contains(to_learn.ptr(), cmd.ptr());
      if (in_learn < 0) throw py::error_already_set();
      if (in_learn && has(to_learn[cmd], str_kwargs)) {
        after.append(leaf);
        continue;
      }
      if (!in_learn) to_learn[cmd] = py::dict();
      to_learn[cmd][str_kwargs] = leaf;
    } catch (py::error_already_set& e) {
      if (e.matches(PyExc_AttributeError) || e.matches(PyExc_ValueError) ||
          e.matches(PyExc_TypeError)) {
        raise_from(e, PyExc_Exception,
                   format("Creation of the leaf with 'src' {} failed to be created.",
                          {leaf_src_text(leaf)}));
      }
      if (!ordinary(e)) throw;
      py::object err = oc::caught(e);
      g_log().attr("debug")(format("Creation of leaf with src {} failed to be created; {}",
                                   {leaf_src_text(leaf), err}));
    }
  }

  if (is_final && truth(commands_copy)) {
    raise_text(PyExc_ValueError,
               format("Provided commands '{}' is not part of the '{}' ops structure.",
                      {commands_copy, parent}));
  }
  py::setattr(self, "learned", to_learn);

  if (truth(to_learn)) {
    py::object table = self.attr("summary_table");
    if (!has(table, py::str("Learn commands"))) {
      table["Learn commands"] = to_learn;
    }
    table["Learn commands"].attr("update")(to_learn);
    py::list async_list, invalid_cmds, empty_cmds, passed_cmds;
    py::object log = g_log();
    bool dump = log.attr("getEffectiveLevel")().cast<long>() <=
                g_logging().attr("DEBUG").cast<long>();
    for (auto pk : to_learn.attr("items")()) {
      py::object pcls = pk[py::int_(0)];
      py::object by_kwargs = pk[py::int_(1)];
      for (py::handle leaf : by_kwargs.attr("values")()) {
        if (!has(outputs, pcls)) outputs[pcls] = py::dict();
        if (is_pool(leaf.attr("device"))) {
          if (length(kwargs) > 0) leaf.attr("pcall_kwargs").attr("update")(kwargs);
          async_list.append(leaf);
          continue;
        }
        py::object out = oc::steal(PyObject_Call(self.attr("_call_parser").ptr(),
                                                 py::make_tuple(B(leaf.ptr())).ptr(),
                                                 kwargs.ptr()));
        sort_result(out, empty_cmds, invalid_cmds, passed_cmds, leaf);
        if (dump) {
          log.attr("debug")(g_json().attr("dumps")(out, py::arg("indent") = 2,
                                                   py::arg("default") = B(builtin("str"))));
        }
        py::setattr(leaf, "output", out);
        outputs[leaf.attr("cmd")][leaf.attr("_str_kwargs")] = out;
      }
    }
    if (PyList_GET_SIZE(async_list.ptr()) > 0) {
      py::object results = g_pcall()(self.attr("_send_cmd"), py::arg("leaf") = async_list);
      py::list rs = oc::steal(PySequence_List(results.ptr()));
      Py_ssize_t n = std::min(PyList_GET_SIZE(rs.ptr()), PyList_GET_SIZE(async_list.ptr()));
      for (Py_ssize_t i = 0; i < n; ++i) {
        py::handle out = PyList_GET_ITEM(rs.ptr(), i);
        py::handle leaf = PyList_GET_ITEM(async_list.ptr(), i);
        if (out.is_none()) {
          // the pool swallowed the failure: nothing was parsed
          invalid_cmds.append(leaf);
        } else {
          sort_result(out, empty_cmds, invalid_cmds, passed_cmds, leaf);
        }
        py::setattr(leaf, "output", out);
        outputs[leaf.attr("cmd")][leaf.attr("_str_kwargs")] = out;
      }
    }
    table["Executed Fine"].attr("extend")(passed_cmds);
    table["Not accepted"].attr("extend")(invalid_cmds);
    table["Empty"].attr("extend")(empty_cmds);
  }

  if (is_final) self.attr("summarize_show_commands")();

  for (py::handle leaf : after) {
    py::setattr(leaf, "output", outputs[leaf.attr("cmd")][leaf.attr("_str_kwargs")]);
  }
  py::list ordered;
  for (py::handle by_kwargs : to_learn.attr("values")()) {
    for (py::handle leaf : by_kwargs.attr("values")()) ordered.append(leaf);
  }
  for (py::handle leaf : after) ordered.append(leaf);
  for (py::handle leaf : ordered) {
    try {
      leaf.attr("make")();
    } catch (py::error_already_set& e) {
      if (e.matches(PyExc_AttributeError) || e.matches(PyExc_ValueError) ||
          e.matches(PyExc_TypeError)) {
        raise_from(e, PyExc_Exception,
                   format("Creation of the leaf with 'src' {} failed to be created.",
                          {leaf_src_text(leaf)}));
      }
      if (e.matches(g_InvalidDest().ptr())) throw;
      if (!ordinary(e)) throw;
      py::object err = oc::caught(e);
      g_log().attr("debug")(format("Creation of leaf with src {} failed to be created; {}",
                                   {leaf_src_text(leaf), err}));
    }
  }
  if (is_final) self.attr("_verify_schema")();
  return py::none();
}

py::object maker_call_parser(py::handle self, oc::Args& a) {
  py::handle leaf = a[0];
  py::object device = B(a[1].ptr());
  if (!truth(device)) device = leaf.attr("device");
  py::object context_manager = leaf.attr("parent").attr("context_manager");
  py::dict params;
  py::object pcall_kwargs = leaf.attr("pcall_kwargs");
  params.attr("update")(leaf.attr("kwargs"));
  if (truth(pcall_kwargs)) {
    params.attr("update")(pcall_kwargs);
  } else {
    params.attr("update")(a.varkw());
  }
  py::object raw_data = self.attr("raw_data");
  if (truth(raw_data)) params["raw_data"] = raw_data;
  py::object cmd = leaf.attr("cmd");
  py::dict ctor;
  ctor["device"] = device;
  int has_ctx = PySequence_Contains(context_manager.ptr(), cmd.ptr());
  if (has_ctx < 0) throw py::error_already_set();
  if (has_ctx) {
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
    py::object raw = try_getattr(parser, py::str("raw_output"));
    if (raw) py::setattr(result, "raw_output", raw);
    return result;
  } catch (py::error_already_set& e) {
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
  py::object exit = py::type::handle_of(cm).attr("__exit__");
  py::object conn = py::type::handle_of(cm).attr("__enter__")(cm);
  py::object result;
  try {
    result = self.attr("_call_parser")(B(leaf.ptr()), py::arg("device") = conn);
  } catch (py::error_already_set& e) {
    py::object value = oc::caught(e);
    py::object handled = exit(cm, e.type(), value, e.trace());
    if (truth(handled)) return py::none();
    oc::reraise(e);
  }
  exit(cm, py::none(), py::none(), py::none());
  return result;
}

py::object maker_reset(py::handle self, oc::Args&) {
  py::setattr(self, "leafs", py::list());
  py::setattr(self, "outputs", py::dict());
  py::object parent = self.attr("parent");
  for (py::handle name : self.attr("_keys")) {
    if (PyObject_DelAttr(parent.ptr(), name.ptr()) < 0) {
      if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
      PyErr_Clear();
    }
  }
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
    if (!truth(sections[i])) continue;
    summary.attr("add_message")(py::arg("msg") = py::str(heads[i]));
    summary.attr("add_sep_line")();
    for (py::handle leaf : sections[i]) {
      py::object kw = leaf.attr("kwargs");
      py::str cmd_text(leaf.attr("cmd"));
      if (truth(kw)) {
        summary.attr("add_message")(
            py::arg("msg") = format("  cmd: {}, arguments: {}", {cmd_text, leaf.attr("_str_kwargs")}));
      } else {
        summary.attr("add_message")(py::arg("msg") = format("  cmd: {}", {cmd_text}));
      }
    }
    summary.attr("add_subtitle_line")();
  }
  summary.attr("print")();
  self.attr("reset_parameters")();
  return py::none();
}

py::object maker_verify_schema(py::handle self, oc::Args&) {
  py::object parent = self.attr("parent");
  py::object schema = try_getattr(parent, py::str("schema"));
  if (!schema) return py::bool_(false);
  if (truth(self.attr("attributes"))) return py::bool_(false);
  if (truth(self.attr("commands"))) return py::bool_(false);
  for (py::handle kv : schema.attr("items")()) {
    py::object key = kv[py::int_(0)];
    if (!PyUnicode_Check(key.ptr())) {
      // getattr's own TypeError for a non-str name
      oc::check(PyObject_GetAttr(parent.ptr(), key.ptr()));
    }
    py::object value = try_getattr(parent, key);
    if (!value) continue;
    g_Schema()(schema[key]).attr("validate")(value);
  }
  return py::none();
}

py::object maker_dict_to_obj(py::handle self, oc::Args& a) {
  py::object conf = B(a[0].ptr());
  py::handle struct_to_map = a[1];
  py::handle structure = a[2];
  py::list descend;
  if (truth(structure)) {
    py::object device = self.attr("parent").attr("device");
    py::setattr(self, "device", device);
    py::setattr(self, "old_struct", structure);
    conf = conf.attr("device_attr")[device];
    py::object devices = try_getattr(conf, py::str("devices"));
    if (devices) devices.attr("append")(device);
  }
  for (py::handle key : struct_to_map.attr("keys")()) {
    py::object value = struct_to_map[key];
    if (is_dict(value)) {
      descend.append(key);
    } else {
      py::setattr(conf, key, value);
    }
  }
  for (py::handle key : descend) {
    py::object old = self.attr("old_struct");
    int in = PySequence_Contains(old.ptr(), key.ptr());
    if (in < 0) throw py::error_already_set();
    py::object target = in ? py::object(conf.attr(key)) : py::object(conf[key]);
    self.attr("dict_to_obj")(py::arg("conf") = target, py::arg("struct_to_map") = struct_to_map[key]);
  }
  return conf;
}

// ---------------------------------------------------------------- module

// m.name = module.attr, read back at run time through `g`.
void bind_from(py::module_& m, oc::Global& g, const char* name, const char* module,
               const char* attr) {
  m.attr(name) = oc::import_attr(module, attr);
  g.bind(m, name);
}

void bind_module(py::module_& m, oc::Global& g, const char* name) {
  m.attr(name) = py::module_::import(name);
  g.bind(m, name);
}

}  // namespace

PYBIND11_MODULE(maker, m) {
  const char* self_name = "orvane.ops.base.maker";
  bind_module(m, g_re, "re");
  bind_module(m, g_copy, "copy");
  bind_module(m, g_json, "json");
  bind_module(m, g_logging, "logging");
  bind_from(m, g_chain, "chain", "itertools", "chain");
  bind_from(m, g_product, "product", "itertools", "product");
  bind_from(m, g_OrderedDict, "OrderedDict", "collections", "OrderedDict");
  bind_from(m, g_deque, "deque", "collections", "deque");
  bind_from(m, g_import_module, "import_module", "importlib", "import_module");

  bind_from(m, g_get_parser, "get_parser", "orvane.libs.parser.utils.common", "get_parser");
  bind_from(m, g_InvalidDest, "InvalidDest", "orvane.ops.base.exceptions", "InvalidDest");
  try {
    m.attr("pcall") = py::module_::import("importlib").attr("import_module")("kestro.async").attr("pcall");
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ImportError)) throw;
    m.attr("pcall") = oc::import_attr("kestro.async_", "pcall");
  }
  bind_from(m, g_ConnectionPool, "ConnectionPool", "kestro.connections.pool", "ConnectionPool");
  bind_from(m, g_Schema, "Schema", "orvane.harvester.util.conformity", "Schema");
  bind_from(m, g_SchemaEmptyParserError, "SchemaEmptyParserError", "orvane.harvester.util.exceptions", "SchemaEmptyParserError");
  bind_from(m, g_InvalidCommandError, "InvalidCommandError", "orvane.harvester.util.exceptions", "InvalidCommandError");
  bind_from(m, g_Summary, "Summary", "orvane.utils.summary", "Summary");
  bind_from(m, g_QDict, "QDict", "orvane.conf.base.utils", "QDict");

  m.attr("log") = py::module_::import("logging").attr("getLogger")(self_name);
  py::dict dflt;
  dflt["revision"] = py::none();
  m.attr("DEFAULT_ABSTRACTION") = dflt;

  s_remove = oc::intern("__remove__");
  s_stdlib_deepcopy = py::object(py::module_::import("copy").attr("deepcopy")).release().ptr();
  s_placeholder = py::str("\\{(.*?)\\}").release().ptr();
  s_identity = oc::function<identity>("<lambda>", "x", nullptr, "Leaf.<lambda>", py::handle(),
                                      self_name)
                   .release()
                   .ptr();
  s_expand = oc::function<expand>("_expand", "dicts", nullptr, "_product_dict.<locals>._expand",
                                  py::handle(), self_name)
                 .release()
                 .ptr();

  oc::def_function<product_dict>(m, "_product_dict", "dicts");
  s_merge_dict = oc::def_function<merge_dict>(m, "_merge_dict", "a, b, path=None",
                                             "merges b into a for as many level as there is")
                     .release()
                     .ptr();

  py::object dict_type = B((PyObject*)&PyDict_Type);
  oc::Class cmddict(m, "CmdDict", py::make_tuple(dict_type));
  cmddict.def<cmddict_init>("__init__", "*args, **kwargs");
  cmddict.finish();

  oc::def_function<keep_going>(
      m, "keep_going", "output, cmd",
      " Recursively loop over the dict until we reach the deepest level\n"
      "    then we assing the cmd to the dictionary keys.");
  oc::def_function<list_to_dict>(
      m, "_list_to_dict", "path, output, cmd",
      "From a list create a dictionary structure\n\n    Last value of the list is the value of the "
      "dictionary");

  oc::Class maker(m, "Maker");
  maker.def<maker_init>("__init__", "parent, attributes=None, commands=None, raw_data=False")
      .def<maker_reset_parameters>("reset_parameters", "")
      .def<maker_add_leaf>("add_leaf",
                           "*, cmd, device, src, dest, keys=None, callables=None, action=None, "
                           "revision=None, **kwargs",
                           "Add a leaf to Maker")
      .def<maker_make>("make", "**kwargs", "Create all the leafs")
      .def<maker_verify_schema>("_verify_schema", "")
      .def<maker_call_parser>("_call_parser", "leaf, device=None, **kwargs")
      .def<maker_send_cmd>("_send_cmd", "leaf", "Call orvane.harvester with acquired connection")
      .def<maker_reset>("_reset", "")
      .def<maker_dict_to_obj>(
          "dict_to_obj", "conf, struct_to_map, struct=None",
          "Convert the given dictionary into a conf object format.\n\n"
          "        Args:\n"
          "            self (`Maker`): Maker object\n"
          "            conf (`obj`): Conf object to be filled with the passed dictionary keys\n"
          "            struct_to_map (`dict`): Dictionary that has the attributes to be mapped to "
          "the conf object\n"
          "            struct (`list`): List of structural attributes in the conf object\n")
      .def<maker_summarize>("summarize_show_commands", "", "Build a summary table for the commands");
  maker.finish();

  oc::Class leaf(m, "Leaf", py::tuple(),
                 "Object mentioning where to take the information and where to store it");
  leaf.def<leaf_init>("__init__",
                      "*, parent, cmd, device, src, dest, attributes, outputs, keys=None, "
                      "callables=None, action=None, command='', revision=None, **kwargs")
      .def<leaf_str_to_list>("_str_to_list", "string")
      .def<leaf_validate>("_validate", "")
      .def<leaf_normalize>("_normalize", "callables")
      .def<leaf_get_regex_groups>("_get_regex_groups", "items", "Get the regex groups for src/dest")
      .def<leaf_make>("make", "")
      .def<leaf_build_dest>("_build_dest", "dest, output")
      .def<leaf_parse_single_src>("_parse_single_src", "output, src, option=None")
      .def<leaf_parse_multi_src>("_parse_multi_src", "item, output, src, option");
  leaf.finish();

  oc::Class options(m, "AttributesOptions");
  options.def<options_init>("__init__", "").def<options_create_branch>("create_branch", "var, key");
  options.finish();
  oc::Class option(m, "AttributeOption");
  option.def<option_init>("__init__", "var, key");
  option.finish();

  g_pcall.bind(m, "pcall");
  g_log.bind(m, "log");
  g_DEFAULT_ABSTRACTION.bind(m, "DEFAULT_ABSTRACTION");
  g_merge_dict.bind(m, "_merge_dict");
  g_CmdDict.bind(m, "CmdDict");
  g_keep_going.bind(m, "keep_going");
  g_list_to_dict.bind(m, "_list_to_dict");
  g_Leaf.bind(m, "Leaf");
  g_AttributesOptions.bind(m, "AttributesOptions");
  g_AttributeOption.bind(m, "AttributeOption");
  g_product_dict.bind(m, "_product_dict");

  fast::s_leaf_cls = fast::snapshot(m.attr("Leaf"));
  fast::s_cmddict_cls = fast::snapshot(m.attr("CmdDict"));
  fast::s_options_cls = fast::snapshot(m.attr("AttributesOptions"));
  fast::s_option_cls = fast::snapshot(m.attr("AttributeOption"));
  auto keep = [&m](const char* name) { return py::object(m.attr(name)).release().ptr(); };
  fast::o_re = keep("re");
  fast::o_re_compile = py::object(m.attr("re").attr("compile")).release().ptr();
  fast::o_re_findall = py::object(m.attr("re").attr("findall")).release().ptr();
  fast::o_deque = keep("deque");
  fast::o_copy = keep("copy");
  fast::o_CmdDict = keep("CmdDict");
  fast::o_AttributesOptions = keep("AttributesOptions");
  fast::o_AttributeOption = keep("AttributeOption");
  fast::o_merge_dict = keep("_merge_dict");
  fast::o_list_to_dict = keep("_list_to_dict");
  fast::o_keep_going = keep("keep_going");
  fast::s_slotnames = oc::intern("__slotnames__");
  fast::s_leaf_dict_name = oc::intern("leaf_dict");
  fast::s_items_name = oc::intern("items");
  fast::s_missing_name = oc::intern("__missing__");
  fast::s_getitem_name = oc::intern("__getitem__");
  fast::s_dict_getitem = PyDict_GetItemString(oc::type_dict(&PyDict_Type), "__getitem__");
  fast::s_empty_tuple = PyTuple_New(0);
  {
    // dict versions: a new dict gets a newer one, a change gives a newer one still
    py::dict d1, d2;
    uint64_t v1 = fast::version(d1.ptr()), v2 = fast::version(d2.ptr());
    d1["x"] = 1;
    fast::s_versions_work = v2 > v1 && fast::version(d1.ptr()) > v2;
  }
  for (int i = 0; i < 5; ++i) fast::s_method_names[i] = oc::intern(fast::kMethods[i]);
  fast::s_dict_items = PyDict_GetItemString(oc::type_dict(&PyDict_Type), "items");
}
