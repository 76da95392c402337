#pragma once

// The concatenation and split kernels: one tensor ("whole") and a list of tensors ("parts") that
// are its consecutive slabs along one axis, copied part by part with "copy_kernel" of "copy.cl".

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "mira/buffer.h"
#include "mira/platform/cl/kernel_impl.h"
#include "mira/tensor_option.h"

namespace mira {
namespace cl {

// The axis, counted from the front, of a rank-`ndim` tensor; out-of-range axes throw the
// std::out_of_range of the Shape indexing rule.
int32_t SlabAxis(const TensorOption& whole, int32_t axis);

// Refuses what would make the device reach outside a buffer: empty or unequal lists, a part
// whose rank or extents off the axis differ from the whole's, parts that together are longer
// along the axis than the whole (or, for a concatenation, shorter), an operand whose buffer is missing or too small, and a tensor
// beyond the 32-bit offsets. `kernel` opens the messages, labels are "<kernel>/x" and "/y".
void CheckSlabs(const std::string& kernel, int32_t axis, const TensorOption& whole,
                const Buffer& whole_buffer, const std::vector<TensorOption>& parts,
                const std::vector<Buffer>& part_buffers, bool parts_are_inputs);

// Appends one unit per part, in list order, under the key "<kernel name>::test":
// part i is copied from (split) or to (concat) its slab of the whole, converting between their
// element types. Parts without elements get a unit without work.
void AddSlabUnits(KernelImpl& kernel, const std::shared_ptr<SessionImpl>& session, int32_t axis,
                  const TensorOption& whole, const Buffer& whole_buffer,
                  const std::vector<TensorOption>& parts, const std::vector<Buffer>& part_buffers,
                  bool parts_are_inputs);

}  // namespace cl
}  // namespace mira
