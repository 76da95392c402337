#pragma once

// The steps that the functionalization kernels of the custom library's "out" overloads share: a
// functional out receives the functional variant's result; plain tensors run the out form below
// the functionalization layer.
#include <ATen/FunctionalTensorWrapper.h>
#include <ATen/core/LegacyTypeDispatch.h>
#include <ATen/core/Tensor.h>
#include <c10/util/Exception.h>

#include <optional>

namespace at_mira {
namespace functionalization {
namespace detail {

inline at::Tensor Unwrap(const at::Tensor& t) {
  if (!at::functionalization::impl::isFunctionalTensor(t)) return t;
  at::functionalization::impl::sync(t);
  return at::functionalization::impl::from_functional_tensor(t, /*assert_functional=*/true);
}

inline std::optional<at::Tensor> Unwrap(const std::optional<at::Tensor>& t) {
  if (!at::functionalization::impl::isFunctionalTensor(t)) return t;
  at::functionalization::impl::sync(t);
  return at::functionalization::impl::from_functional_tensor(t, /*assert_functional=*/true);
}

// `inputs_functional`: whether any input argument (not out) is a functional tensor.
// `out_form(out_)` runs the out overload into the unwrapped out; `functional_form()` returns the
// functional overload's result. Both receive the inputs already unwrapped.
template <typename OutForm, typename FunctionalForm>
at::Tensor& FunctionalizeOut(at::Tensor& out, bool inputs_functional, const OutForm& out_form,
                             const FunctionalForm& functional_form) {
  namespace impl = at::functionalization::impl;
  at::Tensor out_ = Unwrap(out);
  if (!impl::isFunctionalTensor(out)) {
    TORCH_INTERNAL_ASSERT(!inputs_functional,
                          "mutating a non-functional tensor with a functional tensor is not "
                          "allowed.",
                          " Please ensure that all of your inputs are wrapped inside of a "
                          "functionalize() call.");
    at::AutoDispatchSkipFunctionalize guard;
    out_form(out_);
    return out;
  }
  at::Tensor tmp_output;
  {
    at::AutoDispatchSkipFunctionalize guard;
    tmp_output = functional_form();
  }
  impl::replace_(out, tmp_output);
  impl::commit_update(out);
  impl::sync(out);
  return out;
}

}  // namespace detail
}  // namespace functionalization
}  // namespace at_mira
