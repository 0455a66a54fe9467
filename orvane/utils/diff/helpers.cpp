// orvane.utils.diff: small helpers of the module's files: attribute writes,
// tests, text building, and the kinds of compared objects.
#include "diff.hpp"

#include <algorithm>
#include <cstring>
#include <string>

namespace diffmod {

bool eq(py::handle a, py::handle b) {
  return oc::check(PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ)) == 1;
}
py::object fmt(py::handle o) { return oc::steal(PyObject_Format(o.ptr(), nullptr)); }
py::object to_str(py::handle o) { return oc::steal(PyObject_Str(o.ptr())); }

// "".join(format(p) for p in parts)
py::object cat(std::initializer_list<PyObject*> parts) {
  py::object inline_parts[8];
  std::vector<py::object> more;
  py::object* f = inline_parts;
  if (parts.size() > 8) {
    more.resize(parts.size());
    f = more.data();
  }
  size_t n = 0;
  Py_ssize_t len = 0;
  Py_UCS4 widest = 0;
  bool exact = true;
  for (PyObject* p : parts) {
    py::object t = PyUnicode_CheckExact(p) ? oc::borrow(p) : fmt(p);
    if (PyUnicode_CheckExact(t.ptr())) {
      len += PyUnicode_GET_LENGTH(t.ptr());
      widest = std::max(widest, PyUnicode_MAX_CHAR_VALUE(t.ptr()));
    } else {
      exact = false;  // a str subclass from __format__
    }
    f[n++] = std::move(t);
  }
  if (!exact) {
    py::object l = oc::steal(PyList_New(0));
    for (size_t i = 0; i < n; ++i) oc::check(PyList_Append(l.ptr(), f[i].ptr()));
    return oc::steal(PyUnicode_Join(OC_STR(""), l.ptr()));
  }
  py::object out = oc::steal(PyUnicode_New(len, widest));
  Py_ssize_t at = 0;
  for (size_t i = 0; i < n; ++i) {
    Py_ssize_t k = PyUnicode_GET_LENGTH(f[i].ptr());
    if (PyUnicode_CopyCharacters(out.ptr(), at, f[i].ptr(), 0, k) < 0) throw py::error_already_set();
    at += k;
  }
  return out;
}
py::object join(PyObject* sep, py::handle list) {
  return oc::steal(PyUnicode_Join(sep, list.ptr()));
}
py::object blanks(Py_ssize_t n) {
  static PyObject* made[32] = {};  // the short ones, kept
  if (n < 0) n = 0;
  if (n >= 32) return oc::steal(PySequence_Repeat(OC_STR(" "), n));
  if (!made[n]) made[n] = oc::steal(PySequence_Repeat(OC_STR(" "), n)).release().ptr();
  return oc::borrow(made[n]);
}
py::object splitlines(py::handle s) {
  py::object r = oc::steal(PyObject_CallMethodNoArgs(s.ptr(), OC_STR("splitlines")));
  // a list of our own: the callers index it while Python code runs
  if (PyUnicode_CheckExact(s.ptr())) return r;
  return oc::steal(PySequence_List(r.ptr()));
}
// The key and value of one element of an items() list, unpacked as
// `for k, v in d.items()` would (a dict subclass's items may yield anything).
std::pair<py::object, py::object> unpack2(PyObject* pair) {
  py::object t = PyTuple_Check(pair) ? oc::borrow(pair) : oc::steal(PySequence_Tuple(pair));
  Py_ssize_t n = PyTuple_GET_SIZE(t.ptr());
  if (n > 2) oc::raise(PyExc_ValueError, "too many values to unpack (expected 2)");
  if (n < 2) {
    oc::raise(PyExc_ValueError,
              "not enough values to unpack (expected 2, got " + std::to_string(n) + ")");
  }
  return {oc::borrow(PyTuple_GET_ITEM(t.ptr(), 0)), oc::borrow(PyTuple_GET_ITEM(t.ptr(), 1))};
}

py::object index_name(py::handle k) { return cat({OC_STR("index["), k.ptr(), OC_STR("]")}); }



// super(cls, self).__init__(*args, **kwargs)
void super_init(PyObject* cls, py::handle self, py::tuple args, py::dict kwargs) {
  py::object sup = oc::steal(
      PyObject_CallFunctionObjArgs((PyObject*)&PySuper_Type, cls, self.ptr(), nullptr));
  py::object init = oc::getattr(sup, OC_STR("__init__"));
  oc::steal(PyObject_Call(init.ptr(), args.ptr(), kwargs.ptr()));
}

// Exact builtin values are none of the outside kinds compared (sub-attribute
// classes, base and feature objects, snapshots): skip their instance tests.
bool plain_scalar(PyObject* o) {
  PyTypeObject* t = Py_TYPE(o);
  return t == &PyUnicode_Type || t == &PyLong_Type || t == &PyBool_Type || t == &PyFloat_Type ||
         o == Py_None || t == &PyBytes_Type || t == &PyComplex_Type || t == &PyDict_Type ||
         t == &PyList_Type || t == &PyTuple_Type || t == &PySet_Type || t == &PyFrozenSet_Type;
}

[[noreturn]] void unsupported(py::handle o) {
  py::object t = to_str(py::handle((PyObject*)Py_TYPE(o.ptr())));
  oc::raise(PyExc_TypeError, "Type " + std::string(py::str(t)) + " is not supported");
}


unsigned kinds(PyObject* o) {
  unsigned k = 0;
  if (PyDict_Check(o)) k |= K_DICT;
  if (is_seq(o)) k |= K_SEQ;
  if (plain_scalar(o)) return k;
  if (oc::isinstance(o, g_SubAttributesDict())) k |= K_SAD;
  py::object cls = oc::getattr(o, OC_STR("__class__"));
  if (oc::check(PyObject_IsSubclass(cls.ptr(), g_FeatureBase().ptr()))) k |= K_FEATURE;
  if (oc::isinstance(o, g_SubAttributes())) k |= K_SA;
  if (oc::isinstance(o, g_Base())) k |= K_BASE;
  if (oc::isinstance(o, g_Config())) k |= K_CONFIG;
  return k;
}

// a < b for two exact texts, in code point order (as str's < has it).
bool text_less(PyObject* a, PyObject* b) {
  if (PyUnicode_KIND(a) == PyUnicode_1BYTE_KIND && PyUnicode_KIND(b) == PyUnicode_1BYTE_KIND) {
    Py_ssize_t na = PyUnicode_GET_LENGTH(a), nb = PyUnicode_GET_LENGTH(b);
    int r = std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b), (size_t)std::min(na, nb));
    return r != 0 ? r < 0 : na < nb;
  }
  return PyUnicode_Compare(a, b) < 0;
}

}  // namespace diffmod
