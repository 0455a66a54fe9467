// The node subclasses' methods: Any, Default and Fallback construction, the
// And / Or combinators, Use, ListOf and Default validation.
#include "engine.hpp"

namespace schema_engine {

// ---------------------------------------------------------------- subclasses

void init_from_kwargs(PyObject* self, PyObject* schema, py::dict kw) {
  // A missing keyword gives dflt, while an explicit None is passed on as None. Keywords other than
  // the three picked below are not read here.
  auto pick = [&](const char* name, PyObject* dflt) -> py::object {
    PyObject* v = PyDict_GetItemString(kw.ptr(), name);
    return oc::borrow(v ? v : dflt);
  };
  // The picked objects are temporaries that live until this whole call ends, which keeps the raw
  // pointers valid.
  schema_init_impl(self, schema, pick("path", Py_None).ptr(), pick("description", Py_None).ptr(),
                   pick("default", s_na).ptr());
}

py::object any_init(py::handle self, oc::Args& a) {
  py::dict kw = a.varkw();
  // The schema of this node is fixed to s_star, so a caller's own value is refused instead of
  // being silently dropped.
  if (kw.contains("schema"))
    oc::raise(PyExc_TypeError,
              "Schema.__init__() got multiple values for keyword argument 'schema'");
  init_from_kwargs(self.ptr(), s_star, kw);
  return py::none();
}

py::object default_init(py::handle self, oc::Args& a) {
  init_from_kwargs(self.ptr(), a.raw(0), a.varkw());
  // Has to follow the shared construction, which sets the same attribute from the keywords or to
  // s_na.
  oc::setattr(self.ptr(), s_default, a.raw(1));
  return py::none();
}

py::object fallback_init(py::handle self, oc::Args& a) {
  init_from_kwargs(self.ptr(), a.raw(0), a.varkw());
  // "a.b" is stored as ("a", "b"): a tuple, so that collecting fallbacks can compare it with the
  // key-path tuples of the schema's leaves and applying them can walk it key by key.
  py::object parts = oc::steal(PyObject_CallMethodOneArg(a.raw(1), s_split, s_dot));
  py::object t = oc::steal(PySequence_Tuple(parts.ptr()));
  oc::setattr(self.ptr(), s_fallback, t.ptr());
  return py::none();
}

// The slow, literal form of a combinator call with a true `top` or extra
// keywords: each member through a real wrapper node.
py::object member_validate(PyObject* member, PyObject* path, PyObject* data, PyObject* top,
                           PyObject* command, py::dict kwargs, bool with_command) {
  py::object node = oc::steal(PyObject_CallFunctionObjArgs((PyObject*)T_Schema, member,
                                                     path ? path : Py_None, nullptr));
  py::object meth = oc::getattr(node.ptr(), s_validate);
  // A fresh dictionary for each call: the caller reuses kwargs for its next member, and adding the
  // command must not change it.
  py::dict kw;
  for (auto item : kwargs) kw[item.first] = item.second;
  if (with_command) kw["command"] = oc::borrow(command);
  return oc::steal(PyObject_Call(meth.ptr(), py::make_tuple(oc::borrow(data), oc::borrow(top)).ptr(), kw.ptr()));
}

// Decides whether a combinator may run without wrapper nodes: top is false and there is no keyword
// except warn_unsupported_keys. Any other keyword needs the slow form, which forwards it to each
// member.
bool fast_call(PyObject* top, py::dict kw, Ctx& c) {
  if (oc::truth(top)) return false;
  Py_ssize_t n = PyDict_GET_SIZE(kw.ptr());
  c.warn = Py_False;
  if (n == 0) return true;
  PyObject* w = PyDict_GetItemString(kw.ptr(), "warn_unsupported_keys");
  if (n == 1 && w) {
    // Borrowed from kw, so that dictionary must outlive the use of c.
    c.warn = w;
    return true;
  }
  return false;
}

py::object and_init(py::handle self, oc::Args& a) {
  oc::setattr(self.ptr(), s_schemas, a.varargs().ptr());
  return py::none();
}

py::object andor_str(py::handle self, oc::Args&) {
  py::object cn = type_name(self.ptr());
  py::object s = oc::getattr(self.ptr(), s_schemas);
  py::object cnt = oc::steal(PyObject_Format(cn.ptr(), s_empty));
  py::object st = oc::steal(PyObject_Format(s.ptr(), s_empty));
  return oc::steal(PyUnicode_FromFormat("%U %U", cnt.ptr(), st.ptr()));
}

py::object and_validate_py(py::handle self, oc::Args& a) {
  OwnerScope owner(self.ptr());
  Ctx c{a.raw(2), Py_False};
  py::object s = oc::getattr(self.ptr(), s_schemas);
  if (fast_call(a.raw(1), a.varkw(), c)) return oc::steal(and_validate(s.ptr(), a.raw(0), c, false));
  // Iterates over a copy, so a member's code that changes the schemas does not disturb the loop.
  py::object wrappers = oc::steal(PySequence_List(s.ptr()));
  py::object cur = oc::borrow(a.raw(0));
  // Each member receives the previous member's result, so order matters, and the first error ends
  // the chain. With no members the data comes back unchanged.
  for (auto m : py::reinterpret_borrow<py::list>(wrappers))
    cur = member_validate(m.ptr(), nullptr, cur.ptr(), a.raw(1), a.raw(2), a.varkw(), true);
  return cur;
}

py::object or_validate_py(py::handle self, oc::Args& a) {
  OwnerScope owner(self.ptr());
  Ctx c{a.raw(2), Py_False};
  py::object s = oc::getattr(self.ptr(), s_schemas);
  if (fast_call(a.raw(1), a.varkw(), c)) return oc::steal(or_validate(s.ptr(), a.raw(0), c, false));
  py::object texts = oc::steal(PyList_New(0));
  for (auto m : py::reinterpret_borrow<py::tuple>(oc::steal(PySequence_Tuple(s.ptr())))) {
    try {
      // Unlike the chain in and_validate_py, every member sees the original data, and the first
      // one that succeeds decides the result.
      return member_validate(m.ptr(), nullptr, a.raw(0), a.raw(1), a.raw(2), a.varkw(), true);
    } catch (py::error_already_set& e) {
      // Any ordinary exception counts as a mismatch, not just a schema error; KeyboardInterrupt
      // and SystemExit are not Exception subclasses and pass through.
      if (!e.matches(PyExc_Exception)) throw;
    }
    // This node is built only for its text in the message.
    py::object node = oc::steal(PyObject_CallOneArg((PyObject*)T_Schema, m.ptr()));
    py::object t = oc::steal(PyUnicode_FromFormat("%S does not match %S", node.ptr(), a.raw(0)));
    oc::check(PyList_Append(texts.ptr(), t.ptr()));
  }
  py::object sep = oc::steal(PyUnicode_FromString(" and "));
  // Reached when no member accepted the data: two failures read "A does not match 5 and B does not
  // match 5".
  oc::raise_arg(g_SchemaError.get().ptr(), oc::steal(PyUnicode_Join(sep.ptr(), texts.ptr())));
}

py::object use_validate_py(py::handle self, oc::Args& a) {
  // The stored schema is the callable itself; top, command and keywords play no part in the
  // result.
  py::object fn = oc::getattr(self.ptr(), s_schema);
  return oc::steal(use_validate(fn.ptr(), a.raw(0), false));
}

py::object listof_validate_py(py::handle self, oc::Args& a) {
  OwnerScope owner(self.ptr());
  Ctx c{a.raw(2), Py_False};
  if (fast_call(a.raw(1), a.varkw(), c)) return oc::steal(listof_validate(self.ptr(), a.raw(0), c, false));
  PyObject* data = a.raw(0);
  py::object path = oc::getattr(self.ptr(), s_path);
  if (!PyList_Check(data))
    raise_call(g_SchemaError.get().ptr(), py::make_tuple(path, oc::borrow(s_list), oc::borrow(data)));
  py::object sv = oc::getattr(self.ptr(), s_schema);
  py::object results = oc::steal(PyList_New(0));
  py::object errors = oc::steal(PyList_New(0));
  // polled before the size is read again
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(data); ++i, oc::poll_signals()) {
    // Holds the element while its validation runs, since that code may change the list.
    py::object el = oc::borrow(PyList_GET_ITEM(data, i));
    // Copied for each element so that the index does not end up in the node's own path: with path
    // ["a"], element 2 gets ["a", 2].
    py::object ep = oc::steal(PySequence_List(path.ptr()));
    py::object idx = oc::steal(PyLong_FromSsize_t(i));
    oc::check(PyList_Append(ep.ptr(), idx.ptr()));
    try {
      py::object r = member_validate(sv.ptr(), ep.ptr(), el.ptr(), a.raw(1), a.raw(2), a.varkw(), false);
      oc::check(PyList_Append(results.ptr(), r.ptr()));
    } catch (py::error_already_set& e) {
      // Only schema errors are gathered so that one pass reports all bad elements; anything else
      // stops the loop at once.
      if (!error_matches(e, g_SchemaError)) throw;
      py::object ev = oc::caught(e);
      py::object s = oc::steal(PyObject_Str(ev.ptr()));
      oc::check(PyList_Append(errors.ptr(), s.ptr()));
    }
  }
  // One bad element fails the whole list and the good results are dropped. An empty list gives a
  // new empty list.
  if (PyList_GET_SIZE(errors.ptr())) {
    py::object nl = oc::steal(PyUnicode_FromString("\n"));
    py::object body = oc::steal(PyUnicode_Join(nl.ptr(), errors.ptr()));
    oc::raise_arg(g_SchemaError.get().ptr(),
                  oc::steal(PyUnicode_FromFormat("Bad elements in list:\n%U", body.ptr())));
  }
  return results;
}

py::object default_validate_py(py::handle self, oc::Args& a) {
  // The default is returned as it is, without being validated. Collecting defaults relies on this
  // branch by calling validate with None.
  if (a.raw(0) == Py_None) return oc::getattr(self.ptr(), s_default);
  // Schema.validate(self, data, top, command=command, **kwargs)
  py::dict kw;
  for (auto item : a.varkw()) kw[item.first] = item.second;
  kw["command"] = oc::borrow(a.raw(2));
  py::object args = py::make_tuple(py::reinterpret_borrow<py::object>(self), oc::borrow(a.raw(0)), oc::borrow(a.raw(1)));
  // Calls the base method directly with self as first argument; looking up validate on self would
  // lead back here.
  return oc::steal(PyObject_Call(V_Schema, args.ptr(), kw.ptr()));
}

}  // namespace schema_engine
