// Functionalization of the custom library's "out" overloads whose device kernel exists: a
// functional out receives the functional variant's result; plain tensors run the out form below
// the functionalization layer.
#include <ATen/FunctionalTensorWrapper.h>
#include <ATen/core/LegacyTypeDispatch.h>
#include <ATen/core/Tensor.h>
#include <c10/core/DispatchKeySet.h>
#include <c10/util/Exception.h>
#include <torch/library.h>

#include <optional>

#include "aten/custom_functions.h"

namespace at_mira {
namespace functionalization {
namespace {

at::Tensor Unwrap(const at::Tensor& t) {
  if (!at::functionalization::impl::isFunctionalTensor(t)) return t;
  at::functionalization::impl::sync(t);
  return at::functionalization::impl::from_functional_tensor(t, /*assert_functional=*/true);
}

std::optional<at::Tensor> Unwrap(const std::optional<at::Tensor>& t) {
  if (!at::functionalization::impl::isFunctionalTensor(t)) return t;
  at::functionalization::impl::sync(t);
  return at::functionalization::impl::from_functional_tensor(t, /*assert_functional=*/true);
}

void RefuseFunctionalInputForPlainOut(bool any_functional_input) {
  TORCH_INTERNAL_ASSERT(!any_functional_input,
                        "mutating a non-functional tensor with a functional tensor is not allowed.",
                        " Please ensure that all of your inputs are wrapped inside of a "
                        "functionalize() call.");
}

// Installs the functional result as the new value of the functional `out`.
at::Tensor& Install(at::Tensor& out, const at::Tensor& tmp_output) {
  at::functionalization::impl::replace_(out, tmp_output);
  at::functionalization::impl::commit_update(out);
  at::functionalization::impl::sync(out);
  return out;
}

}  // namespace

at::Tensor& mira_gemm_out_out(c10::DispatchKeySet /*dispatchKeySet*/, const at::Tensor& mat1,
                              const at::Tensor& mat2, const std::optional<at::Tensor>& bias,
                              at::Tensor& out) {
  namespace impl = at::functionalization::impl;
  const at::Tensor mat1_ = Unwrap(mat1);
  const at::Tensor mat2_ = Unwrap(mat2);
  const std::optional<at::Tensor> bias_ = Unwrap(bias);
  at::Tensor out_ = Unwrap(out);
  if (!impl::isFunctionalTensor(out)) {
    RefuseFunctionalInputForPlainOut(impl::isFunctionalTensor(mat1) ||
                                     impl::isFunctionalTensor(mat2) ||
                                     impl::isFunctionalTensor(bias));
    at::AutoDispatchSkipFunctionalize guard;
    native::custom_ops::mira_gemm_out(mat1_, mat2_, bias_, out_);
    return out;
  }
  at::Tensor tmp_output;
  {
    at::AutoDispatchSkipFunctionalize guard;
    tmp_output = native::custom_ops::mira_gemm(mat1_, mat2_, bias_);
  }
  return Install(out, tmp_output);
}

}  // namespace functionalization

namespace {

// Only "mira_gemm.out" has a device kernel among the "out" overloads of the library.
TORCH_LIBRARY_IMPL(nyx, Functionalize, m) {
  m.impl("mira_gemm.out", TORCH_FN(functionalization::mira_gemm_out_out));
}

}  // namespace
}  // namespace at_mira
