// orvane.decorator: what the module's files share: the module state (field
// and hook names, the class's own hooks, the default actions), the field
// access of a descriptor (Desc), the C-level error helpers and the functions
// that add each file's members to the classes.
#pragma once

#include <oc/oc.hpp>

namespace decorator {

namespace py = pybind11;
using oc::Ref;

// Module state (set at import, never decref'd).
extern PyObject* g_module_dict;
extern PyObject* g_ma;             // the managedattribute class
extern PyObject* g_mixed;          // the mixedmethod class
extern PyObject* g_not_specified;  // managedattribute.not_specified
extern PyObject* g_storage_cache;  // name -> "_" + name (interned)

// DefaultActions members, in definition order.
enum Action { A_FDEF, A_FINIT, A_FDEF_METHOD, A_FINIT_METHOD, A_DEFAULT, A_INIT, A_COUNT };
extern PyObject* g_actions[A_COUNT];
extern PyObject* g_action_kw[A_COUNT];  // their values: the constructor keywords

// Field names.
extern PyObject *s_get, *s_set, *s_del, *s_def, *s_def_action, *s_name, *s_attr, *s_getter_doc,
    *s_doc, *s_type, *s_gettype;
// Hook names and the class's own objects for them.
extern PyObject *s_default_getter, *s_default_setter, *s_default_deleter, *s_transform, *s_copy,
    *s_dunder_get, *s_dunder_init, *s_auto_ref, *s_func, *s_isabstract, *s_value;
extern PyObject *o_default_getter, *o_default_setter, *o_default_deleter, *o_transform, *o_copy,
    *o_dunder_get, *o_dunder_init;

extern oc::Global g_partial;
extern oc::Global g_managedattribute;

// Fields, in constructor order.
enum Field { F_GET, F_SET, F_DEL, F_DEF, F_ACTION, F_NAME, F_ATTR, F_GETTER_DOC, F_DOC, F_TYPE,
             F_GETTYPE, F_COUNT };
extern PyObject* g_fields[F_COUNT];
// Hooks a caller may replace, with the class's own objects.
constexpr int H_COUNT = 7;
extern PyObject* g_hooks[H_COUNT];
extern PyObject* g_hook_orig[H_COUNT];

inline bool is_ns(PyObject* o) { return o == g_not_specified; }

// True when `name` on the descriptor resolves to the class's own `orig`:
// not replaced on the (sub)class, not shadowed in the instance dict.
bool hook_plain(PyObject* self, PyObject* dict, PyObject* name, PyObject* orig);
// The class's hooks are all its own (checked again after any class change).
bool class_plain();
// Per-descriptor snapshot of the fields and the storage name, valid while
// the descriptor's dict keeps the version it had when taken.
struct Entry {
  PyObject* dict = nullptr;
  uint64_t ver = 0;
  PyObject* f[F_COUNT];
  PyObject* storage;
};
// The snapshot of a descriptor dict's fields, or nullptr (no error set).
const Entry* lookup_entry(PyObject* dict);

// Access to the descriptor's fields. A plain managedattribute whose hooks
// are all the class's own reads a snapshot; others go through getattr.
struct Desc {
  PyObject* self;
  PyObject* inst_dict = nullptr;  // held: a getter's code may replace the descriptor's dict
  bool snap = false;              // f / storage hold strong references
  PyObject* f[F_COUNT];
  PyObject* storage = nullptr;
  explicit Desc(PyObject* s) : self(s) {
    inst_dict = Py_XNewRef(oc::instance_dict(s));
    if (inst_dict && Py_TYPE(s) == (PyTypeObject*)g_ma && class_plain()) {
      const Entry* e = lookup_entry(inst_dict);
      if (e) {
        snap = true;
        for (int i = 0; i < F_COUNT; ++i) f[i] = Py_NewRef(e->f[i]);
        storage = Py_NewRef(e->storage);
      }
    }
  }
  ~Desc() {
    Py_XDECREF(inst_dict);
    if (snap) {
      for (int i = 0; i < F_COUNT; ++i) Py_DECREF(f[i]);
      Py_DECREF(storage);
    }
  }
  Desc(const Desc&) = delete;
  Desc& operator=(const Desc&) = delete;
  // New reference, or NULL with an error set.
  PyObject* field(PyObject* name) const {
    if (snap) {
      for (int i = 0; i < F_COUNT; ++i) {
        if (g_fields[i] == name) return Py_NewRef(f[i]);
      }
    }
    return PyObject_GetAttr(self, name);
  }
  bool plain(PyObject* name, PyObject* orig) const {
    return snap || hook_plain(self, inst_dict, name, orig);
  }
};

// Raise `exc_type(msg)` (no arguments when msg is null) while the current
// error is being handled: the current error becomes its context. Returns NULL.
PyObject* set_error_in_context(PyObject* exc_type, PyObject* msg = nullptr);
// An AttributeError without arguments in flight gets the attribute's name.
void name_attribute_error(const Desc& d);

// Apply the rules tuple (or iterable) `rules` to `value`: new reference, or
// NULL with an error set.
PyObject* transform(PyObject* value, PyObject* rules);
// The descriptor protocol's read (inst may be NULL or None).
PyObject* ma_get(PyObject* self, PyObject* inst);
// The truth of `o.__isabstractmethod__` (absent: false).
bool abstract_flag(PyObject* o);

// The members each file adds to managedattribute, in the class's order.
void def_rules(oc::Class& ma);
void def_default_accessors(oc::Class& ma);
void def_constructor_and_copies(oc::Class& ma, const oc::NamedDefaults& ns_default);
void def_descriptor(oc::Class& ma);
void def_inheritance(oc::Class& ma);
// The C descriptor slots on the finished class.
void set_descriptor_slots(py::handle cls);
// `_signed_method`, and managedattribute.__init__'s signature.
void init_sigmethod_type(py::module_& m);
extern PyTypeObject* g_sigmethod_type;
py::object build_init_signature();
// The mixedmethod class.
void add_mixedmethod(py::module_& m);

}  // namespace decorator
