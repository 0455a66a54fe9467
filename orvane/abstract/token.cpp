// orvane.abstract.token: version ranges, module tokens and token chains.
#include <oc/oc.hpp>

namespace py = pybind11;

namespace {

// Bound to module attributes in import_names, add_version_range and add_tokens. The fast paths
// below compare what these yield with the g_lib objects and step aside when they differ.
oc::Global g_parse, g_inf, g_neginf, g_pattern, g_sys;
oc::Global g_VersionRange, g_AbstractToken, g_TokenTrack;

// The library's own version type, parser and open ends, held to recognise
// them on the fast paths below (never decref'd).
PyTypeObject* g_version_type = nullptr;
PyObject* g_lib_parse = nullptr;
PyObject* g_lib_inf = nullptr;
PyObject* g_lib_neginf = nullptr;
bool g_fast_cmp = false;

// Parsed versions of plain texts met more than once, shared (versions are
// immutable). Texts are remembered on first sight and their versions kept
// on the second, so a stream of distinct texts keeps no versions alive.
PyObject* g_parsed = nullptr;
// Holds texts only, no versions; parse_version describes how a text moves from here to g_parsed.
PyObject* g_seen = nullptr;
// Limits g_parsed and g_seen separately. Whichever is full is emptied as a whole, with no ordering
// by age.
constexpr Py_ssize_t kParsedMax = 4096;

// The module's own pattern and class, to recognise them on fast paths.
PyObject* g_lib_pattern = nullptr;
PyObject* g_vr_class = nullptr;
PyObject* g_vr_init = nullptr;  // VersionRange.__dict__["__init__"]
PyObject* g_min_max_names = nullptr;  // ("min", "max")

// Interned names, null until init_names has run.
PyObject* s_min;
PyObject* s_max;
PyObject* s__min;
PyObject* s__max;
PyObject* s_key;
PyObject* s_modulename;
PyObject* s_name;
PyObject* s_matches;
PyObject* s_legacy;
PyObject* s_val;
PyObject* s_module;
PyObject* s_chain;
PyObject* s_token_attr;
PyObject* s_pushed;
PyObject* s_owner;
PyObject* s_get;
PyObject* s_to_tuple;

// Exact type first, then real subclasses when the class has the plain metaclass and so no custom
// instance check. A plain text or None can then be refused at once; other objects go to the
// generic check, which also honours a __class__ they present.
inline bool is_instance(py::handle o, py::handle cls) {
  if ((PyObject*)Py_TYPE(o.ptr()) == cls.ptr()) return true;
  if (Py_IS_TYPE(cls.ptr(), &PyType_Type)) {
    // plain classes: texts and None answer without the generic check
    if (PyType_IsSubtype(Py_TYPE(o.ptr()), (PyTypeObject*)cls.ptr())) return true;
    if (PyUnicode_CheckExact(o.ptr()) || o.is_none()) return false;
  }
  return oc::check(PyObject_IsInstance(o.ptr(), cls.ptr())) != 0;
}
inline py::object as_bool(bool b) { return py::bool_(b); }

// Text after the last "." of a module name, as name.split(".")[-1].
py::object last_component(py::handle name) {
  if (PyUnicode_CheckExact(name.ptr())) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(name.ptr());
    // Searches from the end. -1 means no dot and -2 an error. "a.b.c" gives "c", "abc" is returned
    // as it is, and "a." gives an empty text.
    Py_ssize_t dot = PyUnicode_FindChar(name.ptr(), '.', 0, n, -1);
    if (dot == -2) throw py::error_already_set();
    if (dot < 0) return py::reinterpret_borrow<py::object>(name);
    return oc::steal(PyUnicode_Substring(name.ptr(), dot + 1, n));
  }
  py::object parts = name.attr("split")(".");
  return parts[py::int_(-1)];
}

// ---------------------------------------------------------------- versions

