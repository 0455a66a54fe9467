// orvane.conf.base.attributes: AttributesHelper, the selection of
// attributes of a source object (and of the objects nested in it) that a
// configuration builder may use: the selection's internal form, the value
// and namespace reads, the walks over sequence and mapping attributes, and
// AttributesHelper2. Its formatting methods are in formatter.cpp.
#include "attributes.hpp"

#include <string>

namespace attributes {

namespace {

PyObject* g_helper_cls = nullptr;  // AttributesHelper

// A new AttributesHelper of this module for `obj` and a raw selection.
py::object new_helper(py::handle obj, py::handle spec) {
  // The class comes from g_AttributesHelper and not from the type of the calling helper, so
  // helpers for nested objects are plain AttributesHelper objects even when the walk started from
  // an AttributesHelper2. The raw selection is normalized by the constructor, one nesting level at
  // a time.
  py::dict kw;
  kw["obj"] = obj;
  kw["attributes"] = spec;
  return oc::steal(PyObject_Call(g_AttributesHelper.get().ptr(), py::tuple().ptr(), kw.ptr()));
}

// Default factory of a "*" entry: returns the entry's value.
PyObject* star_default(PyObject* value, PyObject*) { return Py_NewRef(value); }
// The value of the entry travels as the `self` of the builtin function made from this definition,
// which is why the function needs no arguments. The definition has to be static because the
// function object keeps a pointer to it.
PyMethodDef star_default_def = {"star_default", star_default, METH_NOARGS,
                                "The value of the \"*\" entry."};

py::object ah_init(py::handle self, oc::Args& a) {
  // `obj` must be stored before `_create_attributes` runs, since that method compares self.obj
  // with the object of a helper passed as selection. The conversion is called as a method so that
  // the override in AttributesHelper2 takes effect.
  oc::setattr(self, s_obj, a.raw(0));
  py::object conv = oc::call_method(self, s_create_attributes, {a.raw(1)});
  oc::setattr(self, s_attributes, conv);
  return py::none();
}

// Turns a selection into None (no restriction) or a new mapping from name to raw sub-selection.
// Shorthand forms are rewritten into a dict and sent back through `_create_attributes`, so they
// end in the mapping branch, where "*" is handled. Sub-selections stay raw until a helper is built
// for the nested object. `check_obj` asks that a helper given as selection belongs to the same
// object as self.
py::object create_attributes(py::handle self, py::handle spec, bool check_obj) {
  if (spec.is_none()) return py::none();
  if (oc::isinstance(spec, g_AttributesHelper.get())) {
    // The objects are compared by identity, not equality. A helper whose obj is None is bound to
    // no object, and its selection is accepted for self.
    if (check_obj) {
      py::object other = oc::getattr(spec, s_obj);
      if (!other.is_none() && other.ptr() != oc::getattr(self, s_obj).ptr()) {
        std::string cls = oc::type_name(Py_TYPE(self.ptr()));
        oc::raise(PyExc_ValueError, "Instantiating " + cls + " for a different object!");
      }
    }
    // A shallow copy gives the new helper its own top level, which matters because mapping_keys
    // rewrites a selection in place.
    return g_copy().attr("copy")(oc::getattr(spec, s_attributes));
  }
  auto again = [&](py::handle d) {
    return oc::call_method(self, s_create_attributes, {d});
  };
  // Strings are tested before sequences because a str is a Sequence as well. Splitting once keeps
  // the rest of the path for the next level: "a__b__c" becomes {"a": "b__c"}, and the helper built
  // for the value of `a` later turns "b__c" into {"b": "c"}. A name without "__" maps to None,
  // which leaves its value unrestricted.
  if (PyUnicode_Check(spec.ptr())) {
    py::list parts = spec.attr("split")("__", 1);
    py::dict d;
    d[parts[0]] = parts.size() > 1 ? py::object(parts[1]) : py::object(py::none());
    return again(d);
  }
  if (oc::isinstance(spec, g_Sequence.get())) {
    // An empty sequence selects nothing, in contrast to None, which selects everything.
    if (!oc::truth(spec)) return py::dict();
    py::object keys = oc::steal(PySequence_GetItem(spec.ptr(), 0));
    Py_ssize_t n = PyObject_Length(spec.ptr());
    if (n < 0) throw py::error_already_set();
    py::object sub = py::none();
    // The first item names one attribute or several, and the remaining items form the path below
    // each of them. With ("a", "b", "c") the result is {"a": ("b", "c")}; with (("a", "b"), "c")
    // it is {"a": ("c",), "b": ("c",)}; with ("a",) the sub-selection stays None.
    if (n > 1) {  // spec[1:]
      py::object from_one = oc::steal(PySlice_New(py::int_(1).ptr(), nullptr, nullptr));
      sub = oc::steal(PyObject_GetItem(spec.ptr(), from_one.ptr()));
    }
    py::dict d;
    // A string key must not be walked as a sequence, or "ab" would select the attributes `a` and
    // `b`.
    if (!PyUnicode_Check(keys.ptr()) &&
        oc::isinstance(keys, g_Sequence.get())) {
      for (py::handle k : keys) {
        oc::poll_signals();
        d[k] = sub;
      }
    } else {
      d[keys] = sub;
    }
    return again(d);
  }
  if (oc::isinstance(spec, g_Mapping.get())) {
    // A "*" entry becomes the default of a defaultdict: {"*": "x", "a": "y"} keeps "a" -> "y" and
    // answers "x" when another key is subscripted. That default serves subscript reads such as the
    // one in sub_lookup; a containment test or get() sees just the explicit entries. The "*" key
    // itself is removed so that later walks over the items do not take it for a name.
    if (oc::check(PySequence_Contains(spec.ptr(), s_star))) {
      py::object star = oc::steal(PyObject_GetItem(spec.ptr(), s_star));
      py::object factory = oc::steal(PyCFunction_NewEx(&star_default_def, star.ptr(), nullptr));
      py::object d = g_defaultdict()(factory, spec);
      oc::check(PyObject_DelItem(d.ptr(), s_star));
      return d;
    }
    // The copy is shallow: adding or removing names in it leaves the caller's mapping alone, while
    // nested selections are still shared with it.
    return g_copy().attr("copy")(spec);
  }
  // A value that is no helper, string, sequence or mapping is taken as a single key with an
  // unrestricted value, so 5 gives {5: None}.
  py::dict d;
  d[spec] = py::none();
  return d;
}

py::object ah_create_attributes(py::handle self, oc::Args& a) {
  return create_attributes(self, a[0], true);
}
// Passing false skips the identity test on the source objects, so the selection of a helper made
// for another object is copied like one made for the same object.
py::object ah2_create_attributes(py::handle self, oc::Args& a) {
  return create_attributes(self, a[0], false);
}

}  // namespace

// ------------------------------------------------------------ selection

// value_generator: s[0] self, s[1] name, s[2] force, s[3] default, s[4] inherited
PyObject* select_value(py::handle self, py::handle name, py::handle force, py::handle dflt,
                       py::handle inh, const FieldContext* ctx) {
  // A negative `debug` in the context means the caller has not settled the debug state, and
  // debug_on() is asked instead.
  bool on = ctx && ctx->debug >= 0 ? ctx->debug : debug_on();
  if (on)
    emit("value_generator(name=%r, force=%r, default=%r,                   inherited=%r)", name,
         force, dflt ? dflt : g_marker.get(), inh);
  // `force` skips the selection test altogether. Otherwise a selection of None admits all names
  // and a mapping admits the names it contains. Returning nullptr without an error means that
  // nothing is selected.
  if (force.ptr() == Py_False || !oc::truth(force)) {
    py::object allowed = ctx && ctx->attributes ? ctx->attributes : oc::getattr(self, s_attributes);
    if (!allowed.is_none() && !oc::check(PySequence_Contains(allowed.ptr(), name.ptr())))
      return nullptr;
  }
  py::object obj = ctx && ctx->obj ? ctx->obj : oc::getattr(self, s_obj);
  // A missing attribute counts as None and may still be replaced by the default below. Errors
  // other than AttributeError are passed on.
  PyObject* v = PyObject_GetAttr(obj.ptr(), name.ptr());
  py::object value;
  if (!v) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    value = py::none();
  } else {
    value = oc::steal(v);
    // The filter compares the result of obj.isinherited(name) by identity, so `inherited` has to
    // be True or False itself; 1 would not match. A mismatch ends the read even when a default was
    // given. For a missing attribute the filter is not consulted.
    if (!inh.is_none()) {
      py::object r = oc::call_method(obj, s_isinherited, {name});
      if (r.ptr() != inh.ptr()) return nullptr;
    }
  }
  // None is treated as "no value". The marker, or no default at all, then yields nothing, whereas
  // an explicit default of None differs from the marker and is yielded.
  if (value.is_none()) {
    if (!dflt || dflt.ptr() == g_marker.get().ptr()) return nullptr;
    value = py::reinterpret_borrow<py::object>(dflt);
  }
  if (on) emit("  yield: %r", value);
  return value.release().ptr();
}

