// cumsum: the inclusive running sum along one dimension (libmira Cumsum converts the dtype).
#include <ATen/WrapDimUtils.h>
#include <ATen/core/Tensor.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "aten/mira_executor.h"
#include "aten/mira_op_functions.h"
#include "aten/tensor_helper.h"
#include "core/mira/mira_exception.h"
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
    queue.Wait();
  };
  return op_scheme::Execute(body, {self}, result);
}

c10::ScalarType cumsum_result_type(const at::Tensor& self, std::optional<at::ScalarType> dtype) {
  if (dtype.has_value()) {
    if (*dtype != c10::kDouble) return *dtype;
    TORCH_MIRA_WARN_ONCE("[Cumsum] Dtype Double will be replaced with Float!");
    return c10::kFloat;
  }
  const c10::ScalarType type = self.scalar_type();
  return type == c10::kBool || type == c10::kInt ? c10::kLong : type;
}

}  // namespace

at::Tensor cumsum(const at::Tensor& self, int64_t dim, std::optional<at::ScalarType> dtype) {
  const c10::ScalarType type = cumsum_result_type(self, dtype);
  at::Tensor result = native::TensorFactories::empty(self.sizes(), self.options().dtype(type));
  return cumsum_out(self, dim, type, result);
}

// Writes in out's own dtype; `dtype` is not used here.
at::Tensor& cumsum_out(const at::Tensor& self, int64_t dim, std::optional<at::ScalarType> dtype,
                       at::Tensor& out) {
  (void)dtype;
  OpUtils::check_and_resize_out({self}, out, out, self.sizes());
  return op_scheme::WriteThroughContiguous(
      out, [&](at::Tensor& target) { cumsum_out_nocheck(self, dim, target); });
}

at::Tensor& cumsum_(at::Tensor& self, int64_t dim, std::optional<at::ScalarType> dtype) {
  return cumsum_out(self, dim, dtype, self);
}

}  // namespace op
}  // namespace at_mira
