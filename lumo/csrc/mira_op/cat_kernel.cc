// cat: one libmira Concat over every input that is not a legacy empty (1-D, no elements) tensor.
// The result takes the promoted dtype of the inputs; inputs of another dtype convert to it first.
#include <ATen/MemoryOverlap.h>
#include <ATen/WrapDimUtils.h>
#include <ATen/core/Tensor.h>
#include <ATen/native/TensorShape.h>
#include <ATen/native/TypeProperties.h>
#include <ATen/ops/copy.h>

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "aten/mira_executor.h"
#include "aten/mira_op_functions.h"
#include "aten/row_copies.h"
#include "aten/tensor_helper.h"
#include "core/mira/impl/mira_guard_impl.h"
#include "core/mira/interface/cl_interface.h"
#include "core/mira/mira_exception.h"
#include "core/mira_stream.h"
#include "mira/kernel/base/data_movement.h"
#include "mira_op/op_scheme.h"
#include "mira_op/op_utils.h"

namespace at_mira {
namespace op {
namespace {

// Parts of the output's dtype on its device whose slab of each outer index lies as one row in
// both (contiguous parts of a contiguous output) go in as copies of rows. Answers false, having
// queued nothing, when some part does not qualify.
bool cat_as_row_copies(at::Tensor& out, const std::vector<at::Tensor>& parts, int64_t dim) {
  const int64_t size = static_cast<int64_t>(out.element_size());
  // Each part's place in out, as bytes from the storage's start.
  std::vector<std::pair<int64_t, RowRuns>> copies;
  int64_t next = get_storage_offset_in_bytes(out);
  for (const at::Tensor& t : parts) {
    if (t.device() != out.device() || t.scalar_type() != out.scalar_type() || t.is_alias_of(out)) {
      return false;
    }
    const int64_t place = next;
    next += t.size(dim) * out.stride(dim) * size;
    if (t.numel() == 0) continue;
    const std::optional<RowRuns> runs = AsRowRuns(t.sizes(), out.strides(), t.strides(), size);
    if (!runs) return false;
    copies.emplace_back(place, *runs);
  }
  c10::mira::MiraGuard guard(out.device().index());
  size_t k = 0;
  for (const at::Tensor& t : parts) {
    if (t.numel() == 0) continue;
    CopyRowRuns(out, copies[k].first, t, copies[k].second);
    ++k;
  }
  return true;
}

std::vector<int64_t> size_cat(const std::vector<at::Tensor>& tensors, int64_t dim) {
  std::vector<int64_t> sizes{0};
  const at::Tensor* first = nullptr;
  int64_t total = 0;
  for (size_t i = 0; i < tensors.size(); ++i) {
    const at::Tensor& t = tensors[i];
    if (at::native::cat_should_skip_tensor(t)) continue;
    if (first == nullptr) {
      first = &t;
    } else {
      at::native::check_cat_shape_except_dim(*first, t, dim, static_cast<int64_t>(i));
    }
    total += t.size(dim);
  }
  if (first != nullptr) {
    sizes.assign(first->sizes().begin(), first->sizes().end());
    sizes[dim] = total;
  }
  return sizes;
}

void cat_check_no_zero_dim(const std::vector<at::Tensor>& tensors) {
  for (size_t i = 0; i < tensors.size(); ++i) {
    TORCH_CHECK(tensors[i].dim() > 0, "zero-dimensional tensor (at position ", i,
                ") cannot be concatenated");
  }
}

at::Tensor& cat_output_nocheck(at::Tensor& out, const std::vector<at::Tensor>& tensors,
                               int64_t dim) {
  if (tensors.size() == 1) {
    out.copy_(tensors[0]);
    return out;
  }
  std::vector<at::Tensor> kernel_list;
  for (const at::Tensor& t : tensors) {
    if (at::native::cat_should_skip_tensor(t)) continue;
    kernel_list.push_back(t.scalar_type() == out.scalar_type() ? t : t.to(out.scalar_type()));
  }
  // All inputs legacy empty: the {0} result has nothing to write.
  if (kernel_list.empty()) return out;
  if (cat_as_row_copies(out, kernel_list, dim)) return out;
  const int32_t axis = static_cast<int32_t>(dim);
  MiraExecutor::SubmitFunc body = [&axis](const mira::Queue& queue,
                                          const std::vector<MiraExecutorParam>& inputs,
                                          std::vector<MiraExecutorParam>& outputs) {
    queue.Submit<mira::Concat>(mira::ConcatOption(axis), inputs[0].options(), inputs[0].buffers(),
                               outputs[0].option(), outputs[0].buffer());
  };
  MiraExecutor executor(body, false, false);
  executor.AddInput(kernel_list);
  executor.AddOutput(out);
  executor.Submit();
  return out;
}

std::vector<at::Tensor> materialize(const at::ITensorListRef& tensors) {
  std::vector<at::Tensor> list(tensors.begin(), tensors.end());
  TORCH_CHECK(!list.empty(), "torch.cat(): expected a non-empty list of Tensors");
  return list;
}

}  // namespace

at::Tensor cat(const at::ITensorListRef& tensors, int64_t dim) {
  const std::vector<at::Tensor> list = materialize(tensors);
  cat_check_no_zero_dim(list);
  dim = at::legacy_cat_wrap_dim(dim, tensors.materialize());
  at::Tensor result = native::TensorFactories::empty(
      size_cat(list, dim), list[0].options().dtype(at::native::result_type(tensors)));
  return cat_output_nocheck(result, list, dim);
}

at::Tensor& cat_out(const at::ITensorListRef& tensors, int64_t dim, at::Tensor& out) {
  const std::vector<at::Tensor> list = materialize(tensors);
  // Before the dim wrap, which would refuse a zero-dimensional input with another kind of error.
  cat_check_no_zero_dim(list);
  dim = at::legacy_cat_wrap_dim(dim, tensors.materialize());
  const std::vector<int64_t> sizes = size_cat(list, dim);
  // The framework's out= checks: a castable dtype, no input sharing memory with out.
  TORCH_CHECK_TYPE(c10::canCast(at::native::result_type(tensors), out.scalar_type()),
                   "torch.cat(): input types can't be cast to the desired output type ",
                   out.scalar_type());
  for (const at::Tensor& t : list) at::assert_no_overlap(out, t);
  OpUtils::resize_out(list, out, sizes);
  return op_scheme::WriteThroughContiguous(
      out, [&list, dim](at::Tensor& target) { cat_output_nocheck(target, list, dim); });
}

}  // namespace op
}  // namespace at_mira
