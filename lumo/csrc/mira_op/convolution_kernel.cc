// The framework's convolution entry: 2-D convolutions and transposed convolutions only, and
// their gradients.
#include <ATen/Functions.h>
#include <ATen/core/Tensor.h>
#include <c10/util/Exception.h>

#include <array>
#include <cstdint>
#include <optional>
#include <tuple>
#include <vector>

#include "aten/mira_op_functions.h"
#include "mira_op/dtype_check.h"
#include "mira_op/im2col_kernel.h"

namespace at_mira {
namespace op {

at::Tensor convolution_overrideable(const at::Tensor& input, const at::Tensor& weight,
                                    const std::optional<at::Tensor>& bias, at::IntArrayRef stride,
                                    at::IntArrayRef padding, at::IntArrayRef dilation,
                                    bool transposed, at::IntArrayRef output_padding,
                                    int64_t groups) {
  RefuseDtypeUnless(input.scalar_type() != at::kBool, "conv2d", input.scalar_type());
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

// The gradients from the device's own operators: the input's is the opposite convolution, the
// weight's one product per group of the gradient with the unfolded (im2col) windows.
std::tuple<at::Tensor, at::Tensor, at::Tensor> convolution_backward_overrideable(
    const at::Tensor& grad_output, const at::Tensor& input, const at::Tensor& weight,
    at::IntArrayRef stride, at::IntArrayRef padding, at::IntArrayRef dilation, bool transposed,
    at::IntArrayRef output_padding, int64_t groups, std::array<bool, 3> output_mask) {
  TORCH_CHECK(input.dim() == 4, "Unsupport convolution backward dim ", input.dim());
  // The framework computes these two gradients in floating dtypes only (the bias's, a sum, in any).
  if (output_mask[0] || output_mask[1]) {
    RefuseDtypeUnless(c10::isFloatingType(input.scalar_type()),
                      output_mask[0] ? "conv2d_grad_input" : "conv2d_grad_weight",
                      input.scalar_type());
  }
  at::Tensor grad_input;
  at::Tensor grad_weight;
  at::Tensor grad_bias;
  // A transposed convolution's windows over its output are its input's positions; output padding
  // of at least the stride adds windows past them, which belong to no input position.
  auto input_windows = [&](const at::Tensor& grid) {
    return grid.narrow(-2, 0, input.size(2)).narrow(-1, 0, input.size(3));
  };
  if (output_mask[0]) {
    if (transposed) {
      grad_input = input_windows(
          op::mira_conv2d(grad_output, weight, std::nullopt, stride, padding, dilation, groups));
    } else {
      // The rows and columns that no window reached: the transposed convolution's output padding.
      std::vector<int64_t> extra(2);
      for (int64_t i = 0; i < 2; ++i) {
        extra[i] = input.size(2 + i) - ((grad_output.size(2 + i) - 1) * stride[i] - 2 * padding[i] +
                                        dilation[i] * (weight.size(2 + i) - 1) + 1);
      }
      grad_input = op::mira_conv_transpose2d(grad_output, weight, std::nullopt, padding, extra,
                                             stride, dilation, groups);
    }
  }
  if (output_mask[1]) {
    // windows: the tensor the kernel slides over; per_window: the one with a value per window.
    const at::Tensor& windows = transposed ? grad_output : input;
    const at::Tensor& per_window = transposed ? input : grad_output;
    const int64_t kernel = weight.size(2) * weight.size(3);
    at::Tensor cols =
        op::im2col_any_dtype(windows, {weight.size(2), weight.size(3)}, dilation, padding, stride);
    const int64_t n = cols.size(0);
    const int64_t positions = per_window.size(2) * per_window.size(3);
    if (cols.size(2) != positions) {
      const int64_t rows =
          (windows.size(2) + 2 * padding[0] - dilation[0] * (weight.size(2) - 1) - 1) / stride[0] +
          1;
      cols = input_windows(cols.view({n, cols.size(1), rows, -1})).reshape({n, cols.size(1), -1});
    }
    const int64_t windows_group = windows.size(1) / groups;
    const int64_t values_group = per_window.size(1) / groups;
    std::vector<at::Tensor> parts;
    for (int64_t g = 0; g < groups; ++g) {
      at::Tensor c = cols.narrow(1, g * windows_group * kernel, windows_group * kernel)
                         .transpose(1, 2)
                         .reshape({n * positions, windows_group * kernel});
      at::Tensor v = per_window.narrow(1, g * values_group, values_group)
                         .reshape({n, values_group, positions})
                         .transpose(0, 1)
                         .reshape({values_group, n * positions});
      parts.push_back(op::mm(v, c));
    }
    grad_weight = (groups == 1 ? parts[0] : at::cat(parts, 0)).view(weight.sizes());
  }
  if (output_mask[2]) grad_bias = at::sum(grad_output, {0, 2, 3});
  return {grad_input, grad_weight, grad_bias};
}

}  // namespace op
}  // namespace at_mira
