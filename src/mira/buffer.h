#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "mira/type_signature.h"

namespace mira {

// How kernels may use a new buffer or view, and what to do with a host block given at creation.
enum MemoryFlags : uint64_t {
  kDefault = 0,
  kWriteOnly = 1,
  kReadWrite = 2,
  kUseHostPtr = 4,
};

class IBufferImpl {
 public:
  virtual ~IBufferImpl() = default;
  virtual int64_t size() const = 0;
  virtual void* UnsafeGetPtr() const = 0;
  // A buffer of `size` bytes sharing this one's storage from byte `offset`. Size comes first.
  virtual std::shared_ptr<IBufferImpl> View(int64_t size, int64_t offset, uint64_t flags) const = 0;
  // The storage whose bytes this buffer shares, and the byte where this buffer starts in it: two
  // buffers share bytes only where they name one root.
  virtual const void* root() const { return this; }
  virtual int64_t root_offset() const { return 0; }
};

// Handle sharing one backend buffer object; an empty handle stands for an absent operand.
class Buffer {
 public:
  Buffer() = default;
  explicit Buffer(std::shared_ptr<IBufferImpl> impl) : impl_(std::move(impl)) {}

  int64_t size() const;
  void* UnsafeGetPtr() const;
  Buffer View(int64_t size, int64_t offset, uint64_t flags) const;

  bool IsEmpty() const { return impl_ == nullptr; }
  bool operator==(const Buffer& other) const { return impl_ == other.impl_; }
  bool operator!=(const Buffer& other) const { return impl_ != other.impl_; }

  const std::shared_ptr<IBufferImpl>& impl() const { return impl_; }

 private:
  std::shared_ptr<IBufferImpl> impl_;
};

// Whether two handles begin at the same byte of one storage (a buffer and a view from its start,
// two views from one offset, whatever their lengths). An operand check lets an output share an
// input's bytes only where both start there: a kernel that then works in place (skipping its
// copy of self into the output, or taking care of its vector tails) asks this, never whether
// the handles are equal.
bool SameFirstByte(const Buffer& a, const Buffer& b);

namespace detail {
// Refuses a view of `size` bytes from byte `offset` that does not lie inside a buffer of `total`
// bytes; `backend` opens the message.
void CheckViewRange(const char* backend, int64_t total, int64_t size, int64_t offset);
}  // namespace detail

template <typename BufferImplT, typename... Args>
Buffer MakeBuffer(Args&&... args) {
  return Buffer(std::make_shared<BufferImplT>(std::forward<Args>(args)...));
}

template <>
struct TypeSignature<Buffer> {
  static constexpr const char* kStr = "Buffer";
};
template <>
struct TypeSignature<MemoryFlags> {
  static constexpr const char* kStr = "MemoryFlags";
};

}  // namespace mira
