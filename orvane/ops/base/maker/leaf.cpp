// orvane.ops.base.maker: the Leaf's paths and sources. The branch records
// (AttributesOptions, AttributeOption), the Leaf's fields, path syntax,
// filters and source walk, and Leaf.make, which takes the fast copy path when
// it can and otherwise walks, builds and merges through the Leaf's methods.
#include "maker.hpp"

#include <utility>
#include <vector>

namespace maker {

// ---------------------------------------------------------------- branch records

py::object options_init(py::handle self, oc::Args&) {
  // A fresh list belongs to one collection alone. leaf_parse_multi_src holds on to this same list
  // while branches are added, so it must be changed in place and not replaced.
  py::setattr(self, "items", py::list());
  return py::none();
}

// Returns nothing, so a caller that needs the new record takes it as the last entry of items, as
// add_branches does to set its output.
py::object options_create_branch(py::handle self, oc::Args& a) {
  self.attr("items").attr("append")(g_AttributeOption()(oc::borrow(a[0].ptr()), oc::borrow(a[1].ptr())));
  return py::none();
}

// variables and key are parallel deques: entry i of one belongs to entry i of the other. Both
// start with one entry, and add_branches puts outer levels in front of it. The output stays None
// until the walk has a value.
py::object option_init(py::handle self, oc::Args& a) {
  // The one-element tuple keeps a name whole; a bare text "vrf" would be iterated into 'v', 'r',
  // 'f'.
  py::setattr(self, "variables", deque_of(py::make_tuple(oc::borrow(a[0].ptr()))));
  py::setattr(self, "key", deque_of(py::make_tuple(oc::borrow(a[1].ptr()))));
  py::setattr(self, "output", py::none());
  return py::none();
}

// ---------------------------------------------------------------- Leaf

std::string kwargs_text(py::handle kwargs) {
  // Sorting the names makes the text independent of the order the arguments were passed in:
  // vrf="red", af="v4" gives {'af':'v4','vrf':'red'}. With no arguments it is the empty text, not
  // "{}".
  if (length(kwargs) == 0) return "";
  py::list names = oc::steal(PySequence_List(kwargs.ptr()));
  names.attr("sort")();
  std::string out = "{";
  Py_ssize_t n = PyList_GET_SIZE(names.ptr());
  for (Py_ssize_t i = 0; i < n; ++i) {
    oc::poll_signals();
    py::handle name = PyList_GET_ITEM(names.ptr(), i);
    py::object value = oc::steal(PyObject_Format(kwargs[name].ptr(), py::str("").ptr()));
    out += "'" + std::string(py::str(name)) + "':'" + std::string(py::str(value)) + "'";
    out += (i + 1 < n) ? "," : "}";
  }
  return out;
}

// Stores src and dest as the texts given. leaf_normalize later turns them into deques of parts,
// the form that leaf_validate and leaf_make work on.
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
  // The test is on the exact type, so a subclass of str is refused too. It runs only while
  // assertions are on, and the fields set above stay set when it raises.
  if (oc::assertions_on() && Py_TYPE(src.ptr()) != &PyUnicode_Type) {
    raise_text(PyExc_AssertionError,
               format("'Leaf' 'src' needs to be a 'str'. {} is of type '{}'",
                      {src, type_of(src)}));
  }
  py::setattr(self, "dest", dest);
  py::setattr(self, "src", src);
  py::setattr(self, "parent", a[0]);
  py::setattr(self, "_made", py::bool_(false));
  // An empty or missing mapping is replaced by a new dict of the leaf's own; a filled one is kept
  // as the same object, not copied.
  py::setattr(self, "callables", oc::truth(a[8]) ? oc::borrow(a[8].ptr()) : py::object(py::dict()));
  if (oc::assertions_on() && Py_TYPE(dest.ptr()) != &PyUnicode_Type) {
    raise_text(PyExc_AssertionError,
               format("'Leaf' 'dest' needs to be a 'str'. {} is of type '{}'",
                      {dest, type_of(dest)}));
  }
  py::setattr(self, "attributes", a[5]);
  py::setattr(self, "action", a[9].is_none() ? oc::borrow(s_identity) : oc::borrow(a[9].ptr()));
  return py::none();
}

