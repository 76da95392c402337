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
#include "mira_op/conv_product.h"
#include "mira_op/dtype_check.h"
#include "mira_op/im2col_kernel.h"

namespace at_mira {
namespace op {

namespace {

// The weight's gradient: the values per window times the unfolded windows (padding zeros
// included), one product over the groups for each run of images, summed over the runs, as
// [groups, values channels per group, windows channels per group · kernel], added to `sum` where
// it is defined. An image whose columns pass the budget alone goes a slice of its channels at a
// time: whole groups, or the windows channels of its one group.
at::Tensor window_products(const at::Tensor& windows, const at::Tensor& per_window,
                           at::IntArrayRef kernel_size, at::IntArrayRef stride,
                           at::IntArrayRef padding, at::IntArrayRef dilation, int64_t groups,
                           at::Tensor sum = at::Tensor()) {
  const int64_t kernel = kernel_size[0] * kernel_size[1];
  const int64_t positions = per_window.size(2) * per_window.size(3);
  std::array<int64_t, 2> extent;
  for (int64_t i = 0; i < 2; ++i) {
    extent[i] = (windows.size(2 + i) + 2 * padding[i] - dilation[i] * (kernel_size[i] - 1) - 1) /
                    stride[i] +
                1;
  }
  const int64_t bytes_per_channel =
      kernel * extent[0] * extent[1] * static_cast<int64_t>(windows.element_size());
  const int64_t bytes_per_image = windows.size(1) * bytes_per_channel;
  const bool image_past_budget = windows.size(1) > 1 && past_columns_budget(bytes_per_image);
  const int64_t channels = windows.size(1) / groups;
  const int64_t values = per_window.size(1) / groups;
  if (windows.size(0) == 1 && image_past_budget) {
    if (!sum.defined()) {
      sum = at::zeros({groups, values, channels * kernel}, windows.options());
    }
    if (groups > 1) {
      for_each_run_of_images(groups, channels * bytes_per_channel, [&](int64_t first, int64_t n) {
        window_products(windows.narrow(1, first * channels, n * channels),
                        per_window.narrow(1, first * values, n * values), kernel_size, stride,
                        padding, dilation, n, sum.narrow(0, first, n));
      });
      return sum;
    }
    const at::Tensor by_channel = sum.view({values, channels, kernel});
    for_each_run_of_images(channels, bytes_per_channel, [&](int64_t first, int64_t n) {
      const at::Tensor part = window_products(windows.narrow(1, first, n), per_window,
                                              kernel_size, stride, padding, dilation, 1);
      by_channel.narrow(1, first, n).add_(part.view({values, n, kernel}));
    });
    return sum;
  }
  const at::Tensor windows_c = windows.contiguous();
  const at::Tensor per_window_c = per_window.contiguous();
  for_each_run_of_images(windows.size(0), bytes_per_image, [&](int64_t first, int64_t count) {
    if (image_past_budget) {
      sum = window_products(windows_c.narrow(0, first, 1), per_window_c.narrow(0, first, 1),
                            kernel_size, stride, padding, dilation, groups, sum);
      return;
    }
    const at::Tensor images = windows_c.narrow(0, first, count);
    // A transposed convolution's output padding of at least the stride adds windows past its
    // input's positions, which belong to no input position.
    const bool extra_windows = extent[0] * extent[1] != positions;
    // Columns unfolded side by side save summed_products the copy that puts them there.
    if (groups > 1 && count > 1 && !extra_windows &&
        !products_per_image(count, values, positions)) {
      const at::Tensor cols =
          op::im2col_side_by_side(images, kernel_size, dilation, padding, stride);
      sum = summed_side_by_side_products(
          side_by_side(per_window_c.narrow(0, first, count).view({count, groups, -1, positions})),
          cols.view({groups, -1, count * positions}), sum);
      return;
    }
    at::Tensor cols = op::im2col_any_dtype(images, kernel_size, dilation, padding, stride);
    if (extra_windows) {
      cols = cols.view({count, cols.size(1), extent[0], extent[1]})
                 .narrow(2, 0, per_window.size(2))
                 .narrow(3, 0, per_window.size(3))
                 .reshape({count, cols.size(1), positions});
    }
    sum = summed_products(per_window_c.narrow(0, first, count).view({count, groups, -1, positions}),
                          cols.view({count, groups, -1, positions}), sum);
  });
  return sum;
}

// Whether a convolution has nothing to compute: an empty operand, or an output extent below one.
bool nothing_to_compute(const at::Tensor& input, const at::Tensor& weight, at::IntArrayRef stride,
                        at::IntArrayRef padding, at::IntArrayRef dilation, bool transposed,
                        at::IntArrayRef output_padding) {
  if (input.numel() == 0 || weight.numel() == 0) return true;
  for (int64_t i = 0; i < 2; ++i) {
    const int64_t reach = dilation[i] * (weight.size(2 + i) - 1) + 1;
    const int64_t extent =
        transposed ? (input.size(2 + i) - 1) * stride[i] - 2 * padding[i] + reach +
                         output_padding[i]
                   : input.size(2 + i) + 2 * padding[i] - reach;
    if (extent < (transposed ? 1 : 0)) return true;
  }
  return false;
}

// The CPU's kernel for a convolution refuses the dtypes it has no loop for: its dilated and
// transposed kernels take floating dtypes and int64 only, its plain one all but Bool.
void refuse_dtypes_cpu_refuses(c10::ScalarType dtype, at::IntArrayRef dilation, bool transposed) {
  const bool wide = c10::isFloatingType(dtype) || c10::isComplexType(dtype) || dtype == at::kLong;
  if (transposed) {
    RefuseDtypeUnless(wide, "slow_conv_transpose2d_out_cpu", dtype);
  } else if (dilation[0] != 1 || dilation[1] != 1) {
    RefuseDtypeUnless(wide, "slow_conv_dilated<>", dtype);
  } else {
    RefuseDtypeUnless(dtype != at::kBool, "slow_conv2d_cpu", dtype);
  }
}

// Host stand-ins of the operands, of their sizes, strides and dtype, holding zeros.
at::Tensor host_zeros(const at::Tensor& t) {
  return at::zeros_like(t, t.options().device(at::kCPU));
}

at::Tensor to_device(const at::Tensor& host, const at::Tensor& like) {
  return host.defined() ? host.to(like.device()) : host;
}

}  // namespace

at::Tensor convolution_overrideable(const at::Tensor& input, const at::Tensor& weight,
                                    const std::optional<at::Tensor>& bias, at::IntArrayRef stride,
                                    at::IntArrayRef padding, at::IntArrayRef dilation,
                                    bool transposed, at::IntArrayRef output_padding,
                                    int64_t groups) {
  if (input.dim() == 4) {
    // Empty operands and empty results: which the framework refuses, and the sizes of what it
    // returns, depend on its own checks and on the kernel it picks (some allow an output extent
    // of 0, some do not). Its answer does not depend on the values of the empty operands, so it
    // is asked with zeros in their place.
    if (weight.dim() == 4 &&
        nothing_to_compute(input, weight, stride, padding, dilation, transposed, output_padding)) {
      std::optional<at::Tensor> host_bias;
      if (bias.has_value() && bias->defined()) host_bias = bias->cpu();
      return to_device(at::convolution(host_zeros(input), host_zeros(weight), host_bias, stride,
                                       padding, dilation, transposed, output_padding, groups),
                       input);
    }
    refuse_dtypes_cpu_refuses(input.scalar_type(), dilation, transposed);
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
// weight's the products of the gradient with the unfolded (im2col) windows.
std::tuple<at::Tensor, at::Tensor, at::Tensor> convolution_backward_overrideable(
    const at::Tensor& grad_output, const at::Tensor& input, const at::Tensor& weight,
    at::IntArrayRef stride, at::IntArrayRef padding, at::IntArrayRef dilation, bool transposed,
    at::IntArrayRef output_padding, int64_t groups, std::array<bool, 3> output_mask) {
  TORCH_CHECK(input.dim() == 4, "Unsupport convolution backward dim ", input.dim());
  // With an empty operand every gradient is zeros or empty whatever the values: the framework's
  // own backward over zeros gives the refusals and the results.
  if (weight.dim() == 4 &&
      (grad_output.numel() == 0 || nothing_to_compute(input, weight, stride, padding, dilation,
                                                      transposed, output_padding))) {
    const std::vector<int64_t> bias_sizes = {transposed ? weight.size(1) * groups
                                                        : weight.size(0)};
    auto [gi, gw, gb] = at::convolution_backward(
        host_zeros(grad_output), host_zeros(input), host_zeros(weight),
        at::IntArrayRef(bias_sizes), stride, padding, dilation, transposed, output_padding, groups,
        output_mask);
    return {to_device(gi, input), to_device(gw, input), to_device(gb, input)};
  }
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
          mira_conv2d(grad_output, weight, std::nullopt, stride, padding, dilation, groups));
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
    // A 16-bit dtype sums the blocks in float and rounds once, as the CPU does.
    const bool widen = c10::isReducedFloatingType(input.scalar_type());
    const c10::ScalarType compute = widen ? at::kFloat : input.scalar_type();
    const at::Tensor windows = (transposed ? grad_output : input).to(compute);
    const at::Tensor per_window = (transposed ? input : grad_output).to(compute);
    grad_weight = window_products(windows, per_window, {weight.size(2), weight.size(3)}, stride,
                                  padding, dilation, groups)
                      .view(weight.sizes());
    if (widen) grad_weight = grad_weight.to(input.scalar_type());
  }
  if (output_mask[2]) {
    // A float gradient is summed in double (as fast here): terms past float's range of both signs
    // then give the exact sum rounded once, not an infinity of whichever sign the order meets
    // first.
    grad_bias = grad_output.scalar_type() == at::kFloat
                    ? at::sum(grad_output, {0, 2, 3}, false, at::kDouble).to(at::kFloat)
                    : at::sum(grad_output, {0, 2, 3});
  }
  return {grad_input, grad_weight, grad_bias};
}

}  // namespace op
}  // namespace at_mira
