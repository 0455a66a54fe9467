// orvane.utils.sieve: the query text: splitting, validation and running a chain of calls.
#include "context.hpp"

namespace sv {

// ------------------------------------------------------------ query text

py::object sieve_split(py::handle, oc::Args& a) {
  py::object query = oc::borrow(a.raw(0));
  // A list or other iterable stays as it is; a non-iterable such as 5 becomes its text.
  if (!oc::check(PyObject_IsInstance(query.ptr(), g_Iterable().ptr())))
    query = oc::steal(PyObject_Str(query.ptr()));
  if (PyUnicode_Check(query.ptr())) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(query.ptr());
    std::vector<Py_UCS4> text(n);
    for (Py_ssize_t i = 0; i < n; ++i) text[i] = PyUnicode_READ_CHAR(query.ptr(), i);
    bool changed = false;
    for (Py_ssize_t i = 0; i + 1 < n; ++i) {
      // At i == 0 the character before is the last one, as with index -1 in Python, so ".count()"
      // becomes ";count()" and splits into "" and "count()".
      Py_UCS4 before = text[i == 0 ? n - 1 : i - 1];
      // A dot between a closing parenthesis and a letter joins two calls: "a(1.5).b()" becomes
      // "a(1.5);b()", and the dot in 1.5 stays.
      if (text[i] == '.' && before == ')' && Py_UNICODE_ISALPHA(text[i + 1])) {
        text[i] = ';';
        changed = true;
      }
    }
    if (changed)
      query = oc::steal(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, text.data(), n));
  }
  py::object split;
  try {
    split = oc::getattr(query.ptr(), OC_STR("split"));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_AttributeError)) throw;
    // Something without split, such as a list, gives no calls at all: the validator then answers
    // false and the runner applies no filter.
    return oc::steal(PyList_New(0));
  }
  return oc::call(split.ptr(), {py::str(";").ptr()});
}

py::object call_pattern() {
  return oc::call(oc::getattr(g_re().ptr(), OC_STR("compile")).ptr(), {py::str(kCallPattern).ptr()});
}

py::object sieve_query_validator(py::handle, oc::Args& a) {
  py::object cls = g_Sieve();
  py::object calls = oc::call(oc::getattr(cls.ptr(), OC_STR("_splitted_query_list")).ptr(), {a.raw(0)});
  if (!oc::truth(calls.ptr())) return pybool(false);
  py::object match = oc::getattr(call_pattern().ptr(), OC_STR("match"));
  bool ok = true;
  each(calls.ptr(), [&](PyObject* text) {
    // each() has no early stop, so after the first bad call the rest are passed over here.
    if (!ok) return;
    py::object m = oc::call(match.ptr(), {text});
    if (m.ptr() == Py_None) {
      ok = false;
      return;
    }
    py::object name = oc::call(oc::getattr(m.ptr(), OC_STR("group")).ptr(), {py::str("function").ptr()});
    // The name is looked up on the class but not called, and its arguments are not checked. An
    // AttributeError means a bad query; other errors go on to the caller.
    PyObject* found = PyObject_GetAttr(cls.ptr(), name.ptr());
    if (!found) {
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
      PyErr_Clear();
      ok = false;
      return;
    }
    Py_DECREF(found);
  });
  return pybool(ok);
}

