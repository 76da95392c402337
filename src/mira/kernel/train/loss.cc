/*
 * Defines the Create functions of the losses and their gradients, each with a check of its option
 * attached. The check gets Create's arguments from the option onwards and reports a bad value by
 * throwing. Variants with and without weights are overloads of one struct, told apart by their
 * operands and by the kernel name in quotes. Some forward results feed the backward step: the
 * total_weight written by NllLoss and the log_alpha and loss written by CTCLoss are inputs of
 * their gradients.
 */
#include "mira/kernel/train/loss.h"

#include <cstdint>
#include <stdexcept>

#include "mira/kernel/define_create.h"
#include "mira/kernel/operand_check.h"
#include "mira/util.h"

namespace mira {
namespace {

// Some loss kernels would take a reduction outside LossReduction as kNone; refuse it for all.
struct ReductionCheck {
  // Points at the caller's text without copying it; the uses below pass string literals. It names
  // the struct and not the variant, so a bad reduction given to BCELossNoWeight is reported as
  // BCELoss.
  const char* op;

  // The operands are accepted and ignored, which lets one check fit Create overloads with
  // different operand lists. The option type has to have a reduction_ member.
  template <typename Option, typename... Rest>
  void operator()(const Option& option, const Rest&...) const {
    // Compared as an integer because an enum can hold a value that matches none of its
    // enumerators, for example after a cast from a caller's number.
    const auto value = static_cast<int32_t>(option.reduction_);
    // The range test relies on kNone being the lowest value and kSum the highest. An enumerator
    // added outside these bounds is refused until the bounds here are changed.
    if (value < static_cast<int32_t>(LossReduction::kNone) ||
        value > static_cast<int32_t>(LossReduction::kSum)) {
      throw std::invalid_argument(MakeMessage("Unsupport ", op, " operator type: ", value));
    }
  }
};

// The kernels index the class scores by blank_; the classes are the input's last axis.
void CheckBlank(const char* op, int32_t blank, const TensorOption& input_option) {
  // The axis -1 counts from the end, so the class count is found whatever the rank of the input.
  const int64_t classes = detail::ExtentAt(input_option, -1);
  // With 5 classes, blanks 0 to 4 pass while -1 and 5 throw. With no classes, every blank is
  // refused.
  if (blank < 0 || blank >= classes) {
    throw std::out_of_range(
        MakeMessage(op, " blank ", blank, " out of range, the number of classes is ", classes));
  }
}

// The input is the first operand here, so its TensorOption directly follows the option. The
// reduction is tested first: if both settings are bad, the caller sees invalid_argument and not
// out_of_range.
template <typename... Rest>
void CheckCTCLoss(const CTCLossOption& option, const TensorOption& input_option, const Rest&...) {
  ReductionCheck{"CTCLoss"}(option);
  CheckBlank("CTCLoss", option.blank_, input_option);
}

// The two unnamed parameters are grad_output, which comes before the input in this operand list.
// They must stay in step with the macro use below: without them the blank would be tested against
// the last axis of grad_output instead of the classes. Mind the order of the saved results too,
// since CTCLoss writes log_alpha before loss but the backward step takes loss before log_alpha.
template <typename... Rest>
void CheckCTCLossBackward(const CTCLossBackwardOption& option, const TensorOption&, const Buffer&,
                          const TensorOption& input_option, const Rest&...) {
  ReductionCheck{"CTCLossBackward"}(option);
  CheckBlank("CTCLossBackward", option.blank_, input_option);
}

}  // namespace

// Whether a weight may share bytes with the output depends on the loss. For the binary losses it
// is In, like the input and target, while CrossEntropyLoss and the Nll kernels take it as InApart:
// there it holds one value per class, picked by the target, so an element can be read again after
// outputs have been written. The pos_weight, the total_weight read by NllLossBackward and all the
// CTC inputs are kept apart as well.
MIRA_DEFINE_CREATE_CHECKED(BCELoss, "BCELoss", ReductionCheck{"BCELoss"}, Opt(BCELossOption),
                           In(input), In(target), In(weight), Out(output))
MIRA_DEFINE_CREATE_CHECKED(BCELoss, "BCELossNoWeight", ReductionCheck{"BCELoss"},
                           Opt(BCELossOption), In(input), In(target), Out(output))
MIRA_DEFINE_CREATE_CHECKED(BCEWithLogitsLoss, "BCEWithLogitsLoss",
                           ReductionCheck{"BCEWithLogitsLoss"}, Opt(BCEWithLogitsLossOption),
                           In(input), In(target), Out(output))
MIRA_DEFINE_CREATE_CHECKED(BCEWithLogitsLoss, "BCEWithLogitsLossWithWeight",
                           ReductionCheck{"BCEWithLogitsLoss"}, Opt(BCEWithLogitsLossOption),
                           In(input), In(target), In(weight), Out(output))
MIRA_DEFINE_CREATE_CHECKED(BCEWithLogitsLoss, "BCEWithLogitsLossWithPosWeight",
                           ReductionCheck{"BCEWithLogitsLoss"}, Opt(BCEWithLogitsLossOption),
                           In(input), In(target), In(weight), InApart(pos_weight), Out(output))
MIRA_DEFINE_CREATE_CHECKED(BinaryCrossEntropyBackward, "BinaryCrossEntropyBackward",
                           ReductionCheck{"BinaryCrossEntropyBackward"},
                           Opt(BinaryCrossEntropyBackwardOption), In(grad_output), In(input),
                           In(target), In(weight), Out(grad_input))
MIRA_DEFINE_CREATE_CHECKED(CrossEntropyLoss, "CrossEntropyLoss", ReductionCheck{"CrossEntropyLoss"},
                           Opt(CrossEntropyLossOption), In(input), In(target), InApart(weight),
                           Out(output))
MIRA_DEFINE_CREATE_CHECKED(CrossEntropyLoss, "CrossEntropyLossNoWeight",
                           ReductionCheck{"CrossEntropyLoss"}, Opt(CrossEntropyLossOption),
                           In(input), In(target), Out(output))
MIRA_DEFINE_CREATE_CHECKED(CTCLoss, "CTCLoss", CheckCTCLoss, Opt(CTCLossOption), InApart(input),
                           InApart(target), InApart(input_lengths), InApart(target_lengths),
                           Out(log_alpha), Out(loss))
MIRA_DEFINE_CREATE_CHECKED(CTCLossBackward, "CTCLossBackward", CheckCTCLossBackward,
                           Opt(CTCLossBackwardOption), InApart(grad_output), InApart(input),
                           InApart(target), InApart(input_lengths), InApart(target_lengths),
                           InApart(loss), InApart(log_alpha), Out(log_beta), Out(grad_input))
MIRA_DEFINE_CREATE_CHECKED(L1Loss, "L1Loss", ReductionCheck{"L1Loss"}, Opt(L1LossOption), In(input),
                           In(target), Out(output))
MIRA_DEFINE_CREATE_CHECKED(MseLoss, "MseLoss", ReductionCheck{"MseLoss"}, Opt(MseLossOption),
                           In(input), In(target), Out(output))
MIRA_DEFINE_CREATE_CHECKED(MseLossBackward, "MseLossBackward", ReductionCheck{"MseLossBackward"},
                           Opt(MseLossBackwardOption), In(grad_output), In(input), In(target),
                           Out(grad_input))
MIRA_DEFINE_CREATE_CHECKED(NllLoss, "NllLoss", ReductionCheck{"NllLoss"}, Opt(NllLossOption),
                           In(input), In(target), InApart(weight), Out(output), Out(total_weight))
MIRA_DEFINE_CREATE_CHECKED(NllLoss, "NllLossNoWeight", ReductionCheck{"NllLoss"},
                           Opt(NllLossOption), In(input), In(target), Out(output),
                           Out(total_weight))
MIRA_DEFINE_CREATE_CHECKED(NllLossBackward, "NllLossBackward", ReductionCheck{"NllLossBackward"},
                           Opt(NllLossBackwardOption), In(grad_output), In(input), In(target),
                           InApart(weight), InApart(total_weight), Out(grad_input))
MIRA_DEFINE_CREATE_CHECKED(NllLossBackward, "NllLossBackwardNoWeight",
                           ReductionCheck{"NllLossBackward"}, Opt(NllLossBackwardOption),
                           In(grad_output), In(input), In(target), InApart(total_weight),
                           Out(grad_input))
MIRA_DEFINE_CREATE_CHECKED(SoftMarginLoss, "SoftMarginLoss", ReductionCheck{"SoftMarginLoss"},
                           Opt(SoftMarginLossOption), In(input), In(target), Out(output))
MIRA_DEFINE_CREATE_CHECKED(SoftMarginLossBackward, "SoftMarginLossBackward",
                           ReductionCheck{"SoftMarginLossBackward"},
                           Opt(SoftMarginLossBackwardOption), In(grad_output), In(input),
                           In(target), Out(grad_input))

}  // namespace mira
