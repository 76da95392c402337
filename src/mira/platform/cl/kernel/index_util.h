#pragma once

// Host checks shared by the indexing kernels (gather, index, index-put, scatter, embedding bag).
// Index values live in device memory, so the programs themselves skip or zero what lies out of
// range; the host refuses what it can see: operand types, shapes and sizes.

#include <string>

#include "mira/buffer.h"
#include "mira/platform/cl/event_impl.h"
#include "mira/tensor_option.h"

namespace mira {
namespace cl {

// Refuses an index operand that is not an integer tensor, or whose buffer is missing, smaller
// than the tensor or beyond the 32-bit offsets of the programs.
void CheckIndexOperand(const TensorOption& option, const Buffer& buffer, const std::string& label);

// Refuses an output whose element type differs from the input's.
void CheckSameDataType(const TensorOption& input, const TensorOption& output,
                       const std::string& kernel);

// Refuses an accumulation into elements that the 32-bit compare-and-exchange cannot hold.
void CheckAccumulatedType(const std::string& kernel, DataType type);

class QueueImpl;

// Enqueues the copy of self into the output that starts a scatter or index-put, after `wait`;
// one buffer (in place) or no bytes need none.
ClEventVector CopySelfToOutput(QueueImpl& queue, const TensorOption& out, const Buffer& self,
                               const Buffer& output, const ClEventVector& wait);

}  // namespace cl
}  // namespace mira

namespace mira {
namespace cl {

// The decimal numbers 0 to n-1 joined by "," (empty for 0): the list that the programs unroll
// over with FORARGS.
std::string GenerateSequence(std::size_t n);

}  // namespace cl
}  // namespace mira
