#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <typeinfo>

namespace vorda::typing::text::pybind {

// pybind11 lets Python create an instance without running its constructor
// (Class.__new__(Class)) and then hands the methods a block of raw memory in
// place of the engine object. Checking first turns such a call into a
// TypeError that never touches the block.
inline void RequireConstructed(pybind11::handle src, const std::type_info& type) {
  namespace detail = pybind11::detail;
  detail::type_info* info = detail::get_type_info(type);
  if (info == nullptr || !PyObject_TypeCheck(src.ptr(), info->type)) return;
  auto* inst = reinterpret_cast<detail::instance*>(src.ptr());
  const detail::value_and_holder v_h = inst->get_value_and_holder(info, false);
  if (!v_h || !v_h.holder_constructed()) {
    throw pybind11::type_error(std::string(info->type->tp_name) +
                               " instance is not initialized: its __init__ was never called");
  }
}

// The caster of a bound class with that check before the usual load. A file
// that binds Class specialises pybind11's caster with it, before any use:
//   template <> class type_caster<Class> : public ConstructedCaster<Class> {};
template <typename Class>
class ConstructedCaster : public pybind11::detail::type_caster_base<Class> {
 public:
  bool load(pybind11::handle src, bool convert) {
    RequireConstructed(src, typeid(Class));
    return pybind11::detail::type_caster_base<Class>::load(src, convert);
  }
};

}  // namespace vorda::typing::text::pybind
