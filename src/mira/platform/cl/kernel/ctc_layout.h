#pragma once

// Host side shared by the CTC loss and CTC loss gradient kernels: the extents of a request and
// the checks that keep the device inside every operand.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "mira/buffer.h"
#include "mira/platform/cl/cl_tensor.h"
#include "mira/platform/cl/event_impl.h"
#include "mira/shape.h"
#include "mira/tensor_option.h"

namespace mira {
namespace cl {

class QueueImpl;

// Log-probabilities [T, N, K] (or [T, K], one sequence), targets [N, S] padded rows (or [S]:
// the labels of all elements one after another, or of the one sequence), lengths [N], and the
// log-alpha table [N, T, W'].
struct CtcLayout {
  int64_t t = 0;            // time steps
  int64_t n = 0;            // batch elements
  int64_t k = 0;            // classes
  int64_t width = 0;        // 2 S + 1, the working row width
  int64_t alpha_width = 0;  // W'
  bool target_1d = false;   // 3-D log-probabilities with 1-D targets
  Shape input;              // [T, N, K]
  Shape target;             // [N, S], or [S] with target_1d
};

// The layout of one request; refuses (std::runtime_error, `kernel` in the message) ranks,
// extents and element types that the programs cannot address, buffers smaller than their
// tensors, tensors beyond the 32-bit offsets of the device, and a blank outside the classes
// (std::out_of_range). Lengths and labels live in device memory: the programs check them.
CtcLayout MakeCtcLayout(const std::string& kernel, int32_t blank, const TensorOption& input,
                        const Buffer& input_buffer, const TensorOption& target,
                        const Buffer& target_buffer, const TensorOption& input_lengths,
                        const Buffer& input_lengths_buffer, const TensorOption& target_lengths,
                        const Buffer& target_lengths_buffer, const TensorOption& alpha,
                        const Buffer& alpha_buffer);

// Fills a log-space table with -inf (entries the recursions never reach stay so) after `wait`;
// returns `wait` for a table without elements.
ClEventVector FillLogZero(const std::shared_ptr<QueueImpl>& queue, const TensorOption& option,
                          const Buffer& buffer, const ClEventVector& wait);

// A per-element operand (lengths, losses) as the programs' 1-D view of all its elements.
ClTensor CtcVector(const TensorOption& option, const Buffer& buffer);

// Refuses an operand whose shape is not `dims` or whose type is not `type` (kUnknown: any).
void CheckCtcOperand(const std::string& kernel, const char* role, const TensorOption& option,
                     const Buffer& buffer, const std::vector<long>& dims, DataType type);

}  // namespace cl
}  // namespace mira
