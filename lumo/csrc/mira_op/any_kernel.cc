// any: the kOr reduction. A dim equal to the lowest 64-bit value stands for no dimension.
#include <ATen/core/Tensor.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "aten/mira_op_functions.h"
#include "mira_op/op_infer.h"
#include "mira_op/op_scheme.h"
#include "mira_op/op_utils.h"
#include "mira_op/reduce_kernel.h"

namespace at_mira {
namespace op {
namespace {

// No real dimension index, even a negative one, comes near this value, so it can't clash with a
// dim meant as such.
constexpr int64_t kNoDim = std::numeric_limits<int64_t>::min();

// Only the marker is turned into no dimension; -1 stays an ordinary dim counted from the end.
std::optional<int64_t> given_dim(int64_t dim) {
  return dim == kNoDim ? std::nullopt : std::optional<int64_t>(dim);
}

// The marker has to be gone by now, or it would be taken for a dimension. Without a dim, keepdim
// is still passed on and decides the result's rank.
c10::DimVector any_sizes(const at::Tensor& self, std::optional<int64_t> dim, bool keepdim) {
  if (!dim.has_value()) return OpInfer::size_reduction(self, std::nullopt, keepdim);
  return OpInfer::size_reduction(self, at::IntArrayRef(*dim), keepdim);
}

// An absent dim leaves axes empty, meaning a reduction over everything, so result must have been
// sized for the same dim.
at::Tensor& any_out_nocheck(const at::Tensor& self, std::optional<int64_t> dim,
                            at::Tensor& result) {
  std::vector<int32_t> axes;
  if (dim.has_value()) axes = OpUtils::get_reduce_axes(at::IntArrayRef(*dim), self.dim());
  return reduce::ReduceOutNocheck(mira::ReduceOption::kOr, self, axes, 1, result);
}

// The reduction in the functional result's dtype, cast into out when out's differs.
at::Tensor& any_out_cast(const at::Tensor& self, std::optional<int64_t> dim, at::Tensor& out) {
  return op_scheme::WriteCasting(out, reduce::LogicalResultType(self),
                                 [&](at::Tensor& target) { any_out_nocheck(self, dim, target); });
}

}  // namespace

at::Tensor any(const at::Tensor& self) {
  // The three-argument overload takes over here, so this doesn't call itself again.
  if (self.dim() == 0) return any(self, 0, false);
  at::Tensor result = reduce::EmptyResult(self, OpInfer::size_reduction(self, std::nullopt, false),
                                          reduce::LogicalResultType(self));
  return any_out_nocheck(self, std::nullopt, result);
}

at::Tensor any(const at::Tensor& self, int64_t dim, bool keepdim) {
  // Converted once and used for both the sizes and the reduction, so the two can't disagree on
  // whether a dim was given.
  const std::optional<int64_t> axis = given_dim(dim);
  at::Tensor result =
      reduce::EmptyResult(self, any_sizes(self, axis, keepdim), reduce::LogicalResultType(self));
  return any_out_nocheck(self, axis, result);
}

at::Tensor& any_out(const at::Tensor& self, int64_t dim, bool keepdim, at::Tensor& out) {
  const std::optional<int64_t> axis = given_dim(dim);
  reduce::CheckLogicalOut("any", out);
  OpUtils::check_and_resize_out({self}, out, out, any_sizes(self, axis, keepdim));
  // any_out_cast derives the result type from the tensor it is handed, so it sees the dtype of
  // LogicalByteInput's result and not that of self.
  return any_out_cast(reduce::LogicalByteInput(self, out), axis, out);
}

at::Tensor& any_out(const at::Tensor& self, at::Tensor& out) {
  if (self.dim() == 0) return any_out(self, 0, false, out);
  reduce::CheckLogicalOut("any", out);
  // The empty list is the shape of a 0-dim result.
  OpUtils::check_and_resize_out({self}, out, out, {});
  // With no elements none is true, so the answer is false. The fill needs out resized first,
  // because it writes the single element of the new shape.
  if (self.numel() == 0) return fill_(out, false);
  return any_out_cast(reduce::LogicalByteInput(self, out), std::nullopt, out);
}

}  // namespace op
}  // namespace at_mira
