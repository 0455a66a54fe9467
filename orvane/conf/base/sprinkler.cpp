// orvane.conf.base.sprinkler: free interface names, MAC addresses derived
// from IP addresses, and IPv4/IPv6 network and host generators.
#include <oc/oc.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace py = pybind11;

namespace {

// These are bound to module attributes in bind_names. wrap_methods calls g_log_it while the
// classes are still being set up, so the binding has to come first.
oc::Global g_ip_address, g_ip_network, g_IPv4Interface, g_IPv6Interface, g_EUI, g_log_it,
    g_mac_dotted;
PyObject* g_IPv4Address = nullptr;  // the stdlib class: decides the MAC rules' family
PyObject* g_IPv6Address = nullptr;
// the stdlib address classes' own is_multicast and __format__, as imported
PyObject* g_stock[2][2] = {{nullptr, nullptr}, {nullptr, nullptr}};
// Both are strong references taken once during module setup. make_networks and utils_init use them
// without a null check.
PyObject* g_iter_type = nullptr;
PyObject* g_ip_utils_cls = nullptr;

// format(x, ''), as "{}".format(x) renders a field
py::object plain(py::handle x) {
  return oc::steal(PyObject_Format(x.ptr(), OC_STR("")));
}

// An exact stdlib address whose class still has its own `attr` (0:
// is_multicast, 1: __format__): its result is known without calling it.
bool stock_address(py::handle addr, int attr, bool* v4 = nullptr) {
  PyObject* tp = (PyObject*)Py_TYPE(addr.ptr());
  // The family number doubles as the first index of g_stock, so 0 must stay IPv4 and 1 IPv6 here
  // and in bind_names.
  int family = tp == g_IPv4Address ? 0 : tp == g_IPv6Address ? 1 : -1;
  if (family < 0) return false;
  if (v4) *v4 = family == 0;
  // Looked up on the class, a property or a plain function comes back as the same object each
  // time, so comparing pointers shows whether it has been replaced since import.
  py::object now = oc::getattr(tp, attr ? OC_STR("__format__") : OC_STR("is_multicast"));
  return now.ptr() == g_stock[family][attr];
}

// format(x, ''); a stdlib address formats as its str
py::object field(py::handle x) {
  if (stock_address(x, 1)) return oc::steal(PyObject_Str(x.ptr()));
  return plain(x);
}

// "{a}/{b}".format(a=a, b=b)
py::object slashed(py::handle a, py::handle b) {
  py::object left = field(a), right = plain(b);
  py::object t = oc::steal(PyUnicode_Concat(left.ptr(), OC_STR("/")));
  return oc::steal(PyUnicode_Concat(t.ptr(), right.ptr()));
}

// ------------------------------------------------------------ InterfaceName

py::object name_generate(py::handle, oc::Args& a) {
  // Tries the numbers in the order given and returns the first name the device does not hold yet.
  // With name "Vlan" and numbers 0, 1, 2, a device holding Vlan0 and Vlan1 gets "Vlan2". The name
  // is not reserved, so a second call before the interface is added can return it again.
  py::handle device = a[0], name = a[1];
  py::object stem = plain(name);
  py::object it = oc::steal(PyObject_GetIter(a[2].ptr()));
  while (PyObject* raw = PyIter_Next(it.ptr())) {
    py::object number = oc::steal(raw);
    oc::poll_signals();
    py::object text = plain(number);
    py::object candidate = oc::steal(PyUnicode_Concat(stem.ptr(), text.ptr()));
    // Read again for each candidate, so interfaces added while a lazy iterable runs are taken into
    // account.
    py::object interfaces = oc::getattr(device, OC_STR("interfaces"));
    if (!oc::check(PySequence_Contains(interfaces.ptr(), candidate.ptr()))) return candidate;
  }
  // PyIter_Next returns null both at the end and on an error. Without this test a failing iterable
  // would be reported as having no free name.
  if (PyErr_Occurred()) throw py::error_already_set();
  py::object dev_name = oc::getattr(device, OC_STR("name"));
  py::object msg = py::str("No name available for {name} on {device}")
                       .attr("format")(py::arg("name") = name, py::arg("device") = dev_name);
  oc::raise_arg(PyExc_ValueError, msg);
}

// Goes through the class attribute, so a `_generate` overridden in a subclass takes effect. The
// arguments are passed by keyword, so an override must keep the names device, name and iterable.
py::object call_generate(py::handle cls, oc::Args& a) {
  py::object generate = oc::getattr(cls, OC_STR("_generate"));
  return generate(py::arg("device") = a[0], py::arg("name") = a[1], py::arg("iterable") = a[2]);
}
// This function and the next two have the same body; what sets them apart is the default range
// each gets in add_interface_name.
py::object name_loopback(py::handle cls, oc::Args& a) { return call_generate(cls, a); }
py::object name_vlan(py::handle cls, oc::Args& a) { return call_generate(cls, a); }
py::object name_port_channel(py::handle cls, oc::Args& a) { return call_generate(cls, a); }

// ------------------------------------------------------------------ IpUtils

py::object utils_init(py::handle self, oc::Args& a) {
  // super() is given the fixed class, not the type of self. With the latter, an instance of a
  // subclass would find this same __init__ again and recurse without end.
  py::object sup = oc::steal(PyObject_CallFunctionObjArgs((PyObject*)&PySuper_Type,
                                                          g_ip_utils_cls, self.ptr(), nullptr));
  py::object init = oc::getattr(sup, OC_STR("__init__"));
  oc::steal(PyObject_Call(init.ptr(), a.varargs().ptr(), a.varkw().ptr()));
  return py::none();
}

// Turns the address into an integer and builds a 48-bit MAC from its low bits, with one layout for
// each mix of IPv4 or IPv6 and unicast or multicast.
py::object utils_ip_to_mac(py::handle, oc::Args& a) {
  py::object addr = oc::call(g_ip_address(), {a[0]});
  // An instance test, so a subclass of IPv4Address gets the IPv4 layout too, although
  // stock_address turns it away below.
  bool v4 = oc::isinstance(addr, g_IPv4Address);
  py::object n = oc::steal(PyNumber_Long(addr.ptr()));
  // only bits 0 to 55 are ever used: the low 64 bits do
  std::uint64_t low = PyLong_AsUnsignedLongLongMask(n.ptr());
  // All ones is also a valid result, as for an IPv6 address ending in ffff:ffff:ffff:ffff, so the
  // value alone does not prove an error.
  if (low == (std::uint64_t)-1 && PyErr_Occurred()) throw py::error_already_set();
  bool multicast;
  bool stock_v4 = false;
  if (stock_address(addr, 0, &stock_v4)) {
    // 224.0.0.0/4 and ff00::/8: the stdlib's own test
    if (stock_v4) {
      multicast = (low >> 28) == 0xE;
    } else {
      // The first byte of the 128 bits is already lost from `low`, so the full integer is shifted.
      // For ff02::1 this leaves 0xFF.
      py::object top = oc::steal(PyNumber_Rshift(n.ptr(), py::int_(120).ptr()));
      multicast = PyLong_AsLong(top.ptr()) == 0xFF;
    }
  } else {
    // For a subclass, or a class whose attribute was replaced, the object itself has to be asked.
    py::object multicast_attr = oc::getattr(addr, OC_STR("is_multicast"));
    multicast = oc::truth(multicast_attr);
  }
  std::uint64_t mac;
  if (v4) {
    mac = multicast ? (low & 0x7FFFFFull) + 0x01005E000000ull : (low & 0xFFFFFFFFull);
  } else {
    // Multicast puts the low 32 bits after 3333: ff02::1:ff00:1 gives 3333.ff00.0001. Unicast
    // joins bits 0 to 23 with bits 32 to 55 moved down by 8, leaving out bits 24 to 31:
    // 2001:db8::a:b:c:d gives 0a00.0b0c.000d.
    mac = multicast ? (low & 0xFFFFFFFFull) + 0x333300000000ull
                    : (low & 0xFFFFFFull) | ((low >> 8) & 0xFFFFFF000000ull);
  }
  py::object value = oc::steal(PyLong_FromUnsignedLongLong(mac));
  py::object dialect = g_mac_dotted();
  static PyObject* kwnames = oc::kwnames({"dialect"});
  return oc::call(g_EUI(), {value, dialect}, kwnames);
}

// ------------------------------------------------------- network sequence

// The networks after a root network: one group of its address (an octet, or
// an IPv6 group) is stepped at each draw; nothing carries into the group
// before it. State is read from the network at the first draw.
struct NetIter {
  PyObject_HEAD
  PyObject* network;  // the root, until the first draw
  // Null until net_start has run; an owned reference from then until net_clear.
  PyObject* prefix;   // network.prefixlen
  bool v6;
  bool started;
  bool done;
  // Set while a draw is in progress, since a draw calls Python code that could draw from the same
  // iterator.
  bool running;
  // Held by pointer because PyObject_GC_New runs no C++ constructors; make_networks allocates both
  // vectors and net_dealloc deletes them.
  std::vector<long>* groups;
  std::vector<std::string>* texts;  // the groups' own text (kept unless stepped)
  int stepped;                      // index of the stepped group
  long step;
  // Exclusive bound for the stepped group, 255 or 65535, so a group with that value is not
  // produced.
  long limit;
  long passes;  // passes left
};

int net_traverse(PyObject* o, visitproc visit, void* arg) {
  auto* it = (NetIter*)o;
  // An instance of a heap type owns a reference to its type, which the collector has to see to
  // break cycles through it.
  Py_VISIT(Py_TYPE(o));
  Py_VISIT(it->network);
  Py_VISIT(it->prefix);
  return 0;
}

// Called by the collector, at the end of iteration and from net_dealloc. Py_CLEAR leaves null
// behind, so a repeated call does nothing. The vectors stay, since they hold no Python objects.
int net_clear(PyObject* o) {
  auto* it = (NetIter*)o;
  Py_CLEAR(it->network);
  Py_CLEAR(it->prefix);
  return 0;
}

void net_dealloc(PyObject* o) {
  auto* it = (NetIter*)o;
  // The type is read first because the object's memory is gone after tp_free, and its reference is
  // dropped last because tp_free is still reached through it.
  PyTypeObject* tp = Py_TYPE(o);
  // Untracking comes first, so that the collector cannot visit a half-dismantled object.
  PyObject_GC_UnTrack(o);
  net_clear(o);
  delete it->groups;
  delete it->texts;
  tp->tp_free(o);
  Py_DECREF(tp);
}

// Empty pieces are kept: "a::b" split at ':' gives "a", "" and "b", and an empty string gives one
// empty piece.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string::size_type start = 0;
  for (;;) {
    auto pos = s.find(sep, start);
    out.push_back(s.substr(start, pos == std::string::npos ? std::string::npos : pos - start));
    if (pos == std::string::npos) return out;
    start = pos + 1;
  }
}

