// orvane.conf.utils.converter: framework topology objects to configuration
// objects.
#include <oc/oc.hpp>

#include <initializer_list>
#include <string>

namespace py = pybind11;

namespace {

// Rebuilds a kestro topology tree as orvane configuration objects, from the testbed down.
// convert_tb creates the new testbed, converts its devices, which convert their own interfaces,
// and then converts links, whose interfaces are looked up by name on those devices. The converters
// for devices, interfaces and links pass the constructor a few keyword arguments and let
// carry_over bring across what remains in the source's __dict__. Objects of a foreign class, and
// devices with an explicit class, are kept and given the new parent instead of being rebuilt.
oc::Global g_logger, g_Iterable, g_MutableMapping, g_FunctionType, g_Credentials, g_merge_dict;
oc::Global g_BaseInterface, g_Link, g_Device, g_Testbed;
PyObject* g_weakref_ref = nullptr;  // weakref.ref
// The standard classes as imported, for the built-in fast paths below.
PyObject* g_std_iterable = nullptr;
PyObject* g_std_mutable_mapping = nullptr;

// A key that is not a string simply fails to match, so odd __dict__ keys raise no error here.
bool is_key(py::handle key, const char* name) {
  return PyUnicode_Check(key.ptr()) && PyUnicode_CompareWithASCIIString(key.ptr(), name) == 0;
}
// The value is wrapped whatever it is: an alias of "r1" gives ["r1"], and an alias of None gives
// [None].
py::object one_list(py::handle value) {
  py::list l(1);
  l[0] = value;
  return l;
}
py::object call_kw(py::handle fn, py::dict kw) {
  return oc::steal(PyObject_Call(fn.ptr(), py::tuple().ptr(), kw.ptr()));
}

// isinstance(value, cls) for the module's Iterable / MutableMapping / FunctionType,
// answered directly for built-in types while the names hold the standard classes.
bool is_iterable(py::handle value) {
  py::object cls = g_Iterable();
  if (cls.ptr() == g_std_iterable) {
    PyObject* v = value.ptr();
    // Text and bytes count as iterable, which is why carry_value carries string attributes but
    // leaves numbers out.
    if (PyUnicode_Check(v) || PyList_Check(v) || PyTuple_Check(v) || PyDict_Check(v) ||
        PyAnySet_Check(v) || PyBytes_Check(v)) {
      return true;
    }
    // Exact types only: subclasses and proxies may define __iter__.
    if (PyLong_CheckExact(v) || PyBool_Check(v) || PyFloat_CheckExact(v) || v == Py_None ||
        PyWeakref_CheckRefExact(v)) {
      return false;
    }
  }
  return oc::isinstance(value, cls);
}
bool is_mutable_mapping(py::handle value) {
  py::object cls = g_MutableMapping();
  if (cls.ptr() == g_std_mutable_mapping && PyDict_Check(value.ptr())) return true;
  return oc::isinstance(value, cls);
}
bool is_function(py::handle value) {
  py::object cls = g_FunctionType();
  // Functions written in Python, lambdas included, pass this test; built-in functions and bound
  // methods do not.
  if (cls.ptr() == (PyObject*)&PyFunction_Type) return PyFunction_Check(value.ptr());
  return oc::isinstance(value, cls);
}

// The keys of obj.__dict__, as a list taken now.
py::object dict_keys(py::handle obj) {
  // The copy lets code that runs during the loop add or remove attributes on obj without
  // disturbing the iteration.
  return oc::steal(PySequence_List(oc::getattr(obj, OC_STR("__dict__")).ptr()));
}

// Steps 2 to 4 of the attribute carry-over for one key: functions and
// iterables are set, dicts the new object already holds are merged. Other
// values (numbers, None, weak references, plain objects) are left out.
void carry_value(py::handle src_key, py::handle value, py::handle dst, py::handle dst_dict,
                 py::handle ignore_update) {
  // Functions are not iterable, so without this branch the last test would drop them.
  if (is_function(value)) {
    oc::setattr(dst, src_key.ptr(), value);
    return;
  }
  // dst_dict is the instance __dict__, so names found just on the class do not trigger a merge. A
  // dict under a new key falls through to the iterable test and is set as the same object, not a
  // copy.
  if (PyDict_Check(value.ptr()) && oc::check(PySequence_Contains(dst_dict.ptr(), src_key.ptr()))) {
    py::object target = oc::getattr(dst, src_key.ptr());
    py::dict kw;
    kw["ignore_update"] = ignore_update;
    py::object merge = g_merge_dict();
    // The result is dropped, so the merge counts on merge_dict changing target in place.
    oc::steal(PyObject_Call(merge.ptr(), py::make_tuple(target, value).ptr(), kw.ptr()));
    return;
  }
  if (is_iterable(value)) oc::setattr(dst, src_key.ptr(), value);
}

// The carry-over loop: `special` may take a key first (returns true when it
// did); `after` runs once a key has been carried.
template <class Special, class After>
void carry_over(py::handle src, py::handle dst, bool ignore_update,
                std::initializer_list<const char*> skipped, Special special, After after) {
  py::handle flag = ignore_update ? Py_True : Py_False;
  for (py::handle key : dict_keys(src)) {
    oc::poll_signals();
    bool skip = false;
    for (const char* s : skipped) skip = skip || is_key(key, s);
    if (skip) continue;
    // Reading through getattr rather than from __dict__ lets a property of the same name supply
    // the value.
    py::object value = oc::getattr(src, key.ptr());
    if (special(key, value)) continue;
    carry_value(key, value, dst, oc::getattr(dst, OC_STR("__dict__")), flag);
    // This also runs when carry_value left the value out; skipped keys and keys taken by special
    // do not get here.
    after(key);
  }
}

auto no_special = [](py::handle, py::handle) { return false; };
auto no_after = [](py::handle) {};

// True when the object's class comes from neither the framework nor orvane.
bool foreign(py::handle obj) {
  std::string module = py::str(oc::getattr((PyObject*)Py_TYPE(obj.ptr()), OC_STR("__module__")));
  // "kestro.topology.device" gives "kestro", and a name without a dot is kept whole. The module is
  // that of the object's own class, so a user's subclass of a framework class counts as foreign.
  std::string top = module.substr(0, module.find('.'));
  return top != "kestro" && top != "orvane";
}

// The framework object itself, attached to its new parent.
py::object adopt(py::handle obj, const char* parent_attr, py::handle parent) {
  // Nothing is copied, so the source tree and the new one share this object, which now points to
  // the new parent.
  oc::setattr(obj, parent_attr, parent);
  return oc::borrow(obj.ptr());
}

// Sets the parent on the object's own credentials, then calls itself on each value if the object
// is a mapping. Nested levels all receive the same parent, not the mapping that encloses them, and
// a value that is neither a mapping nor a holder of credentials is left alone.
py::object reparent_credentials(py::handle cls, oc::Args& a) {
  oc::RecursionGuard guard(" in reparent_credentials");
  py::handle obj = a[0], parent = a[1];
  PyObject* c = PyObject_GetAttr(obj.ptr(), oc::intern("credentials"));
  py::object creds;
  if (c) {
    creds = oc::steal(c);
  } else {
    // Just a missing attribute means there are no credentials; an error raised inside a property
    // is passed on.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
  }
  if (creds && !creds.is_none() && oc::isinstance(creds, g_Credentials())) {
    oc::setattr(creds, "parent", parent);
  }
  if (is_mutable_mapping(obj)) {
    // Looking the method up on cls lets a subclass override take part at each level; the other
    // converters are found the same way.
    py::object recurse = oc::getattr(cls, OC_STR("reparent_credentials"));
    for (py::handle key : oc::steal(PySequence_List(obj.ptr()))) {
      oc::poll_signals();
      recurse(oc::steal(PyObject_GetItem(obj.ptr(), key.ptr())), parent);
    }
  }
  return py::none();
}

py::object convert_tb(py::handle cls, oc::Args& a) {
  py::handle ktb = a[0];
  py::dict kw;
  kw["name"] = oc::getattr(ktb, OC_STR("name"));
  py::object tb = call_kw(g_Testbed(), kw);

  // Devices must come before links, because connecting a link needs the converted interfaces. The
  // returned device is not used: the lookup in tb.devices below relies on the device having joined
  // tb through its testbed argument.
  py::object convert_device = oc::getattr(cls, OC_STR("convert_device"));
  // The pairs are listed up front because a device with an explicit class gets a new testbed while
  // the loop runs.
  py::object items =
      oc::steal(PySequence_List(oc::getattr(oc::getattr(ktb, "devices"), OC_STR("items"))().ptr()));
  for (py::handle pair : items) {
    oc::poll_signals();
    convert_device(pair[py::int_(1)], tb);
  }

  py::object convert_link = oc::getattr(cls, OC_STR("convert_link"));
  py::object netboot = py::str("netboot");
  for (py::handle klink : oc::steal(PySequence_List(oc::getattr(ktb, OC_STR("links")).ptr()))) {
    oc::poll_signals();
    py::object name = oc::getattr(klink, OC_STR("name"));
    // Membership is tested with the link's name, before conversion, so a match creates no link
    // object.
    if (oc::check(PySequence_Contains(oc::getattr(tb, OC_STR("links")).ptr(), name.ptr())))
      continue;
    if (oc::check(PyObject_RichCompareBool(name.ptr(), netboot.ptr(), Py_EQ))) continue;
    py::object link = convert_link(klink, tb);
    // A foreign link comes back as klink itself, so the comparison is false and its interfaces are
    // not connected again.
    if (!oc::check(PyObject_RichCompareBool(link.ptr(), klink.ptr(), Py_NE))) continue;
    py::object devices = oc::getattr(tb, OC_STR("devices"));
    py::object connect = oc::getattr(link, OC_STR("connect_interface"));
    for (py::handle kintf : oc::getattr(klink, OC_STR("interfaces"))) {
      oc::poll_signals();
      // Names tie the two trees together: interface "Eth1" of framework device "R1" becomes
      // tb.devices["R1"].interfaces["Eth1"].
      py::object dev = devices[oc::getattr(oc::getattr(kintf, "device"), OC_STR("name"))];
      connect(oc::getattr(dev, OC_STR("interfaces"))[oc::getattr(kintf, OC_STR("name"))]);
    }
  }

  py::object reparent = oc::getattr(cls, OC_STR("reparent_credentials"));
  // Running last means that dicts tb has gained by now are merged, not replaced. This is the one
  // carry-over that passes ignore_update as true.
  carry_over(ktb, tb, true, {}, no_special, [&](py::handle key) {
    if (is_key(key, "servers")) reparent(oc::getattr(tb, OC_STR("servers")), tb);
  });
  return tb;
}

py::object convert_device(py::handle cls, oc::Args& a) {
  py::handle kdev = a[0], tb = a[1];
  py::object name = oc::getattr(kdev, OC_STR("name"));
  py::object explicit_cls = py::none();
  py::object ktb = oc::getattr(kdev, OC_STR("testbed"));
  if (oc::has_attr(ktb, "raw_config")) {
    // A device without an entry of its own has no explicit class.
    py::object raw = oc::getattr(ktb, OC_STR("raw_config"));
    // A KeyError from either lookup leaves explicit_cls as None, as does an entry without "class";
    // other errors go to the caller.
    try {
      py::object entry = raw[py::str("devices")][name];
      explicit_cls = oc::getattr(entry, OC_STR("get"))(py::str("class"));
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_KeyError)) throw;
    }
  }
  // An empty class value counts as not given. Otherwise the framework device is returned with just
  // its testbed changed, and its interfaces are not converted.
  if (oc::truth(explicit_cls)) {
    std::string text = "Convert to Orvane Device for " + std::string(py::str(name)) +
                       " is skipped since deviceclass " + std::string(py::str(explicit_cls)) +
                       " is explicitly given.";
    oc::getattr(g_logger(), OC_STR("debug"))(py::str(text));
    oc::setattr(kdev, "testbed", tb);
    return oc::borrow(kdev.ptr());
  }

  py::dict kw;
  kw["name"] = name;
  kw["aliases"] = one_list(oc::getattr(kdev, OC_STR("alias")));
  kw["testbed"] = tb;
  // With no os on the source the argument is omitted, not passed as None, so the constructor
  // decides.
  if (oc::has_attr(kdev, "os")) kw["os"] = oc::getattr(kdev, OC_STR("os"));
  py::object dev = call_kw(g_Device(), kw);

  py::object reparent = oc::getattr(cls, OC_STR("reparent_credentials"));
  py::object creds_cls = g_Credentials();
  auto special = [&](py::handle key, py::handle value) {
    if (is_key(key, "connectionmgr")) {
      py::object kmgr = oc::getattr(kdev, OC_STR("connectionmgr"));
      py::object mgr = oc::getattr(dev, OC_STR("connectionmgr"));
      // The copy keeps the new weak reference out of the framework manager's own state. It is
      // shallow, so the values inside it are still shared by both managers.
      py::object copied = oc::steal(PyDict_Copy(oc::getattr(kmgr, OC_STR("__dict__")).ptr()));
      copied[py::str("__device__")] = oc::steal(PyObject_CallOneArg(g_weakref_ref, dev.ptr()));
      oc::setattr(mgr, "__dict__", copied);
      py::object dflt =
          oc::getattr(oc::getattr(kmgr, "connections"), OC_STR("get"))(py::str("default"));
      // Connections {"default": X} become {"default": X, "cli": X}; an existing "cli" entry is
      // replaced, and an empty default adds nothing.
      if (oc::truth(dflt)) oc::getattr(mgr, OC_STR("connections"))[py::str("cli")] = dflt;
      return true;
    }
    // Credentials held directly on the device get the testbed as parent, while those inside
    // connections get the device.
    if (oc::isinstance(value, creds_cls)) {
      oc::setattr(dev, key.ptr(), value);
      oc::setattr(oc::getattr(dev, key.ptr()), "parent", tb);
      return true;
    }
    return false;
  };
  // Interfaces are converted separately below, and __testbed__ belongs to the old tree, while dev
  // was already built with tb.
  carry_over(kdev, dev, false, {"interfaces", "__testbed__"}, special, [&](py::handle key) {
    if (is_key(key, "connections")) reparent(oc::getattr(dev, OC_STR("connections")), dev);
  });

  py::object convert_interface = oc::getattr(cls, OC_STR("convert_interface"));
  py::object kintfs = oc::steal(
      PySequence_List(oc::getattr(oc::getattr(kdev, "interfaces"), OC_STR("values"))().ptr()));
  for (py::handle kintf : kintfs) {
    oc::poll_signals();
    convert_interface(kintf, dev);
  }

  // Read after the carry-over, so an order that came from the framework device is respected.
  py::object custom = oc::getattr(dev, OC_STR("custom"));
  py::object abstraction = oc::attr_or_none(custom, "abstraction");
  bool has_order = oc::truth(abstraction) &&
                   oc::check(PySequence_Contains(oc::getattr(abstraction, OC_STR("keys"))().ptr(),
                                                 py::str("order").ptr()));
  if (!has_order) {
    // An abstraction of {} ends as {"order": ["os", "platform", "model"]}; a mapping with other
    // keys keeps them and gains the order.
    py::object entry =
        oc::getattr(custom, OC_STR("setdefault"))(py::str("abstraction"), py::dict());
    py::list order;
    for (const char* k : {"os", "platform", "model"}) order.append(py::str(k));
    entry[py::str("order")] = order;
  }
  return dev;
}

