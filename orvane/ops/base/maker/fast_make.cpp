// orvane.ops.base.maker: one Leaf.make on the fast copy path, step by step:
// read and compile the paths, walk the source, keep the branches the
// destination patterns accept, lay out each branch's key path and value,
// then merge them into the stored attribute and commit. Alike leaves (one
// attribute, the same key paths) are planned one after the other and merged
// together, node by node, an attribute's group at a time when the leaves
// take turns between attributes.
#include "fast.hpp"

#include <memory>
#include <utility>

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

// The walk of a leaf whose source path differs from `like`'s only in its
// last (literal) part, over the same output: the same branches, each value
// read from the level `like` read its own from. False (nothing kept) when a
// branch lacks the part, or `like`'s walk cannot be followed so.
bool follow(Plan& p, const Plan& like) {
  const Walk &a = like.w;
  Walk& w = p.w;
  if (p.output.ptr() != like.output.ptr() || a.dropped || a.depth_total == 0 ||
      a.parts.size() != w.parts.size() || w.parts.back().kind != LITERAL) {
    return false;
  }
  // the walk's check of the groups the destination leaves out holds alike
  if (!equal(p.monitor, like.monitor)) return false;
  for (size_t i = 0; i + 1 < w.parts.size(); ++i) {
    if (w.parts[i].text != a.parts[i].text && !equal(w.parts[i].text, a.parts[i].text)) return false;
  }
  PyObject* last = w.parts.back().text;
  size_t n = a.count();
  w.outs.reserve(n);
  for (size_t b = 0; b < n; ++b) {
    PyObject* holder = a.holders[b];
    if (!holder) return false;
    PyObject* v = PyDict_GetItemWithError(holder, last);
    if (!v) {
      PyErr_Clear();
      return false;
    }
    if (!pure(v)) w.impure = true;
    w.outs.push_back(v);
    w.marks.push_back((signed char)marker_value(v));
    w.atoms.push_back(atom(v));
  }
  w.keys = a.keys;
  w.marker.assign(n, 0);
  w.holders = a.holders;
  return true;
}

// The source parts (their patterns prepared) and the parser output.
bool read_source(py::handle self, Plan& p) {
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
  return true;
}

// The walk through the parser output (following `like`'s walk where it can).
bool walk_source(Plan& p, const Plan* like) {
  Walk& w = p.w;
  if (p.ns == 0) {
    w.single = p.output.ptr();
  } else if (like && follow(p, *like)) {
    // the same branches as `like`'s walk
  } else {
    w.outs.clear();
    w.keys.clear();
    w.marker.clear();
    w.marks.clear();
    w.atoms.clear();
    w.holders.clear();
    w.impure = false;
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
int marked(const Plan& p, size_t b) { return p.w.marks[b]; }

// Every branch's key path and value.
struct Layout {
  struct Result {
    size_t first;  // offset in paths
    size_t len;
    PyObject* value;
    bool atom_value;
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
            out.results.push_back({first, out.paths.size() - first, key, atom(key)});
          }
        } else {
          out.paths.push_back(key);
          out.results.push_back({first, out.paths.size() - first, branch_out,
                                 p.options ? (bool)p.w.atoms[b] : atom(branch_out)});
        }
      } else {
        out.paths.push_back(part.text);
        if (last) {
          bool is_atom = mk ? atom(value) : p.options ? (bool)p.w.atoms[b] : atom(value);
          out.results.push_back({first, out.paths.size() - first, value, is_atom});
        }
      }
    }
  }
  return true;
}

// A leaf whose copy is planned (walked and laid out), nothing changed yet.
struct Planned {
  Plan p;
  Layout lay;
  bool plain = false;           // stored as it is, with no merge
  PyObject* plain_value = nullptr;
  py::object keys_list, cmd;
  // Following the first leaf of its group branch for branch (see
  // plan_following): its values are read while merging, from the levels
  // the first leaf read its own from; its key paths are the first's but
  // for their last key, dst_last.
  bool following = false;
  PyObject* src_last = nullptr;  // the source's last part (held by p.sparts)
  PyObject* dst_last = nullptr;  // the destination's last part (held by p.dparts)
};

