// orvane.decorator: _signed_method, a method descriptor wrapper carrying an
// inspect.Signature (for defaults a text signature cannot hold), and the
// signature of managedattribute.__init__.
#include "decorator.hpp"

#include <structmember.h>

#include <cstddef>

namespace decorator {

// Null until init_sigmethod_type has run; module setup calls it just before wrapping `__init__`.
PyTypeObject* g_sigmethod_type = nullptr;

namespace {

// A method whose defaults are sentinels: inspect cannot read those from a
// text signature, so the method descriptor is wrapped in an object carrying
// its Signature: _signed_method(method, signature). Calls go straight to
// the descriptor; orvane.conf.base.attributes uses it too.
struct SigMethod {
  PyObject_HEAD
  PyObject* func;  // the method descriptor
  PyObject* sig;   // inspect.Signature
  // Set per object by sigmethod_new; the interpreter finds it through the offset published as
  // `__vectorcalloffset__`.
  vectorcallfunc vectorcall;
};

// Passes nargsf on untouched, since besides the count it may hold the flag that lets the callee
// borrow the slot before args.
PyObject* sigmethod_vectorcall(PyObject* o, PyObject* const* args, size_t nargsf,
                               PyObject* kwnames) {
  return PyObject_Vectorcall(((SigMethod*)o)->func, args, nargsf, kwnames);
}

// Access through the class returns the wrapper itself, so inspect still finds `__signature__`.
// Access through an instance binds the wrapper, and the call then arrives with the instance as
// first argument.
PyObject* sigmethod_get(PyObject* o, PyObject* obj, PyObject*) {
  if (!obj || obj == Py_None) return Py_NewRef(o);
  return PyMethod_New(o, obj);
}

PyObject* sigmethod_signature(PyObject* o, void*) { return Py_NewRef(((SigMethod*)o)->sig); }

// The getset entry's closure is the attribute name, so one getter serves several attributes and
// reads the wrapped method's current value each time.
PyObject* sigmethod_forward(PyObject* o, void* name) {
  return PyObject_GetAttrString(((SigMethod*)o)->func, (const char*)name);
}

int sigmethod_traverse(PyObject* o, visitproc visit, void* arg) {
  Py_VISIT(((SigMethod*)o)->func);
  Py_VISIT(((SigMethod*)o)->sig);
  // Instances of a heap type own a reference to their type, so the collector has to see it as
  // well.
  Py_VISIT(Py_TYPE(o));
  return 0;
}

int sigmethod_clear(PyObject* o) {
  Py_CLEAR(((SigMethod*)o)->func);
  Py_CLEAR(((SigMethod*)o)->sig);
  return 0;
}

PyObject* sigmethod_new(PyTypeObject* tp, PyObject* args, PyObject* kwds) {
  PyObject *func, *sig;
  static const char* kw[] = {"method", "signature", nullptr};
  if (!PyArg_ParseTupleAndKeywords(args, kwds, "OO:_signed_method", (char**)kw, &func, &sig))
    return nullptr;
  // tp_alloc returns zeroed memory, so traverse and clear meet null fields, which their macros
  // accept, until the lines below fill them.
  auto* w = (SigMethod*)tp->tp_alloc(tp, 0);
  if (!w) return nullptr;
  // "OO" parsing gives borrowed references, so the object takes its own.
  w->func = Py_NewRef(func);
  w->sig = Py_NewRef(sig);
  w->vectorcall = sigmethod_vectorcall;
  return (PyObject*)w;
}

}  // namespace

void init_sigmethod_type(py::module_& m) {
  // Static because the type goes on pointing at this table after the function returns.
  static PyGetSetDef getset[] = {
      {"__signature__", sigmethod_signature, nullptr, nullptr, nullptr},
      {"__name__", sigmethod_forward, nullptr, nullptr, (void*)"__name__"},
      {"__qualname__", sigmethod_forward, nullptr, nullptr, (void*)"__qualname__"},
      {"__doc__", sigmethod_forward, nullptr, nullptr, (void*)"__doc__"},
      {"__objclass__", sigmethod_forward, nullptr, nullptr, (void*)"__objclass__"},
      {nullptr, nullptr, nullptr, nullptr, nullptr}};
  static PyMemberDef members[] = {
      {"__vectorcalloffset__", T_PYSSIZET, offsetof(SigMethod, vectorcall), READONLY, nullptr},
      {nullptr, 0, 0, 0, nullptr}};
  // Ordinary calls enter through PyVectorcall_Call, which unpacks the tuple and dict and then uses
  // the same per-object vectorcall pointer.
  static PyType_Slot slots[] = {{Py_tp_call, (void*)PyVectorcall_Call},
                                {Py_tp_new, (void*)sigmethod_new},
                                {Py_tp_descr_get, (void*)sigmethod_get},
                                {Py_tp_getset, getset},
                                {Py_tp_members, members},
                                {Py_tp_traverse, (void*)sigmethod_traverse},
                                {Py_tp_clear, (void*)sigmethod_clear},
                                {Py_tp_dealloc, (void*)oc::gc_dealloc<sigmethod_clear>},
                                {0, nullptr}};
  // The method-descriptor flag lets the interpreter call the wrapper with the instance as first
  // argument and skip the bound method. That is valid only while sigmethod_get binds in exactly
  // this way. The vectorcall flag likewise depends on the offset member above.
  static PyType_Spec spec = {"orvane.decorator._signed_method", sizeof(SigMethod), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                                 Py_TPFLAGS_METHOD_DESCRIPTOR,
                             slots};
  g_sigmethod_type = (PyTypeObject*)oc::check(PyType_FromModuleAndSpec(m.ptr(), &spec, nullptr));
  m.attr("_signed_method") = oc::borrow((PyObject*)g_sigmethod_type);
}

// Describes `__init__` for inspect and takes no part in binding arguments, so it has to be changed
// in step with the real parameter list. `self` is included because inspect drops the first
// parameter for a bound method. g_not_specified must already be set.
py::object build_init_signature() {
  py::module_ inspect = py::module_::import("inspect");
  py::object P = inspect.attr("Parameter");
  py::object kind = P.attr("POSITIONAL_OR_KEYWORD");
  py::list params;
  params.append(P("self", kind));
  const char* ns_params[] = {"fget", "fset", "fdel", "fdef", "fdef_method",
                             "default", "finit", "finit_method", "init"};
  for (const char* n : ns_params)
    params.append(P(n, kind, py::arg("default") = oc::borrow(g_not_specified)));
  for (const char* n : {"name", "attr", "type", "gettype"})
    params.append(P(n, kind, py::arg("default") = py::none()));
  params.append(P("read_only", kind, py::arg("default") = py::bool_(false)));
  params.append(P("doc", kind, py::arg("default") = py::none()));
  return inspect.attr("Signature")(params);
}

}  // namespace decorator
