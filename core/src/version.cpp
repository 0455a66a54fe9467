// The version-specific parts of oc (see oc/version.hpp): the only place of
// the core that tests PY_VERSION_HEX.
#include <oc/version.hpp>

#include <cstdlib>
#include <cstring>
#include <initializer_list>

#define OC_PY312 (PY_VERSION_HEX >= 0x030C0000)
#define OC_PY313 (PY_VERSION_HEX >= 0x030D0000)

namespace oc {

PyObject* type_dict(PyTypeObject* t) {
#if OC_PY312
  PyObject* d = PyType_GetDict(t);  // new reference; the type keeps another
  Py_XDECREF(d);
  return d;
#else
  return t->tp_dict;
#endif
}

int lookup_attr(PyObject* o, PyObject* name, PyObject** out) {
#if OC_PY313
  return PyObject_GetOptionalAttr(o, name, out);
#else
  return _PyObject_LookupAttr(o, name, out);
#endif
}

bool assertions_on() {
#if OC_PY312
  static int level = -1;
  if (level < 0) {
    PyObject* flags = PySys_GetObject("flags");  // borrowed
    PyObject* v = flags ? PyObject_GetAttrString(flags, "optimize") : nullptr;
    long n = v ? PyLong_AsLong(v) : 0;
    Py_XDECREF(v);
    if (PyErr_Occurred()) {
      PyErr_Clear();
      return true;  // asked again next time
    }
    level = n > 0 ? 1 : 0;
  }
  return level == 0;
#else
  return Py_OptimizeFlag == 0;
#endif
}

unsigned int type_version(PyTypeObject* t) {
#if OC_PY312
  // a change of the type sets the tag to 0 (3.13 no longer keeps the flag)
  if (!t->tp_version_tag) PyUnstable_Type_AssignVersionTag(t);
  return t->tp_version_tag;
#else
  if (!(t->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG)) {
    // a cached attribute look-up assigns one
    static PyObject* s_name = PyUnicode_InternFromString("__name__");
    if (s_name) _PyType_Lookup(t, s_name);
  }
  return (t->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) ? t->tp_version_tag : 0;
#endif
}

int set_instance_dict(PyObject* o, PyObject* d) {
  static PyObject* s_dict = PyUnicode_InternFromString("__dict__");
  if (!s_dict) return -1;
  PyObject* descr = _PyType_Lookup(Py_TYPE(o), s_dict);  // borrowed
  if (descr && Py_IS_TYPE(descr, &PyGetSetDescr_Type)) return Py_TYPE(descr)->tp_descr_set(descr, o, d);
  return PyObject_GenericSetDict(o, d, nullptr);
}

PyObject* instance_dict(PyObject* o) {
  PyObject** dp = _PyObject_GetDictPtr(o);
  if (!dp) {
    PyErr_Clear();
    return nullptr;
  }
  PyObject* d = *dp;
#if OC_PY313
  // A dictionary made over the object's inline attribute values shares them,
  // and writes to those values bypass the dictionary: give it its own.
  PyTypeObject* t = Py_TYPE(o);
  if (d && (t->tp_flags & Py_TPFLAGS_INLINE_VALUES) &&
      (char*)((PyDictObject*)d)->ma_values == (char*)o + t->tp_basicsize) {
    Py_INCREF(d);
    if (set_instance_dict(o, d) < 0) PyErr_Clear();
    Py_DECREF(d);
    d = *dp;
  }
#endif
  return d;
}

// ------------------------------------------------------------ dict stamps

#if OC_PY312
namespace {

// Open addressing on the dictionary's address, linear probing, deletion by
// backward shift. One table per interpreter, shared by every module through
// a capsule in the interpreter's state dictionary.
struct StampTable {
  struct Slot {
    PyObject* key;
    uint64_t stamp;
  };
  int watcher = -1;
  uint64_t clock = 0;
  size_t mask = 0, used = 0;
  Slot* slots = nullptr;

