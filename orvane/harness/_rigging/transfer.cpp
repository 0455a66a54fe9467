// File-transfer setup (the file server of the run, the devices' file-transfer
// objects and settings, the debug plug-in) and debug plug-in removal.
#include "rigging.hpp"

namespace rigging {

namespace {

// The keyword names pair up by position with the last values of each call, so the order given in
// init_transfer must match the order of the values at the call site. All six stay null until
// init_transfer has run.
PyObject* s_kw_message_level = nullptr;  // ("message", "level")
PyObject* s_kw_packages = nullptr;       // ("packages",)
PyObject* s_kw_device_filetransfer = nullptr;  // ("device", "filetransfer")
PyObject* s_kw_statement = nullptr;  // ("pattern", "action", "loop_continue", "continue_timer")
PyObject* s_kw_reply = nullptr;          // ("reply",)
PyObject* s_kw_from_exception = nullptr;  // ("from_exception",)

// The error line in the box, the box printed, then section.errored(reason).
void errored_with_box(py::handle section, py::handle summary, py::handle line,
                      py::handle reason) {
  oc::call_method(summary, OC_STR("summarize_section"), {line, OC_STR("error")}, s_kw_message_level);
  oc::call_method(summary, OC_STR("print"), {});
  log_info(OC_STR("\n"));
  oc::call_method(section, OC_STR("errored"), {reason});
}

}  // namespace

// ---------------------------------------------------------------- _configure_find_protocol

py::object configure_find_protocol(py::handle, oc::Args& a) {
  // Resolves the pair (address, protocol) in one of two ways. A requested protocol must name an
  // entry of testbed.servers that has an address; with none requested, the first usable server is
  // picked. If nothing qualifies, the address is None and the protocol goes back as it came in.
  py::handle section = a[0], testbed = a[2], summary = a[3];
  py::object protocol = oc::borrow(a.raw(1));
  py::object address = py::none();

  if (oc::truth(protocol)) {
    py::object servers = oc::getattr(testbed, OC_STR("servers"));
    if (!contains(servers, protocol)) {
      errored_with_box(
          section, summary,
          cat({OC_STR("'"), protocol, OC_STR("' protocol server is missing from the testbed file")}),
          cat({OC_STR("\n'"), protocol,
               OC_STR("' protocol server must be provided in the testbed file")}));
    }
    py::object server = getitem(oc::getattr(testbed, OC_STR("servers")), protocol);
    if (!oc::has_attr(server, "address")) {
      errored_with_box(
          section, summary,
          cat({OC_STR("'"), protocol,
               OC_STR("' protocol server is missing the address in the testbed yaml file")}),
          fmt("A file transfer protocol '{p}' has been provided, but no server info found in the "
              "testbed yaml datafile.Example;\nservers:\n    {p}:\n        server: "
              "'server_name'\n        address: 'server address'\n        username: 'username "
              "accessing the server'\n        password: 'password when accessinhg the "
              "server'\n        path: 'default path on the server'",
              py::arg("p") = protocol));
    }
    address = oc::getattr(server, OC_STR("address"));
  } else if (oc::has_attr(testbed, "servers")) {
    py::object servers = oc::getattr(testbed, OC_STR("servers"));
    if (oc::truth(servers)) {
      // With two valid protocols x and y where x has no address, x is passed over and the result
      // is (address of y, "y"). The break makes the first match win, so the order from sorted_keys
      // decides between several candidates.
      py::object valid = g_VALID_FILE_TRANSFER_PROTOCOL();
      for (py::handle name : sorted_keys(servers)) {
        oc::poll_signals();
        if (!contains(valid, name)) continue;
        py::object server = getitem(servers, name);
        // A missing address is no error here, unlike in the branch above, because nobody asked for
        // this server by name.
        if (!oc::has_attr(server, "address")) continue;
        address = oc::getattr(server, OC_STR("address"));
        // The protocol is replaced together with the address, so the returned pair describes one
        // and the same server.
        protocol = oc::borrow(name.ptr());
        break;
      }
    }
  }
  return py::make_tuple(address, protocol);
}

// ---------------------------------------------------------------- set_filetransfer_argument

py::object set_filetransfer_argument(py::handle, oc::Args& a) {
  // Works device by device: a file-transfer object, a settings dict, then the debug plug-in where
  // one applies. The protocol must be a key of testbed.servers, since the server entry is looked
  // up by it for each setting.
  py::handle section = a[0], testbed = a[1], address = a[2], protocol = a[3];
  static const char* const SERVER_KEYS[] = {"path", "username", "password"};

  for (py::handle key : sorted_keys(device_table(section))) {
    oc::poll_signals();
    py::object device = testbed_device(testbed, key);
    if (skip_excluded_device(device)) continue;
    py::object transfer = oc::call_method(g_FileUtils(), OC_STR("from_device"), {device});
    oc::setattr(device, OC_STR("filetransfer"), transfer);

    py::dict attributes;
    // The dict is attached first and filled afterwards, so the settings reach the device only
    // while it holds this same object and not a copy.
    oc::setattr(device, OC_STR("filetransfer_attributes"), attributes);
    oc::check(PyDict_SetItem(attributes.ptr(), OC_STR("server_address"), address.ptr()));
    oc::check(PyDict_SetItem(attributes.ptr(), OC_STR("protocol"), protocol.ptr()));
    for (const char* name : SERVER_KEYS) {
      py::object server = getitem(oc::getattr(testbed, OC_STR("servers")), protocol);
      // A setting the server entry lacks is stored as None, so readers find all three keys
      // present.
      py::object value = oc::call_method(server, OC_STR("get"), {oc::intern(name), Py_None});
      oc::check(PyDict_SetItem(attributes.ptr(), oc::intern(name), value.ptr()));
    }

    py::object plugin = oc::getattr(oc::getattr(section, OC_STR("parent")), OC_STR("debug_plugin"));
    // Without a plug-in on the parent the device keeps its transfer settings and gets no
    // debug_plugin from here.
    if (!oc::truth(plugin)) continue;
    py::object isfile = oc::getattr(oc::getattr(g_os(), OC_STR("path")), OC_STR("isfile"));
    // The device is skipped only if both conditions fail: the plug-in path is not an existing file
    // and device.custom has no debug_plugin entry. Either one is enough to go on.
    if (!oc::truth(isfile(plugin)) &&
        !contains(oc::getattr(device, OC_STR("custom")), OC_STR("debug_plugin"))) {
      continue;
    }
    py::dict packages;
    oc::check(PyDict_SetItem(packages.ptr(), OC_STR("sdk"), g_sdk().ptr()));
    py::object lookup = oc::call_method(g_Lookup(), OC_STR("from_device"), {device, packages},
                                    s_kw_packages);
    py::object ha_class = lookup;
    // Walks lookup.sdk.libs.abstracted_libs.ha.HA one attribute at a time; "sdk" is the key given
    // in packages above.
    for (PyObject* part : {OC_STR("sdk"), OC_STR("libs"), OC_STR("abstracted_libs"),
                           OC_STR("ha"), OC_STR("HA")}) {
      ha_class = oc::getattr(ha_class, part);
    }
    py::object transfer_attr = oc::getattr(device, OC_STR("filetransfer"));
    PyObject* args[2] = {device.ptr(), transfer_attr.ptr()};
    // The positional count is 0, so both values go by keyword, as HA(device=...,
    // filetransfer=...).
    py::object ha = oc::steal(PyObject_Vectorcall(ha_class.ptr(), args, 0, s_kw_device_filetransfer));
    py::object parent_plugin =
        oc::getattr(oc::getattr(section, OC_STR("parent")), OC_STR("debug_plugin"));
    // delete_plugin later uses this attribute both as the mark that a device has a plug-in and as
    // the text after "delete ".
    oc::setattr(device, OC_STR("debug_plugin"),
             oc::call_method(ha, OC_STR("get_debug_plugin"), {parent_plugin}));
  }
  return py::none();
}

// ---------------------------------------------------------------- delete_plugin

py::object delete_plugin(py::handle, oc::Args& a) {
  py::handle section = a[0], testbed = a[1];
  log_info(OC_STR("Delete all the devices' debug plugins copied during the run"));

  // Passed by keyword in this order: pattern, action, loop_continue=True, continue_timer=False.
  // The delete command below may stop at a confirmation prompt, and this statement answers it with
  // y.
  PyObject* sargs[4] = {OC_STR(".*Do you want to delete.*"), OC_STR("sendline(y)"), Py_True,
                        Py_False};
  py::object statement =
      oc::steal(PyObject_Vectorcall(g_Statement().ptr(), sargs, 0, s_kw_statement));
  py::list statements;
  statements.append(statement);
  py::object dialog = g_Dialog()(statements);

  py::object devices = oc::getattr(testbed, OC_STR("devices"));
  for (py::handle key : devices) {
    py::object device = testbed_device(testbed, key);
    // A device that is not connected cannot take the command, and one without the attribute has no
    // plug-in to remove, so both are passed over.
    if (!oc::truth(oc::call_method(device, OC_STR("is_connected"), {}))) continue;
    if (!oc::has_attr(device, "debug_plugin")) continue;
    try {
      py::object command =
          cat({OC_STR("delete "), oc::getattr(device, OC_STR("debug_plugin"))});
      oc::call_method(device, OC_STR("execute"), {command, dialog}, s_kw_reply);
    } catch (py::error_already_set& e) {
      // Only subclasses of Exception are reported on the section. KeyboardInterrupt and SystemExit
      // are not among them and travel on to the caller.
      if (!e.matches(PyExc_Exception)) throw;
      py::object exc = oc::caught(e);
      HandledException handled(exc);
      oc::call_method(section, OC_STR("failed"),
                  {cat({OC_STR("Unable to delete debug plugin from device "), key}), exc},
                  s_kw_from_exception);
    }
  }
  return py::none();
}

// Must run before the other functions here, which hand these tuples to their calls.
void init_transfer(py::module_&) {
  s_kw_message_level = oc::kwnames({"message", "level"});
  s_kw_packages = oc::kwnames({"packages"});
  s_kw_device_filetransfer = oc::kwnames({"device", "filetransfer"});
  s_kw_statement = oc::kwnames({"pattern", "action", "loop_continue", "continue_timer"});
  s_kw_reply = oc::kwnames({"reply"});
  s_kw_from_exception = oc::kwnames({"from_exception"});
}

}  // namespace rigging
