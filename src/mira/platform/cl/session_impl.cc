/*
 * Opens an OpenCL device and context, by index or around outside handles, and reads the device's
 * limits and extensions once into fields that GetInfo and BuildExtensionOptions answer from. Each
 * constructor ends by opening the session in ProgramCache, and the destructor closes it.
 * MakeQueue, WrapQueue, WrapBuffer and ConstantTable call shared_from_this, so they need a session
 * already owned by a shared_ptr, as MakeSession returns it. Allocators and coefficient encoders
 * are found by name in ClModule.
 */
#include "mira/platform/cl/session_impl.h"

#include <stdexcept>

#include "mira/platform/backends.h"
#include "mira/platform/cl/buffer_impl.h"
#include "mira/platform/cl/module.h"
#include "mira/platform/cl/platform_layer.h"
#include "mira/platform/cl/program.h"
#include "mira/platform/cl/queue_impl.h"
#include "mira/platform/cl/util.h"
#include "mira/util.h"

namespace mira {
namespace cl {

std::shared_ptr<ISessionImpl> MakeSession(int device) {
  return std::make_shared<SessionImpl>(device, "opencl");
}

std::shared_ptr<ISessionImpl> MakeSession(void* context, void* device) {
  if (context == nullptr) throw std::runtime_error("Make CL session fail, ctx is NULL.");
  if (device == nullptr) throw std::runtime_error("Make CL session fail, device is NULL.");
  return std::make_shared<SessionImpl>(static_cast<cl_context>(context),
                                       static_cast<cl_device_id>(device));
}

SessionImpl::SessionImpl(int device_index, const std::string& platform) : platform_(platform) {
  std::vector<::cl::Platform> platforms;
  ::cl::Platform::get(&platforms);
  if (platforms.empty()) throw std::runtime_error("No valid CL device.");
  std::vector<::cl::Device> devices;
  // A missing device type reads as success with an empty list, so only the list is checked.
  platforms.front().getDevices(GetDeviceTypeFromEnv(), &devices);
  if (devices.empty()) throw std::out_of_range(NoDeviceOfTypeMessage());
  // With two devices, indices 0 and 1 pass while -1 and 2 throw. The negative test comes first, so
  // the cast only sees values it leaves unchanged.
  if (device_index < 0 || static_cast<size_t>(device_index) >= devices.size()) {
    throw std::out_of_range(MakeMessage("Device id ", device_index,
                                        " not found, valid device num is ", devices.size(), "."));
  }
  device_ = devices[device_index];
  cl_device_id id = device_();
  cl_int status = CL_SUCCESS;
  // The wrapper takes over the one reference clCreateContext returns, without a retain, and
  // releases it when the session goes.
  context_ = ::cl::Context(clCreateContext(nullptr, 1, &id, nullptr, nullptr, &status));
  if (status != CL_SUCCESS) {
    throw std::runtime_error(MakeMessage("Create context fail, reason: " + StrErrcode(status)));
  }
  InitDeviceInfo();
  // Comes last because a constructor that throws runs no destructor: a failure further up leaves
  // no OpenSession without its CloseSession.
  ProgramCache::singleton().OpenSession(context_());
}

SessionImpl::SessionImpl(cl_context context, cl_device_id device)
    : platform_("opencl"),
      context_(context, /*retainObject=*/true),
      device_(device, /*retainObject=*/true) {
  InitDeviceInfo();
  ProgramCache::singleton().OpenSession(context_());
}

SessionImpl::~SessionImpl() {
  // The session's queue handles go while context_ is still held. By now the last shared_ptr is
  // gone, so the weak session pointers given to queues and buffers have expired.
  queues_.clear();
  // The context (held here until the members go) outlives the call.
  ProgramCache::singleton().CloseSession(context_());
}

void SessionImpl::InitDeviceInfo() {
  device_.getInfo(CL_DEVICE_MAX_WORK_GROUP_SIZE, &max_work_group_size_);
  cl_ulong local_mem = 0;
  device_.getInfo(CL_DEVICE_LOCAL_MEM_SIZE, &local_mem);
  local_mem_size_ = local_mem;
  device_.getInfo(CL_DEVICE_MAX_COMPUTE_UNITS, &max_compute_units_);
  usable_local_mem_size_ = local_mem_size_;
  cpu_device_ = device_.getInfo<CL_DEVICE_TYPE>() == CL_DEVICE_TYPE_CPU;
  bf16_supported_ = dev_supports_extension("cl_kor_bhalf");
  fp8_supported_ = dev_supports_extension("cl_kor_fp8");
  fp16_supported_ = dev_supports_extension("cl_khr_fp16");
  fp64_supported_ = dev_supports_extension("cl_khr_fp64");
  // The search is by substring, so a prefix is enough: one listed extension name containing it
  // sets the flag.
  vendor_compiler_ = dev_supports_extension(kVendorExtensionPrefix);
  tensorcore_supported_ = dev_supports_extension("cl_kor_tensorcore");
}

bool SessionImpl::dev_supports_extension(const char* name) const {
  std::string extensions;
  device_.getInfo(CL_DEVICE_EXTENSIONS, &extensions);
  return extensions.find(name) != std::string::npos;
}

// The contents are the key: two kernels asking for {4, 16} get the same buffer, and one changed
// number makes a new one.
Buffer SessionImpl::ConstantTable(const std::vector<uint32_t>& values) {
  auto found = constant_tables_.find(values);
  if (found != constant_tables_.end()) return found->second;
  // Shapes come and go: a bounded set, started afresh when full. Buffers still bound to queued
  // kernels stay alive through the runtime's own references.
  constexpr size_t kMaxTables = 1024;
  // Reached only on a miss: with 1024 tables held, the next new one empties the map and becomes
  // its sole entry.
  if (constant_tables_.size() >= kMaxTables) constant_tables_.clear();
  // The size is in bytes, so three values make 12. The map entry follows only once the buffer
  // exists, and a throw here leaves none behind.
  Buffer table = mira::MakeBuffer<BufferImpl>(
      std::weak_ptr<SessionImpl>(shared_from_this()), static_cast<unsigned long>(kDefault),
      static_cast<long>(values.size() * sizeof(uint32_t)), const_cast<uint32_t*>(values.data()));
  constant_tables_.emplace(values, table);
  return table;
}

void SessionImpl::SetLocalMemSizeForTesting(uint64_t bytes) {
  local_mem_size_ = bytes;
  usable_local_mem_size_ = bytes;
}

// The session keeps a handle to each queue made here until its destructor. The queue gets only a
// weak pointer back, since two shared ones would form a cycle that is never freed.
Queue SessionImpl::MakeQueue() {
  std::weak_ptr<SessionImpl> self = shared_from_this();
  Queue queue(std::make_shared<QueueImpl>(self));
  queues_.push_back(queue);
  return queue;
}

Queue SessionImpl::WrapQueue(void* queue) {
  if (queue == nullptr) throw std::runtime_error("WrapQueue fail, external queue is NULL.");
  std::weak_ptr<SessionImpl> self = shared_from_this();
  // Unlike MakeQueue, this leaves no handle in queues_, so the session does not keep a wrapped
  // queue alive.
  return Queue(std::make_shared<QueueImpl>(self, static_cast<cl_command_queue>(queue)));
}

Buffer SessionImpl::WrapBuffer(void* mem) {
  if (mem == nullptr) throw std::runtime_error("WrapBuffer fail, external buffer is NULL.");
  return mira::MakeBuffer<BufferImpl>(shared_from_this(), static_cast<cl_mem>(mem));
}

Buffer SessionImpl::MakeBufferImpl(const std::string& name, FunctionParameters& params) {
  const auto& allocators = ClModule::singleton().allocators();
  auto it = allocators.find(name);
  if (it == allocators.end()) throw std::runtime_error("CL not support Allocator: " + name);
  return it->second->Call(params);
}

std::shared_ptr<EncodedCoef> SessionImpl::EncodeCoefImpl(const std::string& name,
                                                         FunctionParameters& params) {
  const auto& encoders = ClModule::singleton().coef_encoders();
  auto it = encoders.find(name);
  if (it == encoders.end()) throw std::runtime_error("CL not support CoefEncoder: " + name);
  return it->second->Call(params);
}

void SessionImpl::SetRandomSeed(uint64_t seed, uint64_t offset) {
  seed_ = seed;
  offset_ = offset;
}

// `value` is an input: it must point to the DataType in question, and the answer is the return
// value. kNone gives false before the size is looked at.
bool SessionImpl::GetInfo(PlatformInfo info, size_t value_size, void* value,
                          size_t* /*value_size_ret*/) const {
  if (info == PlatformInfo::kNone) return false;
  if (info != PlatformInfo::kSupportDataType) {
    throw std::invalid_argument(
        MakeMessage("GetInfo fail, unknonw platofrm info ", static_cast<int32_t>(info)));
  }
  if (value_size != sizeof(DataType)) {
    throw std::runtime_error(MakeMessage("Get type info fail, value size error: ", value_size));
  }
  // A type without a case here reads as unsupported, so a new DataType stays refused until it is
  // listed.
  switch (*static_cast<const DataType*>(value)) {
    case DataType::kHalf:  // where the device lacks cl_khr_fp16, half is a storage format
    case DataType::kFloat:
    case DataType::kInt8:
    case DataType::kInt16:
    case DataType::kInt32:
    case DataType::kInt64:
    case DataType::kUInt8:
    case DataType::kUInt16:
    case DataType::kUInt32:
    case DataType::kUInt64:
      return true;
    case DataType::kDouble:
      return fp64_supported_;
    case DataType::kBFloat:
      return bf16_supported_;
    case DataType::kFloat8_e4m3fn:
    case DataType::kFloat8_e5m2:
      return fp8_supported_;
    default:
      return false;
  }
}

// Null means a miss, on which LoadOrBuildProgram builds and stores the program.
std::shared_ptr<Program> SessionImpl::TryLoadCachedProgram(const std::string& key) const {
  auto it = programs_.find(key);
  return it == programs_.end() ? nullptr : it->second;
}

std::string SessionImpl::BuildExtensionOptions() const {
  std::string options;
  if (bf16_supported_) options += " -DMIRA_OPENCL_BFLOAT16_ENABLED";
  if (fp8_supported_) options += " -DMIRA_OPENCL_FP8_ENABLED";
  return options +
         PlatformBuildDefinitions(fp16_supported_, vendor_compiler_, tensorcore_supported_);
}

std::string SessionImpl::GetBuildLog(cl_program program) {
  size_t size = 0;
  // The first call asks only for the length and the second fills a string of that size; a failure
  // of either reaches the same throw.
  cl_int status =
      clGetProgramBuildInfo(program, device_(), CL_PROGRAM_BUILD_LOG, 0, nullptr, &size);
  std::string log(size, '\0');
  if (status == CL_SUCCESS) {
    status =
        clGetProgramBuildInfo(program, device_(), CL_PROGRAM_BUILD_LOG, size, log.data(), nullptr);
  }
  if (status != CL_SUCCESS) {
    throw std::runtime_error(
        MakeMessage("Get program compile log fail, reason: " + StrErrcode(status)));
  }
  // The log comes with its terminating zero, which does not belong in a message.
  while (!log.empty() && log.back() == '\0') log.pop_back();
  return log;
}

}  // namespace cl
}  // namespace mira
