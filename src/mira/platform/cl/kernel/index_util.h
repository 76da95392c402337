#pragma once

// Host checks shared by the indexing kernels (gather, index, index-put, scatter, embedding bag).
// Index values live in device memory, so the programs themselves skip or zero what lies out of
// range; the host refuses what it can see: operand types, shapes and sizes.

#include <string>

#include "mira/buffer.h"
#include "mira/tensor_option.h"

namespace mira {
namespace cl {

// Refuses an index operand that is not an integer tensor, or whose buffer is missing, smaller
// than the tensor or beyond the 32-bit offsets of the programs.
void CheckIndexOperand(const TensorOption& option, const Buffer& buffer, const std::string& label);

// Refuses an output whose element type differs from the input's.
void CheckSameDataType(const TensorOption& input, const TensorOption& output,
                       const std::string& kernel);

}  // namespace cl
}  // namespace mira

namespace mira {
namespace cl {

// The decimal numbers 0 to n-1 joined by "," (empty for 0): the list that the programs unroll
// over with FORARGS.
std::string GenerateSequence(std::size_t n);

}  // namespace cl
}  // namespace mira
