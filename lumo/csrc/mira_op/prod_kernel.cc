// prod: the kProd reduction; integral and Bool inputs multiply into Long unless a dtype is given.
#include <ATen/core/Tensor.h>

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

at::Tensor& prod_out_nocheck(const at::Tensor& self, const std::vector<int32_t>& axes,
                             at::Tensor& result) {
  // Into Bool the framework multiplies in Bool: all non-zero, which an integral product wrapped
  // to 0 (2^64 divides it) would lose.
  if (result.scalar_type() == at::kBool) {
    return reduce::ReduceOutNocheck(mira::ReduceOption::kAnd, self, axes, 1, result);
  }
  return reduce::ReduceOutNocheck(mira::ReduceOption::kProd,
                                  reduce::CastForReduction(self, result.scalar_type()), axes, 1,
                                  result);
}

}  // namespace

at::Tensor prod(const at::Tensor& self, std::optional<at::ScalarType> dtype) {
  at::Tensor result =
      reduce::EmptyResult(self, OpInfer::size_reduction(self, at::IntArrayRef{}, false),
                          dtype.value_or(reduce::IntegralToLong(self.scalar_type())));
  return prod_out_nocheck(self, {}, result);
}

at::Tensor prod(const at::Tensor& self, int64_t dim, bool keepdim,
                std::optional<at::ScalarType> dtype) {
  at::Tensor result =
      reduce::EmptyResult(self, OpInfer::size_reduction(self, at::IntArrayRef(dim), keepdim),
                          dtype.value_or(reduce::IntegralToLong(self.scalar_type())));
  return prod_out_nocheck(self, OpUtils::get_reduce_axes(at::IntArrayRef(dim), self.dim()), result);
}

at::Tensor& prod_out(const at::Tensor& self, int64_t dim, bool keepdim,
                     std::optional<at::ScalarType> dtype, at::Tensor& out) {
  const c10::DimVector out_sizes = OpInfer::size_reduction(self, at::IntArrayRef(dim), keepdim);
  // Without a dtype the product is taken in out's own dtype, the input converted first.
  if (dtype.has_value()) OpUtils::check_out_dtype(out, *dtype);
  OpUtils::check_and_resize_out({self}, out, out, out_sizes);
  return prod_out_nocheck(self, OpUtils::get_reduce_axes(at::IntArrayRef(dim), self.dim()), out);
}

}  // namespace op
}  // namespace at_mira
