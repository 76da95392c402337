// Functionalization of the custom library's "out" overload "mira_broadcast.out".
#include <ATen/FunctionalTensorWrapper.h>
#include <ATen/core/Tensor.h>
#include <c10/core/DispatchKeySet.h>
#include <c10/util/ArrayRef.h>
#include <torch/library.h>

#include "aten/custom_functions.h"
#include "registration/functionalize_out.h"

namespace at_mira {
namespace functionalization {

at::Tensor& mira_broadcast_out_out(c10::DispatchKeySet /*dispatchKeySet*/, const at::Tensor& self,
                                   c10::IntArrayRef size, at::Tensor& out) {
  // The wrapper test below must look at the original self, because self_ has already been through
  // Unwrap.
  const at::Tensor self_ = detail::Unwrap(self);
  // Passes both forms of the operator: the first lambda writes into a tensor it is given, the
  // second returns a new one. They capture locals by reference, so they are valid only until this
  // function returns.
  return detail::FunctionalizeOut(
      out, at::functionalization::impl::isFunctionalTensor(self),
      [&](at::Tensor& out_) { native::custom_ops::mira_broadcast_out(self_, size, out_); },
      [&] { return native::custom_ops::mira_broadcast(self_, size); });
}

}  // namespace functionalization

namespace {

TORCH_LIBRARY_IMPL(nyx, Functionalize, m) {
  m.impl("mira_broadcast.out", TORCH_FN(functionalization::mira_broadcast_out_out));
}

}  // namespace
}  // namespace at_mira
