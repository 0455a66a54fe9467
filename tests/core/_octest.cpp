// Test fixture for the oc library: a class and functions exercising the
// argument parser, descriptors, chaining helpers and module globals.
#include <oc/oc.hpp>

namespace py = pybind11;

namespace {

// Returns one list entry for each slot the parser reports, in index order, so a test can compare
// the whole parsed call with the signature registered for it. The first parameter is ignored,
// which lets method_echo reuse this body.
py::object echo(py::handle, oc::Args& a) {
  py::list out;
  for (int i = 0; i < a.size(); ++i) out.append(py::reinterpret_borrow<py::object>(a[i]));
  return out;
}

// Reports whether each slot was passed, not what it holds. Both parameters default to None, so the
// flag is what tells an explicit None from an omitted argument.
py::object given(py::handle, oc::Args& a) {
  py::list out;
  for (int i = 0; i < a.size(); ++i) out.append(py::bool_(a.given(i)));
  return out;
}

py::object method_echo(py::handle self, oc::Args& a) {
  return py::make_tuple(py::reinterpret_borrow<py::object>(self), echo(self, a));
}

py::object init(py::handle self, oc::Args& a) {
  // Goes through the `x` property, not straight to `_x`, so constructing a Box also exercises
  // set_x.
  py::setattr(self, "x", a[0]);
  return py::none();
}

py::object get_x(py::handle self) { return self.attr("_x"); }
void set_x(py::handle self, py::handle v) {
  // A null value is how the C setter protocol asks for deletion, so `del box.x` removes `_x`.
  // Reading `x` after that raises AttributeError from get_x.
  if (!v) {
    py::delattr(self, "_x");
  } else {
    py::setattr(self, "_x", v);
  }
}

py::object chain(py::handle, oc::Args& a) {
  try {
    PyErr_SetString(PyExc_KeyError, "inner");
    // PyErr_SetString only sets the interpreter's error indicator. The error_already_set
    // constructor takes that error over, so the handler below receives a real KeyError to chain
    // from.
    throw py::error_already_set();
  } catch (py::error_already_set& e) {
    py::object inner = oc::caught(e);
    std::string how = py::str(a[0]);
    py::object exc = oc::make_exc(py::handle(PyExc_ValueError), "outer");
    // "from" makes the KeyError the explicit cause, "none" acts like `raise ... from None`, and
    // any other word leaves it as the implicit context. No path returns a value, so each helper
    // has to throw; one that returned would fall through to the next case.
    if (how == "from") oc::raise_from(exc, inner);
    if (how == "none") oc::raise_from(exc, py::none());
    oc::raise_in_context(exc, inner);
  }
}

oc::Global g_target;

py::object call_global(py::handle, oc::Args& a) { return g_target()(a[0]); }

// Throws a plain C++ exception with no Python error set, so the binding layer has to translate it.
py::object cxx_throw(py::handle, oc::Args&) { throw std::runtime_error("boom"); }

// Registers one body for two methods: refused, so error texts stay right.
py::object register_twice(py::handle m, oc::Args&) {
  oc::Class c(m, "Twice");
  c.def<echo>("a", "x").def<echo>("b", "x");
  return c.create();
}

// The same body registered twice under distinct tags.
py::object register_tagged(py::handle m, oc::Args&) {
  oc::Class c(m, "Tagged");
  // The tag is part of the template arguments, so tags 1 and 2 give two separate instantiations of
  // the same body.
  c.def<given, 1>("a", "x").def<given, 2>("b", "x");
  return c.create();
}

// Reads a.name through the literal interned once at this call site.
py::object read_name(py::handle, oc::Args& a) {
  return oc::steal(PyObject_GetAttr(a[0].ptr(), OC_STR("name")));
}

py::object write_whole(py::handle, oc::Args& a) {
  // Kept in a named string so the pointer from c_str() stays valid for the whole write.
  std::string enc = py::str(a[2]);
  oc::write_file_whole(a[0], a[1], enc.c_str());
  return py::none();
}

// The version helpers, for tests/core/test_version.py.
py::object dict_stamp(py::handle, oc::Args& a) {
  // Checked before the raw pointer is used as a dict. Dict subclasses pass this test too.
  if (!PyDict_Check(a.raw(0))) oc::raise(PyExc_TypeError, "a dict");
  return oc::steal(PyLong_FromUnsignedLongLong(oc::dict_stamp(a.raw(0))));
}
py::object stamp_now(py::handle, oc::Args&) { return oc::steal(PyLong_FromUnsignedLongLong(oc::stamp_now())); }
py::object stamp_kind(py::handle, oc::Args&) { return py::str(oc::dict_stamp_kind()); }
py::object has_weakrefs(py::handle, oc::Args& a) { return py::int_(oc::has_weakrefs(a.raw(0))); }
py::object instance_dict(py::handle, oc::Args& a) {
  PyObject* d = oc::instance_dict(a.raw(0));
  return d ? oc::borrow(d) : py::none();
}
// None, or (every key an exact str, [(key, value) of the live slots in order])
py::object dict_table(py::handle, oc::Args& a) {
  oc::DictTable t;
  if (!oc::dict_table(a.raw(0), &t)) return py::none();
  py::list live;
  for (Py_ssize_t i = 0; i < t.n; ++i) {
    // Slots lie `stride` pointers apart, with the value right after the key: with a stride of 3,
    // slot 2 has its key at index 6 and its value at 7. A null value marks a slot that is not
    // live, so `n` can exceed the length of the list.
    if (t.at[i * t.stride + 1]) live.append(py::make_tuple(py::handle(t.at[i * t.stride]), py::handle(t.at[i * t.stride + 1])));
  }
  return py::make_tuple(py::bool_(t.text_keys), live);
}
py::object type_name(py::handle, oc::Args& a) {
  if (!PyType_Check(a.raw(0))) oc::raise(PyExc_TypeError, "a type");
  return py::str(oc::type_name((PyTypeObject*)a.raw(0)));
}
py::object type_lookup(py::handle, oc::Args& a) {
  if (!PyType_Check(a.raw(0))) oc::raise(PyExc_TypeError, "a type");
  PyObject* v = oc::type_lookup((PyTypeObject*)a.raw(0), a.raw(1));
  // The lookup result is borrowed, so a reference is added before returning it. A missing name and
  // an attribute whose value is None both come back as None.
  return v ? oc::borrow(v) : py::none();
}
py::object type_dict(py::handle, oc::Args& a) {
  if (!PyType_Check(a.raw(0))) oc::raise(PyExc_TypeError, "a type");
  PyObject* d = oc::type_dict(a.raw(0));
  return d ? oc::borrow(d) : py::none();
}
py::object type_version(py::handle, oc::Args& a) {
  if (!PyType_Check(a.raw(0))) oc::raise(PyExc_TypeError, "a type");
  return py::int_(oc::type_version((PyTypeObject*)a.raw(0)));
}
py::object assertions_on(py::handle, oc::Args&) { return py::bool_(oc::assertions_on()); }
py::object lookup_attr(py::handle, oc::Args& a) {
  PyObject* v = nullptr;
  int rc = oc::check(oc::lookup_attr(a.raw(0), a.raw(1), &v));
  // The return code goes along with the value so that a stored None differs from a missing
  // attribute. `v` is owned, and stolen, only when the code is nonzero.
  return py::make_tuple(rc, rc ? oc::steal(v) : py::none());
}

// A class whose C slots answer differently from its dunders, so a test sees
// which one the interpreter took.
py::object tagged_getitem(py::handle, oc::Args& a) { return py::make_tuple("dunder", a[0]); }
PyObject* tagged_subscript(PyObject*, PyObject* key) {
  // The "O" format adds its own reference to the key, so the caller's borrowed one is left alone.
  return Py_BuildValue("(sO)", "slot", key);
}
py::object tagged_get(py::handle, oc::Args&) { return py::str("dunder"); }
PyObject* tagged_descr_get(PyObject* self, PyObject* inst, PyObject*) {
  // A null instance means the attribute was read on the class itself; the descriptor then returns
  // itself, as a new reference.
  if (!inst) return Py_NewRef(self);
  return PyUnicode_FromString("slot");
}

// oc::call and oc::call_method, short (on the stack) and long (on the heap)
py::object call_short(py::handle, oc::Args& a) {
  // The names apply to the last values, so this calls f(1, 2, c=3).
  return oc::call(a[0], {py::int_(1), py::int_(2), py::int_(3)}, oc::kwnames({"c"}));
}
py::object call_long(py::handle, oc::Args& a) {
  py::int_ v[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  // Ten positional values, 0 to 9, then j=10 and k=11.
  return oc::call(a[0], {v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9], v[10], v[11]},
                  oc::kwnames({"j", "k"}));
}
py::object call_method_long(py::handle, oc::Args& a) {
  py::int_ v[11] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  return oc::call_method(a[0], OC_STR("m"), {v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9], v[10]},
                         oc::kwnames({"k"}));
}
py::object call_too_many_names(py::handle, oc::Args& a) {
  // Two names for a single value would leave 1 - 2 = -1 positional arguments, a call that cannot
  // be built.
  return oc::call(a[0], {py::int_(1)}, oc::kwnames({"a", "b"}));
}
py::object truth(py::handle, oc::Args& a) { return py::bool_(oc::truth(a[0])); }
py::object attr_or_none(py::handle, oc::Args& a) {
  // The temporary string lives until the end of the full expression, so its pointer is valid
  // throughout the call.
  return oc::attr_or_none(a[0], std::string(py::str(a[1])).c_str());
}

