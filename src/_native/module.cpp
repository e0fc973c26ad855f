// The `_native` extension module.
#include <nanobind/nanobind.h>

namespace nb = nanobind;

NB_MODULE(_native, m) {
  m.doc() = "Quorvel: an in-process multi-model database engine";
  m.attr("__version__") = "0.1.0";
}