// Splits a path text into its parts. For "[a][(?P<x>.*)][b]" the pattern at position 4, 9
// characters long, is blanked out, the brackets become blanks, the pattern goes back to positions
// 4 to 12, and the split gives a, (?P<x>.*), b. The restoring works only because every replacement
// in between keeps the text's length.
py::object leaf_str_to_list(py::handle, oc::Args& a) {
  py::object re = g_re();
  py::str original = py::reinterpret_borrow<py::str>(a[0]);
  py::object s = original;
  // Protect regular-expression parts: blank them out, restore them later.
  std::vector<std::pair<py::object, py::object>> regs;
  // The match stops at the first ")". For a nested group such as (?P<x>(a|b)) the last ")"
  // therefore stays in the text, and it joins up again when the rest is put back in front of it.
  py::list found = oc::call_method(re, OC_STR("findall"), {OC_STR("\\(.*?\\)"), original});
  for (py::handle m : found) {
    oc::poll_signals();
    // The search runs on the text with earlier patterns already blanked, and the replacement below
    // is limited to one. A pattern that occurs twice is thus found at its second place the second
    // time.
    py::object pos = oc::call_method(s, OC_STR("find"), {m});
    regs.emplace_back(pos, oc::borrow(m.ptr()));
    py::object blank = oc::steal(PyNumber_Multiply(OC_STR(" "), py::int_(length(m)).ptr()));
    s = oc::call_method(s, OC_STR("replace"), {m, blank, py::int_(1)});
  }
  // Keys holding blanks: join them with "~" while splitting.
  py::dict joined_keys;
  py::list spaced = oc::call_method(re, OC_STR("findall"), {OC_STR("[\\w]+\\s+[\\w]+.*?]"), s});
  for (py::handle m : spaced) {
    oc::poll_signals();
    py::object key = oc::call_method(m, OC_STR("replace"), {OC_STR("]"), OC_STR("")});
    // One "~" for one blank keeps the length, so the saved positions still hold. "[oper status]"
    // is split as oper~status, and joined_keys turns it back into "oper status" at the end.
    py::object joined = oc::call_method(key, OC_STR("replace"), {OC_STR(" "), OC_STR("~")});
    joined_keys[joined] = key;
    s = oc::call_method(s, OC_STR("replace"), {key, joined});
  }
  s = oc::call_method(s, OC_STR("replace"), {OC_STR("["), OC_STR(" ")});
  s = oc::call_method(s, OC_STR("replace"), {OC_STR("]"), OC_STR(" ")});
  // This must come after the brackets are replaced, or brackets inside a pattern, such as [0-9],
  // would be lost.
  for (auto& r : regs) {
    oc::poll_signals();
    py::object pos = r.first;
    py::object end = oc::steal(PyNumber_Add(pos.ptr(), py::int_(length(r.second)).ptr()));
    py::object head = oc::steal(PySequence_GetSlice(s.ptr(), 0, pos.cast<Py_ssize_t>()));
    py::object tail = oc::steal(PyObject_GetItem(
        s.ptr(), oc::steal(PySlice_New(end.ptr(), Py_None, Py_None)).ptr()));
    s = head + r.second + tail;
  }
  py::list pieces = oc::call_method(s, OC_STR("split"));
  py::list parts;
  for (py::handle p : pieces) {
    oc::poll_signals();
    // A null result means either no such entry or a failed lookup; only the error indicator tells
    // them apart.
    PyObject* mapped = PyDict_GetItemWithError(joined_keys.ptr(), p.ptr());
    if (!mapped && PyErr_Occurred()) throw py::error_already_set();
    parts.append(mapped ? oc::borrow(mapped) : oc::borrow(p.ptr()));
  }
  return deque_of(parts);
}

