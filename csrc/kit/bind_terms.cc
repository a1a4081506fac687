#include "kit/bindings.h"

namespace vorda::kit {

void BindTerms(pybind11::module_& /*m*/) {}

}  // namespace vorda::kit
