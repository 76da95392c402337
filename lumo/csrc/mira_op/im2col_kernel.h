#pragma once

#include <ATen/core/Tensor.h>

namespace at_mira {
namespace op {

// im2col of any dtype, for the convolutions (which take integers where the framework's im2col
// does not).
at::Tensor im2col_any_dtype(const at::Tensor& self, at::IntArrayRef kernel_size,
                            at::IntArrayRef dilation, at::IntArrayRef padding,
                            at::IntArrayRef stride);

// As im2col_any_dtype of images (N, C, H, W), laid out [C·kH·kW, N, L]: each column row holds
// the images' blocks side by side, so that a product over a group's rows takes every image's
// columns at once.
at::Tensor im2col_side_by_side(const at::Tensor& images, at::IntArrayRef kernel_size,
                               at::IntArrayRef dilation, at::IntArrayRef padding,
                               at::IntArrayRef stride);

}  // namespace op
}  // namespace at_mira