// (positional values, keyword dict) of an argument text, literals only
std::pair<py::object, py::object> read_arguments(PyObject* text) {
  py::object ast = g_ast();
  // Wrapping the text in a call lets Python's own parser split it: "1, b='x'" becomes "f(1,
  // b='x')" and gives (1,) and {"b": "x"}. The source is parsed, not run, so f need not exist.
  py::object source = fmt1("f({})", text);
  py::object tree = oc::call(oc::getattr(ast.ptr(), OC_STR("parse")).ptr(), {source.ptr()});
  py::object body = oc::getattr(tree.ptr(), OC_STR("body"));
  py::object first = oc::steal(PySequence_GetItem(body.ptr(), 0));
  py::object node = oc::getattr(first.ptr(), OC_STR("value"));
  // literal_eval works on the syntax node of each argument and raises on a name or a function call
  // instead of evaluating it.
  py::object literal = oc::getattr(ast.ptr(), OC_STR("literal_eval"));
  py::object args = oc::getattr(node.ptr(), OC_STR("args"));
  py::object keywords = oc::getattr(node.ptr(), OC_STR("keywords"));
  py::object pos = oc::steal(PyList_New(0));
  each(args.ptr(), [&](PyObject* n) {
    oc::check(PyList_Append(pos.ptr(), oc::call(literal.ptr(), {n}).ptr()));
  });
  py::object kw = oc::steal(PyDict_New());
  each(keywords.ptr(), [&](PyObject* k) {
    py::object name = oc::getattr(k, OC_STR("arg"));
    py::object val = oc::call(literal.ptr(), {oc::getattr(k, OC_STR("value")).ptr()});
    oc::check(PyDict_SetItem(kw.ptr(), name.ptr(), val.ptr()));
  });
  // PyObject_Call takes its positional arguments as a tuple, hence the conversion.
  return {oc::steal(PySequence_Tuple(pos.ptr())), kw};
}

py::object sieve_str_to_sieve_query(py::handle, oc::Args& a) {
  py::object cls = g_Sieve();
  py::object calls = oc::call(oc::getattr(cls.ptr(), OC_STR("_splitted_query_list")).ptr(), {a.raw(1)});
  py::object match = oc::getattr(call_pattern().ptr(), OC_STR("match"));
  py::object current;
  try {
    current = oc::steal(PyObject_CallOneArg(cls.ptr(), a.raw(0)));
  } catch (py::error_already_set& e) {
    // KeyboardInterrupt and SystemExit are not Exception subclasses, so they pass through
    // unwrapped.
    if (!e.matches(PyExc_Exception)) throw;
    py::object caught = oc::caught(e);
    py::object exc = oc::make_exc(
        py::handle(PyExc_Exception),
        fmt1("Issue creating filtering object, as the output is not as expected, {}",
             oc::steal(PyObject_Str(caught.ptr())).ptr()));
    oc::raise_in_context(exc, caught);
  }
  py::object previous;
  each(calls.ptr(), [&](PyObject* text) {
    // Tested before each call, not after, so the last call may return any value, while a non-Sieve
    // result in mid-chain stops the run with a message naming the call that gave it.
    if (!oc::check(PyObject_IsInstance(current.ptr(), cls.ptr())))
      oc::raise_arg(PyExc_Exception,
                    fmt1("The output of the previous function does not provide the appropriate "
                         "input for the next function ==> {}",
                         previous ? previous.ptr() : Py_None));
    py::object m = oc::call(match.ptr(), {text});
    py::object group = oc::getattr(m.ptr(), OC_STR("group"));
    py::object name = oc::call(group.ptr(), {py::str("function").ptr()});
    py::object arguments = oc::call(group.ptr(), {py::str("arguments").ptr()});
    // The optional group is None for "f()". Otherwise it is greedy and runs to the last closing
    // parenthesis, so "f((1, 2))" gives "(1, 2)".
    if (arguments.ptr() != Py_None) {
      auto [pos, kw] = read_arguments(arguments.ptr());
      py::object f = oc::steal(PyObject_GetAttr(current.ptr(), name.ptr()));
      current = oc::steal(PyObject_Call(f.ptr(), pos.ptr(), kw.ptr()));
    } else {
      py::object f = oc::steal(PyObject_GetAttr(current.ptr(), name.ptr()));
      current = oc::steal(PyObject_CallNoArgs(f.ptr()));
    }
    previous = oc::borrow(text);
  });
  // With no calls, current is still the first Sieve, so the whole input is rebuilt.
  if (oc::check(PyObject_IsInstance(current.ptr(), cls.ptr())))
    return oc::steal(PyObject_CallNoArgs(oc::getattr(current.ptr(), OC_STR("reconstruct")).ptr()));
  return current;
}

}  // namespace sv