bool text_equal(PyObject* a, PyObject* b) { return a == b || equal(a, b); }

// Leaf q's copy is `first`'s but for the last part of its source and of its
// destination, both literals: the walk would follow first's branch for
// branch, and every branch gives one result (first's filtered none out and
// met no marker), under first's key path with the last key changed. What
// is left to check is each branch's value (there, readable from the level
// first read its own from, plain data, not the marker text): value_of does
// that while merging, and a failure there sends the group back to being
// planned in full. False (nothing kept) when q does not plan so.
bool plan_following(py::handle self, Planned& q, const Planned& first) {
  Plan& p = q.p;
  const Plan& f = first.p;
  const Walk& a = f.w;
  Walk& w = p.w;
  // what follow() asks of the walk it follows
  if (p.ns == 0 || first.plain || p.output.ptr() != f.output.ptr() || a.dropped ||
      a.depth_total == 0 || a.parts.size() != w.parts.size() || w.parts.back().kind != LITERAL) {
    return false;
  }
  if (!equal(p.monitor, f.monitor)) return false;
  for (size_t i = 0; i + 1 < w.parts.size(); ++i) {
    if (!text_equal(w.parts[i].text, a.parts[i].text)) return false;
  }
  if (!first.lay.bare.empty() || first.lay.results.size() != a.count() || f.alive.size() != a.count()) {
    return false;
  }
  bool same = read_destination(self, p);
  size_t n = p.rest.size();
  same = same && n > 0 && n == f.rest.size() && p.rest.back().kind == LITERAL;
  // the same keys before the last one: the branch filters are first's, and
  // literals the same objects (as alike() asks of planned leaves)
  for (size_t j = 0; same && j + 1 < n; ++j) {
    const Part &x = p.rest[j], &y = f.rest[j];
    same = x.kind == y.kind && (x.kind == LITERAL ? x.text == y.text : text_equal(x.text, y.text));
  }
  if (!same) {
    p.rest.clear();
    return false;
  }
  q.keys_list = self.attr("_keys");
  if (Py_TYPE(q.keys_list.ptr()) != &PyList_Type) {
    p.rest.clear();
    return false;
  }
  q.cmd = self.attr("cmd");
  p.options = true;
  p.R = w.depth_total;
  q.following = true;
  q.src_last = w.parts.back().text;
  q.dst_last = p.rest.back().text;
  return true;
}

// Plans the leaf's copy; false when the general path must run. `like`: a
// leaf planned just before, whose walk this one may follow (with
// `following`, branch for branch as plan_following tells).
// The first steps of plan(): the paths, their groups and the source parts.
bool plan_paths(py::handle self, Planned& q) {
  Plan& p = q.p;
  return read_paths(self, p) && compile_groups(p) && read_source(self, p);
}

// The rest of plan(), once plan_paths() has run.
bool plan_rest(py::handle self, Planned& q, const Planned* like, bool following) {
  Plan& p = q.p;
  if (like && following && plan_following(self, q, *like)) return true;
  if (!walk_source(p, like ? &like->p : nullptr)) return false;
  if (!read_destination(self, p) || !choose_branches(p)) return false;
  if (p.rest.empty()) {
    q.plain = true;
    q.plain_value = p.w.single;
    if (p.options) {
      if (p.alive.size() != 1) return false;
      int mk = marked(p, p.alive[0]);
      if (mk < 0) return false;
      q.plain_value = mk ? p.w.keys[p.alive[0] * p.R + p.R - 1] : p.w.outs[p.alive[0]];
    }
    return true;
  }
  if (!lay_out(p, q.lay)) return false;
  // keys were checked on the walk; values and marker keys when emitted
  if (p.options ? p.w.impure : !pure(p.w.single)) return false;
  if (!q.lay.bare.empty()) {
    if (!q.lay.results.empty()) return false;
    for (PyObject* v : q.lay.bare) {
      if (!atom(v) || !equal(q.lay.bare[0], v)) return false;
    }
    q.plain = true;
    q.plain_value = q.lay.bare[0];
    return true;
  }
  q.keys_list = self.attr("_keys");
  if (Py_TYPE(q.keys_list.ptr()) != &PyList_Type) return false;
  q.cmd = self.attr("cmd");
  return true;
}

