/*
 * Declares static factories that each turn a loss, or the gradient of one, into a Kernel for the
 * given queue; the structs hold no data, so none needs to be instantiated. Operands come as pairs
 * of a TensorOption and a Buffer, inputs by const reference and outputs by plain reference to
 * buffers the caller supplies. Some results pass between kernels: NllLoss writes total_weight and
 * CTCLoss writes loss and log_alpha, and their Backward partners take those as inputs. The forward
 * kernel therefore has to run before the gradient that reads its results.
 */
#pragma once

#include <memory>

#include "mira/kernel/operator.h"
#include "mira/kernel/train/loss_option.h"

namespace mira {

// Aliasing: an output may be an input of the same bytes and layout that the loss reads element
// by element (input, target, an element-wise weight, grad_output); class weights, pos_weight,
// total_weight and every CTC operand are read across elements and refused by name. An output
// sharing some bytes with an input is refused.

// Every loss refuses a reduction_ outside LossReduction. Overloads of one class differ only in
// their weight operands and kernel names ("NoWeight", "WithWeight", "WithPosWeight").
struct BCELoss {
  // The weight pair sits between target and output. This form takes 10 arguments and the one
  // without weight takes 8, so the argument count alone selects the overload and with it the
  // kernel.
  static Kernel Create(std::shared_ptr<IQueueImpl> queue, const BCELossOption& option,
                       const TensorOption& input_option, const Buffer& input,
                       const TensorOption& target_option, const Buffer& target,
                       const TensorOption& weight_option, const Buffer& weight,
                       const TensorOption& output_option, Buffer& output);
  // input is expected to hold probabilities by the usual definition of this loss; raw scores
  // belong to BCEWithLogitsLoss.
  static Kernel Create(std::shared_ptr<IQueueImpl> queue, const BCELossOption& option,
                       const TensorOption& input_option, const Buffer& input,
                       const TensorOption& target_option, const Buffer& target,
                       const TensorOption& output_option, Buffer& output);
};

// The sigmoid is part of this loss in its usual definition, so input holds raw scores and must not
// have been through a sigmoid already.
struct BCEWithLogitsLoss {
  // The three overloads take 8, 10 and 12 arguments, each adding one weight pair ahead of output.
  static Kernel Create(std::shared_ptr<IQueueImpl> queue, const BCEWithLogitsLossOption& option,
                       const TensorOption& input_option, const Buffer& input,
                       const TensorOption& target_option, const Buffer& target,
                       const TensorOption& output_option, Buffer& output);
  // A single extra pair is always read as weight; pos_weight cannot be passed in its place, since
  // both have the same types and the compiler would not notice.
  static Kernel Create(std::shared_ptr<IQueueImpl> queue, const BCEWithLogitsLossOption& option,
                       const TensorOption& input_option, const Buffer& input,
                       const TensorOption& target_option, const Buffer& target,
                       const TensorOption& weight_option, const Buffer& weight,
                       const TensorOption& output_option, Buffer& output);
  // pos_weight comes only together with weight, so a caller who needs just pos_weight passes a
  // weight of ones. In the usual definition pos_weight scales the positive term alone: with weight
  // 1, pos_weight 3 and target 1 an element counts three times its plain loss, while with target 0
  // it is unchanged.
  static Kernel Create(std::shared_ptr<IQueueImpl> queue, const BCEWithLogitsLossOption& option,
                       const TensorOption& input_option, const Buffer& input,
                       const TensorOption& target_option, const Buffer& target,
                       const TensorOption& weight_option, const Buffer& weight,
                       const TensorOption& pos_weight_option, const Buffer& pos_weight,
                       const TensorOption& output_option, Buffer& output);
};

// Unlike BCELoss it has no form without weight, so the gradient of an unweighted loss still needs
// a weight pair.
struct BinaryCrossEntropyBackward {
  // grad_output comes ahead of the forward operands, which keep their forward order. The forward
  // output is not an operand: the gradient is worked out again from input and target, so both must
  // still hold the values the loss saw.
  static Kernel Create(std::shared_ptr<IQueueImpl> queue,
                       const BinaryCrossEntropyBackwardOption& option,
                       const TensorOption& grad_output_option, const Buffer& grad_output,
                       const TensorOption& input_option, const Buffer& input,
                       const TensorOption& target_option, const Buffer& target,
                       const TensorOption& weight_option, const Buffer& weight,
                       const TensorOption& grad_input_option, Buffer& grad_input);
};

// Combines log-softmax and negative log-likelihood in its usual definition, so input holds raw
// scores, not the log-probabilities that NllLoss expects.
struct CrossEntropyLoss {
  // weight holds one factor per class rather than per element, which is why output may not lie
  // over it.
  static Kernel Create(std::shared_ptr<IQueueImpl> queue, const CrossEntropyLossOption& option,
                       const TensorOption& input_option, const Buffer& input,
                       const TensorOption& target_option, const Buffer& target,
                       const TensorOption& weight_option, const Buffer& weight,
                       const TensorOption& output_option, Buffer& output);
  // Neither overload hands back the weight sum; a caller who needs it for a gradient uses NllLoss,
  // which has a total_weight output.
  static Kernel Create(std::shared_ptr<IQueueImpl> queue, const CrossEntropyLossOption& option,
                       const TensorOption& input_option, const Buffer& input,
                       const TensorOption& target_option, const Buffer& target,
                       const TensorOption& output_option, Buffer& output);
};

struct CTCLoss {
  // Fills two outputs. log_alpha is more than scratch space: CTCLossBackward reads it, so its
  // buffer must stay untouched until the gradient has run.
  static Kernel Create(std::shared_ptr<IQueueImpl> queue, const CTCLossOption& option,
                       const TensorOption& input_option, const Buffer& input,
                       const TensorOption& target_option, const Buffer& target,
                       const TensorOption& input_lengths_option, const Buffer& input_lengths,
                       const TensorOption& target_lengths_option, const Buffer& target_lengths,
                       const TensorOption& log_alpha_option, Buffer& log_alpha,
                       const TensorOption& loss_option, Buffer& loss);
};

struct CTCLossBackward {
  // Takes the loss and log_alpha that CTCLoss wrote, together with the same input, target and
  // lengths. log_beta is an output beside grad_input, so the caller has to provide a buffer for it
  // even when only grad_input is of interest.
  static Kernel Create(std::shared_ptr<IQueueImpl> queue, const CTCLossBackwardOption& option,
                       const TensorOption& grad_output_option, const Buffer& grad_output,
                       const TensorOption& input_option, const Buffer& input,
                       const TensorOption& target_option, const Buffer& target,
                       const TensorOption& input_lengths_option, const Buffer& input_lengths,
                       const TensorOption& target_lengths_option, const Buffer& target_lengths,
                       const TensorOption& loss_option, const Buffer& loss,
                       const TensorOption& log_alpha_option, const Buffer& log_alpha,
                       const TensorOption& log_beta_option, Buffer& log_beta,
                       const TensorOption& grad_input_option, Buffer& grad_input);
};

struct L1Loss {
  // Per element the loss is the absolute difference, 2 for input 3 and target 5. kMean and kSum
  // reduce to a single value, so an output laid out like the input, as sharing its bytes requires,
  // normally goes with kNone.
  static Kernel Create(std::shared_ptr<IQueueImpl> queue, const L1LossOption& option,
                       const TensorOption& input_option, const Buffer& input,
                       const TensorOption& target_option, const Buffer& target,
                       const TensorOption& output_option, Buffer& output);
};

// Squares the difference of each element: input 3 and target 5 give 4, the same as with the two
// swapped.
struct MseLoss {
  static Kernel Create(std::shared_ptr<IQueueImpl> queue, const MseLossOption& option,
                       const TensorOption& input_option, const Buffer& input,
                       const TensorOption& target_option, const Buffer& target,
                       const TensorOption& output_option, Buffer& output);
};

struct MseLossBackward {
  // Here input and target may not be swapped, since the derivative 2 * (input - target) changes
  // sign: input 3 and target 5 give -4 times grad_output, before kMean divides by the element
  // count.
  static Kernel Create(std::shared_ptr<IQueueImpl> queue, const MseLossBackwardOption& option,
                       const TensorOption& grad_output_option, const Buffer& grad_output,
                       const TensorOption& input_option, const Buffer& input,
                       const TensorOption& target_option, const Buffer& target,
                       const TensorOption& grad_input_option, Buffer& grad_input);
};

struct NllLoss {
  // total_weight is a second output beside the loss. In the usual definition it sums the class
  // weights of the targets that count, and kMean divides by it: two targets with weights 1 and 3
  // give 4, not 2.
  static Kernel Create(std::shared_ptr<IQueueImpl> queue, const NllLossOption& option,
                       const TensorOption& input_option, const Buffer& input,
                       const TensorOption& target_option, const Buffer& target,
                       const TensorOption& weight_option, const Buffer& weight,
                       const TensorOption& output_option, Buffer& output,
                       const TensorOption& total_weight_option, Buffer& total_weight);
  // total_weight is still written without class weights; each target that counts then adds 1.
  static Kernel Create(std::shared_ptr<IQueueImpl> queue, const NllLossOption& option,
                       const TensorOption& input_option, const Buffer& input,
                       const TensorOption& target_option, const Buffer& target,
                       const TensorOption& output_option, Buffer& output,
                       const TensorOption& total_weight_option, Buffer& total_weight);
};

struct NllLossBackward {
  // total_weight is an input here and must be the value NllLoss wrote for the same target and
  // weight, or a kMean gradient is scaled wrongly.
  static Kernel Create(std::shared_ptr<IQueueImpl> queue, const NllLossBackwardOption& option,
                       const TensorOption& grad_output_option, const Buffer& grad_output,
                       const TensorOption& input_option, const Buffer& input,
                       const TensorOption& target_option, const Buffer& target,
                       const TensorOption& weight_option, const Buffer& weight,
                       const TensorOption& total_weight_option, const Buffer& total_weight,
                       const TensorOption& grad_input_option, Buffer& grad_input);
  // Dropping weight does not drop total_weight, which leaves 12 arguments against 14 in the
  // weighted form.
  static Kernel Create(std::shared_ptr<IQueueImpl> queue, const NllLossBackwardOption& option,
                       const TensorOption& grad_output_option, const Buffer& grad_output,
                       const TensorOption& input_option, const Buffer& input,
                       const TensorOption& target_option, const Buffer& target,
                       const TensorOption& total_weight_option, const Buffer& total_weight,
                       const TensorOption& grad_input_option, Buffer& grad_input);
};

// The usual form is log(1 + exp(-target * input)), so targets are 1 or -1, not the 0 and 1 of the
// BCE losses.
struct SoftMarginLoss {
  static Kernel Create(std::shared_ptr<IQueueImpl> queue, const SoftMarginLossOption& option,
                       const TensorOption& input_option, const Buffer& input,
                       const TensorOption& target_option, const Buffer& target,
                       const TensorOption& output_option, Buffer& output);
};

struct SoftMarginLossBackward {
  // The derivative is -target / (1 + exp(target * input)): input 0 and target 1 give -0.5, which
  // is multiplied by grad_output.
  static Kernel Create(std::shared_ptr<IQueueImpl> queue,
                       const SoftMarginLossBackwardOption& option,
                       const TensorOption& grad_output_option, const Buffer& grad_output,
                       const TensorOption& input_option, const Buffer& input,
                       const TensorOption& target_option, const Buffer& target,
                       const TensorOption& grad_input_option, Buffer& grad_input);
};

}  // namespace mira
