#pragma once

#include <CL/opencl.hpp>
#include <ostream>
#include <string>

#include "mira/type_traits.h"

namespace mira {
namespace cl {

// The name of an OpenCL status as cl.h spells it ("CL_INVALID_VALUE"), or its signed decimal text
// for a code without a core name. Every OpenCL failure message of the backend ends with it.
std::string StrErrcode(int code);

// The OpenCL C type name of an element type, as kernels receive it in build definitions
// ("-DDTYPE=half"). Throws std::invalid_argument for codes outside the table.
std::string GetDataTypeCode(DataType type);

}  // namespace cl
}  // namespace mira

namespace cl {

// Prints "cl::NDRange(64, 1, 1)" for diagnostics. It lives in the range's own namespace so that
// argument-dependent lookup finds it from any namespace.
std::ostream& operator<<(std::ostream& os, const NDRange& range);

}  // namespace cl
