#pragma once

#include <CL/opencl.hpp>
#include <cstdint>
#include <ostream>
#include <string>

#include "mira/shape.h"
#include "mira/type_traits.h"

namespace mira {
namespace cl {

// The name of an OpenCL status as cl.h spells it ("CL_INVALID_VALUE"), or its signed decimal text
// for a code without a core name. Every OpenCL failure message of the backend ends with it.
std::string StrErrcode(int code);

// The OpenCL C type name of an element type, as kernels receive it in build definitions
// ("-DDTYPE=half"). Throws std::invalid_argument for codes outside the table.
std::string GetDataTypeCode(DataType type);

// The OpenCL C unsigned integer type of an element type's size ("uint" for float), in which
// kernels move elements bit for bit.
const char* GetBitsTypeCode(DataType type);

// Refuses an operand `role` of `kernel` whose shape holds other than `elements` elements (a shape
// without dims holds one): the kernel would leave the rest of an output unwritten, or take its
// problem count from another operand than this input.
void CheckOperandElements(const Shape& shape, int64_t elements, const std::string& kernel,
                          const std::string& role);

}  // namespace cl
}  // namespace mira

namespace cl {

// Prints "cl::NDRange(64, 1, 1)" for diagnostics. It lives in the range's own namespace so that
// argument-dependent lookup finds it from any namespace.
std::ostream& operator<<(std::ostream& os, const NDRange& range);

}  // namespace cl
