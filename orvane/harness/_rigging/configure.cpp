// Configuration datafile application: configure, its batch driver and
// workers. Not built yet: each entry parses its arguments and raises
// NotImplementedError.
#include "rigging.hpp"

namespace rigging {

py::object get_config_sequence(py::handle, oc::Args&) { not_implemented("_get_config_sequence"); }
py::object configure(py::handle, oc::Args&) { not_implemented("configure"); }
py::object pcall_configure(py::handle, oc::Args&) { not_implemented("pcall_configure"); }
py::object configure_on_device(py::handle, oc::Args&) { not_implemented("_configure_on_device"); }
py::object verify_configuration(py::handle, oc::Args&) { not_implemented("verify_configuration"); }

void init_configure(py::module_&) {}

}  // namespace rigging
