// orvane.conf.base.warnings: the configuration warning categories.
#include <oc/oc.hpp>

namespace py = pybind11;

// Registers a single UserWarning subclass on the module, so warning filters set for UserWarning
// also apply to it.
OC_MODULE(warnings, m) {
  m.doc() = "Warnings related to base classes";
  oc::Class w(m, "OrvaneLibsConfNotAvailableWarning",
              py::make_tuple(py::handle(PyExc_UserWarning)),
              "orvane_libs.conf module is not available");
  w.finish();
}
