// all: the kAnd reduction into a Bool (or, for a Byte input, Byte) result.
#include <ATen/core/Tensor.h>
#include <c10/core/WrapDimMinimal.h>
#include <c10/util/Exception.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "aten/mira_op_functions.h"
#include "aten/tensor_helper.h"
#include "mira_op/op_infer.h"
#include "mira_op/op_scheme.h"
#include "mira_op/op_utils.h"
#include "mira_op/reduce_kernel.h"

namespace at_mira {
namespace op {
namespace {

// Without a dim, axes stays empty, which asks ReduceOutNocheck for a reduction over the whole
// tensor. The result must already have the reduced shape.
at::Tensor& all_out_nocheck(const at::Tensor& self, std::optional<int64_t> dim,
                            at::Tensor& result) {
  std::vector<int32_t> axes;
  if (dim.has_value()) axes = OpUtils::get_reduce_axes(at::IntArrayRef(*dim), self.dim());
  return reduce::ReduceOutNocheck(mira::ReduceOption::kAnd, self, axes, 1, result);
}

// The reduction in the functional result's dtype, cast into out when out's differs.
at::Tensor& all_out_check_view(const at::Tensor& self, std::optional<int64_t> dim,
                               at::Tensor& result) {
  // The result type below is taken from this input and not from self, so the reduction and the
  // type it writes agree.
  const at::Tensor input = reduce::LogicalByteInput(self, result);
  // Two wrappers are nested: the kernel writes a dense tensor, which reaches target, and target is
  // then cast into result if the dtypes differ. The cast has to be outermost because the reduction
  // writes the functional dtype.
  return op_scheme::WriteCasting(result, reduce::LogicalResultType(input), [&](at::Tensor& target) {
    op_scheme::WriteThroughContiguous(
        target, [&](at::Tensor& dense) { all_out_nocheck(input, dim, dense); });
  });
}

}  // namespace

at::Tensor all(const at::Tensor& self) {
  // No element can be false, so the answer is true and no kernel runs.
  if (self.numel() == 0) {
    return native::TensorFactories::scalar_tensor(
        true, self.options().dtype(reduce::LogicalResultType(self)));
  }
  at::Tensor result = reduce::EmptyResult(self, OpInfer::size_reduction(self, std::nullopt, false),
                                          reduce::LogicalResultType(self));
  return all_out_nocheck(self, std::nullopt, result);
}

at::Tensor all(const at::Tensor& self, int64_t dim, bool keepdim) {
  // The framework's IndexError (a 0-dim self takes -1 and 0).
  c10::maybe_wrap_dim(dim, self.dim());
  at::Tensor result =
      reduce::EmptyResult(self, OpInfer::size_reduction(self, at::IntArrayRef(dim), keepdim),
                          reduce::LogicalResultType(self));
  // An empty self can still have a non-empty result: (2, 0) reduced over dim 1 gives two elements,
  // both true.
  if (self.numel() == 0) return fill_(result, true);
  return all_out_nocheck(self, dim, result);
}

at::Tensor& all_out(const at::Tensor& self, int64_t dim, bool keepdim, at::Tensor& out) {
  // The dtype is checked before the resize, so a refused out keeps its shape.
  reduce::CheckLogicalOut("all", out);
  OpUtils::check_and_resize_out({self}, out, out,
                                OpInfer::size_reduction(self, at::IntArrayRef(dim), keepdim));
  return all_out_check_view(self, dim, out);
}

at::Tensor& all_out(const at::Tensor& self, at::Tensor& out) {
  reduce::CheckLogicalOut("all", out);
  OpUtils::check_and_resize_out({self}, out, out,
                                OpInfer::size_reduction(self, std::nullopt, false));
  // The missing dim matches the sizes above, so shape and reduction both cover all dimensions.
  return all_out_check_view(self, std::nullopt, out);
}

}  // namespace op
}  // namespace at_mira
