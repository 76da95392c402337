#pragma once

#include <ATen/core/Tensor.h>
#include <c10/core/ScalarType.h>

#include <cstdint>
#include <vector>

#include "mira/kernel/base/reduction_option.h"

// The step that every reduction family shares: one libmira Reduce of `self` into `result`.
namespace at_mira {
namespace op {
namespace reduce {

// Reduces `self` over `axes` (wrapped; empty means every dimension) into `result`, whose shape
// already holds the reduced (or kept) extents; waits. Axes that the device cannot take together
// go through a copy with the reduced dimensions last; no element gives the identity.
at::Tensor& ReduceOutNocheck(mira::ReduceOption::Type type, const at::Tensor& self,
                             const std::vector<int32_t>& axes, float correction,
                             at::Tensor& result);

// `self` in the type a reduction computes in: the framework converts each element to the result
// type first (a float summed into int64 adds truncated values); integers reduce exactly as they
// are.
at::Tensor CastForReduction(const at::Tensor& self, c10::ScalarType type);

// A new device tensor of `sizes` on self's device with `dtype`.
at::Tensor EmptyResult(const at::Tensor& self, c10::IntArrayRef sizes, c10::ScalarType dtype);

// `dtype` with every integral type and Bool replaced by Long.
inline c10::ScalarType IntegralToLong(c10::ScalarType dtype) {
  return c10::isIntegralType(dtype, /*includeBool=*/true) ? c10::kLong : dtype;
}

}  // namespace reduce
}  // namespace op
}  // namespace at_mira
