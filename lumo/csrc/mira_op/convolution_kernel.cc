// The framework's convolution entry: 2-D convolutions and transposed convolutions only.
#include <ATen/core/Tensor.h>
#include <c10/util/Exception.h>

#include <cstdint>
#include <optional>

#include "aten/mira_op_functions.h"

namespace at_mira {
namespace op {

at::Tensor convolution_overrideable(const at::Tensor& input, const at::Tensor& weight,
                                    const std::optional<at::Tensor>& bias, at::IntArrayRef stride,
                                    at::IntArrayRef padding, at::IntArrayRef dilation,
                                    bool transposed, at::IntArrayRef output_padding,
                                    int64_t groups) {
  if (input.dim() == 4) {
    if (transposed) {
      return mira_conv_transpose2d(input, weight, bias, padding, output_padding, stride, dilation,
                                   groups);
    }
    return mira_conv2d(input, weight, bias, stride, padding, dilation, groups);
  }
  TORCH_CHECK(input.dim() != 5, "Unsupport convolution 3d");
  TORCH_CHECK(false, "Unsupport convolution dim ", input.dim());
}

}  // namespace op
}  // namespace at_mira
