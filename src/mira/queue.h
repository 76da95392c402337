#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "mira/buffer.h"
#include "mira/event.h"
#include "mira/function_parameters.h"
#include "mira/kernel.h"

namespace mira {

class IQueueImpl {
 public:
  virtual ~IQueueImpl() = default;
  virtual Event Enqueue(const Kernel& kernel) = 0;
  virtual Event Enqueue(const Kernel& kernel, const std::vector<Event>& wait_list) = 0;
  virtual Event CopyDeviceToHost(void* dst, const Buffer& src, int64_t bytes) = 0;
  virtual Event CopyHostToDevice(Buffer dst, const void* src, int64_t bytes) = 0;
  virtual Event CopyDeviceToDevice(Buffer dst, const Buffer& src, int64_t bytes) = 0;
  virtual Event FillBuffer(Buffer dst, const void* pattern, size_t pattern_size, int64_t offset,
                           int64_t size) = 0;
  virtual void Wait() const = 0;
  virtual void WaitFor(const std::vector<Event>& events) const = 0;
  virtual const std::string& GetPlatform() const = 0;
  virtual Kernel CreateKernelImpl(const std::string& name, FunctionParameters& params) = 0;
  // Why `buffer` cannot take part in this queue's work (a buffer of another backend or context),
  // or an empty text when it can. A backend that cannot tell accepts every buffer.
  virtual std::string ExplainForeign(const Buffer& /*buffer*/) const { return std::string(); }

  // Packs references to the arguments with their type text and asks the backend for the kernel.
  template <typename... Args>
  Kernel CreateKernel(const std::string& name, Args&&... args) {
    FunctionParameters params(std::forward<Args>(args)...);
    return CreateKernelImpl(name, params);
  }
};

// Handle sharing one backend queue. Every call on an empty handle, and every buffer of another
// backend or context, is refused before the backend is reached.
class Queue {
 public:
  Queue() = default;
  explicit Queue(std::shared_ptr<IQueueImpl> impl) : impl_(std::move(impl)) {}
  Queue(const Queue&) = default;
  Queue(Queue&&) = default;
  Queue& operator=(const Queue&) = default;
  Queue& operator=(Queue&&) = default;

  Event Enqueue(const Kernel& kernel) const;
  Event Enqueue(const Kernel& kernel, const std::vector<Event>& wait_list) const;
  Event CopyDeviceToHost(void* dst, const Buffer& src, int64_t bytes) const;
  Event CopyHostToDevice(Buffer dst, const void* src, int64_t bytes) const;
  Event CopyDeviceToDevice(Buffer dst, const Buffer& src, int64_t bytes) const;
  Event FillBuffer(Buffer dst, const void* pattern, size_t pattern_size, int64_t offset,
                   int64_t size) const;
  void Wait() const { Checked("Wait").Wait(); }
  void WaitFor(const std::vector<Event>& events) const { Checked("WaitFor").WaitFor(events); }
  const std::string& GetPlatform() const { return Checked("GetPlatform").GetPlatform(); }

  // Creates the operator's kernel through its static Create and enqueues it.
  template <typename Op, typename... Args>
  Event Submit(Args&&... args) const {
    Kernel kernel = Op::Create(impl_, std::forward<Args>(args)...);
    return Enqueue(kernel);
  }

  const std::shared_ptr<IQueueImpl>& impl() const { return impl_; }

 private:
  // The backend queue; refuses `op` on an empty handle.
  IQueueImpl& Checked(const char* op) const;

  std::shared_ptr<IQueueImpl> impl_;
};

}  // namespace mira
