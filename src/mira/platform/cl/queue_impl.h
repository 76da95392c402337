#pragma once

#include <CL/opencl.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "mira/platform/cl/event_impl.h"
#include "mira/queue.h"

namespace mira {

// A snapshot of one environment variable, taken when it is made.
struct EnvVar {
  explicit EnvVar(const std::string& name);
  // Set to "1" or "true" ("True", "TRUE"): a switch that is on.
  bool IsTrue() const;

  std::string name_;
  bool exists_ = false;
  std::string value_;
};

namespace cl {

class KernelImpl;
class ScratchPool;
class SessionImpl;

// One in-order OpenCL command queue of a session. Besides the interface, every operation that
// enqueues has a form with an explicit OpenCL wait list that answers the bare OpenCL event; the
// kernels' BeforeEnqueue hooks use those. Work of zero bytes or zero work-items enqueues nothing.
class QueueImpl : public IQueueImpl, public std::enable_shared_from_this<QueueImpl> {
 public:
  // Creates its own queue on the session's context and device.
  explicit QueueImpl(std::weak_ptr<SessionImpl> session);
  // Wraps an outside queue, which it retains.
  QueueImpl(std::weak_ptr<SessionImpl> session, cl_command_queue queue);
  ~QueueImpl() override;

  Kernel CreateKernelImpl(const std::string& name, FunctionParameters& params) override;

  Event Enqueue(const Kernel& kernel) override;
  Event Enqueue(const Kernel& kernel, const std::vector<Event>& wait_list) override;
  ::cl::Event Enqueue(const Kernel& kernel, const ClEventVector& wait);

  Event CopyDeviceToHost(void* dst, const Buffer& src, int64_t bytes) override;
  Event CopyHostToDevice(Buffer dst, const void* src, int64_t bytes) override;
  Event CopyDeviceToDevice(Buffer dst, const Buffer& src, int64_t bytes) override;
  Event FillBuffer(Buffer dst, const void* pattern, size_t pattern_size, int64_t offset,
                   int64_t size) override;
  ::cl::Event CopyDeviceToHost(void* dst, const Buffer& src, int64_t bytes,
                               const ClEventVector& wait);
  ::cl::Event CopyHostToDevice(Buffer dst, const void* src, int64_t bytes,
                               const ClEventVector& wait);
  ::cl::Event CopyDeviceToDevice(Buffer dst, const Buffer& src, int64_t bytes,
                                 const ClEventVector& wait);
  ::cl::Event FillBuffer(Buffer dst, const void* pattern, size_t pattern_size, int64_t offset,
                         int64_t size, const ClEventVector& wait);

  // Both report a failing wait with std::runtime_error.
  void Wait() const override;
  void WaitFor(const std::vector<Event>& events) const override;
  void WaitFor(const ClEventVector& events) const;

  const std::string& GetPlatform() const override;
  std::string ExplainForeign(const Buffer& buffer) const override;

  // Waits for the event and reads its start and end times.
  void ProfileEvent(const ::cl::Event& event) const;

  const ::cl::CommandQueue& queue() const { return queue_; }
  // The scratch pool of the OpenCL queue, which the kernels it makes borrow from (null for a
  // wrapper of no queue).
  const std::shared_ptr<ScratchPool>& scratch_pool() const { return scratch_; }

 private:
  // Enqueue's work once the kernel is checked: its BeforeEnqueue, units and AfterEnqueue.
  ::cl::Event EnqueueUnits(KernelImpl& impl, const ClEventVector& wait);

  // What an operation that enqueues nothing answers: an event that completes with `wait`.
  ::cl::Event NoWork(const ClEventVector& wait);

  bool profiling_ = false;
  // Made by this queue, not wrapped: finished when released and at process exit.
  bool owned_ = false;
  std::weak_ptr<SessionImpl> session_;
  ::cl::CommandQueue queue_;
  // Platform layer: the queue's device and its local memory, against which launches are checked.
  cl_device_id device_ = nullptr;
  // The context whose memory objects and kernels the queue can use.
  cl_context context_ = nullptr;
  uint64_t local_mem_size_ = 0;
  // Tail-guarded launches take their work-group sizes from the CPU policy (CpuGroupSize).
  bool cpu_device_ = false;
  std::shared_ptr<ScratchPool> scratch_;
};

}  // namespace cl
}  // namespace mira
