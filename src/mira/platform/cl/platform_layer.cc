#include "mira/platform/cl/platform_layer.h"

#include <unistd.h>

#include <cstdlib>
#include <set>
#include <sstream>
#include <stdexcept>

#include "mira/util.h"

namespace mira {
namespace cl {

cl_device_type GetDeviceTypeFromEnv() {
  const char* value = std::getenv("MIRA_DEVICE_TYPE");
  std::string type = value == nullptr ? "" : value;
  if (type.empty() || type == "gpu") return CL_DEVICE_TYPE_GPU;
  if (type == "cpu") return CL_DEVICE_TYPE_CPU;
  if (type == "accelerator") return CL_DEVICE_TYPE_ACCELERATOR;
  if (type == "all") return CL_DEVICE_TYPE_ALL;
  throw std::invalid_argument("MIRA_DEVICE_TYPE=\"" + type +
                              "\" is not a device type; accepted values: gpu (the default), cpu, "
                              "accelerator, all.");
}

std::string PlatformBuildDefinitions(bool fp16_supported, bool vendor_compiler,
                                     bool tensorcore_supported) {
  std::string definitions;
  if (fp16_supported) definitions += " -DMIRA_OPENCL_FP16_ENABLED";
  if (vendor_compiler) definitions += " -DMIRA_OPENCL_KOR_ENABLED";
  if (tensorcore_supported) definitions += " -DMIRA_OPENCL_TENSORCORE_ENABLED";
  return definitions;
}

std::string CompilerOptions(const std::string& options, bool vendor_compiler) {
  if (vendor_compiler) return options;
  std::istringstream in(options);
  std::string option;
  std::string kept;
  while (in >> option) {
    if (option.rfind("-cl-kor-", 0) != 0) kept += " " + option;
  }
  return kept;
}

bool HasNoWorkItems(size_t dimensions, const size_t* sizes) {
  for (size_t i = 0; i < dimensions; ++i) {
    if (sizes[i] == 0) return true;
  }
  return false;
}

void CheckLocalMemory(cl_kernel kernel, cl_device_id device, uint64_t limit,
                      const std::string& name) {
  cl_ulong used = 0;
  if (clGetKernelWorkGroupInfo(kernel, device, CL_KERNEL_LOCAL_MEM_SIZE, sizeof(used), &used,
                               nullptr) != CL_SUCCESS) {
    return;
  }
  if (used > limit) {
    throw std::runtime_error(MakeMessage("CL enqueue kernel ", name, " fail, it needs ", used,
                                         " bytes of local memory, the device has ", limit, "."));
  }
}

namespace {

// Both never destroyed: they are used by the exit handler and by queues released after it.
std::mutex& ExitQueuesMutex() {
  static auto* mutex = new std::mutex();
  return *mutex;
}

std::set<cl_command_queue>& ExitQueues() {
  static auto* queues = new std::set<cl_command_queue>();
  return *queues;
}

// The process that made the queues: a forked child inherits them without the OpenCL runtime's
// threads, and would wait for ever.
pid_t exit_queues_owner = 0;

void FinishExitQueues() {
  std::lock_guard<std::mutex> lock(ExitQueuesMutex());
  if (getpid() != exit_queues_owner) return;
  for (cl_command_queue queue : ExitQueues()) clFinish(queue);
}

// Runs one small kernel on `queue` to its end: the runtime's compiler then has made the
// exit-time objects it makes on its first compiles, which it would otherwise make on a worker
// thread while the exit handler waits, after their destructors have run.
void WarmUpCompiler(cl_command_queue queue) {
  cl_context context = nullptr;
  cl_device_id device = nullptr;
  clGetCommandQueueInfo(queue, CL_QUEUE_CONTEXT, sizeof(context), &context, nullptr);
  clGetCommandQueueInfo(queue, CL_QUEUE_DEVICE, sizeof(device), &device, nullptr);
  const char* source = "__kernel void mira_warm_up(__global int* x) { x[get_global_id(0)] = 1; }";
  cl_int status = CL_SUCCESS;
  cl_program program = clCreateProgramWithSource(context, 1, &source, nullptr, &status);
  if (status != CL_SUCCESS) return;
  cl_kernel kernel = nullptr;
  cl_mem buffer = nullptr;
  if (clBuildProgram(program, 1, &device, "", nullptr, nullptr) == CL_SUCCESS) {
    kernel = clCreateKernel(program, "mira_warm_up", &status);
    buffer = clCreateBuffer(context, CL_MEM_READ_WRITE, sizeof(cl_int), nullptr, &status);
  }
  if (kernel != nullptr && buffer != nullptr &&
      clSetKernelArg(kernel, 0, sizeof(buffer), &buffer) == CL_SUCCESS) {
    const size_t global = 1;
    clEnqueueNDRangeKernel(queue, kernel, 1, nullptr, &global, nullptr, 0, nullptr, nullptr);
    clFinish(queue);
  }
  if (buffer != nullptr) clReleaseMemObject(buffer);
  if (kernel != nullptr) clReleaseKernel(kernel);
  clReleaseProgram(program);
}

}  // namespace

void FinishAtExit(cl_command_queue queue) {
  // Registered after the OpenCL runtime has loaded its libraries and compiled once, the handler
  // runs before their exit-time destructors.
  static const bool registered = [queue] {
    WarmUpCompiler(queue);
    return std::atexit(FinishExitQueues) == 0;
  }();
  (void)registered;
  std::lock_guard<std::mutex> lock(ExitQueuesMutex());
  exit_queues_owner = getpid();
  ExitQueues().insert(queue);
}

void RenewExitHandler() { std::atexit(FinishExitQueues); }

void ForgetAtExit(cl_command_queue queue) {
  std::lock_guard<std::mutex> lock(ExitQueuesMutex());
  ExitQueues().erase(queue);
}

ProgramCache& ProgramCache::singleton() {
  // Never destroyed: the kept programs must not be released after the OpenCL runtime has gone.
  static ProgramCache* cache = new ProgramCache();
  return *cache;
}

cl_program ProgramCache::Find(cl_context context, cl_device_id device, const std::string& key,
                              const std::vector<std::string>& sources) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = programs_.find(Key(context, device, key, sources));
  return it == programs_.end() ? nullptr : it->second;
}

cl_program ProgramCache::Insert(cl_context context, cl_device_id device, const std::string& key,
                                const std::vector<std::string>& sources, cl_program program) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto inserted = programs_.emplace(Key(context, device, key, sources), program);
  if (inserted.second) clRetainProgram(program);
  return inserted.first->second;
}

void ProgramCache::CountBuild() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++builds_;
}

uint64_t ProgramCache::builds() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return builds_;
}

}  // namespace cl
}  // namespace mira
