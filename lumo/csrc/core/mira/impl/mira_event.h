#pragma once

#include <CL/cl.h>

#include <mutex>

namespace c10 {
namespace mira {
namespace impl {

// What the framework's event handle points to: the marker of the event's latest record. The
// handle stays the same across records, so that a thread waiting on or querying the event while
// another records it again keeps a valid object: each user takes its own reference to the marker
// it uses (under the lock), and a record releases only the event's reference to the marker before.
class MiraEvent {
 public:
  // Takes over the caller's reference to `marker` (null: never recorded).
  explicit MiraEvent(cl_event marker = nullptr) : marker_(marker) {}
  MiraEvent(const MiraEvent&) = delete;
  MiraEvent& operator=(const MiraEvent&) = delete;
  ~MiraEvent();

  // The latest marker with one reference for the caller, or null when never recorded.
  cl_event Acquire() const;
  // Takes over the caller's reference to `marker`; releases the event's reference to the one
  // before.
  void Replace(cl_event marker);

 private:
  mutable std::mutex mutex_;
  cl_event marker_;
};

// One reference to an event's latest marker, released when it goes.
class HeldMarker {
 public:
  explicit HeldMarker(const void* event)
      : marker_(event == nullptr ? nullptr : static_cast<const MiraEvent*>(event)->Acquire()) {}
  HeldMarker(const HeldMarker&) = delete;
  HeldMarker& operator=(const HeldMarker&) = delete;
  ~HeldMarker() {
    if (marker_ != nullptr) clReleaseEvent(marker_);
  }

  cl_event get() const { return marker_; }

 private:
  cl_event marker_;
};

}  // namespace impl
}  // namespace mira
}  // namespace c10
