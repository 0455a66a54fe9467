// orvane.conf.base.testbed: the configuration testbed, at once a framework
// testbed and a configurable object.
#include <oc/oc.hpp>

#include <structmember.h>

#include "topology_support.hpp"

namespace py = pybind11;

namespace {

oc::Global g_inspect, g_warnings, g_Base, g_Link, g_BaseInterface, g_log_it;
oc::Global g_OrvaneLibsConfNotAvailableWarning;
oc::Global g_IPv4InterfaceCache, g_IPv6InterfaceCache, g_MACCache;

// Null until the end of add_testbed. testbed_new compares against it, and both constructors use it
// as the starting point for super().
PyObject* g_testbed_cls = nullptr;  // the class itself, for super() and the exact test
// Compared by identity in testbed_new to recognise the end of the __new__ chain.
PyObject* g_object_new = nullptr;   // object.__new__

const char kLibraryMissing[] =
    "Community-based Orvane version not available; Extended Testbed functionality will not "
    "be available: ";

py::object values_of(py::handle mapping) { return oc::getattr(mapping, OC_STR("values"))(); }

py::object call_with(py::handle fn, py::handle first, py::tuple args, py::dict kwargs) {
  py::tuple all = oc::steal(PyTuple_New(PyTuple_GET_SIZE(args.ptr()) + 1));
  // PyTuple_SET_ITEM takes over a reference, so each borrowed item needs a new one before it goes
  // in.
  PyTuple_SET_ITEM(all.ptr(), 0, Py_NewRef(first.ptr()));
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(args.ptr()); ++i)
    PyTuple_SET_ITEM(all.ptr(), i + 1, Py_NewRef(PyTuple_GET_ITEM(args.ptr(), i)));
  return oc::steal(PyObject_Call(fn.ptr(), all.ptr(), kwargs.ptr()));
}

py::object testbed_new(py::handle, oc::Args& a) {
  py::handle cls = a[0];
  py::tuple args = a.varargs();
  py::dict kwargs = a.varkw();
  // An exact match, so a subclass skips the library lookup. This also ends the recursion when the
  // library's class derives from this one and its __new__ leads back here.
  if (cls.ptr() == g_testbed_cls) {
    py::object library;
    try {
      library = oc::import_attr("orvane.libs.conf.testbed", "Testbed");
    } catch (py::error_already_set& e) {
      // A missing module or a missing attribute counts as "not installed". Any other error raised
      // while importing the library goes on to the caller.
      if (!e.matches(PyExc_ImportError) && !e.matches(PyExc_AttributeError)) throw;
      py::object error = oc::caught(e);
      std::string text = kLibraryMissing + std::string(py::str(error));
      try {
        oc::getattr(g_warnings(), OC_STR("warn"))(py::str(text),
                                                  g_OrvaneLibsConfNotAvailableWarning());
      } catch (py::error_already_set& w) {  // a warning filter made it an error
        // The warning's exception carries the import error as context, so the traceback still
        // shows why the library could not be loaded.
        oc::raise_in_context(oc::caught(w), error);
      }
    }
    // `library` is empty after a failed import. If the imported name is this very class, calling
    // its __new__ would come straight back here without end.
    if (library && library.ptr() != g_testbed_cls) {
      // Python runs __init__ on the result only if it is an instance of the class that was called,
      // so a library class derived from this one is initialised as usual.
      return call_with(oc::getattr(library, OC_STR("__new__")), library, args, kwargs);
    }
  }
  // Looks up the next __new__ after this class in the order of `cls`, which keeps cooperative
  // construction working under multiple inheritance.
  py::object next_new = oc::getattr(topo::super_of(g_testbed_cls, cls), OC_STR("__new__"));
  // object.__new__ raises TypeError for extra arguments when a class overrides __new__, so name,
  // devices and the rest are left out here; they still reach __init__.
  if (next_new.ptr() == g_object_new)
    return oc::steal(PyObject_CallOneArg(next_new.ptr(), cls.ptr()));
  return call_with(next_new, cls, args, kwargs);
}