py::object parse_version(py::handle x) {
  py::object parse = g_parse();
  // The cache serves only the library's own parser and exact texts. A replaced parser may answer
  // differently, and a str subclass may hash or compare in its own way.
  if (parse.ptr() != g_lib_parse || !PyUnicode_CheckExact(x.ptr())) {
    return oc::steal(PyObject_CallOneArg(parse.ptr(), x.ptr()));
  }
  // The result is a borrowed reference, and null stands for both a missing key and an error, which
  // the next line tells apart.
  if (PyObject* hit = PyDict_GetItemWithError(g_parsed, x.ptr())) return oc::borrow(hit);
  if (PyErr_Occurred()) throw py::error_already_set();
  py::object v = oc::steal(PyObject_CallOneArg(parse.ptr(), x.ptr()));
  // A text that fails to parse has already raised, and results of another type are returned
  // without being remembered.
  if (Py_TYPE(v.ptr()) == g_version_type) {
    int seen = oc::check(PySet_Contains(g_seen, x.ptr()));
    // For "1.2", the first call parses and records the text, the second parses again and stores
    // the version, and the third returns the stored object.
    if (seen) {
      // Clearing drops only the cache's references, so versions held by ranges live on. Their
      // texts may still be in g_seen, in which case one more parse stores them again.
      if (PyDict_GET_SIZE(g_parsed) >= kParsedMax) PyDict_Clear(g_parsed);
      oc::check(PyDict_SetItem(g_parsed, x.ptr(), v.ptr()));
    } else {
      if (PySet_GET_SIZE(g_seen) >= kParsedMax) oc::check(PySet_Clear(g_seen));
      oc::check(PySet_Add(g_seen, x.ptr()));
    }
  }
  return v;
}

// Compares the exact type, because a subclass of the version type may define its own comparison.
inline bool lib_bound(PyObject* o) {
  return Py_TYPE(o) == g_version_type || o == g_lib_inf || o == g_lib_neginf;
}

// a <op> b, as the operator would answer for the library's versions and
// open ends; anything else goes through the ordinary comparison.
bool vcmp(PyObject* a, PyObject* b, int op) {
  // Equality always takes the ordinary route; the shortcuts below answer orderings only.
  if (g_fast_cmp && op != Py_EQ && op != Py_NE && lib_bound(a) && lib_bound(b)) {
    bool lt_side = op == Py_LT || op == Py_LE;
    // The left operand is examined first, so it decides when both are the same end:
    // NegativeInfinity < NegativeInfinity is true and Infinity <= Infinity is false. Swapping
    // these tests would change such answers.
    if (a == g_lib_neginf) return lt_side;
    if (a == g_lib_inf) return !lt_side;
    if (b == g_lib_inf) return lt_side;
    if (b == g_lib_neginf) return !lt_side;
    // Both are library versions here, so comparing their keys gives the ordering without calling
    // the version's own method.
    py::object ka = oc::getattr(a, s_key), kb = oc::getattr(b, s_key);
    return oc::check(PyObject_RichCompareBool(ka.ptr(), kb.ptr(), op)) != 0;
  }
  py::object r = oc::steal(PyObject_RichCompare(a, b, op));
  return oc::truth(r);
}

// The lower bound is included and the upper one is not: for 1.0 to 2.0, versions 1.0 and 1.9 are
// inside and 2.0 is outside. The range's bound is kept on the left, so an open end answers in vcmp
// before the version is looked at.
bool in_bounds(py::handle self, py::handle v) {
  py::object lo = oc::getattr(self, s_min);
  if (!vcmp(lo.ptr(), v.ptr(), Py_LE)) return false;
  py::object hi = oc::getattr(self, s_max);
  return vcmp(hi.ptr(), v.ptr(), Py_GT);
}

// _min and _max keep the arguments as given, while min and max hold what comparisons use. ("1.0",
// None) leaves _max as None and sets max to Infinity. The order of the bounds is not checked; with
// min above max, no version lies inside.
void vr_setup(py::handle self, py::handle lo, py::handle hi) {
  py::setattr(self, s__min, lo);
  py::setattr(self, s__max, hi);
  auto is_text = [](py::handle v, const char* text) {
    if (PyUnicode_CheckExact(v.ptr())) return PyUnicode_CompareWithASCIIString(v.ptr(), text) == 0;
    py::object t = py::str(text);
    return oc::check(PyObject_RichCompareBool(v.ptr(), t.ptr(), Py_EQ)) != 0;
  };
  // Each side knows only its own open end: "Infinity" given as the minimum is passed to the parser
  // like any other text.
  if (lo.is_none() || is_text(lo, "-Infinity")) {
    py::setattr(self, s_min, g_neginf.get());
  } else {
    py::setattr(self, s_min, parse_version(lo));
  }
  if (hi.is_none() || is_text(hi, "Infinity")) {
    py::setattr(self, s_max, g_inf.get());
  } else {
    py::setattr(self, s_max, parse_version(hi));
  }
}

py::object vr_init(py::handle self, oc::Args& a) {
  vr_setup(self, a[0], a[1]);
  return py::none();
}

