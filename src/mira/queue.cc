#include "mira/queue.h"

#include <stdexcept>

namespace mira {

Event Queue::CopyDeviceToHost(void* dst, const Buffer& src, int64_t bytes) const {
  if (dst == nullptr) {
    throw std::invalid_argument("Copy device to host fail, unexpected null dest buffer!");
  }
  if (src.IsEmpty()) {
    throw std::invalid_argument("Copy device to host fail, unexpected null src buffer!");
  }
  return impl_->CopyDeviceToHost(dst, src, bytes);
}

Event Queue::CopyHostToDevice(Buffer dst, const void* src, int64_t bytes) const {
  if (dst.IsEmpty()) {
    throw std::invalid_argument("Copy host to device fail, unexpected null dest buffer!");
  }
  if (src == nullptr) {
    throw std::invalid_argument("Copy host to device fail, unexpected null src buffer!");
  }
  return impl_->CopyHostToDevice(std::move(dst), src, bytes);
}

Event Queue::CopyDeviceToDevice(Buffer dst, const Buffer& src, int64_t bytes) const {
  if (dst.IsEmpty()) {
    throw std::invalid_argument("Copy device to device fail, unexpected null dest buffer!");
  }
  if (src.IsEmpty()) {
    throw std::invalid_argument("Copy device to device fail, unexpected null src buffer!");
  }
  return impl_->CopyDeviceToDevice(std::move(dst), src, bytes);
}

}  // namespace mira
