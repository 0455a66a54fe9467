// orvane.conf.base.attributes: SanitizedDict, the mapping that sanitizes
// every key before use and checks keys and items before storing them, and
// SubAttributesDict, which creates the sub-attribute object of a key on
// first access (keys limited to what the parent and the item class allow).
#include "attributes.hpp"

namespace attributes {

namespace {

// ------------------------------------------------------------ SanitizedDict

PyObject* g_sd_marker = nullptr;

// Calls the method through the object, so an override in a subclass, or a hook that sad_init
// stored on the instance, decides the key's form.
py::object sanitize(py::handle self, py::handle key) {
  return oc::call_method(self, s_sanitize_key, {key});
}

py::object sd_contains(py::handle self, oc::Args& a) {
  py::object key = sanitize(self, a[0]);
  py::object data = oc::getattr(self, s_data);
  return py::bool_(oc::check(PySequence_Contains(data.ptr(), key.ptr())));
}

py::object sd_delitem(py::handle self, oc::Args& a) {
  py::object key = sanitize(self, a[0]);
  py::object data = oc::getattr(self, s_data);
  oc::check(PyObject_DelItem(data.ptr(), key.ptr()));
  return py::none();
}

// Looks in the data first, then asks the class's __missing__, and only then raises KeyError. The
// error carries the sanitized key, not the one the caller wrote.
py::object sd_getitem(py::handle self, oc::Args& a) {
  py::object key = sanitize(self, a[0]);
  py::object data = oc::getattr(self, s_data);
  // A plain dict needs a single lookup, and the error check tells an absent key from a failing
  // hash or comparison. Other mappings are asked in two steps, membership and then the item.
  if (PyDict_CheckExact(data.ptr())) {
    PyObject* v = PyDict_GetItemWithError(data.ptr(), key.ptr());
    if (v) return oc::borrow(v);
    if (PyErr_Occurred()) throw py::error_already_set();
  } else if (oc::check(PySequence_Contains(data.ptr(), key.ptr()))) {
    return oc::steal(PyObject_GetItem(data.ptr(), key.ptr()));
  }
  // Looked up on the type, as Python does for special methods, so self has to be passed by hand.
  // The result is not stored here; a __missing__ that wants to keep its item must store it itself,
  // as sad_missing does.
  PyObject* cls = (PyObject*)Py_TYPE(self.ptr());
  PyObject* missing = nullptr;
  if (oc::lookup_attr(cls, s_missing, &missing) < 0) throw py::error_already_set();
  if (missing) {
    py::object m = oc::steal(missing);
    return oc::steal(PyObject_CallFunctionObjArgs(missing, self.ptr(), key.ptr(), nullptr));
  }
  oc::raise_arg(PyExc_KeyError, key);
}

// The order matters: the key is checked in its sanitized form, the item likewise, and storing
// comes last. If a step raises, the data is left as it was.
py::object sd_setitem(py::handle self, oc::Args& a) {
  py::object key = sanitize(self, a[0]);
  oc::call_method(self, s_assert_key_allowed, {key});
  py::object item = oc::call_method(self, s_sanitize_item, {a.raw(1)});
  oc::call_method(self, s_assert_item_allowed, {item});
  py::object data = oc::getattr(self, s_data);
  oc::check(PyObject_SetItem(data.ptr(), key.ptr(), item.ptr()));
  return py::none();
}

// The number only makes separate functions out of one body, one for each method registered with
// it.
template <int>
py::object sd_identity(py::handle, oc::Args& a) { return oc::borrow(a.raw(0)); }
template <int>
py::object sd_nothing(py::handle, oc::Args&) { return py::none(); }

// Tests the data directly and never reaches __missing__, so popping an absent key does not create
// an item first.
py::object sd_pop(py::handle self, oc::Args& a) {
  py::object key = sanitize(self, a[0]);
  py::object data = oc::getattr(self, s_data);
  if (oc::check(PySequence_Contains(data.ptr(), key.ptr())))
    return oc::call_method(data, s_pop, {key});
  // Compared by identity, so that a default of None is still returned as a real default and only a
  // left-out argument leads to KeyError.
  if (a.raw(1) != g_sd_marker) return oc::borrow(a.raw(1));
  oc::raise_arg(PyExc_KeyError, key);
}

// Works through the object's own operators, so the key is sanitized and the checks run there. The
// item is read back because _sanitize_item may have changed it. In SubAttributesDict an absent key
// gets the default, not a newly created item, since storing comes before the read.
py::object sd_setdefault(py::handle self, oc::Args& a) {
  if (!oc::check(PySequence_Contains(self.ptr(), a.raw(0))))
    oc::check(PyObject_SetItem(self.ptr(), a.raw(0), a.raw(1)));
  return oc::steal(PyObject_GetItem(self.ptr(), a.raw(0)));
}

// ------------------------------------------------------------ SubAttributesDict

PyObject* g_subattrdict = nullptr;

// The three settings and the hooks must be in place before the base initialiser runs, because
// initial items passed to it are stored through __setitem__, which already needs them.
py::object sad_init(py::handle self, oc::Args& a) {
  oc::setattr(self, s_cls, a.raw(0));
  oc::setattr(self, s_parent_, a.raw(1));
  oc::setattr(self, s_parent_keys_attribute, a.raw(2));
  // Lets the item class supply its own key handling. The hooks are stored on the instance, where
  // they hide this class's methods and are called with the key alone, without the dict. A missing
  // or false hook, such as None, leaves the default in force.
  for (PyObject* hook : {s_sanitize_key, s_assert_key_allowed, s_sort_key}) {
    PyObject* v = nullptr;
    if (oc::lookup_attr(a.raw(0), hook, &v) < 0) throw py::error_already_set();
    if (!v) continue;
    py::object h = oc::steal(v);
    if (oc::truth(v)) oc::setattr(self, hook, v);
  }
  // The search starts after SubAttributesDict itself and not after type(self), so a further
  // subclass does not end up calling this function again.
  py::object init = oc::steal(super_method(self.ptr(), g_subattrdict, OC_STR("__init__")));
  oc::steal(PyObject_Call(init.ptr(), a.varargs().ptr(), a.varkw().ptr()));
  return py::none();
}

// The parent's key attribute, or nullptr when there is none (new ref).
PyObject* parent_keys(py::handle self) {
  py::object attr = oc::getattr(self, s_parent_keys_attribute);
  if (attr.is_none()) return nullptr;
  py::object parent = oc::getattr(self, s_parent_);
  return oc::check(PyObject_GetAttr(parent.ptr(), attr.ptr()));
}

// keys: s[0] iterator, s[1] sanitizer
PyObject* sanitized_step(Gen* g) {
  Ref k(PyIter_Next(g->s[0]));
  // Null stands for both the end and an error. The error indicator is left untouched, as the Step
  // contract asks, so the two stay distinct.
  if (!k) return nullptr;
  return PyObject_CallOneArg(g->s[1], k.p);
}

// With a key attribute the iteration follows the parent's keys, not the stored data, so it also
// yields keys whose items have not been created yet. Reading their items then creates them.
py::object sad_iter(py::handle self, oc::Args&) {
  PyObject* keys = parent_keys(self);
  if (!keys) {
    py::object data = oc::getattr(self, s_data);
    return oc::steal(PyObject_GetIter(data.ptr()));
  }
  py::object k = oc::steal(keys);
  py::object it = oc::steal(PyObject_GetIter(keys));
  py::object san = oc::getattr(self, s_sanitize_key);
  return make_gen(sanitized_step, {it, san});
}

// Follows the same source as the iteration: a parent with three keys gives length 3 even when one
// item has been created.
py::object sad_len(py::handle self, oc::Args&) {
  PyObject* keys = parent_keys(self);
  py::object k;
  if (!keys) {
    k = oc::getattr(self, s_data);
  } else {
    k = oc::steal(keys);
    // Keys without a length, such as a generator, are copied into a list to be counted.
    if (!oc::isinstance(keys, g_Sized.get())) k = oc::steal(PySequence_List(keys));
  }
  Py_ssize_t n = PyObject_Length(k.ptr());
  if (n < 0) throw py::error_already_set();
  return py::int_(n);
}

// [ _sanitize_key(k) for k in keys ]
py::list sanitized_list(py::handle self, py::handle keys) {
  py::object san = oc::getattr(self, s_sanitize_key);
  py::list out;
  for (py::handle k : keys) {
    oc::poll_signals();
    out.append(oc::call(san, {k}));
  }
  return out;
}

// Walks the parent's keys in their order and removes the first that has a stored item. With keys
// 1, 2, 3 and items stored for 2 and 3, it returns the pair for 2.
py::object sad_popitem(py::handle self, oc::Args&) {
  PyObject* keys = parent_keys(self);
  if (!keys) {
    py::object m = oc::steal(super_method(self.ptr(), g_subattrdict, OC_STR("popitem")));
    return oc::call(m, {});
  }
  py::object k = oc::steal(keys);
  py::object san = oc::getattr(self, s_sanitize_key);
  for (py::handle key : k) {
    oc::poll_signals();
    py::object sk = oc::call(san, {key});
    // The membership test looks at stored data only, which keeps the pop from being tried on keys
    // that merely could exist.
    if (oc::check(PySequence_Contains(self.ptr(), sk.ptr()))) {
      py::object item = oc::call_method(self, s_pop, {sk});
      return py::make_tuple(sk, item);
    }
  }
  PyErr_SetNone(PyExc_KeyError);
  throw py::error_already_set();
}

// The inherited clear works by repeated popitem, which here reaches only items whose keys the
// parent currently lists. Clearing the data afterwards drops items stored under keys the parent
// has since lost.
py::object sad_clear(py::handle self, oc::Args&) {
  py::object m = oc::steal(super_method(self.ptr(), g_subattrdict, OC_STR("clear")));
  oc::call(m, {});
  py::object data = oc::getattr(self, s_data);
  oc::call_method(data, OC_STR("clear"));
  return py::none();
}

// Makes a named configuration object and its name the same key: an object named "r1" and the text
// "r1" reach one item. An object without a name attribute stays its own key.
py::object sad_sanitize_key(py::handle, oc::Args& a) {
  if (oc::isinstance(a.raw(0), g_Base.get())) {
    PyObject* name = nullptr;
    if (oc::lookup_attr(a.raw(0), s_name, &name) < 0) throw py::error_already_set();
    if (name) return oc::steal(name);
  }
  return oc::borrow(a.raw(0));
}

// Two independent limits, both of which must accept the key: the parent's current keys and the
// item class's allowed_keys. The key is expected in sanitized form, so the parent's keys are
// sanitized before comparing.
py::object sad_assert_key_allowed(py::handle self, oc::Args& a) {
  py::handle key = a[0];
  py::object cls = oc::getattr(self, s_cls);
  PyObject* keys = parent_keys(self);
  if (keys) {
    py::object k = oc::steal(keys);
    py::list allowed = sanitized_list(self, k);
    if (!oc::check(PySequence_Contains(allowed.ptr(), key.ptr()))) {
      py::object msg = py::str("{cls}'s parent only accepts {allowed_keys}, not {key!r}")
                           .attr("format")(py::arg("cls") = cls.attr("__name__"),
                                           py::arg("allowed_keys") = allowed,
                                           py::arg("key") = key);
      oc::raise_arg(PyExc_KeyError, msg);
    }
  }
  PyObject* ak = nullptr;
  if (oc::lookup_attr(cls.ptr(), s_allowed_keys, &ak) < 0) throw py::error_already_set();
  // A missing allowed_keys and one set to None both mean no limit, whereas an empty collection
  // refuses every key.
  py::object allowed = ak ? oc::steal(ak) : py::object(py::none());
  if (!allowed.is_none() && !oc::check(PySequence_Contains(allowed.ptr(), key.ptr()))) {
    py::object msg = py::str("{cls} only accepts {allowed_keys}, not {key!r}")
                         .attr("format")(py::arg("cls") = cls.attr("__name__"),
                                         py::arg("allowed_keys") = allowed, py::arg("key") = key);
    oc::raise_arg(PyExc_KeyError, msg);
  }
  return py::none();
}

// Called by sd_getitem with a sanitized key. The check comes first, so a refused key raises
// KeyError before an item is built.
py::object sad_missing(py::handle self, oc::Args& a) {
  py::handle key = a[0];
  oc::call_method(self, s_assert_key_allowed, {key});
  py::object cls = oc::getattr(self, s_cls);
  py::object parent = oc::getattr(self, s_parent_);
  py::dict kw;
  kw["parent"] = parent;
  // Only subclasses of KeyedSubAttributes receive the key; other item classes are built from the
  // parent alone. The type test comes first because the subclass test needs a class, while the
  // item maker may be another callable.
  if (PyType_Check(cls.ptr()) &&
      oc::check(PyObject_IsSubclass(cls.ptr(), g_KeyedSubAttributes.get().ptr())))
    kw["key"] = key;
  py::object item = oc::steal(PyObject_Call(cls.ptr(), py::tuple().ptr(), kw.ptr()));
  // Stored through __setitem__ and then read back, so the caller gets the object that is really
  // kept, including a change made by _sanitize_item.
  oc::check(PyObject_SetItem(self.ptr(), key.ptr(), item.ptr()));
  return oc::steal(PyObject_GetItem(self.ptr(), key.ptr()));
}

}  // namespace

void add_dicts(py::module_& m) {
  // Created before the class, because the class attribute and the default of pop must be the same
  // object for the identity test in sd_pop.
  g_sd_marker = PyObject_CallNoArgs((PyObject*)&PyBaseObject_Type);
  oc::Class sd(m, "SanitizedDict", py::make_tuple(m.attr("UserDict")),
               "A mapping that sanitizes every key before use and checks keys and items "
               "before storing them.");
  sd.def<sd_contains>("__contains__", "key")
      .def<sd_delitem>("__delitem__", "key")
      .def<sd_getitem>("__getitem__", "key")
      .def<sd_setitem>("__setitem__", "key, item")
      .def<sd_identity<0>>("_sanitize_key", "key", "The key in its stored form (unchanged).")
      .def<sd_identity<1>>("_sanitize_item", "item", "The item in its stored form (unchanged).")
      .def<sd_nothing<0>>("_assert_key_allowed", "key", "Raise KeyError to refuse a key.")
      .def<sd_nothing<1>>("_assert_item_allowed", "item", "Raise ValueError to refuse an item.");
  // Spelled in the form Python gives a private name __marker inside class SanitizedDict.
  sd.set("_SanitizedDict__marker", oc::borrow(g_sd_marker));
  sd.def<sd_pop>("pop",
                 "key, default=orvane.conf.base.attributes.SanitizedDict._SanitizedDict__marker",
                 "Remove and return the item of `key`, or `default`.",
                 {{"orvane.conf.base.attributes.SanitizedDict._SanitizedDict__marker",
                   oc::borrow(g_sd_marker)}})
      .def<sd_setdefault>("setdefault", "key, default=None",
                          "The item of `key`, storing `default` first when there is none.");
  py::object sd_cls = sd.finish();
  // Has to follow finish(), since it replaces a method that must already exist on the class.
  attach_signature(sd_cls, "pop",
                   "key, default=orvane.conf.base.attributes.SanitizedDict._SanitizedDict__marker",
                   {{"orvane.conf.base.attributes.SanitizedDict._SanitizedDict__marker",
                     oc::borrow(g_sd_marker)}});

  oc::Class sad(m, "SubAttributesDict", py::make_tuple(sd_cls),
                "The sub-attribute objects of one item class for one parent, created on first "
                "access of their key.");
  sad.def<sad_init>("__init__", "cls, parent, parent_keys_attribute=None, *args, **kwargs")
      .def<sad_iter>("__iter__", "")
      .def<sad_len>("__len__", "")
      .def<sad_clear>("clear", "", "Remove every item.")
      .def<sad_popitem>("popitem", "", "Remove and return the first (key, item) pair.")
      .def<sad_sanitize_key>("_sanitize_key", "key",
                             "Configuration objects stand for their name.")
      .def<sad_assert_key_allowed>("_assert_key_allowed", "key",
                                   "Refuse keys the parent or the item class does not list.")
      .def<sad_missing>("__missing__", "key", "Create, store and return the item of `key`.");
  py::object sad_cls = sad.finish();
  // Holds an extra reference, so the pointer stays valid for the super look-ups in __init__,
  // popitem and clear after the local handle is gone.
  g_subattrdict = sad_cls.ptr();
  Py_INCREF(g_subattrdict);
}

}  // namespace attributes