// VersionRange(...): while the class keeps its own __init__ and no __new__,
// allocate and initialise directly; otherwise as type.__call__ does.
PyObject* vr_vectorcall(PyObject* type, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  auto* tp = (PyTypeObject*)type;
  Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  // Looked up on every call, so assigning a new __init__ to the class takes effect at once. The
  // reference is borrowed.
  PyObject* init = PyDict_GetItemWithError(oc::type_dict(tp), oc::intern("__init__"));
  if (!init && PyErr_Occurred()) return nullptr;
  // The identity test on the type keeps subclasses out, and the tp_new test notices a __new__
  // added later. If one of the three fails, the shortcut would skip code that Python must run.
  if (type == g_vr_class && init == g_vr_init && tp->tp_new == PyBaseObject_Type.tp_new) {
    PyObject* self = tp->tp_alloc(tp, 0);
    if (!self) return nullptr;
    // The trampoline parses the arguments and runs vr_init. Null means an exception is set, and
    // the half-built object must then be released.
    PyObject* r = oc::detail::Tramp<vr_init>::call(self, args, nargs, kwnames);
    if (!r) {
      Py_DECREF(self);
      return nullptr;
    }
    Py_DECREF(r);
    return self;
  }
  OC_TRY
    py::tuple pos(nargs);
    for (Py_ssize_t i = 0; i < nargs; ++i) pos[i] = py::reinterpret_borrow<py::object>(args[i]);
    py::dict kw;
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t j = 0; j < nkw; ++j) {
      // Keyword values follow the positional ones in `args`. For VersionRange("1.0", max="2.0"),
      // nargs is 1, kwnames is ("max",) and the value is args[1].
      oc::check(PyDict_SetItem(kw.ptr(), PyTuple_GET_ITEM(kwnames, j), args[nargs + j]));
    }
    // Calls type's tp_call directly; calling the class in the usual way would lead back into this
    // function.
    return PyType_Type.tp_call(type, pos.ptr(), nkw ? kw.ptr() : nullptr);
  OC_CATCH(nullptr)
}

// Another range: self.min <op_lo> other.min and self.max <op_hi> other.max;
// None: False; anything else: the parsed version lies inside.
bool vr_test(py::handle self, py::handle other, int op_lo, int op_hi) {
  // Equality passes two Py_EQ, containment Py_LE and Py_GE. 1.0 to 3.0 contains 1.5 to 3.0 because
  // 1.0 <= 1.5 and 3.0 >= 3.0; the upper ends may coincide since both are exclusive.
  if (is_instance(other, g_VersionRange.get())) {
    py::object a = oc::getattr(self, s_min), b = oc::getattr(other, s_min);
    if (!vcmp(a.ptr(), b.ptr(), op_lo)) return false;
    a = oc::getattr(self, s_max);
    b = oc::getattr(other, s_max);
    return vcmp(a.ptr(), b.ptr(), op_hi);
  }
  // Must precede the parsing, so that comparing a range with None gives False and no parse error.
  if (other.is_none()) return false;
  // Serves both operators, so a range from 1.0 to 2.0 == "1.5" is true just as "1.5" in the range
  // is. Text the parser refuses raises.
  return in_bounds(self, parse_version(other));
}

inline bool vr_eq(py::handle self, py::handle other) { return vr_test(self, other, Py_EQ, Py_EQ); }
inline bool vr_contains(py::handle self, py::handle other) {
  return vr_test(self, other, Py_LE, Py_GE);
}

// Orders by lower bound alone: 1.0 to 5.0 is less than 2.0 to 3.0 although they overlap. Unlike
// vr_test, it turns a non-range into text first, so the number 2 is compared as version "2".
bool vr_lt(py::handle self, py::handle other) {
  py::object lo = oc::getattr(self, s_min);
  if (is_instance(other, g_VersionRange.get())) {
    py::object b = oc::getattr(other, s_min);
    return vcmp(lo.ptr(), b.ptr(), Py_LT);
  }
  py::object text = oc::steal(PyObject_Str(other.ptr()));
  py::object v = parse_version(text);
  return vcmp(lo.ptr(), v.ptr(), Py_LT);
}

// These wrappers serve explicit calls such as r.__eq__(x), while the slot functions below serve
// the operators. Both use the same helpers, so behaviour should be changed there.
py::object vr_eq_m(py::handle self, oc::Args& a) { return as_bool(vr_eq(self, a[0])); }
py::object vr_lt_m(py::handle self, oc::Args& a) { return as_bool(vr_lt(self, a[0])); }
py::object vr_contains_m(py::handle self, oc::Args& a) { return as_bool(vr_contains(self, a[0])); }

