// 2-D convolution composed of im2col and a matrix product per group.
#include <ATen/core/Tensor.h>
#include <c10/util/Exception.h>

#include <cstdint>
#include <optional>

#include "aten/mira_op_functions.h"
#include "aten/tensor_helper.h"
#include "mira_op/conv_product.h"
#include "mira_op/im2col_kernel.h"
#include "mira_op/op_scheme.h"
#include "mira_op/op_utils.h"

namespace at_mira {
namespace op {
namespace {

// Computes a convolution as matrix products: input windows are unfolded into columns, multiplied
// by weights flattened to one row per output channel, and written straight into views of the
// output. The allocating entry point validates, sizes a new tensor and delegates to the out
// variant, which validates again for direct callers, makes the operands contiguous and starts the
// worker. The worker calls itself on narrower images, groups or channels while one image's columns
// exceed the memory budget, and multiplies only once they fit or a single channel is left.
void check_params(const at::Tensor& input, const at::Tensor& weight, at::IntArrayRef stride,
                  at::IntArrayRef padding, at::IntArrayRef dilation, int64_t groups) {
  TORCH_CHECK(input.dim() >= 4, "input has to be more than 4D, but got Tensor of dimension ",
              input.dim());
  TORCH_CHECK(weight.dim() >= 4, "weight has to more than 4D, but got Tensor of dimension ",
              weight.dim());
  TORCH_CHECK(stride.size() >= 2, "stride has to contain more than 2 elements, but got ",
              stride.size());
  TORCH_CHECK(padding.size() >= 2, "padding has to contain more than 2 elements, but got ",
              padding.size());
  TORCH_CHECK(dilation.size() >= 2, "dilation has to contain more than 2 elements, but got ",
              dilation.size());
  TORCH_CHECK(weight.scalar_type() == input.scalar_type(), "expected scalar type ",
              input.scalar_type(), " but found ", weight.scalar_type());
  // Must come before the two remainder checks below, which divide by groups.
  TORCH_CHECK(groups > 0, "Not support groups <= 0, got ", groups);
  TORCH_CHECK(input.size(1) % groups == 0, "input channel must be dividable by group, got ",
              input.size(1), " and ", groups);
  TORCH_CHECK(weight.size(0) % groups == 0, "output channel must be dividable by group, got ",
              weight.size(0), " and ", groups);
  TORCH_CHECK(weight.size(3) != 0, "4th dim of weight cannot be 0");
  // conv_extent divides by each stride, so a zero has to be refused before it is called.
  TORCH_CHECK(stride[0] * stride[1] != 0, "Stride cannot contain 0");
}

// The division drops a last partial step: in 5, k 3, pad 1, dilation 1, stride 2 gives (5 + 2 - 2
// - 1) / 2 + 1 = 3; with dilation 2 the window spans 5 and the result is 2.
int64_t conv_extent(int64_t in, int64_t k, int64_t pad, int64_t dilation, int64_t stride) {
  return (in + 2 * pad - dilation * (k - 1) - 1) / stride + 1;
}

// Each group's weights times the group's unfolded windows of every image, a run of images at a
// time; an image whose columns pass the budget alone, a slice of its channels at a time.
void conv2d_out_nocheck(const at::Tensor& input, const at::Tensor& weight, const at::Tensor& bias,
                        at::IntArrayRef stride, at::IntArrayRef padding, at::IntArrayRef dilation,
                        int64_t groups, at::Tensor& out) {
  // One matrix per group, one row per output channel: a weight of {8, 2, 3, 3} with 4 groups
  // becomes {4, 2, 18}.
  const at::Tensor weight3d = weight.view({groups, weight.size(0) / groups, -1});
  const int64_t positions = out.size(2) * out.size(3);
  // Size of the columns one input channel of one image unfolds to: a 3x3 kernel at 100 positions
  // with 4-byte elements takes 9 * 100 * 4 = 3600 bytes.
  const int64_t bytes_per_channel =
      weight.size(2) * weight.size(3) * positions * static_cast<int64_t>(input.element_size());
  const int64_t channels = input.size(1) / groups;
  const int64_t bytes_per_image = input.size(1) * bytes_per_channel;
  // A single channel cannot be split further, so it counts as within budget; this is what ends the
  // recursion.
  const bool image_past_budget = input.size(1) > 1 && past_columns_budget(bytes_per_image);
  if (input.size(0) == 1 && image_past_budget) {
    const int64_t rows = weight3d.size(1);
    if (groups > 1) {
      for_each_run_of_images(groups, channels * bytes_per_channel, [&](int64_t first, int64_t n) {
        // The part is a view, so the nested call writes directly into out. With 2 rows per group,
        // first 1 and n 2 cover output channels 2 to 5. A run of one group that is still too large
        // reaches the channel split below.
        at::Tensor part = out.narrow(1, first * rows, n * rows);
        conv2d_out_nocheck(input.narrow(1, first * channels, n * channels),
                           weight.narrow(0, first * rows, n * rows),
                           bias.defined() ? bias.narrow(0, first * rows, n * rows) : bias, stride,
                           padding, dilation, n, part);
      });
      return;
    }
    // One group: the slices' convolutions summed, the bias added with the first.
    for_each_run_of_images(channels, bytes_per_channel, [&](int64_t first, int64_t n) {
      const at::Tensor slice = input.narrow(1, first, n);
      // Narrowing dimension 1 leaves gaps between the rows, which the view at the top of the
      // nested call would refuse. The input slice needs no copy, because a batch of one keeps its
      // channels adjacent.
      const at::Tensor weights = weight.narrow(1, first, n).contiguous();
      // The first slice overwrites whatever out held and later ones add to it, so it has to run
      // first. Passing the bias to every slice would count it once per slice.
      if (first == 0) {
        conv2d_out_nocheck(slice, weights, bias, stride, padding, dilation, 1, out);
        return;
      }
      at::Tensor partial = native::TensorFactories::empty_like(out, out.sizes().vec());
      conv2d_out_nocheck(slice, weights, at::Tensor(), stride, padding, dilation, 1, partial);
      add_(out, partial, 1);
    });
    return;
  }
  for_each_run_of_images(input.size(0), bytes_per_image, [&](int64_t first, int64_t count) {
    // Only the image at first is handled, so this relies on runs of one image whenever an image
    // alone passes the budget. The nested call then sees a batch of one and splits it by groups or
    // channels.
    if (image_past_budget) {
      at::Tensor image = out.narrow(0, first, 1);
      conv2d_out_nocheck(input.narrow(0, first, 1), weight, bias, stride, padding, dilation,
                         groups, image);
      return;
    }
    at::Tensor out4d = out.narrow(0, first, count).view({count, groups, -1, positions});
    const at::IntArrayRef kernel = weight.sizes().slice(2);
    if (fold_images(count, groups, positions)) {
      const at::Tensor columns =
          im2col_side_by_side(input.narrow(0, first, count), kernel, dilation, padding, stride);
      // All images of a group share one wide matrix: 4 images of 100 positions give 400 columns,
      // so each group needs a single product.
      side_by_side_products_out(weight3d, columns.view({groups, -1, count * positions}), bias,
                                out4d);
      return;
    }
    // Each group of each image is unfolded as an image of its own: 2 images of 6 channels in 3
    // groups become {6, 2, H, W}. The columns are split back into images and groups for the
    // product.
    const at::Tensor images =
        input.narrow(0, first, count).view({-1, channels, input.size(2), input.size(3)});
    const at::Tensor columns = im2col_any_dtype(images, kernel, dilation, padding, stride);
    per_image_products_out(weight3d, columns.view({count, groups, -1, positions}), bias, out4d);
  });
}

}  // namespace

at::Tensor mira_conv2d(const at::Tensor& input, const at::Tensor& weight,
                       const std::optional<at::Tensor>& bias, at::IntArrayRef stride,
                       at::IntArrayRef padding, at::IntArrayRef dilation, int64_t groups) {
  check_params(input, weight, stride, padding, dilation, groups);
  const int64_t ho = conv_extent(input.size(2), weight.size(2), padding[0], dilation[0], stride[0]);
  // Checked before the allocation, where both extents become sizes.
  TORCH_CHECK(ho > 0, "Ho has to be positive, but got ", ho);
  const int64_t wo = conv_extent(input.size(3), weight.size(3), padding[1], dilation[1], stride[1]);
  TORCH_CHECK(wo > 0, "Wo has to be positive, but got ", wo);
  at::Tensor out =
      native::TensorFactories::empty_like(input, {input.size(0), weight.size(0), ho, wo});
  return mira_conv2d_out(input, weight, bias, stride, padding, dilation, groups, out);
}

// out must already have the convolution's sizes: the views of the product refuse any other.
at::Tensor& mira_conv2d_out(const at::Tensor& input, const at::Tensor& weight,
                            const std::optional<at::Tensor>& bias, at::IntArrayRef stride,
                            at::IntArrayRef padding, at::IntArrayRef dilation, int64_t groups,
                            at::Tensor& out) {
  // Has to precede the extents, which index the lists and divide by the strides.
  check_params(input, weight, stride, padding, dilation, groups);
  const int64_t ho = conv_extent(input.size(2), weight.size(2), padding[0], dilation[0], stride[0]);
  const int64_t wo = conv_extent(input.size(3), weight.size(3), padding[1], dilation[1], stride[1]);
  TORCH_CHECK(out.dim() == 4 && out.size(0) == input.size(0) && out.size(1) == weight.size(0) &&
                  out.size(2) == ho && out.size(3) == wo,
              "mira_conv2d_out expects out of sizes ",
              at::IntArrayRef({input.size(0), weight.size(0), ho, wo}), ", got ", out.sizes());
  // A missing bias and an undefined one become the same undefined tensor, which the worker tests
  // with defined() before narrowing it.
  const at::Tensor bias_tensor = bias.value_or(at::Tensor());
  // The products read their operands and write their result through plain views: channels_last
  // or transposed tensors go through contiguous copies.
  const at::Tensor input_c = input.contiguous();
  const at::Tensor weight_c = weight.contiguous();
  return op_scheme::WriteThroughContiguous(out, [&](at::Tensor& target) {
    conv2d_out_nocheck(input_c, weight_c, bias_tensor, stride, padding, dilation, groups, target);
  });
}

}  // namespace op
}  // namespace at_mira
