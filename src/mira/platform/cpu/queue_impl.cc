/*
 * Carries out kernels, copies and fills on the calling thread and returns an event once the work
 * is done. CreateKernelImpl finds a kernel's creator by name in the CPU module's registry and
 * binds the arguments; Enqueue later runs the result. A live session is needed to build the queue
 * and to create kernels, while copies, fills and enqueues do not consult it.
 */
#include "mira/platform/cpu/queue_impl.h"

#include <cstring>
#include <stdexcept>

#include "mira/platform/cpu/buffer_impl.h"
#include "mira/platform/cpu/kernel_impl.h"
#include "mira/platform/cpu/module.h"
#include "mira/platform/cpu/session_impl.h"
#include "mira/util.h"

namespace mira {
namespace cpu {
namespace {

// Host memory has no driver to refuse a copy past a buffer's end, so the bounds are checked here.
void CheckCopyRange(const char* op, const Buffer& buffer, const char* role, int64_t size) {
  // A size equal to the buffer's fits. A negative one must stop here, because the later cast to
  // size_t would turn it into a huge count.
  if (size < 0 || size > buffer.size()) {
    throw std::invalid_argument(MakeMessage(op, " fail, ", size, " bytes do not fit the ", role,
                                            " buffer of ", buffer.size(), " bytes"));
  }
}

Event Done() { return MakeEvent<EventImpl>(); }

}  // namespace

QueueImpl::QueueImpl(std::weak_ptr<SessionImpl> session) : session_(std::move(session)) {
  if (session_.lock() == nullptr) throw std::invalid_argument("Null session error.");
}

Event QueueImpl::Enqueue(const Kernel& kernel) {
  if (kernel.impl() == nullptr) throw std::invalid_argument("Enqueue fail, the kernel is empty!");
  // Run is reached through the CPU's own kernel base, so a kernel made by another backend fails
  // this cast and is refused by name.
  auto impl = std::dynamic_pointer_cast<KernelImpl>(kernel.impl());
  if (impl == nullptr) {
    throw std::invalid_argument("Enqueue kernel " + kernel.impl()->name() +
                                " fail, it was made by another backend's queue, not a CPU one");
  }
  // An exception thrown by the kernel passes straight to the caller, and no event is made.
  impl->Run();
  return Done();
}

Event QueueImpl::Enqueue(const Kernel& kernel, const std::vector<Event>& /*wait_list*/) {
  // Everything enqueued before has finished already.
  return Enqueue(kernel);
}

Event QueueImpl::CopyDeviceToHost(void* dst, const Buffer& src, int64_t size) {
  if (dst == nullptr) throw std::runtime_error("CopyDeviceToHost fail, unexpected null dest");
  CheckCopyRange("CopyDeviceToHost", src, "source", size);
  // An empty storage hands out a null pointer, so a copy of zero bytes skips the call.
  if (size != 0) std::memmove(dst, src.UnsafeGetPtr(), static_cast<size_t>(size));
  return Done();
}

Event QueueImpl::CopyHostToDevice(Buffer dst, const void* src, int64_t size) {
  if (src == nullptr) throw std::runtime_error("CopyHostToDevice fail, unexpected null src");
  CheckCopyRange("CopyHostToDevice", dst, "destination", size);
  if (size != 0) std::memmove(dst.UnsafeGetPtr(), src, static_cast<size_t>(size));
  return Done();
}

Event QueueImpl::CopyDeviceToDevice(Buffer dst, const Buffer& src, int64_t size) {
  CheckCopyRange("CopyDeviceToDevice", src, "source", size);
  CheckCopyRange("CopyDeviceToDevice", dst, "destination", size);
  // Source and destination may be overlapping views of one storage, which memmove allows and
  // memcpy does not.
  if (size != 0) std::memmove(dst.UnsafeGetPtr(), src.UnsafeGetPtr(), static_cast<size_t>(size));
  return Done();
}

// Repeats the pattern over the byte range, as an OpenCL fill does.
Event QueueImpl::FillBuffer(Buffer buffer, const void* pattern, size_t pattern_size, int64_t offset,
                            int64_t size) {
  // An empty fill succeeds before any check, so its offset and pattern are not looked at.
  if (size == 0) return Done();
  int64_t end = 0;
  // The sum is tested for overflow before it is compared: an offset near the int64 limit could
  // otherwise wrap to a negative end and pass as inside the buffer.
  if (offset < 0 || size < 0 || __builtin_add_overflow(offset, size, &end) || end > buffer.size()) {
    throw std::invalid_argument(MakeMessage("FillBuffer fail, bytes [", offset, ", ", offset, " + ",
                                            size, ") lie outside the buffer of ", buffer.size(),
                                            " bytes"));
  }
  // The zero test must precede the remainder, which would divide by zero. Twelve bytes with a
  // 4-byte pattern make three copies; ten bytes leave a remainder of 2 and are refused.
  if (pattern == nullptr || pattern_size == 0 || size % static_cast<int64_t>(pattern_size) != 0) {
    throw std::invalid_argument(MakeMessage("FillBuffer fail, a size of ", size,
                                            " bytes is no whole number of ", pattern_size,
                                            "-byte patterns"));
  }
  uint8_t* bytes = static_cast<uint8_t*>(buffer.UnsafeGetPtr()) + offset;
  for (int64_t i = 0; i < size; i += static_cast<int64_t>(pattern_size)) {
    std::memcpy(bytes + i, pattern, pattern_size);
  }
  return Done();
}

const std::string& QueueImpl::GetPlatform() const {
  // The lock lasts only for this call, while the returned reference points into the session, so it
  // is good only as long as the session lives.
  std::shared_ptr<SessionImpl> session = session_.lock();
  // The name of a session that is gone cannot be referred to; the platform is still the CPU's.
  return session != nullptr ? session->platform() : SessionImpl::kPlatform;
}

std::string QueueImpl::ExplainForeign(const Buffer& buffer) const {
  // Host memory has no context: every CPU buffer serves every CPU session.
  if (dynamic_cast<const BufferImpl*>(buffer.impl().get()) == nullptr) {
    return "is not a CPU buffer (it belongs to another backend)";
  }
  return std::string();
}

Kernel QueueImpl::CreateKernelImpl(const std::string& name, FunctionParameters& params) {
  // Only the session's being alive matters here; the kernel itself comes from the module's
  // registry.
  std::shared_ptr<SessionImpl> session = session_.lock();
  if (session == nullptr) throw std::runtime_error("CPU session has been expired!");
  const auto& kernels = CpuModule::singleton().kernels();
  auto it = kernels.find(name);
  if (it == kernels.end()) throw std::runtime_error("CPU not support kernel: " + name);
  // The registered creators copy the arguments into the kernel, so it can be enqueued after the
  // references packed in params are gone.
  std::shared_ptr<KernelImpl> kernel = it->second->Call(params);
  if (!kernel->Verify()) throw std::runtime_error("CPU kernel \"" + name + "\" verify fail.");
  return Kernel(kernel);
}

}  // namespace cpu
}  // namespace mira
