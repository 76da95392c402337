// The framework's convolution entry: 2-D convolutions and transposed convolutions only, and
// their gradients.
#include <ATen/Functions.h>
#include <ATen/Parallel.h>
#include <ATen/core/Tensor.h>
#include <c10/util/Exception.h>

#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <cstdint>
#include <optional>
#include <tuple>
#include <vector>

#include "aten/mira_op_functions.h"
#include "mira_op/conv2d_padded.h"
#include "mira_op/conv_taps.h"
#include "mira_op/dtype_check.h"
#include "mira_op/im2col_kernel.h"
#include "mira_op/mm_kernel.h"

namespace at_mira {
namespace op {

namespace {

// The weight's gradient: one product per group of the values per window with the unfolded
// windows (padding zeros included), as [values channels, windows channels per group · kernel].
at::Tensor window_products(const at::Tensor& windows, const at::Tensor& per_window,
                           at::IntArrayRef kernel_size, at::IntArrayRef stride,
                           at::IntArrayRef padding, at::IntArrayRef dilation, int64_t groups) {
  const int64_t kernel = kernel_size[0] * kernel_size[1];
  at::Tensor cols =
      op::im2col_any_dtype(windows.contiguous(), kernel_size, dilation, padding, stride);
  const int64_t n = cols.size(0);
  const int64_t positions = per_window.size(2) * per_window.size(3);
  if (cols.size(2) != positions) {
    // A transposed convolution's output padding of at least the stride adds windows past its
    // input's positions, which belong to no input position.
    const int64_t rows =
        (windows.size(2) + 2 * padding[0] - dilation[0] * (kernel_size[0] - 1) - 1) / stride[0] +
        1;
    cols = cols.view({n, cols.size(1), rows, -1})
               .narrow(2, 0, per_window.size(2))
               .narrow(3, 0, per_window.size(3))
               .reshape({n, cols.size(1), -1});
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
    // A float sum past the range of both signs is taken again in double: the exact sum, as the
    // CPU's gradient gives it, not the NaN of the infinities its order of k meets. A double sum
    // beside an infinite or NaN term is that term's (the CPU's blocked order keeps partial sums
    // that overflow apart from it, the order of k does not).
    parts.push_back(op::mm_retaking_non_finite(v, c));
  }
  return groups == 1 ? parts[0] : at::cat(parts, 0);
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

// The product of the framework's CPU convolution that a padding rule is asked for: the output
// (of a convolution that is not transposed), the input's gradient of a transposed one (the same
// sliding windows over the output's gradient), and the weight's gradient.
enum class Product { kOutput, kGradInput, kGradWeight };

// Whether the framework's CPU convolution leaves the padding out of `product`. Its direct kernels
// do; its unfolding ones (picked by the framework for float64 and some small float32 shapes, and
// by its kernel library for some grouped ones) multiply padding zeros, so that an infinite value
// meeting the padding gives NaN there. The choice depends on the sizes, dtype, layout and thread
// count only, so the CPU is asked once per such key: one tap of an infinite value reading the
// padding, all other values finite, gives NaN only if the padding is multiplied.
bool cpu_skips_padding(const at::Tensor& grad_output, const at::Tensor& input,
                       const at::Tensor& weight, at::IntArrayRef stride, at::IntArrayRef padding,
                       at::IntArrayRef dilation, bool transposed, at::IntArrayRef output_padding,
                       int64_t groups, Product product) {
  if (padding[0] == 0 && padding[1] == 0) return true;
  // Without infinities a padding zero adds nothing: the single product over the padded windows.
  if (!c10::isFloatingType(input.scalar_type())) return false;
  std::ostringstream key;
  key << static_cast<int>(product) << input.scalar_type() << input.sizes() << weight.sizes()
      << (grad_output.defined() ? grad_output.sizes() : at::IntArrayRef()) << stride << padding
      << dilation << transposed << output_padding << groups << input.suggest_memory_format()
      << weight.suggest_memory_format() << at::get_num_threads();
  static std::mutex mutex;
  static std::map<std::string, bool> known;
  {
    std::lock_guard<std::mutex> lock(mutex);
    auto found = known.find(key.str());
    if (found != known.end()) return found->second;
  }
  auto host = [](const at::Tensor& t, double value) {
    return at::full(t.sizes(), value, t.options().device(at::kCPU))
        .contiguous(t.suggest_memory_format());
  };
  // The element of the first window's first tap.
  auto first = [](const at::Tensor& t) { return t.select(0, 0).select(0, 0).select(0, 0)[0]; };
  const double inf = std::numeric_limits<double>::infinity();
  at::Tensor probe;
  if (product == Product::kOutput) {
    at::Tensor w = host(weight, 0.0);
    first(w).fill_(inf);
    probe = at::convolution(host(input, 1.0), w, std::nullopt, stride, padding, dilation,
                            transposed, output_padding, groups);
  } else {
    at::Tensor g = host(grad_output, 1.0);
    at::Tensor x = host(input, 1.0);
    at::Tensor w = host(weight, 0.0);
    // The infinite value sits where the first window's first tap reads the padding.
    if (product == Product::kGradInput) {
      first(w).fill_(inf);
    } else if (transposed) {
      first(x).fill_(inf);
    } else {
      first(g).fill_(inf);
    }
    const bool grad_input = product == Product::kGradInput;
    auto grads = at::convolution_backward(g, x, w, std::nullopt, stride, padding, dilation,
                                          transposed, output_padding, groups,
                                          {grad_input, !grad_input, false});
    probe = grad_input ? std::get<0>(grads) : std::get<1>(grads);
  }
  const bool skips = !std::isnan(first(probe).item<double>());
  std::lock_guard<std::mutex> lock(mutex);
  known.emplace(key.str(), skips);
  return skips;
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
  RefuseDtypeUnless(input.scalar_type() != at::kBool, "conv2d", input.scalar_type());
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
    if (transposed) {
      return mira_conv_transpose2d(input, weight, bias, padding, output_padding, stride, dilation,
                                   groups);
    }
    return conv2d_padded(input, weight, bias, stride, padding, dilation, groups,
                         cpu_skips_padding(at::Tensor(), input, weight, stride, padding, dilation,
                                           transposed, output_padding, groups, Product::kOutput));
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
      grad_input = input_windows(conv2d_padded(
          grad_output, weight, std::nullopt, stride, padding, dilation, groups,
          cpu_skips_padding(grad_output, input, weight, stride, padding, dilation, transposed,
                            output_padding, groups, Product::kGradInput)));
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
    const std::vector<conv_taps::Run> rows = conv_taps::Runs(
        per_window.size(2), windows.size(2), weight.size(2), stride[0], padding[0], dilation[0]);
    const std::vector<conv_taps::Run> cols = conv_taps::Runs(
        per_window.size(3), windows.size(3), weight.size(3), stride[1], padding[1], dilation[1]);
    const bool whole =
        conv_taps::Whole(rows, weight.size(2)) && conv_taps::Whole(cols, weight.size(3));
    if (whole || !cpu_skips_padding(grad_output, input, weight, stride, padding, dilation,
                                    transposed, output_padding, groups, Product::kGradWeight)) {
      grad_weight = window_products(windows, per_window, {weight.size(2), weight.size(3)}, stride,
                                    padding, dilation, groups)
                        .view(weight.sizes());
    } else {
      // Windows that reach into the padding add their taps inside the image only.
      grad_weight = at::zeros(weight.sizes(), weight.options().dtype(compute));
      for (const conv_taps::Run& r : rows) {
        for (const conv_taps::Run& c : cols) {
          if (r.taps == 0 || c.taps == 0) continue;
          const at::Tensor part = window_products(
              conv_taps::Crop(conv_taps::Crop(windows, 2, r, stride[0], dilation[0]), 3, c,
                              stride[1], dilation[1]),
              per_window.narrow(2, r.first, r.count).narrow(3, c.first, c.count),
              {r.taps, c.taps}, stride, {0, 0}, dilation, groups);
          grad_weight.narrow(2, r.tap, r.taps)
              .narrow(3, c.tap, c.taps)
              .add_(part.view({weight.size(0), weight.size(1), r.taps, c.taps}));
        }
      }
    }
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
