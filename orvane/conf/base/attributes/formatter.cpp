// orvane.conf.base.attributes: the formatting of AttributesHelper.
// AttributesHelper.Formatter fills named fields from the selection (with
// the force_/default_/inherited_/transform_ controls), and format,
// format_dict and format_list give '' / {} / [] when a field is not
// allowed. For the plain Formatter class the formatter's loop runs here,
// with fast paths for keyword-only templates and for "{name}"-only ones.
#include "attributes.hpp"

namespace attributes {

namespace {

py::object fmt_init(py::handle self, oc::Args& a) {
  oc::setattr(self, s_attributes, a.raw(0));
  return py::none();
}

[[noreturn]] void not_allowed(py::handle self, py::handle key) {
  oc::raise_exc(oc::getattr(self, s_ValueNotAllowed)(key));
}

// The value of kwargs[k1] if present, else kwargs[k2] if present, else null.
// kwargs[key] (new ref), or nullptr (no error) when absent.
PyObject* kw_get(py::handle kwargs, PyObject* key) {
  if (PyDict_CheckExact(kwargs.ptr())) {
    PyObject* v = PyDict_GetItemWithError(kwargs.ptr(), key);
    if (!v && PyErr_Occurred()) throw py::error_already_set();
    return Py_XNewRef(v);
  }
  PyObject* v = PyObject_GetItem(kwargs.ptr(), key);
  if (v) return v;
  if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
  PyErr_Clear();
  return nullptr;
}

// The per-field form of a control if given, else its general form, else null.
PyObject* control(py::handle kwargs, py::handle per_field, PyObject* general) {
  PyObject* v = kw_get(kwargs, per_field.ptr());
  if (v || !general) return v;
  return kw_get(kwargs, general);
}

void warn_unsupported(py::handle key, py::handle value, py::handle exc) {
  py::object msg = py::str("{} = {!r}: {}").attr("format")(key, value, exc);
  g_warnings().attr("warn")(msg, g_UnsupportedAttributeWarning());
}

// The force, default and inherited controls of one field from the call's
// keywords (the per-field form first); each null when not given.
void field_controls(py::handle kwargs, py::handle skey, py::object (&ctl)[3]) {
  static PyObject* names[3] = {oc::intern("force"), oc::intern("default"),
                               oc::intern("inherited")};
  static PyObject* prefixes[3] = {oc::intern("force_"), oc::intern("default_"),
                                  oc::intern("inherited_")};
  for (int i = 0; i < 3; ++i) {
    py::object per = oc::steal(PyUnicode_Concat(prefixes[i], skey.ptr()));
    ctl[i] = py::reinterpret_steal<py::object>(control(kwargs, per, names[i]));
  }
}

// The first value the helper's selection yields for `key` under the
// controls (new ref), or nullptr (no error) when it yields none.
PyObject* first_selected(py::handle helper, py::handle key, const py::object (&ctl)[3],
                         FieldContext* ctx) {
  int own_sel = ctx && ctx->own_selection >= 0
                    ? ctx->own_selection
                    : own_method(helper.ptr(), s_value_generator, o_value_generator);
  if (own_sel) {
    py::handle force = ctl[0] ? ctl[0].ptr() : Py_False;
    py::handle dflt = ctl[1];  // null: no default given
    py::handle inh = ctl[2] ? ctl[2].ptr() : Py_None;
    return select_value(helper, key, force, dflt, inh, ctx);
  }
  static const char* names[3] = {"force", "default", "inherited"};
  py::dict kw;
  for (int i = 0; i < 3; ++i) {
    if (ctl[i]) kw[names[i]] = ctl[i];
  }
  py::object gen = oc::steal(PyObject_Call(oc::getattr(helper, s_value_generator).ptr(),
                                           py::make_tuple(key).ptr(), kw.ptr()));
  return first_of(gen);
}

// `value` through the field's transform (a mapping or a callable) when the
// keywords give one (new ref); nullptr (no error) when the transform refuses
// the value (a warning says why) or gives None.
PyObject* transformed(py::handle kwargs, bool any, py::handle skey, py::handle key,
                      py::object value) {
  PyObject* t = nullptr;
  if (any) {
    static PyObject* prefix = oc::intern("transform_");
    py::object per_t = oc::steal(PyUnicode_Concat(prefix, skey.ptr()));
    t = control(kwargs, per_t, OC_STR("transform"));
  }
  py::object transform = t ? oc::steal(t) : py::object(py::none());
  if (transform.is_none()) return value.release().ptr();
  PyObject* r;
  if (oc::isinstance(transform, g_Mapping.get())) {
    r = PyObject_GetItem(transform.ptr(), value.ptr());
    if (!r && !PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
  } else {
    r = PyObject_CallOneArg(transform.ptr(), value.ptr());
    if (!r && !PyErr_ExceptionMatches(PyExc_ValueError) &&
        !PyErr_ExceptionMatches(PyExc_TypeError))
      throw py::error_already_set();
  }
  if (!r) {
    py::error_already_set e;
    py::object exc = oc::caught(e);
    warn_unsupported(key, value, exc);
    return nullptr;
  }
  if (r == Py_None) {
    Py_DECREF(r);
    return nullptr;
  }
  return r;
}

// Formatter.get_value: the field's value (new ref), or nullptr with
// *not_allowed set (no error) when the field is not allowed.
PyObject* get_value_c(py::handle helper, py::handle key, py::handle args, py::handle kwargs,
                      bool* not_allowed, FieldContext* ctx = nullptr) {
  if (PyLong_Check(key.ptr())) return oc::check(PyObject_GetItem(args.ptr(), key.ptr()));
  PyObject* explicit_v = PyDict_CheckExact(kwargs.ptr())
                             ? Py_XNewRef(PyDict_GetItemWithError(kwargs.ptr(), key.ptr()))
                             : nullptr;
  if (explicit_v) return explicit_v;
  if (PyErr_Occurred()) throw py::error_already_set();
  if (!PyDict_CheckExact(kwargs.ptr()) &&
      oc::check(PySequence_Contains(kwargs.ptr(), key.ptr())))
    return oc::check(PyObject_GetItem(kwargs.ptr(), key.ptr()));
  py::object skey = PyUnicode_Check(key.ptr()) ? oc::borrow(key.ptr()) : py::object(py::str(key));
  bool any = PyObject_Length(kwargs.ptr()) > 0;
  if (PyErr_Occurred()) throw py::error_already_set();
  py::object ctl[3];
  if (any) field_controls(kwargs, skey, ctl);
  PyObject* first = first_selected(helper, key, ctl, ctx);
  PyObject* r = first ? transformed(kwargs, any, skey, key, oc::steal(first)) : nullptr;
  if (!r) *not_allowed = true;
  return r;
}

py::object fmt_get_value(py::handle self, oc::Args& a) {
  bool not_allowed_flag = false;
  PyObject* r = get_value_c(oc::getattr(self, s_attributes), a[0], a[1], a[2], &not_allowed_flag);
  if (!r) not_allowed(self, a[0]);
  return oc::steal(r);
}

// ---- the standard formatter's loop, for a formatter of the plain class

PyObject* g_fmt_cls = nullptr;
PyObject* g_formatter_parser = nullptr;
PyObject* g_field_name_split = nullptr;
constexpr int FMT_HOOKS = 10, FMT_VNA = 9;  // the last hook: ValueNotAllowed
PyObject* g_fmt_hook_names[FMT_HOOKS];
PyObject* g_fmt_hook_orig[FMT_HOOKS];

unsigned int g_fmt_tag = 0;  // the Formatter class's version when last checked plain

bool fmt_class_plain(PyObject* cls) {
  if (cls != g_fmt_cls) return false;
  auto* tp = (PyTypeObject*)cls;
  if (g_fmt_tag && oc::type_version(tp) == g_fmt_tag) return true;
  for (int i = 0; i < FMT_HOOKS; ++i) {
    if (oc::type_lookup((PyTypeObject*)cls, g_fmt_hook_names[i]) != g_fmt_hook_orig[i])
      return false;
  }
  g_fmt_tag = oc::type_version(tp);
  return true;
}

struct FastFormat {
  py::handle helper, args, kwargs;
  bool not_allowed = false;
  FieldContext ctx;
};

bool all_digits(PyObject* s) {
  Py_ssize_t n = PyUnicode_GET_LENGTH(s);
  if (n == 0) return false;
  int kind = PyUnicode_KIND(s);
  const void* data = PyUnicode_DATA(s);
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (!Py_UNICODE_ISDIGIT(PyUnicode_READ(kind, data, i))) return false;
  }
  return true;
}

// string.Formatter._vformat; nullptr (no error) when a field is not allowed.
PyObject* vformat_fast(FastFormat& f, py::handle tmpl, int depth, long& auto_idx) {
  if (depth < 0) oc::raise(PyExc_ValueError, "Max string recursion exceeded");
  py::object parsed = oc::steal(PyObject_CallOneArg(g_formatter_parser, tmpl.ptr()));
  py::list out;
  for (py::handle part : parsed) {
    PyObject* literal = PyTuple_GET_ITEM(part.ptr(), 0);
    PyObject* field = PyTuple_GET_ITEM(part.ptr(), 1);
    PyObject* spec = PyTuple_GET_ITEM(part.ptr(), 2);
    PyObject* conv = PyTuple_GET_ITEM(part.ptr(), 3);
    if (oc::truth(literal)) out.append(literal);
    if (field == Py_None) continue;
    py::object name = oc::borrow(field);
    if (PyUnicode_GET_LENGTH(field) == 0) {
      if (auto_idx < 0)
        oc::raise(PyExc_ValueError,
                  "cannot switch from manual field specification to automatic field numbering");
      name = oc::steal(PyUnicode_FromFormat("%ld", auto_idx++));
    } else if (all_digits(field)) {
      if (auto_idx > 0)
        oc::raise(PyExc_ValueError,
                  "cannot switch from manual field specification to automatic field numbering");
      auto_idx = -1;
    }
    py::object split = oc::steal(PyObject_CallOneArg(g_field_name_split, name.ptr()));
    py::object first = oc::steal(PySequence_GetItem(split.ptr(), 0));
    py::object rest = oc::steal(PySequence_GetItem(split.ptr(), 1));
    PyObject* v = get_value_c(f.helper, first, f.args, f.kwargs, &f.not_allowed, &f.ctx);
    if (!v) return nullptr;
    py::object obj = oc::steal(v);
    for (py::handle acc : rest) {
      PyObject* is_attr = PyTuple_GET_ITEM(acc.ptr(), 0);
      PyObject* i = PyTuple_GET_ITEM(acc.ptr(), 1);
      obj = oc::steal(oc::truth(is_attr) ? PyObject_GetAttr(obj.ptr(), i)
                                         : PyObject_GetItem(obj.ptr(), i));
    }
    if (conv != Py_None) {
      Py_UCS4 c = PyUnicode_GET_LENGTH(conv) == 1 ? PyUnicode_READ_CHAR(conv, 0) : 0;
      if (c == 's') obj = oc::steal(PyObject_Str(obj.ptr()));
      else if (c == 'r') obj = oc::steal(PyObject_Repr(obj.ptr()));
      else if (c == 'a') obj = oc::steal(PyObject_ASCII(obj.ptr()));
      else
        oc::raise_arg(
            PyExc_ValueError,
            py::str("Unknown conversion specifier {0!s}").attr("format")(oc::borrow(conv)));
    }
    PyObject* sp = vformat_fast(f, spec, depth - 1, auto_idx);
    if (!sp) return nullptr;
    py::object spec_done = oc::steal(sp);
    out.append(oc::steal(PyObject_Format(obj.ptr(), spec_done.ptr())));
  }
  return oc::check(PyUnicode_Join(OC_STR(""), out.ptr()));
}

// ---- keyword-only templates: str.format_map over a field source

// The named fields of a template, resolved as Formatter.get_value does.
struct FieldSource {
  PyObject_HEAD
  PyObject* helper;
  PyObject* args;
  PyObject* kwargs;
  bool not_allowed;
};
PyTypeObject* g_field_source_type = nullptr;

PyObject* field_source_get(PyObject* o, PyObject* key) {
  auto* fs = (FieldSource*)o;
  OC_TRY
    PyObject* r = get_value_c(fs->helper, key, fs->args, fs->kwargs, &fs->not_allowed);
    if (!r) PyErr_SetObject(PyExc_LookupError, key);  // ends format_map; caller checks the flag
    return r;
  OC_CATCH(nullptr)
}
int field_source_traverse(PyObject* o, visitproc visit, void* arg) {
  auto* fs = (FieldSource*)o;
  Py_VISIT(fs->helper);
  Py_VISIT(fs->args);
  Py_VISIT(fs->kwargs);
  Py_VISIT(Py_TYPE(o));
  return 0;
}
int field_source_clear(PyObject* o) {
  auto* fs = (FieldSource*)o;
  Py_CLEAR(fs->helper);
  Py_CLEAR(fs->args);
  Py_CLEAR(fs->kwargs);
  return 0;
}
void init_field_source_type(py::module_& m) {
  static PyType_Slot slots[] = {{Py_mp_subscript, (void*)field_source_get},
                                {Py_tp_traverse, (void*)field_source_traverse},
                                {Py_tp_clear, (void*)field_source_clear},
                                {Py_tp_dealloc, (void*)oc::gc_dealloc<field_source_clear>},
                                {0, nullptr}};
  static PyType_Spec spec = {"orvane.conf.base.attributes.field_source", sizeof(FieldSource), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, slots};
  g_field_source_type = (PyTypeObject*)oc::check(PyType_FromModuleAndSpec(m.ptr(), &spec, nullptr));
}

// A field source for one formatting call.
py::object new_field_source(py::handle helper, py::handle args, py::handle kwargs) {
  auto* fs = PyObject_GC_New(FieldSource, g_field_source_type);
  if (!fs) throw py::error_already_set();
  fs->helper = Py_NewRef(helper.ptr());
  fs->args = Py_NewRef(args.ptr());
  fs->kwargs = Py_NewRef(kwargs.ptr());
  PyObject_GC_Track((PyObject*)fs);
  return oc::steal((PyObject*)fs);
}

// True when the template may hold positional or automatically numbered
// fields ("{0}", "{}", "{!r}", ...), or a field nested in the format
// spec of a nested field (str.format stops a level earlier than
// the formatter): those take the formatter loop.
bool maybe_positional(PyObject* tmpl) {
  Py_ssize_t n = PyUnicode_GET_LENGTH(tmpl);
  int kind = PyUnicode_KIND(tmpl);
  const void* data = PyUnicode_DATA(tmpl);
  int depth = 0;
  for (Py_ssize_t i = 0; i < n; ++i) {
    Py_UCS4 here = PyUnicode_READ(kind, data, i);
    if (here == '}' && depth > 0) --depth;
    if (here != '{') continue;
    if (i + 1 >= n) return true;
    Py_UCS4 c = PyUnicode_READ(kind, data, i + 1);
    if (c == '{' && depth == 0) {
      ++i;
      continue;
    }
    if (++depth > 2) return true;
    if (Py_UNICODE_ISDIGIT(c) || c == '}' || c == '!' || c == ':' || c == '[' || c == '.')
      return true;
  }
  return false;
}

// ---- templates whose fields are all plain names ("set {name} {mtu}")

PyObject* g_template_cache = nullptr;  // template -> tuple of pieces, or None

// The pieces of a template made of literal text and "{name}" fields only:
// a tuple alternating literal text and field name (literal first). None
// when the template has anything else (left to the full formatter).
PyObject* parse_simple(PyObject* tmpl) {
  Py_ssize_t n = PyUnicode_GET_LENGTH(tmpl);
  int kind = PyUnicode_KIND(tmpl);
  const void* data = PyUnicode_DATA(tmpl);
  py::list pieces;
  py::list lit;  // substrings of the current literal text
  Py_ssize_t start = 0;
  auto take = [&](Py_ssize_t end) {
    if (end > start) lit.append(oc::steal(PyUnicode_Substring(tmpl, start, end)));
  };
  auto flush = [&] {
    pieces.append(oc::steal(PyUnicode_Join(OC_STR(""), lit.ptr())));
    lit = py::list();
  };
  for (Py_ssize_t i = 0; i < n; ++i) {
    Py_UCS4 c = PyUnicode_READ(kind, data, i);
    if (c != '{' && c != '}') continue;
    bool doubled = i + 1 < n && PyUnicode_READ(kind, data, i + 1) == c;
    if (doubled) {  // "{{" or "}}": one brace of literal text
      take(i + 1);
      start = i + 2;
      ++i;
      continue;
    }
    if (c == '}') return Py_NewRef(Py_None);
    Py_ssize_t j = i + 1;
    for (; j < n; ++j) {
      Py_UCS4 d = PyUnicode_READ(kind, data, j);
      if (d == '}') break;
      if (d == '.' || d == '[' || d == '!' || d == ':' || d == '{') return Py_NewRef(Py_None);
    }
    if (j >= n || j == i + 1 || Py_UNICODE_ISDIGIT(PyUnicode_READ(kind, data, i + 1)))
      return Py_NewRef(Py_None);
    take(i);
    flush();
    PyObject* field = oc::check(PyUnicode_Substring(tmpl, i + 1, j));
    PyUnicode_InternInPlace(&field);  // matches attribute names by identity
    pieces.append(oc::steal(field));
    i = j;
    start = j + 1;
  }
  take(n);
  flush();
  return PySequence_Tuple(pieces.ptr());
}

PyObject* simple_pieces(PyObject* tmpl) {
  PyObject* hit = PyDict_GetItemWithError(g_template_cache, tmpl);
  if (hit) return Py_NewRef(hit);
  if (PyErr_Occurred()) throw py::error_already_set();
  PyObject* p = oc::check(parse_simple(tmpl));
  if (PyDict_GET_SIZE(g_template_cache) >= 16384) PyDict_Clear(g_template_cache);
  if (PyDict_SetItem(g_template_cache, tmpl, p) < 0) {
    Py_DECREF(p);
    throw py::error_already_set();
  }
  return p;
}

// A simple template filled; nullptr (no error) when a field is not allowed.
PyObject* format_simple(FastFormat& f, PyObject* pieces) {
  Py_ssize_t n = PyTuple_GET_SIZE(pieces);
  if (n == 1) return Py_NewRef(PyTuple_GET_ITEM(pieces, 0));
  if (n == 3) {  // one field: "text {name} text"
    PyObject* v = get_value_c(f.helper, PyTuple_GET_ITEM(pieces, 1), f.args, f.kwargs,
                              &f.not_allowed, &f.ctx);
    if (!v) return nullptr;
    py::object value = oc::steal(v);
    py::object text = oc::steal(PyObject_Format(v, nullptr));
    PyObject* before = PyTuple_GET_ITEM(pieces, 0);
    PyObject* after = PyTuple_GET_ITEM(pieces, 2);
    if (PyUnicode_GET_LENGTH(before)) text = oc::steal(PyUnicode_Concat(before, text.ptr()));
    if (PyUnicode_GET_LENGTH(after)) text = oc::steal(PyUnicode_Concat(text.ptr(), after));
    if (!PyUnicode_CheckExact(text.ptr()))  // a str subclass from __format__: plain str
      text = oc::steal(PyUnicode_Join(OC_STR(""), py::make_tuple(text).ptr()));
    return text.release().ptr();
  }
  py::list out(n);
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* piece = PyTuple_GET_ITEM(pieces, i);
    if (i % 2 == 0) {
      PyList_SET_ITEM(out.ptr(), i, Py_NewRef(piece));
      continue;
    }
    PyObject* v = get_value_c(f.helper, piece, f.args, f.kwargs, &f.not_allowed, &f.ctx);
    if (!v) return nullptr;
    py::object value = oc::steal(v);
    PyList_SET_ITEM(out.ptr(), i, oc::check(PyObject_Format(v, nullptr)));
  }
  return oc::check(PyUnicode_Join(OC_STR(""), out.ptr()));
}

// One formatter for a formatting call. With the plain Formatter class
// the standard formatter's loop runs here; otherwise through the formatter.
struct FormatCall {
  py::object formatter, vna, fmt;
  py::object args, kwargs;  // the call's tuple and dict
  bool fast = false;
  FastFormat ff;
  py::object source;  // FieldSource, made at the first keyword-only template
  FormatCall(py::handle self, oc::Args& a) : FormatCall(self, a.varargs(), a.varkw()) {}
  FormatCall(py::handle self, py::tuple args_, py::dict kwargs_) {
    py::object cls = oc::getattr(self, s_Formatter);
    args = args_;
    kwargs = kwargs_;
    if (fmt_class_plain(cls.ptr())) {
      fast = true;
      ff.helper = self;
      ff.args = args;
      ff.kwargs = kwargs;
      ff.ctx.debug = debug_on();
      ff.ctx.own_selection = own_method(self.ptr(), s_value_generator, o_value_generator);
      ff.ctx.obj = oc::getattr(self, s_obj);
      ff.ctx.attributes = oc::getattr(self, s_attributes);
      return;
    }
    formatter = cls(self);
    vna = oc::getattr(formatter, s_ValueNotAllowed);
    fmt = oc::getattr(formatter, s_format);
  }
  // nullptr (no error) when a field is not allowed.
  PyObject* operator()(py::handle tmpl) {
    if (fast) {
      try {
        return fast_call(tmpl);
      } catch (py::error_already_set& e) {
        // ValueNotAllowed raised by a field's own code (a transform, an accessor)
        if (e.matches(g_fmt_hook_orig[FMT_VNA])) return nullptr;
        throw;
      }
    }
    py::tuple full(PyTuple_GET_SIZE(args.ptr()) + 1);
    full[0] = tmpl;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(args.ptr()); ++i)
      full[i + 1] = oc::borrow(PyTuple_GET_ITEM(args.ptr(), i));
    PyObject* r = PyObject_Call(fmt.ptr(), full.ptr(), kwargs.ptr());
    if (!r) {
      if (!PyErr_ExceptionMatches(vna.ptr())) throw py::error_already_set();
      PyErr_Clear();
    }
    return r;
  }
  // The fast path of operator().
  PyObject* fast_call(py::handle tmpl) {
    ff.not_allowed = false;
    if (PyUnicode_CheckExact(tmpl.ptr())) {
      py::object pieces = oc::steal(simple_pieces(tmpl.ptr()));
      if (!pieces.is_none()) return format_simple(ff, pieces.ptr());
    }
    if (PyUnicode_CheckExact(tmpl.ptr()) && !maybe_positional(tmpl.ptr())) return format_map(tmpl);
    long auto_idx = 0;
    return vformat_fast(ff, tmpl, 2, auto_idx);
  }
  // A keyword-only template: str.format_map over the call's field source.
  PyObject* format_map(py::handle tmpl) {
    if (!source) source = new_field_source(ff.helper, args, kwargs);
    auto* fs = (FieldSource*)source.ptr();
    fs->not_allowed = false;
    PyObject* r = PyObject_CallMethodOneArg(tmpl.ptr(), OC_STR("format_map"), source.ptr());
    if (!r && fs->not_allowed && PyErr_ExceptionMatches(PyExc_LookupError)) {
      PyErr_Clear();
      return nullptr;
    }
    return oc::check(r);
  }
};

