// The device's own ATen kernels (allocation, views, resizing, copies, scalar read) at the
// PrivateUse1 key. Each wrapper guards the device, opens the profiler scope and makes symbolic
// integers concrete before it calls the kernel. The generated operator table takes these entries
// over when it lands; until then this file is their only registration.
#include <ATen/DeviceGuard.h>
#include <ATen/core/Tensor.h>
#include <c10/core/DeviceGuard.h>
#include <c10/core/SymIntArrayRef.h>
#include <torch/library.h>

#include <optional>

#include "aten/mira_native_functions.h"
#include "profiler/mira_record_function.h"

namespace at {
namespace {

using at_mira::native::NYXNativeFunctions;
using torch::mira::profiler::MiraRecordFunction;

at::Tensor wrapper_NYX_memory_format_empty(c10::SymIntArrayRef size,
                                           std::optional<c10::ScalarType> dtype,
                                           std::optional<c10::Layout> layout,
                                           std::optional<c10::Device> device,
                                           std::optional<bool> pin_memory,
                                           std::optional<c10::MemoryFormat> memory_format) {
  // No tensor exists yet to take the device from, so it comes from the argument. An absent one
  // resolves to CPU, which the kernel's device assertion then rejects.
  c10::DeviceGuard device_guard(c10::device_or_default(device));
  MiraRecordFunction profile_function(false);
  // Converting the sizes forces a symbolic integer to its concrete value, so the kernel sees plain
  // int64_t sizes.
  return NYXNativeFunctions::empty(C10_AS_INTARRAYREF_SLOW(size), dtype, layout, device, pin_memory,
                                   memory_format);
}

at::Tensor wrapper_NYX__empty_strided(c10::SymIntArrayRef size, c10::SymIntArrayRef stride,
                                      std::optional<c10::ScalarType> dtype,
                                      std::optional<c10::Layout> layout,
                                      std::optional<c10::Device> device,
                                      std::optional<bool> pin_memory) {
  // The device is again the argument's, and the kernel passes the same argument on to empty, so
  // its device assertion applies here as well.
  c10::DeviceGuard device_guard(c10::device_or_default(device));
  MiraRecordFunction profile_function(false);
  return NYXNativeFunctions::empty_strided(C10_AS_INTARRAYREF_SLOW(size),
                                           C10_AS_INTARRAYREF_SLOW(stride), dtype, layout, device,
                                           pin_memory);
}

at::Tensor wrapper_NYX__as_strided(const at::Tensor& self, c10::SymIntArrayRef size,
                                   c10::SymIntArrayRef stride,
                                   std::optional<c10::SymInt> storage_offset) {
  // device_of answers nothing for an undefined tensor, and the optional guard then leaves the
  // current device alone.
  c10::OptionalDeviceGuard device_guard(at::device_of(self));
  MiraRecordFunction profile_function(false);
  // Stays empty when the caller gave no offset, which makes the kernel keep self's own. An
  // explicit 0 is different: it starts the view at the beginning of the storage.
  std::optional<int64_t> offset;
  if (storage_offset.has_value()) offset = storage_offset->guard_int(__FILE__, __LINE__);
  return NYXNativeFunctions::as_strided(self, C10_AS_INTARRAYREF_SLOW(size),
                                        C10_AS_INTARRAYREF_SLOW(stride), offset);
}

const at::Tensor& wrapper_NYX__as_strided_(const at::Tensor& self, c10::SymIntArrayRef size,
                                           c10::SymIntArrayRef stride,
                                           std::optional<c10::SymInt> storage_offset) {
  c10::OptionalDeviceGuard device_guard(at::device_of(self));
  MiraRecordFunction profile_function(false);
  // Sizes, strides and offset go through in symbolic form, since this kernel accepts them that
  // way. The reference returned is self, now with the new geometry.
  return NYXNativeFunctions::as_strided__symint(self, size, stride, storage_offset);
}

at::Tensor& wrapper_NYX__copy_(at::Tensor& self, const at::Tensor& src, bool non_blocking) {
  // The guard follows self, the destination, even when src lives on another device.
  c10::OptionalDeviceGuard device_guard(at::device_of(self));
  MiraRecordFunction profile_function(false);
  return NYXNativeFunctions::copy_(self, src, non_blocking);
}

at::Tensor wrapper_NYX___copy_from_and_resize(const at::Tensor& self, const at::Tensor& dst) {
  // The arguments are the other way round from copy_: self is the source and dst receives the
  // data, so the guard follows the source here.
  c10::OptionalDeviceGuard device_guard(at::device_of(self));
  MiraRecordFunction profile_function(false);
  return NYXNativeFunctions::_copy_from_and_resize(self, dst);
}

const at::Tensor& wrapper_NYX__resize_(const at::Tensor& self, c10::SymIntArrayRef size,
                                       std::optional<c10::MemoryFormat> memory_format) {
  c10::OptionalDeviceGuard device_guard(at::device_of(self));
  MiraRecordFunction profile_function(false);
  // Only the sizes are converted; an absent memory format is passed on as absent, which the kernel
  // treats as leaving the strides to resize_impl.
  return NYXNativeFunctions::resize_(self, C10_AS_INTARRAYREF_SLOW(size), memory_format);
}

at::Tensor wrapper_NYX___reshape_alias(const at::Tensor& self, c10::SymIntArrayRef size,
                                       c10::SymIntArrayRef stride) {
  c10::OptionalDeviceGuard device_guard(at::device_of(self));
  MiraRecordFunction profile_function(false);
  // The strides come from the caller and the kernel does not check them against the storage, so
  // they have to be right already.
  return NYXNativeFunctions::_reshape_alias(self, C10_AS_INTARRAYREF_SLOW(size),
                                            C10_AS_INTARRAYREF_SLOW(stride));
}

at::Tensor wrapper_NYX__squeeze(const at::Tensor& self) {
  c10::OptionalDeviceGuard device_guard(at::device_of(self));
  MiraRecordFunction profile_function(false);
  return NYXNativeFunctions::squeeze(self);
}

// Has its own name although the kernel is an overload of squeeze, because TORCH_FN needs a name
// that denotes exactly one function.
at::Tensor wrapper_NYX_dim_squeeze(const at::Tensor& self, int64_t dim) {
  c10::OptionalDeviceGuard device_guard(at::device_of(self));
  MiraRecordFunction profile_function(false);
  // dim may be negative; the kernel wraps it.
  return NYXNativeFunctions::squeeze(self, dim);
}

at::Tensor wrapper_NYX__unsqueeze(const at::Tensor& self, int64_t dim) {
  c10::OptionalDeviceGuard device_guard(at::device_of(self));
  MiraRecordFunction profile_function(false);
  // The kernel finishes by calling as_strided on the tensor, which goes back through the
  // dispatcher, so the as_strided wrapper can open a second guard and profiler scope inside this
  // one. Both squeeze kernels do the same.
  return NYXNativeFunctions::unsqueeze(self, dim);
}

const at::Tensor& wrapper_NYX__resize_as_(const at::Tensor& self, const at::Tensor& the_template,
                                          std::optional<c10::MemoryFormat> memory_format) {
  c10::OptionalDeviceGuard device_guard(at::device_of(self));
  MiraRecordFunction profile_function(false);
  // Resolves the format and then calls resize_ on self through the dispatcher, so the resizing
  // itself happens in a nested call.
  return NYXNativeFunctions::resize_as_(self, the_template, memory_format);
}

// Serves Tensor::item(), which needs the value on the host and so returns a Scalar instead of a
// tensor.
c10::Scalar wrapper_NYX___local_scalar_dense(const at::Tensor& self) {
  c10::OptionalDeviceGuard device_guard(at::device_of(self));
  MiraRecordFunction profile_function(false);
  return NYXNativeFunctions::_local_scalar_dense(self);
}

at::Tensor wrapper_NYX__view(const at::Tensor& self, c10::SymIntArrayRef size) {
  c10::OptionalDeviceGuard device_guard(at::device_of(self));
  MiraRecordFunction profile_function(false);
  // A -1 among the sizes survives the conversion and is inferred in the kernel.
  return NYXNativeFunctions::view(self, C10_AS_INTARRAYREF_SLOW(size));
}

at::Tensor wrapper_NYX__flatten_dense_tensors(at::TensorList tensors) {
  // A list has no single device, so the guard takes that of the first tensor; an empty list leaves
  // the current device as it is.
  c10::OptionalDeviceGuard device_guard(at::device_of(at::ITensorListRef(tensors)));
  MiraRecordFunction profile_function(false);
  return NYXNativeFunctions::flatten_dense_tensors(tensors);
}

// Runs when the library is loaded. Each string must match an operator name in the framework's
// schema, with the overload after the dot, and the wrapper's signature must agree with that
// schema, or registration fails. Several kernels here call each other's operators through tensors,
// as unsqueeze does with as_strided, so removing one entry can break others.
TORCH_LIBRARY_IMPL(aten, PrivateUse1, m) {
  m.impl("as_strided", TORCH_FN(wrapper_NYX__as_strided));
  m.impl("as_strided_", TORCH_FN(wrapper_NYX__as_strided_));
  m.impl("copy_", TORCH_FN(wrapper_NYX__copy_));
  m.impl("_copy_from_and_resize", TORCH_FN(wrapper_NYX___copy_from_and_resize));
  m.impl("empty.memory_format", TORCH_FN(wrapper_NYX_memory_format_empty));
  m.impl("resize_", TORCH_FN(wrapper_NYX__resize_));
  m.impl("empty_strided", TORCH_FN(wrapper_NYX__empty_strided));
  m.impl("_reshape_alias", TORCH_FN(wrapper_NYX___reshape_alias));
  m.impl("squeeze", TORCH_FN(wrapper_NYX__squeeze));
  m.impl("squeeze.dim", TORCH_FN(wrapper_NYX_dim_squeeze));
  m.impl("unsqueeze", TORCH_FN(wrapper_NYX__unsqueeze));
  m.impl("resize_as_", TORCH_FN(wrapper_NYX__resize_as_));
  m.impl("_local_scalar_dense", TORCH_FN(wrapper_NYX___local_scalar_dense));
  m.impl("view", TORCH_FN(wrapper_NYX__view));
  m.impl("flatten_dense_tensors", TORCH_FN(wrapper_NYX__flatten_dense_tensors));
}

}  // namespace
}  // namespace at
