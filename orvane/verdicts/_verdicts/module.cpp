// Predicates: truth-test objects, their combinators, timed prerequisites and
// comparison predicates whose dumps explain a failed test.
#include <oc/oc.hpp>

#include <structmember.h>

#include <vector>

namespace py = pybind11;

namespace {

oc::Global g_logger, g_collections, g_time, g_SequenceMatcher, g_signature, g_DEFAULT_INTERVAL;
oc::Global g_isstr, g_flatten, g_print_func;
oc::Global g_FalseSignal, g_TrueSignal, g_TimedPredicate, g_AndPredicate, g_IterableEqual;

PyObject* g_module_dict = nullptr;
PyObject* g_own_isstr = nullptr;     // the module's own isstr / flatten builtins
PyObject* g_own_flatten = nullptr;
PyObject* g_orig_iterable = nullptr;  // collections.abc.Iterable at import
PyObject* g_get_cache_token = nullptr;
PyTypeObject* g_flat_type = nullptr;


template <class... A>
py::object fmt(const char* f, A&&... args) {
  return py::reinterpret_borrow<py::str>(oc::intern(f)).attr("format")(std::forward<A>(args)...);
}

py::object class_name(py::handle self) { return oc::getattr(oc::getattr(self, OC_STR("__class__")), OC_STR("__name__")); }

// ------------------------------------------------------------------ logging

bool log_enabled(int level) {
  py::object lv = oc::steal(PyLong_FromLong(level));
  return oc::truth(oc::call_method(g_logger(), OC_STR("isEnabledFor"), {lv}));
}
void log_at(PyObject* method, py::handle msg) { oc::getattr(g_logger(), method)(msg); }

// ------------------------------------------------------------------ signals

py::object false_signal_init(py::handle self, oc::Args& a) {
  py::list items;
  items.append(a[0]);
  for (py::handle x : a.varargs()) items.append(x);
  py::object msg = oc::steal(PyUnicode_Join(OC_STR("\n"), items.ptr()));
  py::setattr(self, OC_STR("args"), py::make_tuple(msg));
  return py::none();
}

// ------------------------------------------------------------------ isstr

py::object isstr(py::handle, oc::Args& a) { return py::bool_(PyUnicode_Check(a.raw(0))); }

// ------------------------------------------------------------------ flatten
//
// A lazy depth-first iterator with an explicit stack of iterators. The names
// `isstr`, `flatten` and `collections.abc.Iterable` are resolved for every
// element; dict version tags make that a few compares while nothing moved.

struct Resolved {
  PyObject* isstr = nullptr;  // borrowed, or held in `hold`
  PyObject* flatten = nullptr;
  PyObject* iterable = nullptr;
  py::object hold[3];
};

struct FlatCache {
  std::uint64_t mod_ver = 0, coll_ver = 0, abc_ver = 0;
  PyObject* coll_dict = nullptr;
  PyObject* abc_dict = nullptr;
  PyObject* isstr = nullptr;
  PyObject* flatten = nullptr;
  PyObject* iterable = nullptr;
  bool valid = false;
} g_fc;

std::uint64_t dict_version(PyObject* d) { return oc::dict_stamp(d); }

PyObject* dict_get(PyObject* d, PyObject* key) {
  PyObject* v = PyDict_GetItemWithError(d, key);
  if (!v && !PyErr_Occurred()) {
    PyObject* b = PyEval_GetBuiltins();
    if (b) v = PyDict_GetItemWithError(b, key);
    if (!v && !PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", key);
  }
  return v;
}

void resolve_slow(Resolved& r) {
  r.hold[0] = g_isstr();
  r.hold[1] = g_flatten();
  r.hold[2] = oc::getattr(oc::getattr(g_collections(), OC_STR("abc")), OC_STR("Iterable"));
  r.isstr = r.hold[0].ptr();
  r.flatten = r.hold[1].ptr();
  r.iterable = r.hold[2].ptr();
}

void resolve(Resolved& r) {
  FlatCache& c = g_fc;
  if (c.valid && dict_version(g_module_dict) == c.mod_ver && dict_version(c.coll_dict) == c.coll_ver &&
      dict_version(c.abc_dict) == c.abc_ver) {
    r.isstr = c.isstr;
    r.flatten = c.flatten;
    r.iterable = c.iterable;
    return;
  }
  c.valid = false;
  PyObject* isstr_o = oc::check(dict_get(g_module_dict, OC_STR("isstr")));
  PyObject* flatten_o = oc::check(dict_get(g_module_dict, OC_STR("flatten")));
  PyObject* coll = oc::check(dict_get(g_module_dict, OC_STR("collections")));
  if (!PyModule_CheckExact(coll)) return resolve_slow(r);
  PyObject* cd = PyModule_GetDict(coll);
  PyObject* abc = PyDict_GetItemWithError(cd, OC_STR("abc"));
  if (!abc || !PyModule_CheckExact(abc)) {
    if (PyErr_Occurred()) throw py::error_already_set();
    return resolve_slow(r);
  }
  PyObject* ad = PyModule_GetDict(abc);
  PyObject* it = PyDict_GetItemWithError(ad, OC_STR("Iterable"));
  if (!it) {
    if (PyErr_Occurred()) throw py::error_already_set();
    return resolve_slow(r);
  }
  c.mod_ver = dict_version(g_module_dict);
  c.coll_dict = cd;
  c.coll_ver = dict_version(cd);
  c.abc_dict = ad;
  c.abc_ver = dict_version(ad);
  c.isstr = isstr_o;
  c.flatten = flatten_o;
  c.iterable = it;
  c.valid = true;
  r.isstr = isstr_o;
  r.flatten = flatten_o;
  r.iterable = it;
}

// isinstance(x, Iterable), answered without the ABC call for the builtin
// scalar and container types while the ABC registry token is unchanged.
struct ScalarCache {
  long long token = -1;
  bool ok = false;
  PyTypeObject* types[5] = {};
  int iterable[5] = {};
} g_sc;

int scalar_index(PyTypeObject* t) {
  if (t == &PyLong_Type) return 0;
  if (t == &PyFloat_Type) return 1;
  if (t == &PyBool_Type) return 2;
  if (t == Py_TYPE(Py_None)) return 3;
  if (t == &PyComplex_Type) return 4;
  return -1;
}

int is_iterable(PyObject* item, PyObject* iterable) {
  if (iterable == g_orig_iterable) {
    PyTypeObject* t = Py_TYPE(item);
    if (t == &PyList_Type || t == &PyTuple_Type || t == &PyUnicode_Type || t == &PyDict_Type ||
        t == &PySet_Type || t == &PyFrozenSet_Type || t == &PyRange_Type || t == &PyBytes_Type ||
        t == &PyByteArray_Type)
      return 1;
    int k = scalar_index(t);
    if (k >= 0) {
      PyObject* tok = PyObject_CallNoArgs(g_get_cache_token);
      if (!tok) return -1;
      long long v = PyLong_AsLongLong(tok);
      Py_DECREF(tok);
      if (v == -1 && PyErr_Occurred()) return -1;
      if (!g_sc.ok || g_sc.token != v) {
        PyTypeObject* ts[5] = {&PyLong_Type, &PyFloat_Type, &PyBool_Type, Py_TYPE(Py_None),
                               &PyComplex_Type};
        for (int i = 0; i < 5; ++i) {
          int r = PyObject_IsSubclass((PyObject*)ts[i], iterable);
          if (r < 0) return -1;
          g_sc.iterable[i] = r;
        }
        g_sc.token = v;
        g_sc.ok = true;
      }
      return g_sc.iterable[k];
    }
  }
  return PyObject_IsInstance(item, iterable);
}

struct FlatObject {
  PyObject_HEAD
  PyObject* seq;  // until the first draw
  std::vector<PyObject*>* stack;
  bool started;
  bool running;  // a draw is in progress (re-entry is refused)
};

void flat_clear_stack(FlatObject* f) {
  if (!f->stack) return;
  for (PyObject* o : *f->stack) Py_DECREF(o);
  f->stack->clear();
}

int flat_traverse(PyObject* self, visitproc visit, void* arg) {
  auto* f = (FlatObject*)self;
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(f->seq);
  if (f->stack)
    for (PyObject* o : *f->stack) Py_VISIT(o);
  return 0;
}

int flat_clear(PyObject* self) {
  auto* f = (FlatObject*)self;
  Py_CLEAR(f->seq);
  flat_clear_stack(f);
  return 0;
}

void flat_dealloc(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  flat_clear(self);
  delete ((FlatObject*)self)->stack;
  tp->tp_free(self);
  Py_DECREF(tp);
}

// Push the iterator of what flatten(item) yields.
bool flat_push(FlatObject* f, PyObject* item, PyObject* flatten_fn) {
  if ((Py_ssize_t)f->stack->size() >= Py_GetRecursionLimit()) {
    PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded while flattening");
    return false;
  }
  PyObject* it;
  if (flatten_fn == g_own_flatten) {
    it = PyObject_GetIter(item);
  } else {
    PyObject* gen = PyObject_CallOneArg(flatten_fn, item);
    if (!gen) return false;
    it = PyObject_GetIter(gen);
    Py_DECREF(gen);
  }
  if (!it) return false;
  f->stack->push_back(it);
  return true;
}

PyObject* flat_next_step(FlatObject* f) {
  if (!f->started) {
    f->started = true;
    PyObject* seq = f->seq;
    f->seq = nullptr;
    if (!seq) return nullptr;
    PyObject* it = PyObject_GetIter(seq);
    Py_DECREF(seq);
    if (!it) return nullptr;
    f->stack->push_back(it);
  }
  while (!f->stack->empty()) {
    PyObject* top = f->stack->back();
    PyObject* item = PyIter_Next(top);
    if (!item) {
      if (PyErr_Occurred()) {
        flat_clear_stack(f);
        return nullptr;
      }
      f->stack->pop_back();
      Py_DECREF(top);
      continue;
    }
    try {
      Resolved r;
      resolve(r);
      int it = is_iterable(item, r.iterable);
      if (it < 0) throw py::error_already_set();
      if (it) {
        int s;
        if (r.isstr == g_own_isstr) {
          s = PyUnicode_Check(item);
        } else {
          PyObject* res = PyObject_CallOneArg(r.isstr, item);
          if (!res) throw py::error_already_set();
          s = PyObject_IsTrue(res);
          Py_DECREF(res);
          if (s < 0) throw py::error_already_set();
          resolve(r);  // `flatten` is looked up after `isstr` ran
        }
        if (!s) {
          bool ok = flat_push(f, item, r.flatten);
          Py_DECREF(item);
          if (!ok) {
            flat_clear_stack(f);
            return nullptr;
          }
          continue;
        }
      }
      return item;
    } catch (...) {
      Py_DECREF(item);
      oc::translate_current_exception();
      flat_clear_stack(f);
      return nullptr;
    }
  }
  return nullptr;
}

// A draw from inside a draw (an element's iterator drawing from this very
// iterator) would pop the stack under the outer draw.
PyObject* flat_next(PyObject* self) {
  auto* f = (FlatObject*)self;
  if (f->running) {
    PyErr_SetString(PyExc_ValueError, "generator already executing");
    return nullptr;
  }
  f->running = true;
  PyObject* r = flat_next_step(f);
  f->running = false;
  return r;
}

py::object flatten(py::handle, oc::Args& a) {
  auto* f = (FlatObject*)PyType_GenericAlloc(g_flat_type, 0);
  if (!f) throw py::error_already_set();
  f->seq = a[0].inc_ref().ptr();
  f->stack = new std::vector<PyObject*>();
  f->started = false;
  f->running = false;
  return oc::steal((PyObject*)f);
}

PyType_Slot flat_slots[] = {
    {Py_tp_iter, (void*)PyObject_SelfIter},
    {Py_tp_iternext, (void*)flat_next},
    {Py_tp_traverse, (void*)flat_traverse},
    {Py_tp_clear, (void*)flat_clear},
    {Py_tp_dealloc, (void*)flat_dealloc},
    {Py_tp_doc, (void*)"Lazy iterator returned by flatten()."},
    {0, nullptr},
};
PyType_Spec flat_spec = {"orvane.verdicts._verdicts.flatten_iterator", sizeof(FlatObject), 0,
                         Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, flat_slots};

py::object flatten_list(py::handle seq) {
  py::object gen = g_flatten()(seq);
  return oc::steal(PySequence_List(gen.ptr()));
}
py::object flatten_set(py::handle seq) {
  py::object l = flatten_list(seq);
  return oc::steal(PySet_New(l.ptr()));
}

bool is_abc(py::handle obj, const char* abc_name) {
  py::object cls = oc::getattr(oc::getattr(g_collections(), OC_STR("abc")), oc::intern(abc_name));
  return oc::check(PyObject_IsInstance(obj.ptr(), cls.ptr())) != 0;
}

// ------------------------------------------------------------------ Predicate

py::object pred_test(py::handle, oc::Args&) { return py::bool_(false); }

py::object pred_nonzero(py::handle self, oc::Args&) {
  py::object r = oc::call_method(self, OC_STR("test"));
  py::setattr(self, OC_STR("last_result"), py::bool_(oc::truth(r)));
  return oc::getattr(self, OC_STR("last_result"));
}

py::object pred_assert_test(py::handle self, oc::Args& a) {
  if (oc::truth(self)) return py::none();
  py::object d = oc::getattr(self, OC_STR("dump"))();
  py::list items;
  for (py::handle x : a.varargs()) items.append(x);
  items.append(d);
  py::object sig = oc::steal(PyObject_CallObject(g_FalseSignal().ptr(), py::tuple(items).ptr()));
  oc::raise_exc(sig);
}

py::object pred_dump(py::handle self, oc::Args&) {
  return fmt("Predicate (last_result = {})", oc::getattr(self, OC_STR("last_result")));
}

// ------------------------------------------------------------------ TimedPredicate

py::object kw_get(py::dict kw, const char* name, py::handle dflt) {
  PyObject* v = PyDict_GetItemWithError(kw.ptr(), oc::intern(name));
  if (!v) {
    if (PyErr_Occurred()) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(dflt);
  }
  return oc::borrow(v);
}

py::object timed_init(py::handle self, oc::Args& a) {
  py::setattr(self, OC_STR("last_elapsed_time"), py::none());
  py::dict kw = a.varkw();
  py::object timeout = kw_get(kw, "timeout", py::none());
  py::object iterations = kw_get(kw, "iterations", py::none());
  py::object dflt = g_DEFAULT_INTERVAL();
  py::object interval = kw_get(kw, "interval", dflt);
  bool has_t = oc::truth(timeout), has_i = oc::truth(iterations);
  if (has_t && has_i)
    oc::raise(PyExc_ValueError,
              "timeout and iterations are mutually exclusive, yet they were both specified.");
  if (!has_t && !has_i)
    oc::raise(PyExc_ValueError,
              "Neither timeout nor iterations were specified.  Please specify at least one.");
  if (has_i) {
    py::setattr(self, OC_STR("_iterations"), iterations);
    py::setattr(self, OC_STR("_timeout"), oc::steal(PyNumber_Multiply(iterations.ptr(), interval.ptr())));
  } else {
    if (oc::check(PyObject_RichCompareBool(timeout.ptr(), interval.ptr(), Py_LT))) {
      log_at(OC_STR("warning"), fmt("The timeout was specified as {}, which being less than the "
                                "interval value {} could lead to unnecessary waiting.",
                                timeout, interval));
      if (oc::check(PyObject_RichCompareBool(interval.ptr(), g_DEFAULT_INTERVAL().ptr(), Py_EQ))) {
        log_at(OC_STR("warning"), fmt("Reassigning the default interval value to {}.", timeout));
        interval = timeout;
      }
    }
    py::setattr(self, OC_STR("_timeout"), timeout);
  }
  py::setattr(self, OC_STR("_interval"), interval);
  py::object lst = oc::steal(PySequence_List(a.varargs().ptr()));
  py::setattr(self, OC_STR("object_list"), lst);
  py::setattr(self, OC_STR("object_list"), flatten_list(lst));
  return py::none();
}

py::object now() { return oc::getattr(g_time(), OC_STR("time"))(); }

py::object sub(py::handle x, py::handle y) { return oc::steal(PyNumber_Subtract(x.ptr(), y.ptr())); }

py::object timed_iterate(py::handle self, oc::Args& a) {
  py::handle fn = a[0];
  if (!PyCallable_Check(fn.ptr())) oc::raise(PyExc_ValueError, "testFunction must be a callable.");
  if (log_enabled(10))
    log_at(OC_STR("debug"), fmt("{} is checking predicates over {:0.1f}s at {:0.1f}s intervals.",
                            class_name(self), oc::getattr(self, OC_STR("_timeout")), oc::getattr(self, OC_STR("_interval"))));
  py::object interval = oc::getattr(self, OC_STR("_interval"));
  py::object start = now();
  py::object end = oc::steal(PyNumber_Add(start.ptr(), oc::getattr(self, OC_STR("_timeout")).ptr()));
  py::object current = start;
  while (oc::check(PyObject_RichCompareBool(current.ptr(), end.ptr(), Py_LT))) {
    py::object cstime = current;
    py::setattr(self, OC_STR("last_elapsed_time"), sub(now(), start));
    if (log_enabled(10))
      log_at(OC_STR("debug"), fmt("Elapsed time [{:0.1f}s of {:0.1f}s] ",
                              oc::getattr(self, OC_STR("last_elapsed_time")), oc::getattr(self, OC_STR("_timeout"))));
    try {
      fn();
    } catch (py::error_already_set& e) {
      py::object exc = oc::caught(e);
      py::setattr(self, OC_STR("last_elapsed_time"), sub(now(), start));
      oc::raise_exc(exc);
    }
    py::setattr(self, OC_STR("last_elapsed_time"), sub(now(), start));
    current = oc::getattr(self, OC_STR("sleepUntilCheckIntervalExpired"))(cstime, interval);
    py::setattr(self, OC_STR("last_elapsed_time"), sub(current, start));
  }
  return py::reinterpret_borrow<py::object>(a[1]);
}

py::object timed_sleep(py::handle, oc::Args& a) {
  py::object current = now();
  py::object dtime = sub(current, a[0]);
  if (oc::check(PyObject_RichCompareBool(dtime.ptr(), a.raw(1), Py_LT))) {
    py::object tts = sub(a[1], dtime);
    if (log_enabled(10)) log_at(OC_STR("debug"), fmt("Sleeping remaining {:0.1f} seconds in interval", tts));
    oc::getattr(g_time(), OC_STR("sleep"))(tts);
  }
  return now();
}

py::object timed_remaining(py::handle self) {
  py::object last = oc::getattr(self, OC_STR("last_elapsed_time"));
  py::object timeout = oc::getattr(self, OC_STR("_timeout"));
  if (oc::truth(last)) {
    py::object left = sub(timeout, last);
    if (oc::check(PyObject_RichCompareBool(left.ptr(), py::int_(0).ptr(), Py_LT))) return py::int_(0);
    return left;
  }
  return timeout;
}

// ------------------------------------------------------------------ prerequisites

py::object prereq_init(py::handle self, oc::Args& a) {
  py::setattr(self, OC_STR("andPredicate"), py::none());
  py::object init = oc::getattr(g_TimedPredicate(), OC_STR("__init__"));
  py::tuple args = a.varargs();
  py::list full;
  full.append(self);
  for (py::handle x : args) full.append(x);
  oc::steal(PyObject_Call(init.ptr(), py::tuple(full).ptr(), a.varkw().ptr()));
  return py::none();
}

py::object prereq_pass(py::handle self, oc::Args&) {
  py::object ap = oc::getattr(self, OC_STR("andPredicate"));
  if (oc::truth(ap)) oc::raise_exc(g_TrueSignal());
  log_at(OC_STR("info"), oc::getattr(ap, OC_STR("dump"))());
  oc::getattr(ap, OC_STR("remove_last_passed"))();
  return py::none();
}

py::object new_and_predicate(py::handle self) {
  py::object lst = oc::getattr(self, OC_STR("object_list"));
  py::object args = oc::steal(PySequence_Tuple(lst.ptr()));
  return oc::steal(PyObject_CallObject(g_AndPredicate().ptr(), args.ptr()));
}

// One polling run; the signal `ends` stops it with the opposite of the
// timeout value.
py::object run_timed(py::handle self, bool on_timeout, const oc::Global& ends) {
  py::setattr(self, OC_STR("andPredicate"), new_and_predicate(self));
  py::dict kw;
  kw["testFunction"] = oc::getattr(self, OC_STR("test_during_iteration"));
  kw["valToReturnOnTimeout"] = py::bool_(on_timeout);
  py::object ti = oc::getattr(self, OC_STR("timed_iterate"));
  try {
    return oc::steal(PyObject_Call(ti.ptr(), py::tuple().ptr(), kw.ptr()));
  } catch (py::error_already_set& e) {
    if (e.matches(ends().ptr())) return py::bool_(!on_timeout);
    throw;
  }
}

py::object prereq_test(py::handle self, oc::Args&) { return run_timed(self, false, g_TrueSignal); }

py::object prereq_dump(py::handle self, oc::Args&) {
  py::object last = oc::getattr(self, OC_STR("last_elapsed_time"));
  py::object elapsed = py::none();
  if (oc::truth(last)) elapsed = oc::steal(PyFloat_FromString(fmt("{0:.2f}", last).ptr()));
  py::object ap = oc::getattr(self, OC_STR("andPredicate"));
  if (ap.is_none())
    return fmt("{} (max wait time: {}, last elapsed: {})", class_name(self), oc::getattr(self, OC_STR("_timeout")),
               elapsed);
  return fmt("{} (max wait time: {}, last elapsed: {}, \n{})", class_name(self),
             oc::getattr(self, OC_STR("_timeout")), elapsed, oc::getattr(ap, OC_STR("dump"))());
}

py::object while_pass(py::handle self, oc::Args&) {
  if (oc::truth(oc::getattr(self, OC_STR("andPredicate")))) return py::none();
  oc::raise_exc(g_FalseSignal());
}

py::object while_test(py::handle self, oc::Args&) { return run_timed(self, true, g_FalseSignal); }

// ------------------------------------------------------------------ AND / OR

py::object combo_init(py::handle self, oc::Args& a) {
  py::object lst = flatten_list(a.varargs());
  py::setattr(self, OC_STR("object_list"), lst);
  py::setattr(self, OC_STR("last_passed"), py::list());
  py::setattr(self, OC_STR("last_failed"), py::list());
  py::setattr(self, OC_STR("last_untested"), lst);
  return py::none();
}
// One C body per class, so each keeps its own qualified name in call errors.
py::object and_init(py::handle self, oc::Args& a) { return combo_init(self, a); }
py::object or_init(py::handle self, oc::Args& a) { return combo_init(self, a); }

// One AND (stop_on = false) or OR (stop_on = true) evaluation. The tested
// objects leave `last_untested` in one slice when the loop ends, so the test
// stays linear in the number of objects.
py::object combo_test(py::handle self, bool stop_on, const char* word) {
  py::object untested = oc::steal(PySequence_List(oc::getattr(self, OC_STR("object_list")).ptr()));
  py::setattr(self, OC_STR("last_untested"), untested);
  py::list failed, passed;
  py::setattr(self, OC_STR("last_failed"), failed);
  py::setattr(self, OC_STR("last_passed"), passed);
  Py_ssize_t n = PyList_GET_SIZE(untested.ptr());
  Py_ssize_t i = 0;
  bool debug = log_enabled(10);
  auto drop_tested = [&](Py_ssize_t k) {
    if (k > 0) oc::check(PyList_SetSlice(untested.ptr(), 0, k, nullptr));
  };
  try {
    // The list is reachable as `last_untested`: an object's test may shrink it.
    for (; i < n && i < PyList_GET_SIZE(untested.ptr()); ++i) {
      py::object obj = oc::borrow(PyList_GET_ITEM(untested.ptr(), i));
      if (debug) {
        py::object msg;
        if (PyObject_HasAttr(obj.ptr(), OC_STR("dump")))
          msg = fmt((std::string(word) + " is checking predicate: {}, {}").c_str(), oc::getattr(obj, OC_STR("dump"))(), obj);
        else
          msg = fmt((std::string(word) + " is checking predicate: {}").c_str(), obj);
        log_at(OC_STR("debug"), msg);
      }
      bool t = oc::truth(obj);
      if (t == stop_on) {
        (t ? passed : failed).append(obj);
        drop_tested(i + 1);
        return py::bool_(stop_on);
      }
      (t ? passed : failed).append(obj);
    }
  } catch (py::error_already_set&) {
    drop_tested(i + 1);
    throw;
  }
  drop_tested(n);
  return py::bool_(!stop_on);
}

py::object and_test(py::handle self, oc::Args&) { return combo_test(self, false, "AndPredicate"); }
py::object or_test(py::handle self, oc::Args&) { return combo_test(self, true, "OrPredicate"); }

py::object and_remove_last_passed(py::handle self, oc::Args&) {
  py::object lst = oc::getattr(self, OC_STR("object_list"));
  py::object remove = oc::getattr(lst, OC_STR("remove"));
  py::object passed = oc::getattr(self, OC_STR("last_passed"));
  for (py::handle obj : passed) {
    try {
      remove(obj);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_ValueError)) throw;
    }
  }
  return py::none();
}

