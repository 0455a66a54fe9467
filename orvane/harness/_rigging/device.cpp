// Device connection and disconnection: connect, its per-call worker
// connection_task, and disconnect.
#include "rigging.hpp"

namespace rigging {

namespace {

// The type of a connect call's state: connection_task is bound to one
// instance of it, so its __qualname__ reads "connect.<locals>.connection_task".
PyObject* s_call_type = nullptr;

py::object getitem(py::handle obj, py::handle key) {
  return oc::steal(PyObject_GetItem(obj.ptr(), key.ptr()));
}

void setitem(py::handle obj, py::handle key, py::handle value) {
  oc::check(PyObject_SetItem(obj.ptr(), key.ptr(), value.ptr()));
}

bool contains(py::handle container, py::handle item) {
  return oc::check(PySequence_Contains(container.ptr(), item.ptr())) != 0;
}

// The worker's steps after its device table entry was read.
void connect_one(py::handle state, py::handle dev) {
  py::object section = state.attr("section");
  py::object device = testbed_device(state.attr("testbed"), dev);
  py::object entry = getitem(device_table(section), dev);
  py::object get = entry.attr("get");
  py::object pool_size = get("pool_size", py::none());
  py::object netconf_pool_size = get("netconf_pool_size", py::none());
  py::dict info;
  setitem(state.attr("summary_information"), device, info);

  try {
    g_connect_device()(device, pool_size, netconf_pool_size, info);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    py::object exc = oc::caught(e);
    log_traceback(exc);
    setitem(state.attr("errored_message"), dev, exc);
    return;
  }

  py::str empty("");
  log_info(empty);
  log_info(g_banner()(fmt("Identifying device '{d}' management interface",
                          py::arg("d") = device.attr("name"))));
  py::setattr(device, "management_interface", py::none());

  py::object connections = device.attr("connections");
  for (py::handle name : connections) {
    py::object settings = getitem(connections, name);
    if (!contains(settings, OC_STR("ip"))) continue;
    py::object ip = getitem(settings, py::handle(OC_STR("ip")));
    device.attr("learn_management")(ip.attr("exploded"));
    py::object found = device.attr("management_interface");
    if (truth(found)) {
      log_info(empty);
      log_info(fmt("Device '{d}' management interface is '{m}'", py::arg("d") = device.attr("name"),
                   py::arg("m") = found));
      return;
    }
  }
  log_info(empty);
  log_info(fmt("Device '{d}' does not have a management interface configured which could be found",
               py::arg("d") = device.attr("name")));
}

// connect.<locals>.connection_task(dev). An exception it does not catch is
// logged with its traceback before it leaves the worker.
py::object connection_task(py::handle state, oc::Args& a) {
  try {
    connect_one(state, a[0]);
  } catch (py::error_already_set& e) {
    log_traceback(oc::caught(e));
    oc::reraise(e);
  }
  return py::none();
}

// with <manager> as x: body(x)
template <class F>
void with_block(py::handle manager, F&& body) {
  py::object type = py::reinterpret_borrow<py::object>((PyObject*)Py_TYPE(manager.ptr()));
  py::object exit = type.attr("__exit__");
  py::object entered = type.attr("__enter__")(manager);
  try {
    body(entered);
  } catch (py::error_already_set& e) {
    py::object exc = oc::caught(e);
    py::object suppress;
    {
      HandledException handled(exc);
      suppress = exit(manager, py::type::handle_of(exc), exc, exc.attr("__traceback__"));
    }
    if (!truth(suppress)) oc::reraise(e);
    return;
  }
  exit(manager, py::none(), py::none(), py::none());
}

// The box of a call in which `key` failed first.
void report_failure(py::handle section, py::handle table, py::handle summary, py::handle key,
                    py::handle exc) {
  py::list others = py::reinterpret_steal<py::list>(oc::check(PySequence_List(table.ptr())));
  others.attr("remove")(key);
  summary.attr("summarize_section")(
      py::arg("message") = fmt("Failed to establish connection, {e}. Scroll up for tracebacks.",
                               py::arg("e") = exc),
      py::arg("level") = "error", py::arg("device") = key);
  if (PyList_GET_SIZE(others.ptr()) > 0) {
    summary.attr("add_message")(fmt("* Summary for devices: '{}'", py::str(", ").attr("join")(others)));
    summary.attr("add_sep_line")();
    summary.attr("summarize_section")(
        py::arg("message") = fmt("Didn't try to establish connection due to failure in "
                                 "establishing connection with one of the required devices '{d}'",
                                 py::arg("d") = key));
  }
  summary.attr("print")();
  log_devices_pointer();
  py::list goto_cleanup;
  goto_cleanup.append(py::str("common_cleanup"));
  section.attr("errored")(
      fmt("Failed to establish connection to {dev}. Please check summary table for details",
          py::arg("dev") = key),
      py::arg("goto") = goto_cleanup);
}

}  // namespace

// ---------------------------------------------------------------- connect

py::object connect(py::handle, oc::Args& a) {
  py::handle section = a[0], testbed = a[1], parallel = a[3];
  py::object table = device_table(section);

  py::list names, keys;
  for (py::handle key : table) {
    py::object device = testbed_device(testbed, key);
    if (skip_excluded_device(device)) continue;
    names.append(device.attr("name"));
    keys.append(key);
  }
  log_info(fmt("Connect to all the devices described in the 'Mapping Datafile' and 'Testbed "
               "file': {devs}",
               py::arg("devs") = py::str(", ").attr("join")(names)));
  log_info(fmt("For more information visit Orvane connection section documentation: "
               "{url}/harness/user/gettingstarted.html#set-up\n",
               py::arg("url") = section.attr("parent").attr("url")));

  py::dict summary_information, errored_message;
  py::object state = oc::steal(PyObject_CallNoArgs(s_call_type));
  py::setattr(state, "section", section);
  py::setattr(state, "testbed", testbed);
  py::setattr(state, "summary_information", summary_information);
  py::setattr(state, "errored_message", errored_message);
  py::object task = oc::function<connection_task>("connection_task", "dev", nullptr,
                                                  "connect.<locals>.connection_task", state,
                                                  MODULE_NAME);

  Py_ssize_t n = PyList_GET_SIZE(keys.ptr());
  if (n > 0) {
    if (truth(parallel)) {
      py::object pool = g_ThreadPoolExecutor()(py::arg("max_workers") = n);
      with_block(pool, [&](py::handle executor) { executor.attr("map")(task, keys); });
    } else {
      for (Py_ssize_t i = 0; i < n; ++i) task(keys[i]);
    }
  }
  log_info(py::str("\n"));

  py::object summary = g_Summary()("Connection Summary", 150);
  if (PyDict_GET_SIZE(errored_message.ptr()) > 0) {
    py::list first = py::reinterpret_steal<py::list>(oc::check(PyDict_Items(errored_message.ptr())));
    py::tuple item = first[0];
    report_failure(section, table, summary, item[0], item[1]);
    return py::none();
  }

  for (py::handle key : sorted_keys(table)) {
    py::object device = testbed_device(testbed, key);
    PyObject* found = PyDict_GetItemWithError(summary_information.ptr(), device.ptr());
    if (!found) {
      if (PyErr_Occurred()) throw py::error_already_set();
      summary.attr("summarize_section")(
          py::arg("message") = "Connection to this device has not been established - This is expected",
          py::arg("device") = device.attr("name"));
      continue;
    }
    py::object info = oc::borrow(found);
    if (!contains(info, OC_STR("connected"))) {
      oc::raise_arg(PyExc_Exception, fmt("Connection to '{d}' is not successfull", py::arg("d") = key));
    }
    py::object connected = getitem(info, py::handle(OC_STR("connected")));
    for (py::handle triple : connected) {
      py::tuple parts = py::reinterpret_steal<py::tuple>(oc::check(PySequence_Tuple(triple.ptr())));
      if (PyTuple_GET_SIZE(parts.ptr()) != 3) {
        oc::raise(PyExc_ValueError,
                  PyTuple_GET_SIZE(parts.ptr()) > 3
                      ? "too many values to unpack (expected 3)"
                      : "not enough values to unpack (expected 3, got " +
                            std::to_string(PyTuple_GET_SIZE(parts.ptr())) + ")");
      }
      py::object message = fmt("Connected with alias '{a}' using connection '{v}'",
                               py::arg("a") = parts[0], py::arg("v") = parts[1]);
      if (!parts[2].is_none()) {
        py::object pool = fmt(" with '{p}' connection pool", py::arg("p") = parts[2]);
        message = oc::steal(PyNumber_InPlaceAdd(message.ptr(), pool.ptr()));
      }
      summary.attr("summarize_section")(py::arg("message") = message,
                                        py::arg("device") = device.attr("name"));
    }
  }
  summary.attr("print")();
  log_devices_pointer();
  return py::none();
}

// ---------------------------------------------------------------- disconnect

namespace {

// the connection kinds closed, in this order
constexpr const char* KINDS[] = {"cli", "yang", "rest", "xml", "web", "restconf", "netconf", "gnmi"};

}  // namespace

py::object disconnect(py::handle, oc::Args& a) {
  py::handle section = a[0], testbed = a[1];
  py::object table = device_table(section);
  py::dict summary_information;

  for (py::handle key : sorted_keys(table)) {
    py::object device = testbed_device(testbed, key);
    py::list closed;
    py::dict entry;
    entry["alias"] = closed;
    setitem(summary_information, device, entry);
    if (skip_excluded_device(device)) continue;
    py::object mapping = device.attr("mapping");
    for (const char* kind_text : KINDS) {
      py::str kind(kind_text);
      if (!contains(mapping, kind)) continue;
      py::object value = getitem(mapping, kind);
      py::list both;
      both.append(py::str("a"));
      both.append(py::str("b"));
      bool pair = oc::check(PyObject_RichCompareBool(value.ptr(), both.ptr(), Py_EQ)) != 0;
      try {
        device.attr("disconnect")(py::arg("alias") = pair ? py::object(kind) : value);
      } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        oc::raise_from(
            oc::make_exc(PyExc_ValueError,
                         fmt("'{m}' was provided in the mapping_datafile but does not exists in "
                             "the testbed file",
                             py::arg("m") = kind)),
            oc::caught(e));
      }
      closed.append(kind);
    }
  }

