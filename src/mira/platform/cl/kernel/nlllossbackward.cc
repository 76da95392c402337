/*
 * Produces the gradient of the classification loss for each class score, with or without class
 * weights, and registers both forms. Shapes are derived from the output, which Compile views as
 * [samples, classes, positions]; gradient and target are checked against its sample and position
 * counts. The position axis is processed in vectors, so the build options, the views and the work
 * size all depend on one vector width. As in the forward kernel, the derived class only clears a
 * flag that controls the weight checks, the define and the argument list.
 */
#include <memory>
#include <stdexcept>

#include "mira/kernel/train/loss.h"
#include "mira/platform/cl/kernel/loss_layout.h"
#include "mira/platform/cl/kernel_unit.h"
#include "mira/platform/cl/module.h"
#include "mira/platform/cl/util.h"
#include "mira/util.h"

namespace mira {
namespace cl {

// Gradient of the negative log likelihood: out[n, c, r] = -g * w[c] at the target class of
// (n, r), 0 elsewhere; g is per position for kNone, else one value, over the forward's total
// weight for kMean. Every output element is written.
class NllLossBackwardKernel : public KernelImpl {
 public:
  NllLossBackwardKernel(const NllLossBackwardOption& option, const TensorOption& grad_option,
                        const Buffer& grad, const TensorOption& input_option, const Buffer& input,
                        const TensorOption& target_option, const Buffer& target,
                        const TensorOption& weight_option, const Buffer& weight,
                        const TensorOption& total_weight_option, const Buffer& total_weight,
                        const TensorOption& output_option, Buffer& output)
      : KernelImpl("NllLossBackward"),
        option_(option),
        grad_option_(grad_option),
        input_option_(input_option),
        target_option_(target_option),
        weight_option_(weight_option),
        total_weight_option_(total_weight_option),
        output_option_(output_option),
        grad_(grad),
        input_(input),
        target_(target),
        weight_(weight),
        total_weight_(total_weight),
        output_(output),
        with_weight_(true) {}

  // Unlike the forward kernel, sum keeps a code of its own here. It is neither "none" nor "mean",
  // so Compile defines neither macro for it and the gradient is not divided by the total weight.
  std::string GetOpCode() const {
    return LossReductionCode("NllLossBackward", option_.reduction_, /*sum_is_mean=*/false);
  }

  bool Verify() const override {
    if (output_option_.shape_.ndim() < 2) {
      throw std::runtime_error(MakeMessage(name(), " output needs at least 2 dimensions, got ",
                                           output_option_.shape_.ndim(), "!"));
    }
    CheckFlatMemory(name(), {"output", output_option_, output_});
    // The class dimension is left out: output [4, 10, 5, 6] needs 4 * 30 = 120 targets, and as
    // many incoming gradients when nothing was reduced.
    const int64_t count = output_option_.shape_[0] * Positions();
    CheckCount(name(), {"target", target_option_, target_}, count);
    if (option_.reduction_ == LossReduction::kNone) {
      CheckCount(name(), {"grad", grad_option_, grad_}, count);
    } else {
      // A reduced loss is a single value, so its incoming gradient must be one too; the check
      // written for reduced outputs is applied to an input here.
      CheckReducedOutput(name(), {"grad", grad_option_, grad_});
    }
    if (with_weight_) {
      const int64_t classes = output_option_.shape_[1];
      if (weight_option_.shape_.ndim() != 1 || weight_option_.size() < classes) {
        throw std::runtime_error(
            MakeMessage(name(), " weight must be 1-D with at least ", classes, " elements!"));
      }
      CheckFlatMemory(name(), {"weight", weight_option_, weight_});
    }
    // The total weight is required for every reduction, because Compile binds it as an argument in
    // all cases.
    CheckReducedOutput(name(), {"total weight", total_weight_option_, total_weight_});
    return true;
  }