py::object text_of(py::handle obj) {
  if (PyObject_HasAttr(obj.ptr(), OC_STR("dump"))) return oc::getattr(obj, OC_STR("dump"))();
  return oc::steal(PyObject_Str(obj.ptr()));
}

py::object render(py::handle lst) {
  py::list texts;
  for (py::handle o : lst) texts.append(text_of(o));
  return oc::steal(PyUnicode_Join(OC_STR("\n          "), texts.ptr()));
}

py::object combo_dump(py::handle self, const char* f) {
  return fmt(f, render(oc::getattr(self, OC_STR("last_passed"))), render(oc::getattr(self, OC_STR("last_failed"))),
             render(oc::getattr(self, OC_STR("last_untested"))));
}
py::object and_dump(py::handle self, oc::Args&) {
  return combo_dump(self, "AndPredicate (\npassed  : {},\n\nfailed  : {},\n\nuntested: {})");
}
py::object or_dump(py::handle self, oc::Args&) {
  return combo_dump(self, "OrPredicate (\npassed  : {},\n\nfailed  : {},\n\nuntested: {})");
}

py::object not_init(py::handle self, oc::Args& a) {
  py::setattr(self, OC_STR("object_to_test"), a[0]);
  return py::none();
}
py::object not_test(py::handle self, oc::Args&) { return py::bool_(!oc::truth(oc::getattr(self, OC_STR("object_to_test")))); }
py::object not_dump(py::handle self, oc::Args&) {
  py::object o = oc::getattr(self, OC_STR("object_to_test"));
  py::object t = PyObject_HasAttr(o.ptr(), OC_STR("dump")) ? oc::getattr(o, OC_STR("dump"))() : o;
  return fmt("NotPredicate ({})", t);
}

