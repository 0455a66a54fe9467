// oc/version.hpp: what differs between the CPython versions the core builds
// for (3.11, 3.12, 3.13), behind one small function each. Modules use these
// and carry no version test of their own.
#pragma once

#include <Python.h>

#include <cstdint>

namespace oc {

// The type's own attribute dictionary, borrowed (the type keeps it). From
// 3.12 on static built-in types (object, dict, ...) keep it outside the
// type object.
PyObject* type_dict(PyTypeObject* t);
inline PyObject* type_dict(PyObject* t) { return type_dict((PyTypeObject*)t); }

// getattr(o, name) where a missing attribute is no error: 1 with *out a new
// reference, 0 with *out NULL and no error set, -1 with an error set.
int lookup_attr(PyObject* o, PyObject* name, PyObject** out);

// assert statements run: the interpreter was started without -O.
bool assertions_on();

// The type's version tag, assigned when it has none; 0 when the type cannot
// have one. It changes whenever the type or one of its bases changes.
unsigned int type_version(PyTypeObject* t);

// The instance dictionary of `o` (borrowed), made when the object has none
// yet but could; nullptr when it takes none. Every later attribute write of
// the object shows in the dictionary's stamp (3.13 keeps attributes in the
// object itself next to such a dictionary unless it is set apart).
PyObject* instance_dict(PyObject* o);

// o.__dict__ = d through the type's own C setter (no Python code runs);
// PyObject_GenericSetDict when the type has none. 0, or -1 with an error.
// (3.13's PyObject_GenericSetDict leaves inline attribute values in front of
// the new dictionary.)
int set_instance_dict(PyObject* o, PyObject* d);

// Dictionary stamps. dict_stamp(d) changes on every change of d; stamps grow
// across all dictionaries, so a dictionary whose stamp is at most a
// stamp_now() taken earlier is unchanged since. A dictionary first stamped
// after that mark gets a larger stamp (it counts as changed). 3.11 reads the
// dictionary's version tag; 3.12+ watches the dictionary (PyDict_Watch) and
// keeps its stamp in a table shared by every module of the process, so a
// dictionary that dies leaves no entry behind.
uint64_t dict_stamp(PyObject* d);
uint64_t stamp_now();
// "version tags" or "watchers": what dict_stamp uses (for tests).
const char* dict_stamp_kind();

// Whether `o` has weak references now: 1 yes, 0 no, -1 when the layout of
// its type is not one this build can read (take the general path then).
// Handles both the 3.11 weak-reference slot and the managed one of 3.12+.
int has_weakrefs(PyObject* o);
// What attribute look-up finds for `name` along the type's MRO (borrowed, no
// error set), or nullptr: for guards that a type does not override a slot.
PyObject* type_lookup(PyTypeObject* t, PyObject* name);
// The type's name without its module: what follows the last dot of tp_name
// (borrowed, lives as long as the type).
const char* type_name(PyTypeObject* t);

}  // namespace oc

namespace oc {

// The entries of a dictionary kept in one combined table, read in place (no
// PyDict_Next call per entry): `n` slots from `at`, `stride` pointers apart,
// the key at at[i * stride] and the value at at[i * stride + 1]; a slot with
// a null value was deleted (PyDict_Next skips it too). `text_keys`: every key
// is an exact str (a look-up in the dictionary runs no Python code). False,
// nothing set, for a split table or a layout this build cannot read: take
// PyDict_Next then. Valid while the dictionary is unchanged.
struct DictTable {
  PyObject** at;
  Py_ssize_t n;
  int stride;
  bool text_keys;
};
bool dict_table(PyObject* d, DictTable* out);

}  // namespace oc