py::object testbed_init(py::handle self, oc::Args& a) {
  topo::super_init(g_testbed_cls, self, a[0], a.varkw());
  // Each testbed gets its own three caches, and they are in place before the first device is
  // added.
  oc::setattr(self, "ipv4_cache", g_IPv4InterfaceCache()());
  oc::setattr(self, "ipv6_cache", g_IPv6InterfaceCache()());
  oc::setattr(self, "mac_cache", g_MACCache()());
  // None and an empty list both skip the loop. add_device is looked up on self, so an override in
  // a subclass handles these devices too.
  if (oc::truth(a[2])) {
    py::object add = oc::getattr(self, OC_STR("add_device"));
    for (py::handle dev : a[2]) {
      oc::poll_signals();
      add(dev);
    }
  }
  return py::none();
}

py::object testbed_object_instances(py::handle self, oc::Args& a) {
  py::handle cls = a[0];
  py::object base = g_Base();
  // isclass comes first because PyObject_IsSubclass raises TypeError for something that is not a
  // class; this way such input ends in the ValueError below.
  bool ok = oc::truth(oc::getattr(g_inspect(), OC_STR("isclass"))(cls)) &&
            oc::check(PyObject_IsSubclass(cls.ptr(), base.ptr()));
  if (!ok) {
    std::string text = std::string(py::repr(cls)) + " is not a subclass of " +
                       std::string(py::str(oc::getattr(base, OC_STR("__qualname__"))));
    oc::raise(PyExc_ValueError, text);
  }
  // The search itself is left to the class, which is told by keyword which testbed to look in and
  // whether subclasses count.
  py::dict kw;
  kw["testbed"] = self;
  kw["subclasses"] = a[1];
  py::object fn = oc::getattr(cls, OC_STR("_Base_instances"));
  return oc::steal(PyObject_Call(fn.ptr(), py::tuple().ptr(), kw.ptr()));
}

// Returns self as a new reference, so code that asks a configuration object for its testbed can
// ask the testbed in the same way.
py::object testbed_testbed(py::handle self) { return oc::borrow(self.ptr()); }

// The default collection, read afresh; a mapping is searched by its values
// when `by_values`.
py::object collection(py::handle self, py::handle given, const char* member, bool by_values) {
  // Only None selects the default. An empty collection given by the caller is kept and searched as
  // it is.
  py::object it = given.is_none() ? oc::getattr(self, oc::intern(member)) : oc::borrow(given.ptr());
  // The set drops duplicate values and the dictionary's order, and needs hashable values. The test
  // accepts dict and its subclasses; other mappings pass through unchanged.
  if (by_values && PyDict_Check(it.ptr())) it = oc::steal(PySet_New(values_of(it).ptr()));
  return it;
}

template <const char* Member, bool ByValues>
py::object testbed_find(py::handle self, oc::Args& a) {
  // The positions follow the signature text in add_testbed: iterable, count, cls, obj_state.
  // Reordering one means reordering the other.
  return topo::find_objects(self, a.varargs(), collection(self, a[0], Member, ByValues), a[1],
                            a[2], a[3], a.varkw());
}

// Named arrays, because a string literal cannot be a template argument. Each one gives
// testbed_find the attribute to read.
constexpr char kDevices[] = "devices";
constexpr char kLinks[] = "links";
constexpr char kInterfaces[] = "interfaces";
constexpr char kFeatures[] = "features";

py::object testbed_find_features(py::handle self, oc::Args& a) {
  // The features query has no obj_state parameter, so an empty handle takes its place.
  return topo::find_objects(self, a.varargs(), collection(self, a[0], kFeatures, false), a[1],
                            a[2], py::handle(), a.varkw());
}

// Collects device by device into a new tuple, so later changes to a device do not alter a result
// already handed out.
py::object testbed_interfaces(py::handle self) {
  py::list out;
  for (py::handle dev : values_of(oc::getattr(self, OC_STR("devices")))) {
    oc::poll_signals();
    for (py::handle intf : values_of(oc::getattr(dev, OC_STR("interfaces")))) {
      oc::poll_signals();
      out.append(intf);
    }
  }
  return oc::steal(PySequence_Tuple(out.ptr()));
}

bool in_set(py::handle set, py::handle obj) {
  // Testing and adding both hash the object, so an unhashable one raises TypeError.
  return oc::check(PySet_Contains(set.ptr(), obj.ptr())) != 0;
}

