// orvane.cli.commands.learn: the `learn` subcommand. Loads a testbed,
// connects the requested devices, learns each feature on every device (one
// forked worker a device, or in turn with --single-process) into data,
// console and exception files, logs one summary box a device and, when
// asked, zips the output directory.
#include <oc/learn.hpp>

namespace py = pybind11;
namespace L = oc::learn;

namespace {

const char* const MOD = "orvane.cli.commands.learn";

// These stay unset until the module body binds them at import, so code that runs earlier, such as
// a static initialiser, must not call them.
oc::Global g_os, g_json, g_logging, g_zipfile, g_OrderedDict, g_product;
oc::Global g_tqdm, g_get_ops, g_get_ops_exclude, g_OpsDir, g_format_filter_exception;
oc::Global g_pcall, g_Orvane, g_Summary, g_VantorFileHandler, g_ConnectionError;
oc::Global g_log, g_EXCLUDE_OPS;
// Filled once the class is built, and it owns one reference that is never released. learn_init
// needs this fixed class instead of the type of self: with a subclass instance, the type of self
// would name the subclass, and the base lookup would come back to this same __init__.
PyObject* s_class = nullptr;  // LearnCommand, as the class body's __class__


py::object ordered() { return g_OrderedDict()(); }

// ---------------------------------------------------------------- options

py::object learn_init(py::handle self, oc::Args& a) {
  // The base initialiser has to run first, because the parser read on the next line is an
  // attribute of self that must exist by then.
  L::init_base(s_class, self, a);
  py::object parser = self.attr("parser");
  L::add_options(parser, "ops",
                 "List of Feature to learn, comma separated, ospf,bgp ; all can instead be "
                 "provided to learn all features",
                 "\"DEVICE_1 DEVICE_2\", spaceseparated, if not provided it will learn on all "
                 "devices (Optional)");
  py::object add = parser.attr("add_argument");
  add("--archive-dir", py::arg("metavar") = "",
      py::arg("help") = "Directory to store a .zip of the output");
  add("--learn-hostname", py::arg("action") = "store_true",
      py::arg("help") = "Learn the device hostname during connection (Optional)");
  add("--learn-os", py::arg("action") = "store_true",
      py::arg("help") = "Learn the device OS during connection (Optional)");
  return py::none();
}

py::object learn_parse_args(py::handle self, oc::Args& a) { return L::parse_args(self, a[0]); }

// ---------------------------------------------------------------- run

// The zip of everything under `output` (names relative to it), written whole
// to `target`; `target` itself is left out when it lies under `output`.
void write_archive(py::handle output, py::handle target) {
  // The zip is built in a memory buffer and reaches disk only in the last line, so a failure while
  // collecting files leaves no partial archive at the target. The cost is that the whole
  // compressed archive is held in memory.
  py::object os = g_os(), path = os.attr("path");
  // Both sides of the later comparison are resolved with realpath, so an archive left in the
  // output tree by an earlier run is recognised even when one path goes through a symbolic link or
  // is written relative to the working directory.
  py::object real_target = path.attr("realpath")(target);
  py::object buffer = oc::import_attr("io", "BytesIO")();
  py::object zf = g_zipfile().attr("ZipFile")(buffer, "w", g_zipfile().attr("ZIP_DEFLATED"));
  try {
    for (py::handle step : os.attr("walk")(output)) {
      oc::poll_signals();
      py::object root = step[py::int_(0)];
      py::object dirs = step[py::int_(1)], files = step[py::int_(2)];
      // os.walk descends through this same list object, so sorting it in place also fixes the
      // order in which subdirectories are visited. Sorting a copy would leave the archive order to
      // the file system.
      dirs.attr("sort")();
      files.attr("sort")();
      py::object rel_root = path.attr("relpath")(root, output);
      // The top directory itself has the relative name "." and gets no entry. Other directories
      // are written explicitly, which keeps empty ones in the archive. With output "out", the
      // directory "out/sub" is stored as "sub" and "out/sub/a.txt" as "sub/a.txt".
      if (!L::equals(rel_root, ".")) zf.attr("write")(root, rel_root);
      for (py::handle f : files) {
        oc::poll_signals();
        py::object full = path.attr("join")(root, f);
        if (path.attr("realpath")(full).equal(real_target)) continue;
        zf.attr("write")(full, path.attr("relpath")(full, output));
      }
    }
    // Closing writes the zip's central directory into the buffer, so it must come before getvalue.
    // Without it the bytes would not form a readable archive.
    zf.attr("close")();
  } catch (...) {
    zf.attr("close")();
    throw;
  }
  oc::write_file_whole(target, buffer.attr("getvalue")());
}

py::object learn_run(py::handle self, oc::Args& a) {
  py::handle args = a[0];
  // prepare turns the parsed arguments into features, devices, output directory and testbed. The
  // call after it goes through the Python attribute, so a subclass that overrides _learn_ops is
  // honoured; its positional order must match the indexes that learn_ops reads.
  L::Inputs in = L::prepare(self, args, "ops", "learn", g_Orvane(), g_os());
  py::object archive_dir = args.attr("archive_dir");
  self.attr("_learn_ops")(in.features, in.devices, in.output, in.testbed,
                          args.attr("single_process"), args.attr("learn_hostname"),
                          args.attr("learn_os"));
  // Archiving needs both an archive directory and an output other than the literal ".". With
  // --archive-dir "arc" the target is "arc/snapshot.zip", a fixed name, so a later run with the
  // same directory writes to the same file.
  if (!L::equals(in.output, ".") && oc::truth(archive_dir)) {
    py::object base = g_os().attr("path").attr("join")(archive_dir, "snapshot");
    g_log().attr("info")(L::fmt("Creating archive file: %S.zip", base.ptr()));
    // The directory may already exist, for instance from an earlier run, and exist_ok keeps that
    // from being an error.
    g_os().attr("makedirs")(archive_dir, py::arg("exist_ok") = true);
    write_archive(in.output, L::fmt("%S.zip", base.ptr()));
  }
  return py::none();
}

// ---------------------------------------------------------------- feature loop

py::object feature_list(py::handle ops_list) {
  // Only a list holding exactly the one word "all" is expanded. A list such as ["all", "ospf"] is
  // returned as it stands, and "all" is then treated like an ordinary feature name.
  if (py::len(ops_list) != 1 || !L::equals(ops_list[py::int_(0)], "all"))
    return py::reinterpret_borrow<py::object>(ops_list);
  py::object os = g_os(), path = os.attr("path");
  // Features are discovered from disk: each subdirectory next to the package's __init__ file
  // counts as one, apart from the excluded names. A new feature directory is therefore picked up
  // by "all" without a change here.
  py::object pkg_dir = path.attr("dirname")(g_OpsDir().attr("__file__"));
  py::object names = oc::steal(PySequence_List(os.attr("listdir")(pkg_dir).ptr()));
  // listdir gives no fixed order, so sorting keeps the sequence of features the same from run to
  // run.
  names.attr("sort")();
  py::object exclude = g_EXCLUDE_OPS();
  py::list out;
  for (py::handle n : names) {
    oc::poll_signals();
    if (!oc::truth(path.attr("isdir")(path.attr("join")(pkg_dir, n)))) continue;
    if (oc::check(PySequence_Contains(exclude.ptr(), n.ptr()))) continue;
    out.append(n);
  }
  // "config" has no Ops class behind it in retrieve_ops, which reads the running configuration
  // instead, so the directory scan is not relied on to find it. It is added after the sort and so
  // comes last.
  out.append("config");
  return out;
}

void connect_devices(py::handle self, py::handle devices, py::handle directory,
                     py::handle testbed, py::handle learn_hostname, py::handle learn_os,
                     py::list& devices_obj, py::handle summary_table) {
  py::object tb_devices = testbed.attr("devices");
  for (py::handle text : devices) {
    oc::poll_signals();
    py::object dev =
        L::find_device(tb_devices, text, summary_table, devices_obj, g_OrderedDict());
    // No device object came back for this text, so there is nothing to connect. find_device was
    // handed the summary table and the list of devices found so far, and the loop moves on to the
    // next request.
    if (!dev) continue;
    py::dict kw;
    // Session output is kept off the terminal and goes to the per-device log file named below,
    // whose path is also what the summary shows.
    kw["log_stdout"] = py::bool_(false);
    py::str logfile = L::fmt("%S/connection_%U.txt", directory.ptr(), L::file_text(text).ptr());
    kw["logfile"] = logfile;
    // An empty list is passed explicitly, so that connecting sends no initial configuration
    // commands to the device.
    kw["init_config_commands"] = py::list();
    kw["learn_hostname"] = learn_hostname;
    kw["learn_os"] = learn_os;
    py::object via = L::via_for(self.attr("vias"), dev);
    if (via) kw["via"] = via;
    // The device is added before the connection attempt, so one that fails to connect is still in
    // the list that learn_ops passes on for learning.
    devices_obj.append(dev);
    py::object table = ordered();
    try {
      dev.attr("connect")(**kw);
      table["connected"] = logfile;
    } catch (py::error_already_set& e) {
      // Only the bound ConnectionError is turned into a summary entry. Another error leaves the
      // function and ends the command, and the remaining devices are not tried.
      if (!e.matches(g_ConnectionError().ptr())) throw;
      table["not_connected"] = logfile;
    }
    py::object name = dev.attr("name");
    // The key is the device's own name, not the text the user typed, which may differ from it. The
    // table holds either "connected" or "not_connected", each with the log path as its value.
    oc::check(PyObject_SetItem(summary_table.ptr(), name.ptr(), table.ptr()));
  }
}

// Adds the connection part of a device's summary box, reading the table that connect_devices
// filled. It is handed to the reporting code as a callback through BOX.
void connection_lines(py::handle box, py::handle key, py::handle table) {
  auto add = [&](py::handle text) { box.attr("add_message")(text); };
  if (oc::check(PySequence_Contains(table.ptr(), py::str("connected").ptr()))) {
    py::object v = table["connected"];
    // connect_devices always stores a non-empty path under "connected", so an empty value can only
    // come from elsewhere. It marks a requested name that the testbed does not have.
    if (oc::truth(v)) {
      add(L::fmt(" Connected to %S", key.ptr()));
      add(L::fmt(" -   Log: %S", v.ptr()));
    } else {
      add(L::fmt(" Device '%S' does not exist in the  Testbed file", key.ptr()));
    }
  }
  if (oc::check(PySequence_Contains(table.ptr(), py::str("not_connected").ptr()))) {
    add(L::fmt(" Failed to connect to %S", key.ptr()));
    add(L::fmt(" -   Log: %S", table["not_connected"].ptr()));
  }
}

// These are the two keys that connection_lines reports, listed so they can be told apart from
// feature names in the same table. The null pointer ends the array, so new entries go before it.
const char* const SKIP[] = {"connected", "not_connected", nullptr};
// The initialiser is positional, so its order must follow the fields of BoxTexts. Each %S takes
// one argument when the text is formatted; adding or dropping one would no longer match the values
// supplied.
const L::BoxTexts BOX = {"Orvane Learn Summary for device %S",
                         "ops",
                         " Could not learn feature '%S'",
                         " Learnt feature '%S'",
                         " -  Ops structure:  %S",
                         " -  Device Console: %S",
                         connection_lines,
                         SKIP};

// Connects first, then learns. The summary table is shared by both stages: connect_devices creates
// an entry for each device it tries, and learn_and_report receives that same table together with
// the device list.
py::object learn_ops(py::handle self, oc::Args& a) {
  py::object ops_list = feature_list(a[0]);
  py::handle devices = a[1], directory = a[2], testbed = a[3];
  bool single = oc::truth(a[4]);
  L::log_learning(g_log(), ops_list, devices);
  py::object summary_table = ordered();
  py::list devices_obj;
  connect_devices(self, devices, directory, testbed, a[5], a[6], devices_obj, summary_table);
  // The worker is passed by its Python name, which must stay equal to the name registered in the
  // module body below. The braced list of helpers is positional too.
  L::learn_and_report(self, "_retrieve_ops", ops_list, devices_obj, directory, single, summary_table,
                      testbed, BOX,
                      {g_tqdm(), g_pcall(), g_product(), g_OrderedDict(), g_Summary(), g_log()});
  return py::none();
}

// ---------------------------------------------------------------- worker

py::object record(py::handle a, py::handle b, py::handle c, py::handle d) {
  // The worker's result is (data path, console path, exception path, device name), with None for a
  // file that does not apply. A success has None in third place; an undeveloped feature has None
  // in the first two.
  return py::make_tuple(a, b, c, d);
}

// The text of the `parser` attribute's class, or null when reading it fails.
py::object parser_class_text(py::handle exc) {
  PyObject* p = PyObject_GetAttrString(exc.ptr(), "parser");
  if (!p) {
    // A failed attribute lookup leaves a pending Python error. It has to be cleared, or it would
    // surface later in some unrelated call.
    PyErr_Clear();
    return py::object();
  }
  py::object parser = oc::steal(p);
  return oc::steal(PyObject_Str((PyObject*)Py_TYPE(parser.ptr())));
}

// The feature's log records into the console file: the root logger's and the
// device logger's handlers replaced by one file handler each, at INFO.
void log_to_console(py::handle device, py::handle root, py::handle console) {
  py::object logging = g_logging();
  py::object info = logging.attr("INFO");
  py::object dev_log = device.attr("log");
  // The handler lists are replaced by new ones and not emptied in place. retrieve_ops holds a
  // reference to the old root list as its backup, and clearing that list would leave nothing to
  // restore.
  py::setattr(dev_log, "handlers", py::list());
  py::setattr(root, "handlers", py::list());
  py::object fh = logging.attr("FileHandler")(console, py::arg("mode") = "a");
  // A record has to pass the level of its logger as well as that of the handler, so INFO is set on
  // both, here and for the device logger below.
  fh.attr("setLevel")(info);
  root.attr("addHandler")(fh);
  root.attr("setLevel")(info);
  py::object vh = g_VantorFileHandler()(console, "w+");
  vh.attr("setLevel")(info);
  dev_log.attr("addHandler")(vh);
  dev_log.attr("setLevel")(info);
}

// Learns one feature on one device and returns a record. Root logging is redirected to the console
// file only while the device is being queried, and is put back before the data file is written and
// on every way out after the switch.
py::object retrieve_ops(py::handle, oc::Args& a) {
  py::handle device = a[0], feature = a[1], directory = a[2];
  py::str o = L::file_text(feature);
  py::str dos = L::file_text(device.attr("os"));
  py::object name = device.attr("name");
  py::str dn = L::file_text(name);
  auto path = [&](const char* kind) {
    // With directory "out", feature "ospf", OS "iosxe" and device "R1", and file_text leaving
    // these unchanged, the console path is "out/ospf_iosxe_R1_console.txt". The data and exception
    // files differ only in the last word.
    return L::fmt("%S/%U_%U_%U_%s.txt", directory.ptr(), o.ptr(), dos.ptr(), dn.ptr(), kind);
  };
  py::str console = path("console"), data = path("ops");
  py::object exc_path = py::none();
  bool config = L::equals(feature, "config");
  py::object ops_cls;
  if (!config) {
    try {
      ops_cls = g_get_ops()(feature, device);
    } catch (py::error_already_set& e) {
      // A LookupError, which includes KeyError, means no Ops class was found for this device. It
      // becomes an exception file and a record, so the other features carry on. Logging has not
      // been redirected yet, so nothing needs restoring here.
      if (!e.matches(PyExc_LookupError)) throw;
      py::object err = oc::caught(e);
      exc_path = path("exception");
      py::object msg = L::fmt("%S is not yet developed for device %S\n\n", feature.ptr(),
                              name.ptr());
      py::object text = msg + L::failure_text(g_format_filter_exception(), err);
      L::write_text(exc_path, text);
      return record(py::none(), py::none(), exc_path, name);
    }
  }

  // Logger objects expose the root logger as their `root` attribute. The backup is the list object
  // itself, not a copy, so restore puts back exactly the handlers that were installed.
  py::object root = g_log().attr("root");
  py::object backup = root.attr("handlers");
  auto restore = [&]() { py::setattr(root, "handlers", backup); };
  try {
    log_to_console(device, root, console);

    if (config) {
      py::object cfg = device.attr("api").attr("get_running_config_dict")();
      // Logging is restored before the file is written, so records from that point on go to the
      // normal handlers and not to the console file.
      restore();
      L::write_json(g_json(), data, cfg);
      restore();
      return record(data, console, py::none(), name);
    }
    py::object ops = ops_cls(device);
    try {
      ops.attr("learn")();
    } catch (py::error_already_set& e) {
      // KeyboardInterrupt and SystemExit do not derive from Exception, so they pass to the outer
      // handler, which restores logging and lets them end the work.
      if (!e.matches(PyExc_Exception)) throw;
      py::object err = oc::caught(e);
      restore();
      exc_path = path("exception");
      // An error that carries a `parser` attribute is reported as a parsing issue with that
      // parser's class; one without it is reported as a failure to build the feature.
      py::object cls_text = parser_class_text(err);
      py::object msg = cls_text ? L::fmt("Issue while parsing: %S\n\n", cls_text.ptr())
                                : py::str("Issue while building the feature\n\n");
      L::write_text(exc_path, msg + L::failure_text(g_format_filter_exception(), err));
    }
    // Reached after a failed learn as well, so whatever was gathered is still saved and the record
    // then carries data, console and exception paths together. The device object is swapped for
    // its name before to_dict runs, so the result holds plain text in its place.
    py::setattr(ops, "device", ops.attr("device").attr("name"));
    restore();
    py::object out = ops.attr("to_dict")();
    py::object exclude;
    try {
      exclude = g_get_ops_exclude()(feature, device);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
      // A missing exclude list is not worth losing the learned data for, so an empty one stands
      // in. The "_exclude" key is therefore present in each Ops data file, while the config file
      // does not get it.
      exclude = py::list();
    }
    oc::check(PyObject_SetItem(out.ptr(), py::str("_exclude").ptr(), exclude.ptr()));
    L::write_json(g_json(), data, out);
    restore();
    return record(data, console, exc_path, name);
  } catch (...) {
    // put the root handlers back on the way out; the error in flight wins
    try {
      // A failure while restoring is swallowed on purpose, so that the bare throw below passes on
      // the original error and not this secondary one.
      restore();
    } catch (py::error_already_set&) {
    }
    throw;
  }
}

using L::bind;

}  // namespace