PyObject* first_of(py::handle gen) {
  // Takes one item and abandons the generator. The result is a new reference, or nullptr when the
  // generator is empty; an error raised while producing the item is thrown, so callers can read
  // nullptr as "nothing".
  py::object it = oc::steal(PyObject_GetIter(gen.ptr()));
  PyObject* r = PyIter_Next(it.ptr());
  if (!r && PyErr_Occurred()) throw py::error_already_set();
  return r;
}

namespace {

PyObject* value_step(Gen* g) {
  // The first call sees phase 0 and does the read; later calls see a positive phase and end the
  // generator. The attribute is thus read on the first iteration, not when value_generator is
  // called.
  if (g->phase++) return nullptr;
  return select_value(g->s[0], g->s[1], g->s[2], g->s[3], g->s[4]);
}

py::object ah_value_generator(py::handle self, oc::Args& a) {
  return make_gen(value_step, {self, a[0], a[1], a[2], a[3]});
}

py::object ah_value(py::handle self, oc::Args& a) {
  // Looking the generator up on self lets a subclass that overrides value_generator change value()
  // too. None is returned both when nothing was yielded and when None was.
  py::object gen = oc::steal(PyObject_Call(oc::getattr(self, s_value_generator).ptr(),
                                           a.varargs().ptr(), a.varkw().ptr()));
  PyObject* r = first_of(gen);
  return r ? oc::steal(r) : py::none();
}

// Call self.<method>(name, force=..., inherited=...).
py::object call_named(py::handle self, PyObject* method, py::handle name, py::handle force,
                      py::handle inherited) {
  py::dict kw;
  kw["force"] = force;
  kw["inherited"] = inherited;
  return oc::steal(
      PyObject_Call(oc::getattr(self, method).ptr(), py::make_tuple(name).ptr(), kw.ptr()));
}

// namespace_generator: s[0] self, s[1] name, s[2] force, s[3] inherited, s[4] values
PyObject* namespace_step(Gen* g) {
  py::handle self = g->s[0], name = g->s[1];
  // The inner generator is created on the first step and kept in s[4], so later steps continue
  // where it stopped.
  if (g->phase == 0) {
    g->phase = 1;
    trace("namespace_generator(name=%r, force=%r, inherited=%r)", name, g->s[2], g->s[3]);
    py::object gen = call_named(self, s_value_generator, name, g->s[2], g->s[3]);
    g->s[4] = oc::check(PyObject_GetIter(gen.ptr()));
  }
  PyObject* v = PyIter_Next(g->s[4]);
  if (!v) return nullptr;
  py::object value = oc::steal(v);
  py::object allowed = oc::getattr(self, s_attributes);
  // An unrestricted helper hands down None, leaving the nested helper unrestricted as well. The
  // same happens for a forced name outside the selection: with {"a": "b"}, name "c" and
  // force=True, get("c") answers None, so the helper for the value of `c` is a wildcard.
  py::object sub = allowed.is_none() ? py::object(py::none())
                                     : oc::call_method(allowed, s_get, {name});
  py::object helper = new_helper(value, sub);
  trace("  yield: %r, %r", value, helper);
  return py::make_tuple(value, helper).release().ptr();
}

py::object ah_namespace_generator(py::handle self, oc::Args& a) {
  return make_gen(namespace_step, {self, a[0], a[1], a[2]});
}

py::object ah_namespace(py::handle self, oc::Args& a) {
  trace("namespace(name=%r, force=%r, inherited=%r)", a[0], a[1], a[2]);
  py::object gen = call_named(self, s_namespace_generator, a[0], a[1], a[2]);
  PyObject* r = first_of(gen);
  if (!r) return py::make_tuple(py::none(), py::none());
  py::object pair = oc::steal(r);
  // An overriding namespace_generator may yield some other iterable, so the item is turned into a
  // tuple and its length checked before the two parts are taken out.
  py::object seq = oc::steal(PySequence_Tuple(pair.ptr()));
  if (PyTuple_GET_SIZE(seq.ptr()) != 2) oc::raise(PyExc_ValueError, "expected a pair");
  return py::make_tuple(oc::borrow(PyTuple_GET_ITEM(seq.ptr(), 0)),
                        oc::borrow(PyTuple_GET_ITEM(seq.ptr(), 1)));
}

py::object ah_iswildcard(py::handle self) {
  // An empty selection is not a wildcard, and neither is one made from "*": both are mappings, not
  // None.
  return py::bool_(oc::getattr(self, s_attributes).is_none());
}

py::object ah_eq(py::handle self, oc::Args& a) {
  if (!oc::isinstance(a.raw(0), g_AttributesHelper.get()))
    return oc::borrow(Py_NotImplemented);
  // Two helpers are equal when they serve the very same object and their selections compare equal;
  // equal but distinct objects do not count. For an operand of another type NotImplemented lets
  // Python try that operand's own comparison.
  if (oc::getattr(self, s_obj).ptr() != oc::getattr(a[0], s_obj).ptr()) return py::bool_(false);
  return oc::steal(PyObject_RichCompare(oc::getattr(self, s_attributes).ptr(),
                                        oc::getattr(a[0], s_attributes).ptr(), Py_EQ));
}

py::object ah_repr(py::handle self, oc::Args&) {
  return oc::steal(
      PyUnicode_FromFormat("%s(obj=%R, attributes=%R)", oc::type_name(Py_TYPE(self.ptr())),
                           oc::getattr(self, s_obj).ptr(), oc::getattr(self, s_attributes).ptr()));
}

// The sub-selection of a namespace helper: its attributes, or a default
// dict answering None for everything.
py::object sub_selection(py::handle helper) {
  py::object sub = oc::getattr(helper, s_attributes);
  if (!sub.is_none()) return sub;
  return g_defaultdict()(oc::borrow((PyObject*)Py_TYPE(Py_None)));
}

// sub[key] -> new ref; nullptr without error on KeyError.
PyObject* sub_lookup(py::handle sub, py::handle key) {
  // With a defaultdict a missing key is not an error: the default is stored and returned. Other
  // failures, such as the TypeError for an unhashable element, are thrown.
  PyObject* r = PyObject_GetItem(sub.ptr(), key.ptr());
  if (!r && PyErr_ExceptionMatches(PyExc_KeyError)) PyErr_Clear();
  if (!r && PyErr_Occurred()) throw py::error_already_set();
  return r;
}

// The value of the first entry k of `sub` with cmp(x, k) true; nullptr
// when none does or anything raises.
PyObject* cmp_match(py::handle cmp, py::handle sub, py::handle x) {
  // Entries are tried in the order of items(), and the first match wins. With cmp=isinstance,
  // sub={int: "a"} and x=5, isinstance(5, int) is true and the result is "a". A failing comparison
  // ends the search instead of moving on to the next entry.
  PyObject* items = PyObject_CallMethodNoArgs(sub.ptr(), s_items);
  PyObject* it = items ? PyObject_GetIter(items) : nullptr;
  Py_XDECREF(items);
  PyObject* found = nullptr;
  while (it && !found) {
    PyObject* kv = PyIter_Next(it);
    if (!kv) break;
    PyObject* k = PySequence_GetItem(kv, 0);
    PyObject* r = k ? PyObject_CallFunctionObjArgs(cmp.ptr(), x.ptr(), k, nullptr) : nullptr;
    int truth = r ? PyObject_IsTrue(r) : -1;
    if (truth > 0) found = PySequence_GetItem(kv, 1);
    Py_XDECREF(r);
    Py_XDECREF(k);
    Py_DECREF(kv);
    if (truth < 0) break;
  }
  Py_XDECREF(it);
  PyErr_Clear();
  return found;
}

// Sort `items` unless sort is False. The sort runs on a copy, so a failure
// (discarded) leaves the order as it was.
void maybe_sort(py::list& items, py::handle sort, py::handle key_when_true) {
  // The identity tests give `sort` three meanings: False keeps the order, True uses the caller's
  // key, and anything else is passed as the key itself. None is therefore a request for natural
  // order, not for no sorting.
  if (sort.ptr() == Py_False) return;
  py::dict kw;
  kw["key"] = sort.ptr() == Py_True ? key_when_true : sort;
  // The function is looked up once, and its reference is kept for the life of the process.
  static PyObject* sorted_fn = oc::import_attr("builtins", "sorted").release().ptr();
  PyObject* sorted = PyObject_Call(sorted_fn, py::make_tuple(items).ptr(), kw.ptr());
  if (sorted) {
    items = py::reinterpret_steal<py::list>(sorted);
  } else {
    PyErr_Clear();
  }
}

// Shared walk state: s[0] self, s[1] name, s[2] wanted, s[3] cmp, s[4] force,
// s[5] inherited, s[6] sort, s[7] namespace iterator, s[8] element/key list,
// s[9] sub-selection, s[10] mapping (mapping_items)
enum WalkKind { WALK_SEQUENCE, WALK_MAPPING };

// The selected elements of a sequence attribute, in order (sorted as `sort` asks).
py::list sequence_elements(py::handle name, py::handle value, py::handle wanted, py::handle sub,
                           py::handle sort) {
  if (!oc::isinstance(value, g_Iterable.get()))
    oc::raise_arg(PyExc_ValueError,
                  py::str("attribute {} is not iterable: {!r}").attr("format")(name, value));
  py::list list;
  // An absent `wanted` leaves the handle empty and takes all elements, while an empty `wanted`
  // builds an empty set and takes none. The set is a filter and nothing more: order and repeats
  // come from the attribute, so [3, 1, 3] with wanted [3] gives [3, 3].
  py::object want = wanted.is_none() ? py::object() : oc::steal(PySet_New(wanted.ptr()));
  for (py::handle e : value) {
    oc::poll_signals();
    if (!want || oc::check(PySequence_Contains(want.ptr(), e.ptr()))) list.append(e);
  }
  trace("  values = %r", list);
  trace("  allowed_sub_attributes = %r", sub);
  maybe_sort(list, sort, py::none());
  return list;
}

// The keys of a mapping attribute to walk: the mapping's (or the caller's)
// order, each key once, sanitized as the mapping sanitizes its keys (and the
// keys of the sub-selection `sub` with them), sorted as `sort` asks.
py::list mapping_keys(py::handle name, py::handle value, py::handle wanted, py::handle sub,
                      py::handle sort) {
  if (!oc::isinstance(value, g_Mapping.get()))
    oc::raise_arg(PyExc_ValueError,
                  py::str("attribute {} is not a mapping: {!r}").attr("format")(name, value));
  // `sanitize_key` is optional on the mapping; a missing or false one turns sanitizing off.
  PyObject* sk = nullptr;
  if (oc::lookup_attr(value.ptr(), s_sanitize_key, &sk) < 0) throw py::error_already_set();
  py::object san = sk ? oc::steal(sk) : py::object(py::none());
  bool sanitize = oc::truth(san);
  // An ordered set: the mapping's (or the caller's) order, each key once.
  py::dict keys;
  if (wanted.is_none()) {
    py::object ks = oc::call_method(value, s_keys);
    for (py::handle k : ks) {
      oc::poll_signals();
      keys[k] = py::none();
    }
  } else {
    for (py::handle k : wanted) {
      oc::poll_signals();
      // Keys given by the caller are sanitized before they enter the dict, so two spellings of one
      // key collapse into one. The mapping's own keys are taken as they are. A wanted key that the
      // mapping lacks stays in the list and is dropped later by walk_step.
      py::object key = sanitize ? oc::call(san, {k}) : oc::borrow(k.ptr());
      keys[key] = py::none();
    }
  }
  py::list list;
  for (auto kv : keys) {
    oc::poll_signals();
    list.append(kv.first);
  }
  trace("  keys = %r", list);
  if (sanitize) {
    // The items are copied to a list first, since clearing `sub` would empty a view of them. When
    // two keys sanitize to the same key, the later entry wins. Clearing a defaultdict keeps its
    // factory, so the "*" default survives the rewrite.
    py::list entries = oc::steal(PySequence_List(oc::getattr(sub, s_items)().ptr()));
    oc::call_method(sub, OC_STR("clear"));
    for (py::handle kv : entries) {
      oc::poll_signals();
      py::object k = oc::steal(
          PyObject_CallOneArg(san.ptr(), oc::steal(PySequence_GetItem(kv.ptr(), 0)).ptr()));
      oc::check(
          PyObject_SetItem(sub.ptr(), k.ptr(), oc::steal(PySequence_GetItem(kv.ptr(), 1)).ptr()));
    }
  }
  trace("  allowed_sub_attributes = %r", sub);
  // For True the mapping may supply its own `sort_key`; without one the keys are sorted in natural
  // order. If reading `sort_key` fails, the error is dropped and the keys stay unsorted.
  if (sort.ptr() == Py_True) {
    PyObject* sort_key = nullptr;
    if (oc::lookup_attr(value.ptr(), s_sort_key, &sort_key) < 0) {
      PyErr_Clear();
    } else {
      py::object skey = sort_key ? oc::steal(sort_key) : py::object(py::none());
      maybe_sort(list, sort, skey);
    }
  } else {
    maybe_sort(list, sort, py::none());  // sort is the key function (or False)
  }
  return list;
}

// Prepare the list for the next (value, helper) pair; false at the end.
bool walk_next_pair(Gen* g, WalkKind kind) {
  PyObject* pair = PyIter_Next(g->s[7]);
  if (!pair) {
    if (PyErr_Occurred()) throw py::error_already_set();
    return false;
  }
  py::object p = oc::steal(pair);
  py::object value = oc::steal(PySequence_GetItem(pair, 0));
  py::object helper = oc::steal(PySequence_GetItem(pair, 1));
  py::handle name = g->s[1], wanted = g->s[2], sort = g->s[6];
  py::object sub = sub_selection(helper);
  py::list list;
  if (kind == WALK_SEQUENCE) {
    list = sequence_elements(name, value, wanted, sub, sort);
  } else {
    list = mapping_keys(name, value, wanted, sub, sort);
    // walk_step reads the values from this mapping, so the slot has to change together with the
    // key list and the sub-selection. release() hands the reference to the slot, and Py_XSETREF
    // drops the one from the previous pair.
    Py_XSETREF(g->s[10], value.release().ptr());
  }
  Py_XSETREF(g->s[8], list.release().ptr());
  Py_XSETREF(g->s[9], sub.release().ptr());
  g->pos = 0;
  return true;
}

// Drives both walks. With attributes {"m": {"k1": "x"}} and m = {"k1": v1, "k2": v2},
// mapping_items("m") gets the sub-selection {"k1": "x"}, yields ("k1", v1, helper for v1
// restricted to x), and skips "k2" because it has no entry and no cmp is given.
PyObject* walk_step(Gen* g, WalkKind kind) {
  if (g->phase == 0) {
    g->phase = 1;
    trace(
        kind == WALK_SEQUENCE
            ? "sequence_values(name=%r, values=%r, force=%r,                   inherited=%r, "
              "sort=%r)"
            : "mapping_items(name=%r, keys=%r, force=%r,                   inherited=%r, sort=%r)",
        g->s[1], g->s[2], g->s[4], g->s[5], g->s[6]);
    py::object gen = call_named(g->s[0], s_namespace_generator, g->s[1], g->s[4], g->s[5]);
    g->s[7] = oc::check(PyObject_GetIter(gen.ptr()));
  }
  while (true) {
    // Going back to the loop test after loading a pair also handles an empty list, which leads
    // straight to the next pair.
    if (!g->s[8] || g->pos >= PyList_GET_SIZE(g->s[8])) {
      if (!walk_next_pair(g, kind)) return nullptr;
      continue;
    }
    // The element gets its own reference because the lookups and comparisons below can run Python
    // code.
    py::object elem = oc::borrow(PyList_GET_ITEM(g->s[8], g->pos++));
    py::handle sub = g->s[9], cmp = g->s[3];
    py::object item;  // the mapping's value
    if (kind == WALK_MAPPING) {
      // Values are read when their turn comes, so a key that is missing or was deleted during the
      // walk is skipped.
      PyObject* v = PyObject_GetItem(g->s[10], elem.ptr());
      if (!v) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
        PyErr_Clear();
        continue;
      }
      item = oc::steal(v);
    }
    PyObject* spec = sub_lookup(sub, elem);
    if (!spec) {
      if (cmp.is_none()) continue;
      // The comparison is the fallback for elements without an entry of their own. For a mapping
      // it receives the value, although the direct lookup above used the key.
      spec = cmp_match(cmp, sub, kind == WALK_MAPPING ? item : elem);
      if (!spec) continue;
    }
    py::object sp = oc::steal(spec);
    py::object helper = new_helper(kind == WALK_MAPPING ? item : elem, sp);
    if (kind == WALK_SEQUENCE) {
      trace("  yield: %r, %r", elem, helper);
      return py::make_tuple(elem, helper).release().ptr();
    }
    trace("  yield: %r, %r, %r", elem, item, helper);
    return py::make_tuple(elem, item, helper).release().ptr();
  }
}

