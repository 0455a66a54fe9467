// orvane.ops.base.maker: what the files of the fast copy path share.
//
// Leaf.make for the common case, in one pass and without the branch records:
// walk the parser output, filter by the destination patterns and merge the
// values straight into the ops attribute. It runs only while nothing it
// would bypass is overridden (the leaf's class and instance, the module's
// names, the classes they hold) and only over data whose copying, comparing
// and printing run no outside code. It changes nothing until it commits:
// whenever it meets anything else it returns false and the general path
// redoes the work from the start. The current attribute is merged in place
// only when reference counts prove nothing else holds any part of it.
//
// fast_guard.cpp: the snapshots and checks that the environment is intact,
// and the kinds of values; fast_walk.cpp: the source path walk;
// fast_merge.cpp: merging into the attribute and the ownership inspection;
// fast_make.cpp: the steps of one Leaf.make.
#pragma once

#include "maker.hpp"

#include <cstdint>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace maker {
namespace fast {

// ---------------------------------------------------------------- state taken at import

struct ClassSnapshot {
  PyObject* cls = nullptr;
  PyObject* entries = nullptr;  // copy of the class dict at import
  PyObject* mro = nullptr;      // its method resolution order then
};

extern ClassSnapshot s_leaf_cls, s_cmddict_cls, s_options_cls, s_option_cls;
extern PyObject *o_re, *o_re_compile, *o_re_findall, *o_deque, *o_copy;
extern PyObject *o_CmdDict, *o_AttributesOptions, *o_AttributeOption;
extern PyObject *o_merge_dict, *o_list_to_dict, *o_keep_going;
extern PyObject* s_leaf_dict_name;
extern PyObject* s_empty_tuple;
extern bool s_versions_work;  // dict stamps order changes as fast::init saw

// Nothing the fast path bypasses is overridden for this leaf.
bool env_intact(py::handle self);

// ---------------------------------------------------------------- kinds of values

// Values deep copy keeps as they are, compared and printed without outside code.
inline bool atom(PyObject* o) {
  PyTypeObject* t = Py_TYPE(o);
  return o == Py_None || t == &PyUnicode_Type || t == &PyLong_Type || t == &PyBool_Type ||
         t == &PyFloat_Type || t == &PyBytes_Type || t == &PyComplex_Type;
}

inline bool key_atom(PyObject* o) {
  PyTypeObject* t = Py_TYPE(o);
  return t == &PyUnicode_Type || t == &PyLong_Type || t == &PyBool_Type || t == &PyFloat_Type;
}

// Comparing with a text runs no outside code.
inline bool cmp_safe(PyObject* o) {
  PyTypeObject* t = Py_TYPE(o);
  return atom(o) || t == &PyDict_Type || t == &PyList_Type || t == &PyTuple_Type;
}

// Anything deep copy copies (neither an atom nor a plain class).
inline bool container(PyObject* v) {
  return !atom(v) && !(PyType_Check(v) && Py_TYPE(v) == &PyType_Type);
}

// Built of atoms, plain dicts (atom keys), lists and tuples only: deep copy,
// comparison and repr of it run no outside code.
bool pure(PyObject* o, int depth = 0);
// A level the walk can index and iterate as the dict it is.
bool walkable(PyObject* o);

// ---------------------------------------------------------------- paths and the walk

enum Kind { LITERAL, REGEX, OTHER };

struct Part {
  PyObject* text = nullptr;  // borrowed from the parts list
  Kind kind = LITERAL;
  bool usable = false;   // a named-group pattern without a callable reference
  bool matchall = false;  // (?P<x>.*): matches every key
  py::object pattern, match, var;
};

// Prepares a named-group part; false when that cannot be done without
// outside effects (the caller then falls back).
bool prepare_regex(Part& p, py::dict& compiled);
bool starts_with(PyObject* s, char c);
bool starts_with2(PyObject* s, char c1, char c2);
// "(?P..."
bool is_named(PyObject* s);

enum Status { OK, DROP, BAIL };

// Whether a branch value counts as the marker text: 1 yes, 0 no, -1 cannot
// tell without outside code.
int marker_value(PyObject* out);

struct Walk {
  std::vector<Part> parts;
  std::vector<char> regex_after;  // a pattern part follows position i
  PyObject* monitor = nullptr;    // the leaf's monitor_groups
  size_t depth_total = 0;         // pattern parts in the path
  std::vector<PyObject*> stack;   // keys chosen above the current level
  std::vector<PyObject*> keys;    // depth_total keys per branch
  std::vector<PyObject*> outs;    // value per branch
  std::vector<char> marker;       // a pattern part met a value
  std::vector<signed char> marks;  // per branch: a marker branch (1), not (0), cannot tell (-1)
  std::vector<char> atoms;        // per branch: its value is an atom
  std::vector<PyObject*> holders;  // per branch: the level its last (literal) part was read from
  PyObject* holder = nullptr;     // that level for the branch being walked, or null
  bool dropped = false;           // a branch was left out
  PyObject* single = nullptr;     // the value of a walk without patterns
  oc::StepBudget budget;          // a long walk is left to the general path, which polls

