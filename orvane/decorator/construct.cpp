// orvane.decorator: building managedattribute descriptors: the
// constructor's checks, copy() and the getter / setter / ... redefinitions,
// __isabstractmethod__, and _inherit (a copy whose default is an instance's
// current value).
#include "decorator.hpp"

#include <utility>

namespace decorator {

bool abstract_flag(PyObject* o) {
  PyObject* v = nullptr;
  oc::check(oc::lookup_attr(o, s_isabstract, &v));
  if (!v) return false;
  // Ownership is taken before the truth test, so the reference is released however that test ends.
  Ref r(v);
  return oc::truth(v);
}

namespace {

bool is_callable_or_none(PyObject* o) { return o == Py_None || PyCallable_Check(o); }

// One rules argument: None, or a tuple of None / callables.
py::object check_rules(py::handle rules, const char* msg) {
  // None stays None and an exact tuple is kept, while anything else becomes a tuple of one: int
  // gives (int,). A list is therefore wrapped whole and then refused, since a list is not
  // callable. An empty tuple passes.
  if (rules.is_none()) return py::none();
  py::object t = PyTuple_CheckExact(rules.ptr())
                     ? py::reinterpret_borrow<py::object>(rules)
                     : py::object(py::make_tuple(rules));
  for (py::handle item : t) {
    if (!is_callable_or_none(item.ptr())) oc::raise(PyExc_TypeError, msg);
  }
  return t;
}

// Run super(managedattribute, self).__init__() unless it is object's.
void init_base(PyObject* self) {
  // Finds the class that follows managedattribute in the MRO. For a class D(managedattribute,
  // Mixin) that is Mixin, whose __init__ is then called without arguments; for managedattribute
  // directly before object there is nothing to run.
  PyObject* mro = Py_TYPE(self)->tp_mro;
  if (mro && PyTuple_Check(mro)) {
    Py_ssize_t n = PyTuple_GET_SIZE(mro);
    for (Py_ssize_t i = 0; i + 1 < n; ++i) {
      if (PyTuple_GET_ITEM(mro, i) == g_ma) {
        if (PyTuple_GET_ITEM(mro, i + 1) == (PyObject*)&PyBaseObject_Type) return;
        break;
      }
    }
  }
  py::object sup = oc::steal(PyObject_CallFunctionObjArgs((PyObject*)&PySuper_Type, g_ma, self,
                                                          nullptr));
  sup.attr("__init__")();
}

// Positions in the constructor's argument list. They must stay in the order of the signature
// string given to __init__ in def_constructor_and_copies, or arguments would be read as one
// another.
enum {
  P_FGET, P_FSET, P_FDEL, P_FDEF, P_FDEF_METHOD, P_DEFAULT, P_FINIT, P_FINIT_METHOD, P_INIT,
  P_NAME, P_ATTR, P_TYPE, P_GETTYPE, P_READ_ONLY, P_DOC
};

// Read-only mode: no setter, deleter or type; both accessors become None.
void apply_read_only(py::object& fset, py::object& fdel, py::handle type) {
  // An accessor left at not_specified is accepted and replaced by None below, which is the value
  // ma_set answers with "can't set attribute" or "can't delete attribute".
  if (!fset.is_none() && !is_ns(fset.ptr()))
    oc::raise(PyExc_TypeError, "read-only attributes cannot have a setter");
  if (!fdel.is_none() && !is_ns(fdel.ptr()))
    oc::raise(PyExc_TypeError, "read-only attributes cannot have a deleter");
  // Set rules apply only to writes, so they would have no use here.
  if (!type.is_none()) oc::raise(PyExc_TypeError, "read-only attributes cannot have a type");
  fset = py::none();
  fdel = py::none();
}

// Each accessor is None, not_specified or a callable.
void check_accessors(py::handle fget, py::handle fset, py::handle fdel) {
  const std::pair<py::handle, const char*> accessors[] = {
      {fget, "fget argument not callable"},
      {fset, "fset argument not callable"},
      {fdel, "fdel argument not callable"}};
  for (const auto& [fn, msg] : accessors) {
    if (!fn.is_none() && !is_ns(fn.ptr()) && !PyCallable_Check(fn.ptr()))
      oc::raise(PyExc_TypeError, msg);
  }
}

// The one default argument given (at most one of the six): its value as
// `source` and its DefaultActions member as `action` (a false value given
// for a callable, such as None, is its own action).
void pick_default(oc::Args& a, py::object& source, py::object& action) {
  // The callable flag marks kinds whose argument is called later and must be callable or None. The
  // other two take any value, so they need no message.
  static const struct {
    int param;
    Action action;
    bool callable;
    const char* msg;
  } kinds[] = {
      {P_FDEF, A_FDEF, true, "fdef argument not callable"},
      {P_FDEF_METHOD, A_FDEF_METHOD, true, "fdef_method argument not callable"},
      {P_DEFAULT, A_DEFAULT, false, nullptr},
      {P_FINIT, A_FINIT, true, "finit argument not callable"},
      {P_FINIT_METHOD, A_FINIT_METHOD, true, "finit_method argument not callable"},
      {P_INIT, A_INIT, false, nullptr},
  };
  int given = 0;
  // Only not_specified counts as absent. An explicit None is an argument too, so default=3 with
  // init=None counts two and is refused.
  for (const auto& k : kinds) given += !is_ns(a.raw(k.param));
  if (given > 1)
    oc::raise(PyExc_TypeError,
              "fdef, fdef_method, default, finit, finit_method and init arguments are all "
              "mutually exclusive");
  for (const auto& k : kinds) {
    PyObject* arg = a.raw(k.param);
    if (is_ns(arg)) continue;
    source = py::reinterpret_borrow<py::object>(arg);
    if (k.callable) {
      if (!is_callable_or_none(arg)) oc::raise(PyExc_TypeError, k.msg);
      // fdef=None ends with both source and action None, meaning no default at all. default=None
      // takes the other branch and keeps the default action with None as its value, so reading a
      // missing attribute yields None.
      action = oc::truth(arg) ? oc::borrow(g_actions[k.action]) : source;
    } else {
      action = oc::borrow(g_actions[k.action]);
    }
    break;
  }
}

py::object ma_init(py::handle self, oc::Args& a) {
  py::object fget = py::reinterpret_borrow<py::object>(a[P_FGET]);
  py::object fset = py::reinterpret_borrow<py::object>(a[P_FSET]);
  py::object fdel = py::reinterpret_borrow<py::object>(a[P_FDEL]);
  py::object name = py::reinterpret_borrow<py::object>(a[P_NAME]);
  py::object doc = py::reinterpret_borrow<py::object>(a[P_DOC]);
  py::object type = py::reinterpret_borrow<py::object>(a[P_TYPE]);
  bool getter_doc = false;
  // 1. name and documentation from the getter
  if (!is_ns(fget.ptr())) {
    if (name.is_none()) name = fget.attr("__name__");
    if (doc.is_none()) {
      // Remembers that the text came from the getter and not from the doc argument. ma_copy relies
      // on this to let a replaced getter supply its own documentation.
      doc = py::getattr(fget, "__doc__", py::none());
      getter_doc = !doc.is_none();
    }
  }
  // 2. read-only mode
  if (oc::truth(a[P_READ_ONLY])) apply_read_only(fset, fdel, type);
  // 3. accessors
  check_accessors(fget, fset, fdel);
  // 4. exclusive defaults; 5. default kind
  py::object source = py::none(), action = py::none();
  // Leaves both at None when none of the six arguments was given.
  pick_default(a, source, action);
  // 6. name; 7. doc
  if (name.is_none()) oc::raise(PyExc_TypeError, "name argument missing");
  // Subclasses of str are refused too; lookup_entry also wants an exact str when it derives the
  // storage name from the name.
  if (!PyUnicode_CheckExact(name.ptr())) oc::raise(PyExc_TypeError, "name argument not a str");
  if (!doc.is_none() && !PyUnicode_CheckExact(doc.ptr()))
    oc::raise(PyExc_TypeError, "doc argument not a str");
  // 8., 9. rules
  py::object set_rules = check_rules(type, "type argument not callable");
  py::object get_rules = check_rules(a[P_GETTYPE], "gettype argument not callable");
  // 10. store
  const std::pair<PyObject*, PyObject*> fields[] = {
      {s_get, fget.ptr()},
      {s_set, fset.ptr()},
      {s_del, fdel.ptr()},
      {s_def, source.ptr()},
      {s_def_action, action.ptr()},
      {s_name, name.ptr()},
      {s_attr, a.raw(P_ATTR)},
      {s_getter_doc, getter_doc ? Py_True : Py_False},
      {s_doc, doc.ptr()},
      {s_type, set_rules.ptr()},
      {s_gettype, get_rules.ptr()}};
  // All argument checks come before the first write, so a rejected call leaves the descriptor's
  // fields as they were. Writing through setattr respects a subclass's own __setattr__.
  for (const auto& [k, v] : fields) oc::check(PyObject_SetAttr(self.ptr(), k, v));
  // Runs last, so that the next class's __init__ sees a descriptor with its fields in place.
  init_base(self.ptr());
  return py::none();
}

py::object ma_copy(py::handle self, oc::Args& a) {
  py::dict kwargs = a.varkw();
  py::dict m;
  m["fget"] = oc::getattr(self, s_get);
  m["fset"] = oc::getattr(self, s_set);
  m["fdel"] = oc::getattr(self, s_del);
  // All six start as absent, so that the final call names at most one default unless the caller
  // passes several.
  for (int i : {A_FDEF, A_FDEF_METHOD, A_DEFAULT, A_FINIT, A_FINIT_METHOD, A_INIT})
    m[g_action_kw[i]] = oc::borrow(g_not_specified);
  m["name"] = oc::getattr(self, s_name);
  m["attr"] = oc::getattr(self, s_attr);
  bool getter_doc = oc::truth(oc::getattr(self, s_getter_doc));
  // Passing None makes the constructor read the documentation again from whichever getter the copy
  // ends up with.
  m["doc"] = getter_doc ? py::object(py::none()) : oc::getattr(self, s_doc);
  m["type"] = oc::getattr(self, s_type);
  m["gettype"] = oc::getattr(self, s_gettype);
  // Any default keyword from the caller replaces the old default as a whole. Copying a default=3
  // descriptor with init=0 must not carry default=3 along, because the constructor refuses two.
  bool named = false;
  for (int i = 0; i < A_COUNT && !named; ++i)
    named = oc::check(PyDict_Contains(kwargs.ptr(), g_action_kw[i]));
  if (!named) {
    py::object action = oc::getattr(self, s_def_action);
    if (oc::truth(action)) {
      // The action's value is the constructor keyword it came from, so the stored source goes back
      // in under that name.
      m[action.attr("value")] = oc::getattr(self, s_def);
    } else {
      // The constructor turns fdef=None into no default, which is the state being copied.
      m["fdef"] = py::none();
    }
  }
  // Applied last, so the caller's values win. read_only is not carried as such: a read-only
  // descriptor has None for its setter and deleter, and those are copied.
  oc::check(PyDict_Update(m.ptr(), kwargs.ptr()));
  py::object empty = py::tuple();
  // Calls the descriptor's actual class, so a subclass constructor has to accept all of these
  // keywords.
  return oc::steal(PyObject_Call((PyObject*)Py_TYPE(self.ptr()), empty.ptr(), m.ptr()));
}

py::object call_copy(py::handle self, const char* kw, py::handle value) {
  // Looked up on the descriptor, so an overridden copy also serves getter, setter and the other
  // redefinitions.
  py::object fn = oc::getattr(self, s_copy);
  py::dict k;
  k[kw] = value;
  return oc::steal(PyObject_Call(fn.ptr(), py::tuple().ptr(), k.ptr()));
}

py::object ma_dunder_copy(py::handle self, oc::Args&) { return oc::getattr(self, s_copy)(); }

// One body for the five redefinition methods, differing in the copy keyword and the error text.
// None is accepted: setter(None), for example, gives a copy that cannot be set.
template <const char* KW, const char* MSG>
py::object redefine(py::handle self, oc::Args& a) {
  if (!is_callable_or_none(a.raw(0))) oc::raise(PyExc_TypeError, MSG);
  return call_copy(self, KW, a[0]);
}

// Named arrays are needed here because a string literal cannot be a template argument.
constexpr char kw_fget[] = "fget", msg_getter[] = "getter argument not callable";

constexpr char kw_fset[] = "fset", msg_setter[] = "setter argument not callable";

constexpr char kw_fdel[] = "fdel", msg_deleter[] = "deleter argument not callable";

// This and the initter keyword select the method kinds, whose callable receives the instance. Both
// are default keywords, so the copy drops any earlier default.
constexpr char kw_fdef_method[] = "fdef_method", msg_defaulter[] = "defaulter argument not callable";

constexpr char kw_finit_method[] = "finit_method", msg_initter[] = "initter argument not callable";

py::object ma_isabstractmethod(py::handle self) {
  for (PyObject* f : {s_get, s_set, s_del}) {
    py::object fn = oc::getattr(self, f);
    // None and not_specified are skipped by comparison before the flag is looked up, so only
    // accessors that were really supplied can make the descriptor abstract.
    if (oc::check(PyObject_RichCompareBool(fn.ptr(), Py_None, Py_NE)) &&
        oc::check(PyObject_RichCompareBool(fn.ptr(), g_not_specified, Py_NE)) &&
        abstract_flag(fn.ptr()))
      return py::bool_(true);
  }
  py::object def = oc::getattr(self, s_def);
  if (def.is_none()) return py::bool_(false);
  py::object action = oc::getattr(self, s_def_action);
  // Only sources that get called are examined. With default or init the source is plain data, so a
  // function stored as a default value does not make the descriptor abstract, whatever its own
  // flag says.
  for (int i : {A_FDEF, A_FINIT, A_FDEF_METHOD, A_FINIT_METHOD}) {
    if (oc::check(PyObject_RichCompareBool(action.ptr(), g_actions[i], Py_EQ)))
      return py::bool_(abstract_flag(def.ptr()));
  }
  return py::bool_(false);
}

// copy(default=value) of a plain descriptor, built without the keyword
// round trip: every carried field already passed the constructor's checks.
// NULL without an error: take the ordinary path.
PyObject* quick_default_copy(const Desc& d, PyObject* value) {
  // A snapshot exists only for the exact class with its own hooks, so no subclass behaviour is
  // bypassed by building the copy here.
  if (!d.snap || d.f[F_GET] == Py_None) return nullptr;
  PyObject* vals[F_COUNT];
  // Borrowed from d, which holds them until the caller is done.
  for (int i = 0; i < F_COUNT; ++i) vals[i] = d.f[i];
  Ref doc;
  if (d.f[F_GETTER_DOC] == Py_True) {
    // The documentation follows the getter, read again.
    PyObject* v = nullptr;
    // Does what the constructor would do with doc=None: the getter's current text is used, and the
    // flag is cleared if there is none any more. A text that is not an exact str returns null
    // without an error, which leaves the refusal to the constructor.
    if (oc::lookup_attr(d.f[F_GET], s_doc, &v) < 0) return nullptr;
    doc.reset(v ? v : Py_NewRef(Py_None));
    if (doc.p != Py_None && !PyUnicode_CheckExact(doc.p)) return nullptr;
    vals[F_GETTER_DOC] = doc.p == Py_None ? Py_False : Py_True;
    vals[F_DOC] = doc.p;
  }
  // not_specified stands for a value that could not be read. It gives None for both source and
  // action, as the constructor does when no default is passed.
  bool has = !is_ns(value);
  vals[F_DEF] = has ? value : Py_None;
  vals[F_ACTION] = has ? g_actions[A_DEFAULT] : Py_None;
  PyTypeObject* tp = Py_TYPE(d.self);
  Ref args(PyTuple_New(0));
  if (!args) return nullptr;
  Ref obj(tp->tp_new(tp, args.p, nullptr));
  if (!obj) return nullptr;
  // The snapshot has already shown every field to be present, so an equal size means there is
  // nothing else in the dict. One extra attribute makes the sizes differ, and the loop further
  // down then sets just the fields, leaving the extra behind.
  if (PyDict_GET_SIZE(d.inst_dict) == F_COUNT) {
    // The fields alone: copy the dict (same key order) and change the rest.
    Ref nd(PyDict_Copy(d.inst_dict));
    if (!nd) return nullptr;
    // These four are the only fields that can differ from the source descriptor.
    for (int i : {F_DEF, F_ACTION, F_GETTER_DOC, F_DOC}) {
      if (PyDict_SetItem(nd.p, g_fields[i], vals[i]) < 0) return nullptr;
    }
    if (oc::set_instance_dict(obj.p, nd.p) < 0) return nullptr;
    return obj.release();
  }
  for (int i = 0; i < F_COUNT; ++i) {
    if (PyObject_SetAttr(obj.p, g_fields[i], vals[i]) < 0) return nullptr;
  }
  return obj.release();
}

PyObject* inherit(PyObject* self, PyObject* inst) {
  Desc d(self);
  Ref fget(d.field(s_get));
  if (!fget) return nullptr;
  // Without a getter there is no current value to take, so the result is the same descriptor and
  // not a copy.
  if (fget.p == Py_None) return Py_NewRef(self);
  Ref value;
  // Calls the C read directly while __get__ is the class's own; a replacement is called with the
  // instance alone.
  if (d.plain(s_dunder_get, o_dunder_get)) {
    value.reset(ma_get(self, inst));
  } else {
    Ref fn(PyObject_GetAttr(self, s_dunder_get));
    if (!fn) return nullptr;
    value.reset(PyObject_CallOneArg(fn.p, inst));
  }
  if (!value) {
    // An attribute with no readable value still gets a copy, one without a default. Other errors
    // end the call.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
    PyErr_Clear();
    value.reset(Py_NewRef(g_not_specified));
  }
  PyObject* quick = quick_default_copy(d, value.p);
  // Null without an error means the shortcut does not apply, and copy(default=value) is called
  // instead. Naming the keyword matters even when the value is not_specified, since it keeps
  // ma_copy from carrying the old default over.
  if (quick || PyErr_Occurred()) return quick;
  Ref fn(PyObject_GetAttr(self, s_copy));
  if (!fn) return nullptr;
  Ref kw(PyDict_New());
  if (!kw || PyDict_SetItem(kw.p, g_action_kw[A_DEFAULT], value.p) < 0) return nullptr;
  Ref empty(PyTuple_New(0));
  if (!empty) return nullptr;
  return PyObject_Call(fn.p, empty.p, kw.p);
}

py::object ma_inherit(py::handle self, oc::Args& a) {
  return oc::steal(inherit(self.ptr(), a.raw(0)));
}

}  // namespace

void def_constructor_and_copies(oc::Class& ma, const oc::NamedDefaults& ns_default) {
  ma.def<ma_init>("__init__",
                  "fget=orvane.decorator.managedattribute.not_specified, "
                  "fset=orvane.decorator.managedattribute.not_specified, "
                  "fdel=orvane.decorator.managedattribute.not_specified, "
                  "fdef=orvane.decorator.managedattribute.not_specified, "
                  "fdef_method=orvane.decorator.managedattribute.not_specified, "
                  "default=orvane.decorator.managedattribute.not_specified, "
                  "finit=orvane.decorator.managedattribute.not_specified, "
                  "finit_method=orvane.decorator.managedattribute.not_specified, "
                  "init=orvane.decorator.managedattribute.not_specified, "
                  "name=None, attr=None, type=None, gettype=None, read_only=False, doc=None",
                  nullptr, ns_default)
      .def<ma_copy>("copy", "**kwargs", "A new descriptor of the same class, with overrides.")
      .def<ma_dunder_copy>("__copy__", "")
      .def<redefine<kw_fget, msg_getter>>("getter", "fget", "A copy with a new getter.")
      .def<redefine<kw_fset, msg_setter>>("setter", "fset", "A copy with a new setter.")
      .def<redefine<kw_fdel, msg_deleter>>("deleter", "fdel", "A copy with a new deleter.")
      .def<redefine<kw_fdef_method, msg_defaulter>>("defaulter", "fdef",
                                                    "A copy with a new default method.")
      .def<redefine<kw_finit_method, msg_initter>>("initter", "finit",
                                                   "A copy with a new initialiser method.");
}

void def_inheritance(oc::Class& ma) {
  // Computed on each read, so it follows the callables' current flags. ABCMeta consults this
  // attribute on class members, which is how an abstract getter or setter makes the owning class
  // abstract.
  ma.def_property<ma_isabstractmethod>("__isabstractmethod__",
                                         "True when one of the descriptor's callables is abstract.")
      .def<ma_inherit>("_inherit", "inst",
                       "A copy whose default is the current value of `inst`.");
}

}  // namespace decorator
