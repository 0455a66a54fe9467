// Traffic-generator subsections: the option-driven bring-up, profile check
// and stop (initialize_traffic, profile_traffic, stop_traffic), and the
// bring-up and stop driven by the traffic keys (initialize_traffic_tcl,
// stop_traffic_tcl).
#include "rigging.hpp"

#include <string>
#include <unordered_map>
#include <vector>

namespace rigging {

namespace {

// keyword-name tuples, made by init_traffic
PyObject* kw_type;             // type
PyObject* kw_via;              // via
PyObject* kw_via_alias;        // via, alias
PyObject* kw_via_alias_config; // via, alias, config
PyObject* kw_wait;             // wait_time
// These tuples are vectorcall keyword names: the last values of a call pair with them by position,
// so the order of the names must match the order of the values wherever the tuple is passed.
PyObject* kw_load;             // configuration, wait_time
PyObject* kw_generate;         // traffic_streams, wait_time
PyObject* kw_view;             // create_orvane_statistics_view's four
PyObject* kw_loss;             // check_traffic_loss's eight
PyObject* kw_stream_data;      // file, copy, copy_file
PyObject* kw_first_sample;     // first_sample
PyObject* kw_table;            // set_golden, clear_stats, clear_stats_time
PyObject* kw_pickle;           // tgn_profile, tgn_profile_name
PyObject* kw_compare;          // profile1, profile2, loss_tolerance, rate_tolerance
PyObject* kw_reason;           // reason
PyObject* kw_reason_exc;       // reason, from_exception
PyObject* kw_exc;              // from_exception

// `text` with every "{}" replaced by format(name, ''). The literal's pieces
// are made once per literal.
py::object named(const char* text, py::handle name) {
  // An exact str formats to itself, so it is used as it stands. Anything else, a str subclass
  // included, goes through PyObject_Format so that its own __format__ decides the text.
  py::object shown = PyUnicode_CheckExact(name.ptr())
                         ? oc::borrow(name.ptr())
                         : oc::steal(PyObject_Format(name.ptr(), OC_STR("")));
  // The cache is keyed by the address of the text, not by its characters. Callers must pass string
  // literals: a buffer reused at the same address would get the pieces of its earlier content.
  static std::unordered_map<const char*, std::vector<PyObject*>> split;
  auto it = split.find(text);
  if (it == split.end()) {
    // A text with n placeholders gives n + 1 pieces, some of which may be empty. "TGN '{}' not
    // connected." becomes "TGN '" and "' not connected.". There is at least one piece even without
    // a placeholder, so pieces[0] below exists.
    std::vector<PyObject*> pieces;
    std::string s(text);
    size_t from = 0;
    for (;;) {
      size_t at = s.find("{}", from);
      std::string part = s.substr(from, at == std::string::npos ? std::string::npos : at - from);
      pieces.push_back(oc::check(PyUnicode_FromStringAndSize(part.data(), (Py_ssize_t)part.size())));
      if (at == std::string::npos) break;
      // Steps over the two characters of "{}". When the text ends with a placeholder, from equals
      // the length, substr gives an empty string, and the last piece is empty.
      from = at + 2;
    }
    // Stored only once the split is complete, so an error while making a piece leaves no partial
    // entry behind. The cache keeps the references to the pieces for the life of the process.
    it = split.emplace(text, std::move(pieces)).first;
  }
  const std::vector<PyObject*>& pieces = it->second;
  // PyUnicode_Concat returns a new string each time, so starting from the cached piece does not
  // change it for later calls.
  py::object out = oc::borrow(pieces[0]);
  // The same shown text goes between each pair of neighbouring pieces, so a text with two
  // placeholders gets the name twice.
  for (size_t i = 1; i < pieces.size(); ++i) {
    out = oc::steal(PyUnicode_Concat(out.ptr(), shown.ptr()));
    out = oc::steal(PyUnicode_Concat(out.ptr(), pieces[i]));
  }
  return out;
}

py::object text(const char* s) { return oc::steal(PyUnicode_FromString(s)); }

// the option `name` of the harness script object, read now
py::object option(py::handle parent, const char* name) {
  // Only the interned attribute name is cached, again by the address of the literal. The value is
  // fetched from parent on each call, so a change made between two steps is seen by the later one.
  static std::unordered_map<const char*, PyObject*> interned;
  auto it = interned.find(name);
  if (it == interned.end()) it = interned.emplace(name, oc::intern(name)).first;
  return oc::getattr(parent, it->second);
}

// matches follows the rules of a Python except clause, so subclasses of OrvaneTgnError count too.
bool is_tgn_error(py::error_already_set& e) { return e.matches(g_OrvaneTgnError().ptr()); }

// A result call (a step's or the section's passed, failed, ...): false when it
// raised, the error left pending for the step's exit. Result calls end their
// block by raising, so this is the common way out of a step; it keeps that
// path free of C++ exceptions.
[[nodiscard]] bool signal(py::handle target, PyObject* name, std::initializer_list<py::handle> args,
                          PyObject* kwnames = nullptr) {
  // One slot is for the target, which leaves seven for arguments. Seven arguments fill the stack
  // exactly and eight are refused below.
  PyObject* stack[8];
  if (args.size() >= 8) {
    // Reported as a pending Python error instead of a C++ throw, so the caller handles it like a
    // result call that raised.
    PyErr_SetString(PyExc_SystemError, "signal: too many arguments");
    return false;
  }
  size_t n = 0;
  stack[n++] = target.ptr();
  for (py::handle h : args) stack[n++] = h.ptr();
  // Keyword values sit at the end of the stack and are not part of the positional count, while the
  // target is. For failed(reason=..., from_exception=...) n is 3 and nkw is 2, so the count passed
  // is 1, the target alone.
  size_t nkw = kwnames ? (size_t)PyTuple_GET_SIZE(kwnames) : 0;
  PyObject* r = PyObject_VectorcallMethod(name, stack, n - nkw, kwnames);
  if (!r) return false;
  // The return value of a result call carries nothing the callers use; only whether it raised
  // matters.
  Py_DECREF(r);
  return true;
}

// A block leaves early with the pending error of a result call.
#define PASS_ON(flow)          \
  do {                         \
    if (!(flow)) return false; \
  } while (0)

// Outside any step: a pending error ends the subsection.
inline void end_if_raised(bool flow) {
  // The constructor of error_already_set takes over the pending Python error, so this may only be
  // reached with one set. It is meant for code that run_step does not wrap, where no step exit is
  // there to collect the error.
  if (!flow) throw py::error_already_set();
}

// The pending error as an instance with its traceback.
py::object take_pending() {
  PyObject *type, *value, *tb;
  // Fetching clears the error indicator and hands over three references. The value goes to the
  // caller through steal below, and type and tb are released here.
  PyErr_Fetch(&type, &value, &tb);
  if (!type) oc::raise(PyExc_SystemError, "a result call failed without an error");
  // A fetched error may still be a bare type with a message or no value at all. Normalizing makes
  // it an instance, which is what the traceback call and a step's __exit__ need.
  PyErr_NormalizeException(&type, &value, &tb);
  // The fetched traceback is separate from the value, so it is attached by hand; __exit__ and the
  // later restore both read it back from the instance. The instance takes its own reference, so tb
  // can be released afterwards.
  if (tb) PyException_SetTraceback(value, tb);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  return oc::steal(value);
}

// with steps.start(title) as step: body(step). Whatever leaves the block goes
// to the step context's exit, which decides whether it ends the subsection;
// what it does not suppress is raised again as it came. `body` returns false
// when it left with a pending error.
template <class F>
void run_step(py::handle steps, py::handle title, F&& body) {
  py::object manager = oc::call_method(steps, OC_STR("start"), {title});
  py::object type = oc::borrow((PyObject*)Py_TYPE(manager.ptr()));
  // Both special methods are looked up on the type, as the with statement does, so an attribute on
  // the instance cannot replace them. __exit__ is fetched before __enter__ is called: a manager
  // lacking it fails before it is entered.
  py::object exit = oc::getattr(type, OC_STR("__exit__"));
  py::object entered = oc::call(oc::getattr(type, OC_STR("__enter__")), {manager});
  // Three states follow: None after a body that returned true, an exception instance after a C++
  // throw carrying a Python error, and still null when the error is pending in the interpreter.
  py::object exc;
  try {
    // The body gets what __enter__ returned, which need not be the manager itself. On false
    // nothing is stored, and the pending error is picked up after the try block.
    if (body(py::handle(entered))) exc = py::none();
  } catch (py::error_already_set& e) {
    exc = oc::caught(e);
  } catch (...) {
    oc::translate_current_exception();  // a C++ failure reaches the exit as its Python error
  }
  // Serves both a body that returned false and a C++ failure turned into a Python error just
  // above. The indicator has to be emptied before __exit__ runs, because Python code must not be
  // called with an error pending.
  if (!exc) exc = take_pending();
  if (exc.is_none()) {
    // The clean exit passes three Nones, as the with statement does, and its return value has no
    // meaning, so it is dropped.
    oc::call(exit, {manager, Py_None, Py_None, Py_None});
    return;
  }
  py::object suppress;
  {
    // The scope is closed before the verdict is looked at, so the exception counts as being
    // handled only while __exit__ runs.
    HandledException handled(exc);
    suppress = oc::call(exit, {manager, oc::borrow((PyObject*)Py_TYPE(exc.ptr())), exc,
                              oc::getattr(exc, OC_STR("__traceback__"))});
  }
  // A true result swallows the exception, and the subsection goes on with whatever follows this
  // step. No error is left pending, as it was taken out earlier.
  if (oc::truth(suppress)) return;
  PyObject* value = exc.release().ptr();
  // PyErr_Restore steals all three references: a new one to the type, the one released from exc,
  // and the new one that PyException_GetTraceback returns. The throw below then picks the error up
  // again.
  PyErr_Restore(Py_NewRef((PyObject*)Py_TYPE(value)), value, PyException_GetTraceback(value));
  throw py::error_already_set();
}

// step.failed(reason=..., from_exception=exc) while `exc` is being handled
bool step_failed_from(py::handle step, py::handle reason, py::handle exc) {
  // The scope lasts until the result call has returned, so Python code in failed sees exc as the
  // current exception. The bool result is meant for PASS_ON.
  HandledException handled(exc);
  return signal(step, OC_STR("failed"), {reason, exc}, kw_reason_exc);
}

// The state of one subsection call.
struct Run {
  // Both are plain handles into the arguments of the running call and own nothing, so a Run must
  // not outlive that call. The members below own their objects; device and name are replaced for
  // each device in the loop.
  py::handle section, steps;
  py::object parent, device, name;