void add_to(py::handle set, py::handle obj) { oc::check(PySet_Add(set.ptr(), obj.ptr())); }

// First widens the given objects to the devices and interfaces they imply, then marks that set
// active, and finally goes through the testbed to mark what is left. Membership in the set
// decides, not the obj_state an object had before.
py::object testbed_set_active_interfaces(py::handle self, oc::Args& a) {
  py::object active = oc::steal(PySet_New(values_of(a[0]).ptr()));
  // The set grows inside the loop, and Python refuses to iterate over a set that changes size.
  // Objects added on the way need no visit of their own, since their devices are added with them.
  py::object snapshot = oc::steal(PySequence_List(active.ptr()));
  py::object intf_cls = g_BaseInterface();
  py::object link_cls = g_Link();
  for (py::handle obj : snapshot) {
    oc::poll_signals();
    if (oc::isinstance(obj, intf_cls)) {
      add_to(active, oc::getattr(obj, OC_STR("device")));
    } else if (oc::isinstance(obj, link_cls)) {
      // A given link brings in all its interfaces and their devices, while a given interface
      // brings in just its device.
      for (py::handle intf : oc::getattr(obj, OC_STR("interfaces"))) {
        oc::poll_signals();
        add_to(active, intf);
        add_to(active, oc::getattr(intf, OC_STR("device")));
      }
    }
  }
  py::handle state_active = oc::intern("active");
  py::handle state_inactive = oc::intern("inactive");
  // Covers everything in the set, including given objects that are not part of this testbed.
  for (py::handle obj : active) {
    oc::poll_signals();
    oc::setattr(obj, "obj_state", state_active);
  }
  // Only devices and interfaces reached through this testbed are set inactive; those of other
  // testbeds are left alone.
  for (py::handle dev : values_of(oc::getattr(self, OC_STR("devices")))) {
    oc::poll_signals();
    if (!in_set(active, dev)) oc::setattr(dev, "obj_state", state_inactive);
    for (py::handle intf : values_of(oc::getattr(dev, OC_STR("interfaces")))) {
      oc::poll_signals();
      if (!in_set(active, intf)) oc::setattr(intf, "obj_state", state_inactive);
    }
  }
  for (py::handle link : oc::getattr(self, OC_STR("links"))) {
    oc::poll_signals();
    if (in_set(active, link)) continue;
    // A link that was not given is active if at least two of its interfaces are. With three
    // interfaces, two active ones are enough and one is not. Counting stops at two, since more
    // would not change the result.
    int held = 0;
    for (py::handle intf : oc::getattr(link, OC_STR("interfaces"))) {
      oc::poll_signals();
      if (in_set(active, intf) && ++held == 2) break;
    }
    oc::setattr(link, "obj_state", held >= 2 ? state_active : state_inactive);
  }
  return py::none();
}

py::object testbed_features(py::handle self) {
  // A feature reached through several objects, say a device and two of its interfaces, appears
  // once. The set is new at each read, so a caller may change it.
  py::object out = oc::steal(PySet_New(nullptr));
  auto gather = [&](py::handle obj) {
    for (py::handle f : oc::getattr(obj, OC_STR("features"))) {
      oc::poll_signals();
      add_to(out, f);
    }
  };
  for (py::handle dev : values_of(oc::getattr(self, OC_STR("devices")))) {
    oc::poll_signals();
    gather(dev);
  }
  for (py::handle link : oc::getattr(self, OC_STR("links"))) {
    oc::poll_signals();
    gather(link);
  }
  // Reads the `interfaces` property of self, so a subclass that redefines it also changes which
  // features are found.
  for (py::handle intf : oc::getattr(self, OC_STR("interfaces"))) {
    oc::poll_signals();
    gather(intf);
  }
  return out;
}

const char* const kLogged[] = {"find_devices", "find_links", "find_interfaces", "find_features"};

// A method descriptor paired with its inspect.Signature, for a default that
// a text signature cannot hold (a class). Calls go straight to the
// descriptor; binding works as for a function.
struct SignedMethod {
  // The collector header comes first, and the two owned references follow. The function pointer is
  // stored in each instance because the vectorcall protocol finds it through an offset into the
  // object.
  PyObject_HEAD
  PyObject* func;
  PyObject* sig;
  vectorcallfunc vectorcall;
};

