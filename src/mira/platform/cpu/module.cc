#include "mira/platform/cpu/module.h"

#include <functional>
#include <memory>

#include "mira/platform/cpu/buffer_impl.h"
#include "mira/session.h"

namespace mira {
namespace cpu {
namespace {

// The allocator "MakeBuffer": zero-filled host memory, a copy of `host` when it is given. Host
// buffers belong to no session.
Buffer BaseAllocator(std::shared_ptr<ISessionImpl> /*session*/, MemoryFlags flags, int64_t size,
                     void* host) {
  return MakeBuffer<BufferImpl>(flags, size, host);
}

const bool kRegistered = [] {
  using AllocatorFn =
      std::function<Buffer(std::shared_ptr<ISessionImpl>&, MemoryFlags&, long&, void*&)>;
  const std::string name = "MakeBuffer";
  CpuModule::singleton().AddAllocatorImpl(
      name,
      std::make_unique<
          FunctionWrapper<Buffer, std::shared_ptr<ISessionImpl>&, MemoryFlags&, long&, void*&>>(
          name, AllocatorFn(BaseAllocator)));
  return true;
}();

}  // namespace

CpuModule& CpuModule::singleton() {
  static CpuModule module;
  return module;
}

}  // namespace cpu
}  // namespace mira