  static size_t hash(PyObject* k) { return (size_t)(((uintptr_t)k * 0x9E3779B97F4A7C15ull) >> 20); }
  Slot* find(PyObject* k) {
    for (size_t i = hash(k) & mask;; i = (i + 1) & mask) {
      if (slots[i].key == k) return &slots[i];
      if (!slots[i].key) return nullptr;
    }
  }
  bool grow() {
    size_t ncap = (mask + 1) * 2;
    Slot* ns = (Slot*)std::calloc(ncap, sizeof(Slot));
    if (!ns) return false;
    Slot* old = slots;
    size_t ocap = mask + 1;
    slots = ns;
    mask = ncap - 1;
    for (size_t i = 0; i < ocap; ++i)
      if (old[i].key) place(old[i].key, old[i].stamp);
    std::free(old);
    return true;
  }
  void place(PyObject* k, uint64_t s) {
    size_t i = hash(k) & mask;
    while (slots[i].key) i = (i + 1) & mask;
    slots[i] = {k, s};
  }
  bool insert(PyObject* k, uint64_t s) {
    if ((used + 1) * 2 > mask + 1 && !grow()) return false;
    place(k, s);
    ++used;
    return true;
  }
  void erase(PyObject* k) {
    Slot* s = find(k);
    if (!s) return;
    size_t i = (size_t)(s - slots);
    slots[i].key = nullptr;
    --used;
    // shift back the run after the hole
    for (size_t j = (i + 1) & mask; slots[j].key; j = (j + 1) & mask) {
      size_t home = hash(slots[j].key) & mask;
      bool between = i <= j ? (home > i && home <= j) : (home > i || home <= j);
      if (!between) {
        slots[i] = slots[j];
        slots[j].key = nullptr;
        i = j;
      }
    }
  }
};

StampTable* g_table = nullptr;  // this module's view of the shared table
StampTable* g_own = nullptr;    // the table this module made, if any

int on_dict_event(PyDict_WatchEvent event, PyObject* d, PyObject*, PyObject*) {
  StampTable* t = g_own;
  if (!t) return 0;
  if (event == PyDict_EVENT_DEALLOCATED) {
    t->erase(d);
  } else if (StampTable::Slot* s = t->find(d)) {
    s->stamp = ++t->clock;
  }
  return 0;
}

StampTable* table() {
  if (g_table) return g_table;
  PyObject* state = PyInterpreterState_GetDict(PyInterpreterState_Get());  // borrowed
  const char* key = "orvane.oc.dict_stamps";
  if (state) {
    PyObject* cap = PyDict_GetItemString(state, key);
    if (cap) {
      g_table = (StampTable*)PyCapsule_GetPointer(cap, key);
      if (g_table) return g_table;
      PyErr_Clear();
    }
  }
  auto* t = new StampTable;
  t->slots = (StampTable::Slot*)std::calloc(1024, sizeof(StampTable::Slot));
  t->mask = 1023;
  g_own = t;
  t->watcher = t->slots ? PyDict_AddWatcher(on_dict_event) : -1;
  if (t->watcher < 0) PyErr_Clear();  // every id taken: stamps always fresh
  if (state) {
    PyObject* cap = PyCapsule_New(t, key, nullptr);
    if (!cap || PyDict_SetItemString(state, key, cap) < 0) PyErr_Clear();
    Py_XDECREF(cap);
  }
  g_table = t;
  return t;
}

}  // namespace

uint64_t dict_stamp(PyObject* d) {
  StampTable* t = table();
  if (t->watcher >= 0) {
    if (StampTable::Slot* s = t->find(d)) return s->stamp;
    if (PyDict_Watch(t->watcher, d) == 0) {
      uint64_t s = ++t->clock;
      if (t->insert(d, s)) return s;
      PyDict_Unwatch(t->watcher, d);
    }
    PyErr_Clear();
  }
  return ++t->clock;
}

uint64_t stamp_now() { return ++table()->clock; }

const char* dict_stamp_kind() { return table()->watcher >= 0 ? "watchers" : "none"; }

#else

// The version tag changes on every change; a new dictionary takes the next
// one of a process-wide counter.
uint64_t dict_stamp(PyObject* d) { return ((PyDictObject*)d)->ma_version_tag; }

uint64_t stamp_now() {
  PyObject* d = PyDict_New();
  if (!d) {
    PyErr_Clear();
    return UINT64_MAX;  // nothing counts as unchanged since
  }
  uint64_t v = dict_stamp(d);
  Py_DECREF(d);
  return v;
}

const char* dict_stamp_kind() { return "version tags"; }

#endif

// ------------------------------------------------------------ weak references

#if OC_PY312
namespace {
// The managed slot sits at the type's (negative) tp_weaklistoffset in the
// object's pre-header. Checked once on a probe object before it is trusted.
int managed_layout() {
  static int ok = -1;
  if (ok >= 0) return ok;
  ok = 0;
  PyObject* cls = PyObject_CallFunction((PyObject*)&PyType_Type, "s()N", "_oc_probe", PyDict_New());
  if (!cls) {
    PyErr_Clear();
    return ok;
  }
  PyObject* o = PyObject_CallNoArgs(cls);
  PyTypeObject* t = (PyTypeObject*)cls;
  if (o && (t->tp_flags & Py_TPFLAGS_MANAGED_WEAKREF) && t->tp_weaklistoffset < 0) {
    PyObject** slot = (PyObject**)((char*)o + t->tp_weaklistoffset);
    if (!*slot) {
      PyObject* w = PyWeakref_NewRef(o, nullptr);
      bool seen = w && *slot == w;
      Py_XDECREF(w);
      ok = seen && !*slot;
    }
  }
  Py_XDECREF(o);
  Py_DECREF(cls);
  PyErr_Clear();
  return ok;
}
}  // namespace
#endif

int has_weakrefs(PyObject* o) {
  PyTypeObject* t = Py_TYPE(o);
  Py_ssize_t off = t->tp_weaklistoffset;
  if (off == 0) return 0;  // the type takes no weak references
#if OC_PY312
  if (t->tp_flags & Py_TPFLAGS_MANAGED_WEAKREF) {
    if (!managed_layout()) return -1;
  } else if (off < 0) {
    return -1;
  }
#else
  if (off < 0) return -1;
#endif
  PyObject** slot = (PyObject**)((char*)o + off);
  return *slot != nullptr;
}

// ------------------------------------------------------------ dict tables

namespace {
// The key table of a dictionary as 3.11, 3.12 and 3.13 (without free
// threading) lay it out: the header, the index array of 1 << log2_index_bytes
// bytes, then the entries ({hash, key, value}, or {key, value} when every key
// is an exact str).
struct KeyTable {
  Py_ssize_t refcnt;
  uint8_t log2_size;
  uint8_t log2_index_bytes;
  uint8_t kind;  // 0 general, 1 exact str keys, 2 split
  uint32_t version;
  Py_ssize_t usable;
  Py_ssize_t nentries;
  char indices[];
};

bool read_table(PyObject* d, DictTable* out) {
  PyDictObject* mp = (PyDictObject*)d;
  if (mp->ma_values) return false;  // split: values kept apart
  KeyTable* k = (KeyTable*)mp->ma_keys;
  if (k->kind > 1 || k->log2_index_bytes > 8 * sizeof(Py_ssize_t)) return false;
  char* entries = k->indices + ((size_t)1 << k->log2_index_bytes);
  out->text_keys = k->kind == 1;
  out->stride = k->kind == 1 ? 2 : 3;
  out->at = (PyObject**)entries + (k->kind == 1 ? 0 : 1);
  out->n = k->nentries;
  return true;
}

// The layout above, checked once against PyDict_Next on dictionaries of both
// kinds, one with a deleted entry.
bool table_layout_ok() {
  static int ok = -1;
  if (ok >= 0) return ok;
  ok = 0;
  PyObject* one = PyLong_FromLong(1);
  PyObject* kx = PyUnicode_FromString("x");
  PyObject* ky = PyUnicode_FromString("y");
  PyObject* text = PyDict_New();
  PyObject* general = PyDict_New();
  bool good = one && kx && ky && text && general && PyDict_SetItem(text, kx, one) == 0 &&
              PyDict_SetItem(text, ky, Py_None) == 0 && PyDict_DelItem(text, kx) == 0 &&
              PyDict_SetItem(text, kx, Py_True) == 0 && PyDict_SetItem(general, one, kx) == 0 &&
              PyDict_SetItem(general, ky, Py_False) == 0;
  for (PyObject* d : {text, general}) {
    DictTable t;
    if (!good || !read_table(d, &t) || t.text_keys != (d == text) || t.n < PyDict_GET_SIZE(d) ||
        t.n > 8) {
      good = false;
      break;
    }
    Py_ssize_t pos = 0, i = 0;
    PyObject *k, *v;
    while (good && PyDict_Next(d, &pos, &k, &v)) {
      while (i < t.n && !t.at[i * t.stride + 1]) ++i;
      good = i < t.n && t.at[i * t.stride] == k && t.at[i * t.stride + 1] == v;
      ++i;
    }
    while (good && i < t.n) good = !t.at[i++ * t.stride + 1];
  }
  Py_XDECREF(one);
  Py_XDECREF(kx);
  Py_XDECREF(ky);
  Py_XDECREF(text);
  Py_XDECREF(general);
  PyErr_Clear();
  ok = good;
  return ok;
}
}  // namespace

bool dict_table(PyObject* d, DictTable* out) {
  if (!PyDict_CheckExact(d) || !table_layout_ok()) return false;
  return read_table(d, out);
}

PyObject* type_lookup(PyTypeObject* t, PyObject* name) { return _PyType_Lookup(t, name); }

const char* type_name(PyTypeObject* t) { return _PyType_Name(t); }

}  // namespace oc