PyObject* signed_vectorcall(PyObject* o, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  // Arguments are forwarded untouched, with self already first among them, so no tuple or
  // dictionary is built on the way.
  return PyObject_Vectorcall(((SignedMethod*)o)->func, args, nargsf, kwnames);
}
PyObject* signed_get(PyObject* o, PyObject* obj, PyObject*) {
  // Access through the class gives the wrapper itself, and access through an instance gives a
  // bound method that puts the instance first.
  if (!obj || obj == Py_None) return Py_NewRef(o);
  return PyMethod_New(o, obj);
}
PyObject* signed_signature(PyObject* o, void*) { return Py_NewRef(((SignedMethod*)o)->sig); }
PyObject* signed_forward(PyObject* o, void* name) {
  // The getset table passes the attribute name as closure data, so this one getter serves all the
  // forwarded attributes.
  return PyObject_GetAttrString(((SignedMethod*)o)->func, (const char*)name);
}
PyObject* signed_repr(PyObject* o) { return PyObject_Repr(((SignedMethod*)o)->func); }
int signed_traverse(PyObject* o, visitproc visit, void* arg) {
  Py_VISIT(((SignedMethod*)o)->func);
  Py_VISIT(((SignedMethod*)o)->sig);
  // Instances own a reference to their heap type, so the collector has to be told about it.
  Py_VISIT(Py_TYPE(o));
  return 0;
}
int signed_clear(PyObject* o) {
  Py_CLEAR(((SignedMethod*)o)->func);
  Py_CLEAR(((SignedMethod*)o)->sig);
  return 0;
}

PyTypeObject* signed_type(py::handle module) {
  // The type keeps pointing into this table after the function returns, so it has to be static.
  static PyGetSetDef getset[] = {
      {"__signature__", signed_signature, nullptr, nullptr, nullptr},
      {"__name__", signed_forward, nullptr, nullptr, (void*)"__name__"},
      {"__qualname__", signed_forward, nullptr, nullptr, (void*)"__qualname__"},
      {"__doc__", signed_forward, nullptr, nullptr, (void*)"__doc__"},
      {"__objclass__", signed_forward, nullptr, nullptr, (void*)"__objclass__"},
      {nullptr, nullptr, nullptr, nullptr, nullptr}};
  static PyMemberDef members[] = {
      {"__vectorcalloffset__", T_PYSSIZET, offsetof(SignedMethod, vectorcall), READONLY, nullptr},
      {nullptr, 0, 0, 0, nullptr}};
  // PyVectorcall_Call makes ordinary calls with a tuple and a dictionary end in the same
  // vectorcall function, so there is one call path to maintain.
  static PyType_Slot slots[] = {{Py_tp_call, (void*)PyVectorcall_Call},
                                {Py_tp_descr_get, (void*)signed_get},
                                {Py_tp_repr, (void*)signed_repr},
                                {Py_tp_getset, getset},
                                {Py_tp_members, members},
                                {Py_tp_traverse, (void*)signed_traverse},
                                {Py_tp_clear, (void*)signed_clear},
                                {Py_tp_dealloc, (void*)oc::gc_dealloc<signed_clear>},
                                {0, nullptr}};
  // The method-descriptor flag lets the interpreter skip the bound method and pass self as the
  // first argument, which signed_get and signed_vectorcall must go on supporting. Python code
  // cannot instantiate the type, so signed_method is where instances come from.
  static PyType_Spec spec = {"orvane.conf.base.testbed._signed_method", sizeof(SignedMethod), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                                 Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                             slots};
  return (PyTypeObject*)oc::check(PyType_FromModuleAndSpec(module.ptr(), &spec, nullptr));
}

py::object signed_method(PyTypeObject* type, py::handle func, py::handle sig) {
  auto* w = PyObject_GC_New(SignedMethod, type);
  if (!w) throw py::error_already_set();
  // The memory arrives with these fields unset. All three are filled before tracking, as the
  // collector reads func and sig and a call jumps through vectorcall.
  w->func = Py_NewRef(func.ptr());
  w->sig = Py_NewRef(sig.ptr());
  w->vectorcall = signed_vectorcall;
  PyObject_GC_Track((PyObject*)w);
  return oc::steal((PyObject*)w);
}

