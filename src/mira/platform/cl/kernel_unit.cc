/*
 * Binds host values to OpenCL kernel arguments, recycles kernel objects between units and works
 * out global ranges. A KernelUnit gets its object new or from a KernelPool, binds values from its
 * running index, stores its range, and on destruction offers a pooled object back. The
 * SetKernelArg specialisations advance a shared index, so values must come in the order of the
 * kernel's parameters. They report failures as a status, which KernelUnit turns into an exception.
 */
#include "mira/platform/cl/kernel_unit.h"

#include <stdexcept>

#include "mira/buffer.h"
#include "mira/platform/cl/cl_tensor.h"
#include "mira/platform/cl/util.h"
#include "mira/util.h"

namespace mira {
namespace cl {
namespace {

// Takes the current position, moves past it (also on failure), and sets the argument there.
int SetOne(cl_kernel kernel, unsigned int& index, size_t size, const void* value) {
  unsigned int position = index++;
  return clSetKernelArg(kernel, position, size, value);
}

template <typename T>
int SetValue(cl_kernel kernel, unsigned int& index, T value) {
  // The address of a by-value parameter is enough, because clSetKernelArg copies the bytes before
  // it returns. The size is that of T, so T must have the width of the kernel's parameter.
  return SetOne(kernel, index, sizeof(T), &value);
}

constexpr size_t kMaxNDRangeDims = 3;

void CheckNDRangeDims(size_t count) {
  if (count > kMaxNDRangeDims) {
    throw std::runtime_error("CL don't support ndrange size greater than 3.");
  }
}

}  // namespace

template <>
int SetKernelArg<ClTensor>(cl_kernel kernel, unsigned int& index, const ClTensor& view) {
  // The layout is the memory object, then a stride and a step for each dimension, then the offset
  // of the first element: a view with two strides takes 1 + 2 * 2 + 1 = 6 arguments. The steps are
  // read at each index of the strides, so there must be at least as many.
  int status = SetValue(kernel, index, view.mem);
  for (size_t i = 0; status == CL_SUCCESS && i < view.strides.size(); ++i) {
    status = SetValue(kernel, index, view.strides[i]);
    if (status == CL_SUCCESS) status = SetValue(kernel, index, view.steps[i]);
  }
  if (status == CL_SUCCESS) status = SetValue(kernel, index, view.first_element_offset);
  return status;
}

template <>
int SetKernelArg<std::vector<ClTensor>>(cl_kernel kernel, unsigned int& index,
                                        const std::vector<ClTensor>& views) {
  int first_failure = CL_SUCCESS;
  for (const ClTensor& view : views) {
    int status = SetKernelArg(kernel, index, view);
    // A view that fails stops short, so later views start at an earlier position than they
    // otherwise would. Their statuses are dropped in favour of the first failure.
    if (first_failure == CL_SUCCESS) first_failure = status;
  }
  return first_failure;
}

template <>
int SetKernelArg<Buffer>(cl_kernel kernel, unsigned int& index, const Buffer& buffer) {
  return SetValue(kernel, index, static_cast<cl_mem>(buffer.UnsafeGetPtr()));
}

template <>
int SetKernelArg<LocalMemory>(cl_kernel kernel, unsigned int& index, const LocalMemory& local) {
  // A local parameter has no host value: OpenCL takes a null pointer and the number of bytes to
  // set aside for each work-group.
  return SetOne(kernel, index, local.bytes, nullptr);
}

template <>
int SetKernelArg<PhiloxState>(cl_kernel kernel, unsigned int& index, const PhiloxState& state) {
  int status = SetValue(kernel, index, state.seed);
  return status == CL_SUCCESS ? SetValue(kernel, index, state.offset) : status;
}

template <>
int SetKernelArg<int>(cl_kernel kernel, unsigned int& index, const int& value) {
  return SetValue(kernel, index, value);
}

template <>
int SetKernelArg<unsigned int>(cl_kernel kernel, unsigned int& index, const unsigned int& value) {
  return SetValue(kernel, index, value);
}

template <>
int SetKernelArg<long>(cl_kernel kernel, unsigned int& index, const long& value) {
  // A long in OpenCL C has 64 bits, so this relies on a host long of 8 bytes, as on 64-bit Linux.
  return SetValue(kernel, index, value);
}

template <>
int SetKernelArg<float>(cl_kernel kernel, unsigned int& index, const float& value) {
  return SetValue(kernel, index, value);
}

template <>
int SetKernelArg<double>(cl_kernel kernel, unsigned int& index, const double& value) {
  return SetValue(kernel, index, value);
}

namespace {

cl_kernel CreateKernelObject(const std::string& name, cl_program program) {
  cl_int status = CL_SUCCESS;
  cl_kernel kernel = clCreateKernel(program, name.c_str(), &status);
  if (status != CL_SUCCESS) {
    throw std::runtime_error(
        MakeMessage("Create CL kernel ", name, " program fail, reason: ", StrErrcode(status)));
  }
  return kernel;
}

// Idle objects kept per kernel name: as many as one thread's operators hold at once.
constexpr size_t kIdleKernelsPerName = 8;

}  // namespace

KernelPool::~KernelPool() {
  // Each idle object holds one reference, released here. No lock is needed: a unit that uses the
  // pool shares its ownership, so none is left by now.
  for (auto& [name, kernels] : idle_) {
    for (cl_kernel kernel : kernels) clReleaseKernel(kernel);
  }
}

// Idle objects are matched by name alone, and the program is used just to create a new one, so a
// pool must serve a single program. Creation happens after the lock is given up, so that it does
// not hold up other threads.
cl_kernel KernelPool::Take(const std::string& name, cl_program program) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = idle_.find(name);
    if (it != idle_.end() && !it->second.empty()) {
      cl_kernel kernel = it->second.back();
      it->second.pop_back();
      return kernel;
    }
  }
  return CreateKernelObject(name, program);
}