// ------------------------------------------------------------------ membership, calls, ranges

py::object in_init(py::handle self, oc::Args& a) {
  py::setattr(self, OC_STR("candidate_member_object"), a[0]);
  py::setattr(self, OC_STR("sequence"), a[1]);
  return py::none();
}
py::object in_test(py::handle self, oc::Args&) {
  py::object seq = oc::getattr(self, OC_STR("sequence"));
  py::object c = oc::getattr(self, OC_STR("candidate_member_object"));
  return py::bool_(oc::check(PySequence_Contains(seq.ptr(), c.ptr())) != 0);
}
py::object in_dump(py::handle self, oc::Args&) {
  return fmt("InPredicate ({}, {})", oc::getattr(self, OC_STR("candidate_member_object")), oc::getattr(self, OC_STR("sequence")));
}

py::object print_func(py::handle, oc::Args& a) {
  py::handle func = a[0];
  py::object sig = g_signature()(func);
  py::object bound = oc::steal(PyObject_Call(oc::getattr(sig, OC_STR("bind")).ptr(), a.varargs().ptr(), a.varkw().ptr()));
  py::object arguments = oc::getattr(bound, OC_STR("arguments"));
  py::list names, values;
  for (py::handle k : arguments) {
    names.append(k);
    values.append(oc::steal(PyObject_GetItem(arguments.ptr(), k.ptr())));
  }
  py::object empty = oc::getattr(sig, OC_STR("empty"));
  py::object params = oc::getattr(oc::getattr(sig, OC_STR("parameters")), OC_STR("values"))();
  for (py::handle p : params) {
    py::object name = oc::getattr(p, OC_STR("name"));
    if (oc::check(PySequence_Contains(arguments.ptr(), name.ptr()))) continue;
    py::object dflt = oc::getattr(p, OC_STR("default"));
    if (dflt.ptr() == empty.ptr()) continue;
    names.append(name);
    values.append(dflt);
  }
  py::list pieces;
  pieces.append(fmt("{} (", oc::getattr(func, OC_STR("__name__"))));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(names.ptr()); ++i)
    pieces.append(fmt("{}{}={!r}", i ? ", " : "", names[i], values[i]));
  pieces.append(py::str(")"));
  return oc::steal(PyUnicode_Join(OC_STR(""), pieces.ptr()));
}

