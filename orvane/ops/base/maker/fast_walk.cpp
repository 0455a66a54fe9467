// orvane.ops.base.maker: the source path walk of the fast copy path. The
// parts of a path, and the walk through the parser output that collects each
// branch's keys and value as the branch records would hold them.
#include "fast.hpp"

namespace maker {
namespace fast {

// ---------------------------------------------------------------- paths

// Placeholder count of `\{(.*?)\}` in a text.
namespace {

Py_ssize_t placeholder_count(PyObject* text) {
  py::list found = oc::borrow(o_re_findall)(oc::borrow(s_placeholder), oc::borrow(text));
  return PyList_GET_SIZE(found.ptr());
}

}  // namespace

bool prepare_regex(Part& p, py::dict& compiled) {
  PyObject* have = PyDict_GetItemWithError(compiled.ptr(), p.text);
  if (!have) return false;  // only parts compiled for the group sets
  p.pattern = oc::borrow(have);
  p.var = first_group(p.pattern);
  if (placeholder_count(p.text) == 1) return true;  // callable reference: not usable
  p.match = p.pattern.attr("match");
  py::str any1 = py::str("(?P<") + py::str(p.var) + py::str(">.*)");
  py::str any2 = py::str("(?P<") + py::str(p.var) + py::str(">.*?)");
  py::object src = p.pattern.attr("pattern");
  long flags = p.pattern.attr("flags").cast<long>();
  p.matchall = flags == 32 /* re.UNICODE only */ && (equal(src, any1) || equal(src, any2));
  p.usable = true;
  return true;
}

bool starts_with(PyObject* s, char c) {
  return PyUnicode_GET_LENGTH(s) > 0 && PyUnicode_READ_CHAR(s, 0) == (Py_UCS4)c;
}

bool starts_with2(PyObject* s, char c1, char c2) {
  return PyUnicode_GET_LENGTH(s) > 1 && PyUnicode_READ_CHAR(s, 0) == (Py_UCS4)c1 &&
         PyUnicode_READ_CHAR(s, 1) == (Py_UCS4)c2;
}

bool is_named(PyObject* s) {
  return PyUnicode_GET_LENGTH(s) > 2 && starts_with2(s, '(', '?') &&
         PyUnicode_READ_CHAR(s, 2) == (Py_UCS4)'P';
}

// ---------------------------------------------------------------- the walk

int marker_value(PyObject* out) {
  if (!cmp_safe(out)) return -1;
  if (Py_TYPE(out) != &PyUnicode_Type) return 0;
  if (out == s_remove) return 1;
  // a text of another length is not the marker: no comparison needed
  if (PyUnicode_GET_LENGTH(out) != PyUnicode_GET_LENGTH(s_remove)) return 0;
  return equal(out, s_remove) ? 1 : 0;
}

// repr() of it runs no outside code, so an error message built from it
// that is then dropped has no effect.
bool repr_safe(PyObject* o) { return pure(o); }

Status walk_level(Walk& w, PyObject* cur, size_t i);

Status walk_from(Walk& w, PyObject* cur, size_t i) {
  w.holder = nullptr;
  for (; i < w.parts.size(); ++i) {
    Part& p = w.parts[i];
    if (p.kind == REGEX) return walk_level(w, cur, i);
    if (p.kind != LITERAL) return BAIL;
    if (!walkable(cur)) return repr_safe(cur) ? DROP : BAIL;
    w.holder = i + 1 == w.parts.size() ? cur : nullptr;
    PyObject* v = PyDict_GetItemWithError(cur, p.text);
    if (!v) {
      if (PyErr_Occurred()) return BAIL;
      return repr_safe(cur) ? DROP : BAIL;
    }
    cur = v;
  }
  if (w.stack.empty() && w.depth_total == 0) {
    w.single = cur;
  } else {
    w.emit(cur, false);
  }
  return OK;
}

Status walk_level(Walk& w, PyObject* cur, size_t i) {
  Part& p = w.parts[i];
  if (!p.usable) return BAIL;
  if (oc::stack_low()) return BAIL;  // as deep as the path has parts
  if (!walkable(cur)) {
    // a value where a level was expected: one marker branch keyed by it
    if (i + 1 != w.parts.size() || !(atom(cur) || Py_TYPE(cur) == &PyList_Type ||
                                     Py_TYPE(cur) == &PyTuple_Type)) {
      return BAIL;
    }
    w.stack.push_back(cur);  // the value becomes the branch's key
    w.emit(s_remove, true);
    w.stack.pop_back();
    return OK;
  }
  size_t start = w.count();
  long amount = 0;
  bool ends_here = !w.regex_after[i];
  PyObject *k, *v;
  Py_ssize_t pos = 0;
  while (PyDict_Next(cur, &pos, &k, &v)) {
    if (!w.budget.step() || !key_atom(k)) return BAIL;
    if (!p.matchall) {
      PyObject* text = PyObject_Str(k);
      if (!text) return BAIL;
      PyObject* m = PyObject_CallOneArg(p.match.ptr(), text);
      Py_DECREF(text);
      if (!m) return BAIL;
      bool hit = m != Py_None;
      Py_DECREF(m);
      if (!hit) continue;
    }
    size_t before = w.count();
    w.stack.push_back(k);
    Status st = walk_from(w, v, i + 1);
    w.stack.pop_back();
    if (st == BAIL) return BAIL;
    if (st == DROP) {
      w.truncate(before);
      w.dropped = true;
      continue;
    }
    if (ends_here) ++amount;
  }
  size_t nb = w.count() - start;
  int monitored = PySet_Contains(w.monitor, p.var.ptr());
  if (monitored < 0) return BAIL;
  if (monitored && amount > 1 && nb > 1) return BAIL;  // InvalidDest: the general path raises it
  return OK;
}


}  // namespace fast
}  // namespace maker
