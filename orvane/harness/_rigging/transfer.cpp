// File-transfer setup and debug plug-in removal. Not built yet: each entry
// parses its arguments and raises NotImplementedError.
#include "rigging.hpp"

namespace rigging {

py::object configure_find_protocol(py::handle, oc::Args&) {
  not_implemented("_configure_find_protocol");
}
py::object set_filetransfer_argument(py::handle, oc::Args&) {
  not_implemented("set_filetransfer_argument");
}
py::object delete_plugin(py::handle, oc::Args&) { not_implemented("delete_plugin"); }

void init_transfer(py::module_&) {}

}  // namespace rigging
