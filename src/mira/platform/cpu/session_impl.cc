/*
 * Implements the CPU session, which hands out queues and host buffers and refuses outside handles
 * and coefficient encoders. Buffers come from an allocator looked up by name in the CPU module's
 * registry. The session must already be held by a shared pointer when MakeQueue runs, as it is
 * when MakeSession creates it.
 */
#include "mira/platform/cpu/session_impl.h"

#include <stdexcept>

#include "mira/platform/backends.h"
#include "mira/platform/cpu/module.h"
#include "mira/platform/cpu/queue_impl.h"

namespace mira {
namespace cpu {

const std::string SessionImpl::kPlatform = "cpu";

std::shared_ptr<ISessionImpl> MakeSession(int device_index) {
  return std::make_shared<SessionImpl>(device_index, SessionImpl::kPlatform);
}

SessionImpl::SessionImpl(int /*device_index*/, const std::string& platform) : platform_(platform) {}

Queue SessionImpl::MakeQueue() {
  // The queue gets a weak reference because the session stores the queue below; a strong one would
  // form a cycle that keeps both alive forever.
  Queue queue(std::make_shared<QueueImpl>(std::weak_ptr<SessionImpl>(shared_from_this())));
  queues_.push_back(queue);
  return queue;
}

Queue SessionImpl::WrapQueue(void* /*queue*/) {
  throw std::runtime_error("Cpu backend doesn't support WrapQueue.");
}

Buffer SessionImpl::WrapBuffer(void* /*buffer*/) {
  throw std::runtime_error("Cpu backend doesn't support WrapBuffer.");
}

Buffer SessionImpl::MakeBufferImpl(const std::string& allocator, FunctionParameters& params) {
  const auto& allocators = CpuModule::singleton().allocators();
  auto it = allocators.find(allocator);
  if (it == allocators.end()) throw std::runtime_error("CPU not support Allocator: " + allocator);
  return it->second->Call(params);
}

std::shared_ptr<EncodedCoef> SessionImpl::EncodeCoefImpl(const std::string& /*encoder*/,
                                                         FunctionParameters& /*params*/) {
  throw std::runtime_error("CPU not support CoefEncoder");
}

void SessionImpl::SetRandomSeed(uint64_t seed, uint64_t offset) {
  seed_ = seed;
  offset_ = offset;
}

// The return value is the whole answer: nothing is written through value or value_size_ret,
// whichever item is asked for.
bool SessionImpl::GetInfo(PlatformInfo info, size_t /*value_size*/, void* /*value*/,
                          size_t* /*value_size_ret*/) const {
  // The host converts every element type itself.
  return info == PlatformInfo::kSupportDataType;
}

}  // namespace cpu
}  // namespace mira