py::object fce_init(py::handle self, oc::Args& a) {
  py::setattr(self, OC_STR("func"), a[0]);
  py::setattr(self, OC_STR("expected_function_result"), a[1]);
  py::setattr(self, OC_STR("args"), a.varargs());
  py::setattr(self, OC_STR("kwargs"), oc::steal(PyDict_Copy(a.varkw().ptr())));
  py::setattr(self, OC_STR("last_function_result"), py::none());
  return py::none();
}

py::object call_stored(py::handle self, py::handle fn, bool with_func) {
  py::object args = oc::getattr(self, OC_STR("args"));
  py::object kwargs = oc::steal(PyDict_New());
  oc::check(PyDict_Update(kwargs.ptr(), oc::getattr(self, OC_STR("kwargs")).ptr()));
  py::object full = oc::steal(PySequence_Tuple(args.ptr()));
  if (with_func) {
    py::list l;
    l.append(oc::getattr(self, OC_STR("func")));
    for (py::handle x : full) l.append(x);
    full = py::tuple(l);
  }
  return oc::steal(PyObject_Call(fn.ptr(), full.ptr(), kwargs.ptr()));
}

py::object fce_test(py::handle self, oc::Args&) {
  py::object r = call_stored(self, oc::getattr(self, OC_STR("func")), false);
  py::setattr(self, OC_STR("last_function_result"), r);
  py::object expected = oc::getattr(self, OC_STR("expected_function_result"));
  return oc::steal(PyObject_RichCompare(r.ptr(), expected.ptr(), Py_EQ));
}

py::object status_piece(py::handle self, const char* untested, const char* yes, py::object no) {
  py::object last = oc::getattr(self, OC_STR("last_result"));
  if (last.is_none()) return py::str(untested);
  if (oc::truth(last)) return py::str(yes);
  return no;
}

py::object fce_dump(py::handle self, oc::Args&) {
  py::object call = call_stored(self, g_print_func(), true);
  py::list pieces;
  pieces.append(fmt("FunctionCallEqualsPredicate (\n({} \n== {})", call,
                    oc::getattr(self, OC_STR("expected_function_result"))));
  py::object last = oc::getattr(self, OC_STR("last_result"));
  if (last.is_none())
    pieces.append(py::str(" , \nNotTestedYet"));
  else if (oc::truth(last))
    pieces.append(py::str(", \nComparisonSucceeded"));
  else
    pieces.append(fmt(", \nComparisonFailed (actual = {})", oc::getattr(self, OC_STR("last_function_result"))));
  pieces.append(py::str(")"));
  return oc::steal(PyUnicode_Join(OC_STR(""), pieces.ptr()));
}

py::object range_init(py::handle self, oc::Args& a) {
  py::setattr(self, OC_STR("args"), a.varargs());
  py::setattr(self, OC_STR("number"), a[0]);
  return py::none();
}
py::object range_test(py::handle self, oc::Args&) {
  py::object number = oc::getattr(self, OC_STR("number"));
  for (py::handle r : oc::getattr(self, OC_STR("args")))
    if (oc::check(PySequence_Contains(r.ptr(), number.ptr()))) return py::bool_(true);
  return py::bool_(false);
}
py::object range_dump(py::handle self, oc::Args&) {
  py::list parts;
  const char* sep = "";
  for (py::handle r : oc::getattr(self, OC_STR("args"))) {
    py::object start, stop;
    if (Py_TYPE(r.ptr()) == &PyRange_Type) {
      start = oc::getattr(r, OC_STR("start"));
      stop = oc::getattr(r, OC_STR("stop"));
    } else {
      start = oc::steal(PySequence_GetItem(r.ptr(), 0));
      py::object last = oc::steal(PySequence_GetItem(r.ptr(), -1));
      stop = oc::steal(PyNumber_Add(last.ptr(), py::int_(1).ptr()));
    }
    parts.append(fmt("{}({}, {})", sep, start, stop));
    sep = ", ";
  }
  py::list pieces;
  pieces.append(fmt("InRangePredicate (({} in {})", oc::getattr(self, OC_STR("number")),
                    oc::steal(PyUnicode_Join(OC_STR(""), parts.ptr()))));
  pieces.append(status_piece(self, " , \nNotTestedYet", ", \nInRange", py::str(", \nNotInRange")));
  pieces.append(py::str(")"));
  return oc::steal(PyUnicode_Join(OC_STR(""), pieces.ptr()));
}

// ------------------------------------------------------------------ set comparisons

py::object as_list(py::handle o) { return oc::steal(PySequence_List(o.ptr())); }