bool plan(py::handle self, Planned& q) { return plan_paths(self, q) && plan_rest(self, q, nullptr, false); }

// The attribute the results merge into: the stored one (in place when
// nothing else holds any part of it, else a copy) or a new one. False when
// the stored one cannot take the merge.
struct Target {
  py::object current, target;
  Ownership own;
  bool track = false;
};

bool open_target(Planned& q, Merge& m, Target& t, bool track) {
  PyObject* cur = PyObject_GetAttr(q.p.parent.ptr(), q.p.name);
  if (cur) {
    t.current = oc::steal(cur);
  } else {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
  }
  t.track = track;
  if (t.track) m.branching = &t.own.branching;
  if (!t.current) {
    t.target = q.lay.results.empty() ? py::object(py::dict()) : new_cmddict();
    return true;
  }
  if (!is_node(t.current.ptr())) return false;
  auto found = s_marks.find(t.current.ptr());
  t.own.mark = found == s_marks.end() ? nullptr : &found->second;
  inspect_tree(t.current.ptr(), 2, t.own, 0, t.own.mark != nullptr);
  if (!t.own.pure) return false;
  if (t.own.owned) {
    t.target = t.current;
    m.logging = true;
  } else {
    py::dict memo;
    t.target = deep(t.current, memo, oc::borrow(o_CmdDict), true);
    t.track = false;  // the copy's nodes are not the ones inspected
    m.branching = nullptr;
  }
  return true;
}

// Result r of the planned leaf, into the target.
bool insert_result(Merge& m, Target& t, Planned& q, const Layout::Result& r) {
  m.cmd = q.cmd.ptr();
  bool ok = insert(m, t.target.ptr(), &q.lay.paths[r.first], r.len, r.value);
  if (m.memo_used) {
    PyDict_Clear(m.memo.ptr());
    m.memo_used = false;
  }
  return ok;
}

// Stores the merged attribute as the leaf's make does once it commits.
void commit(py::handle self, Planned& q, Target& t, bool& committing) {
  committing = true;
  py::setattr(self, "monitor_groups", q.p.monitor);
  oc::check(PyObject_SetAttr(q.p.parent.ptr(), q.p.name, t.target.ptr()));
  oc::check(PyList_Append(q.keys_list.ptr(), q.p.name));
}

// After the last commit: the mark the next merge into the attribute trusts.
void remember(Target& t) {
  if (t.current) s_marks.erase(t.current.ptr());
  if (!t.track) return;
  if (s_marks.size() > 64) s_marks.clear();
  Mark& mark = s_marks[t.target.ptr()];
  mark.branching.swap(t.own.branching);
  mark.at = oc::stamp_now();
}

// Tags of this command keep the attribute pure (no container among them).
bool plain_tag(PyObject* cmd) { return atom(cmd) || !container(cmd); }
bool tracked_cmd(PyObject* cmd) { return s_versions_work && plain_tag(cmd); }

// Merges the laid-out results into the attribute, not stored yet; false
// (after the rollback) when the general path must run.
bool merge_one(Planned& q, Merge& m, Target& t) {
  m.cmd = q.cmd.ptr();
  if (!open_target(q, m, t, tracked_cmd(q.cmd.ptr()))) return false;
  if (m.logging) m.undo.reserve(2 * q.lay.results.size());
  // newest branch first, as the branch fold and the merge into the attribute give
  try {
    for (auto it = q.lay.results.rbegin(); it != q.lay.results.rend(); ++it) {
      if (!m.budget.step() || !insert_result(m, t, q, *it)) {
        if (m.logging) m.rollback();
        return false;
      }
    }
  } catch (py::error_already_set&) {
    if (m.logging) m.rollback();
    throw;
  }
  return true;
}

