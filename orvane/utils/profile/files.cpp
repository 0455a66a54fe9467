// orvane.utils.profile: profile files and datafile loading.
#include "profile.hpp"

namespace profile {

py::object load_datafile(py::handle, oc::Args&) { oc::raise(PyExc_NotImplementedError, "load_datafile"); }

py::object unpickle(py::handle, oc::Args&) { oc::raise(PyExc_NotImplementedError, "unpickle"); }

py::object pickle(py::handle, oc::Args&) { oc::raise(PyExc_NotImplementedError, "pickle"); }

}  // namespace profile