// Recurses `depth` levels, each with a guard and a kilobyte of stack of its
// own (as a heavy walk level holds); returns the depth reached.
long guarded_levels(long depth) {
  oc::RecursionGuard guard(" in guarded_levels");
  // Volatile keeps the compiler from dropping the buffer. Reading it after the recursive call,
  // times zero, keeps the frame in use without changing the sum: depth 3 gives 1 + 1 + 1 + 0 = 3,
  // with four guards held at the deepest point.
  volatile char frame[1024];
  frame[depth % 1024] = 1;
  return depth <= 0 ? 0 : 1 + guarded_levels(depth - 1) + frame[0] * 0;
}

py::object nest(py::handle, oc::Args& a) { return py::int_(guarded_levels(PyLong_AsLong(a[0].ptr()))); }

// oc::Members over `seq` asked each probe in turn; `between(i)`, when
// given, runs after probe i and the members are told it may have changed
py::object members(py::handle, oc::Args& a) {
  oc::Members in(a[0]);
  py::list out;
  // Copies the probes into a new list, so `between` can change the original sequence without
  // disturbing this loop.
  py::object probes = oc::steal(PySequence_List(a.raw(1)));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(probes.ptr()); ++i) {
    py::object x = oc::borrow(PyList_GET_ITEM(probes.ptr(), i));
    out.append(py::bool_(in.has(x)));
    // Without a callback the members are never marked stale, so whatever they keep carries over
    // from one probe to the next.
    if (a[2].is_none()) continue;
    oc::call(a[2], {py::int_(i)});
    in.stale();
  }
  return out;
}
// `n` steps of oc::poll_signals, each counted as `weight`: how many polled
py::object polls(py::handle, oc::Args& a) {
  long long n = PyLong_AsLongLong(a.raw(0));
  long weight = PyLong_AsLong(a.raw(1));
  // -1 is both a valid number and the error result of these conversions, so the error indicator
  // decides. One check covers both.
  if (PyErr_Occurred()) throw py::error_already_set();
  long long polled = 0;
  for (long long i = 0; i < n; ++i) polled += oc::poll_signals(weight);
  return oc::steal(PyLong_FromLongLong(polled));
}

}  // namespace

