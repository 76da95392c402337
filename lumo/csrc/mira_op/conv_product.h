#pragma once

#include <ATen/core/Tensor.h>

#include <cstdint>
#include <functional>

namespace at_mira {
namespace op {

// [B, G, R, P] as [G, R, B·P]: the images' positions side by side, one run of columns per group
// (a copy, but for one image).
at::Tensor side_by_side(const at::Tensor& t);

// Whether a convolution's run of `images` multiplies as one product per group over all the
// images' columns side by side, rather than a product per image and group.
bool fold_images(int64_t images, int64_t groups, int64_t positions);

// weight [G, M, K] by columns [G, K, S]: [G, M, S].
at::Tensor group_products(const at::Tensor& weight, const at::Tensor& columns);

// The product of one weight matrix per group with the images' columns side by side: weight
// [G, M, K] by columns [G, K, B·P] into out [B, G, M, P], plus bias [G·M] where defined.
void side_by_side_products_out(const at::Tensor& weight, const at::Tensor& columns,
                               const at::Tensor& bias, at::Tensor& out);

// The convolutions' product of one weight matrix per group with each image's columns, for runs
// that fold_images leaves apart: weight [G, M, K] by columns [B, G, K, P] into out [B, G, M, P],
// plus bias [G·M] where defined.
void per_image_products_out(const at::Tensor& weight, const at::Tensor& columns,
                            const at::Tensor& bias, at::Tensor& out);

// The products of values per window [B, G, M, P] with columns [B, G, K, P], summed over the
// images and positions: [G, M, K], added to `sum` where it is defined (a weight's gradient over
// several runs of images).
at::Tensor summed_products(const at::Tensor& per_window, const at::Tensor& columns,
                           const at::Tensor& sum);

// Whether summed_products multiplies each image's columns in place and sums the products after:
// where the images' products hold no more than their columns (a depthwise layer's, a few sums
// each). Otherwise the images' columns go side by side into one product.
bool products_per_image(int64_t images, int64_t rows, int64_t positions);

// As summed_products of values per window [G, M, B·P] and columns [G, K, B·P], the images
// side by side: [G, M, K], added to `sum` where it is defined.
at::Tensor summed_side_by_side_products(const at::Tensor& per_window, const at::Tensor& columns,
                                        const at::Tensor& sum);

// Calls body(first, count) for runs of a batch's `images` in order, each run as many images as
// the columns budget holds at `bytes_per_image` of columns each (at least one): a convolution
// unfolds a run at a time, so that its columns never take more memory than that.
void for_each_run_of_images(int64_t images, int64_t bytes_per_image,
                            const std::function<void(int64_t first, int64_t count)>& body);

// Whether one image's columns of `bytes` pass the budget: a convolution then unfolds its
// channels a slice at a time (whole groups, or channels of its one group whose products it sums).
bool past_columns_budget(int64_t bytes);

// For tests: the columns budget in bytes, so that small inputs reach runs of several images (0
// restores the default).
void set_columns_budget_for_testing(int64_t bytes);

}  // namespace op
}  // namespace at_mira