py::object convert_interface(py::handle, oc::Args& a) {
  py::handle kintf = a[0], dev = a[1];
  if (foreign(kintf)) return adopt(kintf, "device", dev);
  py::dict kw;
  kw["aliases"] = one_list(oc::getattr(kintf, OC_STR("alias")));
  kw["name"] = oc::getattr(kintf, OC_STR("name"));
  kw["type"] = oc::getattr(kintf, OC_STR("type"));
  kw["device"] = dev;
  if (oc::has_attr(kintf, "tunnel_mode"))
    kw["tunnel_mode"] = oc::getattr(kintf, OC_STR("tunnel_mode"));
  py::object intf = call_kw(g_BaseInterface(), kw);
  auto special = [&](py::handle key, py::handle value) {
    // These two are set whatever their type, since carry_value would drop an address object that
    // is not iterable.
    if (!is_key(key, "ipv4") && !is_key(key, "ipv6")) return false;
    oc::setattr(intf, key.ptr(), value);
    return true;
  };
  carry_over(kintf, intf, false, {}, special, no_after);
  // Set again after the loop, so dev prevails over any device value carried from the source.
  oc::setattr(intf, "device", dev);
  return intf;
}

py::object convert_link(py::handle, oc::Args& a) {
  py::handle klink = a[0], tb = a[1];
  if (foreign(klink)) return adopt(klink, "testbed", tb);
  py::dict kw;
  kw["name"] = oc::getattr(klink, OC_STR("name"));
  kw["aliases"] = one_list(oc::getattr(klink, OC_STR("alias")));
  kw["testbed"] = tb;
  py::object link = call_kw(g_Link(), kw);
  // The source's interfaces belong to framework devices; convert_tb connects their converted
  // counterparts instead.
  carry_over(klink, link, false, {"interfaces"}, no_special, no_after);
  return link;
}

}  // namespace

