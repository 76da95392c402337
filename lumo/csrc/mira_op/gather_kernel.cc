// gather: one libmira GatherElement along `dim`; the output has the index's sizes and self's
// dtype. sparse_grad is accepted and not used.
#include <ATen/MemoryOverlap.h>
#include <ATen/WrapDimUtils.h>
#include <ATen/core/Tensor.h>

#include <cstdint>
#include <vector>

#include "aten/mira_executor.h"
#include "aten/mira_op_functions.h"
#include "aten/tensor_helper.h"
#include "core/mira/mira_exception.h"
#include "mira/kernel/base/indexing.h"
#include "mira_op/index_check.h"
#include "mira_op/op_scheme.h"
#include "mira_op/op_utils.h"

namespace at_mira {
namespace op {
namespace {

// The index values are checked against self's extent along `dim` before the kernel runs.
at::Tensor& gather_out_nocheck(at::Tensor& out, const at::Tensor& self, int64_t dim,
                               const at::Tensor& index) {
  if (self.scalar_type() == at::kLong) {
    TORCH_MIRA_WARN_ONCE(
        "The oprator of gather is executed, Currently High Accuracy but Low Performance OPwith "
        "64-bit has been used,Please Do Some Cast at Python Functions with 32-bit for Better "
        "Performance!");
  }
  const int64_t wrapped = c10::maybe_wrap_dim(dim, std::max<int64_t>(self.dim(), 1));
  index_check::CheckRange(index, wrapped, self.dim() > 0 ? self.size(wrapped) : 1, false,
                          index_check::Report::kRuntimeError);
  const int32_t axis = static_cast<int32_t>(dim);
  MiraExecutor::SubmitFunc body = [&axis](const mira::Queue& queue,
                                          const std::vector<MiraExecutorParam>& inputs,
                                          std::vector<MiraExecutorParam>& outputs) {
    queue.Submit<mira::GatherElement>(mira::GatherElementOption(axis), inputs[0].option(),
                                      inputs[0].buffer(), inputs[1].option(), inputs[1].buffer(),
                                      outputs[0].option(), outputs[0].buffer());
  };
  return op_scheme::Execute(body, {self, index}, out);
}

}  // namespace

at::Tensor gather(const at::Tensor& self, int64_t dim, const at::Tensor& index,
                  bool /*sparse_grad*/) {
  at::Tensor out = native::TensorFactories::empty_like(self, index.sizes());
  return gather_out_nocheck(out, self, dim, index);
}

at::Tensor& gather_out(const at::Tensor& self, int64_t dim, const at::Tensor& index,
                       bool /*sparse_grad*/, at::Tensor& out) {
  // The framework's order: the dimension, out's dtype, its resize, then the overlaps.
  dim = c10::maybe_wrap_dim(dim, self.dim());
  OpUtils::check_out_dtype(out, self.scalar_type());
  OpUtils::resize_out({self, index}, out, index.sizes());
  at::assert_no_internal_overlap(out);
  at::assert_no_overlap(out, self);
  at::assert_no_partial_overlap(out, index);
  return op_scheme::WriteThroughContiguous(
      out, [&](at::Tensor& target) { gather_out_nocheck(target, self, dim, index); });
}

}  // namespace op
}  // namespace at_mira
