// The autograd kernels of the custom library: "fast_gelu", the casts and "mira_gemm" with their
// backward nodes, and the other operators through the framework's own differentiable operators.
#include <ATen/ExpandUtils.h>
#include <ATen/Functions.h>
#include <ATen/core/LegacyTypeDispatch.h>
#include <ATen/core/Tensor.h>
#include <c10/core/DispatchKeySet.h>
#include <c10/core/ScalarType.h>
#include <c10/util/Exception.h>
#include <torch/csrc/autograd/VariableTypeUtils.h>
#include <torch/csrc/autograd/function.h>
#include <torch/csrc/autograd/functions/utils.h>
#include <torch/csrc/autograd/saved_variable.h>
#include <torch/csrc/dynamo/compiled_autograd.h>
#include <torch/library.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "aten/custom_functions.h"
#include "aten/custom_redispatch.h"
#include "mira_op/custom/conv_transpose2d_check.h"

namespace at_mira {
namespace autograd {
namespace generated {
namespace details {

using IndexRange = std::pair<size_t, size_t>;

// Hands out consecutive half-open ranges of gradient slots, one per forward input. The calls must
// follow the order in which the forward kernel collected its next edges: three calls of range(1)
// give {0, 1}, {1, 2} and {2, 3}, and size() is then 3.
struct IndexRangeGenerator {
  IndexRange range(size_t range_size) {
    i += range_size;
    return {i - range_size, i};
  }
  size_t size() const { return i; }
  size_t i = 0;
};

// An undefined gradient stands for zero in autograd, so a backward node can skip its kernel when
// this returns false.
bool any_variable_defined(const torch::autograd::variable_list& variables) {
  for (const auto& variable : variables) {
    if (variable.defined()) return true;
  }
  return false;
}

// Stores one gradient in its slot. The range must lie inside the list and span exactly one slot;
// an undefined tensor may be stored and means no gradient.
void copy_range(torch::autograd::variable_list& out, IndexRange range, const at::Tensor& t) {
  TORCH_CHECK(range.second <= out.size());
  TORCH_CHECK(range.second - range.first == 1, "inconsistent range for Tensor output");
  out[range.first] = t;
}

}  // namespace details

// Backward node of fast_gelu. It keeps the forward input, and mutex_ stops one thread from
// releasing that input while another is unpacking it.
struct FastGeluBackward0 : public torch::autograd::TraceableFunction {
  std::string name() const override { return "FastGeluBackward0"; }

  // The engine calls this once a graph that is not retained has been used; a later backward pass
  // through the node then fails when it unpacks self_.
  void release_variables() override {
    std::lock_guard<std::mutex> lock(mutex_);
    self_.reset_data();
  }

  // What apply reads besides the gradients has to be collected here, since compiled autograd uses
  // it to decide whether a cached graph still fits. The false marks self_ as an input of the
  // forward operator, not its output.
  void compiled_args(torch::dynamo::autograd::CompiledNodeArgs& args) const override {
    args.collect(self_, false);
  }

  torch::autograd::variable_list apply_with_saved(
      const torch::autograd::variable_list& grads,
      torch::dynamo::autograd::SwapSavedVariables& saved) override {
    // Swaps the traced value in for the saved one while apply runs, and after() puts the original
    // back. The lock is taken inside apply; taking it here as well would deadlock, as std::mutex
    // is not recursive.
    saved.before(self_);
    torch::autograd::variable_list result = apply(torch::autograd::variable_list(grads));
    saved.after(self_);
    return result;
  }

  torch::autograd::variable_list apply(torch::autograd::variable_list&& grads) override {
    std::lock_guard<std::mutex> lock(mutex_);
    details::IndexRangeGenerator gen;
    const auto self_ix = gen.range(1);
    torch::autograd::variable_list grad_inputs(gen.size());
    const at::Tensor& grad = grads[0];
    const at::Tensor self = self_.unpack();
    const bool any_grad_defined = details::any_variable_defined(grads);
    // The slot stays undefined when nothing downstream wants this gradient, which also saves the
    // kernel call.
    if (task_should_compute_output({self_ix})) {
      at::Tensor grad_result =
          any_grad_defined ? native::custom_ops::fast_gelu_backward(grad, self) : at::Tensor();
      details::copy_range(grad_inputs, self_ix, grad_result);
    }
    return grad_inputs;
  }

