// orvane.verdicts._verdicts: isstr and flatten, the lazy depth-first
// iterator that re-reads `isstr`, `flatten` and `collections.abc.Iterable`
// for every element (dict stamps keep that cheap while nothing changes).
#include "verdicts.hpp"

#include <vector>

namespace verdicts {

namespace {

// A borrowed pointer to the dict of the module object, compared by stamp to notice when one of the
// module's names is rebound.
PyObject* g_module_dict = nullptr;
PyObject* g_own_isstr = nullptr;     // the module's own isstr / flatten builtins
PyObject* g_own_flatten = nullptr;
PyObject* g_orig_iterable = nullptr;  // collections.abc.Iterable at import
PyObject* g_get_cache_token = nullptr;
PyTypeObject* g_flat_type = nullptr;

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
  // Owns the three objects when they come from the slow path. On the fast path these stay empty
  // and the raw pointers rely on the module dicts to keep the objects alive.
  py::object hold[3];
};

// One cache shared by all flatten iterators. Its pointers are borrowed, so they may be used only
// after the three stamps have been found unchanged.
struct FlatCache {
  std::uint64_t mod_ver = 0, coll_ver = 0, abc_ver = 0;
  PyObject* coll_dict = nullptr;
  PyObject* abc_dict = nullptr;
  PyObject* isstr = nullptr;
  PyObject* flatten = nullptr;
  PyObject* iterable = nullptr;
  bool valid = false;
} g_fc;

// Uses ordinary attribute access, which may return temporary objects; hence the owning references
// in `hold`.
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
  // The order of the tests matters. An unchanged module dict vouches for the cached collections
  // dict, and that one in turn for the abc dict, so each cached dict is read only after its holder
  // has been checked.
  if (c.valid && oc::dict_stamp(g_module_dict) == c.mod_ver && oc::dict_stamp(c.coll_dict) == c.coll_ver &&
      oc::dict_stamp(c.abc_dict) == c.abc_ver) {
    r.isstr = c.isstr;
    r.flatten = c.flatten;
    r.iterable = c.iterable;
    return;
  }
  // Dropped before any lookup, so an exception or a fall back to the slow path cannot leave a
  // half-updated cache marked as usable.
  c.valid = false;
  PyObject* isstr_o = g_isstr.get().ptr();
  PyObject* flatten_o = g_flatten.get().ptr();
  PyObject* coll = g_collections.get().ptr();
  // Stamps describe only a plain module's dict. Any other object put in place of collections may
  // compute its attributes, so it goes the slow way and is never cached.
  if (!PyModule_CheckExact(coll)) return resolve_slow(r);
  PyObject* cd = PyModule_GetDict(coll);
  PyObject* abc = PyDict_GetItemWithError(cd, OC_STR("abc"));
  // A null result means either a missing name or a failed lookup. Only the failure is thrown here;
  // a missing name goes to resolve_slow, whose attribute access gives the usual result or error.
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
  c.mod_ver = oc::dict_stamp(g_module_dict);
  c.coll_dict = cd;
  c.coll_ver = oc::dict_stamp(cd);
  c.abc_dict = ad;
  c.abc_ver = oc::dict_stamp(ad);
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
  // The registry token the answers in `iterable` were computed under; `ok` stays false until the
  // first complete fill.
  long long token = -1;
  bool ok = false;
  PyTypeObject* types[5] = {};
  int iterable[5] = {};
} g_sc;

// Matches exact types only: a subclass of int may define __iter__, so it gets -1 and takes the
// full isinstance check. The order must match the `ts` array in is_iterable.
int scalar_index(PyTypeObject* t) {
  if (t == &PyLong_Type) return 0;
  if (t == &PyFloat_Type) return 1;
  if (t == &PyBool_Type) return 2;
  if (t == Py_TYPE(Py_None)) return 3;
  if (t == &PyComplex_Type) return 4;
  return -1;
}

