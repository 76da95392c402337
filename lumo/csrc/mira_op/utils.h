#pragma once

#include <ATen/core/Tensor.h>

#include <cstdint>

namespace at_mira {

// The half-precision bits of `value` with the mantissa truncated, not rounded: exact for the
// constants that fill half-precision buffers (finite magnitudes from 2^-14 to 65504); other
// values give no meaningful result.
uint16_t Float32ToFloat16(float value);

// The dtype of an element-wise result: self's, or the default floating type for an integral or
// Bool self when the function only has floating values.
c10::ScalarType ElementwiseResultType(const at::Tensor& self, bool floating);
// A new device tensor of self's sizes with that dtype.
at::Tensor EmptyElementwiseResult(const at::Tensor& self, bool floating);

}  // namespace at_mira
