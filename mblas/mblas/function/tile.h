#pragma once

#include <cstdint>
#include <vector>

#include "mblas/matrix.h"

namespace mblas {

// in repeated dims[i] times along each dim; leading extra counts become leading dims.
Matrix Tile(const Matrix& in, const std::vector<int64_t>& dims);
// Fills out by wrapping every output coordinate into in (trailing dims aligned).
void Tile(const Matrix& in, Matrix& out);

template <DataType E>
void TileImpl(const Matrix& in, Matrix& out);

}  // namespace mblas