OC_MODULE(learn, m) {
  bind(m, g_os, "os", py::module_::import("os"));
  bind(m, g_json, "json", py::module_::import("json"));
  bind(m, g_logging, "logging", py::module_::import("logging"));
  bind(m, g_zipfile, "zipfile", py::module_::import("zipfile"));
  bind(m, g_OrderedDict, "OrderedDict", oc::import_attr("collections", "OrderedDict"));
  bind(m, g_product, "product", oc::import_attr("itertools", "product"));

  bind(m, g_tqdm, "tqdm", oc::import_attr("tqdm", "tqdm"));
  bind(m, g_get_ops, "get_ops", oc::import_attr("orvane.ops.utils", "get_ops"));
  bind(m, g_get_ops_exclude, "get_ops_exclude",
       oc::import_attr("orvane.ops.utils", "get_ops_exclude"));
  bind(m, g_OpsDir, "OpsDir", py::module_::import("orvane.libs.ops"));
  bind(m, g_format_filter_exception, "format_filter_exception",
       oc::import_attr("kestro.trelvo.utils", "format_filter_exception"));
  py::object command = oc::import_attr("kestro.cli.base", "Command");
  m.attr("Command") = command;
  bind(m, g_pcall, "pcall", L::load_pcall());
  bind(m, g_Orvane, "Orvane", oc::import_attr("orvane.conf", "Orvane"));
  bind(m, g_Summary, "Summary", oc::import_attr("orvane.utils.summary", "Summary"));
  bind(m, g_VantorFileHandler, "VantorFileHandler",
       oc::import_attr("vantor.logs", "VantorFileHandler"));
  bind(m, g_ConnectionError, "ConnectionError",
       oc::import_attr("vantor.core.errors", "ConnectionError"));

  bind(m, g_log, "log", py::module_::import("logging").attr("getLogger")(MOD));
  // Py_BuildValue returns a new reference, which reinterpret_steal takes over without adding
  // another. These are entries of the Ops package directory that "all" must not treat as features.
  bind(m, g_EXCLUDE_OPS, "EXCLUDE_OPS",
       py::reinterpret_steal<py::object>(
           Py_BuildValue("[ssss]", "__init__.py", "__pycache__", "tests", "vxlan_consistency")));

  oc::Class cls(m, "LearnCommand", py::make_tuple(command),
                "Command to learn Ops object and save to file");
  cls.set("name", py::str("learn"))
      .set("help", py::str("Command to learn device features and save to file"))
      .set("description",
           py::str("\nLearn device feature and parse into Python datastructures\n\n"
                   "    List of available features: https://docs.orvane.example/features/models"))
      .set("usage",
           py::str("{prog} [commands] [options]\n"
                   "\n"
                   "Example\n"
                   "-------\n"
                   "  {prog} ospf --testbed-file /path/to/testbed.yaml\n"
                   "  {prog} ospf --testbed-file /path/to/testbed.yaml --output "
                   "features_snapshots/ --devices \"zentra-osv-1\"\n"
                   "  {prog} ospf config interface bgp platform --testbed-file "
                   "/path/to/testbed.yaml --output features_snapshots/\n"));
  // The names here are a contract with the code above: learn_run looks up "_learn_ops" and
  // learn_ops passes "_retrieve_ops" as text, so a rename has to be made in both places. The
  // signature strings fix the argument positions that the functions read.
  cls.def<learn_init>("__init__", "*args, **kwargs")
      .def<learn_parse_args>("parse_args", "argv")
      .def<learn_run>("run", "args")
      .def<learn_ops>("_learn_ops",
                      "ops_list, devices, directory, testbed, single, learn_hostname, learn_os")
      .def<retrieve_ops>("_retrieve_ops", "device, feature, directory");
  // release gives up ownership without dropping the reference, so the class stays alive for later
  // super-style calls in learn_init.
  s_class = cls.finish().release().ptr();
}
