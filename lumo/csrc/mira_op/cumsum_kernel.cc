// cumsum: the inclusive running sum along one dimension, in the result's dtype: the requested
// one, else Long for integral and Bool inputs, else the input's.
#include <ATen/WrapDimUtils.h>
#include <ATen/core/Tensor.h>
#include <c10/core/ScalarType.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "aten/mira_executor.h"
#include "aten/mira_op_functions.h"
#include "aten/tensor_helper.h"
#include "mira/kernel/base/reduction.h"
#include "mira_op/op_scheme.h"
#include "mira_op/op_utils.h"

namespace at_mira {
namespace op {
namespace {

// A dimension out of range is the framework's IndexError.
at::Tensor& cumsum_out_nocheck(const at::Tensor& self, int64_t dim, at::Tensor& result) {
  const int32_t axis = static_cast<int32_t>(at::maybe_wrap_dim(dim, self.dim()));
  MiraExecutor::SubmitFunc body = [axis](const mira::Queue& queue,
                                         const std::vector<MiraExecutorParam>& inputs,
                                         std::vector<MiraExecutorParam>& outputs) {
    queue.Submit<mira::Cumsum>(mira::CumsumOption(axis), inputs[0].option(), inputs[0].buffer(),
                               outputs[0].option(), outputs[0].buffer());
  };
  return op_scheme::Execute(body, {self}, result);
}

c10::ScalarType cumsum_result_type(const at::Tensor& self, std::optional<at::ScalarType> dtype) {
  if (dtype.has_value()) return *dtype;
  const c10::ScalarType type = self.scalar_type();
  return c10::isIntegralType(type, /*includeBool=*/true) ? c10::kLong : type;
}

}  // namespace

at::Tensor cumsum(const at::Tensor& self, int64_t dim, std::optional<at::ScalarType> dtype) {
  const c10::ScalarType type = cumsum_result_type(self, dtype);
  at::Tensor result = native::TensorFactories::empty(self.sizes(), self.options().dtype(type));
  return cumsum_out(self, dim, type, result);
}

// Adds in out's own dtype, to which the input converts first, as the framework does.
at::Tensor& cumsum_out(const at::Tensor& self, int64_t dim, std::optional<at::ScalarType> dtype,
                       at::Tensor& out) {
  // Refusals first: out is resized only for a call that runs.
  at::maybe_wrap_dim(dim, self.dim());
  if (dtype.has_value()) OpUtils::check_out_dtype(out, *dtype);
  // Bool has no scan; a zero-dimensional input is only copied and an empty one gives an empty
  // result, whatever the dtype, as the framework does.
  const bool scans = self.dim() > 0 && self.numel() > 0;
  TORCH_CHECK_NOT_IMPLEMENTED(out.scalar_type() != at::kBool || !scans,
                              "\"cumsum_out\" not implemented for 'Bool'");
  OpUtils::check_and_resize_out({self}, out, out, self.sizes());
  if (!scans) return self.is_same(out) ? out : out.copy_(self);
  const at::Tensor input =
      self.scalar_type() == out.scalar_type() ? self : self.to(out.scalar_type());
  return op_scheme::WriteThroughContiguous(
      out, [&](at::Tensor& target) { cumsum_out_nocheck(input, dim, target); });
}

at::Tensor& cumsum_(at::Tensor& self, int64_t dim, std::optional<at::ScalarType> dtype) {
  TORCH_CHECK(!dtype.has_value() || *dtype == self.scalar_type(),
              "Bad in-place call: input tensor dtype ", self.dtype(), " and output tensor dtype ",
              c10::scalarTypeToTypeMeta(*dtype), " should match");
  return cumsum_out(self, dim, dtype, self);
}

}  // namespace op
}  // namespace at_mira
