#pragma once

#include <ATen/core/Tensor.h>

namespace at_mira {
namespace op {

// The convolutions' product of one weight matrix per group with every image's columns: weight
// [G, M, K] by columns [B, G, K, P] into out [B, G, M, P], plus bias [G·M] where defined.
void per_image_products_out(const at::Tensor& weight, const at::Tensor& columns,
                            const at::Tensor& bias, at::Tensor& out);

}  // namespace op
}  // namespace at_mira