// int(text, base), with int()'s own errors
long group_value(const std::string& text, int base) {
  py::object s = oc::steal(PyUnicode_FromStringAndSize(text.data(), (Py_ssize_t)text.size()));
  py::object v = oc::steal(PyLong_FromUnicodeObject(s.ptr(), base));
  long r = PyLong_AsLong(v.ptr());
  if (r == -1 && PyErr_Occurred()) throw py::error_already_set();
  return r;
}

std::vector<std::string> address_groups(py::handle addr, bool v6) {
  // The exploded IPv6 form has eight groups of four digits, so group positions in mask and address
  // line up. The compressed form may hold "::", which would shift them.
  py::object text = oc::getattr(addr, v6 ? OC_STR("exploded") : OC_STR("compressed"));
  std::string s = py::str(text);
  return split(s, v6 ? ':' : '.');
}

// Finds which group to step, by how much and how often. As this runs at the first draw, the errors
// for a /0 or full-length mask come from that draw and not from the call to `_networks`.
void net_start(NetIter* it) {
  py::handle network(it->network);
  const bool v6 = it->v6;
  const long full = v6 ? 65535 : 255;
  std::vector<std::string> mask = address_groups(oc::getattr(network, OC_STR("netmask")), v6);
  std::vector<std::string> addr =
      address_groups(oc::getattr(network, OC_STR("network_address")), v6);
  it->prefix = oc::getattr(network, OC_STR("prefixlen")).release().ptr();
  std::vector<long> mask_v;
  for (const std::string& t : mask) mask_v.push_back(group_value(t, v6 ? 16 : 10));
  for (const std::string& t : addr) it->groups->push_back(group_value(t, v6 ? 16 : 10));
  *it->texts = addr;

  std::size_t count = 0;
  long diff = 0;
  bool cidr = false;
  for (long v : mask_v) {
    if (v > 0 && v < full) {
      diff = full + 1 - v;
      cidr = true;
      break;
    }
    ++count;
  }
  if (cidr) {
    // passes over range(0, full, diff); IPv6 also adds its subnet correction
    // of 1 after diff (full - v): each pass adds full + 1 - v in both families
    long range_step = v6 ? full - mask_v[count] : diff;
    it->stepped = (int)count;
    it->step = diff;
    it->passes = (full + range_step - 1) / range_step;
  } else {
    count = 0;
    for (long v : mask_v) {
      if (v == 0) break;
      ++count;
    }
    bool full_length = v6 ? mask.back() == "ffff" : mask_v.back() == full;
    if (full_length) {
      oc::raise(PyExc_ValueError, v6 ? "Subnet mask cannot be /128 for ipv6 network"
                                     : "Subnet mask cannot be /32 for network");
    }
    // With a /0 there is no covered group, and the index below would become -1.
    if (count == 0) {
      oc::raise(PyExc_ValueError, v6 ? "Subnet mask cannot be /0 for ipv6 network"
                                     : "Subnet mask cannot be /0 for network");
    }
    it->stepped = (int)count - 1;
    it->step = 1;
    it->passes = full;
  }
  it->limit = full;
  // Mask and address are split separately, so the index found in the mask is checked against the
  // address. The cast turns a negative index into a huge one, which fails as well.
  if ((std::size_t)it->stepped >= it->groups->size())
    oc::raise(PyExc_IndexError, "list index out of range");
}

