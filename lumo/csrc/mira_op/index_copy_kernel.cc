// index_copy: one libmira IndexReduce without reduction; the slices of self along dim that index
// names take the matching slices of source, the others keep self's values.
#include <ATen/MemoryOverlap.h>
#include <ATen/WrapDimUtils.h>
#include <ATen/core/Tensor.h>
#include <c10/util/Exception.h>

#include <cstdint>
#include <vector>

#include "aten/mira_executor.h"
#include "aten/mira_op_functions.h"
#include "aten/tensor_helper.h"
#include "mira/kernel/base/indexing.h"
#include "mira_op/index_check.h"
#include "mira_op/op_scheme.h"
#include "mira_op/op_utils.h"

namespace at_mira {
namespace op {
namespace {

// The kernel skips index values outside the dimension, where the framework refuses them; every
// check runs before any device work, so a refused call leaves self unchanged. The rules,
// messages and exception kinds are the framework's own for index_copy. Returns the wrapped
// dimension.
int64_t check_index_copy(const at::Tensor& self, int64_t dim, const at::Tensor& index,
                         const at::Tensor& source) {
  op_scheme::CheckSameDevice(self, index, "index_copy");
  op_scheme::CheckSameDevice(self, source, "index_copy");
  // From here on dim is non-negative: -1 on a 3-D self becomes 2. A zero-dimensional self takes 0
  // or -1, and both become 0, so the erase and size calls below can use dim directly.
  dim = c10::maybe_wrap_dim(dim, self.dim());
  TORCH_CHECK_INDEX(index.dim() < 2, "index_copy_(): Index should have dimension 1 or 0 (got ",
                    index.dim(), ")");
  const int64_t count = index.numel();
  if (source.dim() == 0) {
    TORCH_CHECK_INDEX(count == 1,
                      "index_copy_(): When source is scalar, index should have one element (got ",
                      count, ")");
  } else {
    // A zero-dimensional self also passes with a source of another rank; the slice comparison
    // below then decides whether the shapes fit.
    TORCH_CHECK_INDEX(source.dim() == self.dim() || self.dim() == 0,
                      "index_copy_(): When source and destination are not scalars, their "
                      "dimensionality must match. Source dimensionality (",
                      source.dim(), "), destination dimensionality (", self.dim(), ")");
  }
  TORCH_CHECK(index.scalar_type() == at::kLong,
              "index_copy_(): Expected a long tensor for index, but got ", index.scalar_type());
  TORCH_CHECK(self.scalar_type() == source.scalar_type(),
              "index_copy_(): self and source expected to have the same dtype, but got (self) ",
              self.scalar_type(), " and (source) ", source.scalar_type());
  // The shapes must agree once dim is removed: self [4, 5, 6] and source [4, 2, 6] along dimension
  // 1 both leave [4, 6]. A zero-dimensional tensor has nothing to erase and compares as an empty
  // shape, so it pairs only with a tensor of at most one dimension.
  std::vector<int64_t> self_slice(self.sizes().begin(), self.sizes().end());
  if (!self_slice.empty()) self_slice.erase(self_slice.begin() + dim);
  std::vector<int64_t> source_slice(source.sizes().begin(), source.sizes().end());
  if (!source_slice.empty()) source_slice.erase(source_slice.begin() + dim);
  TORCH_CHECK(self_slice == source_slice,
              "index_copy_(): Source/destination tensor must have same slice shapes. Destination "
              "slice shape: ",
              c10::IntArrayRef(self_slice), " at dimension ", dim,
              " and source slice shape: ", c10::IntArrayRef(source_slice), " at dimension 0.");
  // The rank test comes first because a zero-dimensional source has no size to ask for; its single
  // index was already required above.
  TORCH_CHECK_INDEX(source.dim() == 0 || count == source.size(dim),
                    "index_copy_(): Number of indices (", count,
                    ") should be equal to source.size(dim) (", source.size(dim), ")");
  // Placed last because it copies the index to the host and waits for the device, while the checks
  // above need only metadata. A zero-dimensional self counts as extent 1, so 0 is its one valid
  // index. Negative values are refused.
  index_check::CheckRange(index, dim, self.dim() > 0 ? self.size(dim) : 1, false);
  return dim;
}

// `self` is CL-contiguous; `index` and `source` have passed check_index_copy.
at::Tensor index_copy_impl(const at::Tensor& self, int64_t dim, const at::Tensor& index,
                           const at::Tensor& source) {
  // The result is a new tensor, so the kernel reads self and source without writing to either.
  at::Tensor result = native::TensorFactories::empty_like(self, self.sizes());
  const int32_t axis = static_cast<int32_t>(dim);
  MiraExecutor::SubmitFunc body = [axis](const mira::Queue& queue,
                                         const std::vector<MiraExecutorParam>& inputs,
                                         std::vector<MiraExecutorParam>& outputs) {
    // The inputs are read by position and must keep the order of the list given to Execute: self,
    // index, source.
    queue.Submit<mira::IndexReduce>(
        mira::IndexReduceOption(axis, mira::IndexReduceOption::kNone, true, 1.0f),
        inputs[0].option(), inputs[0].buffer(), inputs[1].option(), inputs[1].buffer(),
        inputs[2].option(), inputs[2].buffer(), outputs[0].option(), outputs[0].buffer());
  };
  return op_scheme::Execute(body, {self, index, source}, result);
}

}  // namespace

at::Tensor index_copy(const at::Tensor& self, int64_t dim, const at::Tensor& index,
                      const at::Tensor& source) {
  dim = check_index_copy(self, dim, index, source);
  // Only self is passed through TryCopyContiguous, to meet the layout index_copy_impl expects;
  // index and source go on as the caller gave them.
  return index_copy_impl(OpUtils::TryCopyContiguous(self), dim, index, source);
}

at::Tensor& index_copy_(at::Tensor& self, int64_t dim, const at::Tensor& index,
                        const at::Tensor& source) {
  dim = check_index_copy(self, dim, index, source);
  // The overlap checks follow the argument checks, so a bad shape or index is reported first, and
  // they come before self is changed. An expanded self, whose elements share memory, is refused,
  // as is a self that shares memory with index or source.
  at::assert_no_internal_overlap(self);
  at::assert_no_overlap(self, index);
  at::assert_no_overlap(self, source);
  const at::Tensor result = index_copy_impl(OpUtils::TryCopyContiguous(self), dim, index, source);
  // The kernel filled a separate tensor, so without this step self would come back with its old
  // values.
  OpUtils::FreshView(self, result);
  return self;
}

}  // namespace op
}  // namespace at_mira
