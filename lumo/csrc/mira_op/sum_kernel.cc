// sum: the kSum reduction; integral and Bool inputs sum into Long unless a dtype is given, and
// the input converts to the result type first.
#include <ATen/core/Tensor.h>

#include <optional>

#include "aten/mira_op_functions.h"
#include "mira_op/op_infer.h"
#include "mira_op/op_scheme.h"
#include "mira_op/op_utils.h"
#include "mira_op/reduce_kernel.h"

namespace at_mira {
namespace op {
namespace {

// keepdim reaches the device only through the result's shape.
at::Tensor& sum_out_nocheck(const at::Tensor& self, at::OptionalIntArrayRef dim,
                            at::Tensor& result) {
  // Into Bool the framework adds in Bool: any non-zero, which a count of 256 converted to Bool
  // would lose.
  if (result.scalar_type() == at::kBool) {
    return reduce::ReduceOutNocheck(mira::ReduceOption::kOr, self,
                                    OpUtils::get_reduce_axes(dim, self.dim()), 1, result);
  }
  return reduce::ReduceOutNocheck(mira::ReduceOption::kSum,
                                  reduce::CastForReduction(self, result.scalar_type()),
                                  OpUtils::get_reduce_axes(dim, self.dim()), 1, result);
}

}  // namespace

at::Tensor sum(const at::Tensor& self, std::optional<at::ScalarType> dtype) {
  return sum(self, at::IntArrayRef{}, false, dtype);
}

at::Tensor sum(const at::Tensor& self, at::OptionalIntArrayRef dim, bool keepdim,
               std::optional<at::ScalarType> dtype) {
  const c10::DimVector out_sizes = OpInfer::size_reduction(self, dim, keepdim);
  const c10::ScalarType type = dtype.value_or(reduce::IntegralToLong(self.scalar_type()));
  at::Tensor result = reduce::EmptyResult(self, out_sizes, type);
  return sum_out_nocheck(self, dim, result);
}

at::Tensor& sum_out(const at::Tensor& self, at::OptionalIntArrayRef dim, bool keepdim,
                    std::optional<at::ScalarType> dtype, at::Tensor& out) {
  const c10::DimVector out_sizes = OpInfer::size_reduction(self, dim, keepdim);
  OpUtils::check_and_resize_out({self}, out, dtype.value_or(out.scalar_type()), out_sizes);
  return op_scheme::WriteThroughContiguous(
      out, [&](at::Tensor& target) { sum_out_nocheck(self, dim, target); });
}

}  // namespace op
}  // namespace at_mira
