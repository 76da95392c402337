// mean: the kMean reduction; the result keeps the input's dtype unless one is given.
#include <ATen/core/Tensor.h>

#include <optional>

#include "aten/mira_op_functions.h"
#include "mira_op/op_infer.h"
#include "mira_op/op_utils.h"
#include "mira_op/reduce_kernel.h"

namespace at_mira {
namespace op {
namespace {

at::Tensor& mean_out_nocheck(const at::Tensor& self, at::OptionalIntArrayRef dim,
                             at::Tensor& result) {
  return reduce::ReduceOutNocheck(mira::ReduceOption::kMean, self,
                                  OpUtils::get_reduce_axes(dim, self.dim()), 1, result);
}

}  // namespace

at::Tensor mean(const at::Tensor& self, std::optional<at::ScalarType> dtype) {
  return mean(self, at::IntArrayRef{}, false, dtype);
}

at::Tensor mean(const at::Tensor& self, at::OptionalIntArrayRef dim, bool keepdim,
                std::optional<at::ScalarType> dtype) {
  at::Tensor result = reduce::EmptyResult(self, OpInfer::size_reduction(self, dim, keepdim),
                                          dtype.value_or(self.scalar_type()));
  return mean_out_nocheck(self, dim, result);
}

at::Tensor& mean_out(const at::Tensor& self, at::OptionalIntArrayRef dim, bool keepdim,
                     std::optional<at::ScalarType> dtype, at::Tensor& out) {
  OpUtils::check_and_resize_out({self}, out, dtype.value_or(out.scalar_type()),
                                OpInfer::size_reduction(self, dim, keepdim));
  return mean_out_nocheck(self, dim, out);
}

}  // namespace op
}  // namespace at_mira
