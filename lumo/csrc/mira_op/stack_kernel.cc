// stack: built on cat, by viewing the concatenation when the new dimension is not the last one,
// else by concatenating the inputs unsqueezed.
#include <ATen/TensorUtils.h>
#include <ATen/WrapDimUtils.h>
#include <ATen/core/Tensor.h>
#include <ATen/ops/cat.h>
#include <ATen/ops/unsqueeze.h>
#include <ATen/ops/view.h>

#include <cstdint>
#include <vector>

#include "aten/mira_op_functions.h"
#include "mira_op/op_utils.h"

namespace at_mira {
namespace op {
namespace {

// Joins equally sized tensors along a new dimension. Both entry points wrap the dimension, then
// either concatenate along the existing dimension at that position and reinterpret the shape, or
// unsqueeze each input first. The size check runs on both paths: cat alone would accept [3,4],
// [2,4] and [4,4] along 0, and the [9,4] result would view as [3,3,4] with rows under the wrong
// entry.
void check_stack_inputs(at::TensorList tensors) {
  const at::IntArrayRef first = tensors[0].sizes();
  for (size_t i = 1; i < tensors.size(); ++i) {
    TORCH_CHECK(tensors[i].sizes() == first,
                "stack expects each tensor to be equal size, but got ", first,
                " at entry 0 and ", tensors[i].sizes(), " at entry ", i);
  }
}

std::vector<at::Tensor> get_stack_inputs(at::TensorList tensors, int64_t dim) {
  check_stack_inputs(tensors);
  std::vector<at::Tensor> inputs;
  inputs.reserve(tensors.size());
  for (const at::Tensor& t : tensors) inputs.push_back(t.unsqueeze(dim));
  return inputs;
}

// The result has one more dimension than the inputs, so rank 2 accepts -3 to 2, and -1 means 2.
// The emptiness check must precede the read of tensors[0].
int64_t wrap_stack_dim(at::TensorList tensors, int64_t dim) {
  TORCH_CHECK(!tensors.empty(), "stack expects a non-empty TensorList");
  return c10::maybe_wrap_dim(dim, tensors[0].dim() + 1);
}

bool stack_fast_path(at::TensorList tensors, int64_t wrapped) {
  return wrapped < tensors[0].dim() && !tensors[0].is_sparse();
}

}  // namespace

at::Tensor stack(at::TensorList tensors, int64_t dim) {
  const int64_t wrapped = wrap_stack_dim(tensors, dim);
  if (!stack_fast_path(tensors, wrapped)) {
    // The unwrapped dim is fine here: unsqueeze and cat both wrap it against the rank plus one.
    return op::cat(at::ITensorListRef(get_stack_inputs(tensors, dim)), dim);
  }
  check_stack_inputs(tensors);
  std::vector<int64_t> stacked(tensors[0].sizes().begin(), tensors[0].sizes().end());
  stacked.insert(stacked.begin() + wrapped, static_cast<int64_t>(tensors.size()));
  // Two [3,4] inputs at dimension 1 concatenate to [3,8], which views as [3,2,4].
  return at::cat(tensors, wrapped).view(stacked);
}

at::Tensor& stack_out(at::TensorList tensors, int64_t dim, at::Tensor& out) {
  const int64_t wrapped = wrap_stack_dim(tensors, dim);
  if (stack_fast_path(tensors, wrapped)) {
    check_stack_inputs(tensors);
    std::vector<int64_t> stacked(tensors[0].sizes().begin(), tensors[0].sizes().end());
    stacked.insert(stacked.begin() + wrapped, static_cast<int64_t>(tensors.size()));
    OpUtils::resize_out(tensors, out, stacked);
    std::vector<int64_t> cat_sizes(tensors[0].sizes().begin(), tensors[0].sizes().end());
    cat_sizes[wrapped] *= static_cast<int64_t>(tensors.size());
    // A caller's out may have strides that cannot merge the two dimensions; it then takes the
    // unsqueezed path below. Otherwise cat writes into out's own storage through the view.
    if (at::detail::computeStride(out.sizes(), out.strides(), cat_sizes).has_value()) {
      at::Tensor view = out.view(cat_sizes);
      cat_out(tensors, wrapped, view);
      return out;
    }
  }
  return at::cat_out(out, get_stack_inputs(tensors, dim), dim);
}

}  // namespace op
}  // namespace at_mira
