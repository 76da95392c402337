// argmax: the position of the maximum along one dimension, or in the flattened input.
#include <ATen/core/Tensor.h>

#include <cstdint>
#include <optional>

#include "aten/mira_op_functions.h"
#include "mira_op/arg_extremum.h"

namespace at_mira {
namespace op {

at::Tensor argmax(const at::Tensor& self, std::optional<int64_t> dim, bool keepdim) {
  return arg_extremum::Functional<mira::ArgMax, mira::ArgMaxOption>(self, dim, keepdim);
}

at::Tensor& argmax_out(const at::Tensor& self, std::optional<int64_t> dim, bool keepdim,
                       at::Tensor& out) {
  return arg_extremum::Out<mira::ArgMax, mira::ArgMaxOption>(self, dim, keepdim, out);
}

}  // namespace op
}  // namespace at_mira
