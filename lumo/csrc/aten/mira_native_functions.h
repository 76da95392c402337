#pragma once

#include <ATen/core/Tensor.h>
#include <c10/core/Device.h>
#include <c10/core/Layout.h>
#include <c10/core/MemoryFormat.h>
#include <c10/core/Scalar.h>
#include <c10/core/ScalarType.h>
#include <c10/core/SymInt.h>
#include <c10/core/TensorImpl.h>
#include <c10/util/ArrayRef.h>

#include <cstdint>
#include <optional>

namespace at_mira {
namespace native {

// The device-native ATen entry points of the runtime: allocation, views, resizing, copies and
// the scalar read. The dispatcher reaches them through the registered wrappers.
struct NYXNativeFunctions {
  // Factories.
  static at::Tensor empty(c10::IntArrayRef size, std::optional<c10::ScalarType> dtype,
                          std::optional<c10::Layout> layout, std::optional<c10::Device> device,
                          std::optional<bool> pin_memory,
                          std::optional<c10::MemoryFormat> memory_format);
  static at::Tensor empty_strided(c10::IntArrayRef size, c10::IntArrayRef stride,
                                  std::optional<c10::ScalarType> dtype,
                                  std::optional<c10::Layout> layout,
                                  std::optional<c10::Device> device,
                                  std::optional<bool> pin_memory);

  // Views: new tensor objects over the same storage.
  static at::Tensor view(const at::Tensor& self, c10::IntArrayRef size);
  static at::Tensor _reshape_alias(const at::Tensor& self, c10::IntArrayRef sizes,
                                   c10::IntArrayRef strides);
  static at::Tensor unsqueeze(const at::Tensor& self, int64_t dim);
  static at::Tensor squeeze(const at::Tensor& self);
  static at::Tensor squeeze(const at::Tensor& self, int64_t dim);
  static at::Tensor as_strided(const at::Tensor& self, c10::IntArrayRef size,
                               c10::IntArrayRef stride, std::optional<int64_t> storage_offset);
  static const at::Tensor& as_strided__symint(const at::Tensor& self, c10::SymIntArrayRef size,
                                              c10::SymIntArrayRef stride,
                                              std::optional<c10::SymInt> storage_offset);
  static at::Tensor flatten_dense_tensors(c10::ArrayRef<at::Tensor> tensors);

  // Resizing.
  static const at::Tensor& resize_(const at::Tensor& self, c10::IntArrayRef size,
                                   std::optional<c10::MemoryFormat> memory_format);
  static const at::Tensor& resize_as_(const at::Tensor& self, const at::Tensor& the_template,
                                      std::optional<c10::MemoryFormat> memory_format);

  // Copies.
  static at::Tensor& copy_(at::Tensor& self, const at::Tensor& src, bool non_blocking);
  static at::Tensor _copy_from_and_resize(const at::Tensor& self, const at::Tensor& dst);

  // Scalars.
  static c10::Scalar _local_scalar_dense(const at::Tensor& self);

  // Whether `Tensor.data = from` (and so Module.to) may move `from`'s data into self's object.
  static bool _has_compatible_shallow_copy_type(const at::Tensor& self, const at::Tensor& from);
};

// Sets the geometry of `self` and grows its storage when the geometry needs more bytes; the
// storage never shrinks. Returns `self`.
c10::TensorImpl* resize_impl(c10::TensorImpl* self, c10::IntArrayRef size,
                             std::optional<c10::IntArrayRef> stride);

}  // namespace native
}  // namespace at_mira
