#pragma once

#include <c10/core/Allocator.h>
#include <c10/core/StorageImpl.h>
#include <c10/core/SymInt.h>
#include <c10/util/intrusive_ptr.h>

namespace torch {
namespace mira {

// Reserved for device-specific storage information.
struct MiraStorageDesc {};

// A "nyx" storage: its data pointer is the heap `::cl::Buffer` object that owns the storage's
// one OpenCL buffer.
struct MiraStorageImpl : public c10::StorageImpl {
  MiraStorageImpl(use_byte_size_t use_byte_size, size_t size_bytes, c10::DataPtr data_ptr,
                  c10::Allocator* allocator, bool resizable);
  ~MiraStorageImpl() override = default;

  MiraStorageDesc& get_desc() { return desc_; }
  const MiraStorageDesc& get_desc() const { return desc_; }

 private:
  MiraStorageDesc desc_;
};

// The storage factory of PrivateUse1; allocates through the device allocator when `data_ptr`
// is null.
c10::intrusive_ptr<c10::StorageImpl> make_storage_impl(c10::StorageImpl::use_byte_size_t,
                                                       c10::SymInt size_bytes,
                                                       c10::DataPtr data_ptr,
                                                       c10::Allocator* allocator, bool resizable);

// Unchecked: the caller knows the storage is a "nyx" storage.
MiraStorageImpl* get_mira_storage_impl(c10::StorageImpl* storage);

}  // namespace mira
}  // namespace torch