PyObject* vr_richcompare(PyObject* self, PyObject* other, int op) {
  OC_TRY
    switch (op) {
      case Py_EQ: return py::bool_(vr_eq(self, other)).release().ptr();
      case Py_NE: return py::bool_(!vr_eq(self, other)).release().ptr();
      case Py_LT: return py::bool_(vr_lt(self, other)).release().ptr();
      // Declining lets Python try the mirrored operation, so a > b on two ranges is answered by b
      // < a. For <= and >= both sides decline and Python raises TypeError.
      default: Py_RETURN_NOTIMPLEMENTED;
    }
  OC_CATCH(nullptr)
}

int vr_sq_contains(PyObject* self, PyObject* other) {
  OC_TRY
    return vr_contains(self, other) ? 1 : 0;
  OC_CATCH(-1)
}

// Writes the form that from_string reads. A range from 1.0 without upper limit gives "VersionRange
// 1.0<=VER<Infinity", and vr_setup turns the text "Infinity" back into the open end.
py::object vr_repr(py::handle self, oc::Args&) {
  py::object lo = oc::getattr(self, s_min), hi = oc::getattr(self, s_max);
  py::object empty = py::str("");
  // %U below accepts only text objects, which formatting with an empty specification provides.
  py::object a = oc::steal(PyObject_Format(lo.ptr(), empty.ptr()));
  py::object b = oc::steal(PyObject_Format(hi.ptr(), empty.ptr()));
  return oc::steal(PyUnicode_FromFormat("VersionRange %U<=VER<%U", a.ptr(), b.ptr()));
}

// VERSION_PATTERN.match(s) for the module's own pattern: "VersionRange ",
// then within the following run of non-blanks the last "<=VER<" that leaves
// a character on each side splits the bounds. False when it does not match.
bool split_range_text(PyObject* s, py::object& lo, py::object& hi) {
  static const char prefix[] = "VersionRange ";
  static const char sep[] = "<=VER<";
  // The terminating zero is not counted, so np is 13 and ns is 6.
  const Py_ssize_t np = sizeof(prefix) - 1, ns = sizeof(sep) - 1;
  Py_ssize_t n = PyUnicode_GET_LENGTH(s);
  int kind = PyUnicode_KIND(s);
  const void* data = PyUnicode_DATA(s);
  if (n < np) return false;
  for (Py_ssize_t i = 0; i < np; ++i) {
    if (PyUnicode_READ(kind, data, i) != (Py_UCS4)prefix[i]) return false;
  }
  // The run ends at the first blank and whatever follows is ignored, since match() does not
  // require the end of the text.
  Py_ssize_t end = np;
  while (end < n && !Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, end))) ++end;
  // Going from right to left finds the separator a greedy \S+ would choose. In "VersionRange
  // 1.0<=VER<2.0", end is 25, p starts at 18 and matches at 16, so the bounds are characters 13 to
  // 15 and 22 to 24. The limits of p keep at least one character for each bound.
  for (Py_ssize_t p = end - ns - 1; p >= np + 1; --p) {
    Py_ssize_t k = 0;
    while (k < ns && PyUnicode_READ(kind, data, p + k) == (Py_UCS4)sep[k]) ++k;
    if (k == ns) {
      lo = oc::steal(PyUnicode_Substring(s, np, p));
      hi = oc::steal(PyUnicode_Substring(s, p + ns, end));
      return true;
    }
  }
  return false;
}

py::object vr_from_string(py::handle cls, oc::Args& a) {
  py::handle s = a[0];
  py::object pattern = g_pattern();
  py::object lo, hi;
  bool matched;
  // The hand-written matcher stands in only for the module's own pattern on text. A replacement
  // pattern is run itself and must have groups named min and max.
  if (pattern.ptr() == g_lib_pattern && PyUnicode_Check(s.ptr())) {
    matched = split_range_text(s.ptr(), lo, hi);
  } else {
    py::object m = pattern.attr("match")(s);
    matched = !m.is_none();
    if (matched) {
      lo = m.attr("group")("min");
      hi = m.attr("group")("max");
    }
  }
  if (!matched) {
    py::object src = pattern.attr("pattern");
    py::object msg = py::str("Not a VersionRange - \"{}\" does not match \"{}\"").format(s, src);
    oc::raise_arg(PyExc_ValueError, msg);
  }
  // Calls the class it was invoked on, by keyword, so a subclass gets its own constructor with the
  // bounds still as text.
  return oc::call(cls, {lo, hi}, g_min_max_names);
}