void KernelPool::Give(const std::string& name, cl_kernel kernel) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<cl_kernel>& kernels = idle_[name];
    // With eight objects idle under this name, a ninth is not kept, and its reference is released
    // below, outside the lock.
    if (kernels.size() < kIdleKernelsPerName) {
      kernels.push_back(kernel);
      return;
    }
  }
  clReleaseKernel(kernel);
}

// Creation already returned one reference, which the wrapper takes over. Retaining another would
// leak the object.
KernelUnit::KernelUnit(const std::string& name, cl_program program)
    : name_(name), kernel_(CreateKernelObject(name, program), /*retainObject=*/false) {}

// Members are initialised in order of declaration, kernel_ before pool_, so the pointer is still
// set when Take is called. Declaring pool_ first would move it away too early.
KernelUnit::KernelUnit(const std::string& name, cl_program program,
                       std::shared_ptr<KernelPool> pool)
    : name_(name),
      kernel_(pool->Take(name, program), /*retainObject=*/false),
      pool_(std::move(pool)) {}

KernelUnit::~KernelUnit() {
  // A unit made without a pool just lets its member release the object, and the same happens if
  // the retain below fails.
  if (pool_ == nullptr || kernel_() == nullptr) return;
  // The pool keeps a reference of its own; the member releases the unit's.
  if (clRetainKernel(kernel_()) == CL_SUCCESS) pool_->Give(name_, kernel_());
}

KernelUnit& KernelUnit::SetArg(const Buffer& buffer) {
  // Without a kernel object nothing is bound and the index stays where it was.
  if (kernel_() == nullptr) return *this;
  int status = SetKernelArg(kernel_(), arg_index_, buffer);
  if (status != CL_SUCCESS) ThrowBindError(status);
  return *this;
}

void KernelUnit::ThrowBindError(int status) const {
  throw std::runtime_error(
      MakeMessage("Set ", name_, " kernel arguments fail, reason: ", StrErrcode(status)));
}

KernelUnit& KernelUnit::SetGlobal(const std::vector<size_t>& sizes,
                                  const std::vector<size_t>& steps) {
  if (steps.size() > sizes.size()) {
    throw std::invalid_argument(
        MakeMessage("Invalid step size ", steps.size(), " > global size ", sizes.size()));
  }
  CheckNDRangeDims(sizes.size());
  // Dimensions past the given steps keep their size: sizes {10, 7} with steps {4} give {3, 7}. A
  // zero step is accepted just where the size is zero too, and the count then stays zero.
  std::vector<size_t> counts = sizes;
  for (size_t i = 0; i < steps.size(); ++i) {
    if (steps[i] != 0) {
      // Ceiling without the overflow of (size + step - 1).
      counts[i] = sizes[i] / steps[i] + (sizes[i] % steps[i] != 0);
    } else if (sizes[i] != 0) {
      throw std::invalid_argument(
          MakeMessage("Invalid step 0 for global size ", sizes[i], " at dimension ", i));
    }
  }
  global_ = VectorToNDRange(counts);
  return *this;
}

KernelUnit& KernelUnit::SetGuardedGlobal(size_t items, size_t y, size_t z) {
  // Zero items must stay zero, since RoundUpItems(0) is 1 and would launch a work item.
  std::vector<size_t> sizes = {items == 0 ? 0 : RoundUpItems(items)};
  // A y of 1 is still needed when z is given, to keep z in the third place: items 100, y 1, z 3
  // give the range {128, 1, 3}, while guarded_items_ keeps 100.
  if (y != 1 || z != 1) sizes.push_back(y);
  if (z != 1) sizes.push_back(z);
  global_ = VectorToNDRange(sizes);
  tail_guarded_ = true;
  guarded_items_ = items;
  return *this;
}

size_t KernelUnit::RoundUpItems(size_t count) {
  constexpr size_t kGroup = 64;
  if (count > kGroup) return (count + kGroup - 1) / kGroup * kGroup;
  // Doubling takes 5 to 8 and leaves 64 as it is, while 65 takes the branch above and becomes 128.
  size_t rounded = 1;
  while (rounded < count) rounded *= 2;
  return rounded;
}

::cl::NDRange KernelUnit::VectorToNDRange(const std::vector<size_t>& sizes) {
  // This check means that the default case below has exactly three sizes to read.
  CheckNDRangeDims(sizes.size());
  switch (sizes.size()) {
    case 0:
      return ::cl::NullRange;
    case 1:
      return ::cl::NDRange(sizes[0]);
    case 2:
      return ::cl::NDRange(sizes[0], sizes[1]);
    default:
      return ::cl::NDRange(sizes[0], sizes[1], sizes[2]);
  }
}

}  // namespace cl
}  // namespace mira
