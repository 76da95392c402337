/*
 * Shares one counted OpenCL event between threads, with a mutex around reading and swapping it.
 */
#include "core/mira/impl/mira_event.h"

namespace c10 {
namespace mira {
namespace impl {

MiraEvent::~MiraEvent() {
  if (marker_ != nullptr) clReleaseEvent(marker_);
}

cl_event MiraEvent::Acquire() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Retaining under the lock keeps a concurrent Replace from releasing the last reference between
  // the read and the retain.
  if (marker_ != nullptr) clRetainEvent(marker_);
  return marker_;
}

void MiraEvent::Replace(cl_event marker) {
  cl_event before = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    before = marker_;
    marker_ = marker;
  }
  if (before != nullptr) clReleaseEvent(before);
}

}  // namespace impl
}  // namespace mira
}  // namespace c10