py::object net_make(NetIter* it) {
  std::string text;
  const auto& groups = *it->groups;
  for (std::size_t i = 0; i < groups.size(); ++i) {
    if (i) text += it->v6 ? ':' : '.';
    if (it->v6 && (int)i != it->stepped) {
      text += (*it->texts)[i];  // unstepped IPv6 groups keep their four digits
    } else {
      // A 64-bit long takes at most 20 characters with its sign, plus the terminator.
      char buf[32];
      std::snprintf(buf, sizeof buf, it->v6 ? "%lx" : "%ld", groups[i]);
      text += buf;
    }
  }
  py::object net_text =
      oc::steal(PyUnicode_FromStringAndSize(text.data(), (Py_ssize_t)text.size()));
  return oc::call(g_ip_network(), {slashed(net_text, it->prefix)});
}

PyObject* net_step(NetIter* it) {
  if (!it->started) {
    it->started = true;
    net_start(it);
  }
  // The reference stays valid through net_make, which does not change the vector; `running` keeps
  // a nested draw from getting here.
  long& g = (*it->groups)[it->stepped];
  while (it->passes > 0 && g < it->limit) {
    --it->passes;
    g += it->step;
    if (g < it->limit) return net_make(it).release().ptr();
  }
  return nullptr;  // exhausted: the group only grows, later passes yield nothing
}