// format(format_string, *args, **kwargs), called for every configuration
// line: parsed by hand so a call without keywords builds no dict.
PyObject* g_no_kwargs = nullptr;  // shared empty dict, never written

PyObject* ah_format(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  OC_TRY
    PyObject* tmpl = nargs > 0 ? args[0] : nullptr;
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    py::dict kwargs = py::reinterpret_borrow<py::dict>(g_no_kwargs);
    if (nkw) {
      kwargs = py::dict();
      for (Py_ssize_t i = 0; i < nkw; ++i) {
        PyObject* k = PyTuple_GET_ITEM(kwnames, i);
        if (PyUnicode_Compare(k, OC_STR("format_string")) == 0) {
          if (tmpl) oc::raise(PyExc_TypeError, "AttributesHelper.format() got multiple values "
                                               "for argument 'format_string'");
          tmpl = args[nargs + i];
          continue;
        }
        oc::check(PyDict_SetItem(kwargs.ptr(), k, args[nargs + i]));
      }
    }
    if (!tmpl)
      oc::raise(PyExc_TypeError, "AttributesHelper.format() missing 1 required positional "
                                 "argument: 'format_string'");
    py::tuple rest = oc::steal(PyTuple_New(nargs > 1 ? nargs - 1 : 0));
    for (Py_ssize_t i = 1; i < nargs; ++i) PyTuple_SET_ITEM(rest.ptr(), i - 1, Py_NewRef(args[i]));
    FormatCall call(self, rest, kwargs);
    PyObject* r = call(tmpl);
    return r ? r : PyUnicode_New(0, 0);
  OC_CATCH(nullptr)
}