// Merges the laid-out results into the attribute and stores it.
bool merge_and_store(py::handle self, Planned& q, bool& committing) {
  Merge m;
  Target t;
  CollectorPause pause;
  if (!merge_one(q, m, t)) return false;
  commit(self, q, t, committing);
  remember(t);
  return true;
}

// ---------------------------------------------------------------- alike leaves together

// Leaf q merges into the same attribute as `first` along the same key
// paths (the same key objects, one branch for one branch), with a command
// whose tags a mark can trust.
bool alike(const Planned& first, const Planned& q) {
  if (q.plain || q.p.parent.ptr() != first.p.parent.ptr() || q.keys_list.ptr() != first.keys_list.ptr()) {
    return false;
  }
  if (!equal(q.p.name, first.p.name) || !plain_tag(q.cmd.ptr())) return false;
  if (q.following) return true;  // first's key paths by the way it planned
  const Layout &a = first.lay, &b = q.lay;
  if (a.results.size() != b.results.size() || a.results.empty()) return false;
  for (size_t r = 0; r < a.results.size(); ++r) {
    const Layout::Result &x = a.results[r], &y = b.results[r];
    if (x.len != y.len) return false;
    for (size_t j = 0; j + 1 < x.len; ++j) {
      if (a.paths[x.first + j] != b.paths[y.first + j]) return false;
    }
  }
  return true;
}

}  // namespace

bool run(py::handle self, bool& committing) {
  Planned q;
  if (!plan(self, q)) return false;
  if (q.plain) return store_plain(self, q.p.parent.ptr(), q.p.name, q.plain_value, q.p.monitor, committing);
  return merge_and_store(self, q, committing);
}

