// bitwise_not: one libmira Unary per call; logical not on Bool, so that true stays 1.
#include <c10/util/Exception.h>

#include <vector>

#include "aten/mira_op_functions.h"
#include "aten/tensor_helper.h"
#include "mira/kernel/base/elementwise.h"
#include "mira_op/op_scheme.h"
#include "mira_op/op_utils.h"

namespace at_mira {
namespace op {
namespace {

// Raises a not-implemented error for floating and complex dtypes; both public entry points call it
// before any work is queued.
void check_data_type(const char* name, const at::Tensor& tensor) {
  TORCH_CHECK_NOT_IMPLEMENTED(OpUtils::is_integral(tensor, /*include_bool=*/true), "\"", name,
                              "\" not implemented for '", c10::toString(tensor.scalar_type()), "'");
}

at::Tensor& bitwise_not_out_nocheck(const at::Tensor& self, at::Tensor& out) {
  // A Bool true is the byte 1, and flipping its bits would give 254, which still reads as true;
  // logical not gives 0.
  const mira::UnaryOption::Type type = self.scalar_type() == at::kBool
                                           ? mira::UnaryOption::kLogicalNot
                                           : mira::UnaryOption::kBitwiseNot;
  // The kernel is chosen here, outside the body, and captured by value, so the body holds its own
  // copy and does not refer to this frame.
  MiraExecutor::SubmitFunc body = [type](const mira::Queue& queue,
                                         const std::vector<MiraExecutorParam>& inputs,
                                         std::vector<MiraExecutorParam>& outputs) {
    mira::UnaryOption option(type, 0.0f);
    queue.Submit<mira::Unary>(option, inputs[0].option(), inputs[0].buffer(), outputs[0].option(),
                              outputs[0].buffer());
  };
  return op_scheme::Execute(body, {self}, out);
}

}  // namespace

at::Tensor bitwise_not(const at::Tensor& self) {
  check_data_type("bitwise_not", self);
  // The new tensor's contents are uninitialised until the kernel writes them; self's dtype is
  // kept, so Bool gives Bool.
  at::Tensor out =
      native::TensorFactories::empty_like(self, self.options().dtype(self.scalar_type()));
  return bitwise_not_out_nocheck(self, out);
}

at::Tensor& bitwise_not_out(const at::Tensor& self, at::Tensor& out) {
  // Here out is checked against self before the dtype is, so an unsuitable out is reported first,
  // even for a floating self.
  OpUtils::check_and_resize_out({self}, out, self);
  check_data_type("bitwise_not", self);
  return bitwise_not_out_nocheck(self, out);
}

// Input and output are the same tensor, which suits an elementwise operation: each result depends
// only on the element it replaces.
at::Tensor& bitwise_not_(at::Tensor& self) { return op::bitwise_not_out(self, self); }

}  // namespace op
}  // namespace at_mira
