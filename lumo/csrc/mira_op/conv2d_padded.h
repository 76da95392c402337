#pragma once

#include <ATen/core/Tensor.h>

#include <cstdint>
#include <optional>

namespace at_mira {
namespace op {

// mira_conv2d, with a choice for windows that reach into the padding: `skip_padding` leaves the
// padding out of the products, otherwise padding zeros are multiplied like image values (an
// infinite weight meeting them gives NaN), as the framework's unfolding CPU kernels do.
at::Tensor conv2d_padded(const at::Tensor& input, const at::Tensor& weight,
                         const std::optional<at::Tensor>& bias, at::IntArrayRef stride,
                         at::IntArrayRef padding, at::IntArrayRef dilation, int64_t groups,
                         bool skip_padding);

}  // namespace op
}  // namespace at_mira