// A missing key reads as None and leaves that side open. The infinity texts are also turned into
// None, so _min and _max then hold None and not the text.
py::object vr_from_dict(py::handle cls, oc::Args& a) {
  py::object get = a[0].attr("get");
  py::object lo = get("min");
  py::object hi = get("max");
  py::object neg = py::str("-Infinity"), pos = py::str("Infinity");
  if (oc::check(PyObject_RichCompareBool(lo.ptr(), neg.ptr(), Py_EQ))) lo = py::none();
  if (oc::check(PyObject_RichCompareBool(hi.ptr(), pos.ptr(), Py_EQ))) hi = py::none();
  return oc::steal(PyObject_CallFunctionObjArgs(cls.ptr(), lo.ptr(), hi.ptr(), nullptr));
}

// ---------------------------------------------------------------- tokens

py::object lt_init(py::handle self, oc::Args& a) {
  py::setattr(self, "module_name", a[0]);
  // "pkg.sub.mod" gives "mod", the part AbstractToken's repr shows for a legacy token.
  py::setattr(self, s_val, last_component(a[0]));
  return py::none();
}

// Keeps the module's name but not the module, which at_module looks up when needed. The matches
// object is stored without a copy, so later changes to it show in the token.
py::object at_init(py::handle self, oc::Args& a) {
  py::object modulename = oc::getattr(a[0], oc::intern("__name__"));
  py::setattr(self, s_modulename, modulename);
  py::setattr(self, s_name, last_component(modulename));
  py::setattr(self, s_matches, a[1]);
  py::setattr(self, s_legacy, a[2]);
  return py::none();
}

// Follows whatever sys.modules holds now: a replaced module is returned in its new form, and a
// removed one raises KeyError. Token equality depends on this lookup.
py::object at_module(py::handle self) {
  py::object modules = oc::getattr(g_sys.get(), oc::intern("modules"));
  py::object name = oc::getattr(self, s_modulename);
  return oc::steal(PyObject_GetItem(modules.ptr(), name.ptr()));
}

// Matches take precedence over the legacy token. For module pkg.a with {'os': 'a'} the text is
// "AbstractToken pkg.a {os: a}"; with neither set it is "AbstractToken(?)".
py::object at_repr(py::handle self, oc::Args&) {
  py::object matches = oc::getattr(self, s_matches);
  if (oc::truth(matches)) {
    py::object empty = py::str("");
    py::object modulename = oc::getattr(self, s_modulename);
    py::object head = oc::steal(PyObject_Format(modulename.ptr(), empty.ptr()));
    py::list parts;
    for (py::handle item : matches.attr("items")()) {
      oc::poll_signals();
      py::object k = oc::steal(PyObject_Format(item[py::int_(0)].ptr(), empty.ptr()));
      py::object v = oc::steal(PyObject_Format(item[py::int_(1)].ptr(), empty.ptr()));
      parts.append(oc::steal(PyUnicode_FromFormat("%U: %U", k.ptr(), v.ptr())));
    }
    py::object body = py::str(", ").attr("join")(parts);
    return oc::steal(PyUnicode_FromFormat("AbstractToken %U {%U}", head.ptr(), body.ptr()));
  }
  py::object legacy = oc::getattr(self, s_legacy);
  if (oc::truth(legacy)) {
    py::object val = oc::getattr(legacy, s_val);
    py::object empty = py::str("");
    py::object text = oc::steal(PyObject_Format(val.ptr(), empty.ptr()));
    return oc::steal(PyUnicode_FromFormat("LegacyToken(%U)", text.ptr()));
  }
  return py::str("AbstractToken(?)");
}

// True when each pair of the other token is also in this one. {'os': 'a', 'rev': 1} contains
// {'os': 'a'}, but not the reverse. Missing or empty matches on either side give False.
bool at_contains(py::handle self, py::handle other) {
  if (!is_instance(other, g_AbstractToken.get())) {
    py::object cls = py::reinterpret_borrow<py::object>((PyObject*)Py_TYPE(other.ptr()));
    oc::raise_arg(PyExc_TypeError, py::str("{} is not AbstractToken").format(cls));
  }
  py::object mine = oc::getattr(self, s_matches);
  if (!oc::truth(mine)) return false;
  py::object theirs = oc::getattr(other, s_matches);
  if (!oc::truth(theirs)) return false;
  py::object get = oc::getattr(mine, s_get);
  for (py::handle item : theirs.attr("items")()) {
    oc::poll_signals();
    py::object k = item[py::int_(0)];
    py::object v = item[py::int_(1)];
    // A missing key yields None from get, so a pair whose value is None counts as present even
    // when this token lacks the key.
    py::object have = oc::steal(PyObject_CallOneArg(get.ptr(), k.ptr()));
    py::object ne = oc::steal(PyObject_RichCompare(have.ptr(), v.ptr(), Py_NE));
    if (oc::truth(ne)) return false;
  }
  return true;
}

