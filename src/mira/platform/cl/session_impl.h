#pragma once

#include <CL/opencl.hpp>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "mira/session.h"

namespace mira {
namespace cl {

class Program;

// One OpenCL device and context behind a mira::Session of the platform "opencl". Always owned
// through a std::shared_ptr: queues, buffers and kernels hold it weakly. Kernel classes read the
// device figures and flags below while they compile; the random kernels advance `offset_`.
class SessionImpl : public ISessionImpl, public std::enable_shared_from_this<SessionImpl> {
 public:
  // Opens the device at `device_index` of the first platform, of the type MIRA_DEVICE_TYPE asks.
  SessionImpl(int device_index, const std::string& platform);
  // Over an outside context and device; both are retained.
  SessionImpl(cl_context context, cl_device_id device);
  ~SessionImpl() override;

  Queue MakeQueue() override;
  Queue WrapQueue(void* queue) override;
  Buffer WrapBuffer(void* mem) override;
  Buffer MakeBufferImpl(const std::string& name, FunctionParameters& params) override;
  std::shared_ptr<EncodedCoef> EncodeCoefImpl(const std::string& name,
                                              FunctionParameters& params) override;
  void SetRandomSeed(uint64_t seed, uint64_t offset) override;
  bool GetInfo(PlatformInfo info, size_t value_size, void* value,
               size_t* value_size_ret) const override;

  void InitDeviceInfo();
  // A plain substring search of the device's extension text.
  bool dev_supports_extension(const char* name) const;

  // The program cached under `key`, or a new ProgramT built from (this session, key, args...).
  template <typename ProgramT, typename... Args>
  std::shared_ptr<Program> LoadOrBuildProgram(const std::string& key, Args&&... args);
  std::shared_ptr<Program> TryLoadCachedProgram(const std::string& key) const;
  // The definitions added to every build after the program's own option text.
  std::string BuildExtensionOptions() const;
  std::string GetBuildLog(cl_program program);

  // A read-only device copy of `values` (layout tables of the element-wise kernels), made once per
  // session and shared by every kernel that reads the same table: making a small buffer costs
  // more than the launch of a small kernel. Kernels only read these buffers.
  Buffer ConstantTable(const std::vector<uint32_t>& values);

  // Lowers the local-memory figures that kernels plan with, so that tests reach the paths of
  // devices with little local memory. Launches are refused above the lowered figure too.
  void SetLocalMemSizeForTesting(uint64_t bytes);

  std::string platform_;
  ::cl::Context context_;
  ::cl::Device device_;
  std::vector<Queue> queues_;
  std::map<std::string, std::shared_ptr<Program>> programs_;
  std::map<std::vector<uint32_t>, Buffer> constant_tables_;
  size_t max_work_group_size_ = 0;
  uint64_t local_mem_size_ = 0;
  uint32_t max_compute_units_ = 0;
  uint64_t usable_local_mem_size_ = 0;
  bool bf16_supported_ = false;
  bool fp8_supported_ = false;
  // A CPU device runs a work-group's items one after another on one thread: kernels that have a
  // form with one item per group and no local memory take it there. Tests clear it to reach the
  // other form.
  bool cpu_device_ = false;
  uint64_t seed_ = 0;
  uint64_t offset_ = 0;
  // Platform layer: native half arithmetic ("cl_khr_fp16"); without it half is a storage format.
  bool fp16_supported_ = false;
  // float64 ("cl_khr_fp64"): without it programs on double are refused, never narrowed.
  bool fp64_supported_ = false;
  // Platform layer: the device has the vendor's compiler, which takes the vendor build options.
  bool vendor_compiler_ = false;
  // Platform layer: the device has the vendor's tensor-core extension.
  bool tensorcore_supported_ = false;
};

template <typename ProgramT, typename... Args>
std::shared_ptr<Program> SessionImpl::LoadOrBuildProgram(const std::string& key, Args&&... args) {
  if (std::shared_ptr<Program> cached = TryLoadCachedProgram(key)) return cached;
  std::shared_ptr<Program> program =
      std::make_shared<ProgramT>(shared_from_this(), key, std::forward<Args>(args)...);
  programs_.emplace(key, program);
  return program;
}

}  // namespace cl
}  // namespace mira
