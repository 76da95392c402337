/*
 * Computes a classification loss on the device, in a form with class weights and one without, and
 * registers both. Verify derives the expected operand sizes from the input's shape; Compile views
 * the input as [samples, classes, positions] and picks a per-position or a reducing entry point.
 * Input without elements takes another path: Compile gives the unit no work, and BeforeEnqueue
 * fills the results directly. The derived class reuses all of this and differs in a single flag,
 * which governs both the weight checks and the argument list.
 */
#include <memory>
#include <stdexcept>

#include "mira/kernel/train/loss.h"
#include "mira/platform/cl/kernel/loss_layout.h"
#include "mira/platform/cl/kernel_unit.h"
#include "mira/platform/cl/module.h"
#include "mira/platform/cl/queue_impl.h"
#include "mira/platform/cl/util.h"
#include "mira/util.h"

namespace mira {
namespace cl {

// Negative log likelihood of log-probabilities [N, M, ...] at class targets [N, ...], per
// position or reduced to a sum or a weighted mean, with the mean's total weight. Targets outside
// [0, M) count as ignored.
class NllLossKernel : public KernelImpl {
 public:
  NllLossKernel(const NllLossOption& option, const TensorOption& input_option, const Buffer& input,
                const TensorOption& target_option, const Buffer& target,
                const TensorOption& weight_option, const Buffer& weight,
                const TensorOption& output_option, Buffer& output,
                const TensorOption& total_weight_option, Buffer& total_weight)
      : KernelImpl("NllLoss"),
        option_(option),
        input_option_(input_option),
        target_option_(target_option),
        weight_option_(weight_option),
        output_option_(output_option),
        total_weight_option_(total_weight_option),
        input_(input),
        target_(target),
        weight_(weight),
        output_(output),
        total_weight_(total_weight),
        with_weight_(true) {}

  // Sum and mean share one device entry point and so one code. Compile has to look at reduction_
  // itself, not at this code, to tell them apart through IS_MEAN.
  std::string GetOpCode() const {
    return LossReductionCode("NllLoss", option_.reduction_, /*sum_is_mean=*/true);
  }

  bool Verify() const override {
    if (input_option_.shape_.ndim() < 2) {
      throw std::runtime_error(MakeMessage(name(), " input needs at least 2 dimensions, got ",
                                           input_option_.shape_.ndim(), "!"));
    }
    CheckFlatMemory(name(), {"input", input_option_, input_});
    // There is one target per sample and position: input [4, 10, 5, 6] has 30 positions and needs
    // 120 targets. The class dimension does not count.
    const int64_t count = Samples() * Positions();
    CheckCount(name(), {"target", target_option_, target_}, count);
    if (with_weight_) {
      // A weight longer than the class count is accepted; a shorter one would leave some valid
      // target without a weight.
      if (weight_option_.shape_.ndim() != 1 || weight_option_.size() < Classes()) {
        throw std::runtime_error(
            MakeMessage(name(), " weight must be 1-D with at least ", Classes(), " elements!"));
      }
      CheckFlatMemory(name(), {"weight", weight_option_, weight_});
    }
    if (option_.reduction_ == LossReduction::kNone) {
      CheckCount(name(), {"output", output_option_, output_}, count);
    } else {
      CheckReducedOutput(name(), {"output", output_option_, output_});
    }
    CheckReducedOutput(name(), {"total weight", total_weight_option_, total_weight_});
    return true;
  }

  void Compile(std::shared_ptr<SessionImpl> session) override {
    const std::string op = GetOpCode();
    BuildOption options;
    options.AddDefinition("IN_DTYPE", GetDataTypeCode(input_option_.data_type_));
    options.AddDefinition("TARGET_DTYPE", GetDataTypeCode(target_option_.data_type_));
    if (with_weight_) {
      options.AddDefinition("WEIGHT_DTYPE", GetDataTypeCode(weight_option_.data_type_));
    }
    options.AddDefinitionAutoType("BLOCK_SIZE", kLossBlock);
    options.AddDefinition("OUT_DTYPE", GetDataTypeCode(output_option_.data_type_));
    options.AddDefinition("TOTAL_WEIGHT_DTYPE", GetDataTypeCode(total_weight_option_.data_type_));
    options.AddOptionIf(with_weight_, "-DWITH_WEIGHT");
    // The mean divides by the summed weights, not by the number of targets. With weights 1 and 3
    // and picked log-probabilities -0.5 and -1, the losses are 0.5 and 3, the total weight is 4
    // and the mean is 3.5 / 4 = 0.875; the sum stays 3.5.
    options.AddOptionIf(option_.reduction_ == LossReduction::kMean, "-DIS_MEAN");
    std::shared_ptr<KernelUnit> unit =
        MakeSubKernel(session, ConcatenateStrings("::", name(), "test"), {"common.h", "nllloss.cl"},
                      options, ConcatenateStrings("_", "nllloss", op));
    const int64_t n = Samples();
    const int64_t k = Positions();
    // Without scores or targets nothing runs; BeforeEnqueue writes the results.
    if (Empty()) {
      unit->SetGlobal({0}, {});
      return;
    }
    const int m = static_cast<int>(Classes());
    // These views only regroup the dimensions: whatever follows the class axis is treated as one
    // position axis of length k, which is 1 for a plain [N, M] input.
    const ClTensor input(Shape({n, m, k}), input_option_.data_type_, input_, {1}, 0, true);
    const ClTensor target(Shape({n, k}), target_option_.data_type_, target_, {1}, 0, true);
    const ClTensor total(Shape({total_weight_option_.size()}), total_weight_option_.data_type_,
                         total_weight_, {1}, 0, true);
    const ClTensor output =
        op == "none" ? ClTensor(Shape({n, k}), output_option_.data_type_, output_, {1}, 0, true)
                     : ClTensor(Shape({output_option_.size()}), output_option_.data_type_, output_,
                                {1}, 0, true);
    const int batch = static_cast<int>(n);
    const int k_dim = static_cast<int>(k);
    const int ignore = option_.ignore_index_;
    // The weight sits between target and output when present, matching the WITH_WEIGHT define. The
    // class count m is passed in both forms, as the device needs it to recognize targets outside
    // the range.
    if (with_weight_) {
      const ClTensor weight(Shape({weight_option_.size()}), weight_option_.data_type_, weight_, {1},
                            0, true);
      unit->SetArgs(input, target, weight, output, total, batch, k_dim, ignore, m);
    } else {
      unit->SetArgs(input, target, output, total, batch, k_dim, ignore, m);
    }
    if (op == "none") {
      SetPaddedGlobal(*unit, k, n);
    } else {
      // The reduction runs as a single work group of kLossBlock items. BLOCK_SIZE gives the source
      // the same constant, so the build option and these two ranges must stay equal.
      unit->global_ = KernelUnit::VectorToNDRange({kLossBlock});
      unit->local_ = KernelUnit::VectorToNDRange({kLossBlock});
    }
  }

