// oc::learn: what the two learn subcommands share (argument parsing, the
// connection map, file names and whole-file writes, the worker fan-out and
// the per-device summary boxes).
#pragma once

#include <oc/oc.hpp>

namespace oc::learn {

namespace py = pybind11;

// str(PyUnicode_FromFormat(f, ...)): "%S" is str(obj), "%U" a str object.
py::str fmt(const char* f, ...);

// Bind `value` as module attribute `name` and `g` to it.
void bind(py::module_& m, Global& g, const char* name, py::object value);

// `pcall` of the module "kestro.async" loaded by name, or, when that import
// fails, of `kestro.async_`.
py::object load_pcall();

// super(cls, self).__init__(*args, **kwargs)
void init_base(py::handle cls, py::handle self, Args& a);

// The options both subcommands declare, in order: the positional feature
// list, --testbed-file, --devices, --output, --single-process, --via.
void add_options(py::handle parser, const char* positional, const char* positional_help,
                 const char* devices_help);

// What run checks and prepares before the feature loop: the two mandatory
// inputs ("... orvane <word> --help for usage"), the testbed, the device
// list, self.vias and the output directory.
struct Inputs {
  py::object features, testbed, devices, output;
};
Inputs prepare(py::handle self, py::handle args, const char* feature_attr, const char* word,
               py::handle orvane, py::handle os);

// The device object for a requested text, or null: a text the testbed lacks
// gets the table {"connected": False}; a device already in `devices_obj`
// (asked for twice) is skipped.
py::object find_device(py::handle tb_devices, py::handle text, py::handle summary_table,
                       py::handle devices_obj, py::handle ordered_dict);

// vias[name] when present, else vias[alias] when present, else null.
py::object via_for(py::handle vias, py::handle device);

// The module objects a subcommand's feature loop and boxes use.
struct Road {
  py::handle tqdm, pcall, product, ordered_dict, summary, log;
};

// After the connection phase: with no device, log.error("No devices
// provided exists"); otherwise the feature loop (self.<worker>(device,
// feature, directory) for every device, a feature at a time, each record
// stored under its device's table) and one summary box a device table.
void learn_and_report(py::handle self, const char* worker, py::handle features,
                      py::handle devices_obj, py::handle directory, bool single,
                      py::handle summary_table, py::handle testbed, const struct BoxTexts& box,
                      const Road& road);

// add_general_opts(parser), parse_known_args(argv), sys.argv = [argv0] +
// the words the parser did not take; returns the parsed namespace.
py::object parse_args(py::handle self, py::handle argv);

// {device text: connection name} of the --via values (None: empty); a value
// that is not exactly two ":"-separated parts raises ValueError.
py::dict vias(py::handle values);

// A text filled into a file name: "/" or NUL raises ValueError.
py::str file_text(py::handle value);

// "['a', 'b']": each element's text in single quotes.
py::str quoted_list(py::handle iterable);

// The file at `path` replaced whole by `text` (the locale's text encoding).
void write_text(py::handle path, py::handle text);
// json_mod.dumps(obj, sort_keys=True, indent=2, separators=(",", ": ")),
// made directly for plain data when json_mod is the standard json module.
py::object json_text(py::handle json_mod, py::handle obj);
// The file at `path` replaced whole by the JSON of `obj` (sorted keys,
// indent 2, "," and ": ") made with `json_mod.dumps`.
void write_json(py::handle json_mod, py::handle path, py::handle obj);

// format_filter_exception(exc_type=type(exc), exc_value=exc, tb=exc.__traceback__)
py::object failure_text(py::handle format_filter_exception, py::handle exc);

// Whether `obj` (exact str compare or __eq__) equals the literal.
bool equals(py::handle obj, const char* literal);

// The learn records of one feature: worker(device, feature, directory) for
// every device, in the caller (single) or through
// pcall(worker, iargs=list(product(devices, [feature], [directory]))).
py::object run_workers(py::handle worker, py::handle devices, py::handle feature,
                       py::handle directory, bool single, py::handle pcall, py::handle product);

// Store each record (data, console, exception, name) as
// table[name][feature] = OrderedDict(console=, <data_key>=, exception=).
void store_records(py::handle records, py::handle summary_table, py::handle feature,
                   const char* data_key, py::handle ordered_dict);

// The texts of one subcommand's summary boxes.
struct BoxTexts {
  const char* title;          // "%S": the device key
  const char* data_key;       // "ops" / "feature"
  const char* could_not;      // "%S": the feature
  const char* learnt;         // "%S": the feature
  const char* data_line;      // "%S": the data path
  const char* console_line;   // "%S": the console path, or nullptr
  // the connection lines of a device table (key, table)
  void (*connection_lines)(py::handle box, py::handle key, py::handle table);
  const char* const* skip;    // connection entries, nullptr-ended
};

// One Summary box a device table, printed, then log.info("\n").
void print_boxes(const BoxTexts& t, py::handle summary_table, py::handle testbed,
                 py::handle summary_cls, py::handle log);

// log.info("\nLearning '[...]' on devices '[...]'")
void log_learning(py::handle log, py::handle features, py::handle devices);

}  // namespace oc::learn
