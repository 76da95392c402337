// The product at the heart of every convolution: a weight shared by the images times each
// image's columns (its unfolded windows, or its values per window for a transposed one).
#include "mira_op/conv_product.h"

#include <c10/util/Exception.h>

#include <cstdint>
#include <optional>

#include "aten/mira_op_functions.h"
#include "aten/tensor_helper.h"

namespace at_mira {
namespace op {
namespace {

// Grouped images with fewer columns than this (the small maps of a network's late stages, 5x5
// and below) multiply as one product over all images' columns: a product per image that narrow
// pads its columns or takes a blocking for a single column, 5 to 200 times slower per multiply
// (measured with bench/conv_cnn.py). With one group the product takes every image's columns as
// one run itself, its weight being shared by the images.
constexpr int64_t kFoldBelowColumns = 32;

}  // namespace

void per_image_products_out(const at::Tensor& weight, const at::Tensor& columns,
                            const at::Tensor& bias, at::Tensor& out) {
  const int64_t images = columns.size(0);
  const int64_t groups = weight.size(0);
  const int64_t rows = weight.size(1);
  const int64_t positions = columns.size(3);
  // One group multiplies plain matrices, with the bias as the product's added input.
  if (groups == 1) {
    std::optional<at::Tensor> added;
    if (bias.defined()) added = bias.view({rows, 1});
    at::Tensor out3d = out.select(1, 0);
    mira_gemm_out(weight.select(0, 0), columns.select(1, 0), added, out3d);
    return;
  }
  if (images > 1 && positions < kFoldBelowColumns) {
    std::optional<at::Tensor> added;
    if (bias.defined()) added = bias.view({groups, rows, 1});
    const at::Tensor all =
        columns.permute({1, 2, 0, 3}).reshape({groups, columns.size(2), images * positions});
    const at::Tensor product = mira_gemm(weight, all, added);
    out.copy_(product.view({groups, rows, images, positions}).permute({2, 0, 1, 3}));
    return;
  }
  mira_gemm_out(weight.unsqueeze(0), columns, std::nullopt, out);
  if (bias.defined()) add_(out, bias.view({1, groups, rows, 1}), 1);
}

}  // namespace op
}  // namespace at_mira
