/*
 * Forwards Buffer's calls to the shared backend object, turning a call on an empty handle into an
 * exception that names the operation. It also holds the range check for views and the test for a
 * common starting byte.
 */
#include "mira/buffer.h"

#include <stdexcept>
#include <string>

namespace mira {
namespace {
const IBufferImpl& Checked(const std::shared_ptr<IBufferImpl>& impl, const char* op) {
  if (!impl) throw std::invalid_argument(std::string(op) + " fail, the buffer is empty!");
  return *impl;
}
}  // namespace

namespace detail {

void CheckViewRange(const char* backend, int64_t total, int64_t size, int64_t offset) {
  const std::string fail = std::string("Create ") + backend + " view fail, ";
  // A negative offset or size would reach outside the storage as surely as a long one.
  if (offset < 0 || size < 0) {
    throw std::invalid_argument(fail + "negative offset or size: " + std::to_string(offset) + ", " +
                                std::to_string(size));
  }
  int64_t end = 0;
  // The sum is tested for overflow before it is compared. With a total of 16, offset 8 and size 8
  // pass, size 9 throws, and an empty view at offset 16 is allowed.
  if (__builtin_add_overflow(offset, size, &end) || end > total) {
    throw std::invalid_argument(fail + "the offset + size > total size: " + std::to_string(offset) +
                                " + " + std::to_string(size) + " > " + std::to_string(total));
  }
}

}  // namespace detail

int64_t Buffer::size() const { return Checked(impl_, "Buffer size").size(); }

void* Buffer::UnsafeGetPtr() const { return Checked(impl_, "Buffer UnsafeGetPtr").UnsafeGetPtr(); }

bool SameFirstByte(const Buffer& a, const Buffer& b) {
  // Two empty handles compare equal with ==, yet they share no byte.
  if (a.IsEmpty() || b.IsEmpty()) return false;
  return a == b || (a.impl()->root() == b.impl()->root() &&
                    a.impl()->root_offset() == b.impl()->root_offset());
}

Buffer Buffer::View(int64_t size, int64_t offset, uint64_t flags) const {
  return Buffer(Checked(impl_, "Buffer View").View(size, offset, flags));
}

}  // namespace mira
