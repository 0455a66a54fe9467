// orvane.decorator: the conversion rules of managedattribute: _transform
// (the first rule that accepts a value wins; all rejections make one
// ValueError) and the rule factories test_is, test_isinstance, ...,
// test_auto_ref, with auto_ref / auto_unref.
#include "decorator.hpp"

#include <string>
#include <vector>

namespace decorator {

namespace {

// One rule tried on `value`: 1 accepted (*out set), 0 rejected (its reason
// added to `rejected`, owned), -1 error.
int try_rule(PyObject* entry, PyObject* value, std::vector<PyObject*>& rejected, PyObject** out) {
  // A None entry stands for the rule "the value is None" and is compared by identity, not called.
  if (entry == Py_None) {
    if (value == Py_None) {
      *out = Py_NewRef(value);
      return 1;
    }
    PyObject* t = PyUnicode_FromString("Not None");
    if (!t) return -1;
    rejected.push_back(t);
    return 0;
  }
  // Accepting means returning normally. The returned object replaces the value, so a plain
  // converter works as a rule: int applied to "5" yields 5.
  PyObject* r = PyObject_CallOneArg(entry, value);
  if (r) {
    *out = r;
    return 1;
  }
  // ValueError and TypeError both count as a rejection, so the next rule gets its turn. Any other
  // exception stays set and stops the whole transformation.
  if (PyErr_ExceptionMatches(PyExc_ValueError) || PyErr_ExceptionMatches(PyExc_TypeError)) {
    // Takes the exception out of the error indicator, which must be clear before the next rule is
    // called. The exception object is kept as the reason, and reject_all turns it into text only
    // if no later rule accepts.
    PyObject* v = oc::fetch_error().release().ptr();
    if (!v) v = Py_NewRef(Py_None);
    rejected.push_back(v);
    return 0;
  }
  return -1;
}

// Every rule rejected `value`: one ValueError "value: reason. reason." Returns NULL.
PyObject* reject_all(PyObject* value, const std::vector<PyObject*>& rejected) {
  // For value 5 and rules (None, test_is(3)) the reasons are "Not None" and "Not 3.", which gives
  // the message "5: Not None. Not 3.".
  Ref parts(PyList_New(0));
  if (!parts) return nullptr;
  for (PyObject* r : rejected) {
    Ref text(PyObject_Str(r));
    if (!text) return nullptr;
    Py_ssize_t len = PyUnicode_GET_LENGTH(text.p);
    // Adds a full stop only where the reason lacks one. The length test comes first because an
    // empty text has no last character; it becomes ".".
    if (len == 0 || PyUnicode_READ_CHAR(text.p, len - 1) != '.') {
      PyObject* t2 = PyUnicode_FromFormat("%U.", text.p);
      if (!t2) return nullptr;
      text.reset(t2);
    }
    if (PyList_Append(parts.p, text.p) < 0) return nullptr;
  }
  Ref sep(PyUnicode_FromString(" "));
  if (!sep) return nullptr;
  Ref joined(PyUnicode_Join(sep.p, parts.p));
  if (!joined) return nullptr;
  // A null format spec means format(value, ""), so the value's own `__format__` decides how it
  // appears.
  Ref vtext(PyObject_Format(value, nullptr));
  if (!vtext) return nullptr;
  Ref msg(PyUnicode_FromFormat("%U: %U", vtext.p, joined.p));
  if (!msg) return nullptr;
  PyErr_SetObject(PyExc_ValueError, msg.p);
  return nullptr;
}

}  // namespace

// Returns a new reference, or null with an error set. Rules of None return the value unchanged,
// while other false rules, such as an empty tuple, mean the attribute cannot be set and raise
// AttributeError. Otherwise the rules are tried in order and the first to accept ends the search,
// so a broad rule placed early hides those after it.
PyObject* transform(PyObject* value, PyObject* rules) {
  if (rules == Py_None) return Py_NewRef(value);
  int truth = PyObject_IsTrue(rules);
  if (truth < 0) return nullptr;
  if (!truth) {
    PyErr_SetString(PyExc_AttributeError, "can't set attribute");
    return nullptr;
  }
  std::vector<PyObject*> rejected;  // owned texts / exceptions
  // Releases the collected reasons on each way out, including acceptance by a later rule and
  // errors halfway through.
  struct Drop {
    std::vector<PyObject*>& v;
    ~Drop() {
      for (PyObject* o : v) Py_DECREF(o);
    }
  } drop{rejected};
  PyObject* out = nullptr;
  // An exact tuple cannot change while its rules run, so its items are used as borrowed
  // references. Other iterables go through the iterator protocol, and a one-shot iterator is
  // consumed by the call.
  if (PyTuple_CheckExact(rules)) {
    Py_ssize_t n = PyTuple_GET_SIZE(rules);
    for (Py_ssize_t i = 0; i < n; ++i) {
      int rc = try_rule(PyTuple_GET_ITEM(rules, i), value, rejected, &out);
      if (rc < 0) return nullptr;
      if (rc > 0) return out;
    }
  } else {
    Ref it(PyObject_GetIter(rules));
    if (!it) return nullptr;
    while (true) {
      Ref entry(PyIter_Next(it.p));
      // PyIter_Next returns null both at the end and on failure; only the error indicator tells
      // them apart.
      if (!entry) {
        if (PyErr_Occurred()) return nullptr;
        break;
      }
      int rc = try_rule(entry.p, value, rejected, &out);
      if (rc < 0) return nullptr;
      if (rc > 0) return out;
    }
  }
  // Also reached when a true iterable yields no rules. With no reasons to join, value 5 then gives
  // the message "5: ".
  return reject_all(value, rejected);
}

namespace {

// Rule functions are C functions named `f` bound to a state tuple.
template <oc::Body F>
py::object make_rule(py::tuple state) {
  // One static definition exists per rule body F. The first call builds the function through
  // oc::function and keeps its PyMethodDef; later calls make a new function object from that
  // definition with their own state. The definition therefore has to outlive the first rule
  // object.
  static PyMethodDef* def = nullptr;
  if (!def) {
    py::object proto = oc::function<F>("f", "value", nullptr, nullptr, state, "orvane.decorator");
    def = ((PyCFunctionObject*)proto.ptr())->m_ml;
    return proto;
  }
  py::str mod("orvane.decorator");
  return oc::steal(PyCFunction_NewEx(def, state.ptr(), mod.ptr()));
}

// Borrowed from the rule's state tuple with no bounds or type check, so the index must match the
// tuple its factory passed to make_rule.
inline PyObject* st(py::handle self, int i) { return PyTuple_GET_ITEM(self.ptr(), i); }

// Raises the prepared message as ValueError, which try_rule takes as a rejection rather than a
// failure.
[[noreturn]] void reject(py::handle msg) {
  PyErr_SetObject(PyExc_ValueError, msg.ptr());
  throw py::error_already_set();
}

// Joins the names as prose: (int, str, float) gives "int, str or float", a one-entry tuple or a
// plain class just its name. Entries need a `__name__`, so a nested tuple raises AttributeError.
std::string class_names(py::handle classinfo) {
  auto name_of = [](py::handle c) { return std::string(py::str(c.attr("__name__"))); };
  if (PyTuple_CheckExact(classinfo.ptr())) {
    py::tuple t = py::reinterpret_borrow<py::tuple>(classinfo);
    size_t n = t.size();
    std::string out;
    if (n > 1) {
      for (size_t i = 0; i + 1 < n; ++i) out += (i ? ", " : "") + name_of(t[i]);
      out += " or ";
    }
    if (n > 0) out += name_of(t[n - 1]);
    return out;
  }
  return name_of(classinfo);
}

// Checks classinfo while the rule is being made, so a bad argument fails at the declaration and
// not at the first assignment. The isinstance or issubclass trial is run for its error alone and
// its answer is dropped. A false classinfo, such as an empty tuple, is refused with ValueError.
py::object class_rule_message(py::handle classinfo, const char* prefix, bool subclass) {
  if (!oc::truth(classinfo)) oc::raise_arg(PyExc_ValueError, classinfo);
  if (subclass) {
    oc::check(PyObject_IsSubclass((PyObject*)&PyBaseObject_Type, classinfo.ptr()));
  } else {
    oc::check(PyObject_IsInstance(Py_None, classinfo.ptr()));
  }
  return py::str(prefix + class_names(classinfo) + ".");
}

// The value passes through unchanged; this rule checks and never converts.
py::object rule_isinstance(py::handle self, oc::Args& a) {
  if (oc::check(PyObject_IsInstance(a.raw(0), st(self, 0)))) return oc::borrow(a.raw(0));
  reject(st(self, 1));
}

// Looks the value's own type up in the tuple, so subclasses do not match: True is rejected by
// (int, str) because its type is bool.
py::object rule_istype_tuple(py::handle self, oc::Args& a) {
  if (oc::check(PySequence_Contains(st(self, 0), (PyObject*)Py_TYPE(a.raw(0)))))
    return oc::borrow(a.raw(0));
  reject(st(self, 1));
}

py::object rule_istype(py::handle self, oc::Args& a) {
  if ((PyObject*)Py_TYPE(a.raw(0)) == st(self, 0)) return oc::borrow(a.raw(0));
  reject(st(self, 1));
}

// issubclass raises TypeError when the value is not a class. That case gets the rule's own
// ValueError message; other exceptions pass through unchanged.
py::object rule_issubclass(py::handle self, oc::Args& a) {
  int rc = PyObject_IsSubclass(a.raw(0), st(self, 0));
  if (rc > 0) return oc::borrow(a.raw(0));
  if (rc < 0) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
    set_error_in_context(PyExc_ValueError, st(self, 1));
    throw py::error_already_set();
  }
  reject(st(self, 1));
}

// Compares by identity, so an equal but distinct object is rejected.
py::object rule_is(py::handle self, oc::Args& a) {
  if (a.raw(0) == st(self, 0)) return oc::borrow(st(self, 0));
  reject(st(self, 1));
}

// Uses the container's own `in`. An unhashable value tested against a set raises TypeError, which
// try_rule also counts as a rejection.
py::object rule_in(py::handle self, oc::Args& a) {
  if (oc::check(PySequence_Contains(st(self, 0), a.raw(0)))) return oc::borrow(a.raw(0));
  reject(st(self, 1));
}

// The state is (classinfo, message), the order in which rule_isinstance reads it. The message is
// built once here and reused by each rejection.
py::object test_isinstance(py::handle, oc::Args& a) {
  py::object msg = class_rule_message(a[0], "Not an instance of ", false);
  return make_rule<rule_isinstance>(py::make_tuple(a[0], msg));
}

// The tuple and single-class forms get different bodies, so the common single class costs one
// pointer comparison per value.
py::object test_istype(py::handle, oc::Args& a) {
  py::object msg = class_rule_message(a[0], "Not of type ", false);
  if (PyTuple_CheckExact(a.raw(0))) return make_rule<rule_istype_tuple>(py::make_tuple(a[0], msg));
  return make_rule<rule_istype>(py::make_tuple(a[0], msg));
}

py::object test_issubclass(py::handle, oc::Args& a) {
  py::object msg = class_rule_message(a[0], "Not a subclass of ", true);
  return make_rule<rule_issubclass>(py::make_tuple(a[0], msg));
}

// The repr is taken now, so the message does not follow later changes to the object.
py::object test_is(py::handle, oc::Args& a) {
  py::object msg = oc::steal(PyUnicode_FromFormat("Not %R.", a.raw(0)));
  return make_rule<rule_is>(py::make_tuple(a[0], msg));
}

py::object test_in(py::handle, oc::Args& a) {
  py::object msg = oc::steal(PyUnicode_FromFormat("Not in %R.", a.raw(0)));
  return make_rule<rule_in>(py::make_tuple(a[0], msg));
}

// Only an exact tuple counts as several rules; anything else, None included, becomes a single rule
// in a one-entry tuple. An empty tuple is refused here because transform would read it as "can't
// set attribute".
py::object rules_tuple(py::handle transforms) {
  py::object t = PyTuple_CheckExact(transforms.ptr())
                     ? py::reinterpret_borrow<py::object>(transforms)
                     : py::object(py::make_tuple(transforms));
  if (PyTuple_GET_SIZE(t.ptr()) == 0)
    oc::raise(PyExc_ValueError, "Empty tuple of transformations.");
  return t;
}

// Collections: state (transforms, prefix); kind 0 set, 1 list, 2 tuple.
template <int KIND>
py::object rule_collection(py::handle self, oc::Args& a) {
  // A value that is not iterable raises TypeError here, which an enclosing transform treats as a
  // rejection.
  py::object it = oc::steal(PyObject_GetIter(a.raw(0)));
  // Elements go through the class's `_transform` attribute rather than the C function, so a
  // replacement set on the class is used.
  py::object fn = g_managedattribute().attr("_transform");
  py::object out = oc::steal(KIND == 0 ? PySet_New(nullptr) : PyList_New(0));
  PyObject* rules = st(self, 0);
  while (true) {
    PyObject* item = PyIter_Next(it.ptr());
    PyObject* conv = nullptr;
    if (item) {
      PyObject* args[2] = {item, rules};
      conv = PyObject_Vectorcall(fn.ptr(), args, 2, nullptr);
      Py_DECREF(item);
    } else if (!PyErr_Occurred()) {
      break;
    }
    // Reached both when an element is rejected and when the iterator itself fails. Only a
    // ValueError is rewrapped with the collection prefix; other exceptions go on unchanged.
    if (!conv) {
      if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw py::error_already_set();
      PyObject* v = oc::fetch_error().release().ptr();
      Ref text(v ? PyObject_Str(v) : PyUnicode_FromString(""));
      // Puts the element's error back as the current one, so that the new ValueError is raised in
      // its context.
      if (v) PyErr_SetObject((PyObject*)Py_TYPE(v), v);
      Py_XDECREF(v);
      if (!text) throw py::error_already_set();
      // Closes the bracket opened by the prefix. With test_set_of(int), an element "x" gives "Not
      // cast to set (x: invalid literal for int() with base 10: 'x'.).".
      Ref msg(PyUnicode_FromFormat("%U%U).", st(self, 1), text.p));
      if (!msg) throw py::error_already_set();
      set_error_in_context(PyExc_ValueError, msg.p);
      throw py::error_already_set();
    }
    int rc = KIND == 0 ? PySet_Add(out.ptr(), conv) : PyList_Append(out.ptr(), conv);
    // The container holds its own reference by now, so this one is dropped before rc is checked
    // and the error path does not leak it.
    Py_DECREF(conv);
    oc::check(rc);
  }
  if (KIND == 2) return oc::steal(PyList_AsTuple(out.ptr()));
  return out;
}

// KIND picks the prefix here and the container in rule_collection, so both must keep the order
// set, list, tuple.
template <int KIND>
py::object test_collection(py::handle, oc::Args& a) {
  static const char* prefixes[] = {"Not cast to set (", "Not cast to list (", "Not cast to tuple ("};
  py::object t = rules_tuple(a[0]);
  return make_rule<rule_collection<KIND>>(py::make_tuple(t, py::str(prefixes[KIND])));
}

// Falls back to the value itself when its type has no weak reference support, as with int. A weak
// reference does not keep the value alive, so its owner must.
PyObject* auto_ref_c(PyObject* value) {
  PyObject* r = PyWeakref_NewRef(value, nullptr);
  if (!r && PyErr_ExceptionMatches(PyExc_TypeError)) {
    PyErr_Clear();
    return Py_NewRef(value);
  }
  return r;
}

py::object auto_ref(py::handle, oc::Args& a) { return oc::steal(auto_ref_c(a.raw(0))); }

py::object auto_unref(py::handle, oc::Args& a) {
  PyObject* v = a.raw(0);
  if (PyWeakref_CheckRef(v)) return oc::steal(PyObject_CallNoArgs(v));
  return oc::borrow(v);
}

// Uses the class's attributes for both steps, so replacements are honoured. A rejection by the
// inner rules leaves as ValueError before any reference is made.
py::object rule_auto_ref(py::handle self, oc::Args& a) {
  py::object cls = g_managedattribute();
  py::object r = cls.attr("_transform")(a[0], oc::borrow(st(self, 0)));
  return oc::steal(PyObject_CallOneArg(cls.attr("auto_ref").ptr(), r.ptr()));
}

// None means "no inner rules" here and returns auto_ref itself. It must be tested before
// rules_tuple, which would turn it into a rule accepting only None.
py::object test_auto_ref(py::handle, oc::Args& a) {
  if (a.raw(0) == Py_None) return g_managedattribute().attr("auto_ref");
  py::object t = rules_tuple(a[0]);
  return make_rule<rule_auto_ref>(py::make_tuple(t));
}

py::object py_transform(py::handle, oc::Args& a) { return oc::steal(transform(a.raw(0), a.raw(1))); }

}  // namespace

