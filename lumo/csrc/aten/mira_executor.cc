/*
 * Turns framework tensors into libmira operands and runs an operator body on them with the calling
 * thread's cached session and queue. Constructing an executor fixes the device and refuses a
 * forked child; operands are then added in the order the body indexes them, and Submit runs the
 * body. Operands that are not contiguous are swapped for packed temporaries unless views are
 * allowed, and output temporaries are copied back after the body. The conversion helpers below
 * build each operand's description and buffer separately, and scalar reads go through the same
 * executor.
 */
#include "aten/mira_executor.h"

#include <ATen/EmptyTensor.h>
#include <c10/util/BFloat16.h>
#include <c10/util/Half.h>

#include <map>
#include <string>

#include "core/mira/interface/cl_interface.h"
#include "core/mira/mira_functions.h"
#include "core/mira_stream.h"
#include "mira_op/op_utils.h"

namespace at_mira {

// Changes the description alone: the buffer is untouched, so the same elements are read under new
// sizes.
MiraTensor& MiraTensor::reshape_(c10::IntArrayRef sizes) {
  option_.shape_.Reshape_(mira::IntArrayRef(sizes.data(), sizes.size()));
  return *this;
}

// Same order as buffers(), so index i in both results refers to the same tensor.
std::vector<mira::TensorOption> MiraExecutorParam::options() const {
  std::vector<mira::TensorOption> result;
  result.reserve(tensors_.size());
  for (const MiraTensor& t : tensors_) result.push_back(t.option_);
  return result;
}

std::vector<mira::Buffer> MiraExecutorParam::buffers() const {
  std::vector<mira::Buffer> result;
  result.reserve(tensors_.size());
  for (const MiraTensor& t : tensors_) result.push_back(t.buffer_);
  return result;
}

namespace {

// The session and wrapped queue of the calling thread on one device, kept across operator calls:
// opening them per call cost more than a small kernel (the device queries, a fresh session's
// program lookups). A session serves one thread at a time, as libmira requires; every random
// operator sets its seed before it submits.
struct ThreadSession {
  // Declared before the queue, so it is destroyed after the queue that it wrapped.
  mira::Session session;
  mira::Queue queue;
};

class ThreadSessions {
 public:
  ~ThreadSessions() {
    // A forked child must not release its parent's OpenCL objects.
    if (c10::mira::cl::ClInBadFork()) {
      // The moved-to object is deliberately not deleted: the handles leave the map, and destroying
      // the map then has nothing of theirs to release.
      for (auto& [device, entry] : sessions_) new ThreadSession(std::move(entry));
    }
  }

  // Opens a session on the first call for a device and finds it again afterwards. The returned
  // reference stays valid when other devices are added, because std::map does not move its nodes.
  ThreadSession& For(c10::DeviceIndex device) {
    auto it = sessions_.find(device);
    if (it != sessions_.end()) return it->second;
    mira::Session session = c10::mira::current_session();
    ::cl::CommandQueue queue = c10::mira::getDefaultMiraStream(device).stream();
    mira::Queue wrapped = session.WrapQueue(queue());
    return sessions_.emplace(device, ThreadSession{session, wrapped}).first->second;
  }