// (self, /, cls=<Base>, subclasses=True)
py::object object_instances_signature(py::handle base) {
  // Built as a real Signature object so that the default of `cls` is the class itself and not a
  // text naming it.
  py::module_ inspect = py::module_::import("inspect");
  py::object P = inspect.attr("Parameter");
  py::object kind = P.attr("POSITIONAL_OR_KEYWORD");
  py::list ps;
  ps.append(P("self", P.attr("POSITIONAL_ONLY")));
  ps.append(P("cls", kind, py::arg("default") = base));
  ps.append(P("subclasses", kind, py::arg("default") = py::bool_(true)));
  return inspect.attr("Signature")(ps);
}

// The module's imports and the names it reads at each use; returns the framework Testbed.
py::object bind_names(py::module_& m) {
  m.doc() = "Testbed module";
  for (const char* name : {"inspect", "warnings", "logging", "gc"}) {
    m.attr(name) = py::module_::import(name);
  }
  m.attr("TopologyDict") = oc::import_attr("kestro.topology.bases", "TopologyDict");
  py::object framework_testbed = oc::import_attr("kestro.topology.testbed", "Testbed");
  // At this point the module name refers to the framework class. add_testbed uses that class as a
  // base and then puts its own class under the same name.
  m.attr("Testbed") = framework_testbed;
  py::module_ texc = py::module_::import("kestro.topology.exceptions");
  for (const char* name : {"DuplicateDeviceError", "UnknownDeviceError", "DuplicateLinkError"}) {
    m.attr(name) = texc.attr(name);
  }
  py::module_ base = py::module_::import("orvane.conf.base.base");
  for (const char* name : {"Base", "ConfigurableBase", "FeatureBase", "DeviceFeature",
                           "LinkFeature", "InterfaceFeature"}) {
    m.attr(name) = base.attr(name);
  }
  m.attr("Link") = oc::import_attr("orvane.conf.base.link", "Link");
  m.attr("Device") = oc::import_attr("orvane.conf.base.device", "Device");
  m.attr("BaseInterface") = oc::import_attr("orvane.conf.base.interface", "BaseInterface");
  m.attr("log_it") = oc::import_attr("orvane.conf.base.decorator", "log_it");
  m.attr("UnknownLinkError") = oc::import_attr("orvane.conf.base.exceptions", "UnknownLinkError");
  m.attr("OrvaneLibsConfNotAvailableWarning") =
      oc::import_attr("orvane.conf.base.warnings", "OrvaneLibsConfNotAvailableWarning");
  py::module_ utils = py::module_::import("orvane.conf.base.utils");
  for (const char* name : {"IPv4InterfaceCache", "IPv6InterfaceCache", "MACCache"}) {
    m.attr(name) = utils.attr(name);
  }
  m.attr("logger") = py::module_::import("logging").attr("getLogger")("orvane.conf.base.testbed");

  // The binding follows the assignments above, so each name already exists in the module when it
  // is bound.
  g_inspect.bind(m, "inspect");
  g_warnings.bind(m, "warnings");
  g_Base.bind(m, "Base");
  g_Link.bind(m, "Link");
  g_BaseInterface.bind(m, "BaseInterface");
  g_log_it.bind(m, "log_it");
  g_OrvaneLibsConfNotAvailableWarning.bind(m, "OrvaneLibsConfNotAvailableWarning");
  g_IPv4InterfaceCache.bind(m, "IPv4InterfaceCache");
  g_IPv6InterfaceCache.bind(m, "IPv6InterfaceCache");
  g_MACCache.bind(m, "MACCache");
  // The reference is kept for as long as the module code runs, so the identity test in testbed_new
  // stays meaningful.
  g_object_new = oc::getattr((PyObject*)&PyBaseObject_Type, OC_STR("__new__")).release().ptr();
  return framework_testbed;
}

