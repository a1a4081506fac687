#include "kit/bindings.h"

namespace vorda::kit {

void BindSearch(pybind11::module_& /*m*/) {}

}  // namespace vorda::kit
