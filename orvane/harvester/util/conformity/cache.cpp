// The schema key cache: what the dictionary branch needs of a schema
// dictionary (key positions, priority order, text literals of marker keys),
// kept per dictionary while it is unchanged and while the node whose
// validation built it lives.
#include "engine.hpp"

#include <algorithm>

namespace schema_engine {

InfoMap* g_cache;  // schema dictionary -> entry
std::unordered_map<PyObject*, OwnerRec>* g_owners;   // node address -> record
std::unordered_map<PyObject*, PyObject*>* g_ref_owner;  // weak reference -> node address
PyObject* g_forget;     // the callback
PyObject* g_owner;      // the node of the innermost validation call running, or nullptr

// consistent again (their references may run any code).
void cache_clear() {
  InfoMap dead;
  dead.swap(*g_cache);
  std::vector<PyObject*> refs;
  for (auto& o : *g_owners) refs.push_back(o.second.ref);
  g_owners->clear();
  g_ref_owner->clear();
  for (PyObject* r : refs) Py_DECREF(r);
}

py::object forget_owner(py::handle, oc::Args& a) {
  auto r = g_ref_owner->find(a.raw(0));
  if (r == g_ref_owner->end()) return py::none();
  PyObject* owner = r->second;
  g_ref_owner->erase(r);
  auto o = g_owners->find(owner);
  if (o == g_owners->end()) return py::none();
  OwnerRec rec = std::move(o->second);
  g_owners->erase(o);
  std::vector<std::shared_ptr<SchemaInfo>> dead;
  for (PyObject* d : rec.dicts) {
    auto it = g_cache->find(d);
    if (it != g_cache->end() && it->second->owner == owner) {
      dead.push_back(std::move(it->second));
      g_cache->erase(it);
    }
  }
  Py_DECREF(rec.ref);
  return py::none();
}

// Record `info` under the running validation's node; false: keep it uncached.
bool register_entry(SchemaInfo& info) {
  PyObject* owner = g_owner;
  if (!owner) return false;
  auto o = g_owners->find(owner);
  if (o == g_owners->end()) {
    PyObject* r = PyWeakref_NewRef(owner, g_forget);
    if (!r) {
      PyErr_Clear();  // a node that takes no weak reference: no cache
      return false;
    }
    o = g_owners->emplace(owner, OwnerRec{r, {}}).first;
    (*g_ref_owner)[r] = owner;
  }
  o->second.dicts.push_back(info.dict);
  info.owner = owner;
  return true;
}

std::shared_ptr<SchemaInfo> schema_info(PyObject* d) {
  uint64_t ver = oc::dict_stamp(d);
  auto it = g_cache->find(d);
  if (it != g_cache->end()) {
    if (it->second->version == ver && it->second->markers_unchanged()) return it->second;
    std::shared_ptr<SchemaInfo> stale = std::move(it->second);
    g_cache->erase(it);
  }
  if (g_cache->size() > 4096) cache_clear();
  auto info = std::make_shared<SchemaInfo>();
  info->dict = d;
  info->version = ver;
  info->index = oc::steal(PyDict_New());
  // held while it is built: the tests below may run code that changes `d`
  std::vector<py::object> hold;
  PyObject *k, *v;
  Py_ssize_t pos = 0;
  int i = 0;
  while (PyDict_Next(d, &pos, &k, &v)) {
    hold.push_back(oc::borrow(k));
    hold.push_back(oc::borrow(v));
    info->keys.push_back(k);
    info->values.push_back(v);
    ++i;
  }
  for (int j = 0; j < i; ++j) {
    PyObject* key = info->keys[j];
    info->required.push_back(!is_optional(key));
    py::object n = oc::steal(PyLong_FromLong(j));
    oc::check(PyDict_SetItem(info->index.ptr(), key, n.ptr()));
  }
  std::vector<std::pair<int, int>> order;
  for (int j = 0; j < i; ++j) order.push_back({priority_of(info->keys[j]), j});
  std::stable_sort(order.begin(), order.end(),
                   [](auto& a, auto& b) { return a.first < b.first; });
  info->literals = oc::steal(PyDict_New());
  for (auto& o : order) {
    PyObject* key = info->keys[o.second];
    bool skip = PyUnicode_CheckExact(key) || PyLong_CheckExact(key);
    if (!skip && is_node(key) && !is_any(key)) {
      VKind vk = vkind(key);
      if (vk == VK_SCHEMA || vk == VK_DEFAULT) {
        py::object st = oc::getattr(key, s_schemaType);
        py::object sv = oc::getattr(key, s_schema);
        PyObject* idict = oc::instance_dict(key);
        if (st.ptr() == (PyObject*)&PyUnicode_Type && PyUnicode_CheckExact(sv.ptr()) && idict) {
          skip = true;
          info->markers.push_back({key, idict, oc::dict_stamp(idict)});
          PyObject* lst = PyDict_GetItemWithError(info->literals.ptr(), sv.ptr());
          if (!lst) {
            if (PyErr_Occurred()) throw py::error_already_set();
            py::object nl = oc::steal(PyList_New(0));
            oc::check(PyDict_SetItem(info->literals.ptr(), sv.ptr(), nl.ptr()));
            lst = nl.ptr();
          }
          py::object pos = oc::steal(PyLong_FromSize_t(info->sorted.size()));
          oc::check(PyList_Append(lst, pos.ptr()));
        }
      }
    }
    if (info->any_pos < 0 && is_any(key)) info->any_pos = (long)info->sorted.size();
    info->sorted.push_back({key, info->values[o.second], o.second, skip});
  }
  if (info->any_pos >= 0) {
    info->text_direct = true;
    for (long j = 0; j < info->any_pos; ++j)
      if (!info->sorted[j].text_skip) info->text_direct = false;
  }
  // a dictionary changed while it was read is used once, as read
  if (oc::dict_stamp(d) == ver && info->markers_unchanged() && register_entry(*info)) {
    (*g_cache)[d] = info;
  } else {
    info->held.swap(hold);
  }
  return info;
}

}  // namespace schema_engine
