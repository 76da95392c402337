#pragma once

// The slice-scatter and slice-backward kernels: a dense src written into a strided window of the
// output (a start and a step per axis, matched to the innermost axes; src's extents give the
// lengths) by "slicescatter" of "slicescatter.cl".

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "mira/buffer.h"
#include "mira/platform/cl/kernel_impl.h"
#include "mira/tensor_option.h"

namespace mira {
namespace cl {

// Refuses a window that the device would write outside the output: ranks that differ, a
// negative start, a step below 1, or a last index past the output's extent. `kernel` opens the
// messages. A src without elements writes nothing and passes.
void CheckScatterWindow(const std::string& kernel, const TensorOption& src,
                        const TensorOption& output, const std::vector<int64_t>& starts,
                        const std::vector<int64_t>& steps);

// Appends the unit under the key "<kernel name>::test", moving src's elements unconverted into
// the window of the output, up to four per work item where the innermost step is 1. Returns the
// device tables, which must live as long as the unit.
std::vector<Buffer> AddSliceScatterUnit(KernelImpl& kernel,
                                        const std::shared_ptr<SessionImpl>& session,
                                        const TensorOption& src, const Buffer& src_buffer,
                                        const TensorOption& output, const Buffer& output_buffer,
                                        const std::vector<int64_t>& starts,
                                        const std::vector<int64_t>& steps);

// Appends a unit of "copy_kernel" of "copy.cl" that copies `input` flat into `output` (equal
// element counts), under the key "<kernel name>::test".
void AddFlatCopyUnit(KernelImpl& kernel, const std::shared_ptr<SessionImpl>& session,
                     const TensorOption& input, const Buffer& input_buffer,
                     const TensorOption& output, const Buffer& output_buffer);

}  // namespace cl
}  // namespace mira