  void info(py::handle t) const { log_info(t); }
  // This and failed report on the whole section, not on a step. Inside a step body the error they
  // raise still passes through the exit of that step first.
  bool skipped(py::handle reason) const { return signal(section, OC_STR("skipped"), {reason}); }
  bool failed(py::handle reason) const { return signal(section, OC_STR("failed"), {reason}); }

  // parent.<switch> true: step.passed("SKIP: '<switch>' set to True.")
  bool switched_off(const char* sw) const { return oc::truth(option(parent, sw)); }
  // The caller must return on false. In the usual case passed raises, so the rest of the step body
  // is not run.
  bool pass_skip(py::handle step, const char* sw) const {
    return signal(step, OC_STR("passed"), {named("SKIP: '{}' set to True.", text(sw))});
  }
  // Only logs, without giving a verdict, for a step in which one switch turns off just a part of
  // the work.
  void log_skip(const char* sw) const { info(named("SKIP: '{}' set to True.", text(sw))); }

  // try: work() except OrvaneTgnError as e: step.failed(reason=err, from_exception=e)
  // 1: work returned; 0: it failed and step.failed returned; -1: an error is pending.
  template <class W>
  int guarded(py::handle step, const char* err, W&& work) const {
    // Only OrvaneTgnError becomes a failed step with its message. Other errors, such as a missing
    // option on parent, are thrown on and reach the exit of the step through run_step.
    try {
      work();
      return 1;
    } catch (py::error_already_set& e) {
      if (!is_tgn_error(e)) throw;
      py::object exc = oc::caught(e);
      // The message is built from err only when something went wrong, with the name of the current
      // device put in.
      return step_failed_from(step, named(err, name), exc) ? 0 : -1;
    }
  }

  // A step of one device call: the switch (if any) passes it with its SKIP
  // text; OrvaneTgnError fails it with `err`; otherwise it passes with `ok`.
  template <class W>
  void device_step(const char* title, const char* sw, const char* err, const char* ok,
                   W&& work) const {
    // The switch is read inside the step, so a device call that is turned off still shows up as a
    // step, passed with its SKIP text. A null sw means the step cannot be turned off.
    run_step(steps, named(title, name), [&](py::handle step) {
      if (sw && switched_off(sw)) PASS_ON(pass_skip(step, sw));
      PASS_ON(guarded(step, err, work) >= 0);
      return signal(step, OC_STR("passed"), {named(ok, name)});
    });
  }

