#pragma once

#include <cstdint>
#include <string>

#include "mira/buffer.h"
#include "mira/tensor_option.h"
#include "mira/type_traits.h"

namespace mira {
namespace cl {

class SessionImpl;

// The name of the tensor-core element-type constant of `type` ("TC_DTYPE_HALF"), passed to the
// tensor-core programs as a build definition. Throws std::invalid_argument for types without one.
std::string GetTCDataTypeCode(DataType type);

// Refuses element types that the device cannot compile: bfloat16 without cl_kor_bhalf, the 8-bit
// floats without cl_kor_fp8 (and, for tensor-core programs, without the tensor core, which alone
// has an fp8 form). `kernel` and `role` label the message.
void CheckDeviceElementType(const SessionImpl& session, DataType type, const std::string& kernel,
                            const std::string& role, bool tensorcore = false);

// Refuses an operand that holds fewer than `elements` elements of its type, or whose bytes reach
// `limit` (the reach of the kernel's offsets). `kernel` and `role` label the message.
void CheckOperandBytes(const TensorOption& option, const Buffer& buffer, int64_t elements,
                       int64_t limit, const std::string& kernel, const std::string& role);

// The shape checks of the attention kernels: q [.., L, E], k [.., S, E], v [.., S, Ev] with the
// source length at `source_axis` (-2 forward, -3 for the head-major backward layouts). Too few
// dimensions fail in the axis lookup; mismatches with "Invalid q or k shape " and "Invalid k or v
// shape " followed by the two shapes.
void CheckAttentionShapes(const Shape& q, const Shape& k, const Shape& v, int source_axis);

// Refuses a mask that is not one [l, s] matrix (leading extents of 1 allowed): the kernels read
// l rows of s scores for every problem.
void CheckMaskShape(const Shape& mask, int64_t l, int64_t s, const std::string& kernel);

// Refuses a device whose work-groups are smaller than `items`.
void CheckWorkGroupSize(const SessionImpl& session, size_t items, const std::string& kernel);

}  // namespace cl
}  // namespace mira