PyObject* net_next(PyObject* self) {
  auto* it = (NetIter*)self;
  if (it->done) return nullptr;
  // The nested draw fails without setting `done`, so the outer draw can still finish normally.
  if (it->running) {
    PyErr_SetString(PyExc_ValueError, "generator already executing");
    return nullptr;
  }
  it->running = true;
  PyObject* r = nullptr;
  try {
    // C++ exceptions must not pass into the interpreter's C code, so they are turned into a Python
    // error here.
    r = net_step(it);
  } catch (...) {
    oc::translate_current_exception();
  }
  it->running = false;
  // Null without an error set means the end of iteration. Exhaustion and failure both finish the
  // iterator for good, as with a Python generator, and its references are released at once.
  if (!r) {
    it->done = true;
    net_clear(self);
  }
  return r;
}

PyType_Slot net_slots[] = {
    {Py_tp_iter, (void*)PyObject_SelfIter},
    {Py_tp_iternext, (void*)net_next},
    {Py_tp_traverse, (void*)net_traverse},
    {Py_tp_clear, (void*)net_clear},
    {Py_tp_dealloc, (void*)net_dealloc},
    {Py_tp_doc, (void*)"The networks after a root network, computed one per draw."},
    {0, nullptr},
};
PyType_Spec net_spec = {"orvane.conf.base.sprinkler.network_iterator", sizeof(NetIter), 0,
                        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, net_slots};

