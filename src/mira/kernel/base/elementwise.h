/*
 * Declares the factories for kernels that compute output elements from the matching input
 * elements. The structs hold no state: a static Create takes the shared queue, an option where the
 * operator has parameters, then the operands, and returns a Kernel. An operand is usually a
 * TensorOption followed by its Buffer, inputs first and the output last. The list forms split
 * these into parallel vectors, where entry i of the options describes entry i of the buffers. For
 * the broad families, the option's type_ picks the function, and its numbering belongs to that
 * option alone.
 */
#pragma once

#include <memory>
#include <vector>

#include "mira/kernel/base/elementwise_option.h"
#include "mira/kernel/operator.h"

namespace mira {

// Aliasing: an output may be one of its inputs (the same bytes, laid out alike): each element is
// written only where it was read. An output sharing some bytes with an input is refused.

// The pair form asks for "ActivationV1", the tensor-view form for "Activation"; the output
// view is written through its storage.
struct Activation {
  // The option has no default constructor, so type, alpha and beta must be given, even for
  // functions without parameters. scale_ and input_scale_ start at 1, which leaves plain ELU: with
  // alpha 2, x = -1 gives expm1(-1) * 2, about -1.26.
  static Kernel Create(std::shared_ptr<IQueueImpl> queue, const ActivationOption& option,
                       const TensorOption& input_option, const Buffer& input,
                       const TensorOption& output_option, Buffer& output);
  static Kernel Create(std::shared_ptr<IQueueImpl> queue, const ActivationOption& option,
                       const Tensor& input, const Tensor& output);
};

struct Binary {
  // input is the left operand and other the right, which matters for kSub, kDiv or kPow. When only
  // a Type is passed, alpha is 1.0.
  static Kernel Create(std::shared_ptr<IQueueImpl> queue, const BinaryOption& option,
                       const TensorOption& input_option, const Buffer& input,
                       const TensorOption& other_option, const Buffer& other,
                       const TensorOption& output_option, Buffer& output);
};

struct Unary {
  // alpha is a float here, unlike BinaryOption's double, so a value such as 0.1 is rounded before
  // the kernel sees it, whatever the element type.
  static Kernel Create(std::shared_ptr<IQueueImpl> queue, const UnaryOption& option,
                       const TensorOption& input_option, const Buffer& input,
                       const TensorOption& output_option, Buffer& output);
};

// A default TernaryOption means ADDCDIV with alpha_ 0, so callers normally set both fields.
struct Ternary {
  static Kernel Create(std::shared_ptr<IQueueImpl> queue, const TernaryOption& option,
                       const TensorOption& input_option, const Buffer& input,
                       const TensorOption& tensor1_option, const Buffer& tensor1,
                       const TensorOption& tensor2_option, const Buffer& tensor2,
                       const TensorOption& output_option, Buffer& output);
};

// The list forms take entry i of every list together; all lists have one length.
struct ForEachBinary {
  // type_ agrees with BinaryOption::Type only for 0 to 3: 4 is MINIMUM here but kFloorDiv there,
  // and kMinimum is 15. The field is a plain int32_t, so the compiler accepts the wrong enum
  // silently.
  static Kernel Create(std::shared_ptr<IQueueImpl> queue, const ForEachBinaryOption& option,
                       const std::vector<TensorOption>& input_options,
                       const std::vector<Buffer>& inputs,
                       const std::vector<TensorOption>& other_options,
                       const std::vector<Buffer>& others,
                       const std::vector<TensorOption>& output_options,
                       const std::vector<Buffer>& outputs);
};

// option.alphas_ holds one value for every entry, or one per entry.
struct ForEachTernary {
  // Too few alphas_ for the lists make Create throw std::runtime_error, so the kernel is not left
  // short of values.
  static Kernel Create(
      std::shared_ptr<IQueueImpl> queue, const ForEachTernaryOption& option,
      const std::vector<TensorOption>& input_options, const std::vector<Buffer>& inputs,
      const std::vector<TensorOption>& tensor1_options, const std::vector<Buffer>& tensor1s,
      const std::vector<TensorOption>& tensor2_options, const std::vector<Buffer>& tensor2s,
      const std::vector<TensorOption>& output_options, const std::vector<Buffer>& outputs);
};

// UnaryOption::Type values must be translated first: 2 is LOG here but kSquare there, and 12 is
// NEGATIVE here but kLogicalNot there.
struct ForEachUnary {
  static Kernel Create(std::shared_ptr<IQueueImpl> queue, const ForEachUnaryOption& option,
                       const std::vector<TensorOption>& input_options,
                       const std::vector<Buffer>& inputs,
                       const std::vector<TensorOption>& output_options,
                       const std::vector<Buffer>& outputs);
};

// An empty min or max operand leaves that bound out.
struct Clamp {
  // There is no overload without the bounds, so a one-sided clamp still passes both, with the
  // unused one empty.
  static Kernel Create(std::shared_ptr<IQueueImpl> queue, const TensorOption& input_option,
                       const Buffer& input, const TensorOption& min_option, const Buffer& min,
                       const TensorOption& max_option, const Buffer& max,
                       const TensorOption& output_option, Buffer& output);
};

// condition comes first, ahead of the two value operands: condition {1, 0} with input {5, 6} and
// other {7, 8} gives {5, 8}.
struct Where {
  static Kernel Create(std::shared_ptr<IQueueImpl> queue, const TensorOption& condition_option,
                       const Buffer& condition, const TensorOption& input_option,
                       const Buffer& input, const TensorOption& other_option, const Buffer& other,
                       const TensorOption& output_option, Buffer& output);
};

// The fill value travels as a float whatever the element type, so an integer such as 16777217
// arrives as 16777216.
struct MaskedFill {
  static Kernel Create(std::shared_ptr<IQueueImpl> queue, const MaskedFillOption& option,
                       const TensorOption& input_option, const Buffer& input,
                       const TensorOption& mask_option, const Buffer& mask,
                       const TensorOption& output_option, Buffer& output);
};

struct Threshold {
  static Kernel Create(std::shared_ptr<IQueueImpl> queue, const ThresholdOption& option,
                       const TensorOption& input_option, const Buffer& input,
                       const TensorOption& output_option, Buffer& output);
};

// Logit is log(x / (1 - x)), which is infinite at 0 and 1; a positive eps_ keeps inputs away from
// those ends, while eps_ 0 lets the infinities through.
struct Logit {
  static Kernel Create(std::shared_ptr<IQueueImpl> queue, const LogitOption& option,
                       const TensorOption& input_option, const Buffer& input,
                       const TensorOption& output_option, Buffer& output);
};

struct Digamma {
  static Kernel Create(std::shared_ptr<IQueueImpl> queue, const TensorOption& input_option,
                       const Buffer& input, const TensorOption& output_option, Buffer& output);
};

// Takes no option, as Gcd is a kernel of its own and has no entry in BinaryOption::Type.
struct Gcd {
  static Kernel Create(std::shared_ptr<IQueueImpl> queue, const TensorOption& input_option,
                       const Buffer& input, const TensorOption& other_option, const Buffer& other,
                       const TensorOption& output_option, Buffer& output);
};

}  // namespace mira