// Returns 1 or 0, or -1 with a Python error set. The shortcuts hold only for the original Iterable
// class; if that name has been replaced, the item goes straight to PyObject_IsInstance.
int is_iterable(PyObject* item, PyObject* iterable) {
  if (iterable == g_orig_iterable) {
    PyTypeObject* t = Py_TYPE(item);
    if (t == &PyList_Type || t == &PyTuple_Type || t == &PyUnicode_Type || t == &PyDict_Type ||
        t == &PySet_Type || t == &PyFrozenSet_Type || t == &PyRange_Type || t == &PyBytes_Type ||
        t == &PyByteArray_Type)
      return 1;
    int k = scalar_index(t);
    if (k >= 0) {
      // The token changes whenever a class is registered with an abstract base class. Without this
      // check, registering int as Iterable at run time would go unnoticed.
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
        // Stored after all five answers are in, so a failure halfway leaves the old token and the
        // next call fills the table again.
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
  // Owns one reference to each iterator, innermost last. Null until flatten has allocated it,
  // which is why the collector's callbacks test for it.
  std::vector<PyObject*>* stack;
  bool started;
  bool running;  // a draw is in progress (re-entry is refused)
};

void flat_clear_stack(FlatObject* f) {
  if (!f->stack) return;
  for (PyObject* o : *f->stack) Py_DECREF(o);
  f->stack->clear();
}

// Reports the type as well, because instances of a heap type hold a reference to it. The stacked
// iterators can lead back to this object, and the collector finds such cycles only through these
// visits.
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

// Untracking comes first so the collector cannot visit a half-destroyed object. The type is
// released last, since its tp_free is still needed.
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
  // The explicit stack never touches the interpreter's own recursion check, so a list that
  // contains itself would grow it without end. This bound turns that case into a RecursionError.
  if ((Py_ssize_t)f->stack->size() >= Py_GetRecursionLimit()) {
    PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded while flattening");
    return false;
  }
  PyObject* it;
  // With the module's own flatten in place, the item's iterator is pushed directly and this loop
  // does the unwrapping. A replacement is called instead, and whatever it yields is examined
  // element by element like other input.
  if (flatten_fn == g_own_flatten) {
    it = PyObject_GetIter(item);
  } else {
    PyObject* gen = PyObject_CallOneArg(flatten_fn, item);
    if (!gen) return false;
    it = PyObject_GetIter(gen);
    Py_DECREF(gen);
  }
  if (!it) return false;
  // The stack takes over the new reference; flat_next_step or flat_clear_stack releases it.
  f->stack->push_back(it);
  return true;
}

// Draws from the top iterator until a leaf turns up. For [1, [2, [3]], "ab"] it yields 1, 2, 3 and
// "ab": each inner list is pushed, drained and popped, while the string is iterable but returned
// whole.
PyObject* flat_next_step(FlatObject* f) {
  if (!f->started) {
    // Set before PyObject_GetIter can fail, so after such an error later draws find an empty stack
    // and simply end.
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
      // Popped before the release, because destroying the iterator can run other code, which
      // should not find a dead pointer on the stack.
      f->stack->pop_back();
      Py_DECREF(top);
      continue;
    }
    // C++ exceptions must not escape into the interpreter's C code, so the handler below turns
    // them into a Python error and drops the item.
    try {
      oc::poll_signals();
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
          // The pushed iterator keeps what it needs, so this reference goes whether or not the
          // push worked.
          Py_DECREF(item);
          if (!ok) {
            flat_clear_stack(f);
            return nullptr;
          }
          continue;
        }
      }
      // The reference obtained from PyIter_Next passes to the caller.
      return item;
    } catch (...) {
      Py_DECREF(item);
      oc::translate_current_exception();
      // Emptying the stack ends the iteration for good: draws after an error report exhaustion
      // instead of resuming midway.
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
  // Reached on failure too, since flat_next_step reports errors by returning null and does not
  // throw.
  f->running = false;
  return r;
}

// Only stores the argument and draws nothing, so flatten(5) succeeds and raises TypeError at the
// first draw.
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
// The garbage collection flag goes with the traverse and clear slots above; the type has to supply
// them for cycles to be freed.
PyType_Spec flat_spec = {"orvane.verdicts._verdicts.flatten_iterator", sizeof(FlatObject), 0,
                         Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, flat_slots};

const char* FLATTEN_DOC = R"DOC(Generator that recursively unwraps a series of objects
into a flat sequence.)DOC";

}  // namespace

// Has to run before the first flatten call, which allocates from g_flat_type. The released
// references are never given back, so these pointers stay valid for the life of the process.
void init_flatten(py::module_& m) {
  g_module_dict = PyModule_GetDict(m.ptr());
  g_orig_iterable = oc::import_attr("collections.abc", "Iterable").release().ptr();
  g_get_cache_token = oc::import_attr("abc", "get_cache_token").release().ptr();
  g_flat_type = (PyTypeObject*)oc::check(PyType_FromSpec(&flat_spec));
}

void add_flatten(py::module_& m) {
  // Kept for identity comparison: while the module's names still refer to these objects, the
  // iterator skips the Python-level calls.
  g_own_isstr = oc::def_function<isstr>(m, "isstr", "s").release().ptr();
  g_own_flatten = oc::def_function<flatten>(m, "flatten", "seq", FLATTEN_DOC).release().ptr();
}

// Goes through the module's current `flatten`, so a replacement installed there also governs the
// predicates that use this helper.
py::object flatten_list(py::handle seq) {
  py::object gen = g_flatten()(seq);
  return oc::steal(PySequence_List(gen.ptr()));
}
// Repeats collapse here, and every leaf has to be hashable.
py::object flatten_set(py::handle seq) {
  py::object l = flatten_list(seq);
  return oc::steal(PySet_New(l.ptr()));
}

}  // namespace verdicts
