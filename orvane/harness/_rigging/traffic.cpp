// Traffic-generator subsections. Not built yet: each entry parses its
// arguments and raises NotImplementedError.
#include "rigging.hpp"

namespace rigging {

py::object initialize_traffic_tcl(py::handle, oc::Args&) { not_implemented("initialize_traffic_tcl"); }
py::object initialize_traffic(py::handle, oc::Args&) { not_implemented("initialize_traffic"); }
py::object profile_traffic(py::handle, oc::Args&) { not_implemented("profile_traffic"); }
py::object stop_traffic_tcl(py::handle, oc::Args&) { not_implemented("stop_traffic_tcl"); }
py::object stop_traffic(py::handle, oc::Args&) { not_implemented("stop_traffic"); }

void init_traffic(py::module_&) {}

}  // namespace rigging
