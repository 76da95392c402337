// index_select: one libmira Gather along `dim` with a one-dimensional Int64 index.
#include <ATen/MemoryOverlap.h>
#include <ATen/WrapDimUtils.h>
#include <ATen/core/Tensor.h>

#include <cstdint>
#include <vector>

#include "aten/mira_executor.h"
#include "aten/mira_op_functions.h"
#include "aten/tensor_helper.h"
#include "mira/kernel/base/indexing.h"
#include "mira_op/index_check.h"
#include "mira_op/op_scheme.h"
#include "mira_op/op_utils.h"

namespace at_mira {
namespace op {
namespace {

at::Tensor& index_select_out_nocheck(const at::Tensor& self, at::Tensor& out, int64_t dim,
                                     const at::Tensor& index) {
  const int32_t axis = static_cast<int32_t>(dim);
  MiraExecutor::SubmitFunc body = [&axis](const mira::Queue& queue,
                                          const std::vector<MiraExecutorParam>& inputs,
                                          std::vector<MiraExecutorParam>& outputs) {
    queue.Submit<mira::Gather>(mira::GatherOption(axis), inputs[0].option(), inputs[0].buffer(),
                               inputs[1].option(), inputs[1].buffer(), outputs[0].option(),
                               outputs[0].buffer());
  };
  return op_scheme::Execute(body, {self, index}, out);
}

}  // namespace

at::Tensor& index_select_out(const at::Tensor& self, int64_t dim, const at::Tensor& index,
                             at::Tensor& out) {
  dim = c10::maybe_wrap_dim(dim, self.dim());
  const int64_t n = index.numel();
  TORCH_CHECK_INDEX(index.dim() <= 1, "index_select(): Index is supposed to be a vector");
  TORCH_CHECK(self.dim() > 0 || n == 1,
              "index_select(): Index to scalar can have only 1 value, got ", n, " value(s)");
  TORCH_CHECK(index.scalar_type() == at::kLong || index.scalar_type() == at::kInt,
              "index_select(): Expected dtype int32 or int64 for index");
  // The index is not moved to the device for the caller: the framework refuses a host index.
  op_scheme::CheckSameDevice(self, index, "index_select");
  op_scheme::CheckSameDevice(self, out, "index_select");
  TORCH_CHECK(self.scalar_type() == out.scalar_type(),
              "index_select(): self and result must have the same scalar type");
  at::assert_no_internal_overlap(out);
  at::assert_no_overlap(out, self);
  at::assert_no_overlap(out, index);
  std::vector<int64_t> sizes(self.sizes().begin(), self.sizes().end());
  if (self.dim() > 0) sizes[dim] = n;
  // The framework's paths report a bad index differently: with more than one dimension, an
  // empty self (whose indexed dimension must have some extent) and dimension 1 into a
  // contiguous result (out is contiguous once resized) as a RuntimeError, the others as an
  // IndexError.
  index_check::Report report = index_check::Report::kOutOfRangeSelf;
  if (self.dim() > 1 && n > 0) {
    if (self.numel() == 0) {
      TORCH_CHECK(self.size(dim) > 0, "index_select(): self indexing axis dim should be positive");
      report = index_check::Report::kOutOfDataBounds;
    } else if (dim == 1 && (!out.sizes().equals(sizes) || out.is_contiguous())) {
      report = index_check::Report::kOutOfDataBounds;
    }
  }
  index_check::CheckRange(index, dim, self.dim() > 0 ? self.size(dim) : 1, false, report);
  at::Tensor device_index = index;
  OpUtils::cast_index(self, device_index);
  OpUtils::resize_out({self, index}, out, sizes);
  return op_scheme::WriteThroughContiguous(out, [&](at::Tensor& target) {
    index_select_out_nocheck(self, target, dim, device_index);
  });
}

at::Tensor index_select(const at::Tensor& self, int64_t dim, const at::Tensor& index) {
  at::Tensor out = native::TensorFactories::empty_like(self, {0});
  index_select_out(self, dim, index, out);
  return out;
}

}  // namespace op
}  // namespace at_mira