py::object ie_init(py::handle self, oc::Args& a) {
  py::setattr(self, OC_STR("actual_iterable"), a[0]);
  py::setattr(self, OC_STR("expected_iterable"), a[1]);
  if (!is_abc(a[0], "Iterable")) oc::raise(PyExc_ValueError, "actual_iterable is not an iterable");
  if (!is_abc(a[1], "Iterable")) oc::raise(PyExc_ValueError, "expected_iterable is not an iterable");
  py::object as = flatten_set(a[0]);
  py::setattr(self, OC_STR("actual_set"), as);
  py::object es = flatten_set(a[1]);
  py::setattr(self, OC_STR("expected_set"), es);
  py::setattr(self, OC_STR("intersect"), oc::getattr(as, OC_STR("intersection"))(es));
  return py::none();
}

py::object set_minus(py::handle self, PyObject* name) {
  return oc::steal(PyNumber_Subtract(oc::getattr(self, name).ptr(), oc::getattr(self, OC_STR("intersect")).ptr()));
}
py::object ie_only_actual(py::handle self) { return set_minus(self, OC_STR("actual_set")); }
py::object ie_only_expected(py::handle self) { return set_minus(self, OC_STR("expected_set")); }
py::object ie_both(py::handle self) { return oc::getattr(self, OC_STR("intersect")); }

py::object ie_test(py::handle self, oc::Args&) {
  return oc::steal(PyObject_RichCompare(oc::getattr(self, OC_STR("actual_set")).ptr(),
                                        oc::getattr(self, OC_STR("expected_set")).ptr(), Py_EQ));
}

py::object ie_hook(py::handle, oc::Args&) { return py::none(); }

py::object ie_dump(py::handle self, oc::Args&) {
  py::list d;
  d.append(fmt("{} (\n", class_name(self)));
  d.append(fmt("(test if actual {} \n== expected {})", as_list(oc::getattr(self, OC_STR("actual_set"))),
               as_list(oc::getattr(self, OC_STR("expected_set")))));
  py::object last = oc::getattr(self, OC_STR("last_result"));
  if (last.is_none()) {
    d.append(py::str(", \nNotTestedYet"));
  } else if (oc::truth(last)) {
    d.append(py::str(", \nAreEqual"));
  } else {
    py::object only_a = as_list(oc::getattr(self, OC_STR("items_only_in_actual_set")));
    py::object only_e = as_list(oc::getattr(self, OC_STR("items_only_in_expected_set")));
    bool has_a = PyList_GET_SIZE(only_a.ptr()) > 0, has_e = PyList_GET_SIZE(only_e.ptr()) > 0;
    d.append(py::str(", \nAreNotEqual : (\n"));
    if (has_a) {
      d.append(fmt("ItemsInActualButNotInExpected : {}", only_a));
      if (has_e) d.append(py::str(", \n"));
    }
    if (has_e) d.append(fmt("ItemsInExpectedButNotInActual : {}", only_e));
    oc::getattr(self, OC_STR("dump_additional_data_on_test_failure"))(d, has_a ? only_a : only_e);
    d.append(py::str(")"));
  }
  d.append(py::str(")"));
  return oc::steal(PyUnicode_Join(OC_STR(""), d.ptr()));
}

py::object le_init(py::handle self, oc::Args& a) {
  oc::getattr(g_IterableEqual(), OC_STR("__init__"))(self, a[0], a[1]);
  return py::none();
}

py::object de_init(py::handle self, oc::Args& a) {
  if (!is_abc(a[0], "Mapping")) oc::raise(PyExc_ValueError, "actual_dict is not a dictionary");
  if (!is_abc(a[1], "Mapping")) oc::raise(PyExc_ValueError, "expected_dict is not a dictionary");
  oc::getattr(g_IterableEqual(), OC_STR("__init__"))(self, a[0], a[1]);
  py::setattr(self, OC_STR("changedKeys"), oc::getattr(self, OC_STR("keys_with_changed_values"))());
  return py::none();
}

py::object de_changed(py::handle self, oc::Args&) {
  py::object actual = oc::getattr(self, OC_STR("actual_iterable"));
  py::object expected = oc::getattr(self, OC_STR("expected_iterable"));
  py::object out = oc::steal(PySet_New(nullptr));
  py::object both = oc::getattr(self, OC_STR("items_in_both_sets"));
  PyObject* it = oc::check(PyObject_GetIter(both.ptr()));
  py::object iter = oc::steal(it);
  while (PyObject* k = PyIter_Next(it)) {
    py::object key = oc::steal(k);
    py::object av = oc::steal(PyObject_GetItem(actual.ptr(), k));
    py::object ev = oc::steal(PyObject_GetItem(expected.ptr(), k));
    if (oc::check(PyObject_RichCompareBool(av.ptr(), ev.ptr(), Py_NE))) oc::check(PySet_Add(out.ptr(), k));
  }
  if (PyErr_Occurred()) throw py::error_already_set();
  return out;
}

py::object de_test(py::handle self, oc::Args&) {
  py::object base = oc::getattr(g_IterableEqual(), OC_STR("test"))(self);
  if (!oc::truth(base)) return base;
  return py::bool_(!oc::truth(oc::getattr(self, OC_STR("changedKeys"))));
}

py::object de_hook(py::handle self, oc::Args& a) {
  py::object changed = oc::getattr(self, OC_STR("changedKeys"));
  if (!oc::truth(changed)) return py::none();
  py::object append = oc::getattr(a[0], OC_STR("append"));
  if (oc::truth(a[1])) append(", \n");
  append("UnexpectedValue (");
  py::object actual = oc::getattr(self, OC_STR("actual_iterable"));
  py::object expected = oc::getattr(self, OC_STR("expected_iterable"));
  const char* sep = "";
  for (py::handle k : changed) {
    append(fmt("{}Item {} has value {} (expected {})", sep, k, oc::steal(PyObject_GetItem(actual.ptr(), k.ptr())),
               oc::steal(PyObject_GetItem(expected.ptr(), k.ptr()))));
    sep = ", \n";
  }
  append(")");
  return py::none();
}

py::object subset_init_common(py::handle self, oc::Args& a, const char* second_msg, PyObject* second_attr) {
  if (!is_abc(a[0], "Iterable")) oc::raise(PyExc_ValueError, "first_iterable is not an iterable");
  if (!is_abc(a[1], "Iterable")) oc::raise(PyExc_ValueError, second_msg);
  py::setattr(self, OC_STR("first_set"), flatten_set(a[0]));
  py::setattr(self, second_attr, flatten_set(a[1]));
  return py::none();
}
py::object sub_init(py::handle self, oc::Args& a) {
  return subset_init_common(self, a, "is_subset_of_iterable is not an iterable", OC_STR("is_subset_of_set"));
}
py::object sup_init(py::handle self, oc::Args& a) {
  return subset_init_common(self, a, "is_superset_of_iterable is not an iterable", OC_STR("is_superset_of_set"));
}
py::object sub_test(py::handle self, oc::Args&) {
  return oc::getattr(oc::getattr(self, OC_STR("first_set")), OC_STR("issubset"))(oc::getattr(self, OC_STR("is_subset_of_set")));
}
py::object sup_test(py::handle self, oc::Args&) {
  return oc::getattr(oc::getattr(self, OC_STR("first_set")), OC_STR("issuperset"))(oc::getattr(self, OC_STR("is_superset_of_set")));
}
py::object subset_dump_common(py::handle self, const char* clause, PyObject* second, const char* yes,
                              const char* no) {
  py::list d;
  d.append(fmt("{} (", class_name(self)));
  d.append(fmt(clause, as_list(oc::getattr(self, OC_STR("first_set"))), as_list(oc::getattr(self, second))));
  d.append(status_piece(self, ", \nNotTestedYet", yes, py::str(no)));
  d.append(py::str(")"));
  return oc::steal(PyUnicode_Join(OC_STR(""), d.ptr()));
}
py::object sub_dump(py::handle self, oc::Args&) {
  return subset_dump_common(self, "(test if {} is a subset of {})", OC_STR("is_subset_of_set"), ", \nIsSubset",
                            ", \nIsNotSubset");
}
py::object sup_dump(py::handle self, oc::Args&) {
  return subset_dump_common(self, "(test if {} is a superset of {})", OC_STR("is_superset_of_set"),
                            ", \nIsSuperset", ", \nIsNotSuperset");
}

// ------------------------------------------------------------------ sequence diff

py::object seq_init(py::handle self, oc::Args& a) {
  if (!is_abc(a[0], "Sequence")) oc::raise(PyExc_ValueError, "actual_sequence is not a sequence");
  if (!is_abc(a[1], "Sequence")) oc::raise(PyExc_ValueError, "expected_sequence is not a sequence");
  py::setattr(self, OC_STR("actual_sequence"), flatten_list(a[0]));
  py::setattr(self, OC_STR("expected_sequence"), flatten_list(a[1]));
  py::setattr(self, OC_STR("context_lines"), a[2]);
  py::dict dc;
  dc["insert"] = "+";
  dc["equal"] = " ";
  dc["delete"] = "-";
  py::setattr(self, OC_STR("diff_char"), dc);
  return py::none();
}