OC_MODULE(converter, m) {
  m.doc() = "Conversion of framework topology objects into configuration objects";
  // The attributes are created first because the globals are then bound to them by name.
  m.attr("logger") =
      py::module_::import("logging").attr("getLogger")("orvane.conf.utils.converter");
  py::module_ abc = py::module_::import("collections.abc");
  m.attr("Iterable") = abc.attr("Iterable");
  m.attr("MutableMapping") = abc.attr("MutableMapping");
  m.attr("FunctionType") = oc::import_attr("types", "FunctionType");
  m.attr("Credentials") = oc::import_attr("kestro.topology.credentials", "Credentials");
  m.attr("merge_dict") = oc::import_attr("orvane.harvester.util", "merge_dict");
  m.attr("BaseInterface") = oc::import_attr("orvane.conf.base.interface", "BaseInterface");
  m.attr("Link") = oc::import_attr("orvane.conf.base.link", "Link");
  m.attr("Device") = oc::import_attr("orvane.conf.base.device", "Device");
  m.attr("Testbed") = oc::import_attr("orvane.conf.base.testbed", "Testbed");
  // Releasing these references without ever dropping them keeps the three raw pointers valid, so
  // the identity tests in the fast paths stay meaningful.
  g_weakref_ref = oc::import_attr("weakref", "ref").release().ptr();
  g_std_iterable = py::object(abc.attr("Iterable")).release().ptr();
  g_std_mutable_mapping = py::object(abc.attr("MutableMapping")).release().ptr();

  g_logger.bind(m, "logger");
  g_Iterable.bind(m, "Iterable");
  g_MutableMapping.bind(m, "MutableMapping");
  g_FunctionType.bind(m, "FunctionType");
  g_Credentials.bind(m, "Credentials");
  g_merge_dict.bind(m, "merge_dict");
  g_BaseInterface.bind(m, "BaseInterface");
  g_Link.bind(m, "Link");
  g_Device.bind(m, "Device");
  g_Testbed.bind(m, "Testbed");

  oc::Class conv(m, "Converter", py::tuple(),
                 "Turns framework topology objects into configuration objects.\n\n"
                 "Load a testbed file with the framework's loader, then convert it::\n\n"
                 "    from kestro.topology import load\n"
                 "    testbed = Converter.convert_tb(load('testbed.yaml'))\n");
  // These are class methods, so no Converter instance is needed and cls reaches each function as
  // its first argument.
  conv.def_classmethod<reparent_credentials>(
          "reparent_credentials", "obj_with_credentials, new_parent",
          "Give the credentials held in the object, and in every mapping inside it, the new "
          "parent.")
      .def_classmethod<convert_tb>("convert_tb", "kestro_testbed",
                                   "A new configuration testbed made from a framework testbed.")
      .def_classmethod<convert_device>(
          "convert_device", "kestro_device, testbed",
          "A configuration device made from a framework device, in the configuration testbed "
          "(the framework device itself when its class is given explicitly).")
      .def_classmethod<convert_interface>(
          "convert_interface", "kestro_interface, device",
          "A configuration interface made from a framework interface, on the configuration "
          "device (the interface itself when its class is foreign).")
      .def_classmethod<convert_link>(
          "convert_link", "kestro_link, testbed",
          "A configuration link made from a framework link, in the configuration testbed (the "
          "link itself when its class is foreign).");
  conv.finish();
}
