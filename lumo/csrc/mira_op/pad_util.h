#pragma once

#include <ATen/core/Tensor.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "mira/kernel/nn/nn_option.h"

// The steps shared by the padding operators.
namespace at_mira {
namespace pad_util {

// The padding amounts narrowed element by element to int32; an amount outside it is refused.
std::vector<int32_t> ToInt32(at::IntArrayRef padding);

// The framework's bounds for replicate padding of the trailing `pairs` dimensions of `input` into
// `sizes`: a single padded dimension stays positive; of several, one positive is enough, the others
// may be cropped to 0 but not below.
void CheckReplicateSizes(at::IntArrayRef input, const std::vector<int64_t>& sizes, size_t pairs);

// One libmira Pad of `self` into `*out` (checked and resized to `sizes`), or into a new tensor
// like `self` when `out` is null. Returns the padded tensor.
at::Tensor Pad(const at::Tensor& self, const std::vector<int32_t>& padding32,
               mira::PadOption::Mode mode, std::optional<float> value,
               const std::vector<int64_t>& sizes, at::Tensor* out);

}  // namespace pad_util
}  // namespace at_mira
