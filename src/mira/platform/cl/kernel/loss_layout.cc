/*
 * Provides the checks and the two base kernels that element-wise losses and their gradients share.
 * A program record names the source and macros; Verify compares element counts, and Compile turns
 * the reduction into an op code that steers the function or macros, the scale and the tensor
 * views. A loss without elements gets a zero range, so its reduced value is written by
 * BeforeEnqueue through FillEmptyReduction.
 */
#include "mira/platform/cl/kernel/loss_layout.h"

#include <cstdint>
#include <stdexcept>

#include "mira/platform/cl/kernel_unit.h"
#include "mira/platform/cl/queue_impl.h"
#include "mira/platform/cl/util.h"
#include "mira/util.h"

namespace mira {
namespace cl {

// A reduction needs room for at least one value; a larger output also passes this test.
void CheckReducedOutput(const std::string& kernel, const FlatOperand& output) {
  if (output.option.size() < 1) {
    throw std::runtime_error(
        MakeMessage(kernel, " ", output.role, " has no element for the reduced loss!"));
  }
  CheckFlatMemory(kernel, output);
}

// The count is compared before the memory check, so a wrong shape is reported first.
void CheckCount(const std::string& kernel, const FlatOperand& operand, int64_t count) {
  if (operand.option.size() != count) {
    throw std::runtime_error(MakeMessage(kernel, " ", operand.role, " has ", operand.option.size(),
                                         " elements, expected ", count, "!"));
  }
  CheckFlatMemory(kernel, operand);
}

// Must not return: LossReductionCode calls it after its switch and has no return statement behind
// it.
void ThrowUnsupportedReduction(const std::string& loss, LossReduction reduction) {
  throw std::invalid_argument(
      MakeMessage("Unsupport ", loss, " operator type: ", static_cast<int32_t>(reduction)));
}

// With sum_is_mean a sum shares the mean's code and the caller's scale tells them apart. For 4
// elements the loss kernel passes 0.25 for a mean and 1 for a sum.
std::string LossReductionCode(const std::string& loss, LossReduction reduction, bool sum_is_mean) {
  switch (reduction) {
    case LossReduction::kNone:
      return "none";
    case LossReduction::kMean:
      return "mean";
    case LossReduction::kSum:
      return sum_is_mean ? "mean" : "sum";
  }
  ThrowUnsupportedReduction(loss, reduction);
}

// Writes one item at offset 0, after the events in wait, and returns the fill's event for the next
// command to wait on.
ClEventVector FillEmptyReduction(const std::shared_ptr<QueueImpl>& queue, const ClEventVector& wait,
                                 LossReduction reduction, const TensorOption& output_option,
                                 const Buffer& output) {
  const bool mean = reduction == LossReduction::kMean;
  switch (output_option.data_type_) {
    case DataType::kFloat: {
      // The mean of nothing is NaN and the sum of nothing is 0. This is the bit pattern of a quiet
      // 32-bit NaN, and 0x7e00 below is its 16-bit counterpart.
      const uint32_t bits = mean ? 0x7fc00000u : 0u;
      return {queue->FillBuffer(output, &bits, sizeof(bits), 0, sizeof(bits), wait)};
    }
    case DataType::kHalf: {
      const uint16_t bits = mean ? 0x7e00u : 0u;
      return {queue->FillBuffer(output, &bits, sizeof(bits), 0, sizeof(bits), wait)};
    }
    default: {
      // A one-byte zero pattern repeated over item_size() suits an item of any width. Both
      // reductions get zero in this branch.
      const uint8_t zero = 0;
      return {queue->FillBuffer(output, &zero, 1, 0,
                                static_cast<int64_t>(output_option.item_size()), wait)};
    }
  }
}

// ---- element-wise losses ---------------------------------------------------------------------

ElementwiseLossKernel::ElementwiseLossKernel(
    const std::string& name, const ElementwiseLossProgram& program, LossReduction reduction,
    const TensorOption& input_option, const Buffer& input, const TensorOption& target_option,
    const Buffer& target, const TensorOption& output_option, Buffer& output)
    : KernelImpl(name),
      program_(program),
      reduction_(reduction),
      input_option_(input_option),
      target_option_(target_option),
      output_option_(output_option),
      input_(input),
      target_(target),
      output_(output) {}

ElementwiseLossKernel::~ElementwiseLossKernel() = default;

std::string ElementwiseLossKernel::GetOpCode() const {
  // Passing true means that Compile sees only "none" or "mean" from this class.
  return LossReductionCode(name(), reduction_, /*sum_is_mean=*/true);
}

bool ElementwiseLossKernel::Verify() const {
  const int64_t n = input_option_.size();
  // The input supplies n itself, so this call matters for its memory check; the target is the one
  // really compared.
  CheckCount(name(), {"input", input_option_, input_}, n);
  CheckCount(name(), {"target", target_option_, target_}, n);
  const FlatOperand output{"output", output_option_, output_};
  if (reduction_ == LossReduction::kNone) {
    CheckCount(name(), output, n);
  } else {
    CheckReducedOutput(name(), output);
  }
  return true;
}

void ElementwiseLossKernel::Compile(std::shared_ptr<SessionImpl> session) {
  const std::string op = GetOpCode();
  const std::string function = ConcatenateStrings("_", program_.prefix, op);
  const int64_t n = input_option_.size();
  const FlatVector vec = GetFlatVector(n);
  // A mean over 8 elements gives 0.125. The n > 0 test keeps an empty input from dividing by zero,
  // and the "none" branch below does not pass the scale.
  const float scale =
      reduction_ == LossReduction::kMean && n > 0 ? 1.0f / static_cast<float>(n) : 1.0f;
  BuildOption options;
  options.AddDefinitionAutoType("BLOCK_SIZE", kLossBlock);
  options.AddDefinition("IN_DTYPE", GetDataTypeCode(input_option_.data_type_));
  options.AddDefinition("TARGET_DTYPE", GetDataTypeCode(target_option_.data_type_));
  options.AddDefinition("OUT_DTYPE", GetDataTypeCode(output_option_.data_type_));
  options.AddDefinitionAutoType<unsigned long>("VEC_SIZE", vec.size);
  options.AddDefinitionAutoType<unsigned long>("VEC_SIZE_LEFTOVER", vec.leftover);
  options.AddOptionIf(op == "none", ConcatenateStrings("", "-D", program_.none_switch));
  std::shared_ptr<KernelUnit> unit = MakeSubKernel(
      session, ConcatenateStrings("::", name(), program_.key_by_function ? function : "test"),
      {"common.h", "elementwise.h", "loss.h", program_.source}, options, function);
  // Without elements nothing runs: a reduction's value is filled in by BeforeEnqueue.
  if (n == 0) {
    unit->SetGlobal({0}, {});
    return;
  }
  const ClTensor input = MakeFlatView(n, input_option_.data_type_, input_, vec.size);
  const ClTensor target = MakeFlatView(n, target_option_.data_type_, target_, vec.size);
  if (op == "none") {
    // Rounds up so that a partial vector gets its own item: 10 elements at width 4 make 3 items,
    // the last holding 2.
    const int64_t items = (n + vec.size - 1) / vec.size;
    unit->SetArgs(input, target, MakeFlatView(n, output_option_.data_type_, output_, vec.size),
                  static_cast<int>(items));
    SetPaddedGlobal(*unit, items);
  } else {
    // The output view has width 1 because the result is a scalar. The vector count rounds down, so
    // 10 elements at width 4 pass 2, and the other 2 are covered only by VEC_SIZE_LEFTOVER.
    unit->SetArgs(input, target,
                  MakeFlatView(output_option_.size(), output_option_.data_type_, output_, 1), scale,
                  static_cast<unsigned>(n / vec.size));
    // Equal global and local sizes make a single work-group, which lets all items combine into one
    // result. BLOCK_SIZE is defined from the same constant and must stay equal to it.
    unit->global_ = KernelUnit::VectorToNDRange({kLossBlock});
    unit->local_ = KernelUnit::VectorToNDRange({kLossBlock});
  }
}

ClEventVector ElementwiseLossKernel::BeforeEnqueue(std::shared_ptr<QueueImpl> queue,
                                                   const ClEventVector& wait) const {
  // The wait list passes through untouched unless an empty input is being reduced; an unreduced
  // empty loss has no value to write.
  if (input_option_.size() != 0 || reduction_ == LossReduction::kNone) return wait;
  return FillEmptyReduction(queue, wait, reduction_, output_option_, output_);
}

// ---- element-wise loss gradients -------------------------------------------------------------

ElementwiseLossGradKernel::ElementwiseLossGradKernel(
    const std::string& name, const ElementwiseLossGradProgram& program, LossReduction reduction,
    const TensorOption& grad_option, const Buffer& grad, const TensorOption& input_option,
    const Buffer& input, const TensorOption& target_option, const Buffer& target,
    const TensorOption& output_option, Buffer& output)
    : KernelImpl(name),
      program_(program),
      reduction_(reduction),
      grad_option_(grad_option),
      input_option_(input_option),
      target_option_(target_option),
      output_option_(output_option),
      grad_(grad),
      input_(input),
      target_(target),
      output_(output) {}

ElementwiseLossGradKernel::~ElementwiseLossGradKernel() = default;

std::string ElementwiseLossGradKernel::GetOpCode() const {
  // Here the program record decides whether a sum shares the mean's code, so "sum" is possible.
  // Compile only tests for "none", but the call also throws on an unknown reduction.
  return LossReductionCode(name(), reduction_, program_.sum_is_mean);
}

bool ElementwiseLossGradKernel::Verify() const {
  // The gradient has the shape of the input, so the output sets the count for the other operands.
  // A reduced loss brings a single incoming gradient, which is required only when there are
  // elements to apply it to.
  const int64_t n = output_option_.size();
  CheckCount(name(), {"input", input_option_, input_}, n);
  CheckCount(name(), {"target", target_option_, target_}, n);
  CheckCount(name(), {"output", output_option_, output_}, n);
  const FlatOperand grad{"grad", grad_option_, grad_};
  if (reduction_ == LossReduction::kNone) {
    CheckCount(name(), grad, n);
  } else if (n > 0) {
    CheckReducedOutput(name(), grad);
  }
  return true;
}

void ElementwiseLossGradKernel::Compile(std::shared_ptr<SessionImpl> session) {
  const std::string op = GetOpCode();
  const int64_t n = output_option_.size();
  const FlatVector vec = GetFlatVector(n);
  // The program's own factor is divided by the count for a mean: a factor of 2 over 8 elements
  // becomes 0.25, while a sum keeps 2.
  float scale = program_.scale;
  if (reduction_ == LossReduction::kMean && input_option_.size() > 0) {
    scale /= static_cast<float>(input_option_.size());
  }
  BuildOption options;
  options.AddDefinition("GRAD_DTYPE", GetDataTypeCode(grad_option_.data_type_));
  options.AddDefinition("INPUT_DTYPE", GetDataTypeCode(input_option_.data_type_));
  options.AddDefinition("TARGET_DTYPE", GetDataTypeCode(target_option_.data_type_));
  options.AddDefinitionAutoType<unsigned long>("VEC_SIZE", vec.size);
  options.AddDefinitionAutoType<unsigned long>("VEC_SIZE_LEFTOVER", vec.leftover);
  options.AddDefinition("OUT_DTYPE", GetDataTypeCode(output_option_.data_type_));
  options.AddOptionIf(op == "none", ConcatenateStrings("", "-D", program_.none_switch));
  // Drops the three characters of ".cl", so "abc.cl" yields "abc". A source must therefore be
  // named after its function.
  const std::string function(program_.source, std::string(program_.source).size() - 3);
  std::shared_ptr<KernelUnit> unit =
      MakeSubKernel(session, ConcatenateStrings("::", name(), "test"),
                    {"common.h", "elementwise.h", "loss.h", program_.source}, options, function);
  // No fill is needed as in the loss kernel, because an empty gradient has no element to receive a
  // value.
  if (n == 0) {
    unit->SetGlobal({0}, {});
    return;
  }
  const int64_t items = (n + vec.size - 1) / vec.size;
  // Unreduced gradients are read in step with the input, at the same vector width. A reduced one
  // is viewed at width 1, since its single value serves every item.
  const ClTensor grad = op == "none"
                            ? MakeFlatView(n, grad_option_.data_type_, grad_, vec.size)
                            : MakeFlatView(grad_option_.size(), grad_option_.data_type_, grad_, 1);
  unit->SetArgs(grad, MakeFlatView(n, input_option_.data_type_, input_, vec.size),
                MakeFlatView(n, target_option_.data_type_, target_, vec.size),
                MakeFlatView(n, output_option_.data_type_, output_, vec.size), scale,
                static_cast<int>(items));
  SetPaddedGlobal(*unit, items);
}

}  // namespace cl
}  // namespace mira
