// Configuration snapshots and system profiling. Not built yet: each entry
// parses its arguments and raises NotImplementedError.
#include "rigging.hpp"

namespace rigging {

py::object check_config(py::handle, oc::Args&) { not_implemented("check_config"); }
py::object check_post_config(py::handle, oc::Args&) { not_implemented("check_post_config"); }
py::object profile_system(py::handle, oc::Args&) { not_implemented("ProfileSystem.ProfileSystem"); }
py::object asynchronous_configure_snapshot(py::handle, oc::Args&) {
  not_implemented("asynchronous_configure_snapshot");
}

void init_snapshot(py::module_&) {}

}  // namespace rigging
