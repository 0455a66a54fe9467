// orvane.ops.base.maker: one Leaf.make on the fast copy path, step by step:
// read and compile the paths, walk the source, keep the branches the
// destination patterns accept, lay out each branch's key path and value,
// then merge them into the stored attribute and commit.
#include "fast.hpp"

namespace maker {
namespace fast {

namespace {

// What one run works on; borrowed pointers point into the lists held here.
struct Plan {
  py::list sparts, dparts;
  Py_ssize_t ns = 0, nd = 0;
  py::dict compiled;  // pattern part -> its compiled pattern
  py::object monitor;
  py::object output;  // the parser output the walk's pointers point into
  Walk w;
  std::vector<PyObject*> src_vars;  // the group of each source pattern part (null: not usable)
  bool options = false;             // the source path has patterns: the walk made branches
  size_t R = 0;                     // keys per branch
  PyObject* name = nullptr;         // the attribute name (first destination part)
  py::object parent;
  std::vector<Part> rest;           // destination parts after the name
  std::vector<size_t> alive;        // branches the destination patterns accept
  std::vector<size_t> var_index;    // destination pattern part -> its source key position
};

// The source and destination paths as deques of plain str parts.
bool read_paths(py::handle self, Plan& p) {
  if (!env_intact(self)) return false;
  py::object action = self.attr("action");
  if (action.ptr() != s_identity) return false;
  py::object src = self.attr("src"), dest = self.attr("dest");
  if ((PyObject*)Py_TYPE(src.ptr()) != o_deque || (PyObject*)Py_TYPE(dest.ptr()) != o_deque) {
    return false;
  }
  p.sparts = oc::steal(PySequence_List(src.ptr()));
  p.dparts = oc::steal(PySequence_List(dest.ptr()));
  p.ns = PyList_GET_SIZE(p.sparts.ptr());
  p.nd = PyList_GET_SIZE(p.dparts.ptr());
  if (p.nd == 0) return false;
  for (py::handle part : p.sparts) {
    if (Py_TYPE(part.ptr()) != &PyUnicode_Type) return false;
  }
  for (py::handle part : p.dparts) {
    if (Py_TYPE(part.ptr()) != &PyUnicode_Type) return false;
  }
  return true;
}

// The group sets, as _get_regex_groups gives them (the compiled parts are
// kept), and the monitored groups: those of the source only.
bool compile_groups(Plan& p) {
  py::set src_groups, dest_groups;
  for (int side = 0; side < 2; ++side) {
    py::list& parts = side ? p.dparts : p.sparts;
    py::set& groups = side ? dest_groups : src_groups;
    for (py::handle part : parts) {
      if (!is_named(part.ptr())) continue;
      PyObject* pat = PyObject_CallOneArg(o_re_compile, part.ptr());
      if (!pat) return false;
      py::object pattern = oc::steal(pat);
      py::object gi = pattern.attr("groupindex");
      Py_ssize_t ngroups = PyObject_Length(gi.ptr());
      if (ngroups <= 0) return false;
      groups.add(first_group(pattern));
      p.compiled[part] = pattern;
    }
  }
  p.monitor = oc::steal(PyNumber_Subtract(src_groups.ptr(), dest_groups.ptr()));
  return true;
}

// The source parts, and the walk through the parser output.
bool walk_source(py::handle self, Plan& p) {
  Walk& w = p.w;
  w.monitor = p.monitor.ptr();
  for (Py_ssize_t i = 0; i < p.ns; ++i) {
    Part part;
    part.text = PyList_GET_ITEM(p.sparts.ptr(), i);
    if (starts_with(part.text, '(')) {
      part.kind = REGEX;
      if (is_named(part.text) && !prepare_regex(part, p.compiled)) return false;
      ++w.depth_total;
    } else if (starts_with(part.text, '{')) {
      part.kind = OTHER;
    }
    w.parts.push_back(std::move(part));
  }
  w.regex_after.assign(p.ns, 0);
  for (Py_ssize_t i = p.ns - 2; i >= 0; --i) {
    w.regex_after[i] = w.regex_after[i + 1] || w.parts[i + 1].kind == REGEX;
  }
  for (Part& part : w.parts) {
    if (part.kind == REGEX) p.src_vars.push_back(part.usable ? part.var.ptr() : nullptr);
  }
  p.output = self.attr("output");
  if (p.ns == 0) {
    w.single = p.output.ptr();
  } else {
    Status st = walk_from(w, p.output.ptr(), 0);
    if (st != OK) {
      PyErr_Clear();
      return false;
    }
  }
  p.options = w.depth_total > 0;
  p.R = w.depth_total;
  return true;
}

// The parent stores plain instance attributes, and the destination parts
// after the name are literals or usable patterns.
bool read_destination(py::handle self, Plan& p) {
  p.name = PyList_GET_ITEM(p.dparts.ptr(), 0);
  p.parent = self.attr("parent");
  PyTypeObject* pt = Py_TYPE(p.parent.ptr());
  if (pt->tp_getattro != PyObject_GenericGetAttr || pt->tp_setattro != PyObject_GenericSetAttr ||
      oc::type_lookup(pt, p.name)) {
    return false;
  }
  for (Py_ssize_t j = 1; j < p.nd; ++j) {
    Part part;
    part.text = PyList_GET_ITEM(p.dparts.ptr(), j);
    if (starts_with2(part.text, '(', '?')) {
      part.kind = REGEX;
      if (!is_named(part.text) || !prepare_regex(part, p.compiled) || !part.usable) return false;
    } else if (starts_with(part.text, '{')) {
      return false;
    }
    p.rest.push_back(std::move(part));
  }
  return true;
}

// Keeps the branches whose key for destination pattern `part` it matches.
bool filter_by(Plan& p, Part& part, size_t idx) {
  std::vector<size_t> keep;
  for (size_t b : p.alive) {
    PyObject* key = p.w.keys[b * p.R + idx];
    bool pass = true;
    if (!part.matchall) {
      if (!atom(key)) return false;
      PyObject* text = PyObject_Str(key);
      if (!text) return false;
      PyObject* m = PyObject_CallOneArg(part.match.ptr(), text);
      Py_DECREF(text);
      if (!m) return false;
      pass = m != Py_None;
      Py_DECREF(m);
    }
    if (pass) keep.push_back(b);
  }
  p.alive.swap(keep);
  return true;
}

// The branch check against the destination patterns.
bool choose_branches(Plan& p) {
  size_t n = p.rest.size();
  p.var_index.assign(n, 0);
  if (!p.options) {
    for (Part& part : p.rest) {
      if (part.kind == REGEX) return false;  // no recorded keys to fill it with
    }
    return true;
  }
  if (p.w.count() == 0) return false;  // "No matching output": the general path raises it
  p.alive.reserve(p.w.count());
  for (size_t b = 0; b < p.w.count(); ++b) p.alive.push_back(b);
  for (size_t j = 0; j < n; ++j) {
    Part& part = p.rest[j];
    if (part.kind != REGEX) continue;
    size_t idx = p.R;
    for (size_t q = 0; q < p.R; ++q) {
      if (p.src_vars[q] && equal(p.src_vars[q], part.var)) {
        idx = q;
        break;
      }
      if (!p.src_vars[q]) return false;
    }
    if (idx == p.R) return false;
    p.var_index[j] = idx;
    if (!filter_by(p, part, idx)) return false;
  }
  return true;
}

// A branch's value counts as a marker branch: 1 yes, 0 no, -1 cannot tell
// without outside code.
int marked(const Plan& p, size_t b) {
  PyObject* out = p.w.outs[b];
  if (p.w.marker[b]) return 1;
  if (!cmp_safe(out)) return -1;
  if (Py_TYPE(out) != &PyUnicode_Type) return 0;
  if (out == s_remove) return 1;
  // a text of another length is not the marker: no comparison needed
  if (PyUnicode_GET_LENGTH(out) != PyUnicode_GET_LENGTH(s_remove)) return 0;
  return equal(out, s_remove) ? 1 : 0;
}

// The value stored when the destination is the attribute name alone.
bool store_without_path(py::handle self, Plan& p, bool& committing) {
  PyObject* value = p.w.single;
  if (p.options) {
    if (p.alive.size() != 1) return false;
    int mk = marked(p, p.alive[0]);
    if (mk < 0) return false;
    value = mk ? p.w.keys[p.alive[0] * p.R + p.R - 1] : p.w.outs[p.alive[0]];
  }
  return store_plain(self, p.parent.ptr(), p.name, value, p.monitor, committing);
}

// Every branch's key path and value.
struct Layout {
  struct Result {
    size_t first;  // offset in paths
    size_t len;
    PyObject* value;
  };
  std::vector<PyObject*> paths;
  std::vector<Result> results;
  std::vector<PyObject*> bare;  // marker values with no key above them
};

bool lay_out(const Plan& p, Layout& out) {
  size_t n = p.rest.size();
  size_t nbranch = p.options ? p.alive.size() : 1;
  out.paths.reserve(nbranch * n);
  out.results.reserve(nbranch);
  for (size_t bi = 0; bi < nbranch; ++bi) {
    size_t b = p.options ? p.alive[bi] : 0;
    PyObject* branch_out = p.options ? p.w.outs[b] : p.w.single;
    int mk = 0;
    if (p.options) {
      mk = marked(p, b);
      if (mk < 0) return false;
    }
    PyObject* value = mk ? p.w.keys[b * p.R + p.R - 1] : branch_out;
    size_t first = out.paths.size();
    for (size_t j = 0; j < n; ++j) {
      const Part& part = p.rest[j];
      bool last = j + 1 == n;
      if (part.kind == REGEX) {
        PyObject* key = p.w.keys[b * p.R + p.var_index[j]];
        if (!last) {
          out.paths.push_back(key);
        } else if (mk) {
          if (out.paths.size() == first) {
            out.bare.push_back(key);
          } else {
            out.results.push_back({first, out.paths.size() - first, key});
          }
        } else {
          out.paths.push_back(key);
          out.results.push_back({first, out.paths.size() - first, branch_out});
        }
      } else {
        out.paths.push_back(part.text);
        if (last) out.results.push_back({first, out.paths.size() - first, value});
      }
    }
  }
  return true;
}

// Merges the laid-out results into the stored attribute (in place when
// nothing else holds it, else into a copy) and stores it.
bool merge_and_store(py::handle self, Plan& p, Layout& lay, bool& committing) {
  py::object keys_list = self.attr("_keys");
  if (Py_TYPE(keys_list.ptr()) != &PyList_Type) return false;
  py::object cmd = self.attr("cmd");
  PyObject* cur = PyObject_GetAttr(p.parent.ptr(), p.name);
  py::object current;
  if (cur) {
    current = oc::steal(cur);
  } else {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
  }

  Merge m;
  m.cmd = cmd.ptr();
  py::object target;
  Ownership own;
  bool track = s_versions_work && (atom(cmd.ptr()) || !container(cmd.ptr()));
  if (track) m.branching = &own.branching;
  if (!current) {
    target = lay.results.empty() ? py::object(py::dict()) : new_cmddict();
  } else {
    if (!is_node(current.ptr())) return false;
    auto found = s_marks.find(current.ptr());
    own.mark = found == s_marks.end() ? nullptr : &found->second;
    inspect_tree(current.ptr(), 2, own, 0, own.mark != nullptr);
    if (!own.pure) return false;
    if (own.owned) {
      target = current;
      m.logging = true;
      m.undo.reserve(2 * lay.results.size());
    } else {
      py::dict memo;
      target = deep(current, memo, oc::borrow(o_CmdDict));
      track = false;  // the copy's nodes are not the ones inspected
      m.branching = nullptr;
    }
  }
  // newest branch first, as the branch fold and the merge into the attribute give
  try {
    for (auto it = lay.results.rbegin(); it != lay.results.rend(); ++it) {
      bool ok = insert(m, target.ptr(), &lay.paths[it->first], it->len, it->value);
      if (m.memo_used) {
        PyDict_Clear(m.memo.ptr());
        m.memo_used = false;
      }
      if (!ok) {
        if (m.logging) m.rollback();
        return false;
      }
    }
  } catch (py::error_already_set&) {
    if (m.logging) m.rollback();
    throw;
  }
  committing = true;
  py::setattr(self, "monitor_groups", p.monitor);
  oc::check(PyObject_SetAttr(p.parent.ptr(), p.name, target.ptr()));
  oc::check(PyList_Append(keys_list.ptr(), p.name));
  if (current) s_marks.erase(current.ptr());
  if (track) {
    if (s_marks.size() > 64) s_marks.clear();
    Mark& mark = s_marks[target.ptr()];
    mark.branching.swap(own.branching);
    mark.at = oc::stamp_now();
  }
  return true;
}

}  // namespace

bool run(py::handle self, bool& committing) {
  Plan p;
  if (!read_paths(self, p) || !compile_groups(p) || !walk_source(self, p)) return false;
  if (!read_destination(self, p) || !choose_branches(p)) return false;
  if (p.rest.empty()) return store_without_path(self, p, committing);
  Layout lay;
  if (!lay_out(p, lay)) return false;
  // keys were checked on the walk; values and marker keys when emitted
  if (p.options ? p.w.impure : !pure(p.w.single)) return false;
  if (!lay.bare.empty()) {
    if (!lay.results.empty()) return false;
    for (PyObject* v : lay.bare) {
      if (!atom(v) || !equal(lay.bare[0], v)) return false;
    }
    return store_plain(self, p.parent.ptr(), p.name, lay.bare[0], p.monitor, committing);
  }
  return merge_and_store(self, p, lay, committing);
}

}  // namespace fast
}  // namespace maker
