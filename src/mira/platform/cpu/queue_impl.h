#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "mira/queue.h"

namespace mira {
namespace cpu {

class SessionImpl;

// Stands for work that has already finished.
class EventImpl : public IEventImpl {
 public:
  ~EventImpl() override = default;
};

// The CPU platform's queue: every operation does its work on the calling thread before it
// returns, so waiting never waits. It keeps only a weak reference to its session.
class QueueImpl : public IQueueImpl, public std::enable_shared_from_this<QueueImpl> {
 public:
  explicit QueueImpl(std::weak_ptr<SessionImpl> session);
  ~QueueImpl() override = default;

  Event Enqueue(const Kernel& kernel) override;
  Event Enqueue(const Kernel& kernel, const std::vector<Event>& wait_list) override;
  Event CopyDeviceToHost(void* dst, const Buffer& src, int64_t size) override;
  Event CopyHostToDevice(Buffer dst, const void* src, int64_t size) override;
  Event CopyDeviceToDevice(Buffer dst, const Buffer& src, int64_t size) override;
  Event FillBuffer(Buffer buffer, const void* pattern, size_t pattern_size, int64_t offset,
                   int64_t size) override;
  void Wait() const override {}
  void WaitFor(const std::vector<Event>& /*events*/) const override {}
  const std::string& GetPlatform() const override;
  std::string ExplainForeign(const Buffer& buffer) const override;
  Kernel CreateKernelImpl(const std::string& name, FunctionParameters& params) override;

 private:
  std::weak_ptr<SessionImpl> session_;
};

}  // namespace cpu
}  // namespace mira
