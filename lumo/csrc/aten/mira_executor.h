#pragma once

#include <ATen/core/Tensor.h>
#include <c10/core/Scalar.h>
#include <c10/core/ScalarType.h>
#include <c10/util/ArrayRef.h>
#include <c10/util/Exception.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "mira/buffer.h"
#include "mira/queue.h"
#include "mira/session.h"
#include "mira/shape.h"
#include "mira/tensor_option.h"

// The bridge through which device operators run libmira work: one executor per operator call
// opens a session on the current device, wraps the device's queue and the operands' buffers,
// runs the operator body and writes contiguous temporaries back into their outputs.
namespace at_mira {

// A framework tensor as libmira sees it: contiguous sizes, a dtype and the buffer of the whole
// storage (empty for an undefined tensor or a storage without bytes).
struct MiraTensor {
  MiraTensor(mira::TensorOption option, mira::Buffer buffer)
      : option_(std::move(option)), buffer_(std::move(buffer)) {}

  int64_t bytes() const { return option_.bytes(); }
  // The element count must not change ("Cannot reshape: " otherwise).
  MiraTensor& reshape_(c10::IntArrayRef sizes);

  mira::TensorOption option_;
  mira::Buffer buffer_;
};

// One operand of a body: one tensor, or every tensor of a list argument in order.
class MiraExecutorParam {
 public:
  explicit MiraExecutorParam(MiraTensor tensor) { tensors_.push_back(std::move(tensor)); }
  explicit MiraExecutorParam(std::vector<MiraTensor> tensors) : tensors_(std::move(tensors)) {}

  const mira::TensorOption& option() const { return tensors_.at(0).option_; }
  mira::TensorOption& option() { return tensors_.at(0).option_; }
  const mira::Buffer& buffer() const { return tensors_.at(0).buffer_; }
  mira::Buffer& buffer() { return tensors_.at(0).buffer_; }
  int64_t bytes() const { return tensors_.at(0).bytes(); }
  std::tuple<mira::TensorOption, mira::Buffer> items() const { return {option(), buffer()}; }
  std::vector<mira::TensorOption> options() const;
  std::vector<mira::Buffer> buffers() const;
  std::tuple<std::vector<mira::TensorOption>, std::vector<mira::Buffer>> items_vec() const {
    return {options(), buffers()};
  }
  const std::vector<MiraTensor>& tensors() const { return tensors_; }

 private:
  std::vector<MiraTensor> tensors_;
};

class MiraExecutor {
 public:
  using SubmitFunc =
      std::function<void(const mira::Queue& queue, const std::vector<MiraExecutorParam>& inputs,
                         std::vector<MiraExecutorParam>& outputs)>;

  explicit MiraExecutor(SubmitFunc body, bool allow_input_view = false,
                        bool allow_output_view = false);
  ~MiraExecutor() = default;
  MiraExecutor(const MiraExecutor&) = delete;
  MiraExecutor& operator=(const MiraExecutor&) = delete;

  MiraExecutor& AddInput(const at::Tensor& tensor, bool allow_input_view = false);
  MiraExecutor& AddInput(const at::Tensor& tensor, c10::IntArrayRef sizes,
                         bool allow_input_view = false);
  MiraExecutor& AddInput(const mira::TensorOption& option, const mira::Buffer& buffer);
  MiraExecutor& AddInput(const MiraTensor& tensor);
  MiraExecutor& AddInput(const std::vector<at::Tensor>& tensors);
  template <typename... Ts>
  MiraExecutor& AddInputs(const Ts&... tensors) {
    (AddOneInput(tensors), ...);
    return *this;
  }

  MiraExecutor& AddOutput(at::Tensor& tensor);
  MiraExecutor& AddOutput(const std::vector<at::Tensor>& tensors);
  template <typename... Ts>
  MiraExecutor& AddOutputs(Ts&... tensors) {
    (AddOutput(tensors), ...);
    return *this;
  }

  MiraTensor AddInputTensorContiguous(const at::Tensor& tensor, bool copy_contiguous);
  MiraTensor AddOutputTensorContiguous(at::Tensor& tensor, bool copy_contiguous);
  MiraExecutor& BindInContiguousTensor(const at::Tensor& input, const at::Tensor& temp);
  MiraExecutor& BindOutContiguousTensor(const at::Tensor& output, const at::Tensor& temp);
  MiraExecutor& SetSeed(int64_t seed, int64_t offset);

  // Runs the body, then writes each output temporary back into its output, in the order added.
  // When every output has no elements there is nothing to compute and the body is not run.
  void Submit();

 private:
  void AddOneInput(const at::Tensor& tensor) { AddInput(tensor, false); }
  void AddOneInput(const std::vector<at::Tensor>& tensors) { AddInput(tensors); }
  void NoteOutput(const at::Tensor& tensor);
  // An OpenCL queue given another device's buffer aborts the process: every operand must be on
  // the executor's device, checked before any device work (a contiguous temporary included).
  void CheckSameDevice(const at::Tensor& tensor) const;

  SubmitFunc submit_func_;
  bool allow_input_view_;
  bool allow_output_view_;
  c10::Device device_;
  mira::Session sess_;
  mira::Queue queue_;
  std::vector<MiraExecutorParam> inputs_;
  std::vector<MiraExecutorParam> outputs_;
  std::vector<std::pair<at::Tensor, at::Tensor>> bind_in_contiguous_tensors_;
  std::vector<std::pair<at::Tensor, at::Tensor>> bind_out_contiguous_tensors_;
  bool has_output_elements_ = false;
};

MiraTensor ATensorToMira(mira::Session& sess, const at::Tensor& tensor, bool allow_view);
// Strides and storage offset never enter the description: it is always contiguous.
mira::TensorOption AOptionToMira(const at::Tensor& tensor, bool allow_view);
// The buffer of the tensor's whole storage, whatever its offset; empty for an undefined tensor
// or a storage that holds no OpenCL buffer (zero bytes), which OpenCL cannot wrap.
mira::Buffer ABufferToMira(mira::Session& sess, const at::Tensor& tensor);
// A zero-dimensional tensor becomes the one-dimensional shape [1].
mira::Shape AShape2Mira(const c10::IntArrayRef& sizes);
mira::DataType AType2Mira(c10::ScalarType type);

int64_t get_storage_offset_in_bytes(const at::Tensor& tensor);

// Kernels and buffer transfers reach elements through the storage's buffer, which on a CPU
// device is host memory: a view whose farthest element lies past its storage (one shrunk under
// it) is refused before any device work. Undefined and empty tensors pass.
void CheckStorageExtent(const at::Tensor& tensor);

// The tensor's strides in elements, for kernels that take views. A stride that does not fit T
// is refused rather than wrapped.
template <typename T>
std::vector<T> GetStorageStride(const at::Tensor& tensor) {
  std::vector<T> strides;
  strides.reserve(tensor.dim());
  for (int64_t stride : tensor.strides()) {
    TORCH_CHECK(stride >= std::numeric_limits<T>::min() && stride <= std::numeric_limits<T>::max(),
                "Stride ", stride, " of a tensor with strides ", tensor.strides(),
                " does not fit the device's ", sizeof(T) * 8, "-bit stride arguments");
    strides.push_back(static_cast<T>(stride));
  }
  return strides;
}

// The first element of a device tensor (as the framework sees it), read back to the host.
c10::Scalar MiraReadScalar(const at::Tensor& tensor);

}  // namespace at_mira