py::object at_contains_m(py::handle self, oc::Args& a) { return as_bool(at_contains(self, a[0])); }

int at_sq_contains(PyObject* self, PyObject* other) {
  OC_TRY
    return at_contains(self, other) ? 1 : 0;
  OC_CATCH(-1)
}

// A token without matches holds None and raises TypeError here; an unknown key raises KeyError.
py::object at_getitem(py::handle self, py::handle k) {
  py::object matches = oc::getattr(self, s_matches);
  return oc::steal(PyObject_GetItem(matches.ptr(), k.ptr()));
}

py::object at_getitem_m(py::handle self, oc::Args& a) { return at_getitem(self, a[0]); }

PyObject* at_mp_subscript(PyObject* self, PyObject* k) {
  OC_TRY
    return at_getitem(self, k).release().ptr();
  OC_CATCH(nullptr)
}

// Two tokens are equal when their modules are, whatever their matches. The other operand is not
// type-checked, so it must have a module attribute.
py::object at_eq(py::handle self, py::handle other) {
  py::object mine = oc::getattr(self, s_module);
  py::object theirs = oc::getattr(other, s_module);
  return oc::steal(PyObject_RichCompare(mine.ptr(), theirs.ptr(), Py_EQ));
}

py::object at_eq_m(py::handle self, oc::Args& a) { return at_eq(self, a[0]); }

PyObject* at_richcompare(PyObject* self, PyObject* other, int op) {
  OC_TRY
    if (op == Py_EQ) return at_eq(self, other).release().ptr();
    if (op == Py_NE) {
      py::object r = at_eq(self, other);
      return py::bool_(!oc::truth(r)).release().ptr();
    }
    Py_RETURN_NOTIMPLEMENTED;
  OC_CATCH(nullptr)
}

// ---------------------------------------------------------------- chains

py::object chain_list(py::handle self) { return oc::getattr(self, s_chain); }

py::object tc_init(py::handle self, oc::Args& a) {
  // A non-empty list is taken over as it is, so track will append to the caller's own object. An
  // empty one is replaced by a new list and is not shared.
  if (oc::truth(a[0])) {
    py::setattr(self, s_chain, a[0]);
  } else {
    py::setattr(self, s_chain, py::list());
  }
  return py::none();
}

// Only creates the context manager; the chain changes when the block is entered.
py::object tc_track(py::handle self, oc::Args& a) {
  return oc::steal(PyObject_CallFunctionObjArgs(g_TokenTrack.get().ptr(), self.ptr(),
                                                a[0].ptr(), nullptr));
}

py::object tc_latest(py::handle self) {
  py::object chain = chain_list(self);
  if (!oc::truth(chain)) return py::none();
  return chain[py::int_(-1)];
}

// Iterates over the live list, so tokens pushed meanwhile are seen; to_tuple gives a fixed
// snapshot.
py::object tc_iter(py::handle self, oc::Args&) {
  py::object chain = chain_list(self);
  return oc::steal(PyObject_GetIter(chain.ptr()));
}

py::object tc_to_tuple(py::handle self, oc::Args&) {
  py::object chain = chain_list(self);
  return oc::steal(PySequence_Tuple(chain.ptr()));
}

py::object tc_str(py::handle self, oc::Args&) {
  // Goes through the attribute, so a subclass that overrides to_tuple also changes its text.
  py::object t = oc::getattr(self, s_to_tuple)();
  return oc::steal(PyObject_Str(t.ptr()));
}

py::object tc_copy(py::handle self, oc::Args&) {
  py::object chain = chain_list(self);
  // The new list keeps later pushes apart, while the tokens themselves are shared. A subclass must
  // accept the chain as its single constructor argument.
  py::object copied = oc::steal(PySequence_List(chain.ptr()));
  return oc::steal(PyObject_CallOneArg((PyObject*)Py_TYPE(self.ptr()), copied.ptr()));
}