py::object ah_format_dict(py::handle self, oc::Args& a) {
  FormatCall call(self, a);
  py::dict out;
  py::object items = oc::getattr(a[0], s_items)();
  for (py::handle kv : items) {
    oc::poll_signals();
    py::object k = oc::steal(PySequence_GetItem(kv.ptr(), 0));
    py::object v = oc::steal(PySequence_GetItem(kv.ptr(), 1));
    PyObject* fk = call(k);
    if (!fk) return py::dict();
    py::object fko = oc::steal(fk);
    PyObject* fv = call(v);
    if (!fv) return py::dict();
    out[fko] = oc::steal(fv);
  }
  return out;
}

py::object ah_format_list(py::handle self, oc::Args& a) {
  FormatCall call(self, a);
  py::list out;
  for (py::handle t : a[0]) {
    oc::poll_signals();
    PyObject* f = call(t);
    if (!f) return py::list();
    out.append(oc::steal(f));
  }
  return out;
}

}  // namespace

void init_formatting(py::module_& m) {
  init_field_source_type(m);
  g_no_kwargs = PyDict_New();
  g_template_cache = PyDict_New();
}

py::object add_formatter(py::module_& m, oc::Class& ah) {
  oc::Class fmt(m, "Formatter", py::make_tuple(oc::import_attr("string", "Formatter")),
                "A string formatter filling named fields from the selected attributes.");
  fmt.qualname("AttributesHelper.Formatter");
  oc::Class vna(m, "ValueNotAllowed", py::make_tuple(oc::borrow(PyExc_Exception)),
                "A field is not allowed or has no value.");
  vna.qualname("AttributesHelper.Formatter.ValueNotAllowed");
  vna.finish_nested(fmt);
  fmt.def<fmt_init>("__init__", "attributes")
      .def<fmt_get_value>("get_value", "key, args, kwargs",
                          "The value of one field, from the keywords or the selection.");
  py::object fmt_cls = fmt.finish_nested(ah);
  g_fmt_cls = Py_NewRef(fmt_cls.ptr());
  {
    const char* hooks[FMT_HOOKS] = {"format", "vformat", "_vformat", "parse", "get_field",
                                    "get_value", "convert_field", "format_field",
                                    "check_unused_args", "ValueNotAllowed"};
    for (int i = 0; i < FMT_HOOKS; ++i) {
      g_fmt_hook_names[i] = oc::intern(hooks[i]);
      g_fmt_hook_orig[i] =
          Py_XNewRef(oc::type_lookup((PyTypeObject*)fmt_cls.ptr(), g_fmt_hook_names[i]));
    }
    py::module_ str_mod = py::module_::import("_string");
    g_formatter_parser = py::object(str_mod.attr("formatter_parser")).release().ptr();
    g_field_name_split = py::object(str_mod.attr("formatter_field_name_split")).release().ptr();
  }
  return fmt_cls;
}

void def_format_methods(oc::Class& ah) {
  ah.def_raw("format", ah_format, "($self, format_string, *args, **kwargs)",
             "The template filled, or '' when a field is not allowed.")
      .def<ah_format_dict>("format_dict", "format_string_dict, *args, **kwargs",
                           "Keys and values formatted, or {} when a field is not allowed.")
      .def<ah_format_list>("format_list", "format_string_list, *args, **kwargs",
                           "Each template formatted, or [] when a field is not allowed.");
}

}  // namespace attributes
