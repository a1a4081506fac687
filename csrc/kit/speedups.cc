// vivividodor_kit._speedups: the companion's own native helpers. The
// `vivividodor` module keeps exactly its two classes; what the companion
// needs at native speed (the tokenizer's term filter and n-grams, the
// index's top-k scoring) is registered here instead.
#include <pybind11/pybind11.h>

#include "kit/bindings.h"

PYBIND11_MODULE(_speedups, m) {
  vorda::kit::BindTerms(m);
  vorda::kit::BindSearch(m);
}
