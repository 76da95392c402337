// mira_broadcast: self written out at a target shape by the libmira BroadcastTo (the framework's
// right-aligned rule: equal extents or 1). The kernel refuses a self that does not broadcast, so
// it never reads past self.
#include <ATen/ExpandUtils.h>
#include <ATen/core/Tensor.h>
#include <c10/util/Exception.h>

#include <vector>

#include "aten/mira_executor.h"
#include "aten/mira_op_functions.h"
#include "aten/tensor_helper.h"
#include "mira/kernel/base/data_movement.h"
#include "mira_op/op_scheme.h"

namespace at_mira {
namespace op {
namespace {

// The target is out's own shape. Checked before anything else: an empty out would otherwise
// return before the kernel refuses a self that does not broadcast.
at::Tensor& broadcast_to_out(const at::Tensor& self, at::Tensor& out, const char* name) {
  TORCH_CHECK(at::is_expandable_to(self.sizes(), out.sizes()), name, ": self of shape ",
              self.sizes(), " does not broadcast to ", out.sizes());
  MiraExecutor::SubmitFunc body = [](const mira::Queue& queue,
                                     const std::vector<MiraExecutorParam>& inputs,
                                     std::vector<MiraExecutorParam>& outputs) {
    queue.Submit<mira::BroadcastTo>(inputs[0].option(), inputs[0].buffer(), outputs[0].option(),
                                    outputs[0].buffer());
  };
  return op_scheme::Execute(body, {self}, out);
}

}  // namespace

at::Tensor mira_broadcast(const at::Tensor& self, at::IntArrayRef size) {
  at::Tensor result = native::TensorFactories::empty_like(self, size);
  return broadcast_to_out(self, result, "mira_broadcast");
}

at::Tensor& mira_broadcast_out(const at::Tensor& self, at::IntArrayRef /*size*/, at::Tensor& out) {
  op_scheme::CheckSameDevice(self, out, "mira_broadcast_out");
  return broadcast_to_out(self, out, "mira_broadcast_out");
}

}  // namespace op
}  // namespace at_mira