  // device.<method>(wait_time=parent.<option>)
  void wait_call(PyObject* method, const char* wait_option) const {
    // The option is read as part of the call, within the guarded work. If parent lacks it, that
    // error is not an OrvaneTgnError and is not reported as a failed device call.
    oc::call_method(device, method, {option(parent, wait_option)}, kw_wait);
  }

  // First step for each device in the bring-up, the profile and the stop alike. It has no switch,
  // because the device calls after it follow on from this connect.
  void connect_step() const {
    device_step("Connect to traffic generator device '{}'", nullptr,
                "Error while connecting to traffic generator device '{}'",
                "Successfully connected to traffic generator device '{}'",
                [&] { oc::call_method(device, OC_STR("connect"), {OC_STR("tgn")}, kw_via); });
  }

  void pointer() const {
    info(cat({OC_STR("For more information visit Orvane traffic section "),
              option(parent, "url"), OC_STR("/userguide/harness/user/traffic.html")}));
  }
};

Run start_run(oc::Args& a, const char* heading) {
  Run r;
  // The arguments are section, testbed and steps, in that order. The testbed, a[1], is not kept in
  // the Run; the frames hand it to find_tgn_devices themselves. device and name stay null until
  // the loop of a frame sets them.
  r.section = a[0];
  r.steps = a[2];
  r.parent = oc::getattr(r.section, OC_STR("parent"));
  log_info(text(heading));
  r.pointer();
  return r;
}

py::object find_tgn_devices(py::handle testbed) {
  return oc::call_method(testbed, OC_STR("find_devices"), {OC_STR("tgn")}, kw_type);
}

// The option-driven frame: the devices of type "tgn", each listed in the
// mapping datafile, handed to `per_device` one after another.
template <class F>
void option_driven(oc::Args& a, const char* heading, F&& per_device) {
  Run r = start_run(a, heading);
  py::object devices = find_tgn_devices(a[1]);
  // An empty result is tested before the loop, so a testbed without such devices is reported as
  // skipped and not as a run that did nothing.
  if (!oc::truth(devices)) {
    end_if_raised(r.skipped(OC_STR("Traffic generator devices not found in testbed YAML")));
  }
  for (py::handle device : devices) {
    oc::poll_signals();
    // One Run serves the whole loop. Its device and name must both be set before per_device, since
    // each message and device call reads them from there.
    r.device = oc::borrow(device.ptr());
    r.name = oc::getattr(device, OC_STR("name"));
    py::object table = device_table(r.section);
    // A device absent from the mapping skips the section, not just that device. Devices earlier in
    // the list have already gone through per_device by then.
    if (!contains(table, r.name)) {
      end_if_raised(r.skipped(OC_STR("Traffic generator devices not specified in --devices")));
    }
    per_device(r);
  }
}

// entry[list(entry.keys())[0]]['config']
py::object single_record_config(py::handle entry) {
  // keys() gives a view that cannot be indexed, so it is copied into a list to get the first key.
  // With an entry {'a': {'config': 'x'}} the result is 'x'. Callers check first that the entry
  // holds exactly one record.
  py::object keys = oc::steal(PySequence_List(oc::call_method(entry, OC_STR("keys"), {}).ptr()));
  py::object first = getitem(keys, py::int_(0));
  return getitem(getitem(entry, first), OC_STR("config"));
}

// ---------------------------------------------------------------- initialize_traffic

// Bring-up step 2: load the configuration file, then assign the ports.
void load_and_assign_ports(const Run& r) {
  py::handle device = r.device, parent = r.parent;
  // 2: load the configuration, assign the ports
  run_step(r.steps, named("Load configuration and assign ports on traffic generator device '{}'",
                          r.name),
           [&](py::handle step) {
             // This switch ends the step before the ports are reached, so it turns off both
             // halves. The switch for port assignment further down turns off only the second half.
             if (r.switched_off("tgn_disable_load_configuration")) {
               PASS_ON(r.pass_skip(step, "tgn_disable_load_configuration"));
             }
             // A parent without the attribute and one with an empty value are treated alike: no
             // configuration was given, and the section is skipped from inside the step.
             py::object config_data = oc::attr_or_null(parent, OC_STR("config_data"));
             if (!config_data || !oc::truth(config_data)) {
               PASS_ON(r.skipped(OC_STR("Argument 'config_datafile' is not provided in the "
                                        "jobfile or the command line arguments.")));
             }
             py::object configs = getitem(config_data, OC_STR("devices"));
             if (!contains(configs, r.name)) {
               PASS_ON(r.skipped(named("Device '{}' configuration information not provided in "
                                       "config_datafile",
                                       r.name)));
             }
             py::object entry = getitem(configs, r.name);
             // Anything but exactly one record fails the section, an empty entry included. This is
             // what lets single_record_config take the first key without a check of its own.
             if (oc::check(PyObject_Size(entry.ptr())) != 1) {
               PASS_ON(r.failed(named("Multiple configuration files found for device '{}'\nOnly "
                                      "single configuration file loading is supported",
                                      r.name)));
             }
             py::object config = single_record_config(entry);
             // Both 1 and 0 go on from here and only a pending error leaves the step. The value is
             // kept because the success line is logged for 1 alone.
             int loaded = r.guarded(step,
                                    "Error while loading static configuration file onto traffic "
                                    "generator device '{}'",
                                    [&] {
                                      oc::call_method(device, OC_STR("load_configuration"),
                                           {config, option(parent, "tgn_load_configuration_time")},
                                           kw_load);
                                    });
             PASS_ON(loaded >= 0);
             if (loaded) {
               r.info(named("Successfully loaded static configuration file onto traffic "
                            "generator device '{}'",
                            r.name));
             }
             // Read after the configuration was loaded, so a step passed here with the SKIP text
             // has already done the loading.
             if (r.switched_off("tgn_disable_assign_ports")) {
               PASS_ON(r.pass_skip(step, "tgn_disable_assign_ports"));
             }
             // Ports are assigned after the load because the virtual ports they are tied to belong
             // to the configuration.
             int assigned = r.guarded(step,
                                      "Error while assigning physical ports to virtual ports in "
                                      "configuration on traffic generator device '{}'",
                                      [&] {
                                        r.wait_call(OC_STR("assign_ixia_ports"),
                                                    "tgn_assign_ports_time");
                                      });
             PASS_ON(assigned >= 0);
             if (assigned) {
               r.info(named("Successfully assigned physical ports to virtual ports in "
                            "configuration on traffic generator device '{}'",
                            r.name));
             }
             return signal(step, OC_STR("passed"),
                           {named("Successfully loaded static configuration file onto traffic "
                                  "generator device '{}' and assigned ports",
                                  r.name)});
           });
}

// Bring-up step 4: regenerate every configured stream.
void regenerate_streams(const Run& r) {
  py::handle device = r.device, parent = r.parent;
  // 4: regenerate the streams
  run_step(r.steps, named("Regenerate traffic streams on traffic generator device '{}'", r.name),
           [&](py::handle step) {
             if (r.switched_off("tgn_disable_regenerate_traffic")) {
               PASS_ON(r.pass_skip(step, "tgn_disable_regenerate_traffic"));
             }
             // Filled by the first guarded call through the reference capture and read by the
             // second, which hands the names back to the device to regenerate.
             py::object streams = py::none();
             PASS_ON(r.guarded(step,
                               "Error while getting all traffic streams configured on traffic "
                               "generator device '{}'",
                               [&] {
                                 streams = oc::call_method(device, OC_STR("get_traffic_stream_names"), {});
                               }) >= 0);
             // Guarded separately from the lookup of the names, so the failure text tells which of
             // the two device calls went wrong.
             PASS_ON(r.guarded(step,
                               "Error while regenerating traffic items on traffic generator "
                               "device '{}'",
                               [&] {
                                 oc::call_method(device, OC_STR("generate_traffic_streams"),
                                      {streams, option(parent, "tgn_regenerate_traffic_time")},
                                      kw_generate);
                               }) >= 0);
             return signal(step, OC_STR("passed"),
                           {named("Successfully regenerated all traffic streams on traffic "
                                  "generator device '{}'",
                                  r.name)});
           });
}

// Bring-up step 6: ARP and NS, one verdict.
void send_arp_ns(const Run& r) {
  // 6: ARP and NS, one verdict
  run_step(r.steps, named("Send ARP/NS packet from traffic generator device '{}'", r.name),
           [&](py::handle step) {
             // Each flag means that its half needs no complaint: it was either sent or switched
             // off. With ARP disabled and NS sent, both are true and the step passes.
             bool arp = false, ns = false;
             if (r.switched_off("tgn_disable_send_arp")) {
               // Logged instead of passing the step, because a pass here would leave the step
               // before NS had its turn.
               r.log_skip("tgn_disable_send_arp");
               arp = true;
             } else {
               int sent = r.guarded(step,
                                    "Error while sending ARP from traffic generator device '{}'",
                                    [&] { r.wait_call(OC_STR("send_arp"), "tgn_arp_wait_time"); });
               PASS_ON(sent >= 0);
               // With 0 the flag stays false and the step goes on to NS, so the verdict at the end
               // still counts the ARP failure.
               if (sent) {
                 r.info(named("Successfully sent ARP from traffic generator device '{}'", r.name));
                 arp = true;
               }
             }
             if (r.switched_off("tgn_disable_send_ns")) {
               r.log_skip("tgn_disable_send_ns");
               ns = true;
             } else {
               int sent = r.guarded(
                   step, "Error while sending NS packet from traffic generator device '{}'",
                   [&] { r.wait_call(OC_STR("send_ns"), "tgn_ns_wait_time"); });
               PASS_ON(sent >= 0);
               if (sent) {
                 r.info(named("Successfully sent NS packet from traffic generator device '{}'",
                              r.name));
                 ns = true;
               }
             }
             if (arp && ns) {
               return signal(step, OC_STR("passed"),
                             {named("Successfully sent ARP/NS packet from traffic generator "
                                    "device '{}",
                                    r.name)});
             }
             // Reached only when a failed call inside guarded returned without raising; otherwise
             // the step has already left through PASS_ON.
             return signal(step, OC_STR("failed"),
                           {named("Error while sending ARP/NS packet from traffic generator "
                                  "device '{}",
                                  r.name)});
           });
}

// Bring-up step 10: traffic loss within the tolerances.
void check_traffic_loss(const Run& r) {
  py::handle device = r.device, parent = r.parent;
  // 10: traffic loss
  run_step(r.steps,
           named("Verify traffic loss (if any) within expected tolerance on traffic generator "
                 "device '{}'",
                 r.name),
           [&](py::handle step) {
             if (r.switched_off("tgn_disable_check_traffic_loss")) {
               PASS_ON(r.pass_skip(step, "tgn_disable_check_traffic_loss"));
             }
             r.info(g_banner()(
                 py::handle(OC_STR("Checking for traffic outage/loss on all configured traffic "
                                   "streams"))));
             // Stays an empty dict when no stream data file is given, so check_traffic_loss gets a
             // dict for outage_dict in either case.
             py::object outage = py::dict();
             if (oc::truth(option(parent, "tgn_traffic_streams_data"))) {
               // The two fixed arguments are copy=True and the copy_file name. The result has to
               // hold a 'traffic_streams' entry, which both loops below iterate by stream name.
               outage = oc::call(g_unpickle_stream_data(),
                                {option(parent, "tgn_traffic_streams_data"), Py_True,
                                 OC_STR("initialize_traffic_stream_data")},
                                kw_stream_data);
               r.info(OC_STR("User has provided outage/tolerance values for the following streams:"));
               for (py::handle stream : getitem(outage, OC_STR("traffic_streams"))) {
                 oc::poll_signals();
                 r.info(cat({OC_STR("-> "), stream}));
               }
               // A separate pass, so the log shows the full list of streams before any warning
               // about them.
               for (py::handle stream : getitem(outage, OC_STR("traffic_streams"))) {
                 oc::poll_signals();
                 py::object known = oc::call_method(device, OC_STR("get_traffic_stream_names"), {});
                 // An unknown stream is only logged. It stays in outage and does not affect the
                 // verdict of this step by itself.
                 if (!contains(known, stream)) {
                   log_error(cat({OC_STR("WARNING: Traffic item '"), stream,
                                  OC_STR("' was not found in configuration but provided in "
                                         "traffic streams YAML")}));
                 }
               }
             }
             try {
               py::object check = oc::getattr(device, OC_STR("check_traffic_loss"));
               // The eight values pair with kw_loss by position: outage is the seventh and arrives
               // as outage_dict, and the last one as disable_port_pair. Adding or moving a value
               // means changing the tuple in init_traffic too.
               oc::call(check,
                       {option(parent, "tgn_traffic_outage_tolerance"),
                        option(parent, "tgn_traffic_loss_tolerance"),
                        option(parent, "tgn_traffic_rate_tolerance"),
                        option(parent, "tgn_stabilization_iteration"),
                        option(parent, "tgn_stabilization_interval"),
                        option(parent, "tgn_check_traffic_streams"), outage,
                        option(parent, "tgn_disable_port_pair_filter")},
                       kw_loss);
             } catch (py::error_already_set& e) {
               if (!is_tgn_error(e)) throw;
               // The error is taken out once and used twice, for the log line and as the
               // from_exception of the failed step.
               py::object exc = oc::caught(e);
               log_error(exc);
               PASS_ON(step_failed_from(
                   step, OC_STR("Traffic outage/loss observed for configured traffic streams."), exc));
             }
             return signal(step, OC_STR("passed"),
                           {py::handle(OC_STR("Traffic outage/loss is within expected thresholds "
                                              "for all traffic streams."))});
           });
}

// The ten bring-up steps, in the order the device needs them: configuration and ports before
// protocols, streams regenerated before they are applied, and traffic started before the
// statistics are cleared and the loss is checked. A step that fails lets the next one run only if
// its exit suppresses the error.
void bring_up_device(const Run& r) {
  py::handle device = r.device, parent = r.parent;
  r.connect_step();

  load_and_assign_ports(r);

  r.device_step("Start protocols on traffic generator device '{}'", "tgn_disable_start_protocols",
                "Error while starting all protocols on traffic generator device '{}'",
                "Successfully started all protocols on traffic generator device '{}'",
                [&] { r.wait_call(OC_STR("start_all_protocols"), "tgn_protocols_convergence_time"); });

  regenerate_streams(r);

  r.device_step("Apply L2/L3 traffic on traffic generator device '{}'", "tgn_disable_apply_traffic",
                "Error while applying L2/L3 traffic on traffic generator device '{}'",
                "Successfully applied L2/L3 traffic on traffic generator device '{}'",
                [&] { r.wait_call(OC_STR("apply_traffic"), "tgn_apply_traffic_time"); });

  send_arp_ns(r);

  r.device_step("Start L2/L3 traffic on traffic generator device '{}'", "tgn_disable_start_traffic",
                "Unable to start L2/L3 traffic on traffic generator device '{}'",
                "Successfully started L2/L3 traffic on traffic generator device '{}'",
                [&] { r.wait_call(OC_STR("start_traffic"), "tgn_steady_state_convergence_time"); });

  r.device_step("Clear all traffic, port, protocol statistics on traffic generator device '{}'",
                "tgn_disable_clear_statistics",
                "Error while clear statistics on traffic generator device '{}'",
                "Successfully cleared statistics on traffic generator device '{}'",
                [&] { r.wait_call(OC_STR("clear_statistics"), "tgn_clear_stats_time"); });

  // No switch is passed, so the view is created in each bring-up that gets this far. The port-pair
  // option given here is the same one check_traffic_loss reads later, which keeps the view and the
  // check on one setting.
  r.device_step("Create custom traffic items view 'ORVANE' on traffic generator '{}'", nullptr,
                "Unable to created custom traffic items view 'ORVANE' on traffic generator device "
                "'{}'",
                "Successfully created custom traffic items view 'ORVANE'on traffic generator "
                "device '{}'",
                [&] {
                  oc::call_method(device, OC_STR("create_orvane_statistics_view"),
                       {option(parent, "tgn_view_create_interval"),
                        option(parent, "tgn_view_create_iteration"),
                        option(parent, "tgn_disable_tracking_filter"),
                        option(parent, "tgn_disable_port_pair_filter")},
                       kw_view);
                });

  check_traffic_loss(r);
}

// ---------------------------------------------------------------- profile_traffic

void profile_device(const Run& r) {
  // Both steps after the connect share the local profile: the first fills it and the second
  // compares it. It has to outlive the first step body, so it is declared outside and captured by
  // reference.
  py::handle device = r.device, parent = r.parent;
  r.connect_step();

  py::object profile;  // the current traffic profile: set only by this device's step 2
  run_step(r.steps,
           named("Create and save traffic profile of configured streams on traffic generator "
                 "device '{}'",
                 r.name),
           [&](py::handle step) {
             PASS_ON(r.guarded(step,
                               "Error while creating snapshot profile of traffic stream "
                               "configured on traffic generator device '{}'",
                               [&] {
                                 // The first argument is set_golden=True; the other two are the
                                 // clear_stats switch and its wait time, both read from parent.
                                 profile = oc::call_method(device, OC_STR("create_traffic_streams_table"),
                                                {Py_True,
                                                 option(parent, "tgn_disable_profile_clear_stats"),
                                                 option(parent, "tgn_clear_stats_time")},
                                                kw_table);
                               }) >= 0);
             r.info(named("Successfully created snapshot profile of traffic streams configured on "
                          "traffic generator device '{}'",
                          r.name));
             try {
               oc::call(g_pickle_traffic(),
                       {profile ? py::handle(profile) : py::handle(Py_None),
                        OC_STR("golden_traffic_profile")},
                       kw_pickle);
             } catch (py::error_already_set& e) {
               // Wider than the device calls: any ordinary Exception from saving fails the step.
               // KeyboardInterrupt and SystemExit do not derive from Exception, so they are thrown
               // on.
               if (!e.matches(PyExc_Exception)) throw;
               PASS_ON(step_failed_from(
                   step, OC_STR("Error while saving golden traffic profile to runtime logs"),
                   oc::caught(e)));
             }
             return signal(step, OC_STR("passed"),
                           {py::handle(OC_STR("Saved traffic profile to runtime logs"))});
           });

  run_step(r.steps,
           named("Compare current traffic profile to golden traffic profile for traffic "
                 "generator device '{}",
                 r.name),
           [&](py::handle step) {
             // Asked before the profile is looked at, so a missing profile is not an error when
             // there is no golden one to compare it with.
             if (!oc::truth(option(parent, "tgn_golden_profile"))) {
               return signal(r.section, OC_STR("passed"),
                             {py::handle(OC_STR("SKIP: 'tgn_golden_profile' not provided."))});
             }
             // Null means the create step left before the device returned its table, for example
             // when the table call failed and the exit of that step suppressed it.
             if (!profile) {
               return signal(step, OC_STR("failed"),
                             {named("Traffic profile of traffic generator device '{}' was not "
                                    "created",
                                    r.name)},
                             kw_reason);
             }
             r.info(g_banner()(py::handle(OC_STR("User Provided Golden Traffic Profile"))));
             py::object golden = py::none();
             try {
               golden = oc::call(g_unpickle_traffic(), {option(parent, "tgn_golden_profile")});
             } catch (py::error_already_set& e) {
               // Loading the golden file can fail in many ways besides a device error, so here too
               // any ordinary Exception fails the step.
               if (!e.matches(PyExc_Exception)) throw;
               PASS_ON(step_failed_from(step,
                                        OC_STR("Error while unpacking golden traffic profile into "
                                               "table format"),
                                        oc::caught(e)));
             }
             r.info(golden);
             try {
               // The current profile goes in as profile1 and the golden one as profile2. Both
               // tolerances are the options for the profile comparison, not the ones used by the
               // loss check of the bring-up.
               oc::call_method(device, OC_STR("compare_traffic_profile"),
                    {profile, golden, option(parent, "tgn_profile_traffic_loss_tolerance"),
                     option(parent, "tgn_profile_rate_loss_tolerance")},
                    kw_compare);
             } catch (py::error_already_set& e) {
               if (!is_tgn_error(e)) throw;
               // The details go to the log only. The step gets a fixed reason without
               // from_exception, unlike the failures that pass through step_failed_from.
               log_error(oc::caught(e));
               PASS_ON(signal(step, OC_STR("failed"),
                              {py::handle(OC_STR("Unexpected differences while comparing current "
                                                 "traffic to golden traffic profile"))},
                              kw_reason));
             }
             return signal(step, OC_STR("passed"),
                           {py::handle(OC_STR("Verified key, values between current traffic "
                                              "profile and golden traffic profile match"))});
           });
}

// ---------------------------------------------------------------- stop_traffic

void stop_device(const Run& r) {
  // Protocols are stopped before traffic, and the configuration goes last because both stops act
  // on what it set up.
  r.connect_step();
  r.device_step("Stop protocols on traffic generator device '{}'", nullptr,
                "Error while stoping all protocols on traffic generator device '{}'",
                "Successfully stopped all protocols on traffic generator device '{}'",
                [&] { r.wait_call(OC_STR("stop_all_protocols"), "tgn_stop_protocols_time"); });
  r.device_step("Stop L2/L3 traffic on traffic generator device '{}'", nullptr,
                "Unable to stop L2/L3 traffic on traffic generator device '{}'",
                "Successfully stopped L2/L3 traffic on traffic generator device '{}'",
                [&] { r.wait_call(OC_STR("stop_traffic"), "tgn_stop_traffic_time"); });
  // switched_off is used here as a plain truth test with the opposite sense: a true
  // tgn_remove_configuration runs the step. When it is false no step is started, so no SKIP text
  // appears.
  if (r.switched_off("tgn_remove_configuration")) {
    r.device_step("Remove configuration on traffic generator device '{}'", nullptr,
                  "Unable to remove configuration on traffic generator device '{}'",
                  "Successfully removed configuration on traffic generator device '{}'",
                  [&] {
                    r.wait_call(OC_STR("remove_configuration"), "tgn_remove_configuration_time");
                  });
  }
}

// ---------------------------------------------------------------- the traffic keys

// parent.mapping_data['devices'] holds the device (no mapping_data: it does not)
bool mapped(const Run& r) {
  // Only a missing mapping_data attribute counts as unmapped. When it is there, it is expected to
  // hold 'devices'.
  py::object data = oc::attr_or_null(r.parent, OC_STR("mapping_data"));
  if (!data) return false;
  return contains(getitem(data, OC_STR("devices")), r.name);
}

// Only for a device that mapped accepted; the callers check that first, and the lookups here have
// no fallback of their own.
py::object mapping_entry(const Run& r) {
  return getitem(getitem(oc::getattr(r.parent, OC_STR("mapping_data")), OC_STR("devices")), r.name);
}

// A step of the traffic-key bring-up on the connection: passed with `ok`;
// on OrvaneTgnError the step's `on_error` result (failed or passx) with `err`.
template <class W>
void key_step(const Run& r, py::handle title, PyObject* on_error, const char* err, const char* ok,
              W&& work) {
  run_step(r.steps, title, [&](py::handle step) {
    // Errors other than OrvaneTgnError skip on_error and go to the exit of the step as they are.
    // That includes the RuntimeError of require_connection.
    try {
      work();
    } catch (py::error_already_set& e) {
      if (!is_tgn_error(e)) throw;
      py::object exc = oc::caught(e);
      HandledException handled(exc);
      // The message is positional and exc is the one keyword value, so kw_exc holds a single name.
      // on_error is the name of a result method and is looked up on the step at the time of the
      // call.
      PASS_ON(signal(step, on_error, {named(err, r.name), exc}, kw_exc));
    }
    return signal(step, OC_STR("passed"), {named(ok, r.name)});
  });
}

// conn.<method>(*args) for steps 2 to 8: a device without a connection
// raises, never reaching another device's connection.
py::handle require_connection(const Run& r, const py::object& conn, py::handle alias) {
  // conn is null when the connect step failed and its exit suppressed the error, so the later
  // steps are still run. Each of them then raises here instead of calling a method on a null
  // object.
  if (!conn) {
    oc::raise_arg(PyExc_RuntimeError,
                  cat({OC_STR("TGN '"), r.name, OC_STR("' has no connection under the alias '"),
                       alias, OC_STR("': its connect did not succeed")}));
  }
  // The handle borrows from the conn of the caller, which has to stay alive for the call made on
  // it.
  return conn;
}

// The configuration file the TGN loads on connect (None when it skips
// loading) and, into `title`, the title of the connect step.
py::object key_configuration(const Run& r, py::object& title) {
  py::handle device = r.device, parent = r.parent;
  py::object config = py::none();
  // Read from the device and not from parent: the attribute is among the traffic keys that
  // key_bring_up_device copies onto the device beforehand.
  if (oc::truth(oc::getattr(device, OC_STR("tgn_skip_configuration")))) {
    py::object text = py::str(
        "User has elected to skip loading configuration on TGN '{d}'.\nContinuing execution "
        "assuming that TGN '{d}' has been correctly\nconfigured by user prior to launching "
        "Orvane.").attr("format")(py::arg("d") = r.name);
    r.info(g_banner()(text));
    title = named("Connect to TGN '{}'", r.name);
  } else {
    py::object config_data = oc::attr_or_null(parent, OC_STR("config_data"));
    if (!config_data || !oc::truth(config_data)) {
      // No step is open yet, so the pending error has to be thrown from here to end the
      // subsection. The same holds for the other two checks below.
      end_if_raised(r.skipped(OC_STR("Device configuration datafile not provided.")));
    }
    py::object configs = getitem(config_data, OC_STR("devices"));
    if (!contains(configs, r.name)) {
      end_if_raised(r.skipped(named("TGN '{}' information not found in configuration datafile", r.name)));
    }
    py::object records = getitem(configs, r.name);
    // As in the option-driven load, both an empty entry and one with several records fail, so the
    // first record taken below is the only one.
    if (oc::check(PyObject_Size(records.ptr())) != 1) {
      end_if_raised(r.failed(named("Multiple configuration files found for TGN '{}'. Only single "
                                   "configuration file loading supported.",
                                   r.name)));
    }
    config = single_record_config(records);
    title = named("Connect to TGN '{}' and load configuration", r.name);
  }
  return config;
}

// The connect step (loading `config` when it is set): the device's
// connection once its connect returned, else a null object.
py::object connect_key_device(const Run& r, py::handle title, py::handle via, py::handle alias,
                              py::handle config) {
  py::handle device = r.device;
  py::object conn;
  run_step(r.steps, title, [&](py::handle step) {
    try {
      // With None the config keyword is left out altogether instead of being passed as
      // config=None, so the device sees a plain connect.
      if (oc::truth(config)) {
        oc::call_method(device, OC_STR("connect"), {via, alias, config}, kw_via_alias_config);
      } else {
        oc::call_method(device, OC_STR("connect"), {via, alias}, kw_via_alias);
      }
    } catch (py::error_already_set& e) {
      if (!is_tgn_error(e)) throw;
      py::object exc = oc::caught(e);
      HandledException handled(exc);
      PASS_ON(signal(step, OC_STR("failed"),
                     {named("Aborting subsection: Unable to connect to TGN '{}'", r.name), exc},
                     kw_exc));
    }
    // The device holds the connection under the alias as an attribute name, and it is read only
    // after connect returned. On a failed connect conn stays null, which is what
    // require_connection tests.
    conn = oc::getattr(device, alias.ptr());
    return signal(step, OC_STR("passed"), {named("Successfully connected to TGN {}", r.name)});
  });
  return conn;
}

// "Waiting <device.threshold><after>" logged, then time.sleep(device.threshold).
void wait_threshold(const Run& r, PyObject* threshold, PyObject* after) {
  // Runs between steps, so an error in here, such as an interrupt during the sleep, does not pass
  // through a step exit.
  r.info(cat({OC_STR("Waiting "), oc::getattr(r.device, threshold), after}));
  oc::call_method(g_time(), OC_STR("sleep"), {oc::getattr(r.device, threshold)});
}

void key_bring_up_device(const Run& r) {
  py::handle device = r.device, parent = r.parent;
  // Checked before mapping_entry, which assumes that the device is present.
  if (!mapped(r)) end_if_raised(r.skipped(named("TGN '{}' information not found in mapping datafile", r.name)));
  py::object entry = mapping_entry(r);
  py::object alias = getitem(entry, OC_STR("context"));
  // context names the alias, and mapping gives the connection to use for it. With context 'a' and
  // mapping {'a': 'x'} the connect gets via='x' and alias='a', and the connection is read from
  // device.a.
  py::object via = getitem(getitem(entry, OC_STR("mapping")), alias);

  py::object keys = oc::getattr(parent, OC_STR("tgn_keys"));
  for (py::handle key : keys) {
    oc::poll_signals();
    py::object value = getitem(keys, key);
    // Copying the keys has to come before key_configuration, the waits and the title of the last
    // step, since all of these read their settings as attributes of the device. An attribute of
    // the same name already on the device is overwritten.
    oc::check(PyObject_SetAttr(device.ptr(), key.ptr(), value.ptr()));
  }

  py::object title1;
  py::object config = key_configuration(r, title1);

  // this device's connection, once its connect returned
  py::object conn = connect_key_device(r, title1, via, alias, config);

  // Builds the work of a step without running it, so the connection is checked inside that step.
  // method is captured by value because the parameter is gone once on_conn returns; r, conn and
  // alias are locals that outlive the steps.
  auto on_conn = [&](PyObject* method) {
    return [&, method] { oc::call_method(require_connection(r, conn, alias), method, {}); };
  };
  key_step(r, named("Learn traffic configuration on TGN '{}'", r.name), OC_STR("failed"),
           "Aborting subsection: Unable to learn traffic configuration on TGN '{}'",
           "Successfully learnt traffic configuration on TGN {}",
           on_conn(OC_STR("learn_traffic_streams")));
  key_step(r, named("Start routing engine on TGN '{}'", r.name), OC_STR("failed"),
           "Aborting subsection: Unable to start routing engine on TGN '{}'",
           "Successfully started routing engine on TGN '{}'", on_conn(OC_STR("start_routing")));

  // The pause sits between starting the routing engine and initializing ARP, ND and PIM, to give
  // the routing time to come up.
  wait_threshold(r, OC_STR("tgn_routing_threshold"),
                 OC_STR(" seconds after starting TGN routing engine."));

  // The only step here that reports an OrvaneTgnError as passx instead of failed: its message says
  // that the run carries on without it.
  key_step(r, named("Initialize TGN ARP, ND, PIM on TGN '{}'", r.name), OC_STR("passx"),
           "Warning - Unable to initialize ARP, ND, PIM on TGN {} - continuing execution",
           "Successfully initialized ARP, ND, PIM on TGN '{}'",
           on_conn(OC_STR("initialize_tgn_ArpNdPim")));
  key_step(r, named("Start TGN traffic on TGN '{}'", r.name), OC_STR("failed"),
           "Aborting subsection: Unable to start traffic on TGN '{}'",
           "Successfully started traffic on TGN '{}'", on_conn(OC_STR("start_traffic")));

  // The rates sampled next are meant to come from steady traffic, so the wait has to stay between
  // the start and the first sample.
  wait_threshold(r, OC_STR("tgn_first_sample_threshold"),
                 OC_STR(" seconds after starting traffic for steady state to be reached"));

  key_step(r, named("Collecting first sample of traffic rates on TGN '{}'", r.name),
           OC_STR("failed"),
           "Aborting subsection: Unable to colled first sample of traffic rates on TGN '{}'",
           "Successfully collected first sample of traffic rates on TGN '{}'", [&] {
             // Written out instead of using on_conn, because this call passes first_sample=True
             // and on_conn makes calls without arguments.
             oc::call_method(require_connection(r, conn, alias), OC_STR("get_current_packet_rate"), {Py_True},
                  kw_first_sample);
           });
  key_step(r, named("Collect reference traffic rates on TGN '{}'", r.name), OC_STR("failed"),
           "Aborting subsection: Unable to collect reference traffic rates on TGN '{}'",
           "Successfully collected reference traffic rates on TGN '{}'",
           on_conn(OC_STR("get_reference_packet_rate")));
  // Built with cat because it holds two values, the tolerance and the name, while named can fill
  // in only one. With a tolerance of 15 it reads "... expected tolerance: 15% on TGN '...'".
  py::object title8 =
      cat({OC_STR("Validate traffic loss (if any) is within expected tolerance: "),
           oc::getattr(device, OC_STR("tgn_traffic_loss_tolerance_percentage")), OC_STR("% on TGN '"),
           r.name, OC_STR("'")});
  key_step(r, title8, OC_STR("failed"),
           "Aborting subsection: Unexpected traffic loss is observed on TGN '{}'",
           "Successfully validated traffic loss is within expected tolerance on TGN '{}'",
           on_conn(OC_STR("check_traffic_loss")));
}

void key_stop_device(const Run& r) {
  py::handle device = r.device;
  if (!mapped(r)) end_if_raised(r.skipped(named("TGN '{}' information not found in mapping datafile", r.name)));
  // Tested before the connection is fetched, because the attribute named by the alias is there to
  // read only once a connect has been made.
  if (!oc::truth(oc::call_method(device, OC_STR("is_connected"), {}))) {
    end_if_raised(r.skipped(named("TGN '{}' not connected.", r.name)));
  }
  py::object alias = getitem(mapping_entry(r), OC_STR("context"));
  py::object conn = oc::getattr(device, alias.ptr());
  py::object keys = oc::getattr(r.parent, OC_STR("tgn_keys"));
  // A true value means that traffic is to be stopped; a false one skips the section and leaves the
  // traffic running.
  if (!oc::truth(getitem(keys, OC_STR("tgn_disable_traffic_post_execution")))) {
    end_if_raised(r.skipped(OC_STR("User has elected *NOT* to stop traffic after Orvane execution completes.")));
  }
  r.info(OC_STR("Stopping traffic"));
  // Fetched outside the try block, so the handler below covers only the stop call itself.
  py::object stop = oc::getattr(conn, OC_STR("stop_traffic"));
  try {
    oc::call(stop, {});
  } catch (py::error_already_set& e) {
    if (!is_tgn_error(e)) throw;
    py::object exc = oc::caught(e);
    HandledException handled(exc);
    // There is no step here, so the failure is reported on the section and thrown to end the
    // subsection. The handled scope is still open at that point and closes as the stack unwinds.
    end_if_raised(signal(r.section, OC_STR("failed"),
                         {py::handle(OC_STR("Unable to stop traffic after Orvane execution.")), exc},
                         kw_exc));
  }
}

// The traffic-key frame: every device of type "tgn", then the skip when
// there was none.
template <class F>
void key_driven(oc::Args& a, const char* heading, bool check_enable, F&& per_device) {
  Run r = start_run(a, heading);
  // Only the bring-up asks for this check. The stop does not look at tgn_enable and relies on the
  // checks made for each device.
  if (check_enable) {
    py::object keys = oc::getattr(r.parent, OC_STR("tgn_keys"));
    if (!oc::truth(getitem(keys, OC_STR("tgn_enable")))) {
      end_if_raised(r.skipped(OC_STR("Traffic not enabled; 'tgn_enable' is set to False")));
    }
  }
  py::object devices = find_tgn_devices(a[1]);
  // Set by the loop itself, so the result of find_devices only has to be iterable; its length or
  // truth is not asked for.
  bool met = false;
  for (py::handle device : devices) {
    oc::poll_signals();
    met = true;
    r.device = oc::borrow(device.ptr());
    r.name = oc::getattr(device, OC_STR("name"));
    per_device(r);
  }
  // With at least one device the verdict came from per_device, and this skip must not replace it.
  if (!met) end_if_raised(r.skipped(OC_STR("No traffic generator devices has been found in the testbed.")));
}

}  // namespace

py::object initialize_traffic_tcl(py::handle, oc::Args& a) {
  // Outcomes are reported through result calls on the section and the steps, or by an exception.
  // The None returned by this and the other entry points therefore says nothing about success.
  key_driven(a, "Starts the traffic", true, key_bring_up_device);
  return py::none();
}

py::object initialize_traffic(py::handle, oc::Args& a) {
  option_driven(a, "Connect to traffic generator device and configure/start traffic",
                bring_up_device);
  return py::none();
}

py::object profile_traffic(py::handle, oc::Args& a) {
  option_driven(a, "Create profile of traffic streams and compare to golden profile",
                profile_device);
  return py::none();
}

py::object stop_traffic_tcl(py::handle, oc::Args& a) {
  // Passes false for the enable check, so traffic can be stopped even when tgn_enable is not set.
  key_driven(a, "Stops the traffic", false, key_stop_device);
  return py::none();
}

py::object stop_traffic(py::handle, oc::Args& a) {
  option_driven(a, "Stop protocols and traffic on traffic generator", stop_device);
  return py::none();
}

// Has to run before any of the subsections. Until then the tuples are null, and signal takes a
// null kwnames to mean that all its values are positional.
void init_traffic(py::module_&) {
  kw_type = oc::kwnames({"type"});
  kw_via = oc::kwnames({"via"});
  kw_via_alias = oc::kwnames({"via", "alias"});
  kw_via_alias_config = oc::kwnames({"via", "alias", "config"});
  kw_wait = oc::kwnames({"wait_time"});
  kw_load = oc::kwnames({"configuration", "wait_time"});
  kw_generate = oc::kwnames({"traffic_streams", "wait_time"});
  // The names follow the parameters of the device method, not the options:
  // tgn_disable_tracking_filter arrives as disable_tracking and tgn_disable_port_pair_filter as
  // disable_port_pair.
  kw_view = oc::kwnames(
      {"view_create_interval", "view_create_iteration", "disable_tracking", "disable_port_pair"});
  kw_loss = oc::kwnames({"max_outage", "loss_tolerance", "rate_tolerance", "check_iteration",
                         "check_interval", "traffic_streams", "outage_dict", "disable_port_pair"});
  kw_stream_data = oc::kwnames({"file", "copy", "copy_file"});
  kw_first_sample = oc::kwnames({"first_sample"});
  kw_table = oc::kwnames({"set_golden", "clear_stats", "clear_stats_time"});
  kw_pickle = oc::kwnames({"tgn_profile", "tgn_profile_name"});
  kw_compare = oc::kwnames({"profile1", "profile2", "loss_tolerance", "rate_tolerance"});
  kw_reason = oc::kwnames({"reason"});
  kw_reason_exc = oc::kwnames({"reason", "from_exception"});
  kw_exc = oc::kwnames({"from_exception"});
}

}  // namespace rigging