  torch::autograd::SavedVariable self_;
};

// The gradient of a cast is the incoming gradient cast back to the input's dtype.
struct MiraDtypeCastBackward0 : public torch::autograd::TraceableFunction {
  std::string name() const override { return "MiraDtypeCastBackward0"; }

  // Nothing to free: the node holds a dtype and no tensor, which is also why it needs no mutex and
  // swaps nothing in apply_with_saved.
  void release_variables() override {}

  void compiled_args(torch::dynamo::autograd::CompiledNodeArgs& args) const override {
    args.collect(self_scalar_type_);
  }

  torch::autograd::variable_list apply_with_saved(
      const torch::autograd::variable_list& grads,
      torch::dynamo::autograd::SwapSavedVariables& /*saved*/) override {
    return apply(torch::autograd::variable_list(grads));
  }

  torch::autograd::variable_list apply(torch::autograd::variable_list&& grads) override {
    details::IndexRangeGenerator gen;
    const auto self_ix = gen.range(1);
    torch::autograd::variable_list grad_inputs(gen.size());
    const at::Tensor& grad = grads[0];
    if (task_should_compute_output({self_ix})) {
      at::Tensor grad_result =
          grad.defined() ? native::custom_ops::mira_dtype_cast_backward(grad, self_scalar_type_)
                         : at::Tensor();
      details::copy_range(grad_inputs, self_ix, grad_result);
    }
    return grad_inputs;
  }

  // The dtype of the forward input, set by cast_with_history. For a cast from half to float the
  // incoming gradient is float and goes back as half.
  c10::ScalarType self_scalar_type_ = c10::ScalarType::Undefined;
};

// left [batch..., p, q] times right [batch..., q, r] (one of them, the incoming gradient, of the
// product's whole batch, the other broadcast to it), summed to `sizes`: the batch dimensions that
// `sizes` lacks or has as 1 join the inner dimension, so that the sum over them is part of the one
// product and rounds once.
at::Tensor product_summed_to(const at::Tensor& left, const at::Tensor& right, at::IntArrayRef batch,
                             at::IntArrayRef sizes) {
  const int64_t dims = static_cast<int64_t>(batch.size());
  // The number of leading batch dimensions that the operand lacks. With batch [5, 4] and sizes [4,
  // 2, 6], dims is 2 and lead is 2 - (3 - 2) = 1, so dimension 0 is summed and dimension 1 is
  // compared with sizes[0].
  const int64_t lead = dims - (static_cast<int64_t>(sizes.size()) - 2);
  std::vector<int64_t> kept;
  std::vector<int64_t> summed;
  for (int64_t d = 0; d < dims; ++d) {
    // The test d < lead comes first so that sizes is not indexed with a negative number. A
    // dimension that is 1 on both sides needs no sum and stays in kept.
    const bool sum = d < lead || (sizes[d - lead] == 1 && batch[d] != 1);
    (sum ? summed : kept).push_back(d);
  }
  // With nothing to sum, the plain batched product already has the wanted shape.
  if (summed.empty()) {
    return native::custom_ops::mira_gemm(left, right, std::nullopt).view(sizes);
  }
  // Gives an operand every batch dimension, without copying, because the permutations below index
  // dims + 2 dimensions.
  auto full = [&](const at::Tensor& t) {
    std::vector<int64_t> shape = batch.vec();
    shape.push_back(t.size(-2));
    shape.push_back(t.size(-1));
    return t.expand(shape);
  };
  std::vector<int64_t> shape;
  for (int64_t d : kept) shape.push_back(batch[d]);
  // The number of batch entries folded into the inner dimension; the inner extent of both operands
  // grows by this factor.
  int64_t count = 1;
  for (int64_t d : summed) count *= batch[d];
  // left as [kept..., p, summed..., q], right as [kept..., summed..., q, r].
  std::vector<int64_t> left_order = kept;
  // The summed dimensions must sit directly before q in both operands and in the same order. Only
  // then does the reshape pair column k of left with row k of right.
  left_order.push_back(dims);
  left_order.insert(left_order.end(), summed.begin(), summed.end());
  left_order.push_back(dims + 1);
  std::vector<int64_t> right_order = kept;
  right_order.insert(right_order.end(), summed.begin(), summed.end());
  right_order.push_back(dims);
  right_order.push_back(dims + 1);
  // For batch [5, 4] and sizes [4, 2, 6], left [5, 4, 2, 3] becomes [4, 2, 15] and right [5, 4, 3,
  // 6] becomes [4, 15, 6]. Their product is [4, 2, 6], with the sum over the 5 done inside it.
  std::vector<int64_t> left_shape = shape;
  left_shape.insert(left_shape.end(), {left.size(-2), count * left.size(-1)});
  std::vector<int64_t> right_shape = shape;
  right_shape.insert(right_shape.end(), {count * right.size(-2), right.size(-1)});
  // The permuted tensors are generally not contiguous, so this needs reshape, which may copy, and
  // not view. The last reshape puts back the dimensions of 1 that were summed away, such as [2, 6]
  // to [1, 2, 6].
  return native::custom_ops::mira_gemm(full(left).permute(left_order).reshape(left_shape),
                                       full(right).permute(right_order).reshape(right_shape),
                                       std::nullopt)
      .reshape(sizes);
}

// The gradients of a (batched, broadcast) product plus bias, from the product itself: each
// operand's through the other operand transposed, summed back to its operand's shape.
struct MiraGemmBackward0 : public torch::autograd::TraceableFunction {
  std::string name() const override { return "MiraGemmBackward0"; }

