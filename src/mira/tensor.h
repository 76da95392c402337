#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "mira/array_ref.h"
#include "mira/buffer.h"
#include "mira/tensor_option.h"
#include "mira/type_signature.h"

namespace mira {

// Sizes, element strides and type, over a shared storage buffer at a byte offset.
class TensorImpl {
 public:
  TensorImpl(const TensorOption& option, const Buffer& storage, long storage_offset);

  TensorImpl& set_storage_offset(long offset);
  TensorImpl& set_sizes_and_strides(IntArrayRef sizes, IntArrayRef strides);
  // Replaces offset, sizes and strides at once; refuses a view that reaches outside its storage.
  TensorImpl& set_view(IntArrayRef sizes, IntArrayRef strides, long offset);

  TensorOption option_;
  Buffer storage_;
  int64_t storage_offset_ = 0;
  bool is_contiguous_ = true;
};

// A strided view over a device buffer. View operations change the description, never the data;
// the forms ending in an underscore change the shared implementation in place.
class Tensor {
 public:
  Tensor() = default;
  Tensor(const TensorOption& option, const Buffer& storage, long storage_offset);

  const TensorOption& option() const { return Impl().option_; }
  std::vector<long> strides_in_bytes() const { return Impl().option_.GetStrideInBytes(); }
  const Buffer& storage() const { return Impl().storage_; }
  Buffer& storage() { return Impl().storage_; }
  long storage_offset() const { return Impl().storage_offset_; }
  bool is_contiguous() const { return Impl().is_contiguous_; }
  bool defined() const;
  long size(long dim) const;

  Tensor& Reshape_(IntArrayRef sizes);
  Tensor& AsStrided_(IntArrayRef sizes, IntArrayRef strides, long storage_offset);
  Tensor& Transpose_(IntArrayRef order);
  Tensor& BroadcastTo_(IntArrayRef sizes);
  Tensor& Slice_(IntArrayRef starts, IntArrayRef ends,
                 std::optional<IntArrayRef> steps = std::nullopt);

  Tensor Reshape(IntArrayRef sizes) const { return Fresh().Reshape_(sizes); }
  Tensor AsStrided(IntArrayRef sizes, IntArrayRef strides, long storage_offset) const {
    return Fresh().AsStrided_(sizes, strides, storage_offset);
  }
  Tensor Transpose(IntArrayRef order) const { return Fresh().Transpose_(order); }
  Tensor BroadcastTo(IntArrayRef sizes) const { return Fresh().BroadcastTo_(sizes); }
  Tensor Slice(IntArrayRef starts, IntArrayRef ends,
               std::optional<IntArrayRef> steps = std::nullopt) const {
    return Fresh().Slice_(starts, ends, steps);
  }
  std::vector<Tensor> Split(IntArrayRef split_sizes, long dim) const;

  const std::shared_ptr<TensorImpl>& impl() const { return impl_; }

 private:
  // The shared implementation; every access through an empty handle is refused.
  TensorImpl& Impl() const {
    if (impl_ == nullptr) ThrowEmpty();
    return *impl_;
  }
  [[noreturn]] static void ThrowEmpty();

  // A new implementation with this tensor's option, storage and offset.
  Tensor Fresh() const { return Tensor(option(), storage(), storage_offset()); }

  std::shared_ptr<TensorImpl> impl_;
};

template <>
struct TypeSignature<Tensor> {
  static constexpr const char* kStr = "Tensor";
};

}  // namespace mira