py::object seq_test(py::handle self, oc::Args&) {
  return oc::steal(PyObject_RichCompare(oc::getattr(self, OC_STR("actual_sequence")).ptr(),
                                        oc::getattr(self, OC_STR("expected_sequence")).ptr(), Py_EQ));
}

py::object slice_of(py::handle self, PyObject* name, py::handle lo, py::handle hi) {
  py::object sl = oc::steal(PySlice_New(lo.ptr(), hi.ptr(), nullptr));
  return oc::steal(PyObject_GetItem(oc::getattr(self, name).ptr(), sl.ptr()));
}

py::object seq_format(py::handle self, oc::Args& a) {
  py::object dc = oc::getattr(self, OC_STR("diff_char"));
  py::handle tag = a[0];
  auto mark = [&](const char* t) { return oc::steal(PyObject_GetItem(dc.ptr(), oc::intern(t))); };
  if (PyUnicode_Check(tag.ptr()) && PyUnicode_CompareWithASCIIString(tag.ptr(), "replace") == 0)
    return fmt("{}{}\n{}{}\n", mark("delete"), slice_of(self, OC_STR("actual_sequence"), a[1], a[2]), mark("insert"),
               slice_of(self, OC_STR("expected_sequence"), a[3], a[4]));
  py::object m = oc::steal(PyObject_GetItem(dc.ptr(), tag.ptr()));
  bool del = PyUnicode_Check(tag.ptr()) && PyUnicode_CompareWithASCIIString(tag.ptr(), "delete") == 0;
  py::object part = del ? slice_of(self, OC_STR("actual_sequence"), a[1], a[2])
                        : slice_of(self, OC_STR("expected_sequence"), a[3], a[4]);
  return fmt("{}{}\n", m, part);
}

py::object seq_dump(py::handle self, oc::Args&) {
  py::list d;
  py::object actual = oc::getattr(self, OC_STR("actual_sequence"));
  py::object expected = oc::getattr(self, OC_STR("expected_sequence"));
  d.append(fmt("{} (\n", class_name(self)));
  d.append(fmt("(test if actual {} \n== expected {})", actual, expected));
  py::object last = oc::getattr(self, OC_STR("last_result"));
  if (last.is_none()) {
    d.append(py::str(", \nNotTestedYet"));
  } else if (oc::truth(last)) {
    d.append(py::str(", \nAreEqual"));
  } else {
    d.append(py::str(", \nAreNotEqual : ("
                     "\n"));
    py::dict kw;
    kw["autojunk"] = py::bool_(false);
    py::object sm = oc::steal(
        PyObject_Call(g_SequenceMatcher().ptr(), py::make_tuple(py::none(), actual, expected).ptr(), kw.ptr()));
    py::object ctx = oc::getattr(self, OC_STR("context_lines"));
    py::object format_line = oc::getattr(self, OC_STR("format_diff_line"));
    auto emit = [&](py::handle op) {
      py::object args = oc::steal(PySequence_Tuple(op.ptr()));
      d.append(oc::steal(PyObject_CallObject(format_line.ptr(), args.ptr())));
    };
    if (oc::truth(ctx)) {
      for (py::handle group : oc::getattr(sm, OC_STR("get_grouped_opcodes"))(ctx)) {
        py::object first = oc::steal(PySequence_GetItem(group.ptr(), 0));
        py::object f = oc::steal(PySequence_Tuple(first.ptr()));
        auto at = [&](int i) { return oc::steal(PySequence_GetItem(f.ptr(), i)); };
        d.append(fmt("@@ -[{}:{}], +[{}:{}] @@\n", at(1), at(2), at(3), at(4)));
        for (py::handle op : group) emit(op);
      }
    } else {
      for (py::handle op : oc::getattr(sm, OC_STR("get_opcodes"))()) emit(op);
    }
    d.append(py::str(")"));
  }
  d.append(py::str(")"));
  return oc::steal(PyUnicode_Join(OC_STR(""), d.ptr()));
}

// ------------------------------------------------------------------ documentation

const char* MODULE_DOC = R"DOC(
Predicate and Pre-Requisite Classes
===================================

:mod:`verdicts` offers a collection of predicate and pre-requisite base
classes that provide a foundation for convenient, powerful and complex
condition-driven testing.


)DOC";

const char* FALSE_SIGNAL_DOC = R"DOC(Signal raised when `assert_test <Predicate.assert_test>` is called on a
`Predicate` that tests `False`.  As described in result_behavior_,
the user is expected to catch this signal.

.. _result_behavior: https://docs.orvane.dev/kestro/results.html#result-behavior
)DOC";

const char* FALSE_SIGNAL_INIT_DOC = R"DOC(__init__ of PredicateTestedFalseSignal

Allows to capture extra arguments that were passed to this Exception.
Joins all the extra argument into self.args tuple to display
to the user)DOC";

const char* FLATTEN_DOC = R"DOC(Generator that recursively unwraps a series of objects
into a flat sequence.)DOC";

const char* PREDICATE_DOC = R"DOC(This class allows for testing the truth of some condition.

This class should be inherited and a `test` method defined
that returns `True` or `False` as appropriate.

Whenever the object is tested for truth (for example, in an `if`
statement), the `test` method is automatically called.

The `dump` method, if overloaded, is called automatically when
appropriate and allows the user to express the object's state in an
easy-to-read manner to assist with debugging and failure diagnosis.)DOC";

const char* ASSERT_TEST_DOC = R"DOC(
Perform a truth test on the predicate, and if it does not test
`True`, raise `PredicateTestedFalseSignal`.

The result of `dump <Predicate.dump>` is saved in the exception for
debug purposes.

Parameters
----------
`args`:  `str`
    User-defined positional arguments to be passed to
    `PredicateTestedFalseSignal` if the predicate does not test
    `True`.)DOC";

const char* TIMED_INIT_DOC = R"DOC(
Parameters
----------
test_args :  series of positional arguments containing a series of             objects to test
    All positional arguments are first flattened into a single list
    before they are tested for truth.

timeout : `int`
    The maximum amount of time in seconds to continue testing the
    objects in the series.
    Defaults to ``None``.

interval :  `int`
    The interval in seconds for which the remaining objects are
    rechecked.
    Defaults to 2.

iterations : `int`
    The maximum number of times to check the objects.
    Defaults to ``None``.


.. note::
    You must specify either `timeout` or `iterations`, but you
    cannot specify both, otherwise a `ValueError` is raised.

.. note::
    If `timeout` is less than `interval` a warning is logged
    explaining that un-necessary waiting may occur.
    If `interval` is left at its default, it is automatically
    decreased to the value of `timeout`.)DOC";

const char* TIMED_ITERATE_DOC = R"DOC(
Periodically call a test function.

A `ValueError` is raised if the testFunction passed in is not
callable.

Parameters
----------
testFunction : `callable`
    Function to call periodically

valToReturnOnTimeout : `bool`
    Value to return if timeout expires.)DOC";

const char* SLEEP_DOC = R"DOC(If there is time remaining in the current interval, then
sleep to the end of the interval.

Parameters
----------

cstime : `float`
    The time when the current interval started

interval : `float`
    The interval length.


Returns
-------
current_time : `float`)DOC";

const char* REMAINING_DOC = R"DOC(Calculate the time remaining in the predicate.
Since timed truth tests are typically blocking operations, this
is typically checked before or after a truth test
has been executed.  It may also be useful during debugging.)DOC";

const char* PREREQ_DOC = R"DOC(Periodically test a series of objects for truth until they all test
`True` or a timeout expires.

This predicate tests `True` if all objects in the series test
`True`.

This predicate tests `False` if one or more objects in the series
continue to test `False` until a timeout expires.

If any of the objects in the series has a `dump <Predicate.dump>`
method (for example, the object inherits from `Predicate`), this
method is automatically invoked in order to provide debug information
to the user.

`Pre-requisites <Prerequisite>` once instantiated can be tested multiple
times. Each time the truth of the pre-requisite is taken all the objects
are scheduled for retesting.

Objects are tested in the order passed. Once an object becomes
`True` it is no longer tested (i.e., it is removed from the list of
objects to be tested for a given test of the `Prerequisite`).)DOC";

