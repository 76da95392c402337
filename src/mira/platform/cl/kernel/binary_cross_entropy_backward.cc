/*
 * Registers a kernel that computes the binary cross entropy gradient in one launch over flat views
 * of its operands. The constructor keeps its own copies of the descriptions and Buffer objects.
 * Verify compares element counts, then Compile turns the data types, the reduction and the
 * presence of a weight into build definitions and binds the views as arguments. Both rely on
 * Reduced and WithWeight, so they agree on the gradient's length and on whether a weight takes
 * part.
 */
#include <memory>
#include <string>
#include <vector>

#include "mira/kernel/train/loss.h"
#include "mira/platform/cl/kernel/flat_layout.h"
#include "mira/platform/cl/kernel/loss_layout.h"
#include "mira/platform/cl/kernel_unit.h"
#include "mira/platform/cl/module.h"
#include "mira/platform/cl/util.h"
#include "mira/util.h"

namespace mira {
namespace cl {

// Gradient of the binary cross entropy with respect to n probabilities, from the incoming
// gradient (one per element, or one value for the mean and sum), the targets and an optional
// per-element weight (absent when its buffer is empty).
class BinaryCrossEntropyBackwardKernel : public KernelImpl {
 public:
  BinaryCrossEntropyBackwardKernel(const BinaryCrossEntropyBackwardOption& option,
                                   const TensorOption& grad_option, const Buffer& grad,
                                   const TensorOption& input_option, const Buffer& input,
                                   const TensorOption& target_option, const Buffer& target,
                                   const TensorOption& weight_option, const Buffer& weight,
                                   const TensorOption& output_option, Buffer& output)
      : KernelImpl("BinaryCrossEntropyBackward"),
        reduction_(option.reduction_),
        grad_option_(grad_option),
        input_option_(input_option),
        target_option_(target_option),
        weight_option_(weight_option),
        output_option_(output_option),
        grad_(grad),
        input_(input),
        target_(target),
        weight_(weight),
        output_(output) {}

  // The input's element count n is the reference for the other operands. The result is true on
  // every return, so a mismatch can only surface through the checking helpers themselves.
  bool Verify() const override {
    const int64_t n = input_option_.size();
    CheckCount(name(), {"input", input_option_, input_}, n);
    CheckCount(name(), {"target", target_option_, target_}, n);
    CheckCount(name(), {"output", output_option_, output_}, n);
    if (WithWeight()) CheckCount(name(), {"weight", weight_option_, weight_}, n);
    const FlatOperand grad{"grad", grad_option_, grad_};
    // An unreduced gradient must hold n values. A reduced one is checked only when n > 0, because
    // Compile binds no views for an empty input.
    if (!Reduced()) {
      CheckCount(name(), grad, n);
    } else if (n > 0) {
      CheckReducedOutput(name(), grad);
    }
    return true;
  }

  void Compile(std::shared_ptr<SessionImpl> session) override {
    const int64_t n = input_option_.size();
    BuildOption options;
    options.AddDefinition("T0_DTYPE", GetDataTypeCode(grad_option_.data_type_));
    options.AddDefinition("T1_DTYPE", GetDataTypeCode(input_option_.data_type_));
    options.AddDefinition("T2_DTYPE", GetDataTypeCode(target_option_.data_type_));
    if (WithWeight()) {
      options.AddDefinition("T3_DTYPE", GetDataTypeCode(weight_option_.data_type_));
    }
    options.AddDefinition("DTYPE", GetDataTypeCode(output_option_.data_type_));
    // WithWeight also decides below whether the weight view is bound, so the macro and the number
    // of arguments change together.
    options.AddOptionIf(WithWeight(), "-DUSE_WEIGHT");
    options.AddOptionIf(reduction_ == LossReduction::kMean, "-DUSE_REDUCTION_MEAN");
    options.AddOptionIf(reduction_ == LossReduction::kSum, "-DUSE_REDUCTION_SUM");
    std::shared_ptr<KernelUnit> unit = MakeSubKernel(
        session, ConcatenateStrings("::", name(), "binary_cross_entropy_backward"),
        {"common.h", "binary_cross_entropy_backward.cl"}, options, "binary_cross_entropy_backward");
    // An empty input still gets its unit, with a zero global range and no arguments. Returning
    // here also keeps 1 / n from being formed with n == 0.
    if (n == 0) {
      unit->SetGlobal({0}, {});
      return;
    }
    // Views go in as gradient, input, target, weight if present, output. The output is therefore
    // argument 3 without a weight and argument 4 with one.
    std::vector<ClTensor> views = {
        MakeFlatView(Reduced() ? 1 : n, grad_option_.data_type_, grad_, 1),
        MakeFlatView(n, input_option_.data_type_, input_, 1),
        MakeFlatView(n, target_option_.data_type_, target_, 1)};
    if (WithWeight()) views.push_back(MakeFlatView(n, weight_option_.data_type_, weight_, 1));
    views.push_back(MakeFlatView(n, output_option_.data_type_, output_, 1));
    // The factor 1 / n is passed whatever the reduction is; for n = 4 the two scalars are 0.25 and
    // 4.
    unit->SetArgs(views, 1.0f / static_cast<float>(n), static_cast<int>(n));
    SetPaddedGlobal(*unit, n);
  }

 private:
  // Reductions other than mean and sum read one gradient per element.
  bool Reduced() const {
    return reduction_ == LossReduction::kMean || reduction_ == LossReduction::kSum;
  }
  bool WithWeight() const { return !weight_.IsEmpty() && weight_.size() > 0; }

  LossReduction reduction_;
  TensorOption grad_option_;
  TensorOption input_option_;
  TensorOption target_option_;
  TensorOption weight_option_;
  TensorOption output_option_;
  Buffer grad_;
  Buffer input_;
  Buffer target_;
  Buffer weight_;
  Buffer output_;
};

namespace {

// Runs during static initialization, so no explicit call is needed. The type list repeats the
// constructor's parameters in order and has to change with them.
const bool kRegistered = [] {
  RegisterKernelCreator(
      ClModule::singleton(), "BinaryCrossEntropyBackward",
      MakeKernelCreator<KernelImpl, BinaryCrossEntropyBackwardKernel,
                        const BinaryCrossEntropyBackwardOption&, const TensorOption&, const Buffer&,
                        const TensorOption&, const Buffer&, const TensorOption&, const Buffer&,
                        const TensorOption&, const Buffer&, const TensorOption&, Buffer&>());
  return true;
}();

}  // namespace

}  // namespace cl
}  // namespace mira
