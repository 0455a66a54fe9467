// orvane.conf.base.link: configuration links (also framework links) that
// connect configuration interfaces and carry link features.
#include <oc/oc.hpp>

#include "topology_support.hpp"

namespace py = pybind11;

namespace {

// Implements link objects that tie interfaces together and hand link features on to the objects
// around them. Connecting an interface updates both sides, the link's list and the interface's
// `link`, while adding or removing a feature updates the link's set, calls the feature's hook and
// then writes to the objects the feature names. Constructors and overrides go through the
// instance's own methods, so a subclass's version takes part. The loopback variant narrows
// connecting to a single interface of one type and leaves the rest to the general link. Module
// setup binds the names first, then creates the general class, then the kinds derived from it.
oc::Global g_weakref, g_WeakList, g_LinkFeature, g_Link, g_log_it;
oc::Global g_DuplicateInterfaceConnectionError, g_LinkError;
oc::Global g_SingleLoopbackConnectionError, g_LoopbackConnectionTypeError;

// The classes themselves, for super(): the defining class, whatever the
// module names later.
PyObject* g_link_cls = nullptr;
// Both class pointers are null until the class is built, and each then keeps a reference that is
// not given back. Starting super() from type(self) instead would make a subclass instance call the
// same method again without end.
PyObject* g_loopback_cls = nullptr;

// The interface module is asked for when a method needs it, not in bind_names, so setting up this
// module does not itself import it.
py::object interface_attr(const char* name) {
  return oc::import_attr("orvane.conf.base.interface", name);
}

// ---------------------------------------------------------------- Link

py::object link_init(py::handle self, oc::Args& a) {
  // The class-level defaults of these three are None, so each instance needs its own containers
  // before the base initialiser or the loops below touch them.
  oc::setattr(self, "aliases", oc::steal(PyList_New(0)));
  oc::setattr(self, "features", oc::steal(PySet_New(nullptr)));
  oc::setattr(self, "interfaces", g_WeakList()());
  topo::super_init(g_link_cls, self, a[0], a.varkw());
  py::object connect = oc::getattr(self, OC_STR("connect_interface"));
  // Interfaces are connected before features are added, so a feature's hook and propagate already
  // see the link with its interfaces and their devices.
  for (py::handle intf : a[2]) {
    oc::poll_signals();
    connect(intf);
  }
  py::object add = oc::getattr(self, OC_STR("add_feature"));
  for (py::handle feature : a[1]) {
    oc::poll_signals();
    add(feature);
  }
  return py::none();
}

py::object link_get_name(py::handle self) { return oc::getattr(self, OC_STR("_name")); }
// The hash is computed from the name, so a link that sits in a set or serves as a dictionary key
// must not be renamed; it would no longer be found there.
void link_set_name(py::handle self, py::handle value) { oc::setattr(self, "_name", value); }

// Collecting into a set drops repeats but also loses the interface order: interfaces on devices A,
// A and B give a tuple of two, in no particular order. Devices must therefore be hashable.
py::object link_devices(py::handle self) {
  py::object seen = oc::steal(PySet_New(nullptr));
  for (py::handle intf : oc::getattr(self, OC_STR("interfaces"))) {
    oc::poll_signals();
    oc::check(PySet_Add(seen.ptr(), oc::getattr(intf, OC_STR("device")).ptr()));
  }
  return oc::steal(PySequence_Tuple(seen.ptr()));
}

py::object link_testbed(py::handle self, oc::Args&) {
  py::object ref = oc::getattr(self, OC_STR("_testbed"));
  // `_testbed` holds a weak reference, which is called to get the object. Once it is stored, later
  // calls answer from it without searching the interfaces, and the answer is None when the testbed
  // no longer exists.
  if (oc::truth(ref)) return oc::steal(PyObject_CallNoArgs(ref.ptr()));
  py::object intfs = oc::getattr(self, OC_STR("interfaces"));
  if (!oc::truth(intfs)) return py::none();
  for (py::handle intf : intfs) {
    oc::poll_signals();
    for (py::handle dev : oc::getattr(intf, OC_STR("devices"))) {
      oc::poll_signals();
      py::object tb = oc::attr_or_null(dev, OC_STR("testbed"));
      if (!tb) continue;
      // The first device that has a `testbed` attribute decides the result, even if its value is
      // None. None cannot be weakly referenced and is not stored, so the next call searches again.
      if (!tb.is_none()) oc::setattr(self, "_testbed", g_weakref().attr("ref")(tb));
      return tb;
    }
  }
  return py::none();
}

py::object link_connect_interface(py::handle self, oc::Args& a) {
  py::handle intf = a[0];
  py::object intfs = oc::getattr(self, OC_STR("interfaces"));
  // The check comes before either side is changed, so a rejected duplicate leaves both the link
  // and the interface as they were.
  if (oc::check(PySequence_Contains(intfs.ptr(), intf.ptr()))) {
    oc::raise_exc(g_DuplicateInterfaceConnectionError()(oc::getattr(intf, OC_STR("name")),
                                                        oc::getattr(self, OC_STR("name"))));
  }
  oc::getattr(intfs, OC_STR("append"))(intf);
  oc::setattr(intf, "link", self);
  return py::none();
}

py::object link_disconnect_interface(py::handle self, oc::Args& a) {
  py::handle intf = a[0];
  py::object intfs = oc::getattr(self, OC_STR("interfaces"));
  if (!oc::check(PySequence_Contains(intfs.ptr(), intf.ptr()))) {
    oc::raise_exc(
        g_LinkError()(oc::getattr(intf, OC_STR("name")), oc::getattr(self, OC_STR("name"))));
  }
  oc::getattr(intfs, OC_STR("remove"))(intf);
  // Clears the back reference that link_connect_interface set. Values that features stored on the
  // interface or its device are not touched here.
  oc::setattr(intf, "link", py::none());
  return py::none();
}

// Positions in `a` follow the named parameters and leave out `*rs`: 0 is iterable, 1 is count, 2
// is cls and 3 is obj_state. A None iterable or cls is replaced at call time, so the search covers
// the interfaces held at that moment.
py::object link_find_interfaces(py::handle self, oc::Args& a) {
  py::object iterable = oc::borrow(a.raw(0));
  if (iterable.is_none()) iterable = oc::getattr(self, OC_STR("interfaces"));
  py::object cls = oc::borrow(a.raw(2));
  if (cls.is_none()) cls = interface_attr("BaseInterface");
  return topo::find_objects(self, a.varargs(), iterable, a[1], cls, a[3], a.varkw());
}

py::object link_find_features(py::handle self, oc::Args& a) {
  py::object iterable = oc::borrow(a.raw(0));
  if (iterable.is_none()) iterable = oc::getattr(self, OC_STR("features"));
  // A null handle goes where link_find_interfaces passes obj_state, because this signature has no
  // such parameter; an obj_state given by a caller arrives among the keyword filters instead.
  return topo::find_objects(self, a.varargs(), iterable, a[1], a[2], py::handle(), a.varkw());
}

// Store `value` under each target name of the feature's `register_name` on
// the objects the named link attributes hold. A failing pair is skipped.
void propagate(py::handle link, py::handle feature, py::handle value) {
  // With register_name {"devices": "x"}, link.devices is a tuple, so each device gets its
  // attribute x set to `value`. A feature without register_name is left at that.
  py::object names = oc::attr_or_null(feature, OC_STR("register_name"));
  if (!names) return;
  py::object items = oc::getattr(names, OC_STR("items"))();
  for (py::handle pair : items) {
    oc::poll_signals();
    py::object link_attr = pair[py::int_(0)];
    py::object target = pair[py::int_(1)];
    try {
      py::object held = oc::getattr(link, link_attr.ptr());
      auto put = [&](py::handle obj) {
        oc::setattr(obj, target.ptr(), value);
      };
      // Lists and tuples are walked by element and dictionaries by value; whatever else the
      // attribute holds is itself the object written to.
      if (PyList_Check(held.ptr()) || PyTuple_Check(held.ptr())) {
        for (py::handle obj : held) {
          oc::poll_signals();
          put(obj);
        }
      } else if (PyDict_Check(held.ptr())) {
        for (py::handle kv : oc::getattr(held, OC_STR("items"))()) {
          oc::poll_signals();
          put(kv[py::int_(1)]);
        }
      } else {
        put(held);
      }
    } catch (py::error_already_set& e) {
      // Only subclasses of Exception are swallowed, so KeyboardInterrupt still gets out. If the
      // second of three objects fails, the first keeps its new value, the third is not reached,
      // and the loop goes on with the next pair.
      if (!e.matches(PyExc_Exception)) throw;
    }
  }
}

py::object link_add_feature(py::handle self, oc::Args& a) {
  py::handle feature = a[0];
  // The type check follows the assertion setting; with assertions off, the object goes on to the
  // set and the hook unchecked.
  if (topo::assertions_on() && !oc::isinstance(feature, g_LinkFeature())) {
    PyErr_SetNone(PyExc_AssertionError);
    throw py::error_already_set();
  }
  // Adding a feature twice leaves one entry in the set, but the hook and propagate run again. An
  // exception from the hook reaches the caller, and propagate is then not run.
  oc::getattr(oc::getattr(self, "features"), OC_STR("add"))(feature);
  oc::getattr(feature, OC_STR("_on_added_from_link"))(self);
  propagate(self, feature, feature);
  return py::none();
}

py::object link_remove_feature(py::handle self, oc::Args& a) {
  py::handle feature = a[0];
  // set.remove raises KeyError for a feature that is not attached, so neither the hook nor
  // propagate runs for it.
  oc::getattr(oc::getattr(self, "features"), OC_STR("remove"))(feature);
  oc::getattr(feature, OC_STR("_on_removed_from_link"))(self);
  // The target attributes are set to None, not deleted, whatever they hold by now, including a
  // value that another feature stored under the same name.
  propagate(self, feature, py::none());
  return py::none();
}

py::object link_lt(py::handle self, oc::Args& a) {
  // NotImplemented lets Python try the other operand's reflected comparison and raise TypeError if
  // that fails too, instead of failing here on a missing name.
  if (!oc::isinstance(a[0], g_Link())) return oc::borrow(Py_NotImplemented);
  return oc::steal(PyObject_RichCompare(oc::getattr(self, OC_STR("name")).ptr(),
                                        oc::getattr(a[0], OC_STR("name")).ptr(), Py_LT));
}

// Installed directly as the type's hash slot, where -1 is the error signal. PyObject_Hash does not
// return -1 for a successful hash, so the value is unambiguous.
Py_hash_t link_hash_slot(PyObject* self) {
  OC_TRY
    return PyObject_Hash(oc::getattr(self, OC_STR("name")).ptr());
  OC_CATCH(-1)
}

py::object link_hash(py::handle self, oc::Args&) {
  Py_hash_t h = link_hash_slot(self.ptr());
  // Turns the slot's error return back into a C++ exception, since this wrapper reports failure by
  // throwing.
  if (h == -1 && PyErr_Occurred()) throw py::error_already_set();
  return oc::steal(PyLong_FromSsize_t(h));
}

// ---------------------------------------------------------------- LoopbackLink

py::object loopback_init(py::handle self, oc::Args& a) {
  topo::super_init(g_loopback_cls, self, a[0], a.varkw());
  // The base initialiser got no interfaces, so the list it made is empty and is replaced by
  // another empty one. Features passed as keywords have already been added by then, before the
  // loopback interface is connected.
  oc::setattr(self, "interfaces", g_WeakList()());
  py::handle intfs = a[1];
  if (!oc::truth(intfs)) return py::none();
  // The argument needs both a length and indexing: a one-element list works, a one-element set
  // passes this test but fails at item 0, and a generator fails here. None or an empty list has
  // already returned above.
  if (oc::check(PyObject_Size(intfs.ptr())) > 1) {
    PyErr_SetNone(PyExc_Exception);
    throw py::error_already_set();
  }
  py::object first = oc::steal(PyObject_GetItem(intfs.ptr(), py::int_(0).ptr()));
  oc::getattr(self, OC_STR("connect_interface"))(first);
  return py::none();
}

py::object loopback_connect_interface(py::handle self, oc::Args& a) {
  py::object loopback = interface_attr("LoopbackInterface");
  // Occupancy is tested before type, so connecting the same interface again, or one of a wrong
  // type, to an occupied link gives the single-connection error. After a disconnect the link can
  // take a new interface.
  if (oc::truth(oc::getattr(self, OC_STR("interfaces"))))
    oc::raise_exc(g_SingleLoopbackConnectionError());
  if (!oc::isinstance(a[0], loopback)) oc::raise_exc(g_LoopbackConnectionTypeError());
  oc::getattr(topo::super_of(g_loopback_cls, self), OC_STR("connect_interface"))(a[0]);
  return py::none();
}

const char* const kLinkLogged[] = {"connect_interface", "disconnect_interface", "find_interfaces",
                                   "add_feature",       "remove_feature",       "find_features"};
// The loopback class defines its own connect_interface, which the wrapping done on Link does not
// cover, so it is listed separately.
const char* const kLoopbackLogged[] = {"connect_interface"};

// The module's imports and the names it reads at each use; returns the framework Link.
py::object bind_names(py::module_& m) {
  m.doc() = "Configuration links";
  m.attr("weakref") = py::module_::import("weakref");
  m.attr("total_ordering") = oc::import_attr("functools", "total_ordering");
  m.attr("WeakList") = oc::import_attr("kestro.datastructures", "WeakList");
  py::module_ exc = py::module_::import("kestro.topology.exceptions");
  m.attr("DuplicateInterfaceConnectionError") = exc.attr("DuplicateInterfaceConnectionError");
  m.attr("LinkError") = exc.attr("LinkError");
  py::object framework_link = oc::import_attr("kestro.topology.link", "Link");
  // For now the module's `Link` is the framework class; add_link puts the class defined here in
  // its place. The framework class is also returned, so that it can still serve as a base.
  m.attr("Link") = framework_link;
  py::module_ base = py::module_::import("orvane.conf.base.base");
  m.attr("Base") = base.attr("Base");
  m.attr("LinkFeature") = base.attr("LinkFeature");
  m.attr("log_it") = oc::import_attr("orvane.conf.base.decorator", "log_it");
  py::module_ cexc = py::module_::import("orvane.conf.base.exceptions");
  m.attr("SingleLoopbackConnectionError") = cexc.attr("SingleLoopbackConnectionError");
  m.attr("LoopbackConnectionTypeError") = cexc.attr("LoopbackConnectionTypeError");

  g_weakref.bind(m, "weakref");
  g_WeakList.bind(m, "WeakList");
  g_LinkFeature.bind(m, "LinkFeature");
  g_Link.bind(m, "Link");
  g_log_it.bind(m, "log_it");
  g_DuplicateInterfaceConnectionError.bind(m, "DuplicateInterfaceConnectionError");
  g_LinkError.bind(m, "LinkError");
  g_SingleLoopbackConnectionError.bind(m, "SingleLoopbackConnectionError");
  g_LoopbackConnectionTypeError.bind(m, "LoopbackConnectionTypeError");
  return framework_link;
}

// The Link class (total ordering, C hash slot, logged members).
py::object add_link(py::module_& m, py::handle framework_link) {
  // Base stands before the framework link, so super() calls starting from this class reach Base
  // first.
  oc::Class link(m, "Link", py::make_tuple(m.attr("Base"), framework_link),
                 "A link between configuration interfaces, carrying link features; also a "
                 "framework link.\n\nIt holds its interfaces weakly (each names the link in its "
                 "`link`) and its features strongly.");
  link.set("_name", py::none())
      .set("_testbed", py::none())
      .set("aliases", py::none())
      .set("features", py::none())
      .set("interfaces", py::none())
      .set("obj_state", py::str("active"))
      .def<link_init>("__init__", "name, features=(), interfaces=(), **kwargs")
      .def_property<link_get_name, link_set_name>("name", "The link name.")
      .def_property<link_devices>("devices", "The distinct devices of the link's interfaces.")
      .def<link_testbed>("testbed", "",
                         "The testbed of the link (found through its interfaces' devices and "
                         "then remembered weakly), or None.")
      .def<link_connect_interface>("connect_interface", "interface",
                                   "Connect `interface` to the link.")
      .def<link_disconnect_interface>("disconnect_interface", "interface",
                                      "Disconnect `interface` from the link.")
      .def<link_find_interfaces>(
          "find_interfaces",
          "*rs, iterable=None, count=None, cls=None, obj_state='active', **kwargs",
          "The interfaces of the link that meet the requirements and filters.")
      .def<link_add_feature>("add_feature", "feature", "Attach a link feature.")
      .def<link_remove_feature>("remove_feature", "feature", "Detach a link feature.")
      .def<link_find_features>(
          "find_features",
          "*rs, iterable=None, count=None, cls=orvane.conf.base.base.LinkFeature, **kwargs",
          "The features of the link that meet the requirements and filters.",
          {{"orvane.conf.base.base.LinkFeature", m.attr("LinkFeature")}})
      .def<link_lt>("__lt__", "other")
      .def<link_hash>("__hash__", "");
  py::object link_cls = link.create();
  topo::wrap_members(link_cls, g_log_it(), kLinkLogged);
  // The entry is taken from the class's own dictionary, which gives the stored object itself
  // without going through attribute binding.
  topo::query_signature(oc::getattr(link_cls, OC_STR("__dict__"))["find_features"],
                        m.attr("LinkFeature"), false);
  // total_ordering builds the comparison operators that neither the class nor its bases define,
  // working from those that exist, such as `__lt__`. It returns the same class object.
  link_cls = m.attr("total_ordering")(link_cls);
  // hash(link) thus calls the C function directly, while `__hash__` wraps that same function, so
  // the two agree.
  oc::set_slot(link_cls, Py_tp_hash, (void*)link_hash_slot);
  g_link_cls = link_cls.inc_ref().ptr();
  // g_Link is bound by name, so from here on link_lt tests against this class and no longer the
  // framework one.
  m.attr("Link") = link_cls;
  return link_cls;
}

// LoopbackLink, VirtualLink and EmulatedLink.
void add_link_kinds(py::module_& m, py::handle link_cls) {
  oc::Class loopback(m, "LoopbackLink", py::make_tuple(link_cls),
                     "The soft link of a loopback interface: one loopback interface at most.");
  loopback.def<loopback_init>("__init__", "name, interfaces=None, **kwargs")
      .def<loopback_connect_interface>("connect_interface", "interface",
                                       "Connect a loopback interface to the empty link.");
  py::object loopback_cls = loopback.finish();
  topo::wrap_members(loopback_cls, g_log_it(), kLoopbackLogged);
  g_loopback_cls = loopback_cls.inc_ref().ptr();

  // This kind and the next add no members; they behave like Link and differ by type alone, which
  // isinstance checks can use.
  oc::Class(m, "VirtualLink", py::make_tuple(link_cls),
            "A non-physical, indirect connection between interfaces that a protocol defines.")
      .finish();
  oc::Class(m, "EmulatedLink", py::make_tuple(link_cls),
            "A non-physical connection between interfaces of physical and emulated devices.")
      .finish();
}

}  // namespace

OC_MODULE(link, m) {
  py::object framework_link = bind_names(m);
  py::object link_cls = add_link(m, framework_link);
  add_link_kinds(m, link_cls);
}
