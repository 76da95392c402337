// mean: the kMean reduction of a floating input; the result keeps the input's dtype unless one is
// given, and the input converts to it first (to float for a half or bfloat16 result).
#include <ATen/OpMathType.h>
#include <ATen/core/Tensor.h>
#include <c10/core/DefaultDtype.h>
#include <c10/util/Exception.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "aten/mira_op_functions.h"
#include "mira_op/op_infer.h"
#include "mira_op/op_utils.h"
#include "mira_op/reduce_kernel.h"

namespace at_mira {
namespace op {
namespace {

// The framework infers no integral mean: neither from the input nor as the requested type.
void check_mean_type(const at::Tensor& self, std::optional<at::ScalarType> dtype) {
  if (dtype.has_value()) {
    TORCH_CHECK(c10::isFloatingType(*dtype) || c10::isComplexType(*dtype),
                "mean(): could not infer output dtype. Optional dtype must be either a floating "
                "point or complex dtype. Got: ",
                c10::toString(*dtype));
  } else {
    TORCH_CHECK(c10::isFloatingType(self.scalar_type()) || c10::isComplexType(self.scalar_type()),
                "mean(): could not infer output dtype. Input dtype must be either a floating "
                "point or complex dtype. Got: ",
                c10::toString(self.scalar_type()));
  }
}

at::Tensor& mean_out_nocheck(const at::Tensor& self, at::OptionalIntArrayRef dim,
                             at::Tensor& result) {
  const std::vector<int32_t> axes = OpUtils::get_reduce_axes(dim, self.dim());
  const c10::ScalarType type = result.scalar_type();
  // A half or bfloat16 mean of another input type is taken from the input converted to float and
  // rounded once at the end, as the framework does; converting to the result type first would
  // round every element. A same-typed input is already summed in float by the device.
  if ((type == at::kHalf || type == at::kBFloat16) && self.scalar_type() != type) {
    at::Tensor wide = reduce::EmptyResult(self, result.sizes(), at::kFloat);
    reduce::ReduceOutNocheck(mira::ReduceOption::kMean, reduce::CastForReduction(self, at::kFloat),
                             axes, 1, wide);
    return result.copy_(wide);
  }
  return reduce::ReduceOutNocheck(mira::ReduceOption::kMean, reduce::CastForReduction(self, type),
                                  axes, 1, result);
}

}  // namespace

at::Tensor mean(const at::Tensor& self, std::optional<at::ScalarType> dtype) {
  return mean(self, at::IntArrayRef{}, false, dtype);
}

at::Tensor mean(const at::Tensor& self, at::OptionalIntArrayRef dim, bool keepdim,
                std::optional<at::ScalarType> dtype) {
  check_mean_type(self, dtype);
  at::Tensor result = reduce::EmptyResult(self, OpInfer::size_reduction(self, dim, keepdim),
                                          dtype.value_or(self.scalar_type()));
  return mean_out_nocheck(self, dim, result);
}

at::Tensor& mean_out(const at::Tensor& self, at::OptionalIntArrayRef dim, bool keepdim,
                     std::optional<at::ScalarType> dtype, at::Tensor& out) {
  check_mean_type(self, dtype);
  const c10::DimVector shape = OpInfer::size_reduction(self, dim, keepdim);
  if (dtype.has_value()) {
    OpUtils::check_out_dtype(out, *dtype);
    OpUtils::check_and_resize_out({self}, out, *dtype, shape);
  } else if (!c10::canCast(at::toOpMathType(self.scalar_type()), out.scalar_type())) {
    // An integral or Bool out: the framework sums into it in out's dtype, then its division
    // refuses that dtype and leaves the sum in out. The same here, so out ends as on the host.
    OpUtils::check_memory_overlaps({self}, {out});
    op::sum_out(self, dim, keepdim, out.scalar_type(), out);
    TORCH_CHECK(false, "result type ", c10::typeMetaToScalarType(c10::get_default_dtype()),
                " can't be cast to the desired output type ", out.scalar_type());
  } else {
    // Without a dtype the mean (in the input's compute type) goes into any out it casts to.
    OpUtils::check_and_resize_cast_out({self}, out, at::toOpMathType(self.scalar_type()), shape);
  }
  return mean_out_nocheck(self, dim, out);
}

}  // namespace op
}  // namespace at_mira
