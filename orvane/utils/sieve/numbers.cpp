// orvane.utils.sieve: the numeric comparisons: value_operator, sum_value_operator and their steps.
#include "context.hpp"

namespace sv {

// ------------------------------------------------------------ numeric comparisons

py::object sieve_value_operator(py::handle self, oc::Args& a) {
  PyObject *key = a.raw(0), *oper = a.raw(1);
  py::object limit = threshold(a.raw(2), "{} must be of type int");
  Ctx c(self.ptr());
  Result res;
  each(c.paths().ptr(), [&](PyObject* item) {
    Entry e(item);
    py::object found;
    if (!c.find_via(e, key, found)) return;
    py::object f = to_float(found.ptr());
    if (oc::truth(c.evaluate(f.ptr(), limit.ptr(), oper).ptr())) res.add(item);
  });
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
