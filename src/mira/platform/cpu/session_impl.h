#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "mira/session.h"

namespace mira {
namespace cpu {

// The session of the platform "cpu": host buffers, queues that run at once, no outside handles.
// Every device index is the same host.
class SessionImpl : public ISessionImpl, public std::enable_shared_from_this<SessionImpl> {
 public:
  static const std::string kPlatform;

  SessionImpl(int device_index, const std::string& platform);
  ~SessionImpl() override = default;

  Queue MakeQueue() override;
  Queue WrapQueue(void* queue) override;
  Buffer WrapBuffer(void* buffer) override;
  Buffer MakeBufferImpl(const std::string& allocator, FunctionParameters& params) override;
  std::shared_ptr<EncodedCoef> EncodeCoefImpl(const std::string& encoder,
                                              FunctionParameters& params) override;
  void SetRandomSeed(uint64_t seed, uint64_t offset) override;
  bool GetInfo(PlatformInfo info, size_t value_size, void* value,
               size_t* value_size_ret) const override;

  const std::string& platform() const { return platform_; }
  const std::vector<Queue>& queues() const { return queues_; }

 private:
  std::string platform_;
  // Every queue made here, so that they live as long as the session.
  std::vector<Queue> queues_;
  uint64_t seed_ = 0;
  uint64_t offset_ = 0;
};

}  // namespace cpu
}  // namespace mira