  // Without scores every loss is 0 and the total weight 0; a reduction gives 0, or NaN (0/0)
  // for the mean.
  ClEventVector BeforeEnqueue(std::shared_ptr<QueueImpl> queue,
                              const ClEventVector& wait) const override {
    // With elements to process there is nothing to prepare, and the caller's events pass through
    // unchanged.
    if (!Empty()) return wait;
    // One zero byte works as the fill pattern for integer and IEEE floating types alike, since
    // zero is all zero bits in them.
    const uint8_t zero = 0;
    ClEventVector events = {queue->FillBuffer(
        total_weight_, &zero, 1, 0, static_cast<int64_t>(total_weight_option_.item_size()), wait)};
    // The second fill waits on the first, so the events returned from here cover both results.
    if (option_.reduction_ != LossReduction::kNone) {
      return FillEmptyReduction(queue, events, option_.reduction_, output_option_, output_);
    }
    // Empty input does not imply empty output. Shape [4, 0] has no classes but still 4 losses,
    // which must be set to 0; shape [0, 10] has none, and only the total weight is written.
    if (output_option_.bytes() == 0) return events;
    return {queue->FillBuffer(output_, &zero, 1, 0, output_option_.bytes(), events)};
  }

 protected:
  int64_t Samples() const { return input_option_.shape_[0]; }
  int64_t Classes() const { return input_option_.shape_[1]; }
  // The product starts at 1, so a two-dimensional input has one position per sample; a zero extent
  // after the class axis makes it 0.
  int64_t Positions() const {
    int64_t k = 1;
    for (size_t i = 2; i < input_option_.shape_.ndim(); ++i) k *= input_option_.shape_[i];
    return k;
  }
  bool Empty() const { return input_option_.size() == 0; }

  NllLossOption option_;
  TensorOption input_option_;
  TensorOption target_option_;
  TensorOption weight_option_;
  TensorOption output_option_;
  TensorOption total_weight_option_;
  Buffer input_;
  Buffer target_;
  Buffer weight_;
  Buffer output_;
  Buffer total_weight_;
  // Not const, because the derived class clears it after this constructor has finished.
  bool with_weight_;
};

// The same loss with every class weighing 1.
class NllLossNoWeightKernel final : public NllLossKernel {
 public:
  NllLossNoWeightKernel(const NllLossOption& option, const TensorOption& input_option,
                        const Buffer& input, const TensorOption& target_option,
                        const Buffer& target, const TensorOption& output_option, Buffer& output,
                        const TensorOption& total_weight_option, Buffer& total_weight)
      : NllLossKernel(option, input_option, input, target_option, target, TensorOption(), Buffer(),
                      output_option, output, total_weight_option, total_weight) {
    // The base constructor set this to true. It has to be cleared before Verify or Compile runs,
    // or they would check and bind the empty weight operand.
    with_weight_ = false;
  }
};

namespace {

const bool kRegistered = [] {
  ClModule& module = ClModule::singleton();
  RegisterKernelCreator(
      module, "NllLoss",
      MakeKernelCreator<KernelImpl, NllLossKernel, const NllLossOption&, const TensorOption&,
                        const Buffer&, const TensorOption&, const Buffer&, const TensorOption&,
                        const Buffer&, const TensorOption&, Buffer&, const TensorOption&,
                        Buffer&>());
  RegisterKernelCreator(
      module, "NllLossNoWeight",
      MakeKernelCreator<KernelImpl, NllLossNoWeightKernel, const NllLossOption&,
                        const TensorOption&, const Buffer&, const TensorOption&, const Buffer&,
                        const TensorOption&, Buffer&, const TensorOption&, Buffer&>());
  return true;
}();

}  // namespace

}  // namespace cl
}  // namespace mira