 private:
  std::map<c10::DeviceIndex, ThreadSession> sessions_;
};

ThreadSession& CurrentThreadSession(c10::DeviceIndex device) {
  // One map per thread, so sessions are not shared between threads and need no lock; it is
  // destroyed when the thread exits.
  thread_local ThreadSessions sessions;
  return sessions.For(device);
}

// Every operator, scalar read included, starts here. A forked child is refused before it reaches
// anything made before the fork: its thread's session would queue work for runtime threads that
// the child does not have, and wait for ever.
c10::DeviceIndex ExecutorDevice() {
  c10::mira::cl::ClCheckNotInBadFork();
  return c10::mira::current_device();
}

}  // namespace

// Members are initialized in declaration order, device_ before sess_ and queue_. The fork check
// inside ExecutorDevice therefore runs before the thread's session is looked up, and reordering
// the members would break that. The second lookup finds the entry that the first one made.
MiraExecutor::MiraExecutor(SubmitFunc body, bool allow_input_view, bool allow_output_view)
    : submit_func_(std::move(body)),
      allow_input_view_(allow_input_view),
      allow_output_view_(allow_output_view),
      device_(c10::DeviceType::PrivateUse1, ExecutorDevice()),
      sess_(CurrentThreadSession(device_.index()).session),
      queue_(CurrentThreadSession(device_.index()).queue) {}

// An undefined tensor passes, so optional operands can be added without a test by the caller.
void MiraExecutor::CheckSameDevice(const at::Tensor& tensor) const {
  TORCH_CHECK(!tensor.defined() || tensor.device() == device_,
              "Expected all tensors to be on the same device, but found at least two devices, ",
              device_, " and ", tensor.device(), "!");
}

// A view is accepted if either the executor or this call allows it. The body must then apply
// strides and offset itself, since the operand's description carries neither.
MiraExecutor& MiraExecutor::AddInput(const at::Tensor& tensor, bool allow_input_view) {
  const bool allow_view = allow_input_view_ || allow_input_view;
  inputs_.emplace_back(AddInputTensorContiguous(tensor, !allow_view));
  return *this;
}

// The new sizes are applied after any contiguous copy, so they describe packed elements: a [2, 3]
// input may be passed as [6] or [1, 6].
MiraExecutor& MiraExecutor::AddInput(const at::Tensor& tensor, c10::IntArrayRef sizes,
                                     bool allow_input_view) {
  const bool allow_view = allow_input_view_ || allow_input_view;
  MiraTensor converted = AddInputTensorContiguous(tensor, !allow_view);
  converted.reshape_(sizes);
  inputs_.emplace_back(std::move(converted));
  return *this;
}

// Takes a ready-made operand, so the device and storage extent checks of the tensor overloads do
// not run. The caller must supply a buffer of the executor's device.
MiraExecutor& MiraExecutor::AddInput(const mira::TensorOption& option, const mira::Buffer& buffer) {
  inputs_.emplace_back(MiraTensor(option, buffer));
  return *this;
}

MiraExecutor& MiraExecutor::AddInput(const MiraTensor& tensor) {
  inputs_.emplace_back(tensor);
  return *this;
}

// The whole list becomes one operand, which the body reads through options() and buffers(). An
// empty list still takes up an index, but option() and buffer() throw on it.
MiraExecutor& MiraExecutor::AddInput(const std::vector<at::Tensor>& tensors) {
  std::vector<MiraTensor> converted;
  converted.reserve(tensors.size());
  for (const at::Tensor& t : tensors) {
    converted.push_back(AddInputTensorContiguous(t, !allow_input_view_));
  }
  inputs_.emplace_back(std::move(converted));
  return *this;
}

MiraExecutor& MiraExecutor::AddOutput(at::Tensor& tensor) {
  NoteOutput(tensor);
  outputs_.emplace_back(AddOutputTensorContiguous(tensor, !allow_output_view_));
  return *this;
}

// Like the input list, one operand for all tensors; each one is noted separately, so a single
// non-empty tensor is enough to make the body run.
MiraExecutor& MiraExecutor::AddOutput(const std::vector<at::Tensor>& tensors) {
  std::vector<MiraTensor> converted;
  converted.reserve(tensors.size());
  for (const at::Tensor& t : tensors) {
    NoteOutput(t);
    // A second handle to the same tensor, needed because the callee takes a non-const reference.
    // Writing back through it reaches the caller's tensor.
    at::Tensor handle = t;
    converted.push_back(AddOutputTensorContiguous(handle, !allow_output_view_));
  }
  outputs_.emplace_back(std::move(converted));
  return *this;
}

// One output with elements sets the flag for good: with outputs of sizes [0, 3] and [2] the body
// still runs.
void MiraExecutor::NoteOutput(const at::Tensor& tensor) {
  if (tensor.defined() && tensor.numel() > 0) has_output_elements_ = true;
}

// Both checks come before the copy, because the copy is itself device work on the tensor's
// storage.
MiraTensor MiraExecutor::AddInputTensorContiguous(const at::Tensor& tensor, bool copy_contiguous) {
  CheckSameDevice(tensor);
  CheckStorageExtent(tensor);
  if (!copy_contiguous || !tensor.defined() || OpUtils::IsClContiguous(tensor)) {
    return ATensorToMira(sess_, tensor, true);
  }
  at::Tensor temp = OpUtils::CopyContiguous(tensor);
  MiraTensor converted = ATensorToMira(sess_, temp, false);
  // Holds the temporary until the executor is destroyed, so its storage outlives the body. Input
  // temporaries are not written back.
  BindInContiguousTensor(tensor, temp);
  return converted;
}

// Mirrors the input path, except that the temporary is recorded for Submit to copy back into the
// output.
MiraTensor MiraExecutor::AddOutputTensorContiguous(at::Tensor& tensor, bool copy_contiguous) {
  CheckSameDevice(tensor);
  CheckStorageExtent(tensor);
  if (!copy_contiguous || !tensor.defined() || OpUtils::IsClContiguous(tensor)) {
    return ATensorToMira(sess_, tensor, true);
  }
  // The temporary starts with the output's values, which in-place operators read.
  at::Tensor temp = OpUtils::CopyContiguous(tensor);
  MiraTensor converted = ATensorToMira(sess_, temp, false);
  BindOutContiguousTensor(tensor, temp);
  return converted;
}

MiraExecutor& MiraExecutor::BindInContiguousTensor(const at::Tensor& input,
                                                   const at::Tensor& temp) {
  bind_in_contiguous_tensors_.emplace_back(input, temp);
  return *this;
}

MiraExecutor& MiraExecutor::BindOutContiguousTensor(const at::Tensor& output,
                                                    const at::Tensor& temp) {
  bind_out_contiguous_tensors_.emplace_back(output, temp);
  return *this;
}

// Must be called before Submit to affect the body. Negative values wrap to unsigned: -1 becomes
// 2^64 - 1.
MiraExecutor& MiraExecutor::SetSeed(int64_t seed, int64_t offset) {
  sess_.SetRandomSeed(static_cast<uint64_t>(seed), static_cast<uint64_t>(offset));
  return *this;
}

void MiraExecutor::Submit() {
  // An executor without outputs, such as a scalar read, must still run its body, hence the test
  // for an empty list. Returning here also skips the write-back, which would have no elements to
  // copy.
  if (!outputs_.empty() && !has_output_elements_) return;
  if (submit_func_) submit_func_(queue_, inputs_, outputs_);
  // Runs after the body has submitted its work, so the temporaries receive the results first. If
  // two outputs overlap, the one added later is written last.
  for (auto& [output, temp] : bind_out_contiguous_tensors_) OpUtils::FreshView(output, temp);
}

// An undefined tensor passes both checks and yields a default description with an empty buffer.
// With allow_view false the tensor must already be packed, which the temporaries made above are.
MiraTensor ATensorToMira(mira::Session& sess, const at::Tensor& tensor, bool allow_view) {
  TORCH_CHECK(!tensor.defined() || torch::mira::utils::is_mira(tensor),
              "Convert a non mira device tensor to mira_tensor, got device ", tensor.device());
  TORCH_CHECK(!tensor.defined() || allow_view || tensor.is_contiguous(),
              "Don't allow tensor view.");
  return MiraTensor(AOptionToMira(tensor, allow_view), ABufferToMira(sess, tensor));
}

// Sizes [2, 3] give the same description with strides [3, 1] or [1, 2]. A body that takes views
// gets the strides from GetStorageStride.
mira::TensorOption AOptionToMira(const at::Tensor& tensor, bool /*allow_view*/) {
  if (!tensor.defined()) return mira::TensorOption();
  return mira::TensorOption(AShape2Mira(tensor.sizes()), AType2Mira(tensor.scalar_type()));
}

mira::Buffer ABufferToMira(mira::Session& sess, const at::Tensor& tensor) {
  if (!tensor.defined() || !tensor.has_storage()) return mira::Buffer();
  // This is the storage's base pointer, not the tensor's data pointer, so a body that handles
  // views has to add get_storage_offset_in_bytes.
  cl_mem mem = c10::mira::cl::ClGetMem(tensor.storage().data());
  if (mem == nullptr) return mira::Buffer();
  return sess.WrapBuffer(mem);
}

mira::Shape AShape2Mira(const c10::IntArrayRef& sizes) {
  // Rank zero means one element, so [1] keeps the count right. Sizes [0] have rank one and stay
  // [0], with no elements.
  if (sizes.empty()) return mira::Shape({1L});
  return mira::Shape(std::vector<long>(sizes.begin(), sizes.end()));
}

// Quantized types map to the integer type that stores them, so scale and zero point are not passed
// on. Types without a case, complex ones among them, throw.
mira::DataType AType2Mira(c10::ScalarType type) {
  switch (type) {
    case c10::ScalarType::Byte:
    case c10::ScalarType::QUInt8:
      return mira::DataType::kUInt8;
    case c10::ScalarType::Char:
    case c10::ScalarType::QInt8:
      return mira::DataType::kInt8;
    case c10::ScalarType::Short:
      return mira::DataType::kInt16;
    case c10::ScalarType::Int:
    case c10::ScalarType::QInt32:
      return mira::DataType::kInt32;
    case c10::ScalarType::Long:
      return mira::DataType::kInt64;
    case c10::ScalarType::Half:
      return mira::DataType::kHalf;
    case c10::ScalarType::Float:
      return mira::DataType::kFloat;
    case c10::ScalarType::Double:
      return mira::DataType::kDouble;
    case c10::ScalarType::Bool:
      return mira::DataType::kBool;
    case c10::ScalarType::BFloat16:
      return mira::DataType::kBFloat;
    default:
      TORCH_CHECK(false, "Mira doesn't support scalar type ", type);
  }
}

// An offset of 3 in a float tensor gives 3 * 4 = 12 bytes.
int64_t get_storage_offset_in_bytes(const at::Tensor& tensor) {
  return tensor.storage_offset() * static_cast<int64_t>(tensor.element_size());
}

void CheckStorageExtent(const at::Tensor& tensor) {
  if (!tensor.defined() || tensor.numel() == 0) return;
  const size_t itemsize = tensor.element_size();
  // The bytes up to the end of the farthest element. Float sizes [2, 3] with strides [3, 1] and
  // offset 4 reach element 4 + 3 + 2 = 9, so 10 elements or 40 bytes are needed.
  const size_t needed = at::detail::computeStorageNbytes(
      tensor.sizes(), tensor.strides(), itemsize, static_cast<size_t>(tensor.storage_offset()));
  // A tensor without storage counts as holding zero bytes, so it is refused if it has elements.
  const size_t held = tensor.has_storage() ? tensor.storage().nbytes() : 0;
  TORCH_CHECK(needed <= held, "Tensor with sizes ", tensor.sizes(), ", strides ", tensor.strides(),
              ", storage offset ", tensor.storage_offset(), ", and itemsize ", itemsize,
              " requiring a storage size of ", needed, " is out of bounds for storage of size ",
              held);
}

namespace {

// T must have the width of the tensor's dtype, since sizeof(T) bytes are copied from the buffer.
template <typename T>
c10::Scalar ReadScalar(const at::Tensor& tensor) {
  T value{};
  MiraExecutor executor([&value](const mira::Queue& queue,
                                 const std::vector<MiraExecutorParam>& inputs,
                                 std::vector<MiraExecutorParam>& /*outputs*/) {
    queue.CopyDeviceToHost(&value, inputs[0].buffer(), sizeof(T));
    // The body writes into a local captured by reference, so the copy has to finish before the
    // value is returned.
    queue.Wait();
  });
  executor.AddInput(tensor).Submit();
  return c10::Scalar(value);
}

}  // namespace

c10::Scalar MiraReadScalar(const at::Tensor& tensor) {
  // An empty tensor has no element to read and possibly no buffer to read it from.
  TORCH_CHECK(tensor.numel() > 0, "a Tensor with 0 elements cannot be converted to Scalar");
  // Each case picks the host type with the same layout as the dtype.
  switch (tensor.scalar_type()) {
    case c10::ScalarType::Byte:
      return ReadScalar<uint8_t>(tensor);
    case c10::ScalarType::Char:
      return ReadScalar<int8_t>(tensor);
    case c10::ScalarType::Short:
      return ReadScalar<int16_t>(tensor);
    case c10::ScalarType::Int:
      return ReadScalar<int32_t>(tensor);
    case c10::ScalarType::Long:
      return ReadScalar<int64_t>(tensor);
    case c10::ScalarType::Half:
      return ReadScalar<c10::Half>(tensor);
    case c10::ScalarType::Float:
      return ReadScalar<float>(tensor);
    case c10::ScalarType::Double:
      return ReadScalar<double>(tensor);
    case c10::ScalarType::BFloat16:
      return ReadScalar<c10::BFloat16>(tensor);
    case c10::ScalarType::Bool:
      return ReadScalar<bool>(tensor);
    case c10::ScalarType::ComplexFloat:
    case c10::ScalarType::ComplexDouble:
    case c10::ScalarType::Float8_e5m2:
    case c10::ScalarType::Float8_e4m3fn:
      // Readable value types, but no device dtype: refused by the conversion.
      AType2Mira(tensor.scalar_type());
      // Not reached, because AType2Mira throws for these four types.
      break;
    default:
      break;
  }
  // Quantized types end here too: they have a device dtype but no case above.
  TORCH_CHECK(false, "Not implement read scalar from type ", tensor.scalar_type());
}

}  // namespace at_mira
