// Functionalization of the custom library's "out" overloads "mira_conv2d.out" and
// "mira_gemm.out".
#include <ATen/FunctionalTensorWrapper.h>
#include <ATen/core/Tensor.h>
#include <c10/core/DispatchKeySet.h>
#include <c10/util/ArrayRef.h>
#include <torch/library.h>

#include <cstdint>
#include <optional>

#include "aten/custom_functions.h"
#include "registration/functionalize_out.h"

namespace at_mira {
namespace functionalization {

// The key set is not part of the operator's schema: the dispatcher passes it to a kernel that
// declares it as first parameter. The inputs are unwrapped up front, so both lambdas below work on
// plain tensors, and FunctionalizeOut runs just one of them.
at::Tensor& mira_conv2d_out_out(c10::DispatchKeySet /*dispatchKeySet*/, const at::Tensor& input,
                                const at::Tensor& weight, const std::optional<at::Tensor>& bias,
                                c10::IntArrayRef stride, c10::IntArrayRef padding,
                                c10::IntArrayRef dilation, int64_t groups, at::Tensor& out) {
  namespace impl = at::functionalization::impl;
  const at::Tensor input_ = detail::Unwrap(input);
  const at::Tensor weight_ = detail::Unwrap(weight);
  // An absent bias passes through unchanged and counts as not functional in the test below.
  const std::optional<at::Tensor> bias_ = detail::Unwrap(bias);
  // The test looks at the original arguments, not the unwrapped ones, which would no longer show
  // whether a wrapper was there.
  return detail::FunctionalizeOut(
      out,
      impl::isFunctionalTensor(input) || impl::isFunctionalTensor(weight) ||
          impl::isFunctionalTensor(bias),
      [&](at::Tensor& out_) {
        native::custom_ops::mira_conv2d_out(input_, weight_, bias_, stride, padding, dilation,
                                            groups, out_);
      },
      [&] {
        // This result is returned, not written: it replaces the value held by the functional
        // `out`.
        return native::custom_ops::mira_conv2d(input_, weight_, bias_, stride, padding, dilation,
                                               groups);
      });
}

at::Tensor& mira_gemm_out_out(c10::DispatchKeySet /*dispatchKeySet*/, const at::Tensor& mat1,
                              const at::Tensor& mat2, const std::optional<at::Tensor>& bias,
                              at::Tensor& out) {
  namespace impl = at::functionalization::impl;
  const at::Tensor mat1_ = detail::Unwrap(mat1);
  const at::Tensor mat2_ = detail::Unwrap(mat2);
  const std::optional<at::Tensor> bias_ = detail::Unwrap(bias);
  // Same choice as for the convolution: a plain `out` is written directly, and a functional one
  // receives the result of mira_gemm.
  return detail::FunctionalizeOut(
      out,
      impl::isFunctionalTensor(mat1) || impl::isFunctionalTensor(mat2) ||
          impl::isFunctionalTensor(bias),
      [&](at::Tensor& out_) { native::custom_ops::mira_gemm_out(mat1_, mat2_, bias_, out_); },
      [&] { return native::custom_ops::mira_gemm(mat1_, mat2_, bias_); });
}

}  // namespace functionalization

namespace {

// The names, overload suffix included, must match operators declared in the `nyx` library, or
// these kernels attach to nothing that is called.
TORCH_LIBRARY_IMPL(nyx, Functionalize, m) {
  m.impl("mira_conv2d.out", TORCH_FN(functionalization::mira_conv2d_out_out));
  m.impl("mira_gemm.out", TORCH_FN(functionalization::mira_gemm_out_out));
}

}  // namespace
}  // namespace at_mira
