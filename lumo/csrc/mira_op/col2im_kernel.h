#pragma once

#include <ATen/core/Tensor.h>

#include <array>
#include <cstdint>

#include "mira_op/window2d.h"

namespace at_mira {
namespace op {

// col2im of columns [N, C·kH·kW, L] with its own `padding` (top, bottom, left, right), for the
// transposed convolution: a negative bottom or right makes the image reach past the last window,
// as output padding does, and those pixels are 0. `out` is checked and resized as col2im_out
// does; the kernel checks the block count.
at::Tensor& col2im_padded_out(const at::Tensor& columns, at::IntArrayRef output_size,
                              const window2d::Window2D& w, const std::array<int32_t, 4>& padding,
                              at::Tensor& out);

// As col2im_padded_out of columns laid out [C·kH·kW, N, L] (each column row the images' blocks
// side by side) into the images `out` [N, C, H, W], which must be contiguous and of the
// columns' dtype; the kernel checks the extents.
void col2im_side_by_side_out(const at::Tensor& columns, const window2d::Window2D& w,
                             const std::array<int32_t, 4>& padding, at::Tensor& out);

}  // namespace op
}  // namespace at_mira
