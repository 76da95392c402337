#include "mira/kernel/nn/nn.h"

#include <stdexcept>

#include "mira/kernel/define_create.h"

namespace mira {
namespace {

// The constant-pad kernel reads the stored value without asking whether there is one.
template <typename... Rest>
void CheckPad(const PadOption& option, const Rest&...) {
  if (option.mode_ == PadOption::kConstant && !option.value_.has_value()) {
    throw std::runtime_error("miss to take in constant value!");
  }
}

}  // namespace

MIRA_DEFINE_CREATE(DropoutTrain, "DropoutTrain", Opt(DropoutTrainOption), In(input), Out(output),
                   Out(mask))
MIRA_DEFINE_CREATE(LogSoftmax, "LogSoftmax", Opt(LogSoftmaxOption), In(input), Out(output))
MIRA_DEFINE_CREATE_CHECKED(Pad, "Pad", CheckPad, Opt(PadOption), InApart(input), Out(output))

}  // namespace mira