// The Testbed class, its logged queries and their signatures.
void add_testbed(py::module_& m, py::handle framework_testbed) {
  // Links the dotted names used in the signature texts below to the classes they stand for. A
  // default added to a signature needs an entry here as well.
  oc::NamedDefaults defaults = {
      {"orvane.conf.base.base.Base", m.attr("Base")},
      {"orvane.conf.base.device.Device", m.attr("Device")},
      {"orvane.conf.base.link.Link", m.attr("Link")},
      {"orvane.conf.base.interface.BaseInterface", m.attr("BaseInterface")},
      {"orvane.conf.base.base.FeatureBase", m.attr("FeatureBase")}};
  // The order of the bases sets the method resolution order: ConfigurableBase is searched before
  // the framework testbed.
  oc::Class tb(m, "Testbed", py::make_tuple(m.attr("ConfigurableBase"), framework_testbed),
               "The configuration testbed: a framework testbed that is also a configurable "
               "object.\n\nConstructing exactly `Testbed` yields the extended testbed of the "
               "optional configuration library when that is installed.");
  // Defined as static because Python passes the class to __new__ explicitly; it arrives as a[0] in
  // testbed_new.
  tb.def_static<testbed_new>("__new__", "cls, /, *args, **kwargs")
      .def<testbed_init>("__init__", "name=None, links=None, devices=None, **kwargs")
      .def<testbed_object_instances>(
          "object_instances", "cls=orvane.conf.base.base.Base, subclasses=True",
          "The configuration objects of class `cls` that belong to this testbed.", defaults)
      .def_property<testbed_testbed>("testbed", "The testbed itself.")
      .def<testbed_find<kDevices, true>>(
          "find_devices",
          "*rs, iterable=None, count=None, cls=orvane.conf.base.device.Device, "
          "obj_state='active', **kwargs",
          "The devices that meet the requirements and filters.", defaults)
      .def<testbed_find<kLinks, false>>(
          "find_links",
          "*rs, iterable=None, count=None, cls=orvane.conf.base.link.Link, obj_state='active', "
          "**kwargs",
          "The links that meet the requirements and filters.", defaults)
      .def<testbed_find<kInterfaces, true>>(
          "find_interfaces",
          "*rs, iterable=None, count=None, cls=orvane.conf.base.interface.BaseInterface, "
          "obj_state='active', **kwargs",
          "The interfaces that meet the requirements and filters.", defaults)
      .def_property<testbed_interfaces>("interfaces", "Every interface of every device.")
      .def<testbed_set_active_interfaces>(
          "set_active_interfaces", "interfaces",
          "Mark the given objects (the values of `interfaces`), their devices and the links "
          "they fill \"active\", everything else of the testbed \"inactive\".")
      .def_property<testbed_features>("features", "The features of every device, link and "
                                                  "interface.")
      .def<testbed_find_features>(
          "find_features",
          "*rs, iterable=None, count=None, cls=orvane.conf.base.base.FeatureBase, **kwargs",
          "The features that meet the requirements and filters.", defaults);
  py::object cls = tb.create();
  // Wrapping comes before the signatures are set, so that query_signature works on the members the
  // class finally holds.
  topo::wrap_members(cls, g_log_it(), kLogged);
  // The class __dict__ is a live view and not a copy, so the lookups below find the wrapped
  // members.
  py::object members = oc::getattr(cls, OC_STR("__dict__"));
  topo::query_signature(members["find_devices"], m.attr("Device"), true);
  topo::query_signature(members["find_links"], m.attr("Link"), true);
  topo::query_signature(members["find_interfaces"], m.attr("BaseInterface"), true);
  topo::query_signature(members["find_features"], m.attr("FeatureBase"), false);
  PyTypeObject* signed_cls = signed_type(m);
  // Replaces the plain descriptor in the class. The wrapper holds the original, so calls still end
  // in testbed_object_instances.
  oc::setattr(cls, "object_instances",
           signed_method(signed_cls, members["object_instances"],
                         object_instances_signature(m.attr("Base"))));
  Py_DECREF(signed_cls);  // each wrapper holds its type
  // The extra reference belongs to the global and keeps the class alive even if the module
  // attribute is replaced.
  g_testbed_cls = cls.inc_ref().ptr();
  m.attr("Testbed") = cls;
}

}  // namespace

OC_MODULE(testbed, m) {
  // The framework class is passed on directly, because the module's `Testbed` name no longer leads
  // to it once the next call has finished.
  py::object framework_testbed = bind_names(m);
  add_testbed(m, framework_testbed);
}
