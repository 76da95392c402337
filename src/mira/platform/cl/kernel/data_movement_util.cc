/*
 * Turns tensor shapes into the counts, strides and tables that data movement programs address
 * with, and refuses operands those programs cannot handle. Shapes are mostly handled innermost
 * first, so index 0 is the fastest-moving dimension. The checks throw and return nothing, so a
 * caller that gets past them may go on to build.
 */
#include "mira/platform/cl/kernel/data_movement_util.h"

#include <cstring>
#include <stdexcept>

#include "mira/platform/cl/buffer_impl.h"
#include "mira/platform/cl/kernel/broadcast_layout.h"
#include "mira/platform/cl/session_impl.h"
#include "mira/util.h"

namespace mira {
namespace cl {

int64_t ElementCount(const TensorOption& option) {
  return option.shape_.ndim() == 0 ? 1 : option.shape_.size();
}

int64_t Trailing(const std::vector<int64_t>& list, size_t axis, int64_t fallback) {
  // For {5, 6, 7}, axis 0 gives 7 and axis 2 gives 5, while axis 3 gives the fallback. The
  // comparison must come first, as the unsigned subtraction would wrap.
  return axis < list.size() ? list[list.size() - 1 - axis] : fallback;
}

std::vector<long> Innermost(const Shape& shape) {
  if (shape.ndim() == 0) return {1};
  return {shape.dims().rbegin(), shape.dims().rend()};
}

std::vector<int64_t> DenseByteStrides(const std::vector<long>& innermost_first, DataType type) {
  std::vector<int64_t> strides;
  int64_t stride = TypeTraitsHelper::GetSize(type);
  for (long extent : innermost_first) {
    // The stride is stored before it grows: floats with extents {4, 3, 2} give {4, 16, 48}.
    strides.push_back(stride);
    stride *= extent;
  }
  return strides;
}

std::vector<uint32_t> FoldShapes(const std::vector<long>& innermost_first) {
  std::vector<uint32_t> table = {1};
  // Extents {4, 3, 2, 5, 6} give {1, 2, 10}. The outermost extent is left out because no later
  // dimension needs its product.
  for (size_t i = 2; i + 1 < innermost_first.size(); ++i) {
    table.push_back(table.back() * static_cast<uint32_t>(innermost_first[i]));
  }
  return table;
}

int64_t FoldedBatch(const std::vector<long>& innermost_first) {
  int64_t batch = 1;
  for (size_t i = 3; i < innermost_first.size(); ++i) batch *= innermost_first[i];
  return batch;
}

void CheckMovementOperand(const TensorOption& option, const Buffer& buffer,
                          const std::string& label) {
  CheckBroadcastOperand(option, buffer, label);
  const int64_t bytes = ElementCount(option) * TypeTraitsHelper::GetSize(option.data_type_);
  // The limit itself is refused: 2^29 floats are exactly 2^31 bytes and throw, one float fewer
  // passes.
  if (bytes >= (int64_t{1} << 31)) {
    throw std::runtime_error(MakeMessage("Tensor ", label, " of ", bytes,
                                         " bytes is beyond the 32-bit offsets of the device"));
  }
}

void CheckDeviceDataType(const SessionImpl& session, DataType type, const std::string& label) {
  const bool vendor_type = type == DataType::kBFloat || type == DataType::kFloat8_e4m3fn ||
                           type == DataType::kFloat8_e5m2;
  DataType value = type;
  // Only the vendor types are queried; other types pass without asking the device. The type being
  // asked about travels in through value.
  if (vendor_type &&
      !session.GetInfo(PlatformInfo::kSupportDataType, sizeof(value), &value, nullptr)) {
    throw std::runtime_error(
        MakeMessage("Tensor ", label, " has data type ", type, ", which this device lacks"));
  }
}

std::vector<Buffer> MakeDeviceTables(const std::shared_ptr<SessionImpl>& session,
                                     std::initializer_list<DeviceTable> tables) {
  std::vector<Buffer> buffers;
  for (const DeviceTable& table : tables) {
    // The session keeps one buffer per table: queued work holds none of its own.
    std::vector<uint32_t> values(table.entries);
    // An empty vector may have a null data pointer, which memcpy must not be given. Signed tables
    // are copied bit for bit, so -1 arrives as 0xFFFFFFFF.
    if (table.entries != 0) std::memcpy(values.data(), table.data, table.entries * sizeof(uint32_t));
    buffers.push_back(session->ConstantTable(values));
  }
  return buffers;
}

}  // namespace cl
}  // namespace mira
