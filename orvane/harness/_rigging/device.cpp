// Device connection and disconnection: connect, its per-call worker
// connection_task, and disconnect.
#include "rigging.hpp"

namespace rigging {

namespace {

// The type of a connect call's state: connection_task is bound to one
// instance of it, so its __qualname__ reads "connect.<locals>.connection_task".
PyObject* s_call_type = nullptr;
// Each tuple names the trailing values of a call's argument list, in the same order: with
// ("goto",) and two values, the first is positional and the second is goto. Reordering the names
// or the values alone would swap arguments without an error here. init_device fills them, so it
// must run before connect or disconnect.
PyObject* s_kw_message_device = nullptr;        // ("message", "device")
PyObject* s_kw_message_level_device = nullptr;  // ("message", "level", "device")
PyObject* s_kw_message = nullptr;               // ("message",)
PyObject* s_kw_alias = nullptr;                 // ("alias",)
PyObject* s_kw_goto = nullptr;                  // ("goto",)
PyObject* s_kw_max_workers = nullptr;           // ("max_workers",)

py::object name_of(py::handle device) { return oc::getattr(device, OC_STR("name")); }

// summary.summarize_section(message=..., device=...)
void summarize(py::handle summary, py::handle message, py::handle device) {
  oc::call_method(summary, OC_STR("summarize_section"), {message, device}, s_kw_message_device);
}

// The worker's steps for one key of the device table.
void connect_one(py::handle state, py::handle dev) {
  py::object section = oc::getattr(state, OC_STR("section"));
  py::object device = testbed_device(oc::getattr(state, OC_STR("testbed")), dev);
  py::object entry = getitem(device_table(section), dev);
  // A missing pool_size or netconf_pool_size reaches the connect call as None instead of raising.
  py::object pool_size = oc::call_method(entry, OC_STR("get"), {OC_STR("pool_size"), Py_None});
  py::object netconf_pool_size =
      oc::call_method(entry, OC_STR("get"), {OC_STR("netconf_pool_size"), Py_None});
  py::dict info;
  // Stored before the attempt, and under the device object rather than the table key, because
  // connect looks it up by device when it builds the report. The connect call below gets this same
  // dictionary, and report_connected later expects a "connected" entry in it.
  setitem(oc::getattr(state, OC_STR("summary_information")), device, info);

  try {
    g_connect_device()(device, pool_size, netconf_pool_size, info);
  } catch (py::error_already_set& e) {
    // Only subclasses of Exception count as a failed device. KeyboardInterrupt and SystemExit pass
    // on to connection_task, which logs and rethrows them.
    if (!e.matches(PyExc_Exception)) throw;
    py::object exc = oc::caught(e);
    log_traceback(exc);
    // Recording the failure and returning normally lets the remaining devices still be tried;
    // connect turns the record into a section error once the workers are done.
    setitem(oc::getattr(state, OC_STR("errored_message")), dev, exc);
    return;
  }

  py::handle empty(OC_STR(""));
  log_info(empty);
  log_info(g_banner()(cat({OC_STR("Identifying device '"), name_of(device),
                           OC_STR("' management interface")})));
  // Cleared first so that the truth test in the loop cannot be satisfied by a value left from
  // before this call.
  oc::check(PyObject_SetAttr(device.ptr(), OC_STR("management_interface"), Py_None));

  py::object connections = oc::getattr(device, OC_STR("connections"));
  for (py::handle name : connections) {
    oc::poll_signals();
    py::object settings = getitem(connections, name);
    // Connections without an address are skipped. The first address that leaves
    // management_interface truthy ends the search, so the order of the connections decides which
    // one wins.
    if (!contains(settings, OC_STR("ip"))) continue;
    py::object ip = getitem(settings, OC_STR("ip"));
    // ip must be an object with an exploded attribute; a plain string raises AttributeError. That
    // error arises outside the try above, so it leaves the worker instead of being recorded in
    // errored_message.
    oc::call_method(device, OC_STR("learn_management"), {oc::getattr(ip, OC_STR("exploded"))});
    py::object found = oc::getattr(device, OC_STR("management_interface"));
    if (oc::truth(found)) {
      log_info(empty);
      log_info(cat({OC_STR("Device '"), name_of(device), OC_STR("' management interface is '"),
                    found, OC_STR("'")}));
      return;
    }
  }
  log_info(empty);
  log_info(cat({OC_STR("Device '"), name_of(device),
                OC_STR("' does not have a management interface configured which could be "
                       "found")}));
}

// connect.<locals>.connection_task(dev). An exception it does not catch is
// logged with its traceback before it leaves the worker.
py::object connection_task(py::handle state, oc::Args& a) {
  try {
    connect_one(state, a[0]);
  } catch (py::error_already_set& e) {
    // Logged here because a pooled run does not read the results of map, so an exception kept
    // there would otherwise go unseen. In the sequential run the rethrow ends connect before any
    // summary is made.
    log_traceback(oc::caught(e));
    oc::reraise(e);
  }
  return py::none();
}

// with <manager> as x: body(x)
template <class F>
void with_block(py::handle manager, F&& body) {
  py::object type = oc::borrow((PyObject*)Py_TYPE(manager.ptr()));
  // Both methods are looked up on the type, as Python's with statement does, so the manager is
  // passed explicitly. Fetching __exit__ before __enter__ is called means a manager lacking it
  // fails before it has been entered.
  py::object exit = oc::getattr(type, OC_STR("__exit__"));
  py::object entered = oc::getattr(type, OC_STR("__enter__"))(manager);
  try {
    body(entered);
  } catch (py::error_already_set& e) {
    py::object exc = oc::caught(e);
    py::object suppress;
    {
      HandledException handled(exc);
      suppress = exit(manager, oc::borrow((PyObject*)Py_TYPE(exc.ptr())), exc,
                      oc::getattr(exc, OC_STR("__traceback__")));
    }
    // A true result from __exit__ swallows the exception; None or any other false value lets it
    // continue.
    if (!oc::truth(suppress)) oc::reraise(e);
    return;
  }
  // Reached only when body returned normally, so __exit__ is not called a second time after an
  // error.
  exit(manager, py::none(), py::none(), py::none());
}

// The box and the section's end when `key` failed first.
void report_failure(py::handle section, py::handle table, py::handle summary, py::handle key,
                    py::handle exc) {
  // A new list, so removing the key leaves the section's table intact. With keys r1, r2, r3 and r2
  // failing, the joined text below is "r1, r3". The keys must be strings for the join to work.
  py::list others = py::reinterpret_steal<py::list>(oc::check(PySequence_List(table.ptr())));
  oc::call_method(others, OC_STR("remove"), {key});
  oc::call_method(summary, OC_STR("summarize_section"),
              {cat({OC_STR("Failed to establish connection, "), exc,
                    OC_STR(". Scroll up for tracebacks.")}),
               OC_STR("error"), key},
              s_kw_message_level_device);
  // With a single device in the table there is nobody else to list, and the box holds only the
  // failure line.
  if (PyList_GET_SIZE(others.ptr()) > 0) {
    py::object joined = oc::steal(PyUnicode_Join(OC_STR(", "), others.ptr()));
    oc::call_method(summary, OC_STR("add_message"),
                {cat({OC_STR("* Summary for devices: '"), joined, OC_STR("'")})});
    oc::call_method(summary, OC_STR("add_sep_line"), {});
    oc::call_method(summary, OC_STR("summarize_section"),
                {cat({OC_STR("Didn't try to establish connection due to failure in establishing "
                             "connection with one of the required devices '"),
                      key, OC_STR("'")})},
                s_kw_message);
  }
  oc::call_method(summary, OC_STR("print"), {});
  log_devices_pointer();
  py::list goto_cleanup;
  goto_cleanup.append(py::handle(OC_STR("common_cleanup")));
  // Called after the box is printed, since its message sends the reader to that table. goto is
  // passed as a list with the one target.
  oc::call_method(section, OC_STR("errored"),
              {cat({OC_STR("Failed to establish connection to "), key,
                    OC_STR(". Please check summary table for details")}),
               goto_cleanup},
              s_kw_goto);
}

// The box lines of one connected device: one section per connection triple.
void report_connected(py::handle summary, py::handle device, py::handle info, py::handle key) {
  // A recorded attempt that ended without an exception but left no "connected" entry is raised as
  // an error here, before the summary is printed.
  if (!contains(info, OC_STR("connected"))) {
    oc::raise_arg(PyExc_Exception,
                  cat({OC_STR("Connection to '"), key, OC_STR("' is not successfull")}));
  }
  py::object connected = getitem(info, OC_STR("connected"));
  for (py::handle triple : connected) {
    oc::poll_signals();
    // Any iterable of exactly three items is accepted, read as alias, connection and pool. Two
    // items give "not enough values to unpack (expected 3, got 2)", four give "too many values to
    // unpack (expected 3)".
    py::tuple parts = py::reinterpret_steal<py::tuple>(oc::check(PySequence_Tuple(triple.ptr())));
    Py_ssize_t n = PyTuple_GET_SIZE(parts.ptr());
    if (n != 3) {
      oc::raise(PyExc_ValueError, n > 3 ? std::string("too many values to unpack (expected 3)")
                                        : "not enough values to unpack (expected 3, got " +
                                              std::to_string(n) + ")");
    }
    py::handle alias = PyTuple_GET_ITEM(parts.ptr(), 0), via = PyTuple_GET_ITEM(parts.ptr(), 1),
               pool = PyTuple_GET_ITEM(parts.ptr(), 2);
    // The pool part is left out when it is None: ("x", "y", None) reads "Connected with alias 'x'
    // using connection 'y'", while a pool "p" adds " with 'p' connection pool".
    py::object message =
        pool.is_none()
            ? cat({OC_STR("Connected with alias '"), alias, OC_STR("' using connection '"), via,
                   OC_STR("'")})
            : cat({OC_STR("Connected with alias '"), alias, OC_STR("' using connection '"), via,
                   OC_STR("' with '"), pool, OC_STR("' connection pool")});
    summarize(summary, message, name_of(device));
  }
}

}  // namespace

// ---------------------------------------------------------------- connect

py::object connect(py::handle, oc::Args& a) {
  py::handle section = a[0], testbed = a[1], parallel = a[3];
  py::object table = device_table(section);

  // Both lists grow together: names feed the log line, keys feed the workers. An excluded device
  // enters neither, so it gets no summary_information entry and is later reported as expectedly
  // not connected.
  py::list names, keys;
  for (py::handle key : table) {
    oc::poll_signals();
    py::object device = testbed_device(testbed, key);
    if (skip_excluded_device(device)) continue;
    names.append(name_of(device));
    keys.append(key);
  }
  log_info(cat({OC_STR("Connect to all the devices described in the 'Mapping Datafile' and "
                       "'Testbed file': "),
                oc::steal(PyUnicode_Join(OC_STR(", "), names.ptr()))}));
  log_info(cat({OC_STR("For more information visit Orvane connection section documentation: "),
                oc::getattr(oc::getattr(section, OC_STR("parent")), OC_STR("url")),
                OC_STR("/harness/user/gettingstarted.html#set-up\n")}));

  // The workers fill both through state, and connect reads them only after the work has finished.
  // The first is keyed by device object, the second by table key.
  py::dict summary_information, errored_message;
  // A fresh instance for each call keeps the results of one connect apart from those of another.
  py::object state = oc::steal(PyObject_CallNoArgs(s_call_type));
  py::setattr(state, "section", section);
  py::setattr(state, "testbed", testbed);
  py::setattr(state, "summary_information", summary_information);
  py::setattr(state, "errored_message", errored_message);
  py::object task = oc::function<connection_task>("connection_task", "dev", nullptr,
                                                  "connect.<locals>.connection_task", state,
                                                  MODULE_NAME);

  Py_ssize_t n = PyList_GET_SIZE(keys.ptr());
  // ThreadPoolExecutor rejects max_workers of 0, so an empty list skips the pool and goes straight
  // to the report.
  if (n > 0) {
    if (oc::truth(parallel)) {
      py::int_ workers(n);
      PyObject* args[1] = {workers.ptr()};
      // No positional arguments are passed, so args[0] is the value of max_workers: one thread per
      // device.
      py::object pool =
          oc::steal(PyObject_Vectorcall(g_ThreadPoolExecutor().ptr(), args, 0, s_kw_max_workers));
      // Leaving the block shuts the executor down and waits for its tasks, which is what makes the
      // two dictionaries complete before they are read below.
      with_block(pool, [&](py::handle executor) { oc::call_method(executor, OC_STR("map"), {task, keys}); });
    } else {
      for (Py_ssize_t i = 0; i < n; ++i) {
        oc::poll_signals();
        task(keys[i]);
      }
    }
  }
  log_info(OC_STR("\n"));

  py::object summary = g_Summary()(py::handle(OC_STR("Connection Summary")), 150);
  // One failure replaces the whole per-device report. Dictionaries keep insertion order, so the
  // first item is the failure recorded earliest, which in a parallel run need not be the first
  // device in the table.
  if (PyDict_GET_SIZE(errored_message.ptr()) > 0) {
    py::list items = py::reinterpret_steal<py::list>(oc::check(PyDict_Items(errored_message.ptr())));
    py::object first = items[0];
    report_failure(section, table, summary, first[py::int_(0)], first[py::int_(1)]);
    return py::none();
  }

  for (py::handle key : sorted_keys(table)) {
    oc::poll_signals();
    py::object device = testbed_device(testbed, key);
    // Returns a borrowed reference, or null both for a missing key and for a failed lookup; the
    // PyErr_Occurred test below tells the two apart.
    PyObject* found = PyDict_GetItemWithError(summary_information.ptr(), device.ptr());
    if (found) {
      py::object info = oc::borrow(found);
      report_connected(summary, device, info, key);
    } else {
      if (PyErr_Occurred()) throw py::error_already_set();
      summarize(summary, OC_STR("Connection to this device has not been established - This is expected"),
                name_of(device));
    }
  }
  oc::call_method(summary, OC_STR("print"), {});
  log_devices_pointer();
  return py::none();
}

// ---------------------------------------------------------------- disconnect

namespace {

// the connection kinds closed, in this order
constexpr int NKINDS = 8;
const char* const KIND_TEXTS[NKINDS] = {"cli", "yang", "rest", "xml",
                                        "web", "restconf", "netconf", "gnmi"};
// Python strings for KIND_TEXTS at the same index, created by init_device.
PyObject* s_kinds[NKINDS];

// value == ['a', 'b'], as Python compares them
bool is_pair_list(py::handle value) {
  if (PyUnicode_CheckExact(value.ptr())) return false;  // a text never equals a list
  py::list pair;
  pair.append(py::handle(OC_STR("a")));
  pair.append(py::handle(OC_STR("b")));
  // The comparison gives -1 on error, hence the check. Only an equal list matches: ['a', 'b']
  // does, ['b', 'a'] and the tuple ('a', 'b') do not.
  return oc::check(PyObject_RichCompareBool(value.ptr(), pair.ptr(), Py_EQ)) != 0;
}

// Close the device's mapped connections; `closed` receives each kind closed.
void disconnect_device(py::handle device, py::handle closed) {
  py::object mapping = oc::getattr(device, OC_STR("mapping"));
  for (PyObject* kind : s_kinds) {
    if (!contains(mapping, kind)) continue;
    py::object value = getitem(mapping, kind);
    // The pair list stands for the kind's own name. A mapping of "cli" to "x" disconnects alias
    // 'x', while "netconf" mapped to ['a', 'b'] disconnects alias 'netconf'.
    py::handle alias = is_pair_list(value) ? py::handle(kind) : py::handle(value);
    try {
      oc::call_method(device, OC_STR("disconnect"), {alias}, s_kw_alias);
    } catch (py::error_already_set& e) {
      // Only ValueError is reworded, with the original chained as its cause; other exceptions
      // leave unchanged.
      if (!e.matches(PyExc_ValueError)) throw;
      oc::raise_from(oc::make_exc(PyExc_ValueError,
                                  cat({OC_STR("'"), kind,
                                       OC_STR("' was provided in the mapping_datafile but does "
                                              "not exists in the testbed file")})),
                     oc::caught(e));
    }
    // Appended only after the disconnect returned, and always as the kind, even when a different
    // alias was closed.
    oc::check(PyList_Append(closed.ptr(), kind));
  }
}

}  // namespace

// Works in two passes over the sorted keys: the first closes connections and records them, the
// second reports. An exception in the first pass therefore ends the call with no summary printed.
py::object disconnect(py::handle, oc::Args& a) {
  py::handle section = a[0], testbed = a[1];
  py::object table = device_table(section);
  py::dict summary_information;

  for (py::handle key : sorted_keys(table)) {
    oc::poll_signals();
    py::object device = testbed_device(testbed, key);
    py::list closed;
    py::dict entry;
    // The entry holds the same list object that disconnect_device appends to, so kinds closed
    // later show up in it.
    oc::check(PyDict_SetItem(entry.ptr(), OC_STR("alias"), closed.ptr()));
    setitem(summary_information, device, entry);
    // The entry is stored before this test, so an excluded device keeps an empty list and falls
    // into the "has not been executed" branch below.
    if (skip_excluded_device(device)) continue;
    disconnect_device(device, closed);
  }

  py::object summary = g_Summary()(py::handle(OC_STR("Disconnection Summary")), 150);
  for (py::handle key : sorted_keys(table)) {
    oc::poll_signals();
    py::object device = testbed_device(testbed, key);
    py::object name = name_of(device);
    PyObject* found = PyDict_GetItemWithError(summary_information.ptr(), device.ptr());
    if (!found && PyErr_Occurred()) throw py::error_already_set();
    py::object aliases;
    if (found) {
      py::object entry = oc::borrow(found);
      if (contains(entry, OC_STR("alias"))) aliases = getitem(entry, OC_STR("alias"));
    }
    // aliases is still a null object when nothing was found, so that is tested before its truth is
    // asked. An empty list takes the same branch as a missing one.
    if (aliases && oc::truth(aliases)) {
      for (py::handle kind : aliases) {
        oc::poll_signals();
        summarize(summary, cat({OC_STR("Disconnected with alias '"), kind, OC_STR("'")}), name);
      }
    } else {
      summarize(summary,
                OC_STR("Disconnection to this device has not been executed - This is expected"),
                name);
    }
  }
  oc::call_method(summary, OC_STR("print"), {});
  log_devices_pointer();
  return py::none();
}

// Has to run before connect or disconnect, which use these objects without checking them for null.
void init_device(py::module_& m) {
  oc::Class state(m, "_ConnectCall");
  state.qualname("connect.<locals>");
  // release gives up ownership without dropping the reference, so the raw pointer stays valid
  // after the temporary is gone.
  s_call_type = state.create().release().ptr();
  s_kw_message_device = oc::kwnames({"message", "device"});
  s_kw_message_level_device = oc::kwnames({"message", "level", "device"});
  s_kw_message = oc::kwnames({"message"});
  s_kw_alias = oc::kwnames({"alias"});
  s_kw_goto = oc::kwnames({"goto"});
  s_kw_max_workers = oc::kwnames({"max_workers"});
  for (int i = 0; i < NKINDS; ++i) s_kinds[i] = oc::intern(KIND_TEXTS[i]);
}

}  // namespace rigging
