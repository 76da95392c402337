#pragma once

#include <cstdint>
#include <vector>

#include "mblas/matrix.h"

namespace mblas {

// Writes in, broadcast to out's shape, into out: out = in times one, in out's element type.
void BroadcastTo(const Matrix& in, Matrix& out);
// A new matrix of the given dims and in's element type.
Matrix BroadcastTo(const Matrix& in, const std::vector<int64_t>& dims);

}  // namespace mblas
