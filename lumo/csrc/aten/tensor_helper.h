#pragma once

#include <ATen/core/Tensor.h>
#include <c10/core/Scalar.h>
#include <c10/core/TensorOptions.h>
#include <c10/util/ArrayRef.h>

namespace at_mira {
namespace native {

// The internal factory of device tensors: new, contiguous, uninitialised, always on a "nyx"
// device (the current one when the options name none or a host device).
struct TensorFactories {
  static at::Tensor empty(const c10::IntArrayRef& sizes, const c10::TensorOptions& options);
  static at::Tensor empty_like(const at::Tensor& self);
  // self's dtype and device, other sizes.
  static at::Tensor empty_like(const at::Tensor& self, c10::IntArrayRef sizes);
  // self's sizes, the given options as they are (not merged with self's).
  static at::Tensor empty_like(const at::Tensor& self, const c10::TensorOptions& options);

  // A 0-dim device tensor holding `s` converted to the options' dtype (or self's).
  static at::Tensor scalar_tensor(const c10::Scalar& s, const c10::TensorOptions& options);
  static at::Tensor scalar_tensor_like(const c10::Scalar& s, const at::Tensor& self);
};

}  // namespace native
}  // namespace at_mira