py::object make_networks(py::handle network, bool v6) {
  auto* it = PyObject_GC_New(NetIter, (PyTypeObject*)g_iter_type);
  if (!it) throw py::error_already_set();
  // PyObject_GC_New leaves the fields below the header unset. All of them are filled before
  // tracking starts, since net_traverse would otherwise follow stray pointers.
  it->network = Py_NewRef(network.ptr());
  it->prefix = nullptr;
  it->v6 = v6;
  it->started = it->done = it->running = false;
  it->groups = new std::vector<long>();
  it->texts = new std::vector<std::string>();
  it->stepped = 0;
  it->step = it->limit = it->passes = 0;
  PyObject_GC_Track((PyObject*)it);
  return oc::steal((PyObject*)it);
}

// ------------------------------------------------------------- Ip / Ipv6

py::object gen_init(py::handle self, oc::Args& a) {
  oc::setattr(self, OC_STR("_root_network"), a[0]);
  oc::setattr(self, OC_STR("_root_mask"), a[1]);
  // reset reads the two roots, so they are stored first. Looking it up on self lets a subclass
  // version run.
  oc::getattr(self, OC_STR("reset"))();
  return py::none();
}

// next(it): the next item, StopIteration at the end
py::object next_of(py::handle it) {
  // PyIter_Next expects a real iterator and does not check for one; `hosts` and `_generator` are
  // ordinary attributes that can be set to something else.
  if (!PyIter_Check(it.ptr())) {
    PyErr_Format(PyExc_TypeError, "'%.200s' object is not an iterator", Py_TYPE(it.ptr())->tp_name);
    throw py::error_already_set();
  }
  PyObject* raw = PyIter_Next(it.ptr());
  if (!raw) {
    // PyIter_Next swallows StopIteration and just returns null, so the exception is raised anew
    // for the Python caller.
    if (!PyErr_Occurred()) PyErr_SetNone(PyExc_StopIteration);
    throw py::error_already_set();
  }
  return oc::steal(raw);
}

// hosts() of a full-length network is a list of its one address: iterate it
void take_network(py::handle self, py::handle network) {
  py::object listed = oc::getattr(network, OC_STR("hosts"))();
  // The iterator is made before either attribute is set, so if hosts() fails, the old network and
  // its hosts stay together.
  py::object hosts = oc::steal(PyObject_GetIter(listed.ptr()));
  oc::setattr(self, OC_STR("network"), network);
  oc::setattr(self, OC_STR("hosts"), hosts);
}

// Rewinds to the root network, with its hosts starting over from the first one.
py::object gen_reset(py::handle self, oc::Args&) {
  py::object text =
      slashed(oc::getattr(self, OC_STR("_root_network")), oc::getattr(self, OC_STR("_root_mask")));
  py::object network = oc::call(g_ip_network(), {text});
  take_network(self, network);
  oc::setattr(self, OC_STR("_generator"), oc::getattr(self, OC_STR("_networks"))(network));
  return py::none();
}

py::object gen_next_network(py::handle self, oc::Args&) {
  // At the end next_of throws before take_network is called, so the last network and its hosts
  // stay in place.
  take_network(self, next_of(oc::getattr(self, OC_STR("_generator"))));
  return py::none();
}

template <bool V6>
py::object gen_next_ip(py::handle self, oc::Args&) {
  py::object ip = next_of(oc::getattr(self, OC_STR("hosts")));
  py::object prefix = oc::getattr(oc::getattr(self, OC_STR("network")), OC_STR("prefixlen"));
  return oc::call((V6 ? g_IPv6Interface : g_IPv4Interface)(), {slashed(ip, prefix)});
}

template <bool V6>
py::object gen_networks(py::handle, oc::Args& a) {
  return make_networks(a[0], V6);
}

// hex1 + sign * hex2, as hex(int(hex1, 16) + sign * int(hex2, 16))
py::object hex_combine(py::handle x, py::handle y, bool add) {
  // int() with base 16 takes text with or without "0x". The result carries the prefix, and the
  // sign if negative: adding "ff" and "1" gives "0x100", and "1" minus "f" gives "-0xe".
  py::object base = py::int_(16);
  py::object a = oc::steal(PyObject_CallFunctionObjArgs((PyObject*)&PyLong_Type, x.ptr(),
                                                        base.ptr(), nullptr));
  py::object b = oc::steal(PyObject_CallFunctionObjArgs((PyObject*)&PyLong_Type, y.ptr(),
                                                        base.ptr(), nullptr));
  py::object r =
      oc::steal(add ? PyNumber_Add(a.ptr(), b.ptr()) : PyNumber_Subtract(a.ptr(), b.ptr()));
  return oc::steal(PyNumber_ToBase(r.ptr(), 16));
}
py::object v6_add_hex(py::handle, oc::Args& a) { return hex_combine(a[0], a[1], true); }
py::object v6_diff_hex(py::handle, oc::Args& a) { return hex_combine(a[0], a[1], false); }