  py::object summary = g_Summary()("Disconnection Summary", 150);
  for (py::handle key : sorted_keys(table)) {
    py::object device = testbed_device(testbed, key);
    py::object name = device.attr("name");
    PyObject* found = PyDict_GetItemWithError(summary_information.ptr(), device.ptr());
    if (!found && PyErr_Occurred()) throw py::error_already_set();
    py::object entry = found ? oc::borrow(found) : py::object();
    py::object aliases;
    if (entry && contains(entry, OC_STR("alias"))) aliases = getitem(entry, py::handle(OC_STR("alias")));
    if (aliases && truth(aliases)) {
      for (py::handle kind : aliases) {
        summary.attr("summarize_section")(
            py::arg("message") = fmt("Disconnected with alias '{a}'", py::arg("a") = kind),
            py::arg("device") = name);
      }
    } else {
      summary.attr("summarize_section")(
          py::arg("message") = "Disconnection to this device has not been executed - This is expected",
          py::arg("device") = name);
    }
  }
  summary.attr("print")();
  log_devices_pointer();
  return py::none();
}

void init_device(py::module_& m) {
  oc::Class state(m, "_ConnectCall");
  state.qualname("connect.<locals>");
  s_call_type = state.create().release().ptr();
}

}  // namespace rigging
