/*
 * Helper functions shared by kernels that work with index operands. The checks throw
 * std::runtime_error with the operand or kernel name in the text and return nothing when an
 * operand passes. CopySelfToOutput fills the output from self on the queue before an accumulating
 * program runs, and GenerateSequence builds number lists as text.
 */
#include "mira/platform/cl/kernel/index_util.h"

#include <stdexcept>

#include "mira/platform/cl/kernel/data_movement_util.h"
#include "mira/platform/cl/queue_impl.h"
#include "mira/type_traits.h"
#include "mira/util.h"

namespace mira {
namespace cl {

void CheckIndexOperand(const TensorOption& option, const Buffer& buffer, const std::string& label) {
  // The type test comes first, so a float index is reported as such before its buffer is looked
  // at.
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

void CheckAccumulatedType(const std::string& kernel, DataType type) {
  if (TypeTraitsHelper::GetSize(type) != 4 || type == DataType::kBool) {
    throw std::runtime_error(MakeMessage(kernel, " accumulates 4-byte element types only, got ",
                                         TypeTraitsHelper::Str(type)));
  }
}

ClEventVector CopySelfToOutput(QueueImpl& queue, const TensorOption& out, const Buffer& self,
                               const Buffer& output, const ClEventVector& wait) {
  const int64_t bytes = ElementCount(out) * TypeTraitsHelper::GetSize(out.data_type_);
  // Returning wait keeps the earlier events in the chain although no copy is enqueued.
  if (bytes == 0 || SameFirstByte(self, output)) return wait;
  return {queue.CopyDeviceToDevice(output, self, bytes, wait)};
}

}  // namespace cl
}  // namespace mira

namespace mira {
namespace cl {

std::string GenerateSequence(std::size_t n) {
  std::string text;
  // n = 3 gives "0,1,2"; the first number takes no comma.
  for (std::size_t i = 0; i < n; ++i) text += (i == 0 ? "" : ",") + std::to_string(i);
  return text;
}

}  // namespace cl
}  // namespace mira