std::string pass_doc(const char* caught_in) {
  return std::string(R"DOC(
Execute class-specific test logic.

In order to exit from the iteration loop and cause this predicate to
test `True`, this method is expected to raise
PredicateTestedTrueSignal.

In order to exit from the iteration loop and cause this predicate to
test `False`, this method is expected to raise
PredicateTestedFalseSignal.

These signals are expected to be caught in )DOC") + caught_in + "\nand transformed into the appropriate `bool` return codes.";
}

const char* WHILE_DOC = R"DOC(Periodically test a series of objects for truth until either a
timeout expires or one or more objects test `False`.

This predicate tests `True` if all objects in the series continue to
test `True` until a timeout expires.

This predicate tests `False` if one or more objects in the series
test `False`.

If any of the input objects has a `dump <Predicate.dump>` method
(for example, the object inherits from `Predicate`), this method is
automatically invoked in order to provide debug information to the
user.

Pre-requisites once instantiated can be tested multiple times. Each time
the truth of the pre-requisite is taken all the objects are scheduled
for retesting.

Objects are tested in the order passed.)DOC";

// The AND and OR constructor documentation differ in their truth words only.
std::string combo_init_doc(bool is_and) {
  const char* stop = is_and ? "`False`" : "`True`";
  std::string all_line = is_and ? "This predicate tests `True` only when all objects in the series\ntest `True`."
                                : "This predicate tests `True` if at least one object in the\nseries tests `True`.";
  std::string one_line = is_and ? "This predicate tests `False` if at least one object in the\nseries tests `False`."
                                : "This predicate tests `False` only when all objects in the series\ntest `False`.";
  const char* must = is_and ? "`True`" : "`False`";
  return std::string("\nEach object in the series is tested in order until one evaluates to\n") + stop + ".\n\n" +
         all_line + "\n\n" + one_line + R"DOC(

If any object in the series inherits from `Predicate` then its
`dump <Predicate.dump>` method is called when appropriate.

This predicate can be seen as wrapping/containing the series of
objects.

The series of objects is scheduled for retesting each time the
predicate is tested for truth.


Parameters
----------
test_args :  series of positional arguments
    All positional arguments are considered as part of a list of
    objects that must all test )DOC" + must + " in order for this predicate\n    to test " + must + R"DOC(.
    All positional arguments are first flattened into a single list
    before they are tested for truth.)DOC";
}

const char* NOT_INIT_DOC = R"DOC(
This predicate tests `True` if the input object tests `False`.

This predicate tests `False` if the input object tests `True`.

This predicate can be seen as wrapping/containing the input object.

If the input object inherits from `Predicate` then its
`dump <Predicate.dump>` method is called when appropriate.

Parameters
----------
object_to_test : `object`)DOC";

const char* IN_INIT_DOC = R"DOC(
This predicate tests `True` if the candidate object is a member of
the sequence, otherwise it tests `False`.

Parameters
----------
candidate_member_object : `object`

sequence : Iterable such as `str`, `list` or `tuple`.)DOC";

const char* PRINT_FUNC_DOC = R"DOC(Given a function and a set of arg/kwarg inputs, construct a
human-readable representation of the function being called showing which
parameters are being set to which values.)DOC";

const char* FCE_DOC = R"DOC(Predicate that, when tested, calls a user-specified function with
user-specified arguments.

The predicate tests `True` if the function returns the expected result.

The predicate tests `False` if the function does not return the expected
result.

For example::

    >>> from verdicts import FunctionCallEqualsPredicate

    >>> def isEven(number):
    ...   return (number % 2) == 0

    >>> pred = FunctionCallEqualsPredicate(isEven, True, 1)
    >>> True if pred else False
    False

    >>> pred = FunctionCallEqualsPredicate(isEven, True, 4)
    >>> True if pred else False
    True


Another example of using this predicate to test for a regex match
(also showing use of keyword arguments)::

    >>> import re
    >>> pred = FunctionCallEqualsPredicate(function=re.findall,
    ...  expected_function_result=[],
    ...  pattern='banana',string='in the apple orchard')

    >>> True if pred else False
    True

    >>> pred = FunctionCallEqualsPredicate(function=re.findall,
    ...  expected_function_result=['apple'],
    ...  pattern='apple',string='in the apple orchard')

    >>> True if pred else False
    True

    >>> pred.dump()
    "FunctionCallEqualsPredicate (
    (findall (pattern='banana', string='in the apple orchard', flags=0) == []),
    ComparisonSucceeded)"



Another example of using this predicate to do numeric comparisons.
Let's try "less than"::

    >>> pred = FunctionCallEqualsPredicate(lambda a,b: a < b, True, 1, 2)
    >>> True if pred else False
    True

    >>> pred = FunctionCallEqualsPredicate(lambda a,b: a < b, True, 2, 1)
    >>> True if pred else False
    False)DOC";

const char* FCE_INIT_DOC = R"DOC(
Parameters
----------

function :
    The function to call.

expected_function_result :
    if function returns this expected result then the predicate
    tests `True`.

args : variable number of positional args
    positional arguments to pass to function.

kwargs : variable number of keyword args
    keyword arguments to pass to function.)DOC";

const char* RANGE_DOC = R"DOC(Predicate that, when tested, verifies that a given integer belongs to
one or more user-specified ranges.

NOTE, in Python, ranges are half-open, for example::

    >>> 1 in range(1,10)
    True

    >>> 9 in range(1,10)
    True

    >>> 10 in range(1,10)
    False



This predicate tests `True` if the number is within the specified
range, or is within at least one of a series of specified ranges.

This predicate tests `False` if the number is outside the specified
range or ranges.

For example::

    from verdicts import InRangePredicate

    allowable_numbers=[]
    allowable_ranges = [range(1,3), range(7,15)]
    for number in range(1,10):
        pred = InRangePredicate(number, *allowable_ranges)
        if pred:
            allowable_numbers.append(number)
    print ("Allowable numbers : {}".format(allowable_numbers))


Output from the previous example::

    Allowable numbers : [1, 2, 7, 8, 9])DOC";

const char* RANGE_INIT_DOC = R"DOC(
Parameters
----------

number : `int`
    The number to check.

args : variable number of positional range args
    A series of range arguments.)DOC";

const char* ITERABLE_EQUAL_DOC = R"DOC(Predicate that tests whether two iterables hold the same items.

Both iterables are flattened and compared as sets, so neither order,
nesting nor repetition matters.  When the test fails the dump names the
items found on one side only, for example::

    >>> pred = ListEqualPredicate([1, 2, 3], [4, 3, 2, 1])
    >>> bool(pred)
    False
    >>> print(pred.dump())
    ListEqualPredicate (
    (test if actual [1, 2, 3] 
    == expected [1, 2, 3, 4]), 
    AreNotEqual : (
    ItemsInExpectedButNotInActual : [4])))DOC";

const char* LIST_EQUAL_DOC = R"DOC(Predicate that tests whether two lists hold the same items, ignoring
order, nesting and duplicates.)DOC";

const char* DICT_EQUAL_DOC = R"DOC(Predicate that tests whether two dictionaries have the same keys and
equal values under every key.

A failed test dumps the keys found on one side only and, for the common
keys, the values that differ::

    AreNotEqual : (
    ItemsInExpectedButNotInActual : ['fourth'], 
    UnexpectedValue (Item third has value 3 (expected 30))))DOC";

const char* SUBSET_DOC = R"DOC(Predicate that tests whether the items of the first iterable form a
subset of the items of the second one (both flattened into sets).)DOC";

const char* SUPERSET_DOC = R"DOC(Predicate that tests whether the items of the first iterable form a
superset of the items of the second one (both flattened into sets).)DOC";

const char* SEQ_DIFF_DOC = R"DOC(Predicate that tests whether two flattened sequences hold equal items
in the same order.

When they differ the dump shows, cluster by cluster with a few unchanged
items of context, how the actual sequence turns into the expected one::

    >>> pred = IsSequenceEqualDiffPredicate([4, 5, 6, 7], list(range(1, 11)))
    >>> bool(pred)
    False
    >>> print(pred.dump())
    IsSequenceEqualDiffPredicate (
    (test if actual [4, 5, 6, 7] 
    == expected [1, 2, 3, 4, 5, 6, 7, 8, 9, 10]), 
    AreNotEqual : (
    @@ -[0:0], +[0:3] @@
    +[1, 2, 3]
     [4]
    @@ -[3:4], +[6:7] @@
     [7]
    +[8, 9, 10]
    )))DOC";

}  // namespace

