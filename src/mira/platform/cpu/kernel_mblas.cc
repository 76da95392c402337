// The four kernels of the platform "cpu": each views its buffers as matrices of the matrix
// library, without copying, and runs one of its functions on them.

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "mblas/function/broadcast_to.h"
#include "mblas/function/slice.h"
#include "mblas/function/tile.h"
#include "mblas/function/transpose.h"
#include "mblas/matrix.h"
#include "mira/kernel/base/data_movement.h"
#include "mira/platform/cpu/kernel_impl.h"
#include "mira/platform/cpu/mblas_utils.h"
#include "mira/platform/cpu/module.h"
#include "mira/tensor_option.h"
#include "mira/util.h"

namespace mira {
namespace cpu {
namespace {

// A matrix over the buffer's first bytes, read as the dense row-major array of the option's
// sizes (the option's strides play no part). A tensor without dimensions is one element. The
// buffer must hold every byte the option describes: host memory has no bounds of its own.
mblas::Matrix MapMatrix(const char* kernel, const char* role, const TensorOption& option,
                        const Buffer& buffer) {
  const mblas::DataType type = ConvertMiraTypeToMblas(option.data_type_);
  std::vector<int64_t> dims(option.shape_.dims().begin(), option.shape_.dims().end());
  if (dims.empty()) dims.push_back(1);
  int64_t count = 1;
  bool valid = true;
  for (int64_t d : dims) valid = valid && d >= 0 && !__builtin_mul_overflow(count, d, &count);
  int64_t bytes = 0;
  const int64_t item = static_cast<int64_t>(mblas::TypeTraitsHelper::GetSize(type));
  if (!valid || __builtin_mul_overflow(count, item, &bytes)) {
    throw std::invalid_argument(MakeMessage("CPU kernel \"", kernel, "\" ", role,
                                            " has invalid sizes ", option.shape_.dims()));
  }
  void* data = nullptr;
  if (bytes > 0) {
    const int64_t held = buffer.IsEmpty() ? 0 : buffer.size();
    if (held < bytes) {
      throw std::invalid_argument(MakeMessage("CPU kernel \"", kernel, "\" ", role, " needs ",
                                              bytes, " bytes, but its buffer holds ", held));
    }
    data = buffer.UnsafeGetPtr();
  }
  return mblas::Matrix(mblas::Shape(dims), type, data);
}

// Zero-element work is a no-op; the operands' types and buffers are still checked first.
bool HasElements(const mblas::Matrix& m) { return m.shape().size() > 0; }

void BroadcastToCpuCall(const TensorOption& input_option, const Buffer& input,
                        const TensorOption& output_option, Buffer& output) {
  const mblas::Matrix in = MapMatrix("BroadcastTo", "input", input_option, input);
  mblas::Matrix out = MapMatrix("BroadcastTo", "output", output_option, output);
  if (HasElements(out)) mblas::BroadcastTo(in, out);
}

void PermuteCpuCall(const PermuteOption& option, const TensorOption& input_option,
                    const Buffer& input, const TensorOption& output_option, Buffer& output) {
  const mblas::Matrix in = MapMatrix("Permute", "input", input_option, input);
  mblas::Matrix out = MapMatrix("Permute", "output", output_option, output);
  std::vector<int> order(option.perm_.begin(), option.perm_.end());
  // A tensor without dimensions is mapped to one dimension of one element.
  if (input_option.ndim() == 0 && order.empty()) order.push_back(0);
  if (HasElements(out)) mblas::Transpose(in, order, out);
}

void SliceCpuCall(const SliceOption& option, const TensorOption& input_option, const Buffer& input,
                  const TensorOption& output_option, Buffer& output) {
  const mblas::Matrix in = MapMatrix("Slice", "input", input_option, input);
  mblas::Matrix out = MapMatrix("Slice", "output", output_option, output);
  std::vector<int64_t> starts = option.starts_;
  std::vector<int64_t> ends = option.ends_;
  std::vector<int64_t> steps = option.steps_;
  if (input_option.ndim() == 0 && starts.empty() && ends.empty() && steps.empty()) {
    starts = {0};
    ends = {1};
    steps = {1};
  }
  if (HasElements(out)) mblas::Slice(in, starts, ends, steps, out);
}

void TileCpuCall(const TensorOption& input_option, const Buffer& input,
                 const TensorOption& output_option, Buffer& output) {
  const mblas::Matrix in = MapMatrix("Tile", "input", input_option, input);
  mblas::Matrix out = MapMatrix("Tile", "output", output_option, output);
  if (HasElements(out)) mblas::Tile(in, out);
}

// The function's parameters must be exactly those of the operator's Create after the queue.
template <typename... Args>
void Register(const std::string& name, Kernel (* /*create*/)(std::shared_ptr<IQueueImpl>, Args...),
              void (*function)(Args...)) {
  CpuModule::singleton().AddKernelImpl(
      name, std::make_unique<FunctionWrapper<std::shared_ptr<KernelImpl>, Args...>>(
                name, SimpleWrapKernelCreator<KernelImpl, void, Args...>(name, function)));
}

const bool kRegistered = [] {
  Register("BroadcastTo", &BroadcastTo::Create, &BroadcastToCpuCall);
  Register("Permute", &Permute::Create, &PermuteCpuCall);
  Register("Slice", &Slice::Create, &SliceCpuCall);
  Register("Tile", &Tile::Create, &TileCpuCall);
  return true;
}();

}  // namespace
}  // namespace cpu
}  // namespace mira