constexpr const char* kLogged[] = {"reset", "next_network", "next_ip"};

void wrap_methods(py::handle cls) {
  // Taken from the class's own dictionary, which holds the functions as stored. A name in kLogged
  // that the class does not define itself raises KeyError.
  py::object dict = oc::getattr(cls, OC_STR("__dict__"));
  for (const char* name : kLogged) {
    py::object fn = oc::steal(PyObject_GetItem(dict.ptr(), oc::intern(name)));
    oc::setattr(cls, name, g_log_it()(fn));
  }
}

// The module's imports, the names it reads at each use, the dotted MAC dialect and the network
// iterator type.
void bind_names(py::module_& m) {
  m.doc() = "Free interface names, MAC addresses from IP addresses, network and host generators";
  py::module_ ipaddress = py::module_::import("ipaddress");
  m.attr("ip_address") = ipaddress.attr("ip_address");
  m.attr("ip_network") = ipaddress.attr("ip_network");
  m.attr("IPv4Interface") = ipaddress.attr("IPv4Interface");
  m.attr("IPv6Interface") = ipaddress.attr("IPv6Interface");
  m.attr("EUI") = oc::import_attr("netaddr", "EUI");
  m.attr("log_it") = oc::import_attr("orvane.conf.base.decorator", "log_it");
  // These are held apart from the module attributes, so replacing a name in the module does not
  // change how families are told apart.
  g_IPv4Address = py::object(ipaddress.attr("IPv4Address")).release().ptr();
  g_IPv6Address = py::object(ipaddress.attr("IPv6Address")).release().ptr();
  for (int family = 0; family < 2; ++family) {
    PyObject* cls = family ? g_IPv6Address : g_IPv4Address;
    // Kept as strong references: were the original freed, a new object could take its address and
    // pass the pointer test in stock_address.
    g_stock[family][0] = oc::check(PyObject_GetAttrString(cls, "is_multicast"));
    g_stock[family][1] = oc::check(PyObject_GetAttrString(cls, "__format__"));
  }
  g_ip_address.bind(m, "ip_address");
  g_ip_network.bind(m, "ip_network");
  g_IPv4Interface.bind(m, "IPv4Interface");
  g_IPv6Interface.bind(m, "IPv6Interface");
  g_EUI.bind(m, "EUI");
  g_log_it.bind(m, "log_it");

  // the dotted MAC text: three groups of four lower-case hexadecimal digits
  py::dict dialect;
  dialect["__module__"] = m.attr("__name__");
  dialect["__doc__"] =
      py::str("A MAC address text of three dot-separated groups of four hexadecimal digits.");
  dialect["word_size"] = 16;
  dialect["num_words"] = 3;
  dialect["max_word"] = 0xFFFF;
  dialect["word_sep"] = ".";
  // Pads each 16-bit word to four digits, so 0xa01 is written "0a01". Three such words make up the
  // 48 bits.
  dialect["word_fmt"] = "%.4x";
  dialect["word_base"] = 16;
  py::object eui48 = oc::import_attr("netaddr", "mac_eui48");
  m.attr("mac_dotted") = oc::borrow((PyObject*)&PyType_Type)(
      "mac_dotted", py::make_tuple(eui48), dialect);
  g_mac_dotted.bind(m, "mac_dotted");

  g_iter_type = oc::check(PyType_FromModuleAndSpec(m.ptr(), &net_spec, nullptr));
}