OC_MODULE(_octest, m) {
  oc::def_function<dict_stamp>(m, "dict_stamp", "d");
  oc::def_function<stamp_now>(m, "stamp_now", "");
  oc::def_function<stamp_kind>(m, "stamp_kind", "");
  oc::def_function<has_weakrefs>(m, "has_weakrefs", "o");
  oc::def_function<instance_dict>(m, "instance_dict", "o");
  oc::def_function<type_dict>(m, "type_dict", "cls");
  oc::def_function<type_name>(m, "type_name", "cls");
  oc::def_function<dict_table>(m, "dict_table", "d");
  oc::def_function<type_lookup>(m, "type_lookup", "cls, name");
  oc::def_function<type_version>(m, "type_version", "cls");
  oc::def_function<assertions_on>(m, "assertions_on", "");
  oc::def_function<lookup_attr>(m, "lookup_attr", "o, name");
  oc::def_function<call_short>(m, "call_short", "f");
  oc::def_function<call_long>(m, "call_long", "f");
  oc::def_function<call_method_long>(m, "call_method_long", "obj");
  oc::def_function<call_too_many_names>(m, "call_too_many_names", "f");
  oc::def_function<truth>(m, "truth", "o");
  oc::def_function<attr_or_none>(m, "attr_or_none", "o, name");
  // Covers the parameter kinds in one signature: `a` and `b` are positional-only, and `d`, coming
  // after `*args`, is a required keyword.
  oc::def_function<echo>(m, "echo", "a, b=None, /, c=1, *args, d, e='x', **kw");
  oc::def_function<given>(m, "given", "a=None, b=None");
  oc::def_function<chain>(m, "chain", "how");
  oc::def_function<call_global>(m, "call_global", "x");
  oc::def_function<cxx_throw>(m, "cxx_throw", "");
  oc::def_function<read_name>(m, "read_name", "obj");
  oc::def_function<register_twice>(m, "register_twice", "");
  oc::def_function<register_tagged>(m, "register_tagged", "");
  oc::def_function<write_whole>(m, "write_whole", "path, data, encoding='utf-8'");
  oc::def_function<nest>(m, "nest", "depth");
  oc::def_function<members>(m, "members", "seq, probes, between=None");
  oc::def_function<polls>(m, "polls", "n, weight=1");
  // Set before the bind below so the name already exists. Until a test replaces `target`,
  // call_global returns repr(x).
  m.attr("target") = py::module_::import("builtins").attr("repr");
  g_target.bind(m, "target");

  oc::Class box(m, "Box", py::make_tuple(py::module_::import("builtins").attr("dict")), "A box.");
  box.def<init>("__init__", "x=None")
      .def<method_echo>("m", "key, default=None, *, flag=False")
      .def_property<get_x, set_x>("x", "The x.", true);
  box.finish();

  oc::Class slotted(m, "Slotted", py::tuple(), "Slots and dunders that answer apart.");
  slotted.def<tagged_getitem>("__getitem__", "key").def<tagged_get>("__get__", "inst, owner=None");
  py::object sc = slotted.finish();
  // The slots are replaced after finish() because the type must exist first. The dunders stay in
  // the class, so `obj[k]` gives ("slot", k) while `obj.__getitem__(k)` gives ("dunder", k).
  oc::set_slot(sc, Py_mp_subscript, (void*)tagged_subscript);
  oc::set_slot(sc, Py_tp_descr_get, (void*)tagged_descr_get);
}
