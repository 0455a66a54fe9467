// orvane.utils.brenlo_collections.typology: the abstract read-only range.
#include <oc/oc.hpp>

#include <structmember.h>

namespace py = pybind11;

namespace {

// range_init needs the class itself for super(), whatever the module's `Range` name points to by
// then; the equality test and the subclass hook go through that name.
PyObject* g_range_cls = nullptr;  // the class itself, as a method's __class__ cell
oc::Global g_range;               // the module's name `Range`
PyObject *g_start, *g_step;       // interned member names

// ---------------------------------------------------------------- abstract marker
//
// A C method descriptor cannot carry `__isabstractmethod__`, so abstract
// members are wrapped in this small callable that binds like the method it
// wraps and reports itself abstract to ABCMeta.

struct Abstract {
  // Owns one strong reference to the wrapped function, which the collector reaches through
  // abstract_traverse.
  PyObject_HEAD
  PyObject* func;
};

// Passes the arguments on as they come. An instance is among them only if the caller or a bound
// method put it there.
PyObject* abstract_call(PyObject* self, PyObject* args, PyObject* kw) {
  return PyObject_Call(((Abstract*)self)->func, args, kw);
}

PyObject* abstract_get(PyObject* self, PyObject* obj, PyObject* type) {
  PyObject* func = ((Abstract*)self)->func;
  // Access through the class returns the wrapper itself, so that ABCMeta can read
  // `__isabstractmethod__` from it. Binding the inner function here would hide the mark.
  if (!obj || obj == Py_None) return Py_NewRef(self);
  // A function with its own `__get__` does the binding itself, and calls on an instance then
  // bypass the wrapper. Otherwise a bound method is built around the wrapper, and abstract_call
  // receives the instance as first argument.
  descrgetfunc get = Py_TYPE(func)->tp_descr_get;
  if (get) return get(func, obj, type);
  return PyMethod_New(self, obj);
}

PyObject* abstract_true(PyObject*, void*) { Py_RETURN_TRUE; }
// `name` is the closure pointer from the table below, which lets one getter serve three
// attributes.
PyObject* abstract_forward(PyObject* self, void* name) {
  return PyObject_GetAttrString(((Abstract*)self)->func, (const char*)name);
}

int abstract_traverse(PyObject* self, visitproc visit, void* arg) {
  // Instances of a heap type own a reference to their type, so the type is visited as well;
  // without it the collector could not free a cycle that runs through the type.
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(((Abstract*)self)->func);
  return 0;
}
// Runs from the collector and also as part of deallocation. Py_CLEAR sets the field to null, so a
// second run does nothing.
int abstract_clear(PyObject* self) {
  Py_CLEAR(((Abstract*)self)->func);
  return 0;
}
PyGetSetDef abstract_getset[] = {
    {"__isabstractmethod__", abstract_true, nullptr, nullptr, nullptr},
    {"__name__", abstract_forward, nullptr, nullptr, (void*)"__name__"},
    {"__qualname__", abstract_forward, nullptr, nullptr, (void*)"__qualname__"},
    {"__doc__", abstract_forward, nullptr, nullptr, (void*)"__doc__"},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
PyMemberDef abstract_members[] = {
    {"__wrapped__", T_OBJECT, offsetof(Abstract, func), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};
PyType_Slot abstract_slots[] = {
    {Py_tp_call, (void*)abstract_call},
    {Py_tp_descr_get, (void*)abstract_get},
    {Py_tp_getset, abstract_getset},
    {Py_tp_members, abstract_members},
    {Py_tp_traverse, (void*)abstract_traverse},
    {Py_tp_clear, (void*)abstract_clear},
    {Py_tp_dealloc, (void*)oc::gc_dealloc<abstract_clear>},
    {0, nullptr},
};
PyType_Spec abstract_spec = {
    "orvane.utils.brenlo_collections.typology._abstract", sizeof(Abstract), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, abstract_slots};
PyTypeObject* g_abstract_type = nullptr;

py::object abstract(py::handle func) {
  auto* obj = PyObject_GC_New(Abstract, g_abstract_type);
  if (!obj) throw py::error_already_set();
  // PyObject_GC_New leaves the field uninitialised, so it is filled before tracking starts; a
  // collection in between would otherwise follow a garbage pointer.
  obj->func = Py_NewRef(func.ptr());
  PyObject_GC_Track(obj);
  return oc::steal((PyObject*)obj);
}

// ---------------------------------------------------------------- Range

py::object range_init(py::handle self, oc::Args&) {
  // Equals super(Range, self).__init__(). The class is named explicitly: using the type of self
  // would make a subclass call itself without end.
  py::object sup = oc::steal(PyObject_CallFunctionObjArgs((PyObject*)&PySuper_Type, g_range_cls,
                                                          self.ptr(), nullptr));
  sup.attr("__init__")();
  return py::none();
}

template <int>  // one instance per property, for its own qualified name
py::object not_implemented(py::handle, oc::Args&) {
  PyErr_SetNone(PyExc_NotImplementedError);
  throw py::error_already_set();
}

// The values of a range are distinct, so the count is 1 or 0 and a membership test is enough.
py::object range_count(py::handle self, oc::Args& a) {
  return py::int_(oc::check(PySequence_Contains(self.ptr(), a.raw(0))) ? 1 : 0);
}

// Next item of `it` (a new reference) or nullptr when exhausted.
PyObject* next_item(PyObject* it) {
  PyObject* v = PyIter_Next(it);
  if (!v && PyErr_Occurred()) throw py::error_already_set();
  return v;
}

py::object range_eq(py::handle self, oc::Args& a) {
  py::handle other = a[0];
  // NotImplemented, rather than false, lets the interpreter ask the other operand before it
  // settles the answer.
  if (!oc::check(PyObject_IsInstance(other.ptr(), g_range.get().ptr())))
    return py::reinterpret_borrow<py::object>(Py_NotImplemented);
  Py_ssize_t n = PyObject_Length(self.ptr());
  if (n < 0) throw py::error_already_set();
  Py_ssize_t m = PyObject_Length(other.ptr());
  if (m < 0) throw py::error_already_set();
  // Ranges of different length cannot be equal, so no element is read for them. After this test
  // the loop may stop as soon as either iterator ends.
  if (n != m) return py::bool_(false);
  py::object left = oc::steal(PyObject_GetIter(self.ptr()));
  py::object right = oc::steal(PyObject_GetIter(other.ptr()));
  for (;;) {
    oc::poll_signals();
    PyObject* x = next_item(left.ptr());
    if (!x) break;
    py::object xo = oc::steal(x);
    PyObject* y = next_item(right.ptr());
    if (!y) break;
    py::object yo = oc::steal(y);
    // `==` and its truth value, without the identity shortcut
    py::object same = oc::steal(PyObject_RichCompare(xo.ptr(), yo.ptr(), Py_EQ));
    if (!oc::truth(same)) return py::bool_(false);
  }
  return py::bool_(true);
}

// Goes through `==`, so a subclass that overrides `__eq__` gets a matching `!=` without defining
// it.
py::object range_ne(py::handle self, oc::Args& a) {
  py::object eq = oc::steal(PyObject_RichCompare(self.ptr(), a.raw(0), Py_EQ));
  return py::bool_(!oc::truth(eq));
}

py::object range_hash(py::handle self, oc::Args&) {
  Py_ssize_t n = PyObject_Length(self.ptr());
  if (n < 0) throw py::error_already_set();
  py::object len = oc::steal(PyLong_FromSsize_t(n));
  // Parts that do not affect the elements are left out as None: an empty range hashes (0, None,
  // None) and a range of one element (1, start, None). Ranges that are equal element by element
  // thus hash alike, even if their steps differ.
  py::object start = n ? oc::steal(PyObject_GetAttr(self.ptr(), g_start)) : py::none();
  py::object step = n > 1 ? oc::steal(PyObject_GetAttr(self.ptr(), g_step)) : py::none();
  py::object key = oc::steal(PyTuple_Pack(3, len.ptr(), start.ptr(), step.ptr()));
  Py_hash_t h = PyObject_Hash(key.ptr());
  // -1 is never a valid hash; it signals an error.
  if (h == -1) throw py::error_already_set();
  return py::int_(h);
}

py::object range_subclasshook(py::handle cls, oc::Args& a) {
  // Subclasses inherit this hook, but the structural test is meant for Range alone; for them the
  // usual ABC rules decide.
  if (cls.ptr() != g_range.get().ptr()) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
  py::object mro = a[0].attr("__mro__");
  for (const char* name : {"start", "stop", "step"}) {
    py::str key(name);
    bool found = false;
    for (py::handle base : mro) {
      // Looks into the own namespace of each class in the order of resolution, so inherited
      // members count and those of the metaclass do not. If one of the three is absent,
      // registration and real inheritance still decide.
      py::object ns = base.attr("__dict__");
      if (oc::check(PySequence_Contains(ns.ptr(), key.ptr()))) {
        found = true;
        break;
      }
    }
    if (!found) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
  }
  return py::bool_(true);
}

constexpr const char* RANGE_DOC =
    "All the operations on a read-only range.\n"
    "\n"
    "Concrete subclasses must override:\n"
    "    - __init__(stop)\n"
    "    - __init__(start, stop[, step])\n"
    "    - start\n"
    "    - stop\n"
    "    - step\n"
    "    - __len__() (implement Sized)\n"
    "    - __getitem__(i) (implement Sequence)\n"
    "\n"
    "It is also suggested to provide optimal:\n"
    "    - index(value, [start, [stop]])\n"
    "    - __iter__() (implement Iterable)\n"
    "    - __contains__() (implement Container)\n"
    "    - __reversed__()\n"
    "    - __eq__(other)\n"
    "    - __ne__(other)\n";

const char* const MEMBERS[] = {"__init__", "start", "stop", "step", "count",
                               "__eq__", "__ne__", "__hash__", "__subclasshook__"};

}  // namespace

OC_MODULE(typology, m) {
  g_start = oc::intern("start");
  g_step = oc::intern("step");
  m.attr("__all__") = py::make_tuple("Range");
  py::module_ abc = py::module_::import("abc");
  m.attr("abc") = abc;
  py::object sequence = oc::import_attr("collections.abc", "Sequence");
  m.attr("Sequence") = sequence;
  g_abstract_type = (PyTypeObject*)oc::check(PyType_FromSpec(&abstract_spec));

  // Placeholders fix the namespace order; the members replace them below.
  oc::Class range(m, "Range", py::make_tuple(sequence), RANGE_DOC);
  // Takes the metaclass from Sequence, since a class with abstract members needs the same ABCMeta.
  range.metaclass(py::handle((PyObject*)Py_TYPE(sequence.ptr())));
  // Empty slots keep this class from giving its instances a `__dict__`, so a subclass with slots
  // of its own can do without one.
  range.set("__slots__", py::tuple());
  for (const char* name : MEMBERS) range.set(name, py::none());
  range.def<range_init>("__init__", "")
      .def<not_implemented<0>>("start", "")
      .def<not_implemented<1>>("stop", "")
      .def<not_implemented<2>>("step", "")
      .def<range_count>("count", "value",
                        "R.count(value) -> integer -- return number of occurrences of value")
      .def<range_eq>("__eq__", "other")
      .def<range_ne>("__ne__", "other")
      .def<range_hash>("__hash__", "")
      .def_classmethod<range_subclasshook>("__subclasshook__", "C");
  py::object cls = range.finish();
  // The extra reference keeps the class alive for range_init, which uses the raw pointer.
  g_range_cls = cls.inc_ref().ptr();
  g_range.bind(m, "Range");

  py::object ns = cls.attr("__dict__");
  // The wrapping happens after the class exists, because the functions to wrap are taken from its
  // finished namespace.
  py::setattr(cls, "__init__", abstract(ns["__init__"]));
  py::object property = py::reinterpret_borrow<py::object>((PyObject*)&PyProperty_Type);
  // A property reports itself abstract when its getter does, so wrapping the getter is enough.
  for (const char* name : {"start", "stop", "step"}) py::setattr(cls, name, property(abstract(ns[name])));
  // ABCMeta collected the abstract names when the class was created, before the wrappers were in
  // place. This collects them again and so must follow the last setattr.
  abc.attr("update_abstractmethods")(cls);
  // Makes isinstance(range(3), Range) true without real inheritance: the builtin gains no members
  // from this class.
  cls.attr("register")(py::module_::import("builtins").attr("range"));
}
