// orvane.decorator: mixedmethod, the decorator whose method receives both the
// instance (None through the class) and the class.
#include "decorator.hpp"

namespace decorator {

namespace {

// Keeps the wrapped function in an ordinary `func` attribute, which mm_get reads back on each
// access. The abstract flag is copied at construction, so later changes to the function's own flag
// do not show here.
py::object mm_init(py::handle self, oc::Args& a) {
  py::handle func = a[0];
  oc::check(PyObject_SetAttr(self.ptr(), s_func, func.ptr()));
  py::setattr(self, "__doc__", func.attr("__doc__"));
  oc::check(PyObject_SetAttr(self.ptr(), s_isabstract,
                             abstract_flag(func.ptr()) ? Py_True : Py_False));
  return py::none();
}

// Returns partial(func, inst, cls), so the caller's arguments follow the two bound ones. C callers
// may pass null for inst or cls; both become None before the call.
PyObject* mm_get(PyObject* self, PyObject* inst, PyObject* cls) {
  Ref func(PyObject_GetAttr(self, s_func));
  if (!func) return nullptr;
  PyObject* partial = nullptr;
  OC_TRY
    partial = g_partial.get().ptr();
  OC_CATCH(nullptr)
  PyObject* args[3] = {func.p, inst ? inst : Py_None, cls ? cls : Py_None};
  return PyObject_Vectorcall(partial, args, 3, nullptr);
}

PyObject* mm_slot_get(PyObject* self, PyObject* inst, PyObject* cls) {
  return mm_get(self, inst, cls);
}

py::object mm_dunder_get(py::handle self, oc::Args& a) {
  return oc::steal(mm_get(self.ptr(), a.raw(0), a.raw(1)));
}

const char* MM_DOC =
    "Decorator for a method that receives both the instance (None when\n"
    "reached through the class) and the class, then the caller's arguments.";

}  // namespace

void add_mixedmethod(py::module_& m) {
  oc::Class mm(m, "mixedmethod", py::make_tuple(oc::borrow((PyObject*)&PyBaseObject_Type)),
               MM_DOC);
  mm.def<mm_init>("__init__", "func").def<mm_dunder_get>("__get__", "inst, cls");
  py::object mm_cls = mm.finish();
  g_mixed = mm_cls.ptr();
  Py_INCREF(g_mixed);
  // Points the type's slot straight at C code, while `__get__` stays callable from Python; both
  // paths end in mm_get.
  oc::set_slot(mm_cls, Py_tp_descr_get, (void*)mm_slot_get);
}

}  // namespace decorator
