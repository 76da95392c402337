/*
 * Registers the binary cross entropy loss on probabilities under two names, one with a per-element
 * weight and one without. The kernel class only translates each argument list into the base
 * constructor's full list plus two flags; checking, building and binding are done by the base
 * class. Both variants run the same program.
 */
#include "mira/kernel/train/loss.h"
#include "mira/platform/cl/kernel/bce_layout.h"
#include "mira/platform/cl/module.h"
#include "mira/platform/cl/util.h"

namespace mira {
namespace cl {

namespace {

// Naming bce_loss.cl as the source makes the base class list that file once.
const BinaryCrossEntropyProgram kProgram = {"bce_loss.cl", "binary_cross_entropy_loss", "bce_mean"};

}  // namespace

// Binary cross entropy of n probabilities against n targets, optionally weighted per element.
class BCELossKernel : public BinaryCrossEntropyLossKernel {
 public:
  // This loss has no positive weight, so the target fills that slot and the last flag is false.
  BCELossKernel(const BCELossOption& option, const TensorOption& input_option, const Buffer& input,
                const TensorOption& target_option, const Buffer& target,
                const TensorOption& weight_option, const Buffer& weight,
                const TensorOption& output_option, Buffer& output)
      : BinaryCrossEntropyLossKernel("BCELoss", kProgram, option.reduction_, input_option, input,
                                     target_option, target, weight_option, weight, target_option,
                                     target, output_option, output, true, false) {}

  // Here the target fills both weight slots and both flags are false, which keeps the base class
  // from checking or binding them.
  BCELossKernel(const BCELossOption& option, const TensorOption& input_option, const Buffer& input,
                const TensorOption& target_option, const Buffer& target,
                const TensorOption& output_option, Buffer& output)
      : BinaryCrossEntropyLossKernel("BCELoss", kProgram, option.reduction_, input_option, input,
                                     target_option, target, target_option, target, target_option,
                                     target, output_option, output, false, false) {}
};

namespace {

// Runs at static initialisation, so both names are registered without an explicit call.
const bool kRegistered = [] {
  ClModule& module = ClModule::singleton();
  // The type list selects the constructor: four option and buffer pairs reach the weighted one,
  // and the three pairs below reach the other. A changed constructor needs its list changed too.
  RegisterKernelCreator(
      module, "BCELoss",
      MakeKernelCreator<KernelImpl, BCELossKernel, const BCELossOption&, const TensorOption&,
                        const Buffer&, const TensorOption&, const Buffer&, const TensorOption&,
                        const Buffer&, const TensorOption&, Buffer&>());
  RegisterKernelCreator(module, "BCELossNoWeight",
                        MakeKernelCreator<KernelImpl, BCELossKernel, const BCELossOption&,
                                          const TensorOption&, const Buffer&, const TensorOption&,
                                          const Buffer&, const TensorOption&, Buffer&>());
  return true;
}();

}  // namespace

}  // namespace cl
}  // namespace mira
