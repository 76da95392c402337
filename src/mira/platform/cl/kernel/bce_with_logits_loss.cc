/*
 * Registers the binary cross entropy loss on logits under three names: plain, with a weight, and
 * with a weight and a positive weight. Each name leads to its own constructor, which fills the
 * base class's operand slots and sets the two flags to say which slots are real. From there the
 * base class does the checking, building and enqueue handling.
 */
#include "mira/kernel/train/loss.h"
#include "mira/platform/cl/kernel/bce_layout.h"
#include "mira/platform/cl/module.h"
#include "mira/platform/cl/util.h"

namespace mira {
namespace cl {

namespace {

// The source is not bce_loss.cl, so the base class appends that file after this one. The second
// name is the per-element function, the third serves both sum and mean.
const BinaryCrossEntropyProgram kProgram = {"bce_with_logits_loss.cl", "bce_with_logits_loss",
                                            "bce_with_logits_mean"};

}  // namespace

// Binary cross entropy of the sigmoid of n logits against n targets, optionally weighted per
// element and with a per-element factor on the positive term.
class BCEWithLogitsLossKernel : public BinaryCrossEntropyLossKernel {
 public:
  // Neither weight is given: the target's option and buffer go into both slots, and the false
  // flags keep them from being checked or bound a second time.
  BCEWithLogitsLossKernel(const BCEWithLogitsLossOption& option, const TensorOption& input_option,
                          const Buffer& input, const TensorOption& target_option,
                          const Buffer& target, const TensorOption& output_option, Buffer& output)
      : BinaryCrossEntropyLossKernel("BCEWithLogitsLoss", kProgram, option.reduction_, input_option,
                                     input, target_option, target, target_option, target,
                                     target_option, target, output_option, output, false, false) {}

  // The weight is real and must have as many elements as the input; the target still fills the
  // positive weight slot.
  BCEWithLogitsLossKernel(const BCEWithLogitsLossOption& option, const TensorOption& input_option,
                          const Buffer& input, const TensorOption& target_option,
                          const Buffer& target, const TensorOption& weight_option,
                          const Buffer& weight, const TensorOption& output_option, Buffer& output)
      : BinaryCrossEntropyLossKernel("BCEWithLogitsLoss", kProgram, option.reduction_, input_option,
                                     input, target_option, target, weight_option, weight,
                                     target_option, target, output_option, output, true, false) {}

  // A positive weight comes together with a weight here, and the base class requires n elements of
  // each. The two have the same types, so swapping them would compile and silently exchange their
  // roles.
  BCEWithLogitsLossKernel(const BCEWithLogitsLossOption& option, const TensorOption& input_option,
                          const Buffer& input, const TensorOption& target_option,
                          const Buffer& target, const TensorOption& weight_option,
                          const Buffer& weight, const TensorOption& pos_weight_option,
                          const Buffer& pos_weight, const TensorOption& output_option,
                          Buffer& output)
      : BinaryCrossEntropyLossKernel("BCEWithLogitsLoss", kProgram, option.reduction_, input_option,
                                     input, target_option, target, weight_option, weight,
                                     pos_weight_option, pos_weight, output_option, output, true,
                                     true) {}
};

namespace {

// Runs at static initialisation; the constant exists to trigger the three registrations.
const bool kRegistered = [] {
  ClModule& module = ClModule::singleton();
  // Three option and buffer pairs: input, target, output. The number of pairs is what tells the
  // three constructors apart.
  RegisterKernelCreator(
      module, "BCEWithLogitsLoss",
      MakeKernelCreator<KernelImpl, BCEWithLogitsLossKernel, const BCEWithLogitsLossOption&,
                        const TensorOption&, const Buffer&, const TensorOption&, const Buffer&,
                        const TensorOption&, Buffer&>());
  // Four pairs, with the weight between target and output.
  RegisterKernelCreator(
      module, "BCEWithLogitsLossWithWeight",
      MakeKernelCreator<KernelImpl, BCEWithLogitsLossKernel, const BCEWithLogitsLossOption&,
                        const TensorOption&, const Buffer&, const TensorOption&, const Buffer&,
                        const TensorOption&, const Buffer&, const TensorOption&, Buffer&>());
  // Five pairs, with the weight before the positive weight, matching the constructor's order.
  RegisterKernelCreator(
      module, "BCEWithLogitsLossWithPosWeight",
      MakeKernelCreator<KernelImpl, BCEWithLogitsLossKernel, const BCEWithLogitsLossOption&,
                        const TensorOption&, const Buffer&, const TensorOption&, const Buffer&,
                        const TensorOption&, const Buffer&, const TensorOption&, const Buffer&,
                        const TensorOption&, Buffer&>());
  return true;
}();

}  // namespace

}  // namespace cl
}  // namespace mira
