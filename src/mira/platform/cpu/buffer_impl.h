#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "mira/buffer.h"

namespace mira {
namespace cpu {

// Host bytes behind a CPU buffer: an owning block or a window into one.
class IStorage {
 public:
  virtual ~IStorage() = default;
  virtual int64_t size() const = 0;
  virtual const void* data() const = 0;
  virtual void* data() = 0;
  // `size` bytes starting `offset` bytes into this store; the caller keeps them inside it.
  virtual std::shared_ptr<IStorage> View(int64_t offset, int64_t size) = 0;
  // The owning storage and the byte where this one starts in it.
  virtual const void* root() const = 0;
  virtual int64_t root_offset() const = 0;
};

// Owns a zero-filled byte block. Always held by a shared pointer, which its views share.
class Storage : public IStorage, public std::enable_shared_from_this<Storage> {
 public:
  explicit Storage(int64_t size);
  int64_t size() const override { return static_cast<int64_t>(data_.size()); }
  const void* data() const override { return data_.empty() ? nullptr : data_.data(); }
  void* data() override { return data_.empty() ? nullptr : data_.data(); }
  std::shared_ptr<IStorage> View(int64_t offset, int64_t size) override;
  const void* root() const override { return this; }
  int64_t root_offset() const override { return 0; }

 private:
  std::vector<uint8_t> data_;
};

// A window into an owning storage, which it keeps alive. Views of views point at the owner.
class StorageView : public IStorage {
 public:
  StorageView(std::shared_ptr<Storage> parent, int64_t offset, int64_t size)
      : parent_(std::move(parent)), offset_(offset), size_(size) {}
  int64_t size() const override { return size_; }
  const void* data() const override;
  void* data() override;
  std::shared_ptr<IStorage> View(int64_t offset, int64_t size) override;
  const void* root() const override { return parent_.get(); }
  int64_t root_offset() const override { return offset_; }

 private:
  std::shared_ptr<Storage> parent_;
  int64_t offset_;
  int64_t size_;
};

// A CPU buffer: plain host memory. It keeps no reference to the session that made it.
class BufferImpl : public IBufferImpl {
 public:
  // `size` zero bytes, then a copy of `size` bytes from `host` when it is given.
  BufferImpl(MemoryFlags flags, int64_t size, void* host);
  explicit BufferImpl(std::shared_ptr<IStorage> storage) : storage_(std::move(storage)) {}
  ~BufferImpl() override = default;

  int64_t size() const override { return storage_->size(); }
  void* UnsafeGetPtr() const override { return storage_->data(); }
  std::shared_ptr<IBufferImpl> View(int64_t size, int64_t offset, uint64_t flags) const override;
  const void* root() const override { return storage_->root(); }
  int64_t root_offset() const override { return storage_->root_offset(); }

 private:
  std::shared_ptr<IStorage> storage_;
};

}  // namespace cpu
}  // namespace mira
