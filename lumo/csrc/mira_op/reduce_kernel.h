#pragma once

#include <ATen/core/Tensor.h>
#include <c10/core/ScalarType.h>
#include <c10/util/Exception.h>

#include <cstdint>
#include <vector>

#include "mira/kernel/base/reduction_option.h"

// The step that every reduction family shares: one libmira Reduce of `self` into `result`.
namespace at_mira {
namespace op {
namespace reduce {

// Reduces `self` over `axes` (wrapped; empty means every dimension) into `result`, whose shape
// already holds the reduced (or kept) extents; returns once queued. Axes that the device cannot
// take together go through a copy with the reduced dimensions last; no element gives the identity.
at::Tensor& ReduceOutNocheck(mira::ReduceOption::Type type, const at::Tensor& self,
                             const std::vector<int32_t>& axes, double correction,
                             at::Tensor& result);

// `self` in the type a reduction computes in: the framework converts each element to the result
// type first (a float summed into int64 adds truncated values); integers reduce exactly as they
// are.
at::Tensor CastForReduction(const at::Tensor& self, c10::ScalarType type);

// A new device tensor of `sizes` on self's device with `dtype`.
at::Tensor EmptyResult(const at::Tensor& self, c10::IntArrayRef sizes, c10::ScalarType dtype);

// The result dtype of all and any: Byte for a Byte input, else Bool.
inline c10::ScalarType LogicalResultType(const at::Tensor& self) {
  return self.scalar_type() == c10::kByte ? c10::kByte : c10::kBool;
}

// all and any write into a Bool or Byte output only, whatever the input.
inline void CheckLogicalOut(const char* name, const at::Tensor& out) {
  TORCH_CHECK(out.scalar_type() == c10::kBool || out.scalar_type() == c10::kByte, name,
              " only supports bool tensor for result, got: ", out.scalar_type());
}

// What the framework reduces into a Byte output of all and any: the input converted to Byte
// first (0.5 counts as false, 256 as 0), except a single element, which it tests for truth.
inline at::Tensor LogicalByteInput(const at::Tensor& self, const at::Tensor& out) {
  const bool convert = out.scalar_type() == c10::kByte && self.scalar_type() != c10::kByte &&
                       self.numel() != 1;
  return convert ? self.to(c10::kByte) : self;
}

// `dtype` with every integral type and Bool replaced by Long.
inline c10::ScalarType IntegralToLong(c10::ScalarType dtype) {
  return c10::isIntegralType(dtype, /*includeBool=*/true) ? c10::kLong : dtype;
}

}  // namespace reduce
}  // namespace op
}  // namespace at_mira