PYBIND11_MODULE(_verdicts, m) {
  m.doc() = MODULE_DOC;
  for (const char* name : {"sys", "logging", "collections", "time"})
    m.attr(name) = py::module_::import(name);
  py::module_::import("collections.abc");
  m.attr("SequenceMatcher") = oc::import_attr("difflib", "SequenceMatcher");
  m.attr("signature") = oc::import_attr("inspect", "signature");
  m.attr("DEFAULT_INTERVAL") = py::int_(2);
  m.attr("logger") = py::module_::import("logging").attr("getLogger")("orvane.verdicts._verdicts");

  g_module_dict = PyModule_GetDict(m.ptr());
  g_orig_iterable = oc::import_attr("collections.abc", "Iterable").release().ptr();
  g_get_cache_token = oc::import_attr("abc", "get_cache_token").release().ptr();
  g_flat_type = (PyTypeObject*)oc::check(PyType_FromSpec(&flat_spec));

  g_logger.bind(m, "logger");
  g_collections.bind(m, "collections");
  g_time.bind(m, "time");
  g_SequenceMatcher.bind(m, "SequenceMatcher");
  g_signature.bind(m, "signature");
  g_DEFAULT_INTERVAL.bind(m, "DEFAULT_INTERVAL");
  g_isstr.bind(m, "isstr");
  g_flatten.bind(m, "flatten");
  g_print_func.bind(m, "print_func");
  g_FalseSignal.bind(m, "PredicateTestedFalseSignal");
  g_TrueSignal.bind(m, "PredicateTestedTrueSignal");
  g_TimedPredicate.bind(m, "TimedPredicate");
  g_AndPredicate.bind(m, "AndPredicate");
  g_IterableEqual.bind(m, "IterableEqualPredicate");

  py::tuple assertion = py::make_tuple(py::handle(PyExc_AssertionError));
  oc::Class fs(m, "PredicateTestedFalseSignal", assertion, FALSE_SIGNAL_DOC);
  fs.def<false_signal_init>("__init__", "value='', *args", FALSE_SIGNAL_INIT_DOC);
  fs.finish();
  oc::Class ts(m, "PredicateTestedTrueSignal", assertion,
               "Signal used to terminate a pre-requisite loop when it tests `True`.");
  ts.finish();

  g_own_isstr = oc::def_function<isstr>(m, "isstr", "s").release().ptr();
  g_own_flatten = oc::def_function<flatten>(m, "flatten", "seq", FLATTEN_DOC).release().ptr();

  oc::Class pred(m, "Predicate", py::tuple(), PREDICATE_DOC);
  pred.set("last_result", py::none())
      .def<pred_test>("test", "", "Override this method to actually perform the predicate test.")
      .def<pred_nonzero>("__nonzero__", "")
      .set("__bool__", py::none())
      .set("__call__", py::none())
      .def<pred_assert_test>("assert_test", "*args", ASSERT_TEST_DOC)
      .def<pred_dump>("dump", "", "Dump the predicate's internal state for debugging and logging\npurposes.");
  py::object pcls = pred.finish();
  py::object nonzero = oc::borrow(PyDict_GetItemString(oc::type_dict(pcls.ptr()), "__nonzero__"));
  py::setattr(pcls, "__bool__", nonzero);
  py::setattr(pcls, "__call__", nonzero);
  py::tuple pbase = py::make_tuple(pcls);

  oc::Class timed(m, "TimedPredicate", pbase, "This base class provides basic predicate timing services.");
  timed.def<timed_init>("__init__", "*test_args, **kwargs", TIMED_INIT_DOC)
      .def<timed_iterate>("timed_iterate", "testFunction, valToReturnOnTimeout", TIMED_ITERATE_DOC)
      .def_static<timed_sleep>("sleepUntilCheckIntervalExpired", "cstime, interval", SLEEP_DOC)
      .def_property<timed_remaining>("time_remaining", REMAINING_DOC);
  py::object tcls = timed.finish();

  oc::Class pre(m, "Prerequisite", py::make_tuple(tcls), PREREQ_DOC);
  pre.def<prereq_init>("__init__", "*test_args, **kwargs")
      .def<prereq_pass>("test_during_iteration", "", (new std::string(pass_doc("test() method of this class")))->c_str())
      .def<prereq_test>("test", "")
      .def<prereq_dump>("dump", "");
  py::object precls = pre.finish();

  oc::Class pw(m, "PrerequisiteWhile", py::make_tuple(precls), WHILE_DOC);
  pw.def<while_pass>("test_during_iteration", "", (new std::string(pass_doc("this class' test() method")))->c_str()).def<while_test>("test", "");
  pw.finish();

  oc::Class andp(m, "AndPredicate", pbase, "Logical AND of a series of objects.");
  andp.def<and_init>("__init__", "*test_args", (new std::string(combo_init_doc(true)))->c_str())
      .def<and_test>("test", "")
      .def<and_remove_last_passed>("remove_last_passed", "",
                                   "Remove from this predicate\nall contained predicates that have already passed")
      .def<and_dump>("dump", "");
  andp.finish();

  oc::Class orp(m, "OrPredicate", pbase, "Logical OR of a series of objects.");
  orp.def<or_init>("__init__", "*test_args", (new std::string(combo_init_doc(false)))->c_str()).def<or_test>("test", "").def<or_dump>("dump", "");
  orp.finish();

  oc::Class notp(m, "NotPredicate", pbase, "Logical NOT of an object");
  notp.def<not_init>("__init__", "object_to_test", NOT_INIT_DOC).def<not_test>("test", "").def<not_dump>("dump", "");
  notp.finish();

  oc::Class inp(m, "InPredicate", pbase, "Predicate that tests membership of a candidate object in a sequence");
  inp.def<in_init>("__init__", "candidate_member_object, sequence", IN_INIT_DOC)
      .def<in_test>("test", "")
      .def<in_dump>("dump", "");
  inp.finish();

  oc::def_function<print_func>(m, "print_func", "func, *args, **kwargs", PRINT_FUNC_DOC);

  oc::Class fce(m, "FunctionCallEqualsPredicate", pbase, FCE_DOC);
  fce.def<fce_init>("__init__", "function, expected_function_result, *args, **kwargs", FCE_INIT_DOC)
      .def<fce_dump>("dump", "")
      .def<fce_test>("test", "");
  fce.finish();

  oc::Class rng(m, "InRangePredicate", pbase, RANGE_DOC);
  rng.def<range_init>("__init__", "number, *args", RANGE_INIT_DOC).def<range_dump>("dump", "").def<range_test>("test", "");
  rng.finish();

  oc::Class ie(m, "IterableEqualPredicate", pbase, ITERABLE_EQUAL_DOC);
  ie.def<ie_init>("__init__", "actual_iterable, expected_iterable")
      .def_property<ie_only_actual>("items_only_in_actual_set", "Items of the actual set only.")
      .def_property<ie_only_expected>("items_only_in_expected_set", "Items of the expected set only.")
      .def_property<ie_both>("items_in_both_sets", "Items in both sets.")
      .def<ie_test>("test", "")
      .def<ie_hook>("dump_additional_data_on_test_failure", "dumpList, printComma")
      .def<ie_dump>("dump", "");
  py::object iecls = ie.finish();

  oc::Class le(m, "ListEqualPredicate", py::make_tuple(iecls), LIST_EQUAL_DOC);
  le.def<le_init>("__init__", "actual_list, expected_list");
  le.finish();

  oc::Class de(m, "DictEqualPredicate", py::make_tuple(iecls), DICT_EQUAL_DOC);
  de.def<de_init>("__init__", "actual_dict, expected_dict")
      .def<de_changed>("keys_with_changed_values", "")
      .def<de_test>("test", "")
      .def<de_hook>("dump_additional_data_on_test_failure", "dumpList, printComma");
  de.finish();

  oc::Class sub(m, "IsSubsetPredicate", pbase, SUBSET_DOC);
  sub.def<sub_init>("__init__", "first_iterable, is_subset_of_iterable").def<sub_test>("test", "").def<sub_dump>("dump", "");
  sub.finish();

  oc::Class sup(m, "IsSupersetPredicate", pbase, SUPERSET_DOC);
  sup.def<sup_init>("__init__", "first_iterable, is_superset_of_iterable")
      .def<sup_test>("test", "")
      .def<sup_dump>("dump", "");
  sup.finish();

  oc::Class seq(m, "IsSequenceEqualDiffPredicate", pbase, SEQ_DIFF_DOC);
  seq.def<seq_init>("__init__", "actual_sequence, expected_sequence, context_lines=1")
      .def<seq_test>("test", "")
      .def<seq_format>("format_diff_line", "tag, i1, i2, j1, j2")
      .def<seq_dump>("dump", "");
  seq.finish();
}