// Must run once, before leaf_validate and leaf_make: it replaces the src and dest texts with
// deques, and a second run would hand those deques to a splitter that expects text.
py::object leaf_normalize(py::handle self, oc::Args& a) {
  oc::setattr(self, OC_STR("_made"), Py_True);
  for (PyObject* name : {OC_STR("src"), OC_STR("dest")}) {
    oc::setattr(self, name, oc::call_method(self, OC_STR("_str_to_list"), {oc::getattr(self, name)}));
  }
  py::handle callables = a[0];
  if (oc::truth(callables)) {
    // The mapping passed in is itself updated and then kept by the leaf. On a shared name the
    // leaf's own callable wins, and the caller sees the change.
    callables.attr("update")(self.attr("callables"));
    py::setattr(self, "callables", callables);
  }
  return py::none();
}

py::object leaf_get_regex_groups(py::handle, oc::Args& a) {
  py::set groups;
  for (py::handle item : py::reinterpret_borrow<py::iterable>(a[0])) {
    oc::poll_signals();
    // Literals and unnamed patterns such as (.*) add no group. leaf_make subtracts the set for
    // dest from the set for src.
    if (!starts(item, "(?P")) continue;
    py::object pattern = compile_part(item, PyExc_ValueError, "'{}' is not a valid regex expression");
    groups.add(first_group(pattern));
  }
  return groups;
}