  void release_variables() override {
    std::lock_guard<std::mutex> lock(mutex_);
    mat1_.reset_data();
    mat2_.reset_data();
  }

  void compiled_args(torch::dynamo::autograd::CompiledNodeArgs& args) const override {
    args.collect(mat1_, false);
    args.collect(mat2_, false);
    // The shapes steer the reductions in apply, so they belong to the cache key as much as the
    // operands do.
    args.collect(mat1_sizes_);
    args.collect(mat2_sizes_);
    args.collect(bias_sizes_);
  }

  torch::autograd::variable_list apply_with_saved(
      const torch::autograd::variable_list& grads,
      torch::dynamo::autograd::SwapSavedVariables& saved) override {
    saved.before(mat1_);
    saved.before(mat2_);
    torch::autograd::variable_list result = apply(torch::autograd::variable_list(grads));
    saved.after(mat1_);
    saved.after(mat2_);
    return result;
  }

  torch::autograd::variable_list apply(torch::autograd::variable_list&& grads) override {
    std::lock_guard<std::mutex> lock(mutex_);
    details::IndexRangeGenerator gen;
    // Slots 0, 1 and 2 match the order mat1, mat2, bias in which mira_gemm collects the edges.
    const auto mat1_ix = gen.range(1);
    const auto mat2_ix = gen.range(1);
    const auto bias_ix = gen.range(1);
    torch::autograd::variable_list grad_inputs(gen.size());
    const at::Tensor& grad = grads[0];
    // The product's batch dimensions, without its last two. This is a view into grad's sizes,
    // valid while grads lives; an undefined gradient has no sizes to read.
    const at::IntArrayRef batch =
        grad.defined() ? grad.sizes().slice(0, grad.dim() - 2) : at::IntArrayRef();
    if (task_should_compute_output({mat1_ix})) {
      // Unpacked only inside this branch, because mira_gemm saves mat2 only when mat1 wants a
      // gradient. For [2, 6] times [6, 3], the gradient [2, 3] times mat2 transposed [3, 6] gives
      // mat1's [2, 6].
      const at::Tensor mat2 = mat2_.unpack();
      details::copy_range(grad_inputs, mat1_ix,
                          grad.defined()
                              ? product_summed_to(grad, mat2.transpose(-2, -1), batch, mat1_sizes_)
                              : at::Tensor());
    }
    if (task_should_compute_output({mat2_ix})) {
      // The mirror case: mat1 transposed [6, 2] times the gradient [2, 3] gives mat2's [6, 3].
      const at::Tensor mat1 = mat1_.unpack();
      details::copy_range(grad_inputs, mat2_ix,
                          grad.defined()
                              ? product_summed_to(mat1.transpose(-2, -1), grad, batch, mat2_sizes_)
                              : at::Tensor());
    }
    // The bias is added to the product, so its gradient is the incoming one summed over the
    // broadcast dimensions: [2, 3] becomes [3] for a bias of 3 elements. An absent bias has no
    // valid edge, and the branch is skipped.
    if (task_should_compute_output({bias_ix})) {
      details::copy_range(grad_inputs, bias_ix,
                          grad.defined() ? at::sum_to(grad, bias_sizes_) : at::Tensor());
    }
    return grad_inputs;
  }

