// Schema: construction, text, priority, collecting and applying defaults and
// fallbacks, and validate (defaults and fallbacks fused into one
// copy-on-write tree when no step is overridden).
#include "engine.hpp"

namespace schema_engine {

// ---------------------------------------------------------------- Schema

void schema_init_impl(PyObject* self, PyObject* schema, PyObject* path, PyObject* description,
                      PyObject* dflt) {
  oc::setattr(self, s_schema, schema);
  oc::setattr(self, s_schemaType, (PyObject*)Py_TYPE(schema));
  py::object missed = oc::steal(PyList_New(0));
  oc::setattr(self, s_missed, missed.ptr());
  oc::setattr(self, s_description, description);
  oc::setattr(self, s_default, dflt);
  py::object p = oc::truth(path) ? oc::steal(PyObject_CallMethodNoArgs(path, s_copy)) : oc::steal(PyList_New(0));
  oc::setattr(self, s_path, p.ptr());
}

py::object schema_init(py::handle self, oc::Args& a) {
  schema_init_impl(self.ptr(), a.raw(0), a.raw(1), a.raw(2), a.raw(3));
  return py::none();
}

py::object schema_str(py::handle self, oc::Args&) {
  py::object path = oc::getattr(self.ptr(), s_path);
  py::object strs = oc::steal(PyList_New(0));
  py::object it = oc::steal(PyObject_GetIter(path.ptr()));
  while (PyObject* x = PyIter_Next(it.ptr())) {
    py::object xo = oc::steal(x);
    py::object s = oc::steal(PyObject_Str(x));
    oc::check(PyList_Append(strs.ptr(), s.ptr()));
  }
  if (PyErr_Occurred()) throw py::error_already_set();
  py::object joined = oc::steal(PyUnicode_Join(s_dot, strs.ptr()));
  py::object st = oc::getattr(self.ptr(), s_schemaType);
  py::object stn = oc::getattr(st.ptr(), s_name);
  py::object sv = oc::getattr(self.ptr(), s_schema);
  py::object cn = type_name(self.ptr());
  py::object svt = oc::steal(PyObject_Format(sv.ptr(), s_empty));
  py::object stt = oc::steal(PyObject_Format(stn.ptr(), s_empty));
  py::object cnt = oc::steal(PyObject_Format(cn.ptr(), s_empty));
  return oc::steal(PyUnicode_FromFormat("%U %U (%U) %U", cnt.ptr(), joined.ptr(), stt.ptr(), svt.ptr()));
}

py::object schema_repr(py::handle self, oc::Args&) { return oc::steal(PyObject_Str(self.ptr())); }

py::object schema_priority(py::handle, oc::Args& a) {
  return oc::steal(PyLong_FromLong(priority_of(a.raw(0))));
}

py::object collect_defaults_impl(PyObject* self) {
  py::object st = oc::getattr(self, s_schemaType);
  if (subtype(st.ptr(), &PyDict_Type)) {
    py::object sv = oc::getattr(self, s_schema);
    std::vector<PyObject*> path;
    std::vector<std::pair<py::object, py::object>> leaves;
    schema_leaves(sv.ptr(), path, leaves, T_Default);
    for (auto& pv : leaves)
      pv.second = oc::steal(PyObject_CallMethodOneArg(pv.second.ptr(), s_validate, Py_None));
    return build_nested(leaves);
  }
  if (subtype(st.ptr(), T_Default)) {
    py::object sv = oc::getattr(self, s_schema);
    return oc::steal(PyObject_CallMethodOneArg(sv.ptr(), s_validate, Py_None));
  }
  return py::none();
}

py::object schema_collect_defaults(py::handle self, oc::Args&) {
  return collect_defaults_impl(self.ptr());
}

// Defaults tested against `data`, put into `work` (its rebuilt copy).
void defaults_into(PyObject* dflt, PyObject* data, Work& work) {
  std::vector<PyObject*> path;
  std::vector<std::pair<py::object, py::object>> nested, leaves;
  schema_leaves(dflt, path, nested, nullptr);
  for (auto& pv : nested) value_leaves(pv.first.ptr(), pv.second.ptr(), leaves);
  Plan p;
  // no put changes `data` (the work tree copies what it changes)
  for (auto& pv : leaves) plan(data, pv.first.ptr(), pv.second.ptr(), p, &work);
  carry_out(work, p);
}

py::object schema_apply_defaults(py::handle self, oc::Args& a) {
  PyObject* data = a.raw(0);
  py::object dflt = oc::steal(PyObject_CallMethodNoArgs(self.ptr(), s_collect_defaults));
  if (data == Py_None) return dflt;
  if (!PyDict_Check(dflt.ptr())) return oc::borrow(data);
  if (!PyDict_Check(data)) return oc::borrow(data);
  py::object keep = oc::borrow(data);
  Work work{oc::steal(rebuild(data))};
  defaults_into(dflt.ptr(), data, work);
  return work.root;
}

py::object collect_fallbacks_impl(PyObject* self) {
  py::object st = oc::getattr(self, s_schemaType);
  if (subtype(st.ptr(), &PyDict_Type)) {
    py::object sv = oc::getattr(self, s_schema);
    std::vector<PyObject*> path;
    std::vector<std::pair<py::object, py::object>> got;
    schema_leaves(sv.ptr(), path, got, T_Fallback);
    for (auto& pv : got) {
      py::object fb = oc::getattr(pv.second.ptr(), s_fallback);
      if (eq(fb.ptr(), pv.first.ptr()))
        raise_call(g_SchemaFallbackLoopError.get().ptr(), py::make_tuple(fb, pv.first));
    }
    for (;;) {
      bool linked = false;
      for (auto& pv : got) {
        oc::poll_signals((long)got.size());
        py::object fb = oc::getattr(pv.second.ptr(), s_fallback);
        for (auto& qv : got)
          if (eq(fb.ptr(), qv.first.ptr())) linked = true;
      }
      if (!linked) break;
      for (auto& pv : got) {
        oc::poll_signals((long)got.size());
        py::object fb = oc::getattr(pv.second.ptr(), s_fallback);
        for (auto& qv : got) {
          if (!eq(fb.ptr(), qv.first.ptr())) continue;
          py::object qfb = oc::getattr(qv.second.ptr(), s_fallback);
          if (eq(qfb.ptr(), fb.ptr()))
            raise_call(g_SchemaFallbackLoopError.get().ptr(), py::make_tuple(fb, pv.first));
          oc::setattr(pv.second.ptr(), s_fallback, qfb.ptr());
          break;
        }
      }
    }
    return build_nested(got);
  }
  if (subtype(st.ptr(), T_Fallback)) return oc::getattr(self, s_schema);
  return py::none();
}

py::object schema_collect_fallbacks(py::handle self, oc::Args&) {
  return collect_fallbacks_impl(self.ptr());
}

// Fallbacks looked up and tested in `tree`, put into `work`; all tests run
// before anything is put.
void fallbacks_into(PyObject* fb, PyObject* tree, Work& work) {
  std::vector<PyObject*> path;
  std::vector<std::pair<py::object, py::object>> pairs;
  schema_leaves(fb, path, pairs, nullptr);
  Plan p;
  // puts may go in at once where no later look-up reads what they change:
  // one fallback, or a work tree apart from `tree`
  Work* put = pairs.size() == 1 || !work.cow ? &work : nullptr;
  for (auto& pv : pairs) {
    oc::poll_signals();
    py::object src = oc::getattr(pv.second.ptr(), s_fallback);
    py::object value = leaf_at(tree, src.ptr());
    if (!value) {
      carry_out(work, p);
      // a copy-on-write tree still holds the caller's own containers
      py::object filled = work.cow ? oc::steal(rebuild(work.root.ptr())) : work.root;
      raise_call(g_SchemaFallbackError.get().ptr(), py::make_tuple(src, filled));
    }
    plan(tree, pv.first.ptr(), value.ptr(), p, put);
  }
  carry_out(work, p);
}

py::object schema_apply_fallback(py::handle self, oc::Args& a) {
  PyObject* data = a.raw(0);
  py::object fb = oc::steal(PyObject_CallMethodNoArgs(self.ptr(), s_collect_fallbacks));
  if (!oc::truth(fb.ptr())) return oc::borrow(data);
  // fallbacks apply between dictionaries only
  if (!PyDict_Check(fb.ptr()) || !PyDict_Check(data)) return oc::borrow(data);
  py::object keep = oc::borrow(data);
  Work work{oc::steal(rebuild(data))};
  fallbacks_into(fb.ptr(), data, work);
  return work.root;
}

oc::CollectorPause* active_pause = nullptr;

// Makes the pause (once made) the one errors end, for one validate.
struct PauseScope {
  std::optional<oc::CollectorPause>& pause;
  oc::CollectorPause* outer;
  explicit PauseScope(std::optional<oc::CollectorPause>& p) : pause(p), outer(active_pause) {
    active_pause = nullptr;
  }
  ~PauseScope() { active_pause = outer; }
};

// A schema made only of our own exact nodes, plain dictionaries with text,
// Any or Optional(text) keys, and the builtin types as leaves: validating
// against it calls nothing of anybody else's.
bool plain_node(PyObject* sv, int depth);

bool plain_value(PyObject* sv, int depth) {
  if (depth > 64) return false;
  PyTypeObject* t = Py_TYPE(sv);
  if (t == &PyType_Type) return is_basic(sv);
  if (t == T_Any) return true;
  if (t == T_Schema || t == T_Default || t == T_Fallback) return plain_node(sv, depth + 1);
  if (t != &PyDict_Type) return false;
  PyObject *k, *v;
  Py_ssize_t pos = 0;
  while (PyDict_Next(sv, &pos, &k, &v)) {
    PyTypeObject* kt = Py_TYPE(k);
    bool key_ok = kt == &PyUnicode_Type || kt == T_Any;
    if (kt == T_Optional) {
      PyObject* idict = oc::instance_dict(k);
      PyObject* inner = idict ? PyDict_GetItemWithError(idict, s_schema) : nullptr;
      if (!inner && PyErr_Occurred()) throw py::error_already_set();
      key_ok = inner && PyUnicode_CheckExact(inner) && vkind(k) == VK_SCHEMA;
    }
    if (!key_ok || !plain_value(v, depth + 1)) return false;
  }
  return true;
}

bool plain_node(PyObject* node, int depth) {
  VKind k = vkind(node);
  if (k != VK_SCHEMA && k != VK_DEFAULT) return false;
  PyObject* idict = oc::instance_dict(node);
  if (!idict) return false;
  PyObject* sv = PyDict_GetItemWithError(idict, s_schema);
  if (!sv) {
    if (PyErr_Occurred()) throw py::error_already_set();
    return false;
  }
  py::object keep = oc::borrow(sv);
  return plain_value(sv, depth);
}

bool own_method(PyObject* self, PyObject* name, PyObject* mine) {
  return oc::type_lookup(Py_TYPE(self), name) == mine;
}

py::object schema_validate(py::handle self, oc::Args& a) {
  OwnerScope owner(self.ptr());
  py::object data = oc::borrow(a.raw(0));
  PyObject* top = a.raw(1);
  Ctx c{a.raw(2), a.raw(3)};
  if (top == Py_True && !oc::truth(data.ptr()))
    raise_call(g_SchemaEmptyParserError.get().ptr(), py::make_tuple(data, oc::borrow(c.command)));
  // With a schema of plain pieces nobody else's code runs from here on (an
  // error ends the pause before its object is made): the collector waits
  // while the acyclic result is built.
  bool plain = Py_TYPE(self.ptr()) == T_Schema && plain_node(self.ptr(), 0);
  bool quiet = plain && c.warn == Py_False;
  std::optional<oc::CollectorPause> pause;
  PauseScope scope(pause);
  if (oc::truth(top)) {
    PyObject* me = self.ptr();
    bool fused = PyDict_Check(data.ptr()) && own_method(me, s_apply_defaults, M_apply_defaults) &&
                 own_method(me, s_apply_fallback, M_apply_fallback) &&
                 own_method(me, s_collect_defaults, M_collect_defaults) &&
                 own_method(me, s_collect_fallbacks, M_collect_fallbacks);
    py::object dflt = fused ? collect_defaults_impl(me) : py::object();
    if (fused && PyDict_Check(dflt.ptr())) {
      if (quiet) active_pause = &pause.emplace();
      py::object fb;
      if (plain) {
        try {
          fb = collect_fallbacks_impl(me);
        } catch (py::error_already_set&) {
          // what the steps below do before they collect the fallbacks
          Work first{data};
          first.cow = true;
          defaults_into(dflt.ptr(), data.ptr(), first);
          throw;
        }
        // Puts and validation in one walk, where it sees all the steps do (a
        // walk that ends well met no unsupported key: nothing to warn of).
        // It holds borrowed references: only while no collection can run
        // anybody's code, with the collector off or paused (for the warning
        // mode, for the walk alone).
        std::optional<oc::CollectorPause> walk_pause;
        bool held = !PyGC_IsEnabled() || (pause && pause->paused);
        if (!held) held = walk_pause.emplace().paused;
        if (held)
          if (PyObject* r = one_walk(me, dflt.ptr(), fb.ptr(), data.ptr())) return oc::steal(r);
      }
      // Both steps into one copy-on-write tree: the dictionary branch
      // rebuilds every level it validates anyway.
      Work work{data};
      work.cow = true;
      defaults_into(dflt.ptr(), data.ptr(), work);
      if (!fb) fb = collect_fallbacks_impl(me);
      if (oc::truth(fb.ptr()) && PyDict_Check(fb.ptr())) {
        py::object tree = work.root;
        fallbacks_into(fb.ptr(), tree.ptr(), work);
      }
      data = work.root;
      c.cow = true;
    } else {
      data = oc::steal(PyObject_CallMethodOneArg(me, s_apply_defaults, data.ptr()));
      data = oc::steal(PyObject_CallMethodOneArg(me, s_apply_fallback, data.ptr()));
    }
  }
  if (quiet && !pause) active_pause = &pause.emplace();
  return oc::steal(node_validate(self.ptr(), data.ptr(), c, false));
}

}  // namespace schema_engine
