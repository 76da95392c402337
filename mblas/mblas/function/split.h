#pragma once

#include <cstdint>
#include <vector>

#include "mblas/matrix.h"

namespace mblas {

// Pieces of split_size along axis (the last one shorter when the extent is not a multiple).
std::vector<Matrix> Split(const Matrix& in, int axis, int64_t split_size);
// Fills the given matrices with consecutive slabs of in along axis, converting element types.
void Split(const Matrix& in, int axis, int64_t split_size, std::vector<Matrix>& outs);

}  // namespace mblas