namespace {

// Leaves planned to be made together: per attribute the leaves copying
// into it (its first leaf planned on its own, the others alike that one),
// and every leaf in the leaves' order as its group and place there.
struct Window {
  std::vector<std::vector<Planned>> groups;
  std::vector<std::pair<size_t, size_t>> order;
  std::vector<py::object> selves;
  py::dict index;  // attribute name -> its group
  size_t size() const { return order.size(); }
};

// Leaf q, the first of its attribute, may join the window: it is the
// window's first leaf, or `several` attributes are asked for and it copies
// into the same ops object with the same key list, with tags a mark can
// trust.
bool joins(const Window& w, const Planned& q, bool several) {
  if (w.groups.empty()) return true;
  const Planned& head = w.groups[0][0];
  return several && q.p.parent.ptr() == head.p.parent.ptr() && q.keys_list.ptr() == head.keys_list.ptr() &&
         plain_tag(q.cmd.ptr());
}

// Plans leaves[i], leaves[i + 1], ... into the window while each one is
// alike the first leaf of its attribute (`following`: letting it follow
// that leaf branch for branch where it can). Without `several` the window
// ends at a leaf of another attribute than the first leaf's. Leaves of
// distinct attributes do not meet (the attributes' trees share nothing
// that is merged in place), so each attribute's group merges on its own.
void plan_window(PyObject* list, size_t i, Window& w, bool following, bool several) {
  while (i + w.size() < (size_t)PyList_GET_SIZE(list)) {
    py::object self = oc::borrow(PyList_GET_ITEM(list, i + w.size()));
    Planned q;
    try {
      if (!plan_paths(self, q)) break;
      PyObject* name = PyList_GET_ITEM(q.p.dparts.ptr(), 0);  // an exact str (read_paths)
      PyObject* at = PyDict_GetItemWithError(w.index.ptr(), name);
      if (!at && PyErr_Occurred()) break;
      size_t g = at ? PyLong_AsSize_t(at) : w.groups.size();
      const Planned* like = at ? &w.groups[g][0] : nullptr;
      if (!plan_rest(self, q, like, following) || q.plain) break;
      if (like ? !alike(*like, q) : !joins(w, q, several)) break;
      if (!at) {
        oc::check(PyDict_SetItem(w.index.ptr(), name, py::int_(g).ptr()));
        w.groups.emplace_back();
      }
      w.groups[g].push_back(std::move(q));
      w.order.emplace_back(g, w.groups[g].size() - 1);
      w.selves.push_back(std::move(self));
      // a first leaf whose tags a mark cannot trust is made alone
      if (w.size() == 1 && !plain_tag(w.groups[0][0].cmd.ptr())) break;
    } catch (py::error_already_set&) {
      break;
    }
  }
  PyErr_Clear();
}

// The leaves' last keys when every leaf puts its values under one key of
// its own (the same for all its branches, none shared), as
// {key: None, ...} and {key: command, ...} in the leaves' order; else none.
bool fill_templates(std::vector<Planned>& group, py::object& keys, py::object& tags) {
  std::vector<PyObject*> last;
  for (Planned& q : group) {
    const Layout& lay = q.lay;
    PyObject* key = q.following ? q.dst_last : lay.paths[lay.results[0].first + lay.results[0].len - 1];
    if (!atom(key)) return false;
    for (const Layout::Result& res : lay.results) {
      if (lay.paths[res.first + res.len - 1] != key) return false;
    }
    for (PyObject* other : last) {
      if (equal(other, key)) return false;
    }
    last.push_back(key);
  }
  keys = oc::steal(PyDict_New());
  tags = oc::steal(PyDict_New());
  for (size_t k = 0; k < group.size(); ++k) {
    oc::check(PyDict_SetItem(keys.ptr(), last[k], Py_None));
    oc::check(PyDict_SetItem(tags.ptr(), last[k], group[k].cmd.ptr()));
  }
  return true;
}

// The templates, and each leaf's last key in the leaves' order.
struct Templates {
  py::object keys, tags;
  std::vector<PyObject*> last;
};

bool fill_templates(std::vector<Planned>& group, Templates& t) {
  if (!fill_templates(group, t.keys, t.tags)) return false;
  for (Planned& q : group) {
    const Layout& lay = q.lay;
    t.last.push_back(q.following ? q.dst_last : lay.paths[lay.results[0].first + lay.results[0].len - 1]);
  }
  return true;
}

// A branch's level as the following leaves read it: its entries in order,
// listed once for all of them.
struct Level {
  static constexpr size_t most = 64;
  PyObject* keys[most];
  PyObject* values[most];
  size_t n = 0;
  bool listed = false;

  void list(PyObject* holder, size_t readers) {
    listed = false;
    if (!holder || (size_t)PyDict_GET_SIZE(holder) > std::min(most, 2 * readers + 8)) return;
    n = 0;
    PyObject *k, *v;
    Py_ssize_t pos = 0;
    while (PyDict_Next(holder, &pos, &k, &v)) {
      if (n == most) return;
      keys[n] = k;
      values[n] = v;
      ++n;
    }
    listed = true;
  }
};

// Where a following leaf found its value in the level before: the entry's
// place and its key (a text equal to the leaf's last source part). A level
// holding that very key there gives the value without a look-up.
struct Found {
  size_t at = 0;
  PyObject* key = nullptr;

