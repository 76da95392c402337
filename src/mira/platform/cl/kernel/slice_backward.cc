#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

#include "mira/kernel/train/selection_backward.h"
#include "mira/platform/cl/kernel/data_movement_util.h"
#include "mira/platform/cl/kernel/slicescatter_layout.h"
#include "mira/platform/cl/module.h"
#include "mira/platform/cl/queue_impl.h"
#include "mira/util.h"

namespace mira {
namespace cl {

// The gradient of a one-axis slice: the output is zeroed, then the gradient is written into the
// strided window along `dim_`.
class SliceBackwardKernel : public KernelImpl {
 public:
  SliceBackwardKernel(const SliceBackwardOption& option, const TensorOption& grad_option,
                      const Buffer& grad, const TensorOption& output_option, const Buffer& output)
      : KernelImpl("SliceBackwardOption"),
        option_(option),
        grad_option_(grad_option),
        output_option_(output_option),
        grad_(grad),
        output_(output) {}

  // Beyond the operands' memory and types, refuses an output that is not `input_sizes_`, a
  // `dim_` outside them, and a gradient that does not fit the window.
  bool Verify() const override {
    CheckMovementOperand(grad_option_, grad_, "slice_backward/x");
    CheckMovementOperand(output_option_, output_, "slice_backward/y");
    if (grad_option_.data_type_ != output_option_.data_type_) {
      throw std::runtime_error("slice_backward x and y tensor data type must be the same!");
    }
    const std::vector<long>& sizes = output_option_.shape_.dims();
    if (std::vector<int64_t>(sizes.begin(), sizes.end()) != option_.input_sizes_) {
      throw std::runtime_error(MakeMessage("slice_backward y of shape ", sizes,
                                           " must have the input sizes ", option_.input_sizes_,
                                           "!"));
    }
    if (option_.dim_ < 0 || static_cast<size_t>(option_.dim_) >= sizes.size()) {
      throw std::runtime_error(MakeMessage("slice_backward dim ", option_.dim_,
                                           " out of range, the max dimension is ", sizes.size(),
                                           "!"));
    }
    std::vector<int64_t> starts;
    std::vector<int64_t> steps;
    Window(starts, steps);
    CheckScatterWindow("slice_backward", grad_option_, output_option_, starts, steps);
    return true;
  }

  ~SliceBackwardKernel() override = default;

  void Compile(std::shared_ptr<SessionImpl> session) override {
    CheckDeviceDataType(*session, output_option_.data_type_, "slice_backward/y");
    std::vector<int64_t> starts;
    std::vector<int64_t> steps;
    Window(starts, steps);
    internal_mems_ = AddSliceScatterUnit(*this, session, grad_option_, grad_, output_option_,
                                         output_, starts, steps);
  }

  // Zeroes the tensor's bytes only: the buffer may hold other data after it.
  ClEventVector BeforeEnqueue(std::shared_ptr<QueueImpl> queue,
                              const ClEventVector& wait) const override {
    const uint8_t zero = 0;
    const int64_t bytes = ElementCount(output_option_) * output_option_.item_size();
    return {queue->FillBuffer(output_, &zero, 1, 0, bytes, wait)};
  }

 private:
  // Start 0 and step 1 on every axis but `dim_`.
  void Window(std::vector<int64_t>& starts, std::vector<int64_t>& steps) const {
    starts.assign(option_.input_sizes_.size(), 0);
    steps.assign(option_.input_sizes_.size(), 1);
    starts[option_.dim_] = option_.start_;
    steps[option_.dim_] = option_.step_;
  }

  SliceBackwardOption option_;
  TensorOption grad_option_;
  TensorOption output_option_;
  Buffer grad_;
  Buffer output_;
  std::vector<Buffer> internal_mems_;
};

namespace {

const bool kRegistered = [] {
  RegisterKernelCreator(ClModule::singleton(), "SliceBackward",
                        WrapKernelCreator<KernelImpl, SliceBackwardKernel>(&SliceBackward::Create));
  return true;
}();

}  // namespace

}  // namespace cl
}  // namespace mira
