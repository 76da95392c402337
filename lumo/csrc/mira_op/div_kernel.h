#pragma once

#include <ATen/core/Tensor.h>
#include <c10/core/ScalarType.h>

// The steps of true division that the operators outside the dispatcher's table share.
namespace at_mira {
namespace op {

// self / other into a new tensor of the broadcast sizes and `dtype`, truncated when `trunc`.
at::Tensor div_dtype_calibration(const at::Tensor& self, const at::Tensor& other,
                                 c10::ScalarType dtype, bool trunc);
// self / other into out (resized to the broadcast sizes), truncated when `trunc`: computed in the
// division's result dtype and cast into out.
at::Tensor& div_out_with_dtype(const at::Tensor& self, const at::Tensor& other, at::Tensor& out,
                               bool trunc);

}  // namespace op
}  // namespace at_mira
