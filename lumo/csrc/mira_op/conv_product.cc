// The product at the heart of every convolution: a weight shared by the images times each
// image's columns (its unfolded windows, or its values per window for a transposed one).
#include "mira_op/conv_product.h"

#include <c10/util/Exception.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <optional>

#include "aten/mira_op_functions.h"
#include "aten/tensor_helper.h"

namespace at_mira {
namespace op {
namespace {

// Images with fewer columns than this (the small maps of a network's late stages, 7x7 and
// below) multiply as one product over all images' columns, whatever the groups: a product per
// image that narrow pads its columns or takes a blocking for a single column, and the product's
// own folding of a shared weight's batches reads the columns across their rows; both 2 to 200
// times slower per multiply than the copies in and out of one product (measured with
// bench/conv_layers.py).
constexpr int64_t kFoldBelowColumns = 64;

// The most memory a convolution's columns take at a time. Large enough that a run's product
// is wide (a 64-channel 3x3 layer at 56x56 unfolds 18 images at once), small beside what a
// network's step holds.
constexpr int64_t kColumnsBudgetBytes = int64_t{128} << 20;
std::atomic<int64_t> columns_budget{kColumnsBudgetBytes};

}  // namespace

// Moved as [B, G·R, P] to [G·R, B, P]: the copy kernel moves three dimensions several times
// faster than four.
at::Tensor side_by_side(const at::Tensor& t) {
  const int64_t images = t.size(0);
  const int64_t positions = t.size(3);
  return t.reshape({images, -1, positions})
      .transpose(0, 1)
      .reshape({t.size(1), t.size(2), images * positions});
}

// Narrow maps fold whatever the groups (see kFoldBelowColumns), a grouped layer's at any width:
// a product per image and group pays a product's fixed cost as many times (a depthwise layer's
// are thousands of one-row products), where a product per group over the images' columns,
// unfolded side by side, costs no more per multiply.
bool fold_images(int64_t images, int64_t groups, int64_t positions) {
  return images > 1 && (positions < kFoldBelowColumns || groups > 1);
}

at::Tensor group_products(const at::Tensor& weight, const at::Tensor& columns) {
  // An inner extent of one is a product of single terms: the element-wise kernel writes it
  // about 1.5 times as fast as the product kernel (a depthwise layer's transposed product).
  if (weight.size(2) == 1) return mul(weight, columns);
  return mira_gemm(weight, columns, std::nullopt);
}

void side_by_side_products_out(const at::Tensor& weight, const at::Tensor& columns,
                               const at::Tensor& bias, at::Tensor& out) {
  const int64_t images = out.size(0);
  const int64_t groups = weight.size(0);
  const int64_t rows = weight.size(1);
  const int64_t positions = out.size(3);
  std::optional<at::Tensor> added;
  if (bias.defined()) added = bias.view({groups, rows, 1});
  const at::Tensor product = mira_gemm(weight, columns, added);
  out.view({images, groups * rows, positions})
      .copy_(product.view({groups * rows, images, positions}).transpose(0, 1));
}

void per_image_products_out(const at::Tensor& weight, const at::Tensor& columns,
                            const at::Tensor& bias, at::Tensor& out) {
  const int64_t groups = weight.size(0);
  const int64_t rows = weight.size(1);
  // One group multiplies plain matrices, with the bias as the product's added input.
  if (groups == 1) {
    std::optional<at::Tensor> added;
    if (bias.defined()) added = bias.view({rows, 1});
    at::Tensor out3d = out.select(1, 0);
    mira_gemm_out(weight.select(0, 0), columns.select(1, 0), added, out3d);
    return;
  }
  mira_gemm_out(weight.unsqueeze(0), columns, std::nullopt, out);
  if (bias.defined()) add_(out, bias.view({1, groups, rows, 1}), 1);
}

bool products_per_image(int64_t images, int64_t rows, int64_t positions) {
  return images > 1 && images * rows <= positions;
}

namespace {

// values [G, M, S] times windows [G, S, K], added to `sum` where it is defined.
at::Tensor summed_products_of_rows(const at::Tensor& values, const at::Tensor& windows,
                                   const at::Tensor& sum) {
  if (!sum.defined()) return mira_gemm(values, windows, std::nullopt);
  at::Tensor total = sum;
  return mira_gemm_out(values, windows, sum, total);
}

}  // namespace

at::Tensor summed_products(const at::Tensor& per_window, const at::Tensor& columns,
                           const at::Tensor& sum) {
  const int64_t images = columns.size(0);
  const int64_t groups = columns.size(1);
  const int64_t rows = per_window.size(2);
  const int64_t positions = columns.size(3);
  // Both operands go over adjacent along the positions summed over, the columns as the
  // transpose of what im2col wrote: per image (see products_per_image), or side by side (a copy,
  // but for one image).
  if (products_per_image(images, rows, positions)) {
    const at::Tensor products = mira_gemm(
        per_window.reshape({images * groups, rows, positions}),
        columns.reshape({images * groups, -1, positions}).transpose(1, 2), std::nullopt);
    const at::Tensor total = products.view({images, groups, rows, -1}).sum(0);
    return sum.defined() ? sum.add_(total) : total;
  }
  // With one group the copy that puts the images side by side transposes them too, so that the
  // product reads the columns as stored, with no transposition of its own.
  if (groups == 1) {
    const at::Tensor windows = columns.reshape({images, -1, positions})
                                   .transpose(1, 2)
                                   .reshape({1, images * positions, -1});
    return summed_products_of_rows(side_by_side(per_window), windows, sum);
  }
  return summed_side_by_side_products(side_by_side(per_window), side_by_side(columns), sum);
}

at::Tensor summed_side_by_side_products(const at::Tensor& per_window, const at::Tensor& columns,
                                        const at::Tensor& sum) {
  return summed_products_of_rows(per_window, columns.transpose(1, 2), sum);
}

void for_each_run_of_images(int64_t images, int64_t bytes_per_image,
                            const std::function<void(int64_t first, int64_t count)>& body) {
  const int64_t run =
      std::max<int64_t>(1, columns_budget.load() / std::max<int64_t>(1, bytes_per_image));
  for (int64_t first = 0; first < images; first += run) {
    body(first, std::min(run, images - first));
  }
}

bool past_columns_budget(int64_t bytes) { return bytes > columns_budget.load(); }

void set_columns_budget_for_testing(int64_t bytes) {
  TORCH_CHECK(bytes >= 0, "columns budget must not be negative, got ", bytes);
  columns_budget = bytes == 0 ? kColumnsBudgetBytes : bytes;
}

}  // namespace op
}  // namespace at_mira