bool tc_contains(py::handle self, py::handle value) {
  py::object chain = chain_list(self);
  // A token is looked up by identity or equality, thus by module. Any other value is compared with
  // each token's name, the last part of its module name: "a" finds the token of pkg.a.
  if (is_instance(value, g_AbstractToken.get())) {
    return oc::check(PySequence_Contains(chain.ptr(), value.ptr())) != 0;
  }
  for (py::handle token : chain) {
    oc::poll_signals();
    py::object name = oc::getattr(token, s_name);
    if (oc::check(PyObject_RichCompareBool(name.ptr(), value.ptr(), Py_EQ))) return true;
  }
  return false;
}

py::object tc_contains_m(py::handle self, oc::Args& a) { return as_bool(tc_contains(self, a[0])); }

int tc_sq_contains(PyObject* self, PyObject* value) {
  OC_TRY
    return tc_contains(self, value) ? 1 : 0;
  OC_CATCH(-1)
}

// The context manager of TokenChain.track: pushes the module's token on
// entry and pops the newest element on exit (also when the block raised,
// so the chain keeps holding only the tokens of open blocks).
py::object tt_init(py::handle self, oc::Args& a) {
  py::setattr(self, s_owner, a[0]);
  py::setattr(self, s_module, a[1]);
  py::setattr(self, s_pushed, py::bool_(false));
  return py::none();
}

py::object tt_enter(py::handle self, oc::Args&) {
  py::object chain = oc::getattr(self, s_owner);
  py::object module = oc::getattr(self, s_module);
  // A module without this attribute, or with None in it, runs the block with nothing pushed.
  // Errors other than AttributeError are passed on.
  PyObject* token = PyObject_GetAttr(module.ptr(), s_token_attr);
  if (!token) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return chain;
  }
  py::object tok = oc::steal(token);
  if (!tok.is_none()) {
    chain_list(chain).attr("append")(tok);
    // Set only after the append succeeded, so that exit pops exactly when an element was added.
    py::setattr(self, s_pushed, py::bool_(true));
  }
  return chain;
}

py::object tt_exit(py::handle self, oc::Args&) {
  if (oc::truth(oc::getattr(self, s_pushed))) {
    // Cleared before the pop, so a second exit removes nothing. Because pop takes the newest
    // element, nested blocks must close in reverse order of entry.
    py::setattr(self, s_pushed, py::bool_(false));
    chain_list(oc::getattr(self, s_owner)).attr("pop")();
  }
  // None is falsy, so an exception raised in the block carries on.
  return py::none();
}

void init_names() {
  s_min = oc::intern("min");
  s_max = oc::intern("max");
  s__min = oc::intern("_min");
  s__max = oc::intern("_max");
  s_key = oc::intern("_key");
  s_modulename = oc::intern("modulename");
  s_name = oc::intern("name");
  s_matches = oc::intern("matches");
  s_legacy = oc::intern("legacy");
  s_val = oc::intern("val");
  s_module = oc::intern("module");
  s_chain = oc::intern("_chain");
  s_token_attr = oc::intern("__abstract_token");
  s_pushed = oc::intern("_pushed");
  s_owner = oc::intern("_owner");
  s_get = oc::intern("get");
  s_to_tuple = oc::intern("to_tuple");
}

// The library's parser, open ends and version type, the pattern, and what
// the fast paths recognise of them.
void import_names(py::module_& m) {
  py::module_ version = py::module_::import("packaging.version");
  m.attr("re") = py::module_::import("re");
  m.attr("sys") = py::module_::import("sys");
  m.attr("parse") = version.attr("parse");
  m.attr("Infinity") = version.attr("Infinity");
  m.attr("NegativeInfinity") = version.attr("NegativeInfinity");
  // split_range_text reimplements this expression by hand, so a change to one must be made in the
  // other too.
  m.attr("VERSION_PATTERN") =
      m.attr("re").attr("compile")(py::str(R"(VersionRange (?P<min>\S+)<=VER<(?P<max>\S+))"));
  g_parse.bind(m, "parse");
  g_inf.bind(m, "Infinity");
  g_neginf.bind(m, "NegativeInfinity");
  g_pattern.bind(m, "VERSION_PATTERN");
  g_sys.bind(m, "sys");

  // release() gives up ownership without dropping the reference, which keeps these objects alive
  // for the pointer comparisons.
  g_lib_parse = py::object(version.attr("parse")).release().ptr();
  g_lib_inf = py::object(version.attr("Infinity")).release().ptr();
  g_lib_neginf = py::object(version.attr("NegativeInfinity")).release().ptr();
  g_version_type = (PyTypeObject*)py::object(version.attr("Version")).release().ptr();
  g_parsed = PyDict_New();
  g_seen = PySet_New(nullptr);
  g_lib_pattern = py::object(m.attr("VERSION_PATTERN")).release().ptr();
  {
    // Compare versions by their key only where the library does so.
    py::object sample = version.attr("Version")("1.0");
    // Without a tuple in _key, vcmp leaves every comparison to the library.
    g_fast_cmp = PyType_Check((PyObject*)g_version_type) &&
                 py::hasattr(sample, "_key") && py::isinstance<py::tuple>(sample.attr("_key"));
  }
}

