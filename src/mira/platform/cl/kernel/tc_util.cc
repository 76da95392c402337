/*
 * Maps element types to tensor-core constants and holds the checks that kernels make before
 * building or launching. The checks return nothing: they pass silently or throw std::runtime_error
 * with the kernel named or the shapes printed. They are independent of one another and keep no
 * state.
 */
#include "mira/platform/cl/kernel/tc_util.h"

#include <stdexcept>

#include "mira/platform/cl/session_impl.h"
#include "mira/util.h"

namespace mira {
namespace cl {

std::string GetTCDataTypeCode(DataType type) {
  switch (type) {
    case DataType::kHalf:
      return "TC_DTYPE_HALF";
    case DataType::kBFloat:
      return "TC_DTYPE_BFLOAT16";
    case DataType::kFloat:
      return "TC_DTYPE_FLOAT";
    case DataType::kInt8:
      return "TC_DTYPE_INT8";
    case DataType::kInt16:
      return "TC_DTYPE_INT16";
    case DataType::kInt32:
      return "TC_DTYPE_INT32";
    case DataType::kInt64:
      return "TC_DTYPE_INT64";
    case DataType::kUInt8:
      return "TC_DTYPE_UINT8";
    case DataType::kUInt16:
      return "TC_DTYPE_UINT16";
    // The constant drops the "fn" suffix of the type's name.
    case DataType::kFloat8_e4m3fn:
      return "TC_DTYPE_FLOAT8_E4M3";
    case DataType::kFloat8_e5m2:
      return "TC_DTYPE_FLOAT8_E5M2";
    default:
      throw std::invalid_argument(MakeMessage("Unsupport data_type: ", static_cast<int32_t>(type)));
  }
}

// The bfloat16 rule is the same for all programs; the tensorcore flag matters only for the 8-bit
// floats.
void CheckDeviceElementType(const SessionImpl& session, DataType type, const std::string& kernel,
                            const std::string& role, bool tensorcore) {
  if (type == DataType::kBFloat && !session.bf16_supported_) {
    throw std::runtime_error(MakeMessage(kernel, " ", role,
                                         " is bfloat16, which needs the device extension "
                                         "cl_kor_bhalf"));
  }
  const bool fp8 = type == DataType::kFloat8_e4m3fn || type == DataType::kFloat8_e5m2;
  // With tensorcore false, fp8 support alone is enough; with it true, both capabilities are
  // required and the message names both.
  if (fp8 && (!session.fp8_supported_ || (tensorcore && !session.tensorcore_supported_))) {
    throw std::runtime_error(MakeMessage(
        kernel, " ", role, " is an 8-bit float, which needs the device extension cl_kor_fp8",
        tensorcore ? " and the tensor core (cl_kor_tensorcore)" : ""));
  }
}

void CheckOperandBytes(const TensorOption& option, const Buffer& buffer, int64_t elements,
                       int64_t limit, const std::string& kernel, const std::string& role) {
  const int64_t bytes = elements * TypeTraitsHelper::GetSize(option.data_type_);
  // An empty buffer is refused even when zero elements are asked for. A larger buffer than needed
  // is fine.
  if (buffer.IsEmpty() || buffer.size() < bytes) {
    throw std::runtime_error(MakeMessage(kernel, " ", role, " needs ", bytes,
                                         " bytes, its buffer holds ",
                                         buffer.IsEmpty() ? 0 : buffer.size()));
  }
  // Reaching the limit already fails: 1000 floats take 4000 bytes, which a limit of 4000 refuses
  // and 4001 accepts.
  if (bytes >= limit) {
    throw std::runtime_error(MakeMessage(kernel, " ", role, " of ", bytes,
                                         " bytes exceeds the reach of the kernel's offsets, ",
                                         limit, " bytes"));
  }
}

void CheckAttentionShapes(const Shape& q, const Shape& k, const Shape& v, int source_axis) {
  const int64_t e = q[-1];
  // The value is discarded; the lookup is made so that a shape with too few dimensions fails here,
  // before any comparison.
  static_cast<void>(q[source_axis]);
  const int64_t s = k[source_axis];
  static_cast<void>(v[-1]);
  if (e != k[-1]) {
    throw std::runtime_error(MakeMessage("Invalid q or k shape ", q.Str(), k.Str()));
  }
  // Keys and values must have one entry per source position, while the last extent of v is free to
  // differ from that of q and k.
  if (v[source_axis] != s) {
    throw std::runtime_error(MakeMessage("Invalid k or v shape ", k.Str(), v.Str()));
  }
}

void CheckMaskShape(const Shape& mask, int64_t l, int64_t s, const std::string& kernel) {
  // The rank test comes first so that the negative indices are valid. For l = 4 and s = 6, [1, 4,
  // 6] holds 24 scores and passes, but [2, 4, 6] holds 48 and is refused.
  if (mask.ndim() < 2 || mask[-2] != l || mask[-1] != s || mask.size() != l * s) {
    throw std::runtime_error(MakeMessage(kernel, " mask ", mask.Str(), " is not [", l, ", ", s,
                                         "] (target length, source length)"));
  }
}

void CheckWorkGroupSize(const SessionImpl& session, size_t items, const std::string& kernel) {
  // A limit equal to the need passes.
  if (session.max_work_group_size_ < items) {
    throw std::runtime_error(MakeMessage(kernel, " needs work-groups of ", items,
                                         " items, the device allows ",
                                         session.max_work_group_size_));
  }
}

}  // namespace cl
}  // namespace mira
