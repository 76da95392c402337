/*
 * Defines the Create functions of the pooling and upsampling gradients from operand lists. Inputs
 * are marked InApart because a kernel reads them across windows while it writes grad_input. Only
 * the upsampling gradient has an option check of its own.
 */
#include "mira/kernel/train/pooling_backward.h"

#include <stdexcept>

#include "mira/kernel/define_create.h"

namespace mira {
namespace {

// A non-empty list is read at index 1 for the width.
template <typename... Rest>
void CheckUpsampleScales(const UpsampleNearest2dBackwardOption& option, const Rest&...) {
  // An empty list passes because the factors then come from the operands, and two or more values
  // pass because index 1 exists. A lone {2.0} has no index 1, so the width would be read past the
  // end.
  if (option.scales_.size() == 1) {
    throw std::runtime_error(
        "UpsampleNearest2dBackward scales_ must be empty or hold at least 2 values!");
  }
}

}  // namespace

// No Opt entry: the adaptive forms have only the two operands to derive their windows from.
MIRA_DEFINE_CREATE(AdaptiveAvgPool2DBackward, "AdaptiveAvgPool2DBackward", InApart(grad_output),
                   Out(grad_input))
MIRA_DEFINE_CREATE(AdaptiveAvgPool3DBackward, "AdaptiveAvgPool3DBackward", InApart(grad_output),
                   Out(grad_input))
MIRA_DEFINE_CREATE(AvgPool2DBackward, "AvgPool2DBackward", Opt(AvgPool2DBackwardOption),
                   InApart(grad_output), Out(grad_input))
MIRA_DEFINE_CREATE(AvgPool3DBackward, "AvgPool3DBackward", Opt(AvgPool3DBackwardOption),
                   InApart(grad_output), Out(grad_input))
MIRA_DEFINE_CREATE(MaxPool2DWithIndicesBackward, "MaxPool2DWithIndicesBackward",
                   Opt(MaxPool2DWithIndicesBackwardOption), InApart(grad_output), InApart(indices),
                   Out(grad_input))
MIRA_DEFINE_CREATE(MaxPool3DWithIndicesBackward, "MaxPool3DWithIndicesBackward",
                   Opt(MaxPool3DWithIndicesBackwardOption), InApart(grad_output), InApart(indices),
                   Out(grad_input))
MIRA_DEFINE_CREATE_CHECKED(UpsampleNearest2dBackward, "UpsampleNearest2dBackward",
                           CheckUpsampleScales, Opt(UpsampleNearest2dBackwardOption),
                           InApart(grad_output), Out(grad_input))

}  // namespace mira
