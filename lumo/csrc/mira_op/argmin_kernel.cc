// argmin: the position of the minimum along one dimension, or in the flattened input.
#include <ATen/core/Tensor.h>

#include <cstdint>
#include <optional>

#include "aten/mira_op_functions.h"
#include "mira_op/arg_extremum.h"

namespace at_mira {
namespace op {

at::Tensor argmin(const at::Tensor& self, std::optional<int64_t> dim, bool keepdim) {
  return arg_extremum::Functional<mira::ArgMin, mira::ArgMinOption>(self, dim, keepdim);
}

at::Tensor& argmin_out(const at::Tensor& self, std::optional<int64_t> dim, bool keepdim,
                       at::Tensor& out) {
  return arg_extremum::Out<mira::ArgMin, mira::ArgMinOption>(self, dim, keepdim, out);
}

}  // namespace op
}  // namespace at_mira
