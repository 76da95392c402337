#pragma once

#include "mblas/type_traits.h"
#include "mira/type_traits.h"

namespace mira {

// The matrix library's element type of the same code; codes outside 0..14 (kUnknown included)
// throw std::invalid_argument.
mblas::DataType ConvertMiraTypeToMblas(DataType type);

}  // namespace mira
