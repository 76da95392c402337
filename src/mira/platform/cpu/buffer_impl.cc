/*
 * Allocates the host memory behind CPU buffers and cuts windows out of it without copying. A
 * window holds the owning block by shared pointer, so the bytes outlive the buffer they were cut
 * from.
 */
#include "mira/platform/cpu/buffer_impl.h"

#include <cstring>
#include <stdexcept>
#include <string>

namespace mira {
namespace cpu {

Storage::Storage(int64_t size) : data_(static_cast<size_t>(size), 0) {}

std::shared_ptr<IStorage> Storage::View(int64_t offset, int64_t size) {
  return std::make_shared<StorageView>(shared_from_this(), offset, size);
}

const void* StorageView::data() const {
  return static_cast<const uint8_t*>(static_cast<const IStorage&>(*parent_).data()) + offset_;
}

void* StorageView::data() { return static_cast<uint8_t*>(parent_->data()) + offset_; }

std::shared_ptr<IStorage> StorageView::View(int64_t offset, int64_t size) {
  // Offsets add up against the owner: a view at 8 inside a view at 16 starts at byte 24, so chains
  // never nest deeper than one level.
  return std::make_shared<StorageView>(parent_, offset_ + offset, size);
}

BufferImpl::BufferImpl(MemoryFlags /*flags*/, int64_t size, void* host) {
  if (size < 0)
    throw std::length_error("Create CPU buffer fail, negative size: " + std::to_string(size));
  storage_ = std::make_shared<Storage>(size);
  if (host != nullptr && size != 0) std::memmove(storage_->data(), host, static_cast<size_t>(size));
}

std::shared_ptr<IBufferImpl> BufferImpl::View(int64_t size, int64_t offset,
                                              uint64_t /*flags*/) const {
  // The storage's View takes its range unchecked, so this must come first.
  detail::CheckViewRange("CPU", storage_->size(), size, offset);
  return std::make_shared<BufferImpl>(storage_->View(offset, size));
}

}  // namespace cpu
}  // namespace mira
