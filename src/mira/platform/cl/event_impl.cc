/*
 * Turns mira events into the OpenCL events behind them, singly or as a wait list that may be
 * shorter than its input.
 */
#include "mira/platform/cl/event_impl.h"

#include <memory>
#include <stdexcept>

namespace mira {
namespace cl {

::cl::Event ToClEvent(const Event& event) {
  auto impl = std::dynamic_pointer_cast<EventImpl>(event.impl());
  if (impl == nullptr) {
    throw std::invalid_argument("Convert to CL event fail, the event is not a CL event!");
  }
  return impl->event_;
}

ClEventVector ToClEventVector(const std::vector<Event>& events) {
  ClEventVector wait;
  wait.reserve(events.size());
  for (const Event& event : events) {
    ::cl::Event cl_event = ToClEvent(event);
    // The move hands over the reference that ToClEvent returned instead of taking another.
    if (cl_event() != nullptr) wait.push_back(std::move(cl_event));
  }
  return wait;
}

}  // namespace cl
}  // namespace mira
