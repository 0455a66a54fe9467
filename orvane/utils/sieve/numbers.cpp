// orvane.utils.sieve: the numeric comparisons: value_operator, sum_value_operator and their steps.
#include "context.hpp"

namespace sv {

// ------------------------------------------------------------ numeric comparisons

// value_operator over a list read in place for a text key, once an entry
// before has shown that the look-up, the one-entry rebuild and the
// comparison are the module's own: an entry of plain data without the key
// is passed over, and one whose last path element is the key and whose
// value is an exact int or float is compared, without running outside code
// (elements already found unequal to the key in the path before skipped).
// Every other entry, and any step that could run outside code, goes to
// `test` with the entry held.
template <class Test>
void compare_leaves(Ctx& c, PyObject* seq, PyObject* key, PyObject* limit, Result& res, Test& test) {
  TextScan keys(key, c.mk.plain);
  // a stretch at a time, polled between them; within one only `test` runs
  // outside code, which may shorten the list
  for (Py_ssize_t i = 0, start = 0; i < PyList_GET_SIZE(seq); keys.poll(i - start), start = i) {
    for (Py_ssize_t stop = std::min(PyList_GET_SIZE(seq), i + TextScan::kStretch); i < stop; ++i) {
      PyObject* item = PyList_GET_ITEM(seq, i);
      bool own = c.own[M_FIND] == 1 && c.shortcut == 1 && c.own[M_EVAL] == 1 && c.op >= 0;
      if (own && PyTuple_Check(item) && PyTuple_GET_SIZE(item) == 2 &&
          PyTuple_CheckExact(PyTuple_GET_ITEM(item, 0))) {
        PyObject* path = PyTuple_GET_ITEM(item, 0);
        PyObject* v = PyTuple_GET_ITEM(item, 1);
        Py_ssize_t n = PyTuple_GET_SIZE(path), at = keys.find(path);
        if (at == n) continue;
        if (at == n - 1 && (PyFloat_CheckExact(v) || PyLong_CheckExact(v))) {
          py::object f = to_float(v);
          // the comparison itself, as the module's own step makes it (no identity short cut)
          py::object cmp = oc::steal(PyObject_RichCompare(f.ptr(), limit, c.op));
          if (!oc::truth(cmp.ptr())) continue;
          if (res.direct && (PyObject*)Py_TYPE(item) == g_entry_type) {
            oc::check(PyList_Append(res.paths.ptr(), item));
            continue;
          }
          keys.forget();
          py::object held = oc::borrow(item);
          res.add(item);  // the list's append may run outside code
          stop = std::min(stop, PyList_GET_SIZE(seq));
          continue;
        }
      }
      keys.forget();
      py::object held = oc::borrow(item);
      test(item);
      stop = std::min(stop, PyList_GET_SIZE(seq));
    }
  }
}

py::object sieve_value_operator(py::handle self, oc::Args& a) {
  PyObject *key = a.raw(0), *oper = a.raw(1);
  py::object limit = threshold(a.raw(2), "{} must be of type int");
  Ctx c(self.ptr());
  Result res;
  auto test = [&](PyObject* item) {
    Entry e(item);
    py::object found;
    if (!c.find_via(e, key, found)) return;
    py::object f = to_float(found.ptr());
    if (oc::truth(c.evaluate(f.ptr(), limit.ptr(), oper).ptr())) res.add(item);
  };
  py::object seq = c.paths();
  if (PyUnicode_CheckExact(key) && PyFloat_CheckExact(limit.ptr()) && in_place(seq.ptr())) {
    compare_leaves(c, seq.ptr(), key, limit.ptr(), res, test);
  } else {
    each(seq.ptr(), test);
  }
  return res.obj;
}

py::object sieve_sum_value_operator(py::handle self, oc::Args& a) {
  PyObject *key = a.raw(0), *oper = a.raw(1);
  py::object limit = threshold(a.raw(2), "{} must be of type float");
  Ctx c(self.ptr());
  Result res;
  double total = 0;
  bool any = false;
  each(c.paths().ptr(), [&](PyObject* item) {
    Entry e(item);
    py::object found;
    if (!c.find_via(e, key, found)) return;
    py::object f = to_float(found.ptr());
    total += PyFloat_AS_DOUBLE(f.ptr());
    any = true;
  });
  py::object sum = any ? oc::steal(PyFloat_FromDouble(total)) : pyint(0);
  if (oc::truth(c.evaluate(sum.ptr(), limit.ptr(), oper).ptr()) && any) {
    py::object k = oc::steal(PyObject_Format(key, nullptr)), v = oc::steal(PyObject_Format(sum.ptr(), nullptr));
    log_at("debug", oc::steal(PyUnicode_FromFormat("sum_value_of_%U: %U", k.ptr(), v.ptr())));
    py::object path = oc::steal(PyTuple_Pack(1, key));
    py::object pair = oc::steal(PyTuple_Pack(2, path.ptr(), sum.ptr()));
    res.add(pair.ptr());
  }
  return res.obj;
}

py::object sieve_evaluate(py::handle self, oc::Args& a) {
  Ctx c(self.ptr());
  c.own[M_EVAL] = 1;
  c.op = -1;
  return c.evaluate(a.raw(0), a.raw(1), a.raw(2));
}

py::object sieve_find(py::handle self, oc::Args& a) {
  Ctx c(self.ptr());
  Entry e(a.raw(0));
  py::object out;
  if (!c.find(e, a.raw(1), out)) raise_not_in_tuple();
  return out;
}

}  // namespace sv
