#include "mira/platform/cl/util.h"

#include <stdexcept>

#include "mira/util.h"

namespace mira {
namespace cl {

namespace {

// Core error names of cl.h, indexed by -code: 0 to -19, then -30 to -72.
const char* const kLowErrorNames[] = {
    "CL_SUCCESS",
    "CL_DEVICE_NOT_FOUND",
    "CL_DEVICE_NOT_AVAILABLE",
    "CL_COMPILER_NOT_AVAILABLE",
    "CL_MEM_OBJECT_ALLOCATION_FAILURE",
    "CL_OUT_OF_RESOURCES",
    "CL_OUT_OF_HOST_MEMORY",
    "CL_PROFILING_INFO_NOT_AVAILABLE",
    "CL_MEM_COPY_OVERLAP",
    "CL_IMAGE_FORMAT_MISMATCH",
    "CL_IMAGE_FORMAT_NOT_SUPPORTED",
    "CL_BUILD_PROGRAM_FAILURE",
    "CL_MAP_FAILURE",
    "CL_MISALIGNED_SUB_BUFFER_OFFSET",
    "CL_EXEC_STATUS_ERROR_FOR_EVENTS_IN_WAIT_LIST",
    "CL_COMPILE_PROGRAM_FAILURE",
    "CL_LINKER_NOT_AVAILABLE",
    "CL_LINK_PROGRAM_FAILURE",
    "CL_DEVICE_PARTITION_FAILED",
    "CL_KERNEL_ARG_INFO_NOT_AVAILABLE",
};

constexpr int kFirstInvalidCode = 30;
const char* const kInvalidErrorNames[] = {
    "CL_INVALID_VALUE",
    "CL_INVALID_DEVICE_TYPE",
    "CL_INVALID_PLATFORM",
    "CL_INVALID_DEVICE",
    "CL_INVALID_CONTEXT",
    "CL_INVALID_QUEUE_PROPERTIES",
    "CL_INVALID_COMMAND_QUEUE",
    "CL_INVALID_HOST_PTR",
    "CL_INVALID_MEM_OBJECT",
    "CL_INVALID_IMAGE_FORMAT_DESCRIPTOR",
    "CL_INVALID_IMAGE_SIZE",
    "CL_INVALID_SAMPLER",
    "CL_INVALID_BINARY",
    "CL_INVALID_BUILD_OPTIONS",
    "CL_INVALID_PROGRAM",
    "CL_INVALID_PROGRAM_EXECUTABLE",
    "CL_INVALID_KERNEL_NAME",
    "CL_INVALID_KERNEL_DEFINITION",
    "CL_INVALID_KERNEL",
    "CL_INVALID_ARG_INDEX",
    "CL_INVALID_ARG_VALUE",
    "CL_INVALID_ARG_SIZE",
    "CL_INVALID_KERNEL_ARGS",
    "CL_INVALID_WORK_DIMENSION",
    "CL_INVALID_WORK_GROUP_SIZE",
    "CL_INVALID_WORK_ITEM_SIZE",
    "CL_INVALID_GLOBAL_OFFSET",
    "CL_INVALID_EVENT_WAIT_LIST",
    "CL_INVALID_EVENT",
    "CL_INVALID_OPERATION",
    "CL_INVALID_GL_OBJECT",
    "CL_INVALID_BUFFER_SIZE",
    "CL_INVALID_MIP_LEVEL",
    "CL_INVALID_GLOBAL_WORK_SIZE",
    "CL_INVALID_PROPERTY",
    "CL_INVALID_IMAGE_DESCRIPTOR",
    "CL_INVALID_COMPILER_OPTIONS",
    "CL_INVALID_LINKER_OPTIONS",
    "CL_INVALID_DEVICE_PARTITION_COUNT",
    "CL_INVALID_PIPE_SIZE",
    "CL_INVALID_DEVICE_QUEUE",
    "CL_INVALID_SPEC_ID",
    "CL_MAX_SIZE_RESTRICTION_EXCEEDED",
};

constexpr int kLowCount = sizeof(kLowErrorNames) / sizeof(kLowErrorNames[0]);
constexpr int kInvalidCount = sizeof(kInvalidErrorNames) / sizeof(kInvalidErrorNames[0]);

// OpenCL C type names in DataType code order (kHalf = 0 ... kBool = 14).
const char* const kTypeNames[] = {
    "half",  "bhalf",  "float", "double", "char",     "short",    "int",  "long",
    "uchar", "ushort", "uint",  "ulong",  "fp8_e4m3", "fp8_e5m2", "char",
};

}  // namespace

std::string StrErrcode(int code) {
  // Negate in 64 bits: INT_MIN has no 32-bit opposite.
  const int64_t index = -static_cast<int64_t>(code);
  if (index >= 0 && index < kLowCount) return kLowErrorNames[index];
  if (index >= kFirstInvalidCode && index < kFirstInvalidCode + kInvalidCount) {
    return kInvalidErrorNames[index - kFirstInvalidCode];
  }
  return std::to_string(code);
}

std::string GetDataTypeCode(DataType type) {
  const int32_t code = static_cast<int32_t>(type);
  constexpr int32_t kCount = sizeof(kTypeNames) / sizeof(kTypeNames[0]);
  if (code < 0 || code >= kCount) {
    throw std::invalid_argument(MakeMessage("Unsupport data_type: ", code));
  }
  return kTypeNames[code];
}

const char* GetBitsTypeCode(DataType type) {
  const int64_t element = TypeTraitsHelper::GetSize(type);
  return element == 1 ? "uchar" : element == 2 ? "ushort" : element == 4 ? "uint" : "ulong";
}

void CheckOperandElements(const Shape& shape, int64_t elements, const std::string& kernel,
                          const std::string& role) {
  const int64_t count = shape.ndim() == 0 ? 1 : shape.size();
  if (count != elements) {
    throw std::runtime_error(MakeMessage(kernel, " ", role, " ", shape.Str(), " has ", count,
                                         " elements, the other operands give ", elements));
  }
}

}  // namespace cl
}  // namespace mira

namespace cl {

std::ostream& operator<<(std::ostream& os, const NDRange& range) {
  os << "cl::NDRange(";
  const size_type* sizes = range.get();
  for (size_type i = 0; i < range.dimensions(); ++i) {
    if (i) os << ", ";
    os << sizes[i];
  }
  return os << ")";
}

}  // namespace cl
