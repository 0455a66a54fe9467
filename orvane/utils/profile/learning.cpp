// orvane.utils.profile: learning features of many devices.
#include "profile.hpp"

namespace profile {

py::object learn_features(py::handle, oc::Args&) { oc::raise(PyExc_NotImplementedError, "learn_features"); }

py::object asynchronous_profile(py::handle, oc::Args&) { oc::raise(PyExc_NotImplementedError, "asynchronous_profile"); }

}  // namespace profile
