/*
 * Wraps a backend's event object in a copyable shared handle; a default-made Event holds none.
 */
#pragma once

#include <memory>
#include <utility>

namespace mira {

class IEventImpl {
 public:
  virtual ~IEventImpl() {}
};

// Handle sharing one backend event (an enqueued command).
class Event {
 public:
  Event() = default;
  explicit Event(std::shared_ptr<IEventImpl> impl) : impl_(std::move(impl)) {}
  const std::shared_ptr<IEventImpl>& impl() const { return impl_; }

 private:
  std::shared_ptr<IEventImpl> impl_;
};

template <typename EventImplT, typename... Args>
Event MakeEvent(Args&&... args) {
  // EventImplT must derive publicly from IEventImpl for this pointer conversion to compile.
  return Event(std::make_shared<EventImplT>(std::forward<Args>(args)...));
}

}  // namespace mira
