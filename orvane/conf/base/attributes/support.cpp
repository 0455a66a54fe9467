// orvane.conf.base.attributes: the machinery the module's classes share.
// Debug traces that skip the logger call when debug is off, the super()
// and own-method look-ups, the lazy iterator the generator methods return,
// and methods signed for inspect where a default is a module sentinel.
#include "attributes.hpp"

namespace attributes {

namespace {

PyObject* o_is_enabled_for = nullptr;  // logging.Logger.isEnabledFor
PyObject* o_logger_debug = nullptr;    // logging.Logger.debug

// log.isEnabledFor(DEBUG), read from the logger's own cache when it is a
// plain Logger; -1 when it has to be asked.
int debug_cached(PyObject* log) {
  if (oc::type_lookup(Py_TYPE(log), s_isEnabledFor) != o_is_enabled_for) return -1;
  PyObject* d = inst_dict(log);
  if (!d) return -1;
  PyObject* disabled = PyDict_GetItemWithError(d, OC_STR("disabled"));
  PyObject* cache = PyDict_GetItemWithError(d, OC_STR("_cache"));
  if (PyDict_GetItemWithError(d, s_isEnabledFor) || !disabled || !cache ||
      !PyDict_CheckExact(cache)) {
    PyErr_Clear();
    return -1;
  }
  if (disabled != Py_False) return -1;
  static PyObject* ten = PyLong_FromLong(10);
  PyObject* v = PyDict_GetItemWithError(cache, ten);
  if (!v) {
    PyErr_Clear();
    return -1;
  }
  return v == Py_True ? 1 : v == Py_False ? 0 : -1;
}

// ------------------------------------------------------------ lazy iterators

PyTypeObject* g_gen_type = nullptr;

int gen_traverse(PyObject* o, visitproc visit, void* arg) {
  Gen* g = (Gen*)o;
  for (PyObject* x : g->s) Py_VISIT(x);
  Py_VISIT(Py_TYPE(o));
  return 0;
}
int gen_clear(PyObject* o) {
  Gen* g = (Gen*)o;
  for (PyObject*& x : g->s) Py_CLEAR(x);
  return 0;
}
PyObject* gen_next(PyObject* o) {
  Gen* g = (Gen*)o;
  if (!g->step) return nullptr;
  if (g->running) {
    PyErr_SetString(PyExc_ValueError, "generator already executing");
    return nullptr;
  }
  PyObject* r = nullptr;
  g->running = true;
  try {
    r = g->step(g);
  } catch (...) {
    oc::translate_current_exception();
    r = nullptr;
  }
  g->running = false;
  if (!r) {
    g->step = nullptr;
    gen_clear(o);
  }
  return r;
}

void init_gen_type(py::module_& m) {
  static PyType_Slot slots[] = {
      {Py_tp_iter, (void*)PyObject_SelfIter},
      {Py_tp_iternext, (void*)gen_next},
      {Py_tp_traverse, (void*)gen_traverse},
      {Py_tp_clear, (void*)gen_clear},
      {Py_tp_dealloc, (void*)oc::gc_dealloc<gen_clear>},
      {Py_tp_doc, (void*)"A selection walk: its work runs as items are requested."},
      {0, nullptr}};
  static PyType_Spec spec = {"orvane.conf.base.attributes.selection_iterator", sizeof(Gen), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, slots};
  g_gen_type = (PyTypeObject*)oc::check(PyType_FromModuleAndSpec(m.ptr(), &spec, nullptr));
}

// ------------------------------------------------------------ signatures

// Methods whose defaults are module sentinels: inspect cannot read those
// from a text signature, so the method descriptor is wrapped in an object
// carrying its Signature (orvane.decorator's signed-method type).
PyObject* g_signed_method = nullptr;

}  // namespace

// ------------------------------------------------------------ traces and look-ups

// Traces are skipped only for a logger whose debug is Logger.debug (which
// checks the level itself); any other object gets every trace.
bool debug_on() {
  py::handle log = g_log.get();
  if (oc::type_lookup(Py_TYPE(log.ptr()), s_debug) != o_logger_debug) return true;
  PyObject* d = inst_dict(log.ptr());
  if (d && (PyDict_GetItemWithError(d, s_debug) || PyErr_Occurred())) {
    PyErr_Clear();
    return true;
  }
  int on = debug_cached(log.ptr());
  if (on < 0) on = oc::truth(log.attr("isEnabledFor")(10));
  return on;
}

PyObject* super_entry(PyObject* self, PyObject* after, PyObject* name) {
  PyObject* mro = Py_TYPE(self)->tp_mro;
  if (!mro) return nullptr;
  Py_ssize_t n = PyTuple_GET_SIZE(mro), i = 0;
  for (; i < n && PyTuple_GET_ITEM(mro, i) != after; ++i) {
  }
  for (++i; i < n; ++i) {
    PyObject* d = oc::type_dict(PyTuple_GET_ITEM(mro, i));
    PyObject* v = d ? PyDict_GetItemWithError(d, name) : nullptr;
    if (v || PyErr_Occurred()) return v;
  }
  return nullptr;
}

PyObject* super_method(PyObject* self, PyObject* after, PyObject* name) {
  PyObject* e = super_entry(self, after, name);
  if (!e) {
    if (!PyErr_Occurred()) PyErr_SetObject(PyExc_AttributeError, name);
    return nullptr;
  }
  descrgetfunc f = Py_TYPE(e)->tp_descr_get;
  if (!f) return Py_NewRef(e);
  return f(e, self, (PyObject*)Py_TYPE(self));
}

PyObject* inst_dict(PyObject* self) {
  PyObject* idict = oc::instance_dict(self);
  return idict;
}

bool own_method(PyObject* self, PyObject* name, PyObject* orig) {
  if (oc::type_lookup(Py_TYPE(self), name) != orig) return false;
  PyObject* d = inst_dict(self);
  if (d && (PyDict_GetItemWithError(d, name) || PyErr_Occurred())) {
    PyErr_Clear();
    return false;
  }
  return true;
}

// ------------------------------------------------------------ shared pieces

py::object make_gen(Step step, std::initializer_list<py::handle> state) {
  Gen* g = PyObject_GC_New(Gen, g_gen_type);
  if (!g) throw py::error_already_set();
  g->step = step;
  g->running = false;
  g->phase = 0;
  g->pos = 0;
  int i = 0;
  for (PyObject*& x : g->s) x = nullptr;
  for (py::handle h : state) g->s[i++] = Py_XNewRef(h.ptr());
  PyObject_GC_Track((PyObject*)g);
  return oc::steal((PyObject*)g);
}

void attach_signature(py::handle cls, const char* name, const char* params,
                      oc::NamedDefaults named) {
  py::object unbound = oc::signature_of(params, named);
  py::object P = oc::import_attr("inspect", "Parameter");
  py::list ps;
  ps.append(P("self", P.attr("POSITIONAL_OR_KEYWORD")));
  for (py::handle q : unbound.attr("parameters").attr("values")()) ps.append(q);
  py::object sig = unbound.attr("replace")(py::arg("parameters") = ps);
  py::object func = oc::getattr(cls, name);
  py::setattr(cls, name, oc::borrow(g_signed_method)(func, sig));
}

void init_support(py::module_& m) {
  init_gen_type(m);
  g_signed_method = oc::import_attr("orvane.decorator", "_signed_method").release().ptr();
  py::object logger = oc::import_attr("logging", "Logger");
  o_is_enabled_for = py::object(logger.attr("__dict__")["isEnabledFor"]).release().ptr();
  o_logger_debug = py::object(logger.attr("__dict__")["debug"]).release().ptr();
}

}  // namespace attributes
