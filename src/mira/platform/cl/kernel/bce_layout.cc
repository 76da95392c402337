/*
 * Checks, builds and binds a binary cross entropy program for the concrete loss kernels, which
 * differ in the program they name and the optional operands they flag. Verify holds the operands
 * to the input's element count, and Compile then creates flat views of that length and picks the
 * per-element or the reducing function. The two weight flags steer the checks, the definitions and
 * the argument list alike, so the three must stay in step. For an empty input Compile sets up no
 * work, and BeforeEnqueue supplies the value of a reduction instead.
 */
#include "mira/platform/cl/kernel/bce_layout.h"

#include <string>
#include <vector>

#include "mira/platform/cl/kernel/flat_layout.h"
#include "mira/platform/cl/kernel/loss_layout.h"
#include "mira/platform/cl/kernel_unit.h"
#include "mira/platform/cl/queue_impl.h"
#include "mira/platform/cl/util.h"
#include "mira/util.h"

namespace mira {
namespace cl {

// The program is copied as three pointers, so the strings it names must outlive the kernel; string
// literals do.
BinaryCrossEntropyLossKernel::BinaryCrossEntropyLossKernel(
    const std::string& name, const BinaryCrossEntropyProgram& program, LossReduction reduction,
    const TensorOption& input_option, const Buffer& input, const TensorOption& target_option,
    const Buffer& target, const TensorOption& weight_option, const Buffer& weight,
    const TensorOption& pos_weight_option, const Buffer& pos_weight,
    const TensorOption& output_option, Buffer& output, bool with_weight, bool with_pos_weight)
    : KernelImpl(name),
      program_(program),
      reduction_(reduction),
      input_option_(input_option),
      target_option_(target_option),
      weight_option_(weight_option),
      pos_weight_option_(pos_weight_option),
      output_option_(output_option),
      input_(input),
      target_(target),
      weight_(weight),
      pos_weight_(pos_weight),
      output_(output),
      with_weight_(with_weight),
      with_pos_weight_(with_pos_weight) {}

BinaryCrossEntropyLossKernel::~BinaryCrossEntropyLossKernel() = default;

bool BinaryCrossEntropyLossKernel::Reduced() const {
  return reduction_ == LossReduction::kMean || reduction_ == LossReduction::kSum;
}

bool BinaryCrossEntropyLossKernel::Verify() const {
  const int64_t n = input_option_.size();
  CheckCount(name(), {"input", input_option_, input_}, n);
  CheckCount(name(), {"target", target_option_, target_}, n);
  // An operand whose flag is false holds the target's copies and is never bound, so checking it
  // would tell nothing new.
  if (with_weight_) CheckCount(name(), {"weight", weight_option_, weight_}, n);
  if (with_pos_weight_) CheckCount(name(), {"pos weight", pos_weight_option_, pos_weight_}, n);
  if (Reduced()) {
    CheckReducedOutput(name(), {"output", output_option_, output_});
  } else {
    CheckCount(name(), {"output", output_option_, output_}, n);
  }
  return true;
}

void BinaryCrossEntropyLossKernel::Compile(std::shared_ptr<SessionImpl> session) {
  const int64_t n = input_option_.size();
  BuildOption options;
  options.AddDefinition("DTYPE", GetDataTypeCode(input_option_.data_type_));
  options.AddDefinition("TARGET_DTYPE", GetDataTypeCode(target_option_.data_type_));
  options.AddDefinitionAutoType("WITH_WEIGHT", with_weight_ ? 1 : 0);
  options.AddDefinitionAutoType("WITH_POS_WEIGHT", with_pos_weight_ ? 1 : 0);
  // Both weight types are defined whatever the flags say; for an operand that was not given this
  // is the target's type.
  options.AddDefinition("WEIGHT_DTYPE", GetDataTypeCode(weight_option_.data_type_));
  options.AddDefinition("POS_WEIGHT_DTYPE", GetDataTypeCode(pos_weight_option_.data_type_));
  options.AddDefinition("OUT_DTYPE", GetDataTypeCode(output_option_.data_type_));
  options.AddDefinitionAutoType("BLOCK_SIZE", kLossBlock);
  // Sum and mean share one function and differ just in the scale passed below.
  const std::string function = Reduced() ? program_.mean_function : program_.none_function;
  std::vector<std::string> sources = {"common.h", program_.source};
  // The logits program yields common.h, its own source, then bce_loss.cl; the probability program
  // is bce_loss.cl itself and is not listed twice.
  if (sources.back() != "bce_loss.cl") sources.push_back("bce_loss.cl");
  std::shared_ptr<KernelUnit> unit = MakeSubKernel(
      session, ConcatenateStrings("::", name(), function), sources, options, function);
  // Without elements nothing runs; BeforeEnqueue writes a reduction's value.
  if (n == 0) {
    unit->SetGlobal({0}, {});
    return;
  }
  // Argument order is input, target, weight, pos weight, output. An optional view is added under
  // the same flag that sets its WITH_ definition, so later arguments shift when one is left out.
  std::vector<ClTensor> views = {MakeFlatView(n, input_option_.data_type_, input_, 1),
                                 MakeFlatView(n, target_option_.data_type_, target_, 1)};
  if (with_weight_) views.push_back(MakeFlatView(n, weight_option_.data_type_, weight_, 1));
  if (with_pos_weight_) {
    views.push_back(MakeFlatView(n, pos_weight_option_.data_type_, pos_weight_, 1));
  }
  views.push_back(
      MakeFlatView(Reduced() ? output_option_.size() : n, output_option_.data_type_, output_, 1));
  const int count = static_cast<int>(n);
  if (Reduced()) {
    // For n = 4 the mean scales by 0.25 and the sum by 1. The early return for n == 0 keeps this
    // division away from zero.
    const float scale = reduction_ == LossReduction::kMean ? 1.0f / static_cast<float>(n) : 1.0f;
    unit->SetArgs(views, count, scale);
    // Equal global and local sizes make a single work-group, so one group sees the whole
    // reduction.
    unit->global_ = KernelUnit::VectorToNDRange({kLossBlock});
    unit->local_ = KernelUnit::VectorToNDRange({kLossBlock});
  } else {
    unit->SetArgs(views, count);
    SetPaddedGlobal(*unit, n);
  }
}

// A reduction over no elements: 0 for the sum, NaN (0/0) for the mean.
ClEventVector BinaryCrossEntropyLossKernel::BeforeEnqueue(std::shared_ptr<QueueImpl> queue,
                                                          const ClEventVector& wait) const {
  // With elements present the device writes the output, and an unreduced empty loss has no output
  // elements to fill; in both cases the wait list passes through unchanged.
  if (input_option_.size() != 0 || !Reduced()) return wait;
  return FillEmptyReduction(queue, wait, reduction_, output_option_, output_);
}

}  // namespace cl
}  // namespace mira
