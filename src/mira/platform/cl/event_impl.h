#pragma once

#include <CL/opencl.hpp>
#include <vector>

#include "mira/event.h"

namespace mira {
namespace cl {

// The OpenCL backend's wait list; each element holds one reference to its event.
using ClEventVector = std::vector<::cl::Event>;

// The event of one enqueued command behind a mira::Event; null when nothing was enqueued.
class EventImpl : public IEventImpl {
 public:
  EventImpl() = default;
  explicit EventImpl(const ::cl::Event& event) : event_(event) {}
  ~EventImpl() override = default;

  ::cl::Event event_;
};

inline const ::cl::Event kNullEvent;

// The OpenCL event behind an event of the OpenCL queue, as a new reference. An empty handle or
// another backend's event is refused with std::invalid_argument.
::cl::Event ToClEvent(const Event& event);

// The wait list for `events`, in order. Null events stand for work that enqueued nothing, so
// there is nothing to wait for and they are left out (OpenCL refuses them in a wait list).
ClEventVector ToClEventVector(const std::vector<Event>& events);

// The count and the array that OpenCL takes for a wait list (a null array when it is empty).
inline cl_uint WaitCount(const ClEventVector& wait) { return static_cast<cl_uint>(wait.size()); }
inline const cl_event* WaitData(const ClEventVector& wait) {
  // ::cl::Event holds only its cl_event, so the vector is an array of cl_event.
  static_assert(sizeof(::cl::Event) == sizeof(cl_event), "cl::Event must wrap a bare cl_event");
  return wait.empty() ? nullptr : reinterpret_cast<const cl_event*>(wait.data());
}

}  // namespace cl
}  // namespace mira