PyObject* sequence_step(Gen* g) { return walk_step(g, WALK_SEQUENCE); }
PyObject* mapping_step(Gen* g) { return walk_step(g, WALK_MAPPING); }

// The arguments fill s[1] to s[6] in their declared order, so a change to the parameter list in
// add_helpers must be matched by the slots walk_step reads.
py::object ah_sequence_values(py::handle self, oc::Args& a) {
  return make_gen(sequence_step, {self, a[0], a[1], a[2], a[3], a[4], a[5]});
}
py::object ah_mapping_items(py::handle self, oc::Args& a) {
  return make_gen(mapping_step, {self, a[0], a[1], a[2], a[3], a[4], a[5]});
}

// mapping_keys / mapping_values: s[0] self, s[1] args, s[2] kwargs, s[3] items
template <int INDEX>
PyObject* mapping_view_step(Gen* g) {
  // Items come from self.mapping_items, so an override of it also shapes mapping_keys and
  // mapping_values. INDEX picks the key (0) or the value (1) of each triple; the helper is at
  // position 2.
  if (g->phase == 0) {
    g->phase = 1;
    py::object gen =
        oc::steal(PyObject_Call(oc::getattr(g->s[0], s_mapping_items).ptr(), g->s[1], g->s[2]));
    g->s[3] = oc::check(PyObject_GetIter(gen.ptr()));
  }
  PyObject* t = PyIter_Next(g->s[3]);
  if (!t) return nullptr;
  py::object triple = oc::steal(t);
  return py::make_tuple(oc::steal(PySequence_GetItem(t, INDEX)),
                        oc::steal(PySequence_GetItem(t, 2)))
      .release()
      .ptr();
}

