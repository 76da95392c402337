#pragma once

#include <ATen/core/Tensor.h>

#include <cstdint>
#include <optional>

namespace at_mira {
namespace op {

// The refusals of a 2-D transposed convolution's arguments: operands of two dtypes, then the
// host's refusals with its messages and in its order, down to an output extent below one. For a
// weight of 4 dimensions, an input of 3 (unbatched) or 4, and lists of two values each.
void check_conv_transpose2d_args(const at::Tensor& input, const at::Tensor& weight,
                                 const std::optional<at::Tensor>& bias, at::IntArrayRef padding,
                                 at::IntArrayRef output_padding, at::IntArrayRef stride,
                                 at::IntArrayRef dilation, int64_t groups);

}  // namespace op
}  // namespace at_mira
