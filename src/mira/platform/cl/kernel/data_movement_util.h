#pragma once

// Host checks and device tables shared by the data movement kernels (concat, split, broadcast-to,
// permute, slice, pad).

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "mira/buffer.h"
#include "mira/tensor_option.h"

namespace mira {
namespace cl {

class SessionImpl;

// The element count of a tensor; a tensor without dimensions is one element.
int64_t ElementCount(const TensorOption& option);

// Entry `axis` (counted from the innermost) of a list matched to the trailing axes, else
// `fallback`.
int64_t Trailing(const std::vector<int64_t>& list, size_t axis, int64_t fallback);

// Extents innermost first; a shape without dimensions is one element.
std::vector<long> Innermost(const Shape& shape);

// Dense byte strides of extents given innermost first.
std::vector<int64_t> DenseByteStrides(const std::vector<long>& innermost_first, DataType type);

// Partial products of the extents (innermost first) from dimension 2 outward, which split the
// third grid index back into coordinates: {1, e2, e2 * e3, ...}, max(1, rank - 2) entries.
std::vector<uint32_t> FoldShapes(const std::vector<long>& innermost_first);

// The product of the extents (innermost first) from dimension 3 outward: when it exceeds 1 the
// third grid index folds several dimensions.
int64_t FoldedBatch(const std::vector<long>& innermost_first);

// Refuses an operand whose buffer is missing or smaller than the tensor (the messages of
// ErrorOnInvalidTensor under `label`), or whose byte size reaches the 2^31 bytes that the
// programs' signed 32-bit offsets address. A tensor without elements needs no buffer.
void CheckMovementOperand(const TensorOption& option, const Buffer& buffer,
                          const std::string& label);

// Refuses, before any build, an element type that the device cannot hold (bfloat16 and the 8-bit
// floats need the vendor's extensions).
void CheckDeviceDataType(const SessionImpl& session, DataType type, const std::string& label);

// A host table of 32-bit entries, as the device reads it.
struct DeviceTable {
  const void* data;
  size_t entries;

  DeviceTable(const std::vector<uint32_t>& table) : data(table.data()), entries(table.size()) {}
  DeviceTable(const std::vector<int32_t>& table) : data(table.data()), entries(table.size()) {}
};

// Read-only device copies of the tables, in order (the session's constant tables).
std::vector<Buffer> MakeDeviceTables(const std::shared_ptr<SessionImpl>& session,
                                     std::initializer_list<DeviceTable> tables);

}  // namespace cl
}  // namespace mira