// Compares the leaf's dest with the wanted attributes, part by part. Gives True when there is no
// filter, a text for the first filter that fits, and None when none fits. The text can be empty,
// which is not the same as None. It also narrows dest and src: with dest info, vrf, (?P<vrf>.*),
// state and filter info[vrf][red], the pattern is replaced by red in both.
py::object leaf_validate(py::handle self, oc::Args&) {
  py::list structure;
  py::object attributes = self.attr("attributes");
  if (attributes.is_none() || !oc::truth(attributes)) return py::bool_(true);
  py::object parent = self.attr("parent");
  py::object callables = self.attr("callables");
  for (py::handle filter : attributes) {
    oc::poll_signals();
    py::object fparts = oc::steal(PySequence_List(self.attr("_str_to_list")(filter).ptr()));
    py::object dest = self.attr("dest");
    Py_ssize_t nf = PyList_GET_SIZE(fparts.ptr());
    Py_ssize_t nd = length(dest);
    // Only the common length is compared, so a filter shorter than dest selects everything below
    // it. One that is longer is turned down after the loop.
    Py_ssize_t n = nf < nd ? nf : nd;
    bool failed = false;
    for (Py_ssize_t i = 0; i < n && !failed; ++i) {
      oc::poll_signals();
      py::object F = oc::borrow(PyList_GET_ITEM(fparts.ptr(), i));
      py::object D = dest[py::int_(i)];
      if (starts(D, "{")) D = D.attr("format")(py::arg("self") = parent);
      // Equality is tested before any pattern is compiled, so a filter that repeats dest's own
      // pattern fits and leaves that pattern in place.
      bool eq = equal(F, D);
      if (eq) {
        structure.append(py::str("[") + F + py::str("]"));
        continue;
      }
      if (starts(F, "(")) {
        py::object pattern = compile_part(F, PyExc_ValueError, "'{}' is not a valid regex expression");
        if (starts(D, "(")) {
          // Two different patterns are not matched against each other; only the catch-all (.*),
          // spelled exactly so, is accepted over another pattern.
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
          // Writing the literal into dest, and below into src, makes the later walk look up this
          // one key instead of trying the pattern on all of them.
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
          // A part such as (?P<x>{fn}) leaves the choice to a callable, so its pattern cannot
          // judge the filter. It passes, with dest unchanged, if it has exactly one placeholder
          // and callables knows that name.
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

// output[key]; an ordinary failure becomes type(fmt.format(key, output))
// raised while handling it.
py::object item_or_raise(py::handle output, py::handle key, PyObject* type, const char* fmt) {
  PyObject* v = PyObject_GetItem(output.ptr(), key.ptr());
  if (!v) {
    py::error_already_set e;
    // KeyboardInterrupt and its like pass through unchanged, so a stop request is not turned into
    // a lookup error.
    if (!ordinary(e)) throw e;
    raise_in(e, type, format(fmt, {key, output}));
  }
  return oc::steal(v);
}

// Follows src through output one part at a time. Literals and {self...} parts are lookups; the
// first pattern hands over to leaf_parse_multi_src, which calls back here for the remaining parts
// of each chosen entry. The result is a plain value if src has no pattern, otherwise a collection
// of branches.
py::object leaf_parse_single_src(py::handle self, oc::Args& a) {
  py::object output = oc::borrow(a[0].ptr());
  py::handle src = a[1];
  py::object option = oc::borrow(a[2].ptr());
  if (length(src) == 0) return output;
  // The walk pops from a copy, since add_branches passes the same src for one entry after another.
  // At any pattern, rest holds just the parts behind it.
  py::object rest = deque_of(src);
  py::object parts = oc::steal(PySequence_List(src.ptr()));
  for (py::handle part : parts) {
    oc::poll_signals();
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
      // The result of format is text: an attribute holding 10 looks up the key "10", not the
      // number 10.
      py::object key = oc::borrow(part.ptr()).attr("format")(py::arg("self") = self.attr("parent"));
      output = item_or_raise(output, key, PyExc_KeyError, "{} is not a valid key for {}");
      continue;
    }
    output = item_or_raise(output, part, PyExc_NameError, "Cannot find '{}' in '{}'");
  }
  return output;
}

// The entries of `items` whose key the pattern (or the callable the part
// names) chooses, each walked further along `src` into `collection`'s
// `branches`. Returns how many of them ended in a value here.
long add_branches(py::handle self, py::handle item, py::handle pattern, py::handle var,
                  py::handle items, py::handle single, py::handle src, py::handle option,
                  py::handle collection, py::handle branches) {
  // For {"1": {"state": "up"}, "2": {}} with the pattern (?P<id>.*) followed by state, key 1
  // yields a branch with output "up", key 2 fails its lookup and is left out, and the count is 1.
  long amount = 0;
  py::list refs = placeholders(item);
  bool by_callable = PyList_GET_SIZE(refs.ptr()) == 1;
  py::object fn;
  if (by_callable) {
    fn = callable_named(self.attr("callables"), PyList_GET_ITEM(refs.ptr(), 0));
  }
  py::object match = pattern.attr("match");
  py::object options_cls = g_AttributesOptions();
  for (py::handle kv : items) {
    oc::poll_signals();
    py::object key = kv[py::int_(0)], value = kv[py::int_(1)];
    py::object chosen;
    if (by_callable) {
      // The callable's result becomes the branch's key, so it can rename an entry as well as
      // refuse it with None. In the pattern case the key is matched as text but kept with its own
      // type.
      chosen = fn(key);
    } else {
      py::object text = oc::steal(PyObject_Str(key.ptr()));
      chosen = match(text).is_none() ? py::object(py::none()) : key;
    }
    if (chosen.is_none()) continue;
    py::object sub;
    try {
      sub = single(value, py::arg("src") = oc::borrow(src.ptr()),
                   py::arg("option") = oc::borrow(option.ptr()));
    } catch (py::error_already_set& e) {
      // A ValueError, such as a bad pattern or a missing callable, ends the whole walk. Lookup
      // failures arrive as KeyError or NameError and only drop this entry.
      if (e.matches(PyExc_ValueError) || !ordinary(e)) throw;
      continue;
    }
    if (oc::check(PyObject_IsInstance(sub.ptr(), options_cls.ptr()))) {
      py::object inner = oc::getattr(sub, OC_STR("items"));
      for (py::handle branch : inner) {
        oc::poll_signals();
        // The branches come from a deeper pattern, so this level goes in front: a branch nbr=n1
        // found under vrf=red ends with variables vrf, nbr and key red, n1. They are not added to
        // amount.
        oc::getattr(branch, OC_STR("variables")).attr("appendleft")(var);
        oc::getattr(branch, OC_STR("key")).attr("appendleft")(chosen);
        branches.attr("append")(branch);
      }
    } else {
      collection.attr("create_branch")(var, chosen);
      py::setattr(branches[py::int_(-1)], "output", sub);
      ++amount;
    }
  }
  return amount;
}

// Needs monitor_groups on the leaf, which leaf_make sets before the walk, whenever output is a
// mapping.
py::object leaf_parse_multi_src(py::handle self, oc::Args& a) {
  py::handle item = a[0], output = a[1], src = a[2], option = a[3];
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
    // not a mapping: the value itself is the branch's key
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
    // Both a missing items attribute and an items() call that raises end up here; the error is
    // cleared before more Python calls are made.
    PyErr_Clear();
    py::object key = single(oc::borrow(output.ptr()), oc::borrow(src.ptr()));
    collection.attr("create_branch")(var, key);
    py::setattr(branches[py::int_(-1)], "output", oc::borrow(s_remove));
    return collection;
  }

  long amount = add_branches(self, item, pattern, var, items, single, src, option, collection,
                                branches);
  py::object monitor = self.attr("monitor_groups");
  bool monitored = has(monitor, var);
  Py_ssize_t nb = length(branches);
  // A group in src but not in dest cannot keep its values apart, so two keys that both end in a
  // value here raise InvalidDest. Branches from a deeper pattern leave amount at 0 and do not
  // raise at this level.
  if (monitored && amount > 1 && nb > 1) {
    oc::raise_exc(g_InvalidDest()(format(
        "'{0}' was not provided in 'dest' but was provided in 'src'. This is only valid if "
        "'{0}' only returned one branch of value, but it has {1} branches",
        {var, py::int_(nb)})));
  }
  return collection;
}

// ---------------------------------------------------------------- Leaf.make

py::object leaf_make(py::handle self, oc::Args&) {
  bool committing = false;
  try {
    bool done = fast::run(self, committing);
    // The fast path can give up with a Python error still set, which would disturb the calls
    // below.
    PyErr_Clear();
    if (done) return py::none();
  } catch (py::error_already_set&) {
    // Before storing starts, an error only means that the general path runs and reports its own
    // result. After that the parent may have changed, so the error must reach the caller.
    if (committing) throw;
  }
  py::object src = self.attr("src"), dest = self.attr("dest");
  py::object src_groups = self.attr("_get_regex_groups")(src);
  py::object dest_groups = self.attr("_get_regex_groups")(dest);
  py::setattr(self, "monitor_groups", oc::steal(PyNumber_Subtract(src_groups.ptr(), dest_groups.ptr())));
  py::object found = self.attr("_parse_single_src")(self.attr("output"), src);
  // The first part of dest names the attribute on the parent and the others shape the value.
  // Popping from a copy leaves the leaf's dest whole.
  py::object rest = deque_of(dest);
  py::object name = rest.attr("popleft")();
  py::object value = self.attr("_build_dest")(py::arg("dest") = rest, py::arg("output") = found);
  py::object parent = self.attr("parent");
  py::object current = attr_unless_failing(parent, name);
  // An attribute whose reading fails with any ordinary exception counts as absent and is simply
  // set.
  if (!current) {
    py::setattr(parent, name, value);
    self.attr("_keys").attr("append")(name);
    return py::none();
  }
  // Text over text replaces the old value, and the name is not appended to _keys again. Any other
  // pair must be two dicts to be merged.
  if (is_str(value) && is_str(current)) {
    py::setattr(parent, name, value);
    return py::none();
  }
  if (!is_dict(current)) {
    raise_text(PyExc_ValueError,
               format("'{}' cannot be merged as it is not a dictionary but of type '{}'.",
                      {current, type_of(current)}));
  }
  if (!is_dict(value)) {
    raise_text(PyExc_ValueError,
               format("'{}' cannot be merged as it is not a dictionary but of type '{}'.",
                      {value, type_of(value)}));
  }
  try {
    // Merging into a deep copy leaves the parent's present value untouched if the merge fails
    // halfway; the copy is stored only once it is complete.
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

}  // namespace maker