  PyObject* in(const Level& level) const {
    return level.listed && key && at < level.n && level.keys[at] == key ? level.values[at] : nullptr;
  }
  void learn(const Level& level, PyObject* part, PyObject* v) {
    if (!level.listed) return;
    for (size_t j = 0; j < level.n; ++j) {
      PyObject* k = level.keys[j];
      if (level.values[j] != v || Py_TYPE(k) != &PyUnicode_Type) continue;
      if (k == part || (PyUnicode_GET_LENGTH(k) == PyUnicode_GET_LENGTH(part) && PyUnicode_Compare(k, part) == 0)) {
        at = j;
        key = k;
        return;
      }
    }
  }
};

// Leaf q's value for branch r (of the first leaf's results), and whether it
// is an atom. A following leaf reads it now from the level the first leaf
// read its own from, and it must pass what the walk would have checked
// there: false when it does not (the group is then planned in full).
bool value_of(const Planned& first, const Planned& q, size_t r, const Level& level, Found& found,
              PyObject*& v, bool& is_atom) {
  if (!q.following) {
    const Layout::Result& res = q.lay.results[r];
    v = res.value;
    is_atom = res.atom_value;
    return true;
  }
  PyObject* holder = first.p.w.holders[r];  // one branch a result, in order
  if (!holder) return false;
  v = found.in(level);
  if (!v) {
    v = PyDict_GetItemWithError(holder, q.src_last);
    if (!v) {
      PyErr_Clear();
      return false;
    }
    found.learn(level, q.src_last, v);
  }
  is_atom = atom(v);
  if (is_atom) return Py_TYPE(v) != &PyUnicode_Type || marker_value(v) == 0;
  return pure(v) && marker_value(v) == 0;
}

// A node just made takes every leaf's value at once (`row`, in the leaves'
// order): its keys and tags copied from the templates in one step (the
// order the leaves would give them), then each value in place.
void fill_new_node(const Templates& t, PyObject* const* row, PyObject* node, PyObject* ld) {
  oc::check(PyDict_Update(node, t.keys.ptr()));
  size_t nk = t.last.size();
  for (size_t k = 0; k < nk; ++k) oc::check(PyDict_SetItem(node, t.last[k], row[k]));
  oc::check(PyDict_Update(ld, t.tags.ptr()));
}

// Newest branch first, a block of branches at a time: each leaf in turn
// fills the block's nodes while they are at hand. Every node still takes
// its values in the leaves' order, and the first leaf makes the nodes in its
// own order, as one leaf after the other would. The key paths are the same
// objects: the first leaf reaches (or makes) each node, the others find the
// same node there. False (after the rollback) when a value cannot merge.
bool merge_alike(std::vector<Planned>& group, Merge& m, Target& t) {
  const Planned& first = group[0];
  size_t nr = first.lay.results.size(), nk = group.size();
  if (m.logging) m.undo.reserve(2 * nr * nk);
  Templates tpl;
  bool templated = fill_templates(group, tpl);
  const size_t block = 64;
  PyObject* nodes[block];
  PyObject* lds[block];
  bool filled[block];
  bool atoms[block];
  std::vector<PyObject*> rows(block * nk);  // the block's values, branch-major
  size_t readers = 0;
  for (const Planned& q : group) readers += q.following;
  Level level;
  std::vector<Found> found(nk);
  for (size_t hi = nr; hi > 0;) {
    size_t lo = hi > block ? hi - block : 0;
    if (!m.budget.step((long)((hi - lo) * nk))) {
      if (m.logging) m.rollback();
      return false;
    }
    for (size_t r = lo; r < hi; ++r) {
      PyObject** row = &rows[(r - lo) * nk];
      atoms[r - lo] = true;
      if (readers) level.list(first.p.w.holders[r], readers);
      for (size_t k = 0; k < nk; ++k) {
        bool is_atom = false;
        if (!value_of(first, group[k], r, level, found[k], row[k], is_atom)) {
          if (m.logging) m.rollback();
          return false;
        }
        atoms[r - lo] = atoms[r - lo] && is_atom;
      }
    }
    for (size_t k = 0; k < nk; ++k) {
      Planned& q = group[k];
      m.cmd = q.cmd.ptr();
      for (size_t r = hi; r-- > lo;) {
        PyObject** row = &rows[(r - lo) * nk];
        if (k == 0) {
          const Layout::Result& res = first.lay.results[r];
          lds[r - lo] = nullptr;
          nodes[r - lo] = reach(m, t.target.ptr(), &first.lay.paths[res.first], res.len, &lds[r - lo]);
          // a node made just now (its leaf_dict known) holds nothing yet
          filled[r - lo] = templated && nodes[r - lo] && lds[r - lo] && atoms[r - lo];
          if (filled[r - lo]) fill_new_node(tpl, row, nodes[r - lo], lds[r - lo]);
        }
        if (filled[r - lo]) continue;
        PyObject* last = q.following ? q.dst_last
                                     : q.lay.paths[q.lay.results[r].first + q.lay.results[r].len - 1];
        bool ok = nodes[r - lo] && insert_last(m, nodes[r - lo], last, row[k], &lds[r - lo]);
        if (m.memo_used) {
          PyDict_Clear(m.memo.ptr());
          m.memo_used = false;
        }
        if (!ok) {
          if (m.logging) m.rollback();
          return false;
        }
      }
    }
    hi = lo;
  }
  return true;
}

// Merges each attribute's group of the window into its attribute, none
// stored yet: false (every merge rolled back) when one of them cannot.
bool merge_window(Window& w, Merge* ms, Target* ts) {
  size_t ng = w.groups.size();
  bool merged = true;
  try {
    CollectorPause pause;
    for (size_t g = 0; g < ng && merged; ++g) {
      std::vector<Planned>& group = w.groups[g];
      merged = group.size() == 1 ? merge_one(group[0], ms[g], ts[g])
                                 : open_target(group[0], ms[g], ts[g], s_versions_work) &&
                                       merge_alike(group, ms[g], ts[g]);
    }
  } catch (py::error_already_set&) {
    merged = false;
  }
  if (!merged) {
    for (size_t g = 0; g < ng; ++g) {
      if (ms[g].logging) ms[g].rollback();
    }
  }
  PyErr_Clear();
  return merged;
}

}  // namespace

