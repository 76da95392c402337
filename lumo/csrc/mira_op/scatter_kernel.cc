// scatter (src and value forms): one libmira Scatter without reduction; the elements of self
// named by index along dim take the matching elements of src.
#include <ATen/MemoryOverlap.h>
#include <ATen/WrapDimUtils.h>
#include <ATen/core/Tensor.h>
#include <ATen/native/ScatterGatherChecks.h>
#include <c10/core/Scalar.h>
#include <c10/util/Exception.h>

#include <cstdint>
#include <vector>

#include "aten/mira_executor.h"
#include "aten/mira_op_functions.h"
#include "aten/scalar_helper.h"
#include "aten/tensor_helper.h"
#include "mira/kernel/base/indexing.h"
#include "mira_op/index_check.h"
#include "mira_op/op_scheme.h"
#include "mira_op/op_utils.h"

namespace at_mira {
namespace op {
namespace {

// The kernel trusts the shapes and index values: every write it makes must land in `out`, so
// the framework's shape rules and the index range are checked on the host first.
// Checks the operands and returns the index the kernel takes: int32 indices, which the host
// accepts too, widen to int64.
at::Tensor check_scatter_operands(const at::Tensor& self, int64_t dim, const at::Tensor& index,
                                  const at::Tensor& src) {
  TORCH_CHECK(src.scalar_type() == self.scalar_type(),
              "scatter src dtype and self dtype must be the same, got ", src.scalar_type(), " and ",
              self.scalar_type());
  TORCH_CHECK(index.scalar_type() == at::kLong || index.scalar_type() == at::kInt,
              "scatter(): Expected dtype int32/int64 for index");
  const int64_t wrapped = c10::maybe_wrap_dim(dim, std::max<int64_t>(self.dim(), 1));
  at::native::scatter_shape_check(self, wrapped, index, src);
  index_check::CheckRange(index, wrapped, self.dim() > 0 ? self.size(wrapped) : 1, false,
                          index_check::Report::kRuntimeError);
  return index.scalar_type() == at::kLong ? index : index.to(at::kLong);
}

// `out` is CL-contiguous; it may be `self` (the in-place forms).
void scatter_out_nocheck(const at::Tensor& self, int64_t dim, const at::Tensor& index,
                         const at::Tensor& src, at::Tensor& out) {
  TORCH_CHECK(src.scalar_type() == out.scalar_type(),
              "scattersrc dtype and out dtype must be the same, got ", src.scalar_type(), " and ",
              out.scalar_type());
  if (index.numel() == 0) {
    if (!out.is_same(self)) out.copy_(self);
    return;
  }
  const int32_t axis = static_cast<int32_t>(dim);
  MiraExecutor::SubmitFunc body = [&axis](const mira::Queue& queue,
                                          const std::vector<MiraExecutorParam>& inputs,
                                          std::vector<MiraExecutorParam>& outputs) {
    queue.Submit<mira::Scatter>(mira::ScatterOption(axis, mira::ScatterOption::kNone, true),
                                inputs[0].option(), inputs[0].buffer(), inputs[1].option(),
                                inputs[1].buffer(), inputs[2].option(), inputs[2].buffer(),
                                outputs[0].option(), outputs[0].buffer());
  };
  op_scheme::Execute(body, {self, index, src}, out);
}

// The value forms scatter a device tensor of index's shape holding `value` in self's dtype. As
// the host's kernel converts the value for each write, a value that overflows the dtype is
// refused whenever there is an element to write (one element of half included).
at::Tensor value_source(const at::Tensor& self, const at::Tensor& index, const at::Scalar& value) {
  if (index.numel() > 0) scalar_helper::check_fits(value, self.scalar_type());
  at::Tensor src = native::TensorFactories::empty(index.sizes(), self.options());
  if (src.numel() > 0) op::fill_(src, value);
  return src;
}

}  // namespace

at::Tensor& scatter_out(const at::Tensor& self, int64_t dim, const at::Tensor& index,
                        const at::Tensor& src, at::Tensor& out) {
  const at::Tensor index64 = check_scatter_operands(self, dim, index, src);
  OpUtils::check_and_resize_out({self, src, index}, out, self);
  at::assert_no_overlap(out, index);
  at::assert_no_overlap(out, src);
  return op_scheme::WriteThroughContiguous(
      out, [&](at::Tensor& target) { scatter_out_nocheck(self, dim, index64, src, target); });
}

at::Tensor& scatter_out(const at::Tensor& self, int64_t dim, const at::Tensor& index,
                        const at::Scalar& value, at::Tensor& out) {
  return scatter_out(self, dim, index, value_source(self, index, value), out);
}

at::Tensor& scatter_(at::Tensor& self, int64_t dim, const at::Tensor& index,
                     const at::Tensor& src) {
  const at::Tensor index64 = check_scatter_operands(self, dim, index, src);
  OpUtils::check_memory_overlaps({self, index, src}, {self});
  // The values read and the positions written must not share memory, even wholly.
  at::assert_no_overlap(self, index);
  at::assert_no_overlap(self, src);
  return op_scheme::WriteThroughContiguous(
      self, [&](at::Tensor& target) { scatter_out_nocheck(target, dim, index64, src, target); });
}

at::Tensor& scatter_(at::Tensor& self, int64_t dim, const at::Tensor& index,
                     const at::Scalar& value) {
  return scatter_(self, dim, index, value_source(self, index, value));
}

}  // namespace op
}  // namespace at_mira
