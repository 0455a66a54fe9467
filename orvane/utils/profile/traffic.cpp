// orvane.utils.profile: traffic profile table and stream data files.
#include "profile.hpp"

namespace profile {

py::object pickle_traffic(py::handle, oc::Args&) { oc::raise(PyExc_NotImplementedError, "pickle_traffic"); }

py::object unpickle_traffic(py::handle, oc::Args&) { oc::raise(PyExc_NotImplementedError, "unpickle_traffic"); }

py::object unpickle_stream_data(py::handle, oc::Args&) { oc::raise(PyExc_NotImplementedError, "unpickle_stream_data"); }

}  // namespace profile