void add_version_range(py::module_& m, py::tuple no_bases) {
  oc::Class vr(m, "VersionRange", no_bases,
               "Half-open version interval min <= version < max; either end may be open.");
  vr.def<vr_init>("__init__", "min=None, max=None")
      .def<vr_eq_m>("__eq__", "other")
      .def<vr_contains_m>("__contains__", "other")
      .def<vr_lt_m>("__lt__", "other")
      .def<vr_repr>("__repr__", "")
      .def_classmethod<vr_from_string>("from_string", "s",
                                       "Build a range from its text form.")
      .def_classmethod<vr_from_dict>("from_dict", "d",
                                     "Build a range from a mapping with 'min' and 'max'.");
  py::object vr_cls = vr.finish();
  // The slots are set once finish() has produced the class.
  oc::set_slot(vr_cls, Py_tp_richcompare, (void*)vr_richcompare);
  oc::set_slot(vr_cls, Py_sq_contains, (void*)vr_sq_contains);
  g_VersionRange.bind(m, "VersionRange");
  g_vr_class = vr_cls.inc_ref().ptr();
  // Read from the finished class's dictionary, because vr_vectorcall compares this pointer with
  // the entry it finds there.
  g_vr_init = py::object(vr_cls.attr("__dict__")["__init__"]).release().ptr();
  ((PyTypeObject*)g_vr_class)->tp_vectorcall = vr_vectorcall;
  g_min_max_names = oc::kwnames({"min", "max"});
}

// LegacyToken, AbstractToken, _TokenTrack and TokenChain.
void add_tokens(py::module_& m, py::tuple no_bases) {
  oc::Class legacy(m, "LegacyToken", no_bases, "Fallback token known by its module name only.");
  legacy.def<lt_init>("__init__", "module_name");
  legacy.finish();

  oc::Class token(m, "AbstractToken", no_bases,
                  "Token of an abstraction-package module: its name, matches and legacy token.");
  token.def<at_init>("__init__", "module, matches=None, legacy=None")
      .def_property<at_module>("module", "The module, looked up in sys.modules.")
      .def<at_repr>("__repr__", "")
      .def<at_contains_m>("__contains__", "other")
      .def<at_getitem_m>("__getitem__", "k")
      .def<at_eq_m>("__eq__", "other");
  py::object at_cls = token.finish();
  oc::set_slot(at_cls, Py_tp_richcompare, (void*)at_richcompare);
  oc::set_slot(at_cls, Py_sq_contains, (void*)at_sq_contains);
  oc::set_slot(at_cls, Py_mp_subscript, (void*)at_mp_subscript);
  g_AbstractToken.bind(m, "AbstractToken");

  oc::Class track(m, "_TokenTrack", no_bases, "Context manager of TokenChain.track.");
  track.def<tt_init>("__init__", "chain, module")
      .def<tt_enter>("__enter__", "")
      .def<tt_exit>("__exit__", "exc_type, exc, tb");
  track.finish();
  // tc_track calls this class through the global, so it must be bound before a chain is tracked.
  g_TokenTrack.bind(m, "_TokenTrack");

  oc::Class chain(m, "TokenChain", no_bases, "The tokens met during a recursive import.");
  chain.def<tc_init>("__init__", "chain=None")
      .def<tc_track>("track", "module",
                     "Context manager pushing the module's token for the block.")
      .def_property<tc_latest>("latest", "The newest token, or None.")
      .def<tc_iter>("__iter__", "")
      .def<tc_to_tuple>("to_tuple", "")
      .def<tc_str>("__str__", "")
      .def<tc_str, 1>("__repr__", "")
      .def<tc_copy>("copy", "")
      .def<tc_contains_m>("__contains__", "value");
  py::object tc_cls = chain.finish();
  oc::set_slot(tc_cls, Py_sq_contains, (void*)tc_sq_contains);
}

}  // namespace

OC_MODULE(token, m) {
  // Comes first because the methods of the classes created below use the interned names.
  init_names();
  py::tuple no_bases = py::make_tuple();
  import_names(m);
  add_version_range(m, no_bases);
  add_tokens(m, no_bases);
}
