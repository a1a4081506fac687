// Registration of the companion's native helpers, one function a concern.
#pragma once

#include <pybind11/pybind11.h>

namespace vorda::kit {

// The tokenizer's helpers: term filter, script folding hooks, n-grams.
void BindTerms(pybind11::module_& m);
// The index's helpers: top-k scoring over the postings.
void BindSearch(pybind11::module_& m);

}  // namespace vorda::kit