  size_t count() const { return outs.size(); }
  bool impure = false;  // a value or marker key that deep copy could not keep to itself
  void emit(PyObject* out, bool mark) {
    if (mark ? !atom(stack.back()) : !pure(out)) impure = true;
    keys.insert(keys.end(), stack.begin(), stack.end());
    outs.push_back(out);
    marker.push_back(mark);
    marks.push_back(mark ? 1 : (signed char)marker_value(out));
    atoms.push_back(atom(out));
    holders.push_back(mark ? nullptr : holder);
  }
  void truncate(size_t n) {
    outs.resize(n);
    marker.resize(n);
    marks.resize(n);
    atoms.resize(n);
    holders.resize(n);
    keys.resize(n * depth_total);
  }
};

// Walks `cur` from source part i on, collecting the branches.
Status walk_from(Walk& w, PyObject* cur, size_t i);

// ---------------------------------------------------------------- merging into the attribute

struct Undo {
  PyObject* dict;  // borrowed: alive in the tree
  PyObject* key;
  PyObject* old;   // the tag it replaced (owned), or null
};

struct Merge {
  PyObject* cmd;
  std::unordered_set<PyObject*>* branching = nullptr;  // nodes holding containers
  bool logging = false;         // record insertions into the existing tree
  std::vector<Undo> undo;
  py::dict memo;                // deep copy memo of the current branch
  bool memo_used = false;
  oc::StepBudget budget;        // a long merge is left to the general path, which polls

  ~Merge() {
    for (Undo& u : undo) Py_XDECREF(u.old);
  }

  // Undoes the insertions logged so far; a second call does nothing more.
  void rollback() {
    for (auto it = undo.rbegin(); it != undo.rend(); ++it) {
      if (it->old) {
        PyDict_SetItem(it->dict, it->key, it->old);
      } else {
        PyDict_DelItem(it->dict, it->key);
      }
    }
    PyErr_Clear();
    for (Undo& u : undo) Py_XDECREF(u.old);
    undo.clear();
  }
};

// A new CmdDict with its empty leaf_dict (borrowed into *leaf_dict when asked).
py::object new_cmddict(PyObject** leaf_dict = nullptr);
bool is_node(PyObject* o);
// Place one branch's value under its key path.
bool insert(Merge& m, PyObject* root, PyObject* const* path, size_t n, PyObject* value);
// insert() in two steps: the node that takes path[n - 1] (made where absent;
// null when a level is not a node), then the value under `last` there.
// `ld` (or null) remembers the node's leaf_dict between calls for one node.
// *ld: the leaf_dict of the last node made on the way (left as it is when none was made).
PyObject* reach(Merge& m, PyObject* root, PyObject* const* path, size_t n, PyObject** ld);
bool insert_last(Merge& m, PyObject* node, PyObject* last, PyObject* value, PyObject** ld);

// Dict stamps: see fast_merge.cpp.
inline uint64_t version(PyObject* d) { return oc::dict_stamp(d); }

struct Mark {
  uint64_t at = 0;
  std::unordered_set<PyObject*> branching;  // nodes that held containers
};
extern std::unordered_map<PyObject*, Mark> s_marks;  // stored attribute -> its mark

// Walks the stored attribute: `pure` when deep copy and comparison of it run
// no outside code, `owned` when nothing but the tree holds any container in
// it (so merging in place cannot be seen). Fills `branching`.
struct Ownership {
  bool pure = true;  // false too for a tree too big to inspect without polling
  bool owned = true;
  oc::StepBudget budget;
  const Mark* mark = nullptr;
  std::unordered_set<PyObject*> branching;
};

void inspect_tree(PyObject* o, Py_ssize_t refs, Ownership& r, int depth, bool trusted);

// Holds off the cyclic collector while a merge makes its nodes: a collection
// then frees nothing of the merge's (its new nodes hold no cycle) and could
// run other objects' finalizers in the middle of it. Left alone when the
// collector is off already, or when gc.callbacks or gc's debug flags would
// see the collections; switched back on when the merge ends either way.
using CollectorPause = oc::CollectorPause;

// Store `value` as Leaf.make does when no merge is involved; false when the
// general path is needed.
bool store_plain(py::handle self, PyObject* parent, PyObject* name, PyObject* value,
                 py::object& monitor, bool& committing);

}  // namespace fast
}  // namespace maker
