#pragma once

#include <CL/opencl.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace mira {
class Buffer;
}  // namespace mira

// Input of the Philox generator of the random kernels; binds to DECL_PHILOX_STATE.
struct PhiloxState {
  uint64_t seed;
  uint64_t offset;
};

namespace mira {
namespace cl {

class ClTensor;

// Size in bytes of a `__local` pointer parameter.
struct LocalMemory {
  size_t bytes;
};

// The host value kinds that have a kernel-argument layout. Anything else (size_t, bool) must be
// converted by the caller, so that its width on the device is never a guess. double binds only
// to a double parameter, which exists only in programs built for double data.
template <typename T>
inline constexpr bool kIsKernelArgKind =
    std::is_same_v<T, ClTensor> || std::is_same_v<T, std::vector<ClTensor>> ||
    std::is_same_v<T, Buffer> || std::is_same_v<T, LocalMemory> || std::is_same_v<T, PhiloxState> ||
    std::is_same_v<T, int> || std::is_same_v<T, unsigned int> || std::is_same_v<T, long> ||
    std::is_same_v<T, float> || std::is_same_v<T, double>;

// Binds one host value from `index`, advancing it by one per OpenCL argument attempted.
// Returns 0 or the first failing OpenCL status. One specialisation per kind, in the .cc file.
template <typename T>
int SetKernelArg(cl_kernel kernel, unsigned int& index, const T& value);

template <>
int SetKernelArg<ClTensor>(cl_kernel kernel, unsigned int& index, const ClTensor& view);
// Every view is attempted even after one fails; the first failing status is returned.
template <>
int SetKernelArg<std::vector<ClTensor>>(cl_kernel kernel, unsigned int& index,
                                        const std::vector<ClTensor>& views);
template <>
int SetKernelArg<Buffer>(cl_kernel kernel, unsigned int& index, const Buffer& buffer);
template <>
int SetKernelArg<LocalMemory>(cl_kernel kernel, unsigned int& index, const LocalMemory& local);
template <>
int SetKernelArg<PhiloxState>(cl_kernel kernel, unsigned int& index, const PhiloxState& state);
template <>
int SetKernelArg<int>(cl_kernel kernel, unsigned int& index, const int& value);
template <>
int SetKernelArg<unsigned int>(cl_kernel kernel, unsigned int& index, const unsigned int& value);
template <>
int SetKernelArg<long>(cl_kernel kernel, unsigned int& index, const long& value);
template <>
int SetKernelArg<float>(cl_kernel kernel, unsigned int& index, const float& value);
template <>
int SetKernelArg<double>(cl_kernel kernel, unsigned int& index, const double& value);

inline int SetKernelArgsHelper(cl_kernel /*kernel*/, unsigned int& /*index*/) { return 0; }

// Binds the values left to right; stops at, and returns, the first failing status.
template <typename T, typename... Rest>
int SetKernelArgsHelper(cl_kernel kernel, unsigned int& index, const T& first,
                        const Rest&... rest) {
  using Kind = std::remove_cv_t<T>;
  static_assert(kIsKernelArgKind<Kind>,
                "not a kernel argument kind: use ClTensor, std::vector<ClTensor>, Buffer, "
                "LocalMemory, PhiloxState, int, unsigned int, long, float or double");
  int status = SetKernelArg<Kind>(kernel, index, first);
  if (status != CL_SUCCESS) return status;
  return SetKernelArgsHelper(kernel, index, rest...);
}

// Binds the values from position `start`; the caller's position is not moved.
template <typename... Args>
int SetKernelArgs(cl_kernel kernel, unsigned int start, const Args&... args) {
  return SetKernelArgsHelper(kernel, start, args...);
}

// The kernel objects of one program that no unit holds, by kernel name. Making a kernel object
// costs more than launching a small kernel, and a launch takes its argument values when it is
// queued, so an object serves the next unit as soon as the unit before is gone. Thread-safe.
class KernelPool {
 public:
  KernelPool() = default;
  KernelPool(const KernelPool&) = delete;
  KernelPool& operator=(const KernelPool&) = delete;
  ~KernelPool();

  // An idle kernel object `name` of `program`, or a new one; failure raises std::runtime_error.
  // The caller owns one reference.
  cl_kernel Take(const std::string& name, cl_program program);
  // Keeps the caller's reference for the next Take, up to a few objects per name.
  void Give(const std::string& name, cl_kernel kernel);

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, std::vector<cl_kernel>> idle_;
};

// One compiled OpenCL kernel with its bound arguments and its work sizes.
class KernelUnit {
 public:
  // Creates the kernel object `name` from a built program; failure raises std::runtime_error.
  KernelUnit(const std::string& name, cl_program program);
  // Takes the kernel object from `pool`, and gives it back when the unit goes. Every argument
  // must be bound again: the object keeps the values of its last unit.
  KernelUnit(const std::string& name, cl_program program, std::shared_ptr<KernelPool> pool);
  KernelUnit(const KernelUnit&) = delete;
  KernelUnit& operator=(const KernelUnit&) = delete;
  ~KernelUnit();

  // Binds the values from the running argument index, which then grows by the number of values
  // (not of OpenCL arguments): views, lists of views and Philox states go in a unit's last call.
  template <typename... Args>
  KernelUnit& SetArgs(Args&&... args) {
    if (kernel_() == nullptr) return *this;
    int status = SetKernelArgs(kernel_(), arg_index_, args...);
    if (status != CL_SUCCESS) ThrowBindError(status);
    arg_index_ += static_cast<uint32_t>(sizeof...(Args));
    return *this;
  }

  // Binds one buffer; the running index moves on even when the binding fails.
  KernelUnit& SetArg(const Buffer& buffer);

  // Global range = sizes, with size i divided (rounding up) by steps[i] where a step is given.
  KernelUnit& SetGlobal(const std::vector<size_t>& sizes, const std::vector<size_t>& steps);

  // Work items `items` × y × z for a kernel that returns past `items` along x: the range is
  // rounded up along x (see RoundUpItems), and the queue may round it further and choose the
  // group sizes for its device (see CpuGuardedRange).
  KernelUnit& SetGuardedGlobal(size_t items, size_t y = 1, size_t z = 1);

  // A work-item count rounded up so that the device can split it into work-groups larger than
  // one (PoCL picks a group of 1 for a prime count): a power of two up to 64, then a multiple
  // of 64.
  static size_t RoundUpItems(size_t count);

  // Up to three sizes as a range; no sizes give the empty range.
  static ::cl::NDRange VectorToNDRange(const std::vector<size_t>& sizes);

  std::string name_;
  ::cl::Kernel kernel_;
  ::cl::NDRange global_;
  ::cl::NDRange local_;
  uint32_t arg_index_ = 0;
  // Set by SetGuardedGlobal: the kernel guards its tail along x past this many items, so the
  // queue may round the global range up further and choose the local range.
  bool tail_guarded_ = false;
  size_t guarded_items_ = 0;

 private:
  [[noreturn]] void ThrowBindError(int status) const;

  std::shared_ptr<KernelPool> pool_;
};

}  // namespace cl
}  // namespace mira