// These names are also looked up at run time: rule_collection and rule_auto_ref fetch `_transform`
// and `auto_ref` from the class, so renaming either means changing those lookups too.
void def_rules(oc::Class& ma) {
  ma.def_static<test_is>("test_is", "other", "A rule accepting only the object `other` itself.")
      .def_static<test_isinstance>("test_isinstance", "classinfo",
                                   "A rule accepting instances of `classinfo`.")
      .def_static<test_istype>("test_istype", "classinfo",
                               "A rule accepting values whose exact type is `classinfo` (or one "
                               "of its entries).")
      .def_static<test_issubclass>("test_issubclass", "classinfo",
                                   "A rule accepting subclasses of `classinfo`.")
      .def_static<test_in>("test_in", "container", "A rule accepting values in `container`.")
      .def_static<test_collection<0>>("test_set_of", "transforms",
                                      "A rule converting an iterable into a set, element by "
                                      "element through `transforms`.")
      .def_static<test_collection<1>>("test_list_of", "transforms",
                                      "A rule converting an iterable into a list, element by "
                                      "element through `transforms`.")
      .def_static<test_collection<2>>("test_tuple_of", "transforms",
                                      "A rule converting an iterable into a tuple, element by "
                                      "element through `transforms`.")
      .def_static<test_auto_ref>("test_auto_ref", "transforms",
                                 "A rule applying `transforms`, then `auto_ref`.")
      .def_static<auto_ref>("auto_ref", "value",
                            "A weak reference to `value`, or `value` when it cannot have one.")
      .def_static<auto_unref>("auto_unref", "value",
                              "The referent of a weak reference (None once gone), or `value`.")
      .def_static<py_transform>("_transform", "value, transforms",
                                "Apply the rules `transforms` to `value`.");
}

}  // namespace decorator
