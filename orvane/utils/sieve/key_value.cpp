// orvane.utils.sieve: the key-value filter and its overridable steps.
#include "context.hpp"

namespace sv {

// ------------------------------------------------------------ key-value filter

py::object sieve_contains_key_value(py::handle self, oc::Args& a) {
  // Escaping comes before the patterns are prepared, so both they and the plain comparisons below
  // see the escaped text.
  py::object key = escaped(self, a.raw(0), a.raw(5));
  py::object value = escaped(self, a.raw(1), a.raw(6));
  PyObject *key_regex = a.raw(2), *value_regex = a.raw(3), *keep = a.raw(4);
  PyObject *icase_key = a.raw(7), *icase_value = a.raw(8);
  bool bkeep = oc::truth(keep);
  bool is_seq = PyList_Check(value.ptr()) || PyTuple_Check(value.ptr());
  Ctx c(self.ptr());
  Result res;
  Pattern kpat, vpat;
  // Prepared once here and shared by all entries; preparing them inside the loop would repeat the
  // work per entry.
  kpat.reset(key.ptr(), oc::truth(icase_key));
  vpat.reset(value.ptr(), oc::truth(icase_value));
  // Reads self.paths directly, so an overridden __iter__ has no influence on this filter.
  each(c.paths().ptr(), [&](PyObject* item) {
    Entry e(item);
    FullPath fp(e);
    Positions keys = c.matched_via(key.ptr(), fp, key_regex, icase_key, kw_ignore_case_key, kpat);
    // Without the key there is no pair to test: the entry fails the positive filter and passes the
    // negated one.
    if (!keys.truthy_()) {
      if (!bkeep) res.add(item);
      return;
    }
    bool put = false;
    if (is_seq) {
      if (c.nat(M_LIST)) {
        put = c.list_test(value.ptr(), item, e.path, fp, oc::truth(value_regex), bkeep, &keys, nullptr);
      } else {
        put = oc::truth(oc::call(c.method(M_LIST).ptr(),
                          {value.ptr(), item, fp.tuple(), value_regex, keep, keys.list().ptr()},
                          kw_key_indices).ptr());
      }
    }
    // Runs for plain values, and for sequences the list step did not accept.
    if (!put) {
      if (c.nat(M_PAIR)) {
        put = c.pair(value.ptr(), fp, keys, value_regex, bkeep, icase_value, vpat);
      } else {
        put = oc::truth(oc::call(c.method(M_PAIR).ptr(),
                          {value.ptr(), fp.tuple(), keys.list().ptr(), value_regex, keep,
                           icase_value},
                          kw_ignore_case_value).ptr());
      }
    }
    if (put) res.add(item);
  });
  return res.obj;
}

py::object sieve_not_contains_key_value(py::handle self, oc::Args& a) {
  return call_negated(self, "contains_key_value", a);
}

py::object sieve_matched(py::handle self, oc::Args& a) {
  Ctx c(self.ptr());
  FullPath fp(oc::borrow(a.raw(1)));
  Pattern pat;
  pat.reset(a.raw(0), oc::truth(a.raw(3)) || oc::truth(a.raw(4)));
  // Calls the native body directly. Going through matched_via would recurse without end when an
  // override calls this method as its base.
  return c.matched(a.raw(0), fp, oc::truth(a.raw(2)), pat).list();
}

py::object sieve_collect(py::handle self, oc::Args& a) {
  Ctx c(self.ptr());
  FullPath fp(oc::borrow(a.raw(1)));
  std::vector<Py_ssize_t> pos;
  c.collect(a.raw(0), fp, pos);
  // Passing through a set means the list comes out in set order, so callers should not count on
  // ascending positions.
  py::object set = oc::steal(PySet_New(nullptr));
  for (Py_ssize_t p : pos) oc::check(PySet_Add(set.ptr(), pyint(p).ptr()));
  return oc::steal(PySequence_List(set.ptr()));
}

py::object sieve_pair(py::handle self, oc::Args& a) {
  Ctx c(self.ptr());
  FullPath fp(oc::borrow(a.raw(1)));
  Positions keys;
  // Setting obj makes pair take its Python-object branch, so the caller's positions may be any
  // iterable.
  keys.obj = oc::borrow(a.raw(2));
  Pattern pat;
  pat.reset(a.raw(0), oc::truth(a.raw(5)));
  return pybool(c.pair(a.raw(0), fp, keys, a.raw(3), oc::truth(a.raw(4)), a.raw(5), pat));
}

}  // namespace sv
