/*
 * Builds the storages behind PrivateUse1 tensors: the factory takes a byte count and an optional
 * data pointer, gets memory when the pointer is null, and moves its ownership into a new
 * reference-counted storage.
 */
#include "core/mira_storage_impl.h"

#include <utility>

#include "core/mira/mira_caching_allocator.h"

namespace torch {
namespace mira {

MiraStorageImpl::MiraStorageImpl(use_byte_size_t use_byte_size, size_t size_bytes,
                                 c10::DataPtr data_ptr, c10::Allocator* allocator, bool resizable)
    : c10::StorageImpl(use_byte_size, size_bytes, std::move(data_ptr), allocator, resizable) {}

c10::intrusive_ptr<c10::StorageImpl> make_storage_impl(c10::StorageImpl::use_byte_size_t,
                                                       c10::SymInt size_bytes,
                                                       c10::DataPtr data_ptr,
                                                       c10::Allocator* allocator, bool resizable) {
  // expect_int raises on a symbolic size, so only a concrete byte count gets past this line.
  const auto nbytes = static_cast<size_t>(size_bytes.expect_int());
  if (data_ptr.get() == nullptr) {
    // An allocator given by the caller wins; the caching allocator steps in only for null.
    c10::Allocator* source = allocator != nullptr ? allocator : c10::mira::CachingAllocator::get();
    data_ptr = source->allocate(nbytes);
  }
  return c10::make_intrusive<MiraStorageImpl>(c10::StorageImpl::use_byte_size_t(), nbytes,
                                              std::move(data_ptr), allocator, resizable);
}

MiraStorageImpl* get_mira_storage_impl(c10::StorageImpl* storage) {
  return static_cast<MiraStorageImpl*>(storage);
}

}  // namespace mira
}  // namespace torch
