/*
 * Declares the backward step of the activation functions, each as a struct whose static Create
 * binds a queue, the option if there is one, and the operands into a Kernel. Apart from
 * GLUBackward the work is element by element: grad_output times the activation's derivative gives
 * grad_input. The derivative is taken from a tensor saved by the forward pass, which is the
 * forward input unless the parameter is called output. Options have to repeat the forward pass's
 * values, or the gradient belongs to a different function.
 */
#pragma once

#include <memory>

#include "mira/kernel/operator.h"
#include "mira/kernel/train/activation_backward_option.h"

namespace mira {

// Aliasing: grad_input may be grad_output or the saved tensor (the same bytes, laid out alike):
// each element is written only where it was read. GLUBackward reads each half of the input for
// the other half's gradient and refuses both. Sharing some bytes with an input is refused.

struct ELUBackward {
  // Below zero ELU's derivative is alpha * e^x, so both the option and the forward input matter
  // there: with alpha 1 and x = -1 the factor is about 0.37. Above zero it is 1.
  static Kernel Create(std::shared_ptr<IQueueImpl> queue, const ELUBackwardOption& option,
                       const TensorOption& grad_output_option, const Buffer& grad_output,
                       const TensorOption& input_option, const Buffer& input,
                       const TensorOption& grad_input_option, Buffer& grad_input);
};

// The exact GeLU, x times the normal distribution function of x. It pairs with a forward pass that
// used the exact form; after the tanh approximation use GeLUTanhBackward, whose derivative differs
// slightly.
struct GeLUBackward {
  static Kernel Create(std::shared_ptr<IQueueImpl> queue, const TensorOption& grad_output_option,
                       const Buffer& grad_output, const TensorOption& input_option,
                       const Buffer& input, const TensorOption& grad_input_option,
                       Buffer& grad_input);
};

// The gradient of the tanh approximation of GeLU.
struct GeLUTanhBackward {
  static Kernel Create(std::shared_ptr<IQueueImpl> queue, const TensorOption& grad_output_option,
                       const Buffer& grad_output, const TensorOption& input_option,
                       const Buffer& input, const TensorOption& grad_input_option,
                       Buffer& grad_input);
};

// The forward result is a * sigmoid(b) for the halves a and b of the input, so grad_output has
// half the input's extent along the axis and grad_input has all of it: 8 in the input means 4 in
// grad_output and 8 in grad_input. The gradient of a needs b, and that of b needs both.
struct GLUBackward {
  static Kernel Create(std::shared_ptr<IQueueImpl> queue, const GLUBackwardOption& option,
                       const TensorOption& grad_output_option, const Buffer& grad_output,
                       const TensorOption& input_option, const Buffer& input,
                       const TensorOption& grad_input_option, Buffer& grad_input);
};

// The derivative is alpha where alpha * x + beta lies between 0 and 1, and 0 elsewhere. Beta only
// moves that range: with alpha 0.2 and beta 0.5 it is -2.5 to 2.5.
struct HardSigmoidBackward {
  static Kernel Create(std::shared_ptr<IQueueImpl> queue, const HardSigmoidBackwardOption& option,
                       const TensorOption& grad_output_option, const Buffer& grad_output,
                       const TensorOption& input_option, const Buffer& input,
                       const TensorOption& grad_input_option, Buffer& grad_input);
};

// Between -3 and 3 the derivative is (2x + 3) / 6, so x = 1 gives about 0.83. It is 0 below that
// range and 1 above it.
struct HardSwishBackward {
  static Kernel Create(std::shared_ptr<IQueueImpl> queue, const TensorOption& grad_output_option,
                       const Buffer& grad_output, const TensorOption& input_option,
                       const Buffer& input, const TensorOption& grad_input_option,
                       Buffer& grad_input);
};

// The gradient passes unchanged between the two limits and is 0 outside: with limits -1 and 1, x =
// 0.5 keeps it and x = 2 drops it.
struct HardTanHBackward {
  static Kernel Create(std::shared_ptr<IQueueImpl> queue, const HardTanHBackwardOption& option,
                       const TensorOption& grad_output_option, const Buffer& grad_output,
                       const TensorOption& input_option, const Buffer& input,
                       const TensorOption& grad_input_option, Buffer& grad_input);
};

// Negative inputs scale the gradient by the slope instead of dropping it: slope 0.1 turns a
// gradient of 2 at x = -3 into 0.2.
struct LeakyReluBackward {
  static Kernel Create(std::shared_ptr<IQueueImpl> queue, const LeakyReluBackwardOption& option,
                       const TensorOption& grad_output_option, const Buffer& grad_output,
                       const TensorOption& input_option, const Buffer& input,
                       const TensorOption& grad_input_option, Buffer& grad_input);
};

// The derivative 1 / (x * (1 - x)) is 4 at x = 0.5 and grows without bound towards 0 and 1, which
// is why the option carries an eps.
struct LogitBackward {
  static Kernel Create(std::shared_ptr<IQueueImpl> queue, const LogitBackwardOption& option,
                       const TensorOption& grad_output_option, const Buffer& grad_output,
                       const TensorOption& input_option, const Buffer& input,
                       const TensorOption& grad_input_option, Buffer& grad_input);
};

// The derivative is 1 - sigmoid(x), which is 0.5 at x = 0 and nears 1 for very negative x.
struct LogSigmoidBackward {
  static Kernel Create(std::shared_ptr<IQueueImpl> queue, const TensorOption& grad_output_option,
                       const Buffer& grad_output, const TensorOption& input_option,
                       const Buffer& input, const TensorOption& grad_input_option,
                       Buffer& grad_input);
};

// Mish is x * tanh(ln(1 + e^x)); its derivative at x = 0 is tanh(ln 2) = 0.6.
struct MishBackward {
  static Kernel Create(std::shared_ptr<IQueueImpl> queue, const TensorOption& grad_output_option,
                       const Buffer& grad_output, const TensorOption& input_option,
                       const Buffer& input, const TensorOption& grad_input_option,
                       Buffer& grad_input);
};

// Only the sign of the input matters: the gradient is kept for positive elements and is 0 for
// negative ones.
struct ReLUBackward {
  static Kernel Create(std::shared_ptr<IQueueImpl> queue, const TensorOption& grad_output_option,
                       const Buffer& grad_output, const TensorOption& input_option,
                       const Buffer& input, const TensorOption& grad_input_option,
                       Buffer& grad_input);
};

// Reads the forward result, not the forward input; so does TanHBackward.
struct SigmoidBackward {
  // With y the forward result, the derivative is y * (1 - y), so y = 0.5 gives 0.25. Passing the
  // forward input here would give wrong gradients without a shape mismatch to reveal it.
  static Kernel Create(std::shared_ptr<IQueueImpl> queue, const TensorOption& grad_output_option,
                       const Buffer& grad_output, const TensorOption& output_option,
                       const Buffer& output, const TensorOption& grad_input_option,
                       Buffer& grad_input);
};

struct SiluBackward {
  static Kernel Create(std::shared_ptr<IQueueImpl> queue, const TensorOption& grad_output_option,
                       const Buffer& grad_output, const TensorOption& input_option,
                       const Buffer& input, const TensorOption& grad_input_option,
                       Buffer& grad_input);
};

struct SReLUBackward {
  static Kernel Create(std::shared_ptr<IQueueImpl> queue, const TensorOption& grad_output_option,
                       const Buffer& grad_output, const TensorOption& input_option,
                       const Buffer& input, const TensorOption& grad_input_option,
                       Buffer& grad_input);
};

// Takes an option where SiluBackward takes none, so the caller must supply the forward pass's
// alpha.
struct SwishBackward {
  static Kernel Create(std::shared_ptr<IQueueImpl> queue, const SwishBackwardOption& option,
                       const TensorOption& grad_output_option, const Buffer& grad_output,
                       const TensorOption& input_option, const Buffer& input,
                       const TensorOption& grad_input_option, Buffer& grad_input);
};

// The derivative is 1 - y * y for the forward result y, so y = 0.6 gives 0.64.
struct TanHBackward {
  static Kernel Create(std::shared_ptr<IQueueImpl> queue, const TensorOption& grad_output_option,
                       const Buffer& grad_output, const TensorOption& output_option,
                       const Buffer& output, const TensorOption& grad_input_option,
                       Buffer& grad_input);
};

// The forward pass replaces elements at or below the threshold with a constant, whose derivative
// is 0, so the option needs the threshold but not the replacement value.
struct ThresholdBackward {
  static Kernel Create(std::shared_ptr<IQueueImpl> queue, const ThresholdBackwardOption& option,
                       const TensorOption& grad_output_option, const Buffer& grad_output,
                       const TensorOption& input_option, const Buffer& input,
                       const TensorOption& grad_input_option, Buffer& grad_input);
};

}  // namespace mira
