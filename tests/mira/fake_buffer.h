/*
 * Implements the core's buffer interface on a shared host byte vector, so that a view aliases its
 * parent's bytes and keeps them alive.
 */
#pragma once

#include <memory>
#include <vector>

#include "mira/buffer.h"

namespace mira::testing {

// Host-memory buffer for tests of the core that need storage but no device.
class FakeBuffer : public IBufferImpl {
 public:
  explicit FakeBuffer(int64_t size) : data_(std::make_shared<std::vector<char>>(size)) {}
  FakeBuffer(std::shared_ptr<std::vector<char>> data, int64_t size, int64_t offset)
      : data_(std::move(data)), size_(size), offset_(offset) {}

  int64_t size() const override { return size_ < 0 ? static_cast<int64_t>(data_->size()) : size_; }
  void* UnsafeGetPtr() const override { return data_->data() + offset_; }
  // Offsets add up: a view at 4 of a view at 8 starts at byte 12. Callers keep the range inside
  // the vector.
  std::shared_ptr<IBufferImpl> View(int64_t size, int64_t offset, uint64_t) const override {
    return std::make_shared<FakeBuffer>(data_, size, offset_ + offset);
  }

 private:
  std::shared_ptr<std::vector<char>> data_;
  // Negative stands for the whole vector.
  int64_t size_ = -1;
  int64_t offset_ = 0;
};

inline Buffer MakeFakeBuffer(int64_t bytes) { return MakeBuffer<FakeBuffer>(bytes); }

}  // namespace mira::testing