// InterfaceName, whose default number ranges are module attributes.
void add_interface_name(py::module_& m) {
  // default numbers, made once and shared by every call (lazy, re-iterable)
  py::object range = oc::borrow((PyObject*)&PyRange_Type);
  // The upper bounds are exclusive: loopbacks run to 1023, VLANs to 4094 and port channels to
  // 4096.
  m.attr("_LOOPBACK_NUMBERS") = range(0, 1024);
  m.attr("_VLAN_NUMBERS") = range(0, 4095);
  m.attr("_PORT_CHANNEL_NUMBERS") = range(0, 4097);

  // the range defaults are no literals: the three carry a real signature
  const char* const defaults[][3] = {
      {"loopback", "orvane.conf.base.sprinkler._LOOPBACK_NUMBERS", "_LOOPBACK_NUMBERS"},
      {"vlan", "orvane.conf.base.sprinkler._VLAN_NUMBERS", "_VLAN_NUMBERS"},
      {"port_channel", "orvane.conf.base.sprinkler._PORT_CHANNEL_NUMBERS",
       "_PORT_CHANNEL_NUMBERS"}};
  // Holds the signature texts for the whole function, since c_str() pointers into them are passed
  // both to the definitions and to the signing loop.
  std::string params[3];
  for (int i = 0; i < 3; ++i) params[i] = std::string("device, name, iterable=") + defaults[i][1];
  py::object numbers[3] = {m.attr(defaults[0][2]), m.attr(defaults[1][2]), m.attr(defaults[2][2])};
  oc::Class names(m, "InterfaceName");
  names
      .def_classmethod<name_loopback>("loopback", params[0].c_str(), nullptr,
                                      {{defaults[0][1], numbers[0]}})
      .def_classmethod<name_vlan>("vlan", params[1].c_str(), nullptr,
                                  {{defaults[1][1], numbers[1]}})
      .def_classmethod<name_port_channel>("port_channel", params[2].c_str(), nullptr,
                                          {{defaults[2][1], numbers[2]}})
      .def_classmethod<name_generate>("_generate", "device, name, iterable");
  py::object names_cls = names.finish();
  for (int i = 0; i < 3; ++i) {
    oc::sign_classmethod(names_cls, defaults[i][0], params[i].c_str(),
                         {{defaults[i][1], numbers[i]}});
  }
}

// IpUtils and the network and host generators Ip and Ipv6.
void add_generators(py::module_& m) {
  oc::Class utils(m, "IpUtils");
  utils.def<utils_init>("__init__", "*args, **kwargs")
      .def_classmethod<utils_ip_to_mac>("ip_to_mac", "host_addr");
  g_ip_utils_cls = utils.finish().inc_ref().ptr();

  oc::Class ip(m, "Ip");
  ip.def<gen_init>("__init__", "network='1.1.1.0', mask='24'")
      .def<gen_networks<false>>("_networks", "network")
      .def<gen_reset>("reset", "")
      .def<gen_next_network>("next_network", "")
      .def<gen_next_ip<false>>("next_ip", "");
  // Wrapping needs the finished class, because it replaces entries already in the class
  // dictionary.
  wrap_methods(ip.finish());

  // Initialisation, reset and next_network are shared with Ip. The network stepping and the
  // interface type depend on the family and use the V6 variants.
  oc::Class ip6(m, "Ipv6");
  ip6.def<gen_init, 1>("__init__", "network='1::0', mask='64'")
      .def<gen_networks<true>>("_networks", "network")
      .set("add_hex", oc::function<v6_add_hex>("add_hex", "hex1, hex2", nullptr, "Ipv6.add_hex",
                                               py::handle(), "orvane.conf.base.sprinkler"))
      .set("diff_hex", oc::function<v6_diff_hex>("diff_hex", "hex1, hex2", nullptr, "Ipv6.diff_hex",
                                                 py::handle(), "orvane.conf.base.sprinkler"))
      .def<gen_reset, 1>("reset", "")
      .def<gen_next_network, 1>("next_network", "")
      .def<gen_next_ip<true>>("next_ip", "");
  py::object ip6_cls = ip6.finish();
  wrap_methods(ip6_cls);
  // These two exist on Ipv6 alone, so they are wrapped here and not through kLogged, which serves
  // both classes.
  for (const char* name : {"add_hex", "diff_hex"}) {
    py::object fn = oc::getattr(ip6_cls, oc::intern(name));
    oc::setattr(ip6_cls, name, g_log_it()(fn));
  }
}

}  // namespace

OC_MODULE(sprinkler, m) {
  // Must run first: the generator classes are wrapped with log_it during setup, and drawing
  // networks needs the iterator type.
  bind_names(m);
  add_interface_name(m);
  add_generators(m);
}
