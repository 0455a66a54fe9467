// Configuration snapshots and system profiling: the snapshot worker
// asynchronous_configure_snapshot, the common setup's check_config, the
// common cleanup's check_post_config and ProfileSystem.ProfileSystem.
#include "rigging.hpp"

namespace rigging {

namespace {

// Keyword-name tuples for vectorcalls: the names belong to the last values on the argument stack,
// in the same order. They are null until init_snapshot fills them and are then kept, without a
// release in this file, for later calls.
PyObject* s_kw_packages = nullptr;                // ("packages",)
PyObject* s_kw_device_file_dir = nullptr;         // ("device", "file_name", "default_dir")
PyObject* s_kw_message_device = nullptr;          // ("message", "device")
PyObject* s_kw_message_device_level = nullptr;    // ("message", "device", "level")
PyObject* s_kw_device_message = nullptr;          // ("device", "message")
PyObject* s_kw_device_diff_pts = nullptr;         // ("device", "diff", "PTS")
PyObject* s_kw_device_pts = nullptr;              // ("device", "PTS")
PyObject* s_kw_title_width = nullptr;             // ("title", "width")
PyObject* s_kw_exclude = nullptr;                 // ("exclude",)
PyObject* s_kw_exc_info = nullptr;                // ("exc_info",)
PyObject* s_kw_from_exception = nullptr;          // ("from_exception",)
PyObject* s_kw_learn = nullptr;     // features, pts_data, current_instance, testbed, testscript
PyObject* s_kw_compare = nullptr;   // compare1, compare2, pts_data, testbed, verf_data
PyObject* s_kw_summarize = nullptr;  // summarized_dict, passed_feature, print_not_compared
// Used by build_exclude to tell a datafile with keys from other content, such as a list.
PyObject* s_Mapping = nullptr;      // collections.abc.Mapping
PyObject* s_width = nullptr;        // 150
PyObject* s_signals = nullptr;      // the engine's own signals, passed on by every handler

// The exclude entries every cleanup comparison starts with.
constexpr const char* FIXED_EXCLUDES[] = {
    "device",
    "maker",
    "diff_ignore",
    "callables",
    "(Current configuration.*)",
    "(.*Load for.*)",
    "(.*[t|T]ime source.*)",
    R"x((^[Wed|Thu|Fri|Sat|Sun|Mon|Tue]+ +[Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec]+ +\d{1,2} +\d{1,2}:\d{1,2}:\d{1,2}[\.]\d{1,3} +[A-Z]{3}))x",
};

// Used for a stored snapshot and also for a device that has no snapshot command, whose config is
// then the text "N/A".
const char* const SNAPSHOT_SAVED = "Successfully saved configuration snapshot";

// An exception of the Exception family that is not one of the engine's signals.
bool ordinary_error(py::error_already_set& e) {
  // KeyboardInterrupt and SystemExit fail the first test because they do not derive from
  // Exception. The second keeps a section result raised inside a try block from being mistaken for
  // an error.
  return e.matches(PyExc_Exception) && !e.matches(s_signals);
}

// The section's parent carries what the subsections share: url, config_data, pts_data,
// pts_golden_config and verifications are read from it.
py::object parent_of(py::handle section) { return oc::getattr(section, OC_STR("parent")); }

// "For more information visit Orvane <what> section {url}/harness/user/gettingstarted.html#<anchor>"
void log_doc_link(py::handle section, const char* what, const char* anchor) {
  py::object url = oc::getattr(parent_of(section), OC_STR("url"));
  log_info(cat({py::str(std::string("For more information visit Orvane ") + what + " section "),
                url, py::str(std::string("/harness/user/gettingstarted.html#") + anchor)}));
}

// section.<result>(reason[, from_exception=exc]); the call raises the
// engine's signal, so the caller returns right after it.
void end_section(py::handle section, PyObject* result, py::handle reason,
                 py::handle exc = py::handle()) {
  // A defaulted handle is null, so the keyword is passed just when the caller has a caught
  // exception. The name tuple covers the last value, which leaves reason positional.
  if (exc) {
    oc::call_method(section, result, {reason, exc}, s_kw_from_exception);
  } else {
    oc::call_method(section, result, {reason});
  }
}

// Summary(title=title, width=150)
py::object make_summary(py::handle title) {
  // The positional count is 0, so both stack entries are matched to names: title first, then
  // width.
  PyObject* stack[] = {title.ptr(), s_width};
  return oc::steal(PyObject_Vectorcall(g_Summary().ptr(), stack, 0, s_kw_title_width));
}

// summary.print(); log.info("\n")
void print_summary(py::handle summary) {
  oc::call_method(summary, OC_STR("print"), {});
  log_info(OC_STR("\n"));
}

void summarize(py::handle summary, py::handle message, py::handle device) {
  oc::call_method(summary, OC_STR("summarize_section"), {message, device}, s_kw_message_device);
}

void summarize_error(py::handle summary, py::handle message, py::handle device) {
  // Differs from summarize by the third value, level="error", which marks the line as an error.
  oc::call_method(summary, OC_STR("summarize_section"), {message, device, OC_STR("error")},
              s_kw_message_device_level);
}

// abstract.sdk.libs.abstracted_libs.<module>.<name>
py::object sdk_entry(py::handle abstract, PyObject* module, PyObject* name) {
  // Walks down one attribute at a time, holding a reference to the current node, so a missing
  // level raises at the attribute that is absent. The caller gets the entry itself and still has
  // to call it.
  py::object node = oc::getattr(abstract, OC_STR("sdk"));
  node = oc::getattr(node, OC_STR("libs"));
  node = oc::getattr(node, OC_STR("abstracted_libs"));
  node = oc::getattr(node, module);
  return oc::getattr(node, name);
}

// The snapshot steps that a failure turns into a failed record.
void take_snapshot(py::handle device, py::handle record, py::handle section,
                   py::handle abstract, py::handle command) {
  py::object output = oc::call_method(device, OC_STR("execute"), {command});
  PyObject* out_arg[] = {output.ptr()};
  py::object config = oc::steal(PyObject_Vectorcall(g_Config().ptr(), out_arg, 1, nullptr));
  // tree() is called before the config is put in the record, because the later comparison works on
  // this Config object and not on the raw output.
  oc::call_method(config, OC_STR("tree"), {});
  // The config and the success message are recorded before the file is written. If saving fails,
  // the worker's handler replaces the message and adds the failure key, yet "config" stays in the
  // record, so readers must test for the failure key first.
  setitem(record, OC_STR("config"), config);
  setitem(record, OC_STR("summary_msg"), OC_STR(SNAPSHOT_SAVED));

  // check_config passes a section and check_post_config does not, so cleanup snapshots stop here
  // and write no file. During setup, a device without a file_name attribute also stops here, with
  // its snapshot kept in memory.
  if (!oc::truth(section) || !oc::has_attr(device, "file_name")) return;
  py::object directory;
  py::object location;
  // A file_location that is absent or not text, such as None, leads to the directory that
  // get_default_dir gives for the device.
  if (oc::has_attr(device, "file_location")) location = oc::getattr(device, OC_STR("file_location"));
  if (location && PyUnicode_Check(location.ptr())) {
    directory = location;
    oc::call_method(g_log(), OC_STR("warning"),
                {cat({OC_STR("Overriding the default directory with "), directory})});
  } else {
    py::object get_default_dir = sdk_entry(abstract, OC_STR("subsection"), OC_STR("get_default_dir"));
    directory = get_default_dir(device);
  }
  // Adds the closing slash that the directory needs before a file name: "/tmp" becomes "/tmp/" and
  // "/tmp/" stays as it is. The length test comes first because an empty text has no last
  // character to read.
  if (PyUnicode_Check(directory.ptr()) && PyUnicode_GET_LENGTH(directory.ptr()) > 0 &&
      PyUnicode_READ_CHAR(directory.ptr(), PyUnicode_GET_LENGTH(directory.ptr()) - 1) != '/') {
    directory = oc::steal(PyUnicode_Concat(directory.ptr(), OC_STR("/")));
  }
  py::object restore = sdk_entry(abstract, OC_STR("restore"), OC_STR("Restore"))();
  py::object file_name = oc::getattr(device, OC_STR("file_name"));
  // The directory is passed as default_dir even when it came from the device's own file_location.
  oc::call_method(restore, OC_STR("save_configuration_to_file"), {device, file_name, directory},
              s_kw_device_file_dir);
}

// ---------------------------------------------------------------- check_config

// Log each given filter; a clash between include and exclude is a ValueError.
void check_filters(py::handle include_os, py::handle exclude_os, py::handle include_devices,
                   py::handle exclude_devices) {
  struct Shown {
    py::handle value;
    const char* text;
  };
  for (const Shown& s : {Shown{exclude_devices, "Excluded devices by exclude_devices: "},
                         Shown{include_devices, "Included devices by include_devices: "},
                         Shown{include_os, "Included OS by include_os: "},
                         Shown{exclude_os, "Excluded OS by exclude_os: "}}) {
    // Truth decides here, so a filter given as None or as an empty list is not logged.
    if (oc::truth(s.value)) log_info(cat({py::str(s.text), s.value}));
  }
  // One shared item is enough: exclude ["r1"] with include ["r1", "r2"] clashes at "r1". A filter
  // left at None cannot clash, and that test also keeps None from being iterated.
  auto clash = [](py::handle exclude, py::handle include) {
    if (exclude.is_none() || include.is_none()) return false;
    for (py::handle item : exclude) {
      oc::poll_signals();
      if (contains(include, item)) return true;
    }
    return false;
  };
  if (clash(exclude_devices, include_devices)) {
    // This is a plain ValueError and not a section result, and it is raised before check_config
    // touches a device or creates its summary table.
    oc::raise(PyExc_ValueError,
              "Same device is specified in both include and exclude devices filter. Use only one "
              "filter. Both are not allowed");
  }
  if (clash(exclude_os, include_os)) {
    oc::raise(PyExc_ValueError,
              "Same os is specified in both include and exclude os filter. Use only one filter. "
              "Both are not allowed");
  }
}

// 'file_name' and 'file_location' of `settings` onto the device, when present.
void copy_file_settings(py::handle device, py::handle settings) {
  // A key missing from the settings leaves the device's current attribute alone, while a present
  // one overwrites it. take_snapshot later reads both attributes to decide whether and where to
  // save the file.
  if (contains(settings, OC_STR("file_name"))) {
    oc::setattr(device, OC_STR("file_name"), getitem(settings, OC_STR("file_name")));
  }
  if (contains(settings, OC_STR("file_location"))) {
    oc::setattr(device, OC_STR("file_location"), getitem(settings, OC_STR("file_location")));
  }
}

// ---------------------------------------------------------------- check_post_config

// The fixed entries, then those of the configuration datafile's
// 'exclude_config_check' when that content is a mapping holding the key (a
// script object without `config_data` has no datafile).
py::list build_exclude(py::handle section) {
  // A new list is built for each call, so entries added from the datafile do not pile up from one
  // device to the next.
  py::list exclude;
  for (const char* entry : FIXED_EXCLUDES) exclude.append(py::handle(oc::intern(entry)));
  py::object data = oc::attr_or_none(parent_of(section), OC_STR("config_data"));
  if (!oc::truth(data) || !oc::isinstance(data, s_Mapping)) return exclude;
  if (!contains(data, OC_STR("exclude_config_check"))) return exclude;
  py::object extra = getitem(data, OC_STR("exclude_config_check"));
  for (py::handle entry : extra) {
    oc::poll_signals();
    // Entries are added unchanged after the fixed ones, and duplicates are kept.
    exclude.append(entry);
  }
  return exclude;
}

void log_no_diff(py::handle name, bool with_traceback, py::handle exc = py::handle()) {
  py::object text = cat({OC_STR("Could not diff configuration for device '"), name, OC_STR("'")});
  if (with_traceback) {
    // The exception is passed explicitly because it was caught in C++, where Python's logging
    // would find no exception being handled and so no traceback to print.
    oc::call_method(g_log(), OC_STR("exception"), {text, exc}, s_kw_exc_info);
  } else {
    oc::call_method(g_log(), OC_STR("warning"), {text});
  }
}

}  // namespace

// ---------------------------------------------------------------- worker

py::object asynchronous_configure_snapshot(py::handle, oc::Args& a) {
  py::handle device = a[0], configs = a[1], section = a[2];
  py::dict record;
  // The record goes into configs under the device's name before it has content. Later writes show
  // up there because it is the same dict object.
  setitem(configs, oc::getattr(device, OC_STR("name")), record);

  py::dict packages;
  packages[OC_STR("sdk")] = g_sdk();
  // These lookups stand outside the try below, so a device that cannot be resolved raises out of
  // the worker and does not become a failed record. The "sdk" key matches the first attribute that
  // sdk_entry reads.
  py::object abstract = oc::call_method(g_Lookup(), OC_STR("from_device"), {device, packages},
                                    s_kw_packages);
  py::object conf_command =
      sdk_entry(abstract, OC_STR("configure_snapshot_command"), OC_STR("ConfigureSnapshotCommand"))();
  py::object command = oc::getattr(conf_command, OC_STR("command"));
  // No command means there is nothing to capture on this device. The text "N/A" takes the place of
  // a Config object, and compare_snapshots recognizes text and does not try to diff it.
  if (!oc::truth(command)) {
    setitem(record, OC_STR("config"), OC_STR("N/A"));
    setitem(record, OC_STR("summary_msg"), OC_STR(SNAPSHOT_SAVED));
    return py::reinterpret_borrow<py::object>(configs);
  }

  try {
    take_snapshot(device, record, section, abstract, command);
  } catch (py::error_already_set& e) {
    // Errors outside the Exception family, such as KeyboardInterrupt, travel on. The test is wider
    // than ordinary_error: a signal that derives from Exception would be recorded as a failure
    // here.
    if (!e.matches(PyExc_Exception)) throw;
    py::object exc = oc::caught(e);
    // Readers test whether this key is present and do not look at its value, so a successful
    // record must not contain it at all.
    setitem(record, OC_STR("config_snapshot_failed"), Py_True);
    setitem(record, OC_STR("summary_msg"),
            cat({OC_STR("Failed to save configuration snapshot "), exc}));
  }
  return py::reinterpret_borrow<py::object>(configs);
}

// ---------------------------------------------------------------- check_config

// The worker results into the summary table and `configs` (device name ->
// snapshot); true when a snapshot failed.
bool record_snapshots(py::handle results, py::handle table, py::handle configs) {
  bool failed = false;
  for (py::handle result : results) {
    oc::poll_signals();
    for (py::handle name : result) {
      oc::poll_signals();
      py::object record = getitem(result, name);
      // Tested before "config" is read, since a record whose file saving failed can hold both
      // keys.
      if (contains(record, OC_STR("config_snapshot_failed"))) {
        // The one-element list is a marker: print_check_table prints a list as an error line and
        // plain text as a normal one.
        py::list one;
        one.append(getitem(record, OC_STR("summary_msg")));
        setitem(table, name, one);
        failed = true;
      } else {
        setitem(table, name, getitem(record, OC_STR("summary_msg")));
        // Only successful snapshots enter configs. A device that failed here is therefore absent
        // from the mapping that is stored for the run.
        setitem(configs, name, getitem(record, OC_STR("config")));
      }
    }
  }
  return failed;
}

// The "Check config Summary" box of the table (a listed message is an error line), printed.
void print_check_table(py::handle table) {
  py::object summary = make_summary(OC_STR("Check config Summary"));
  // A dict keeps insertion order, so the devices skipped during selection come first, in sorted
  // order, followed by the snapshot results in the order the workers' results were read.
  py::list entries = py::reinterpret_steal<py::list>(oc::check(PyDict_Items(table.ptr())));
  for (py::handle item : entries) {
    oc::poll_signals();
    py::object name = oc::steal(PySequence_GetItem(item.ptr(), 0));
    py::object text = oc::steal(PySequence_GetItem(item.ptr(), 1));
    if (PyList_Check(text.ptr())) {
      summarize_error(summary, oc::steal(PySequence_GetItem(text.ptr(), 0)), name);
    } else {
      summarize(summary, text, name);
    }
  }
  print_summary(summary);
}

// The devices named in `devices`, their file settings copied onto them;
// false when one has no settings (the section ended errored).
bool take_named_devices(py::handle self, py::handle devices, py::handle tb_devices,
                        py::list& accepted_devices, py::list& accepted_devices_name) {
  for (py::handle dev : devices) {
    oc::poll_signals();
    // A name that the testbed does not know is a ValueError, unlike missing settings below, which
    // end the section as errored.
    if (!contains(tb_devices, dev)) {
      oc::raise_arg(PyExc_ValueError, cat({OC_STR("'"), dev, OC_STR("' is not a valid device")}));
    }
    py::object device = getitem(tb_devices, dev);
    accepted_devices.append(device);
    py::object settings = getitem(devices, dev);
    // Empty settings count as missing too: for {"r1": None} the section ends errored at "r1", and
    // names after it are not looked at.
    if (!oc::truth(settings)) {
      end_section(self, OC_STR("errored"),
                  cat({OC_STR("Issue while taking configuration, file name is missing for the "
                              "device "),
                       dev}));
      return false;
    }
    // Copied onto the testbed's device object before the workers start, because that object is
    // where take_snapshot looks for the file name and location.
    copy_file_settings(device, settings);
    accepted_devices_name.append(oc::getattr(device, OC_STR("name")));
  }
  return true;
}

py::object check_config(py::handle, oc::Args& a) {
  py::handle self = a[0], testbed = a[1], testscript = a[2];
  py::handle devices = a[4], include_os = a[5], exclude_os = a[6], include_devices = a[7],
             exclude_devices = a[8];

  log_info(OC_STR(
      "Take a snapshot of the configuration of each device. In the Common Cleanup, the same "
      "process will be done to make sure no extra configuration remains on the devices"));
  log_doc_link(self, "check_config", "check-config");
  check_filters(include_os, exclude_os, include_devices, exclude_devices);

  py::list accepted_devices, accepted_devices_name, device_list;
  py::dict table;
  // The section keeps a reference to this same dict, so entries added below are visible through
  // check_config_summary, even if the subsection ends early.
  oc::setattr(self, OC_STR("check_config_summary"), table);

  bool named = false, all = false;
  if (oc::truth(devices)) {
    // "all" wins over names: with both "all" and "r1" in devices, named is false and the settings
    // given for "r1" are not used. With devices empty or None both flags stay false, and no file
    // settings are copied.
    all = contains(devices, OC_STR("all"));
    named = !all;
  }
  py::object tb_devices = oc::getattr(testbed, OC_STR("devices"));
  if (named && !take_named_devices(self, devices, tb_devices, accepted_devices,
                                   accepted_devices_name)) {
    return py::none();
  }

  // The mapping datafile decides which devices are candidates and sorting fixes their order. The
  // name filters run before the testbed lookup, so an excluded name need not exist in the testbed.
  for (py::handle name : sorted_keys(device_table(self))) {
    oc::poll_signals();
    if (oc::truth(exclude_devices) && contains(exclude_devices, name)) continue;
    if (oc::truth(include_devices) && !contains(include_devices, name)) continue;
    py::object device = getitem(tb_devices, name);
    // A device dropped by one of the four filters leaves no line in the table. With include_os
    // ["iosxe"], for example, a device whose os is "nxos" is passed over silently.
    if (oc::truth(include_os) && !contains(include_os, oc::getattr(device, OC_STR("os")))) continue;
    if (oc::truth(exclude_os) && contains(exclude_os, oc::getattr(device, OC_STR("os")))) continue;
    device_list.append(device);
    // Tells whether the device is still the last item of device_list. Without it, an unlisted
    // traffic generator would be cut twice, and the second cut would take out the device before
    // it.
    bool kept = true;
    if (named && !contains(accepted_devices, device)) {
      // Assigning null to a slice deletes it. With three devices in the list the slice is [2, 3),
      // which removes just the one appended above.
      oc::check(PyList_SetSlice(device_list.ptr(), PyList_GET_SIZE(device_list.ptr()) - 1,
                                PyList_GET_SIZE(device_list.ptr()), nullptr));
      kept = false;
      py::object joined = oc::steal(PyUnicode_Join(OC_STR(", "), accepted_devices_name.ptr()));
      setitem(table, name,
              cat({OC_STR("Skipped configuration check, device is not in the provided devices "
                          "list: '"),
                   joined, OC_STR("'")}));
    }
    // The "all" settings go onto all the testbed's devices, including those that the filters drop.
    // The check sits inside the loop, so if no mapped name passes the filters, nothing is copied
    // and empty settings do not end the section.
    if (all) {
      py::object settings = getitem(devices, OC_STR("all"));
      if (!oc::truth(settings)) {
        end_section(self, OC_STR("errored"),
                    OC_STR("Issue while taking configuration file name is missing for all the "
                           "devices"));
        return py::none();
      }
      py::object every = oc::call_method(tb_devices, OC_STR("values"), {});
      for (py::handle each : every) {
        oc::poll_signals();
        copy_file_settings(each, settings);
      }
    }
    // The type test comes after the filters and the settings, and just for a device still in the
    // list, so an unlisted one keeps the "not in the provided devices list" message.
    if (kept && contains(g_EXCLUDED_DEVICE_TYPES(), oc::getattr(device, OC_STR("type")))) {
      oc::check(PyList_SetSlice(device_list.ptr(), PyList_GET_SIZE(device_list.ptr()) - 1,
                                PyList_GET_SIZE(device_list.ptr()), nullptr));
      setitem(table, name,
              OC_STR("Skipped configuration check, subsection is not supported for TGN devices"));
    }
  }

  py::dict ckwargs;
  ckwargs[OC_STR("configs")] = py::dict();
  // Passing a section is what lets take_snapshot go on to save a file; check_post_config leaves
  // this key out.
  ckwargs[OC_STR("section")] = parent_of(self);
  py::object results = g_pcall()(g_asynchronous_configure_snapshot(),
                                 py::arg("device") = py::tuple(device_list),
                                 py::arg("ckwargs") = ckwargs);

  // A separate dict from the one given to the workers: that one maps names to records, this one
  // maps names straight to snapshots.
  py::dict configs;
  bool failed = record_snapshots(results, table, configs);
  // Stored before the section can end as errored, so the snapshots that did succeed stay available
  // when another device failed.
  setitem(oc::getattr(testscript, OC_STR("parameters")), OC_STR("configs"), configs);

  // The table is printed before end_section, because the result call raises and would skip the
  // printing.
  print_check_table(table);

  if (failed) {
    end_section(self, OC_STR("errored"),
                OC_STR("Issue while taking configuration snapshot on one of the devices, check "
                       "summary table for details"));
  }
  return py::none();
}

// ---------------------------------------------------------------- check_post_config

// Each setup snapshot against its cleanup snapshot: a differing pair goes to
// `failed` as (name, diff), an equal one to `passed`; a missing or
// incomparable one is summarized or logged.
void compare_snapshots(py::handle self, py::handle configs, py::handle post_configs,
                       py::handle summary, bool passx_result, py::list& failed,
                       py::list& passed) {
  py::object items = oc::call_method(configs, OC_STR("items"), {});
  for (py::handle item : items) {
    oc::poll_signals();
    py::object name = oc::steal(PySequence_GetItem(item.ptr(), 0));
    py::object before = oc::steal(PySequence_GetItem(item.ptr(), 1));
    // The dict returns a borrowed reference, and null without an error set means that no cleanup
    // snapshot exists for this name.
    PyObject* after_raw = PyDict_GetItemWithError(post_configs.ptr(), name.ptr());
    if (!after_raw) {
      if (PyErr_Occurred()) throw py::error_already_set();
      summarize_error(summary,
                      passx_result
                          ? OC_STR("Configuration snapshot was taken in Common Setup but failed "
                                   "while taking in the Common Cleanup")
                          : OC_STR("Configuration snapshot was taken in Common Setup but no "
                                   "snapshot was taken in the Common Cleanup"),
                      name);
      continue;
    }
    py::object after = oc::borrow(after_raw);
    py::list exclude = build_exclude(self);
    // Text on either side, such as the "N/A" of a device without a snapshot command, cannot be
    // diffed. The device is logged and joins neither list, so it does not affect the section's
    // result.
    if (PyUnicode_Check(before.ptr()) || PyUnicode_Check(after.ptr())) {
      log_no_diff(name, false);
      continue;
    }
    PyObject* diff_args[] = {before.ptr(), after.ptr(), exclude.ptr()};
    // The positional count of 2 covers the two snapshots, and the third stack entry is passed as
    // exclude. The setup snapshot goes first.
    py::object diff = oc::steal(PyObject_Vectorcall(g_Diff().ptr(), diff_args, 2, s_kw_exclude));
    try {
      oc::call_method(diff, OC_STR("findDiff"), {});
    } catch (py::error_already_set& e) {
      // An ordinary error costs this one device its comparison and the loop goes on; the engine's
      // signals still end the section.
      if (!ordinary_error(e)) throw;
      log_no_diff(name, true, oc::caught(e));
      continue;
    }
    if (oc::check(PyObject_Length(oc::getattr(diff, OC_STR("diffs")).ptr())) != 0) {
      failed.append(py::make_tuple(name, diff));
    } else {
      passed.append(name);
    }
  }
}

// The comparisons into the summary box, the differing devices first, each
// group sorted.
void summarize_comparisons(py::handle summary, py::list& failed, py::list& passed) {
  // Tuples compare by their first item, and the names are distinct because they come from one
  // mapping's keys. The sort is therefore settled by name and does not have to order two Diff
  // objects.
  oc::check(PyList_Sort(failed.ptr()));
  for (py::handle pair : failed) {
    oc::poll_signals();
    py::object name = oc::steal(PySequence_GetItem(pair.ptr(), 0));
    py::object diff = oc::steal(PySequence_GetItem(pair.ptr(), 1));
    // PTS is False here because these lines report configuration diffs and not profiles.
    oc::call_method(summary, OC_STR("summarize_profile"), {name, diff, Py_False}, s_kw_device_diff_pts);
  }
  oc::check(PyList_Sort(passed.ptr()));
  for (py::handle name : passed) {
    oc::poll_signals();
    oc::call_method(summary, OC_STR("summarize_profile"), {name, Py_False}, s_kw_device_pts);
  }
}

py::object check_post_config(py::handle, oc::Args& a) {
  py::handle self = a[0], testbed = a[1], testscript = a[2], configs = a[4];

  log_info(OC_STR(
      "Verify if the devices' configuration has been modified within the run. A new snapshot is "
      "taken and is compared with the one taken in Common Setup"));
  log_doc_link(self, "check_config", "check-config");
  // None and an empty mapping both end as skipped. The second arises when setup ran but no device
  // produced a snapshot.
  if (!oc::truth(configs)) {
    end_section(self, OC_STR("skipped"), OC_STR("No initial configuration was taken in Common Setup"));
    return py::none();
  }

  py::list device_list;
  py::object summary = make_summary(OC_STR("Check Post configuration Summary"));
  py::object tb_devices = oc::getattr(testbed, OC_STR("devices"));
  py::object excluded = g_EXCLUDED_DEVICE_TYPES();
  // The devices come from the setup snapshots and not from the mapping datafile, so a device
  // filtered out or failed in setup is not captured again here. A name that has since left the
  // testbed raises at the lookup below.
  for (py::handle key : sorted_keys(configs)) {
    oc::poll_signals();
    py::object device = getitem(tb_devices, key);
    if (contains(excluded, oc::getattr(device, OC_STR("type")))) {
      summarize(summary, OC_STR("Verify configuration snapshot is not supported for TGN device"), key);
    } else {
      device_list.append(device);
    }
  }

  py::dict post_configs;
  py::dict ckwargs;
  // No section is passed, so the worker's default of None applies and take_snapshot returns before
  // the file-saving steps.
  ckwargs[OC_STR("configs")] = post_configs;
  py::object results = g_pcall()(g_asynchronous_configure_snapshot(),
                                 py::arg("device") = py::tuple(device_list),
                                 py::arg("ckwargs") = ckwargs);

  bool passx_result = false;
  for (py::handle result : results) {
    oc::poll_signals();
    for (py::handle name : result) {
      oc::poll_signals();
      py::object record = getitem(result, name);
      if (contains(record, OC_STR("config_snapshot_failed"))) {
        // A failed device gets its error line here and is not added to post_configs in this loop.
        // One such failure is enough to set the flag for the whole run.
        passx_result = true;
        summarize_error(summary, getitem(record, OC_STR("summary_msg")), name);
      } else {
        setitem(post_configs, name, getitem(record, OC_STR("config")));
      }
    }
  }
  // Stored before the comparison, so the cleanup snapshots can be read from the parameters even
  // when the section ends as failed.
  setitem(oc::getattr(testscript, OC_STR("parameters")), OC_STR("post_configs"), post_configs);

  py::list failed, passed;
  compare_snapshots(self, configs, post_configs, summary, passx_result, failed, passed);

  summarize_comparisons(summary, failed, passed);

  print_summary(summary);
  // A difference outranks a missing snapshot: when one device differs and another could not be
  // captured, the section ends as failed and the passx branch is not reached.
  if (PyList_GET_SIZE(failed.ptr()) != 0) {
    end_section(self, OC_STR("failed"),
                OC_STR("Comparison of Configuration in Common Setup and Common Cleanup has been "
                       "modified.  Check the summary table for more details"));
    return py::none();
  }
  if (passx_result) {
    end_section(self, OC_STR("passx"),
                OC_STR("Post configuration snapshot is missing for one of the devices but a "
                       "snapshot was taken in the Common Setup, Check summary table for details"));
  }
  return py::none();
}

// ---------------------------------------------------------------- ProfileSystem

// What the profiling subsection does, as its first lines say.
void log_profile_intro(py::handle self, py::handle feature, bool setup, bool cleanup) {
  // A section that is neither setup nor cleanup gets no purpose line, just the data file hint and
  // the link.
  if (setup) {
    log_info(cat({OC_STR("Take a snapshot of '"), feature,
                  OC_STR("' to be compared within the Common Cleanup This verify the feature "
                         "stability after executing all the triggers")}));
  } else if (cleanup) {
    log_info(cat({OC_STR("Take a snapshot of '"), feature,
                  OC_STR("' and compare it with the snapshot taken in Common Setup. This verify "
                         "the feature stability after executing all the triggers ")}));
  }
  log_info(OC_STR(
      "'pts' data file controls the features to be learnt and on which devices, Check the "
      "provided 'pts' data file"));
  log_doc_link(self, "PTS", "pts");
}

// The golden profile the setup snapshot is compared with (found under the
// image branch when the given file is missing), or a null object when the
// section ended without a comparison.
py::object golden_reference(py::handle self, py::handle parent, py::handle testscript,
                            py::handle feature, py::handle learnt) {
  // The parent's setting decides whether a comparison is wanted. Without one, each learnt device
  // gets a line saying so, and the null object tells profile_system to stop without a failure.
  py::object golden_setting = oc::attr_or_none(parent, OC_STR("pts_golden_config"));
  if (!oc::truth(golden_setting)) {
    py::object title = cat({oc::call_method(feature, OC_STR("title"), {}), OC_STR(" PTS Summary")});
    py::object summary = make_summary(title);
    py::object devices = getitem(learnt, feature);
    for (py::handle key : devices) {
      oc::poll_signals();
      oc::call_method(summary, OC_STR("summarize_section"),
                  {key, OC_STR("No comparison to be performed, 'pts_golden_config' is not "
                               "provided")},
                  s_kw_device_message);
    }
    print_summary(summary);
    return py::object();
  }

  py::object os_path = oc::getattr(g_os(), OC_STR("path"));
  py::object own = oc::getattr(testscript, OC_STR("pts_golden_config"));
  // The file test uses the testscript's setting, while the path that is finally opened is read
  // from the parent. When the file is missing and BRANCH is not set, the path stays unchanged and
  // loading it is left to the try below.
  if (!oc::truth(oc::call_method(os_path, OC_STR("isfile"), {own}))) {
    py::object environ = oc::getattr(g_os(), OC_STR("environ"));
    if (contains(environ, OC_STR("BRANCH"))) {
      py::object loc = cat({getitem(environ, OC_STR("BRANCH")), OC_STR("/golden_pts")});
      // With the setting "/golden" and BRANCH "v1" the result is "/golden/v1/golden_pts". On
      // POSIX, a BRANCH value that starts with a slash would make join discard the setting.
      py::object joined = oc::call_method(os_path, OC_STR("join"),
                                      {oc::getattr(testscript, OC_STR("pts_golden_config")), loc});
      // The new path is written to the parent before it is checked, so the read below picks it up,
      // and later sections under the same parent see it too.
      oc::setattr(parent, OC_STR("pts_golden_config"), joined);
      if (!oc::truth(oc::call_method(os_path, OC_STR("exists"), {joined}))) {
        end_section(self, OC_STR("failed"),
                    cat({OC_STR("Golden pts file is not found under the image branch directory '"),
                         joined, OC_STR("'")}));
        return py::object();
      }
      log_info(cat({OC_STR("Golden PTS file path is '"), joined, OC_STR("'")}));
    }
  }

  py::object golden_file = oc::getattr(parent, OC_STR("pts_golden_config"));
  py::object reference;
  try {
    reference = g_unpickle()(golden_file);
  } catch (py::error_already_set& e) {
    // Signals and non-Exception errors travel on; other failures to load the file end the section
    // as failed with the cause attached.
    if (!ordinary_error(e)) throw;
    py::object exc = oc::caught(e);
    end_section(self, OC_STR("failed"),
                cat({OC_STR("Failed in processing the provided golden PTS file '"), golden_file,
                     OC_STR("', please verify its a valid file")}),
                exc);
    return py::object();
  }
  // A golden file that lacks this feature is a skip and not a failure, since there is nothing to
  // compare against.
  if (!contains(reference, feature)) {
    end_section(self, OC_STR("skipped"),
                cat({OC_STR("No information about '"), feature,
                     OC_STR("' in the golden config")}));
    return py::object();
  }
  // The whole golden content is returned, not just this feature's part, in the same shape as the
  // pts dict used during cleanup.
  return reference;
}

py::object profile_system(py::handle self, oc::Args& a) {
  py::handle feature = a[0], testscript = a[2], testbed = a[3];

  // Setup is tested first, so a section that is an instance of both classes is treated as setup
  // and the two flags are never true together.
  bool setup = oc::isinstance(self, g_CommonSetup());
  bool cleanup = !setup && oc::isinstance(self, g_CommonCleanup());
  log_profile_intro(self, feature, setup, cleanup);

  py::object params = oc::getattr(testscript, OC_STR("parameters"));
  // Missing containers are created and existing ones kept, so profiles learnt for other features
  // survive. The feature's slot is made before learning, so it exists even if learning fails.
  if (!contains(params, OC_STR("pts"))) setitem(params, OC_STR("pts"), py::dict());
  py::object pts = getitem(params, OC_STR("pts"));
  if (!contains(pts, feature)) setitem(pts, feature, py::dict());
  if (!contains(params, OC_STR("learnt_dict"))) setitem(params, OC_STR("learnt_dict"), py::dict());

  py::object parent = parent_of(self);
  py::list features;
  features.append(feature);
  py::object pts_data = oc::getattr(parent, OC_STR("pts_data"));
  py::object uid = oc::getattr(self, OC_STR("uid"));
  py::object learnt;
  try {
    learnt = oc::call_method(g_Profile(), OC_STR("learn_features"),
                         {features, pts_data, uid, testbed, testscript}, s_kw_learn);
  } catch (py::error_already_set& e) {
    // The order of these tests matters: signals pass first, then a KeyError is reported as a
    // feature missing from the pts data. Other Exceptions end as errored with the cause attached,
    // and the rest travel on.
    if (e.matches(s_signals)) throw;
    if (e.matches(PyExc_KeyError)) {
      end_section(self, OC_STR("errored"),
                  cat({OC_STR("'"), feature, OC_STR("' does not exists in pts_data file")}));
      return py::none();
    }
    if (!e.matches(PyExc_Exception)) throw;
    py::object exc = oc::caught(e);
    end_section(self, OC_STR("errored"),
                cat({OC_STR("Issue while profiling '"), feature, OC_STR("' feature")}), exc);
    return py::none();
  }

  // Cleanup must not store its result: params["pts"] holds the setup snapshot it is about to be
  // compared with, and overwriting that would compare the new profile with itself.
  if (!cleanup) {
    // feature by feature, so the entries of earlier runs stay
    py::object stored = getitem(params, OC_STR("pts"));
    py::object keys = oc::steal(PySequence_List(learnt.ptr()));
    for (py::handle key : keys) {
      oc::poll_signals();
      setitem(stored, key, getitem(learnt, key));
    }
  }
  // A section that is neither setup nor cleanup just learns and stores the profile, with no
  // comparison.
  if (!setup && !cleanup) return py::none();

  py::object reference;
  const char* differs;
  if (setup) {
    reference = golden_reference(self, parent, testscript, feature, learnt);
    // Null means that there is nothing to compare and golden_reference has already reported why.
    if (!reference) return py::none();
    differs =
        "Comparison between pts_golden_config and snapshot is different, Check the summary table "
        "for more details";
  } else {
    // Holds what setup stored. If nothing was stored for this feature, its entry is the empty dict
    // created above.
    reference = getitem(params, OC_STR("pts"));
    differs =
        "Comparison between snapshot taken at common setup and the one taken at common cleanup "
        "are not equal, Check the summary table for more details";
  }

  // All five values go by keyword: the reference is compare1 and the fresh profile is compare2, in
  // setup and cleanup alike.
  py::object result = oc::call_method(
      g_Profile(), OC_STR("compare"),
      {reference, learnt, oc::getattr(parent, OC_STR("pts_data")), testbed,
       oc::getattr(parent, OC_STR("verifications"))},
      s_kw_compare);
  // With a positional count of 0, the three values are named by s_kw_summarize, so their order
  // here must follow that tuple. The summary is produced before the failure test, which can end
  // the section.
  PyObject* sum_args[] = {result.ptr(), feature.ptr(), Py_False};
  oc::steal(PyObject_Vectorcall(g_summarize_comparison().ptr(), sum_args, 0, s_kw_summarize));
  py::object entry = getitem(result, feature);
  // Just this feature's entry decides the result, even when the reference covers other features as
  // well.
  if (oc::truth(getitem(entry, OC_STR("failed")))) {
    end_section(self, OC_STR("failed"), py::str(differs));
  }
  return py::none();
}

void init_snapshot(py::module_&) {
  // The order inside each tuple is part of the call sites: a name moved here without moving its
  // value there would hand the value to another parameter.
  s_kw_packages = oc::kwnames({"packages"});
  s_kw_device_file_dir = oc::kwnames({"device", "file_name", "default_dir"});
  s_kw_message_device = oc::kwnames({"message", "device"});
  s_kw_message_device_level = oc::kwnames({"message", "device", "level"});
  s_kw_device_message = oc::kwnames({"device", "message"});
  s_kw_device_diff_pts = oc::kwnames({"device", "diff", "PTS"});
  s_kw_device_pts = oc::kwnames({"device", "PTS"});
  s_kw_title_width = oc::kwnames({"title", "width"});
  s_kw_exclude = oc::kwnames({"exclude"});
  s_kw_exc_info = oc::kwnames({"exc_info"});
  s_kw_from_exception = oc::kwnames({"from_exception"});
  s_kw_learn = oc::kwnames({"features", "pts_data", "current_instance", "testbed", "testscript"});
  s_kw_compare = oc::kwnames({"compare1", "compare2", "pts_data", "testbed", "verf_data"});
  s_kw_summarize = oc::kwnames({"summarized_dict", "passed_feature", "print_not_compared"});
  // release() passes the reference to the static pointer, which keeps the class alive between
  // calls. If one of these two imports fails, the exception ends the module's load.
  s_Mapping = oc::import_attr("collections.abc", "Mapping").release().ptr();
  s_signals = oc::import_attr("kestro.trelvo.signals", "TrelvoInternalSignals").release().ptr();
  s_width = PyLong_FromLong(150);
  if (!s_width) throw py::error_already_set();
}

}  // namespace rigging