template <int INDEX>
py::object ah_mapping_view(py::handle self, oc::Args& a) {
  return make_gen(mapping_view_step<INDEX>, {self, a.varargs(), a.varkw()});
}

}  // namespace

void add_helpers(py::module_& m) {
  oc::Class ah(m, "AttributesHelper", py::make_tuple(oc::borrow((PyObject*)&PyBaseObject_Type)),
               "The selection of attributes of a source object (and of the objects nested in "
               "it) that a configuration builder may use.");
  add_formatter(m, ah);
  ah.def<ah_init>("__init__", "obj, attributes=None")
      .def<ah_create_attributes>("_create_attributes", "attributes",
                                 "The internal form of a selection.")
      .def<ah_value_generator>("value_generator",
                               "name, force=False, default=orvane.conf.base.attributes._marker, "
                               "inherited=None",
                               "Yield the selected value of `name`, at most once.",
                               {{"orvane.conf.base.attributes._marker", m.attr("_marker")}})
      .def<ah_value>("value", "*args, **kwargs", "The selected value, or None.")
      .def<ah_namespace_generator>("namespace_generator", "name, force=False, inherited=None",
                                   "Yield (nested object, helper for it), at most once.")
      .def<ah_namespace>("namespace", "name, force=False, inherited=None",
                         "(nested object, helper for it), or (None, None).")
      .def_property<ah_iswildcard>("iswildcard", "True when nothing is restricted.")
      .def<ah_sequence_values>("sequence_values",
                               "name, values=None, cmp=None, force=False, inherited=None, "
                               "sort=False",
                               "Yield (element, helper) for the selected elements of a "
                               "sequence attribute.")
      .def<ah_mapping_items>("mapping_items",
                             "name, keys=None, cmp=None, force=False, inherited=None, sort=False",
                             "Yield (key, value, helper) for the selected items of a mapping "
                             "attribute.")
      .def<ah_mapping_view<0>>("mapping_keys", "*args, **kwargs",
                               "Yield (key, helper) of mapping_items.")
      .def<ah_mapping_view<1>>("mapping_values", "*args, **kwargs",
                               "Yield (value, helper) of mapping_items.");
  def_format_methods(ah);
  // Equality depends on a selection that can change, so hashing is switched off explicitly.
  ah.def<ah_eq>("__eq__", "other").set("__hash__", py::none());
  ah.def<ah_repr>("__repr__", "");
  py::object ah_cls = ah.finish();
  attach_signature(ah_cls, "value_generator",
                   "name, force=False, default=orvane.conf.base.attributes._marker, inherited=None",
                   {{"orvane.conf.base.attributes._marker", m.attr("_marker")}});
  g_helper_cls = Py_NewRef(ah_cls.ptr());
  // PyDict_GetItem returns a borrowed reference; the added one keeps the function alive even if
  // the class attribute is replaced later.
  o_value_generator = Py_NewRef(PyDict_GetItem(oc::type_dict(ah_cls.ptr()), s_value_generator));

  // One overridden method is enough, because __init__ and the recursive conversions both reach
  // `_create_attributes` through the object.
  oc::Class ah2(m, "AttributesHelper2", py::make_tuple(ah_cls),
                "An AttributesHelper that also takes the selection of a helper built for "
                "another object.");
  ah2.def<ah2_create_attributes>("_create_attributes", "attributes",
                                 "The internal form of a selection.");
  ah2.finish();
}

}  // namespace attributes
