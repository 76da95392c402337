// 2-D transposed convolution composed of a matrix product with the transposed weight and
// col2im; the bias is added afterwards.
#include <ATen/Functions.h>
#include <ATen/core/Tensor.h>
#include <c10/util/Exception.h>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "aten/mira_op_functions.h"
#include "aten/tensor_helper.h"
#include "mira_op/col2im_kernel.h"
#include "mira_op/conv_product.h"
#include "mira_op/custom/conv_transpose2d_check.h"
#include "mira_op/window2d.h"

namespace at_mira {
namespace op {
namespace {

void check_params(const at::Tensor& input, const at::Tensor& weight, at::IntArrayRef padding,
                  at::IntArrayRef output_padding, at::IntArrayRef stride,
                  at::IntArrayRef dilation) {
  TORCH_CHECK(input.dim() == 4,
              "tensor input's dimension must be equal to 4, but got Tensor of dimension ",
              input.dim());
  TORCH_CHECK(weight.dim() == 4,
              "tensor weight's dimension must be equal to 4, but got Tensor of dimension ",
              weight.dim());
  TORCH_CHECK(stride.size() == 2,
              "stride length should be equal to 2, but got the stride length is ", stride.size());
  TORCH_CHECK(output_padding.size() == 2,
              "output padding length should be equal to 2, but got the padding length is ",
              output_padding.size());
  TORCH_CHECK(padding.size() == 2,
              "padding length should be equal to 2, but got the padding length is ",
              padding.size());
  TORCH_CHECK(dilation.size() == 2,
              "dilation length should be equal to 2, but got the dilation length is ",
              dilation.size());
}

// The windows are the input's positions; the output padding extends the image past the last of
// them on the bottom and right, which col2im takes as a padding smaller by that much there.
std::array<int32_t, 4> fold_padding(const window2d::Window2D& w, at::IntArrayRef output_padding) {
  const std::array<int32_t, 2> trailing = window2d::Pair(
      {w.padding[0] - output_padding[0], w.padding[1] - output_padding[1]}, "padding", 0);
  return {w.padding[0], trailing[0], w.padding[1], trailing[1]};
}

// The output's extent along one spatial dimension.
int64_t output_extent(int64_t input, int64_t kernel, int64_t padding, int64_t output_padding,
                      int64_t stride, int64_t dilation) {
  return (input - 1) * stride - 2 * padding + dilation * (kernel - 1) + output_padding + 1;
}

std::vector<int64_t> infer_conv_transpose2d_sizes(const at::Tensor& input, const at::Tensor& weight,
                                                  at::IntArrayRef padding,
                                                  at::IntArrayRef output_padding,
                                                  at::IntArrayRef stride, at::IntArrayRef dilation,
                                                  int64_t groups) {
  std::vector<int64_t> sizes = {input.size(0), weight.size(1) * groups};
  for (size_t i = 0; i < 2; ++i) {
    sizes.push_back(output_extent(input.size(2 + i), weight.size(2 + i), padding[i],
                                  output_padding[i], stride[i], dilation[i]));
  }
  return sizes;
}

// Each group's transposed weights times the group's values of every image, summed back into
// the windows by col2im, a run of images at a time; an image whose columns pass the budget alone,
// a slice of its output channels at a time (whole groups, or channels of its one group).
void conv_transpose2d_out_nocheck(const at::Tensor& input, const at::Tensor& weight,
                                  const window2d::Window2D& w,
                                  const std::array<int32_t, 4>& padding, int64_t groups,
                                  at::Tensor& out) {
  const at::Tensor w3d = weight.view({groups, weight.size(0) / groups, -1}).transpose(1, 2);
  const int64_t positions = input.size(2) * input.size(3);
  const int64_t bytes_per_channel = int64_t{w.kernel[0]} * w.kernel[1] * positions *
                                    static_cast<int64_t>(input.element_size());
  const int64_t channels = weight.size(1);
  const int64_t bytes_per_image = groups * channels * bytes_per_channel;
  const bool image_past_budget = groups * channels > 1 && past_columns_budget(bytes_per_image);
  if (input.size(0) == 1 && image_past_budget) {
    const int64_t values = weight.size(0) / groups;
    if (groups > 1) {
      for_each_run_of_images(groups, channels * bytes_per_channel, [&](int64_t first, int64_t n) {
        at::Tensor part = out.narrow(1, first * channels, n * channels);
        conv_transpose2d_out_nocheck(input.narrow(1, first * values, n * values),
                                     weight.narrow(0, first * values, n * values), w, padding, n,
                                     part);
      });
      return;
    }
    for_each_run_of_images(channels, bytes_per_channel, [&](int64_t first, int64_t n) {
      at::Tensor part = out.narrow(1, first, n);
      conv_transpose2d_out_nocheck(input, weight.narrow(1, first, n).contiguous(), w, padding, 1,
                                   part);
    });
    return;
  }
  for_each_run_of_images(input.size(0), bytes_per_image, [&](int64_t first, int64_t count) {
    at::Tensor images = out.narrow(0, first, count);
    if (image_past_budget) {
      conv_transpose2d_out_nocheck(input.narrow(0, first, 1), weight, w, padding, groups, images);
      return;
    }
    const at::Tensor values = input.narrow(0, first, count).view({count, groups, -1, positions});
    if (fold_images(count, groups, positions)) {
      // The product of the values side by side is the columns side by side.
      const at::Tensor columns = group_products(w3d, side_by_side(values));
      col2im_side_by_side_out(columns.view({-1, count, positions}), w, padding, images);
      return;
    }
    at::Tensor columns = native::TensorFactories::empty({count, groups, w3d.size(1), positions},
                                                        input.options());
    per_image_products_out(w3d, values, at::Tensor(), columns);
    at::Tensor grouped = images.view({-1, out.size(1) / groups, out.size(2), out.size(3)});
    col2im_padded_out(columns.view({count * groups, w3d.size(1), -1}),
                      {out.size(2), out.size(3)}, w, padding, grouped);
  });
}

}  // namespace

void check_conv_transpose2d_args(const at::Tensor& input, const at::Tensor& weight,
                                 const std::optional<at::Tensor>& bias, at::IntArrayRef padding,
                                 at::IntArrayRef output_padding, at::IntArrayRef stride,
                                 at::IntArrayRef dilation, int64_t groups) {
  TORCH_CHECK(weight.scalar_type() == input.scalar_type(), "expected scalar type ",
              input.scalar_type(), " but found ", weight.scalar_type());
  const bool has_bias = bias.has_value() && bias->defined();
  if (input.numel() == 0 || weight.numel() == 0) {
    // Which empty operands the host takes depends on its own kernel's checks; its answer does not
    // depend on their values, so it is asked with zeros in their place.
    std::optional<at::Tensor> host_bias;
    if (has_bias) host_bias = at::zeros(bias->sizes(), at::kDouble);
    at::conv_transpose2d(at::zeros(input.sizes(), at::kDouble),
                         at::zeros(weight.sizes(), at::kDouble), host_bias, stride, padding,
                         output_padding, groups, dilation);
    return;
  }
  auto any = [](at::IntArrayRef list, auto pred) { return pred(list[0]) || pred(list[1]); };
  TORCH_CHECK(groups > 0, "non-positive groups is not supported");
  TORCH_CHECK(!any(padding, [](int64_t v) { return v < 0; }), "negative padding is not supported");
  TORCH_CHECK(!any(output_padding, [](int64_t v) { return v < 0; }),
              "negative output_padding is not supported");
  TORCH_CHECK(!any(stride, [](int64_t v) { return v <= 0; }),
              "non-positive stride is not supported");
  TORCH_CHECK(!any(dilation, [](int64_t v) { return v < 0; }),
              "dilation should be greater than zero");
  TORCH_CHECK(weight.size(0) >= groups, "Given groups=", groups,
              ", expected weight to be at least ", groups,
              " at dimension 0, but got weight of size ", weight.sizes(), " instead");
  TORCH_CHECK(weight.size(0) % groups == 0, "Given groups=", groups,
              ", expected weight to be divisible by ", groups,
              " at dimension 0, but got weight of size [", weight.sizes(), "] instead");
  // An unbatched input is named as the batch of one it is taken as.
  const at::Tensor batched = input.dim() == 3 ? input.unsqueeze(0) : input;
  TORCH_CHECK(batched.size(1) == weight.size(0), "Given transposed=1, weight of size ",
              weight.sizes(), ", expected input", batched.sizes(), " to have ", weight.size(0),
              " channels, but got ", batched.size(1), " channels instead");
  TORCH_CHECK(!has_bias || (bias->dim() == 1 && bias->size(0) == weight.size(1) * groups),
              "Given transposed=1, weight of size ", weight.sizes(),
              ", expected bias to be 1-dimensional with ", weight.size(1) * groups,
              " elements, but got bias of size ", has_bias ? bias->sizes() : at::IntArrayRef(),
              " instead");
  TORCH_CHECK(dilation[0] > 0 && dilation[1] > 0,
              "dilation should be greater than zero, but got dilation_height: ", dilation[0],
              ", dilation_width: ", dilation[1]);
  // Output padding reaching both the stride and the dilation would add rows that no input
  // position's window covers.
  TORCH_CHECK((output_padding[1] < stride[1] || output_padding[1] < dilation[1]) &&
                  (output_padding[0] < stride[0] || output_padding[0] < dilation[0]),
              "output padding must be smaller than either stride or dilation, but got "
              "output_padding_height: ",
              output_padding[0], " output_padding_width: ", output_padding[1],
              " stride_height: ", stride[0], " stride_width: ", stride[1],
              " dilation_height: ", dilation[0], " dilation_width: ", dilation[1]);
  std::array<int64_t, 2> extent;
  for (size_t i = 0; i < 2; ++i) {
    extent[i] = output_extent(batched.size(2 + i), weight.size(2 + i), padding[i],
                              output_padding[i], stride[i], dilation[i]);
  }
  TORCH_CHECK(extent[0] >= 1 && extent[1] >= 1, "Given input size per channel: (", batched.size(2),
              " x ", batched.size(3), "). Calculated output size per channel: (", extent[0], " x ",
              extent[1], "). Output size is too small");
}

at::Tensor mira_conv_transpose2d(const at::Tensor& input, const at::Tensor& weight,
                                 const std::optional<at::Tensor>& bias, at::IntArrayRef padding,
                                 at::IntArrayRef output_padding, at::IntArrayRef stride,
                                 at::IntArrayRef dilation, int64_t groups) {
  check_params(input, weight, padding, output_padding, stride, dilation);
  check_conv_transpose2d_args(input, weight, bias, padding, output_padding, stride, dilation,
                              groups);
  const std::vector<int64_t> sizes = infer_conv_transpose2d_sizes(
      input, weight, padding, output_padding, stride, dilation, groups);
  // What the host takes of empty operands is an empty batch, whose result is empty.
  if (input.numel() == 0 || weight.numel() == 0) {
    return native::TensorFactories::empty(sizes, input.options());
  }
  // Each output sums the products of several columns: a 16-bit dtype keeps those columns and
  // the sum in float and rounds once, as the CPU does, rather than overflowing a partial sum.
  const bool widen = c10::isReducedFloatingType(input.scalar_type());
  const c10::ScalarType compute = widen ? at::kFloat : input.scalar_type();
  at::Tensor out = native::TensorFactories::empty(sizes, input.options().dtype(compute));
  const window2d::Window2D w =
      window2d::Make({weight.size(2), weight.size(3)}, dilation, padding, stride);
  const std::array<int32_t, 4> folded = fold_padding(w, output_padding);
  // The products read their operands through plain views: channels_last or transposed tensors
  // go through contiguous copies.
  const at::Tensor input_c = input.contiguous().to(compute);
  const at::Tensor weight_c = weight.contiguous().to(compute);
  conv_transpose2d_out_nocheck(input_c, weight_c, w, folded, groups, out);
  if (bias.has_value() && bias->defined()) add_(out, bias->to(compute).view({1, -1, 1, 1}), 1);
  return widen ? out.to(input.scalar_type()) : out;
}

}  // namespace op
}  // namespace at_mira
