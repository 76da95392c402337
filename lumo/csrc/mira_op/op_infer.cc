/*
 * Works out result sizes for indexing, reductions and permutations before an output is allocated.
 * The indexing path follows the framework's own steps: the indices are broadcast together,
 * separated ones are moved to the front, and the indexed run of dimensions is replaced by the
 * index shape. reshape_indexer then gives the same indices padded to the result's rank, and the
 * two shapes are broadcast as a last step.
 */
#include "mira_op/op_infer.h"

#include <ATen/ExpandUtils.h>
#include <ATen/native/IndexingUtils.h>
#include <ATen/native/ReduceOpsUtils.h>
#include <c10/util/Exception.h>

#include <algorithm>
#include <cmath>
#include <tuple>

namespace at_mira {
namespace {

// The shape each defined index takes once placed between the dimensions kept before and after
// it, all of them broadcast into one.
c10::DimVector reshape_indexer(const std::vector<at::Tensor>& indices, int64_t dims_before,
                               int64_t dims_after) {
  c10::DimVector result;
  bool first = true;
  for (const at::Tensor& index : indices) {
    if (!index.defined()) continue;
    // An index of sizes (2, 3) with one dimension before and two after becomes (1, 2, 3, 1, 1).
    c10::DimVector shape(dims_before, 1);
    shape.append(index.sizes().begin(), index.sizes().end());
    shape.append(dims_after, 1);
    if (first) {
      result = shape;
      first = false;
    } else if (!c10::IntArrayRef(shape).equals(result)) {
      result = at::infer_size_dimvector(result, shape);
    }
  }
  return result;
}

}  // namespace

c10::DimVector OpInfer::SizeIndex(const at::Tensor& self, const at::TensorList& indices) {
  std::vector<at::Tensor> expanded = at::expand_outplace(indices);
  while (static_cast<int64_t>(expanded.size()) < self.dim()) expanded.emplace_back();
  at::Tensor src = self;
  // Indices separated by a full slice have no single place for their shape, so they go first: self
  // (4, 5, 6) indexed by shape (7) in dimensions 0 and 2 becomes (4, 6, 5), and the result is (7,
  // 5).
  if (!at::native::hasContiguousSubspace(expanded)) {
    std::tie(src, expanded) = at::native::transposeToFront(self, expanded);
  }
  int64_t dims_before = 0;
  int64_t dims_indexed = 0;
  int64_t dims_after = 0;
  c10::IntArrayRef replacement_shape;
  c10::DimVector indexed_sizes;
  for (size_t d = 0; d < expanded.size(); ++d) {
    if (expanded[d].defined()) {
      ++dims_indexed;
      // The defined indices share one shape after the expansion, so keeping the last one is
      // enough.
      replacement_shape = expanded[d].sizes();
      indexed_sizes.push_back(src.size(static_cast<int64_t>(d)));
    } else if (dims_indexed > 0) {
      ++dims_after;
    } else {
      ++dims_before;
    }
  }
  const auto has_zero = [](c10::IntArrayRef sizes) {
    return std::find(sizes.begin(), sizes.end(), 0) != sizes.end();
  };
  // A dimension of size 0 has no valid position, so it is accepted only when the index selects
  // nothing.
  if (has_zero(indexed_sizes) && !has_zero(replacement_shape)) {
    TORCH_CHECK_INDEX(false, "index is out of bounds for dimension with size 0");
  }
  // For self (4, 5, 6) and an index of sizes (2, 3) in dimension 1, the 5 is erased and (2, 3)
  // inserted, giving (4, 2, 3, 6).
  c10::DimVector result(src.sizes().begin(), src.sizes().end());
  auto pos = result.begin() + dims_before;
  pos = result.erase(pos, pos + dims_indexed);
  result.insert(pos, replacement_shape.begin(), replacement_shape.end());

  c10::DimVector r = reshape_indexer(expanded, dims_before, dims_after);
  if (!c10::IntArrayRef(r).equals(result)) result = at::infer_size_dimvector(r, result);
  return result;
}

c10::DimVector OpInfer::size_reduction(const at::Tensor& src, at::OptionalIntArrayRef dims,
                                       bool keepdim) {
  // No dims is every dimension; whether an empty input has a result is the operator's question.
  return at::meta::get_reduction_shape(src, dims.value_or(at::IntArrayRef{}), keepdim,
                                       /*allow_empty_dims=*/false);
}

std::vector<int64_t> OpInfer::size_permute(const at::Tensor& src, at::IntArrayRef perm) {
  const int64_t ndim = src.dim();
  const int64_t nperm = static_cast<int64_t>(perm.size());
  TORCH_CHECK(ndim >= nperm, "Calculate permute size error, src dim and perm dim mismatch: ", ndim,
              " vs ", nperm);
  // Entries of perm count from src's first dimension, not from the permuted part: sizes (8, 2, 3)
  // with perm (2, 1) give (8, 3, 2).
  const int64_t lead = ndim - nperm;
  std::vector<int64_t> result(src.sizes().begin(), src.sizes().begin() + lead);
  for (int64_t dim : perm) result.push_back(src.size(dim));
  return result;
}

}  // namespace at_mira