  void Compile(std::shared_ptr<SessionImpl> session) override {
    const std::string op = GetOpCode();
    const int64_t n = output_option_.shape_[0];
    const int64_t m = output_option_.shape_[1];
    const int64_t r = Positions();
    // The width is chosen from the position count alone. It goes into the build options, the views
    // and the item count below, and a mismatch among them would make work items cover the wrong
    // elements.
    const FlatVector vec = GetFlatVector(r);
    BuildOption options;
    options.AddDefinition("GRAD_DTYPE", GetDataTypeCode(grad_option_.data_type_));
    options.AddDefinition("TARGET_DTYPE", GetDataTypeCode(target_option_.data_type_));
    if (with_weight_) {
      options.AddDefinition("WEIGHT_DTYPE", GetDataTypeCode(weight_option_.data_type_));
    }
    options.AddDefinition("TOTAL_WEIGHT_DTYPE", GetDataTypeCode(total_weight_option_.data_type_));
    options.AddDefinitionAutoType<unsigned long>("VEC_SIZE", vec.size);
    options.AddDefinitionAutoType<unsigned long>("VEC_SIZE_LEFTOVER", vec.leftover);
    options.AddDefinition("OUT_DTYPE", GetDataTypeCode(output_option_.data_type_));
    options.AddOptionIf(with_weight_, "-DWITH_WEIGHT");
    options.AddOptionIf(op == "none", "-DIS_NONE");
    // With g = 2 and a target class weight of 3 the element at the target class gets -6; for a
    // mean with total weight 4 it gets -6 / 4 = -1.5.
    options.AddOptionIf(op == "mean", "-DIS_MEAN");
    std::shared_ptr<KernelUnit> unit = MakeSubKernel(
        session, ConcatenateStrings("::", name(), "test"),
        {"common.h", "elementwise.h", "nlllossbackward.cl"}, options, "nlllossbackward");
    // No elements means nothing to write, so the unit gets no work and, unlike in the forward
    // kernel, no separate fill is needed.
    if (output_option_.size() == 0) {
      unit->SetGlobal({0}, {});
      return;
    }
    // An unreduced gradient has one value per position and is read in vectors like the target.
    // After a reduction it is a single value, viewed with width 1.
    const ClTensor grad =
        op == "none"
            ? ClTensor(Shape({n, r}), grad_option_.data_type_, grad_, {vec.size}, 0, true)
            : ClTensor(Shape({grad_option_.size()}), grad_option_.data_type_, grad_, {1}, 0, true);
    const ClTensor target(Shape({n, r}), target_option_.data_type_, target_, {vec.size}, 0, true);
    const ClTensor total(Shape({total_weight_option_.size()}), total_weight_option_.data_type_,
                         total_weight_, {1}, 0, true);
    const ClTensor output(Shape({n, m, r}), output_option_.data_type_, output_, {vec.size}, 0,
                          true);
    // Rounds up so that a partly filled last vector gets its own item: 10 positions at width 4
    // give (10 + 3) / 4 = 3 items, the last holding 2 positions.
    const int64_t items = (r + vec.size - 1) / vec.size;
    if (with_weight_) {
      const ClTensor weight(Shape({weight_option_.size()}), weight_option_.data_type_, weight_, {1},
                            0, true);
      // The weight argument appears only together with the WITH_WEIGHT define. The item count is
      // passed explicitly because the global size set below may be padded beyond it.
      unit->SetArgs(grad, target, weight, total, output, option_.ignore_index_,
                    static_cast<int>(items));
    } else {
      unit->SetArgs(grad, target, total, output, option_.ignore_index_, static_cast<int>(items));
    }
    // One work item handles one vector of one class of one sample. For 10 positions at width 4, 3
    // classes and 2 samples that is 3 * 3 * 2 = 18 items before padding. Running over all classes,
    // not just the target's, is what lets the zeros be written as well.
    SetPaddedGlobal(*unit, items, m, n);
  }

 protected:
  // Multiplies the extents after the class axis; a two-dimensional output gives 1.
  int64_t Positions() const {
    int64_t r = 1;
    for (size_t i = 2; i < output_option_.shape_.ndim(); ++i) r *= output_option_.shape_[i];
    return r;
  }

  NllLossBackwardOption option_;
  TensorOption grad_option_;
  TensorOption input_option_;
  TensorOption target_option_;
  TensorOption weight_option_;
  TensorOption total_weight_option_;
  TensorOption output_option_;
  Buffer grad_;
  Buffer input_;
  Buffer target_;
  Buffer weight_;
  Buffer total_weight_;
  Buffer output_;
  bool with_weight_;
};

// The same gradient with every class weighing 1.
class NllLossBackwardNoWeightKernel final : public NllLossBackwardKernel {
 public:
  NllLossBackwardNoWeightKernel(const NllLossBackwardOption& option,
                                const TensorOption& grad_option, const Buffer& grad,
                                const TensorOption& input_option, const Buffer& input,
                                const TensorOption& target_option, const Buffer& target,
                                const TensorOption& total_weight_option, const Buffer& total_weight,
                                const TensorOption& output_option, Buffer& output)
      : NllLossBackwardKernel(option, grad_option, grad, input_option, input, target_option, target,
                              TensorOption(), Buffer(), total_weight_option, total_weight,
                              output_option, output) {
    // Must happen in the constructor, before Verify and Compile read the flag; the weight operand
    // handed to the base is only a default-constructed placeholder.
    with_weight_ = false;
  }
};

namespace {

const bool kRegistered = [] {
  ClModule& module = ClModule::singleton();
  RegisterKernelCreator(
      module, "NllLossBackward",
      MakeKernelCreator<KernelImpl, NllLossBackwardKernel, const NllLossBackwardOption&,
                        const TensorOption&, const Buffer&, const TensorOption&, const Buffer&,
                        const TensorOption&, const Buffer&, const TensorOption&, const Buffer&,
                        const TensorOption&, const Buffer&, const TensorOption&, Buffer&>());
  // This list is the weighted one without the weight's option and buffer, in the order of the
  // derived constructor's parameters.
  RegisterKernelCreator(
      module, "NllLossBackwardNoWeight",
      MakeKernelCreator<KernelImpl, NllLossBackwardNoWeightKernel, const NllLossBackwardOption&,
                        const TensorOption&, const Buffer&, const TensorOption&, const Buffer&,
                        const TensorOption&, const Buffer&, const TensorOption&, const Buffer&,
                        const TensorOption&, Buffer&>());
  return true;
}();

}  // namespace

}  // namespace cl
}  // namespace mira
