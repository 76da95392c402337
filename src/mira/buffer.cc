#include "mira/buffer.h"

#include <stdexcept>

namespace mira {
namespace {
const IBufferImpl& Checked(const std::shared_ptr<IBufferImpl>& impl, const char* op) {
  if (!impl) throw std::invalid_argument(std::string(op) + " fail, the buffer is empty!");
  return *impl;
}
}  // namespace

int64_t Buffer::size() const { return Checked(impl_, "Buffer size").size(); }

void* Buffer::UnsafeGetPtr() const { return Checked(impl_, "Buffer UnsafeGetPtr").UnsafeGetPtr(); }

Buffer Buffer::View(int64_t size, int64_t offset, uint64_t flags) const {
  return Buffer(Checked(impl_, "Buffer View").View(size, offset, flags));
}

}  // namespace mira
