/*
 * Makes device tensors for internal use, with every factory ending in TensorFactories::empty,
 * which settles the device and passes the remaining options to NYXNativeFunctions::empty. The
 * scalar factories then write their one element with op::fill_.
 */
#include "aten/tensor_helper.h"

#include <c10/core/DeviceType.h>

#include "aten/mira_native_functions.h"
#include "aten/mira_op_functions.h"

namespace at_mira {
namespace native {

at::Tensor TensorFactories::empty(const c10::IntArrayRef& sizes,
                                  const c10::TensorOptions& options) {
  c10::Device device = c10::device_or_default(options.device_opt());
  // Options taken from a host tensor through empty_like name the host, so the device is replaced
  // here; index -1 stands for the current device.
  if (device.type() != c10::DeviceType::PrivateUse1) {
    device = c10::Device(c10::DeviceType::PrivateUse1, -1);
  }
  return NYXNativeFunctions::empty(sizes, c10::optTypeMetaToScalarType(options.dtype_opt()),
                                   options.layout_opt(), device, options.pinned_memory_opt(),
                                   options.memory_format_opt());
}

at::Tensor TensorFactories::empty_like(const at::Tensor& self) {
  return empty(self.sizes(), self.options());
}

at::Tensor TensorFactories::empty_like(const at::Tensor& self, c10::IntArrayRef sizes) {
  return empty(sizes, self.options());
}

at::Tensor TensorFactories::empty_like(const at::Tensor& self, const c10::TensorOptions& options) {
  return empty(self.sizes(), options);
}

at::Tensor TensorFactories::scalar_tensor(const c10::Scalar& s, const c10::TensorOptions& options) {
  // An empty size list means zero dimensions and one element, not zero elements.
  at::Tensor result = empty({}, options);
  return op::fill_(result, s);
}

at::Tensor TensorFactories::scalar_tensor_like(const c10::Scalar& s, const at::Tensor& self) {
  // The type is spelled out because a bare {} would fit both the sizes and the options overload.
  at::Tensor result = empty_like(self, c10::IntArrayRef{});
  return op::fill_(result, s);
}

}  // namespace native
}  // namespace at_mira
