#include "mira/platform/cl/kernel/index_util.h"

#include <stdexcept>

#include "mira/platform/cl/kernel/data_movement_util.h"
#include "mira/type_traits.h"
#include "mira/util.h"

namespace mira {
namespace cl {

void CheckIndexOperand(const TensorOption& option, const Buffer& buffer, const std::string& label) {
  if (!TypeTraitsHelper::IsIntegral(option.data_type_, false)) {
    throw std::runtime_error(MakeMessage("Tensor ", label, " must hold integers, got ",
                                         TypeTraitsHelper::Str(option.data_type_)));
  }
  CheckMovementOperand(option, buffer, label);
}

void CheckSameDataType(const TensorOption& input, const TensorOption& output,
                       const std::string& kernel) {
  if (input.data_type_ != output.data_type_) {
    throw std::runtime_error(MakeMessage(
        kernel, " input and output data types differ: ", TypeTraitsHelper::Str(input.data_type_),
        " vs ", TypeTraitsHelper::Str(output.data_type_)));
  }
}

}  // namespace cl
}  // namespace mira

namespace mira {
namespace cl {

std::string GenerateSequence(std::size_t n) {
  std::string text;
  for (std::size_t i = 0; i < n; ++i) text += (i == 0 ? "" : ",") + std::to_string(i);
  return text;
}

}  // namespace cl
}  // namespace mira