void make_alike(py::handle leaves, size_t i, Alike& out) {
  // Leaves copying into the same attribute along the same key paths (one
  // field each of the same records, say) merge branch by branch: each node
  // takes all their values at once, inspected once. Leaves of other
  // attributes in between form groups of their own, each merged into its
  // attribute; then every leaf is stored in the leaves' order. The leaves'
  // own make would leave the same attributes, keys and fields. A window of
  // several attributes whose merge fails is planned again for the first
  // attribute alone; any leaf that does not plan, or a merge that fails,
  // sends the rest to their own make. Leaves that follow the first one
  // branch for branch have their values checked as they merge; when one
  // fails there, the window is planned again in full, as if none followed.
  PyObject* list = leaves.ptr();
  if (!PyList_CheckExact(list)) return;
  // a window's plans hold borrowed references into the parser outputs, so
  // signals are checked before each window, not within one
  if (PyErr_CheckSignals() < 0) throw py::error_already_set();
  // past a window of several attributes that failed, one attribute at a
  // time, so that no leaf is planned in many windows that fail
  bool following = true, several = i >= out.one_attribute_until;
  for (;;) {
    Window w;
    plan_window(list, i, w, following, several);
    if (w.size() == 0) return;
    out.tried = w.size();
    if (w.size() == 1) {
      // the first leaf alone, as its own make's fast copy would do it
      bool committing = false;
      try {
        if (merge_and_store(w.selves[0], w.groups[0][0], committing)) out.made = 1;
      } catch (py::error_already_set&) {
        if (committing) throw;
      }
      PyErr_Clear();
      return;
    }
    size_t ng = w.groups.size();
    std::unique_ptr<Merge[]> ms(new Merge[ng]);
    std::unique_ptr<Target[]> ts(new Target[ng]);
    if (!merge_window(w, ms.get(), ts.get())) {
      bool followed = false;
      for (const std::vector<Planned>& group : w.groups) {
        for (const Planned& q : group) followed = followed || q.following;
      }
      if (following && followed) {
        following = false;
      } else if (several && ng > 1) {
        out.one_attribute_until = i + w.size();
        following = true;
        several = false;
      } else {
        return;
      }
      continue;
    }
    for (size_t k = 0; k < w.size(); ++k) {
      bool committing = false;
      auto [g, at] = w.order[k];
      commit(w.selves[k], w.groups[g][at], ts[g], committing);
      out.made = k + 1;
    }
    for (size_t g = 0; g < ng; ++g) remember(ts[g]);
    return;
  }
}

}  // namespace fast
}  // namespace maker
