/*
 * Turns kernel launches, copies, fills and waits into OpenCL calls on one command queue, which the
 * object either made or wraps. A launch passes from the public Enqueue forms to the one with a
 * bare wait list, which checks the kernel and tracks its scratch buffers, and on to EnqueueUnits,
 * which chains the kernel's units by events. New commands are reported through Enqueued. Copies to
 * or from the host and the wait methods first call ReleaseHeldLaunches, since a launch may be held
 * behind a gate event. The session is held weakly, so code that needs it must lock it and handle
 * its absence.
 */
#include "mira/platform/cl/queue_impl.h"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include "mira/platform/cl/buffer_commands.h"
#include "mira/platform/cl/buffer_impl.h"
#include "mira/platform/cl/kernel_impl.h"
#include "mira/platform/cl/module.h"
#include "mira/platform/cl/platform_layer.h"
#include "mira/platform/cl/scratch_pool.h"
#include "mira/platform/cl/session_impl.h"
#include "mira/platform/cl/util.h"
#include "mira/util.h"

namespace mira {

// An unset variable leaves exists_ false, which keeps it apart from one set to an empty text. The
// value is copied because a later change of the environment may overwrite what getenv returned.
EnvVar::EnvVar(const std::string& name) : name_(name) {
  const char* value = std::getenv(name.c_str());
  exists_ = value != nullptr;
  if (value != nullptr) value_ = value;
}

bool EnvVar::IsTrue() const {
  return exists_ && (value_ == "1" || value_ == "true" || value_ == "True" || value_ == "TRUE");
}

namespace cl {
namespace {

void ThrowOnFailure(cl_int status, const char* what) {
  if (status != CL_SUCCESS) throw std::runtime_error(MakeMessage(what + StrErrcode(status)));
}

// For this backend the untyped pointer is the cl_mem handle itself, so a buffer of another backend
// must not get here; ExplainForeign tells them apart.
cl_mem MemOf(const Buffer& buffer) { return static_cast<cl_mem>(buffer.UnsafeGetPtr()); }

}  // namespace

QueueImpl::QueueImpl(std::weak_ptr<SessionImpl> session)
    : profiling_(EnvVar("MIRA_PROFILING").IsTrue()), session_(std::move(session)) {
  // Pins the session for the length of the constructor. Device, context and limits are copied
  // below, because later the session may be gone while the queue is still in use.
  std::shared_ptr<SessionImpl> owner = session_.lock();
  if (owner == nullptr) throw std::runtime_error("Null session error.");
  // A list of name and value pairs that ends with a zero. Profiling has to be chosen here, as
  // ProfileEvent can read times only from a queue created with it.
  cl_queue_properties properties[] = {
      CL_QUEUE_PROPERTIES,
      static_cast<cl_queue_properties>(profiling_ ? CL_QUEUE_PROFILING_ENABLE : 0), 0};
  cl_int status = CL_SUCCESS;
  // The wrapper takes over the reference that the create call returns, so there is no extra retain
  // to balance.
  queue_ = ::cl::CommandQueue(
      clCreateCommandQueueWithProperties(owner->context_(), owner->device_(), properties, &status));
  ThrowOnFailure(status, "Create CL command queue fail, reason :");
  device_ = owner->device_();
  context_ = owner->context_();
  local_mem_size_ = owner->device_.getInfo<CL_DEVICE_LOCAL_MEM_SIZE>();
  cpu_device_ = owner->cpu_device_;
  // Set only after creation has succeeded; the destructor finishes just the queues marked here.
  owned_ = true;
  scratch_ = ScratchPool::For(queue_());
  FinishAtExit(queue_());
  WatchLaunches(queue_());
}

QueueImpl::QueueImpl(std::weak_ptr<SessionImpl> session, cl_command_queue queue)
    : profiling_(EnvVar("MIRA_PROFILING").IsTrue()),
      session_(std::move(session)),
      queue_(queue, /*retainObject=*/true) {
  // A null queue is accepted and leaves the device, context and scratch pool null. For a real one
  // these come from the queue itself, not from the session, as it may have been made elsewhere.
  if (queue != nullptr) {
    queue_.getInfo(CL_QUEUE_DEVICE, &device_);
    queue_.getInfo(CL_QUEUE_CONTEXT, &context_);
    cl_ulong local_mem = 0;
    clGetDeviceInfo(device_, CL_DEVICE_LOCAL_MEM_SIZE, sizeof(local_mem), &local_mem, nullptr);
    local_mem_size_ = local_mem;
    cl_device_type type = 0;
    clGetDeviceInfo(device_, CL_DEVICE_TYPE, sizeof(type), &type, nullptr);
    cpu_device_ = (type & CL_DEVICE_TYPE_CPU) != 0;
    scratch_ = ScratchPool::For(queue);
    WatchLaunches(queue);
  }
}

QueueImpl::~QueueImpl() {
  if (queue_() == nullptr) return;
  // Launch tracking was started for owned and wrapped queues alike, so it ends for both, before
  // the early return for wrapped ones.
  ForgetLaunches(queue_());
  // A wrapped queue stays with its owner. An owned one is no longer finished at exit: its work
  // must be done before it goes.
  if (!owned_) return;
  ForgetAtExit(queue_());
  clFinish(queue_());
}

// Looks the name up among the registered kernels and has the entry build a kernel from `params`.
// Verify comes before Compile, so rejected parameters cost no compilation, and the scratch pool is
// set before Compile so that it is in place while the kernel compiles.
Kernel QueueImpl::CreateKernelImpl(const std::string& name, FunctionParameters& params) {
  std::shared_ptr<SessionImpl> session = session_.lock();
  if (session == nullptr) throw std::runtime_error("CL session has been expired!");
  const auto& kernels = ClModule::singleton().kernels();
  auto it = kernels.find(name);
  if (it == kernels.end()) throw std::runtime_error("CL not support kernel: " + name);
  std::shared_ptr<KernelImpl> kernel = it->second->Call(params);
  if (!kernel->Verify()) throw std::runtime_error("CL kernel '" + name + "' verify fail.");
  kernel->SetScratchPool(scratch_);
  kernel->Compile(session);
  return Kernel(kernel);
}

Event QueueImpl::Enqueue(const Kernel& kernel) {
  return MakeEvent<EventImpl>(Enqueue(kernel, ClEventVector()));
}

Event QueueImpl::Enqueue(const Kernel& kernel, const std::vector<Event>& wait_list) {
  return MakeEvent<EventImpl>(Enqueue(kernel, ToClEventVector(wait_list)));
}

::cl::Event QueueImpl::Enqueue(const Kernel& kernel, const ClEventVector& wait) {
  // The checks run from cheap to specific and all come before the first OpenCL enqueue, so a
  // refused kernel leaves nothing behind on the queue.
  if (kernel.impl() == nullptr) throw std::invalid_argument("Enqueue fail, the kernel is empty!");
  auto impl = std::dynamic_pointer_cast<KernelImpl>(kernel.impl());
  if (impl == nullptr) {
    throw std::invalid_argument("Enqueue kernel " + kernel.impl()->name() +
                                " fail, it was made by another backend's queue, not an OpenCL one");
  }
  if (impl->sub_kernels().empty()) {
    throw std::runtime_error("Enqueue invalid CL kernel, please compile it first!");
  }
  // A unit without a kernel object, or whose context can't be queried, passes this check; only a
  // context known to differ is refused.
  for (const std::shared_ptr<KernelUnit>& unit : impl->sub_kernels()) {
    cl_context context = nullptr;
    if (unit->kernel_() != nullptr &&
        clGetKernelInfo(unit->kernel_(), CL_KERNEL_CONTEXT, sizeof(context), &context, nullptr) ==
            CL_SUCCESS &&
        context != context_) {
      throw std::invalid_argument("Enqueue kernel " + impl->name() +
                                  " fail, it was made for another OpenCL context than the queue's");
    }
  }
  // A copy, because the scratch buffers' last commands are appended to it where this queue does
  // not already run after them.
  ClEventVector after = wait;
  impl->AddScratchWaits(queue_(), after);
  ::cl::Event last;
  try {
    last = EnqueueUnits(*impl, after);
  } catch (...) {
    // Some units may have been enqueued before the throw, and their events are lost here. The
    // scratch buffers must not go to another kernel as if they were free, so they are given up.
    impl->AbandonScratch();
    throw;
  }
  impl->ScratchUsed(queue_(), last);
  return last;
}

::cl::Event QueueImpl::EnqueueUnits(KernelImpl& impl, const ClEventVector& wait) {
  std::shared_ptr<SessionImpl> session = session_.lock();
  // The lower of the device's and the session's limit applies: with 65536 bytes on the device and
  // 32768 in the session, launches are checked against 32768. Once the session is gone, the
  // device's limit alone counts.
  uint64_t local_mem_limit = local_mem_size_;
  if (session != nullptr) local_mem_limit = std::min(local_mem_limit, session->local_mem_size_);

  // `current` is what the next command has to wait for. It starts as the hook's answer and, after
  // a launch, shrinks to that launch's event, so the units run one after another even on an
  // out-of-order queue.
  ClEventVector current = impl.BeforeEnqueue(shared_from_this(), wait);
  bool enqueued = false;
  for (const std::shared_ptr<KernelUnit>& unit : impl.sub_kernels()) {
    ::cl::NDRange global = unit->global_;
    ::cl::NDRange local = unit->local_;
    // A skipped unit leaves `current` as it is. If the second of three units is empty, the third
    // waits for the first.
    if (HasNoWorkItems(global.dimensions(), global.get())) continue;
    if (cpu_device_ && unit->tail_guarded_ && local.dimensions() == 0) {
      // The copy gives `local` the same number of dimensions as `global`; the sizes themselves are
      // then worked out by CpuGuardedRange. A local size the unit already has is kept.
      local = global;
      CpuGuardedRange(unit->guarded_items_, global.dimensions(), global.get(), local.get());
    }
    CheckLocalMemory(unit->kernel_(), device_, local_mem_limit, unit->name_);
    // The gate is asked for just before the first real launch. Later units need none, because they
    // wait for that launch through the event chain.
    if (!enqueued) {
      if (cl_event gate = HoldLaunch(queue_())) current.push_back(::cl::Event(gate));
    }
    cl_event event = nullptr;
    // A null local size leaves the choice of work-group size to OpenCL.
    cl_int status = clEnqueueNDRangeKernel(
        queue_(), unit->kernel_(), static_cast<cl_uint>(global.dimensions()), nullptr, global.get(),
        local.dimensions() > 0 ? local.get() : nullptr, WaitCount(current), WaitData(current),
        &event);
    if (status != CL_SUCCESS) {
      throw std::runtime_error(
          MakeMessage("CL enqueue kernel " + unit->name_ + " fail, reason :" + StrErrcode(status)));
    }
    Enqueued(queue_(), event);
    current.assign(1, ::cl::Event(event));
    enqueued = true;
    // Waits for this unit before the next is enqueued, so profiling makes the units run in step
    // with the host.
    if (profiling_) ProfileEvent(current.front());
  }
  // Only one event can be answered, so several waits are merged by a marker: with three events and
  // no launch, the marker completes after all three. After a launch there is just one event
  // already.
  if (!enqueued && current.size() > 1) current.assign(1, NoWork(current));
  current = impl.AfterEnqueue(shared_from_this(), current);
  return current.empty() ? kNullEvent : current.front();
}

::cl::Event QueueImpl::NoWork(const ClEventVector& wait) {
  // An empty list must be caught here: a marker without a wait list would wait for everything
  // queued before it. A single event already says all there is to say, so a marker is needed only
  // from two on.
  if (wait.empty()) return kNullEvent;
  if (wait.size() == 1) return wait.front();
  cl_event event = nullptr;
  ThrowOnFailure(clEnqueueMarkerWithWaitList(queue_(), WaitCount(wait), WaitData(wait), &event),
                 "CL enqueue marker fail, reason :");
  Enqueued(queue_(), event);
  return ::cl::Event(event);
}

Event QueueImpl::CopyDeviceToHost(void* dst, const Buffer& src, int64_t bytes) {
  return MakeEvent<EventImpl>(CopyDeviceToHost(dst, src, bytes, ClEventVector()));
}

Event QueueImpl::CopyHostToDevice(Buffer dst, const void* src, int64_t bytes) {
  return MakeEvent<EventImpl>(CopyHostToDevice(std::move(dst), src, bytes, ClEventVector()));
}

Event QueueImpl::CopyDeviceToDevice(Buffer dst, const Buffer& src, int64_t bytes) {
  return MakeEvent<EventImpl>(CopyDeviceToDevice(std::move(dst), src, bytes, ClEventVector()));
}

Event QueueImpl::FillBuffer(Buffer dst, const void* pattern, size_t pattern_size, int64_t offset,
                            int64_t size) {
  return MakeEvent<EventImpl>(
      FillBuffer(std::move(dst), pattern, pattern_size, offset, size, ClEventVector()));
}

::cl::Event QueueImpl::CopyDeviceToHost(void* dst, const Buffer& src, int64_t bytes,
                                        const ClEventVector& wait) {
  if (bytes == 0) return NoWork(wait);
  // The read below blocks. If it depended on a launch still held behind its gate, the host would
  // wait for work that can't start.
  ReleaseHeldLaunches();
  cl_event event = nullptr;
  ThrowOnFailure(clEnqueueReadBuffer(queue_(), MemOf(src), CL_TRUE, 0, static_cast<size_t>(bytes),
                                     dst, WaitCount(wait), WaitData(wait), &event),
                 "CL copy device buffer to host fail, reason :");
  Enqueued(queue_(), event);
  return ::cl::Event(event);
}

::cl::Event QueueImpl::CopyHostToDevice(Buffer dst, const void* src, int64_t bytes,
                                        const ClEventVector& wait) {
  if (bytes == 0) return NoWork(wait);
  // This write blocks as well, so held launches must go first; in return the caller may reuse
  // `src` as soon as the call returns.
  ReleaseHeldLaunches();
  cl_event event = nullptr;
  ThrowOnFailure(clEnqueueWriteBuffer(queue_(), MemOf(dst), CL_TRUE, 0, static_cast<size_t>(bytes),
                                      src, WaitCount(wait), WaitData(wait), &event),
                 "CL copy host buffer to device fail, reason :");
  Enqueued(queue_(), event);
  return ::cl::Event(event);
}

::cl::Event QueueImpl::CopyDeviceToDevice(Buffer dst, const Buffer& src, int64_t bytes,
                                          const ClEventVector& wait) {
  // Unlike the host copies, this does not block, so held launches can stay held.
  if (bytes == 0) return NoWork(wait);
  cl_event event = nullptr;
  ThrowOnFailure(
      EnqueueCopy(queue_(), MemOf(src), MemOf(dst), 0, 0, static_cast<size_t>(bytes),
                  WaitCount(wait), WaitData(wait), &event),
      "CL copy device buffer to device buffer fail, reason :");
  Enqueued(queue_(), event);
  return ::cl::Event(event);
}

::cl::Event QueueImpl::FillBuffer(Buffer dst, const void* pattern, size_t pattern_size,
                                  int64_t offset, int64_t size, const ClEventVector& wait) {
  // Offset and size are in bytes. Like the device copy, the fill is only queued, and the event
  // tells when it is done.
  if (size == 0) return NoWork(wait);
  cl_event event = nullptr;
  ThrowOnFailure(
      EnqueueFill(queue_(), MemOf(dst), pattern, pattern_size, static_cast<size_t>(offset),
                  static_cast<size_t>(size), WaitCount(wait), WaitData(wait), &event),
      "CL enqueue fill buffer fail, reason :");
  Enqueued(queue_(), event);
  return ::cl::Event(event);
}

void QueueImpl::Wait() const {
  ReleaseHeldLaunches();
  AwaitLatestLaunch(queue_());
  // The status is kept rather than thrown at once, so that Finished is told about the queue even
  // when the finish reports an error.
  const cl_int status = clFinish(queue_());
  Finished(queue_());
  ThrowOnFailure(status, "CL finish command queue fail, reason :");
}

void QueueImpl::WaitFor(const std::vector<Event>& events) const {
  WaitFor(ToClEventVector(events));
}

void QueueImpl::WaitFor(const ClEventVector& events) const {
  // Null events stand for work that enqueued nothing; OpenCL refuses them and an empty list.
  ClEventVector pending;
  for (const ::cl::Event& event : events) {
    if (event() != nullptr) pending.push_back(event);
  }
  if (pending.empty()) return;
  // The awaited events may hang on a held launch, so the gates open before the host blocks.
  ReleaseHeldLaunches();
  ThrowOnFailure(clWaitForEvents(WaitCount(pending), WaitData(pending)),
                 "CL wait for events fail, reason :");
}

const std::string& QueueImpl::GetPlatform() const {
  std::shared_ptr<SessionImpl> session = session_.lock();
  if (session == nullptr) throw std::runtime_error("CL session has been expired!");
  // The reference points into the session, and the lock above ends on return, so the string lasts
  // only as long as something else keeps the session alive.
  return session->platform_;
}

std::string QueueImpl::ExplainForeign(const Buffer& buffer) const {
  // The cast also fails for a buffer without an implementation, which therefore gets the first
  // answer. The texts are written to follow the buffer's name in a message; nothing is said when
  // the buffer fits this queue.
  const auto* impl = dynamic_cast<const BufferImpl*>(buffer.impl().get());
  if (impl == nullptr) return "is not an OpenCL buffer (it belongs to another backend)";
  if (impl->context() != context_) return "belongs to another OpenCL context than the queue's";
  return std::string();
}

void QueueImpl::ProfileEvent(const ::cl::Event& event) const {
  // The times exist only once the command has completed. On a queue without profiling enabled the
  // queries fail and this throws, which can happen with a wrapped queue.
  WaitFor(ClEventVector{event});
  cl_ulong start = 0;
  cl_ulong end = 0;
  ThrowOnFailure(event.getProfilingInfo(CL_PROFILING_COMMAND_START, &start),
                 "Get profiling start info fail, reason :");
  ThrowOnFailure(event.getProfilingInfo(CL_PROFILING_COMMAND_END, &end),
                 "Get profiling end info fail, reason :");
}

}  // namespace cl
}  // namespace mira
