// orvane.utils.profile: comparing two profiles and logging the comparison.
#include "profile.hpp"

namespace profile {

py::object compare(py::handle, oc::Args&) { oc::raise(PyExc_NotImplementedError, "compare"); }

py::object summarize_comparison(py::handle, oc::Args&) { oc::raise(PyExc_NotImplementedError, "summarize_comparison"); }

}  // namespace profile
