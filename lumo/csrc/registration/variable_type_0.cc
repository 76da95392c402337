// The autograd kernels of the custom library: "fast_gelu" and the casts with their backward
// nodes, and the other operators through the framework's own differentiable operators.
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

#include "aten/custom_functions.h"
#include "aten/custom_redispatch.h"
#include "mira_op/custom/conv_transpose2d_check.h"

namespace at_mira {
namespace autograd {
namespace generated {
namespace details {

using IndexRange = std::pair<size_t, size_t>;

struct IndexRangeGenerator {
  IndexRange range(size_t range_size) {
    i += range_size;
    return {i - range_size, i};
  }
  size_t size() const { return i; }
  size_t i = 0;
};

bool any_variable_defined(const torch::autograd::variable_list& variables) {
  for (const auto& variable : variables) {
    if (variable.defined()) return true;
  }
  return false;
}

void copy_range(torch::autograd::variable_list& out, IndexRange range, const at::Tensor& t) {
  TORCH_CHECK(range.second <= out.size());
  TORCH_CHECK(range.second - range.first == 1, "inconsistent range for Tensor output");
  out[range.first] = t;
}

}  // namespace details

struct FastGeluBackward0 : public torch::autograd::TraceableFunction {
  std::string name() const override { return "FastGeluBackward0"; }

  void release_variables() override {
    std::lock_guard<std::mutex> lock(mutex_);
    self_.reset_data();
  }

  void compiled_args(torch::dynamo::autograd::CompiledNodeArgs& args) const override {
    args.collect(self_, false);
  }

  torch::autograd::variable_list apply_with_saved(
      const torch::autograd::variable_list& grads,
      torch::dynamo::autograd::SwapSavedVariables& saved) override {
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

  c10::ScalarType self_scalar_type_ = c10::ScalarType::Undefined;
};

}  // namespace generated

namespace VariableType {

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
    grad_fn->set_next_edges(torch::autograd::collect_next_edges(self));
    grad_fn->self_ = torch::autograd::SavedVariable(self, false);
  }
  at::Tensor result;
  {
    at::AutoDispatchBelowADInplaceOrView guard;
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
    grad_fn->self_scalar_type_ = self.scalar_type();
  }
  at::Tensor result;
  {
    at::AutoDispatchBelowADInplaceOrView guard;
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
    const int64_t half = self.dim() > 0 ? self.size(-1) / 2 : 0;
    TORCH_CHECK(self.dim() >= 1 && self.size(-1) % 2 == 0,
                "silu_and_mul: the last dimension must be even, got ", self.sizes());
    // In float for half, rounded once, as the device kernel computes it.
    const at::Tensor x = self.scalar_type() == at::kHalf ? self.to(at::kFloat) : self;
    return at::mul(at::silu(x.narrow(-1, 0, half)), x.narrow(-1, half, half))
        .to(self.scalar_type());
  }
  at::AutoDispatchBelowADInplaceOrView guard;
  return redispatch::silu_and_mul(ks & c10::after_autograd_keyset, self);
}

at::Tensor fast_gelu_backward(c10::DispatchKeySet ks, const at::Tensor& grad,
                              const at::Tensor& self) {
  if (torch::autograd::compute_requires_grad(grad, self)) {
    TORCH_CHECK(grad.sizes().equals(self.sizes()), "fast_gelu_backward grad and self sizes differ: ",
                grad.sizes(), " vs ", self.sizes());
    return at::gelu_backward(grad, self, "tanh");
  }
  at::AutoDispatchBelowADInplaceOrView guard;
  return redispatch::fast_gelu_backward(ks & c10::after_autograd_keyset, grad, self);
}

at::Tensor mira_broadcast(c10::DispatchKeySet ks, const at::Tensor& self, at::IntArrayRef size) {
  if (torch::autograd::compute_requires_grad(self)) {
    return self.expand(size).clone(at::MemoryFormat::Contiguous);
  }
  at::AutoDispatchBelowADInplaceOrView guard;
  return redispatch::mira_broadcast(ks & c10::after_autograd_keyset, self, size);
}

at::Tensor mira_gemm(c10::DispatchKeySet ks, const at::Tensor& mat1, const at::Tensor& mat2,
                     const std::optional<at::Tensor>& bias) {
  if (torch::autograd::compute_requires_grad(mat1, mat2, bias)) {
    at::Tensor product = at::matmul(mat1, mat2);
    return bias.has_value() && bias->defined() ? at::add(product, *bias) : product;
  }
  at::AutoDispatchBelowADInplaceOrView guard;
  return redispatch::mira_gemm(ks & c10::after_autograd_keyset, mat1, mat2, bias);
}

at::Tensor mira_conv2d(c10::DispatchKeySet ks, const at::Tensor& input, const at::Tensor& weight,
                       const std::optional<at::Tensor>& bias, at::IntArrayRef stride,
                       at::IntArrayRef padding, at::IntArrayRef dilation, int64_t groups) {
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
    return at::conv_transpose2d(input, weight, bias, stride, padding, output_padding, groups,
                                dilation);
  }
  at::AutoDispatchBelowADInplaceOrView guard;
  return redispatch::mira_conv_transpose2d(ks & c10::after_autograd_keyset, input, weight, bias,
                                           padding, output_padding, stride, dilation, groups);
}

}  // namespace VariableType

namespace {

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