  // Each operand is kept for the other's gradient only.
  torch::autograd::SavedVariable mat1_;
  torch::autograd::SavedVariable mat2_;
  // Kept apart from the operands, since an operand's own gradient needs its shape even when the
  // operand itself was not saved.
  std::vector<int64_t> mat1_sizes_;
  std::vector<int64_t> mat2_sizes_;
  std::vector<int64_t> bias_sizes_;
};

}  // namespace generated

namespace VariableType {

// Checks that an argument is defined and returns the same reference; pos is counted from 0.
const at::Tensor& unpack(const at::Tensor& t, const char* name, int pos) {
  TORCH_CHECK(t.defined(), "Expected a proper Tensor but got None (or an undefined Tensor in C++) ",
              "for argument #", pos, " '", name, "'");
  return t;
}

at::Tensor fast_gelu(c10::DispatchKeySet ks, const at::Tensor& self) {
  const at::Tensor& self_ = unpack(self, "self", 0);
  const bool any_requires_grad = torch::autograd::compute_requires_grad(self);
  // The installed framework owns autograd nodes through intrusive pointers.
  c10::intrusive_ptr<generated::FastGeluBackward0> grad_fn;
  if (any_requires_grad) {
    grad_fn = c10::make_intrusive<generated::FastGeluBackward0>();
    // The edges are taken from the input before the kernel runs; the history is attached to the
    // result afterwards, once it exists.
    grad_fn->set_next_edges(torch::autograd::collect_next_edges(self));
    // Saved as an input, with its version: changing self in place before the backward pass makes
    // the unpacking raise an error instead of giving a wrong gradient.
    grad_fn->self_ = torch::autograd::SavedVariable(self, false);
  }
  at::Tensor result;
  {
    // Keeps autograd from recording anything the kernel calls. The guard lasts to the end of this
    // block, so set_history runs outside it.
    at::AutoDispatchBelowADInplaceOrView guard;
    // The mask leaves only the keys below autograd, so the call reaches the next kernel and does
    // not come back to this one.
    result = redispatch::fast_gelu(ks & c10::after_autograd_keyset, self_);
  }
  if (grad_fn) {
    torch::autograd::set_history(torch::autograd::flatten_tensor_args(result), grad_fn);
  }
  torch::autograd::throw_error_for_complex_autograd(result, "fast_gelu");
  return result;
}

// A cast with the history of one; `run` computes it below autograd.
template <typename Run>
at::Tensor cast_with_history(const at::Tensor& self, c10::ScalarType dtype, Run run) {
  // A cast to an integer dtype is not differentiable: no history, as for `to` on the CPU.
  const bool any_requires_grad =
      torch::autograd::compute_requires_grad(self) && torch::autograd::isDifferentiableType(dtype);
  c10::intrusive_ptr<generated::MiraDtypeCastBackward0> grad_fn;
  if (any_requires_grad) {
    grad_fn = c10::make_intrusive<generated::MiraDtypeCastBackward0>();
    grad_fn->set_next_edges(torch::autograd::collect_next_edges(self));
    // Reads the source dtype, not the target: it is the one the backward cast must return to.
    grad_fn->self_scalar_type_ = self.scalar_type();
  }
  at::Tensor result;
  {
    at::AutoDispatchBelowADInplaceOrView guard;
    // The callers' lambdas capture by reference and mask the key set themselves; they have to run
    // here, under the guard and before this function returns.
    result = run();
  }
  if (grad_fn) {
    torch::autograd::set_history(torch::autograd::flatten_tensor_args(result), grad_fn);
  }
  return result;
}

at::Tensor mira_dtype_cast(c10::DispatchKeySet ks, const at::Tensor& self, c10::ScalarType dtype) {
  const at::Tensor& self_ = unpack(self, "self", 0);
  return cast_with_history(self_, dtype, [&] {
    return redispatch::mira_dtype_cast(ks & c10::after_autograd_keyset, self_, dtype);
  });
}

// The gradient of a cast is itself a cast, and differentiates as one.
at::Tensor mira_dtype_cast_backward(c10::DispatchKeySet ks, const at::Tensor& grad,
                                    c10::ScalarType dtype) {
  const at::Tensor& grad_ = unpack(grad, "grad", 0);
  return cast_with_history(grad_, dtype, [&] {
    return redispatch::mira_dtype_cast_backward(ks & c10::after_autograd_keyset, grad_, dtype);
  });
}

// When a gradient is wanted, these run as the framework's operators of the same meaning, whose
// autograd records the graph; otherwise the device kernel runs as it is.
at::Tensor silu_and_mul(c10::DispatchKeySet ks, const at::Tensor& self) {
  if (torch::autograd::compute_requires_grad(self)) {
    // A tensor without dimensions has no size(-1) to ask for, so half is 0 there and the check
    // below reports the error.
    const int64_t half = self.dim() > 0 ? self.size(-1) / 2 : 0;
    TORCH_CHECK(self.dim() >= 1 && self.size(-1) % 2 == 0,
                "silu_and_mul: the last dimension must be even, got ", self.sizes());
    // In float for half, rounded once, as the device kernel computes it.
    const at::Tensor x = self.scalar_type() == at::kHalf ? self.to(at::kFloat) : self;
    // For a last dimension of 8, elements 0 to 3 go through silu and are multiplied by elements 4
    // to 7, leaving 4. The final cast returns half input to half and changes nothing for other
    // dtypes.
    return at::mul(at::silu(x.narrow(-1, 0, half)), x.narrow(-1, half, half))
        .to(self.scalar_type());
  }
  at::AutoDispatchBelowADInplaceOrView guard;
  return redispatch::silu_and_mul(ks & c10::after_autograd_keyset, self);
}

at::Tensor fast_gelu_backward(c10::DispatchKeySet ks, const at::Tensor& grad,
                              const at::Tensor& self) {
  // Reached when the backward pass is itself differentiated, through either grad or self.
  if (torch::autograd::compute_requires_grad(grad, self)) {
    // Elementwise operators of the framework broadcast, so differing shapes have to be refused
    // before the call.
    TORCH_CHECK(grad.sizes().equals(self.sizes()), "fast_gelu_backward grad and self sizes differ: ",
                grad.sizes(), " vs ", self.sizes());
    return at::gelu_backward(grad, self, "tanh");
  }
  at::AutoDispatchBelowADInplaceOrView guard;
  return redispatch::fast_gelu_backward(ks & c10::after_autograd_keyset, grad, self);
}

at::Tensor mira_broadcast(c10::DispatchKeySet ks, const at::Tensor& self, at::IntArrayRef size) {
  if (torch::autograd::compute_requires_grad(self)) {
    // expand returns a view that shares self's memory; the clone makes the result a dense tensor
    // of its own. Going back, expanding [3, 1] to [3, 4] sums the gradient over the 4.
    return self.expand(size).clone(at::MemoryFormat::Contiguous);
  }
  at::AutoDispatchBelowADInplaceOrView guard;
  return redispatch::mira_broadcast(ks & c10::after_autograd_keyset, self, size);
}

at::Tensor mira_gemm(c10::DispatchKeySet ks, const at::Tensor& mat1, const at::Tensor& mat2,
                     const std::optional<at::Tensor>& bias) {
  const at::Tensor& mat1_ = unpack(mat1, "mat1", 0);
  const at::Tensor& mat2_ = unpack(mat2, "mat2", 1);
  c10::intrusive_ptr<generated::MiraGemmBackward0> grad_fn;
  if (torch::autograd::compute_requires_grad(mat1, mat2, bias)) {
    grad_fn = c10::make_intrusive<generated::MiraGemmBackward0>();
    grad_fn->set_next_edges(torch::autograd::collect_next_edges(mat1, mat2, bias));
    // Edge 1 is mat2, whose gradient needs mat1; the next test is the reverse. If only mat1
    // requires a gradient, mat2 alone is kept alive. These tests must agree with the branches of
    // the node's apply.
    if (grad_fn->should_compute_output(1)) {
      grad_fn->mat1_ = torch::autograd::SavedVariable(mat1, false);
    }
    if (grad_fn->should_compute_output(0)) {
      grad_fn->mat2_ = torch::autograd::SavedVariable(mat2, false);
    }
    grad_fn->mat1_sizes_ = mat1.sizes().vec();
    grad_fn->mat2_sizes_ = mat2.sizes().vec();
    // Without a bias the sizes stay empty, and apply does not read them because that edge is
    // invalid.
    if (bias.has_value() && bias->defined()) grad_fn->bias_sizes_ = bias->sizes().vec();
  }
  at::Tensor result;
  {
    at::AutoDispatchBelowADInplaceOrView guard;
    result = redispatch::mira_gemm(ks & c10::after_autograd_keyset, mat1_, mat2_, bias);
  }
  if (grad_fn) {
    torch::autograd::set_history(torch::autograd::flatten_tensor_args(result), grad_fn);
  }
  torch::autograd::throw_error_for_complex_autograd(result, "mira_gemm");
  return result;
}

at::Tensor mira_conv2d(c10::DispatchKeySet ks, const at::Tensor& input, const at::Tensor& weight,
                       const std::optional<at::Tensor>& bias, at::IntArrayRef stride,
                       at::IntArrayRef padding, at::IntArrayRef dilation, int64_t groups) {
  // A gradient wanted by any one of input, weight or bias is enough to take the framework's route.
  if (torch::autograd::compute_requires_grad(input, weight, bias)) {
    return at::conv2d(input, weight, bias, stride, padding, dilation, groups);
  }
  at::AutoDispatchBelowADInplaceOrView guard;
  return redispatch::mira_conv2d(ks & c10::after_autograd_keyset, input, weight, bias, stride,
                                 padding, dilation, groups);
}

at::Tensor mira_conv_transpose2d(c10::DispatchKeySet ks, const at::Tensor& input,
                                 const at::Tensor& weight, const std::optional<at::Tensor>& bias,
                                 at::IntArrayRef padding, at::IntArrayRef output_padding,
                                 at::IntArrayRef stride, at::IntArrayRef dilation, int64_t groups) {
  if (torch::autograd::compute_requires_grad(input, weight, bias)) {
    // Some of the framework's kernels take what the custom operator refuses (an output extent of
    // 0), and it words some refusals its own way: the operator's own refusals come first. Other
    // ranks and list lengths the framework's operator refuses, or takes, itself.
    if (weight.dim() == 4 && (input.dim() == 3 || input.dim() == 4) && padding.size() == 2 &&
        output_padding.size() == 2 && stride.size() == 2 && dilation.size() == 2) {
      op::check_conv_transpose2d_args(input, weight, bias, padding, output_padding, stride,
                                      dilation, groups);
    }
    // The framework orders these arguments differently: stride comes before the paddings, and
    // groups before dilation. The lists share one type, so swapping two of them would still
    // compile.
    return at::conv_transpose2d(input, weight, bias, stride, padding, output_padding, groups,
                                dilation);
  }
  at::AutoDispatchBelowADInplaceOrView guard;
  return redispatch::mira_conv_transpose2d(ks & c10::after_autograd_keyset, input, weight, bias,
                                           padding, output_padding, stride, dilation, groups);
}

}  // namespace VariableType

namespace {

// These kernels take calls on the private-use device before its own kernels do. Each name must
// match an operator declared in the nyx library, and each signature its schema after the leading
// key set.
TORCH_LIBRARY_IMPL(nyx, AutogradPrivateUse1, m) {
  m.impl("fast_gelu", TORCH_FN(VariableType::fast_gelu));
  m.impl("mira_dtype_cast", TORCH_FN(VariableType::mira_dtype_cast));
  m.impl("mira_dtype_cast_backward", TORCH_FN(VariableType::mira_dtype_cast_backward));
  m.impl("fast_gelu_backward", TORCH_FN(VariableType::fast_gelu_backward));
  m.impl("mira_broadcast", TORCH_FN(VariableType::mira_broadcast));
  m.impl("silu_and_mul", TORCH_FN(VariableType::silu_and_mul));
  m.impl("mira_gemm", TORCH_FN(VariableType::mira_gemm));
  m.impl("mira_conv2d", TORCH_FN(VariableType::mira_conv2d));
  m.impl("mira_conv_transpose2d", TORCH_FN(VariableType::mira_conv_transpose2d));
}

}  // namespace
}  // namespace autograd
}  // namespace at_mira
