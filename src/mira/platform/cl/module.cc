/*
 * Fills the OpenCL backend's single registry while static objects are initialised. The initialiser
 * of kRegistered adds the buffer allocator and then passes the same registry to
 * RegisterTCCoefEncoder.
 */
#include "mira/platform/cl/module.h"

#include <functional>
#include <memory>
#include <stdexcept>

#include "mira/platform/cl/buffer_impl.h"
#include "mira/platform/cl/session_impl.h"
#include "mira/platform/cl/tc_coef_encoder.h"

namespace mira {
namespace cl {
namespace {

// The allocator "MakeBuffer": a new OpenCL buffer in the calling session's context.
Buffer BaseAllocator(std::shared_ptr<ISessionImpl> session, MemoryFlags flags, long size,
                     void* host_ptr) {
  // A null session ends in the same exception as one of another backend, because casting a null
  // pointer gives null.
  std::shared_ptr<SessionImpl> cl_session = std::dynamic_pointer_cast<SessionImpl>(session);
  if (cl_session == nullptr) {
    throw std::invalid_argument("Create CL buffer fail, the session is not a CL session!");
  }
  return MakeBuffer<BufferImpl>(cl_session, flags, size, host_ptr);
}

const bool kRegistered = [] {
  ClModule& module = ClModule::singleton();
  using AllocatorFn =
      std::function<Buffer(std::shared_ptr<ISessionImpl>&, MemoryFlags&, long&, void*&)>;
  const std::string name = "MakeBuffer";
  module.AddAllocatorImpl(
      name,
      std::make_unique<
          FunctionWrapper<Buffer, std::shared_ptr<ISessionImpl>&, MemoryFlags&, long&, void*&>>(
          name, AllocatorFn(BaseAllocator)));
  RegisterTCCoefEncoder(module);
  return true;
}();

}  // namespace

ClModule::ClModule() : Module<KernelImpl>("CL") {}

ClModule& ClModule::singleton() {
  // Built on the first call, so initialisers in other source files can use the registry whatever
  // order they run in.
  static ClModule module;
  return module;
}

}  // namespace cl
}  // namespace mira
